// The DNS provider types the system can write to: one row per type key, with
// what every part of the system needs to know about the type without building
// its adapter.
#pragma once

#include <array>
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
  // The record field that carries the mutation marker; empty when the service
  // has none (such adapters list every record with an empty marker).
  std::string_view marker_field;
  // Seconds sent when a mutation asks for TTL 0 (Cloudflare: 1, the service's
  // automatic TTL).
  std::int64_t default_ttl;
};

// The thirteen type keys, sorted by key. There is deliberately no "harlune"
// key: that adapter is reached only through its three brand keys.
inline constexpr std::array<ProviderType, 13> kProviderTypes = {{
    {"alidns", "alidns", CredentialForm::kAccessIdAndSecret, "Remark", 600},
    {"baidu", "baidu", CredentialForm::kAccessIdAndSecret, "", 300},
    {"cloudflare", "cloudflare", CredentialForm::kToken, "comment", 1},
    {"cloudns", "cloudns", CredentialForm::kAccessIdAndSecret, "", 3600},
    {"dnspod", "dnspod", CredentialForm::kAccessIdAndSecret, "remark", 600},
    {"godaddy", "godaddy", CredentialForm::kAccessIdAndSecret, "", 600},
    {"huawei", "huawei", CredentialForm::kAccessIdAndSecret, "description", 300},
    {"kitrel", "harlune", CredentialForm::kAccessIdAndSecret, "Remark", 600},
    {"mondaro", "harlune", CredentialForm::kAccessIdAndSecret, "Remark", 600},
    {"porkbun", "porkbun", CredentialForm::kAccessIdAndSecret, "notes", 600},
    {"spaceship", "spaceship", CredentialForm::kAccessIdAndSecret, "", 600},
    {"tencentcloud", "tencentcloud", CredentialForm::kAccessIdAndSecret, "Remark", 600},
    {"vospera", "harlune", CredentialForm::kAccessIdAndSecret, "Remark", 600},
}};

// The row of a type key (exact, case-sensitive match), or nullptr.
constexpr const ProviderType* FindProviderType(std::string_view key) {
  for (const ProviderType& type : kProviderTypes) {
    if (type.key == key) return &type;
  }
  return nullptr;
}

// True for the thirteen type keys above (exact, case-sensitive).
constexpr bool IsSupportedType(std::string_view key) { return FindProviderType(key) != nullptr; }

// The default TTL of a type key; nothing for an unknown key.
constexpr std::optional<std::int64_t> DefaultTTL(std::string_view key) {
  const ProviderType* type = FindProviderType(key);
  if (type == nullptr) return std::nullopt;
  return type->default_ttl;
}

// True when records of this type carry the mutation marker.
constexpr bool StoresMarker(std::string_view key) {
  const ProviderType* type = FindProviderType(key);
  return type != nullptr && !type->marker_field.empty();
}

}  // namespace brivel::provider
