#include "upstream/dns/baidu/signature.hpp"

#include <fmt/format.h>

#include "platform/core/crypto.hpp"

namespace brivel::provider::baidu {

std::string BceCanonicalRequest(const BceRequest& request) {
  // The root stands for an empty path.
  const std::string path = signing::EncodePath(request.path.empty() ? "/" : request.path);
  const signing::CanonicalHeaders headers =
      signing::Canonicalize(request.headers, signing::HeaderValues::kPercentEncoded);
  return fmt::format("{}\n{}\n{}\n{}", request.method, path, signing::CanonicalQuery(request.query),
                     headers.Joined());
}

std::string BceAuthorization(std::string_view access_key_id, std::string_view secret_access_key,
                             const BceRequest& request) {
  const std::string prefix = fmt::format("bce-auth-v1/{}/{}/{}", access_key_id, request.timestamp,
                                         kSignatureValiditySeconds);
  std::string signing_key = signing::HmacSha256Hex(secret_access_key, prefix);
  const std::string signature = signing::HmacSha256Hex(signing_key, BceCanonicalRequest(request));
  platform::SecureZero(signing_key);
  const signing::CanonicalHeaders headers =
      signing::Canonicalize(request.headers, signing::HeaderValues::kPercentEncoded);
  return fmt::format("{}/{}/{}", prefix, headers.signed_names, signature);
}

}  // namespace brivel::provider::baidu
