#include "upstream/dns/huawei/signature.hpp"

#include <fmt/format.h>

namespace brivel::provider::huawei {

std::string HwsCanonicalRequest(const HwsRequest& request) {
  std::string path = signing::EncodePath(request.path);
  if (!path.ends_with('/')) path += '/';
  const signing::CanonicalHeaders headers =
      signing::Canonicalize(request.headers, signing::HeaderValues::kAsSent);
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, path,
                     signing::CanonicalQuery(request.query), headers.Terminated(),
                     headers.signed_names, signing::Sha256Hex(request.payload));
}

std::string HwsAuthorization(std::string_view access_key, std::string_view secret_key,
                             const HwsRequest& request) {
  const std::string string_to_sign = fmt::format("SDK-HMAC-SHA256\n{}\n{}", request.date,
                                                 signing::Sha256Hex(HwsCanonicalRequest(request)));
  const signing::CanonicalHeaders headers =
      signing::Canonicalize(request.headers, signing::HeaderValues::kAsSent);
  return fmt::format("SDK-HMAC-SHA256 Access={}, SignedHeaders={}, Signature={}", access_key,
                     headers.signed_names, signing::HmacSha256Hex(secret_key, string_to_sign));
}

}  // namespace brivel::provider::huawei
