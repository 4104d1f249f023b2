#include "upstream/dns/alidns/signature.hpp"

#include "platform/core/crypto.hpp"

namespace brivel::provider::alidns {

std::string StringToSign(std::string_view method, std::span<const signing::Param> params) {
  std::string out(method);
  out += '&';
  out += signing::PercentEncode("/");
  out += '&';
  out += signing::PercentEncode(signing::CanonicalQuery(params));
  return out;
}

std::string Sign(std::string_view method, std::span<const signing::Param> params,
                 std::string_view secret) {
  std::string key(secret);
  key += '&';
  platform::Bytes mac = platform::HmacSha1(key, StringToSign(method, params));
  platform::SecureZero(key);
  return platform::Base64Encode(mac);
}

}  // namespace brivel::provider::alidns
