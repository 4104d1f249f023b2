// Tencent Cloud's TC3-HMAC-SHA256 request signature.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "upstream/kit/signing/signing.hpp"

namespace brivel::provider::tencentcloud {

struct Tc3Request {
  std::string_view method = "POST";
  std::string_view path = "/";
  std::string_view canonical_query = {};
  // The headers signed, as sent; names and values are lower-cased when signed.
  std::span<const signing::Header> headers = {};
  std::string_view payload = {};
  std::string_view service = {};
  std::int64_t timestamp = 0;  // Unix seconds
};

// The canonical request: method, path, query, canonical headers, signed
// header names and the payload hash, each on its own line.
std::string Tc3CanonicalRequest(const Tc3Request& request);

// "TC3-HMAC-SHA256 Credential=<id>/<date>/<service>/tc3_request,
// SignedHeaders=<names>, Signature=<hex>".
std::string Tc3Authorization(std::string_view secret_id, std::string_view secret_key,
                             const Tc3Request& request);

}  // namespace brivel::provider::tencentcloud
