#include "upstream/dns/kitrel/kitrel.hpp"

#include <utility>

namespace brivel::provider::kitrel {

platform::Result<std::unique_ptr<harlune::HarluneProvider>> New(
    std::string_view api_base, std::string_view access_id, std::string_view secret,
    std::shared_ptr<platform::HttpClient> client, harlune::Options options) {
  return harlune::HarluneProvider::New(kBrand, api_base, access_id, secret, std::move(client),
                                       std::move(options));
}

}  // namespace brivel::provider::kitrel
