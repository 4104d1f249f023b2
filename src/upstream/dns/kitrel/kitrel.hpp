// The Kitrel brand of the registrar group: the group's DNS adapter under the
// brand key "kitrel". The brand publishes no fixed API base, so the base is
// always handed in (the configured providers.endpoints.kitrel).
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/httpclient/http_client.hpp"
#include "upstream/dns/harlune/harlune.hpp"

namespace brivel::provider::kitrel {

inline constexpr std::string_view kBrand = "kitrel";

// harlune::HarluneProvider::New with this brand's key.
platform::Result<std::unique_ptr<harlune::HarluneProvider>> New(
    std::string_view api_base, std::string_view access_id, std::string_view secret,
    std::shared_ptr<platform::HttpClient> client, harlune::Options options = {});

}  // namespace brivel::provider::kitrel
