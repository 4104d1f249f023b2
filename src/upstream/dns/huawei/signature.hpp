// Huawei Cloud's API-gateway request signature (SDK-HMAC-SHA256).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "upstream/kit/signing/signing.hpp"

namespace brivel::provider::huawei {

struct HwsRequest {
  std::string_view method = {};
  std::string_view path = {};  // decoded
  std::span<const signing::Param> query = {};
  // The headers signed, as sent (X-Sdk-Date among them).
  std::span<const signing::Header> headers = {};
  std::string_view payload = {};
  std::string_view date = {};  // the X-Sdk-Date value, "20191115T033655Z"
};

// The canonical request; its path always ends with '/'.
std::string HwsCanonicalRequest(const HwsRequest& request);

// "SDK-HMAC-SHA256 Access=<key>, SignedHeaders=<names>, Signature=<hex>".
std::string HwsAuthorization(std::string_view access_key, std::string_view secret_key,
                             const HwsRequest& request);

}  // namespace brivel::provider::huawei
