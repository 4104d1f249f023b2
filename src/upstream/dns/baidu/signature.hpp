// Baidu Cloud's bce-auth-v1 request signature.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "upstream/kit/signing/signing.hpp"

namespace brivel::provider::baidu {

inline constexpr std::int64_t kSignatureValiditySeconds = 1800;

struct BceRequest {
  std::string_view method = {};
  std::string_view path = {};  // decoded
  std::span<const signing::Param> query = {};
  // The headers signed, as sent (Host and x-bce-date among them).
  std::span<const signing::Header> headers = {};
  std::string_view timestamp = {};  // the x-bce-date value, "2015-04-27T08:23:49Z"
};

// Method, encoded path, canonical query and the canonical headers (names and
// values percent-encoded), one per line.
std::string BceCanonicalRequest(const BceRequest& request);

// "bce-auth-v1/<ak>/<timestamp>/1800/<signed names>/<hex signature>".
std::string BceAuthorization(std::string_view access_key_id, std::string_view secret_access_key,
                             const BceRequest& request);

}  // namespace brivel::provider::baidu
