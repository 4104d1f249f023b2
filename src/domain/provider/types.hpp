// The DNS provider types the system can write to: one row per type key, with
// what every part of the system needs to know about the type without building
// its adapter. Header only and free of heavy includes, so that any package
// (the factory, the configuration, the API) can use it.
//
// A key written in code is looked up with KnownType("cloudflare"), which does
// not compile for a key that is not in the table; a key that arrives at run
// time (a stored row, a configuration key) with FindProviderType.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brivel::provider {

// What a provider's credential holds besides the secret.
enum class CredentialForm {
  kToken,              // a single API token (the secret); no access ID
  kAccessIdAndSecret,  // an access ID (key ID, user ID, ...) and a secret
};

struct ProviderType {
  std::string_view key;      // the type key stored with a provider ("cloudflare")
  std::string_view adapter;  // the adapter package that serves it ("harlune" for the brands)
  CredentialForm credential_form;
  // Seconds sent when a mutation asks for TTL 0 (Cloudflare: 1, the service's
  // automatic TTL).
  std::int64_t default_ttl;
  // The validation message when a credential of this type has an empty access
  // ID; empty for token-only types, which take none.
  std::string_view missing_access_id;
  // The record field that carries the mutation marker; empty when the service
  // has none (such adapters list every record with an empty marker).
  std::string_view marker_field;
  // The service's public API base; empty until the type's adapter exists, and
  // for the registrar group's brands, which publish none: those need the
  // configured `providers.endpoints.<key>`.
  std::string_view default_api_base;
};

// The thirteen type keys, sorted by key. There is deliberately no "harlune"
// key: that adapter is reached only through its three brand keys.
inline constexpr std::array<ProviderType, 13> kProviderTypes = {{
    {"alidns", "alidns", CredentialForm::kAccessIdAndSecret, 600,
     "alidns provider requires an access key id", "Remark", "https://alidns.aliyuncs.com"},
    {"baidu", "baidu", CredentialForm::kAccessIdAndSecret, 300,
     "baidu provider requires an access key id", "", "https://bcd.baidubce.com"},
    {"cloudflare", "cloudflare", CredentialForm::kToken, 1, "", "comment",
     "https://api.cloudflare.com/client/v4"},
    {"cloudns", "cloudns", CredentialForm::kAccessIdAndSecret, 3600,
     "cloudns provider requires an auth id", "", "https://api.cloudns.net/dns/"},
    {"dnspod", "dnspod", CredentialForm::kAccessIdAndSecret, 600,
     "dnspod provider requires an access id", "remark", "https://dnsapi.cn"},
    {"godaddy", "godaddy", CredentialForm::kAccessIdAndSecret, 600,
     "godaddy provider requires a key id", "", "https://api.godaddy.com"},
    {"huawei", "huawei", CredentialForm::kAccessIdAndSecret, 300,
     "huawei provider requires an access key id", "description", "https://dns.myhuaweicloud.com"},
    {"kitrel", "harlune", CredentialForm::kAccessIdAndSecret, 600,
     "kitrel provider requires an access instance id", "Remark", ""},
    {"mondaro", "harlune", CredentialForm::kAccessIdAndSecret, 600,
     "mondaro provider requires an access instance id", "Remark", ""},
    {"porkbun", "porkbun", CredentialForm::kAccessIdAndSecret, 600,
     "porkbun provider requires an api key id", "notes", "https://api.porkbun.com/api/json/v3"},
    {"spaceship", "spaceship", CredentialForm::kAccessIdAndSecret, 600,
     "spaceship provider requires an api key", "", "https://spaceship.dev/api/v1"},
    {"tencentcloud", "tencentcloud", CredentialForm::kAccessIdAndSecret, 600,
     "tencentcloud provider requires a secret id", "Remark", "https://dnspod.tencentcloudapi.com"},
    {"vospera", "harlune", CredentialForm::kAccessIdAndSecret, 600,
     "vospera provider requires an access instance id", "Remark", ""},
}};

namespace types_detail {

// The table's invariants: keys sorted and unique (so a lookup finds one row
// and callers may rely on the order), each row complete, and an access-ID
// message exactly for the types that take an access ID.
consteval bool TableIsWellFormed() {
  for (std::size_t i = 0; i < kProviderTypes.size(); ++i) {
    const ProviderType& type = kProviderTypes[i];
    if (type.key.empty() || type.adapter.empty() || type.default_ttl <= 0) return false;
    if (i > 0 && !(kProviderTypes[i - 1].key < type.key)) return false;
    const bool takes_access_id = type.credential_form == CredentialForm::kAccessIdAndSecret;
    if (takes_access_id == type.missing_access_id.empty()) return false;
    if (takes_access_id && !type.missing_access_id.starts_with(type.key)) return false;
  }
  return true;
}

// The position of `key` in kProviderTypes, or its size when absent. The
// lookups below go through positions, not pointer comparisons, which the
// sanitizer build cannot evaluate at compile time.
constexpr std::size_t IndexOf(std::string_view key) {
  std::size_t i = 0;
  while (i < kProviderTypes.size() && kProviderTypes[i].key != key) ++i;
  return i;
}

}  // namespace types_detail

static_assert(kProviderTypes.size() == 13, "thirteen provider type keys");
static_assert(types_detail::TableIsWellFormed(),
              "provider types: keys sorted and unique, rows complete, access-ID messages "
              "exactly for the key-and-secret types");

// The row of a type key (exact, case-sensitive match), or nullptr.
constexpr const ProviderType* FindProviderType(std::string_view key) {
  const std::size_t i = types_detail::IndexOf(key);
  return i < kProviderTypes.size() ? &kProviderTypes[i] : nullptr;
}

// The row of a type key written in code. Evaluated at compile time only: an
// unknown key does not compile.
consteval const ProviderType& KnownType(std::string_view key) {
  const std::size_t i = types_detail::IndexOf(key);
  if (i == kProviderTypes.size()) throw "unknown provider type key";  // not a constant expression
  return kProviderTypes[i];
}

// The position of a row in kProviderTypes, for tables kept parallel to it.
constexpr std::size_t TypeIndex(const ProviderType& type) {
  return types_detail::IndexOf(type.key);
}

// True for the thirteen type keys above (exact, case-sensitive).
constexpr bool IsSupportedType(std::string_view key) {
  return types_detail::IndexOf(key) < kProviderTypes.size();
}

// The default TTL of a type key; nothing for an unknown key.
constexpr std::optional<std::int64_t> DefaultTTL(std::string_view key) {
  const std::size_t i = types_detail::IndexOf(key);
  if (i == kProviderTypes.size()) return std::nullopt;
  return kProviderTypes[i].default_ttl;
}

// True when records of this type carry the mutation marker.
constexpr bool StoresMarker(std::string_view key) {
  const std::size_t i = types_detail::IndexOf(key);
  return i < kProviderTypes.size() && !kProviderTypes[i].marker_field.empty();
}

}  // namespace brivel::provider
