// The registry of DNS provider types: one line per adapter's descriptor, and
// the lookups every other package uses (the factory, the configuration, the
// provider store and service, the API). A key written in code is looked up
// with KnownType("cloudflare"), which does not compile for a key that is not
// registered; a key that arrives at run time (a stored row, a configuration
// key) with FindProviderType.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "upstream/dns/alidns/descriptor.hpp"
#include "upstream/dns/baidu/descriptor.hpp"
#include "upstream/dns/cloudflare/descriptor.hpp"
#include "upstream/dns/cloudns/descriptor.hpp"
#include "upstream/dns/descriptor/descriptor.hpp"
#include "upstream/dns/dnspod/descriptor.hpp"
#include "upstream/dns/godaddy/descriptor.hpp"
#include "upstream/dns/huawei/descriptor.hpp"
#include "upstream/dns/kitrel/descriptor.hpp"
#include "upstream/dns/mondaro/descriptor.hpp"
#include "upstream/dns/porkbun/descriptor.hpp"
#include "upstream/dns/spaceship/descriptor.hpp"
#include "upstream/dns/tencentcloud/descriptor.hpp"
#include "upstream/dns/vospera/descriptor.hpp"

namespace brivel::provider {

// Every type key, in the order the provider form offers them. There is
// deliberately no "harlune" key: that adapter is reached only through its
// three brand keys.
inline constexpr std::array kProviderDescriptors = {
    cloudflare::kDescriptor,   alidns::kDescriptor,  dnspod::kDescriptor,
    tencentcloud::kDescriptor, huawei::kDescriptor,  baidu::kDescriptor,
    cloudns::kDescriptor,      godaddy::kDescriptor, porkbun::kDescriptor,
    spaceship::kDescriptor,    kitrel::kDescriptor,  mondaro::kDescriptor,
    vospera::kDescriptor,
};

namespace registry_detail {

inline constexpr std::size_t kCount = kProviderDescriptors.size();

// Positions in kProviderDescriptors, ordered by key: the lookups search this.
inline constexpr std::array<std::size_t, kCount> kByKey = [] {
  std::array<std::size_t, kCount> order{};
  for (std::size_t i = 0; i < kCount; ++i) order[i] = i;
  std::ranges::sort(order, [](std::size_t a, std::size_t b) {
    return kProviderDescriptors[a].key < kProviderDescriptors[b].key;
  });
  return order;
}();

// The registry's invariants: keys unique (so a lookup finds one descriptor),
// each descriptor complete (a key, an adapter, a name, a positive
// default TTL, at least the secret among its credential fields), an access-ID
// message exactly for the types that take an access ID, and a TTL rule that
// the default TTL itself satisfies. (Whether each has a builder is for the
// registry test: the sanitizer build cannot compare function addresses here.)
consteval bool RegistryIsWellFormed() {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i > 0 && !(kProviderDescriptors[kByKey[i - 1]].key < kProviderDescriptors[kByKey[i]].key)) {
      return false;
    }
    const ProviderDescriptor& d = kProviderDescriptors[i];
    if (d.key.empty() || d.adapter.empty() || d.display_name.empty() || d.default_ttl <= 0 ||
        d.credential_fields.empty()) {
      return false;
    }
    const bool takes_access_id = d.credential_form == CredentialForm::kAccessIdAndSecret;
    if (takes_access_id == d.missing_access_id.empty()) return false;
    if (takes_access_id && !d.missing_access_id.starts_with(d.key)) return false;
    if (takes_access_id != (d.credential_fields.size() == 2)) return false;
    if (d.credential_fields.back().name != kSecretField || !d.credential_fields.back().secret) {
      return false;
    }
    if (d.ttl.maximum != 0 && d.ttl.maximum < d.default_ttl) return false;
    if (d.default_ttl < d.ttl.minimum && d.default_ttl != d.ttl.kept_below_minimum) return false;
  }
  return true;
}

// The position of `key` in kProviderDescriptors, or kCount when absent.
constexpr std::size_t IndexOf(std::string_view key) {
  const auto it = std::ranges::lower_bound(
      kByKey, key, {}, [](std::size_t i) { return kProviderDescriptors[i].key; });
  return it != kByKey.end() && kProviderDescriptors[*it].key == key ? *it : kCount;
}

}  // namespace registry_detail

static_assert(registry_detail::RegistryIsWellFormed(),
              "provider descriptors: keys unique, descriptors complete, access-ID messages "
              "exactly for the key-and-secret types, default TTLs within their rules");

// The descriptor of a type key (exact, case-sensitive match), or nullptr.
constexpr const ProviderDescriptor* FindProviderType(std::string_view key) {
  const std::size_t i = registry_detail::IndexOf(key);
  return i < registry_detail::kCount ? &kProviderDescriptors[i] : nullptr;
}

// The descriptor of a type key written in code. Evaluated at compile time
// only: an unknown key does not compile.
consteval const ProviderDescriptor& KnownType(std::string_view key) {
  const std::size_t i = registry_detail::IndexOf(key);
  if (i == registry_detail::kCount) throw "unknown provider type key";  // not a constant expression
  return kProviderDescriptors[i];
}

// True for the registered type keys (exact, case-sensitive).
constexpr bool IsSupportedType(std::string_view key) {
  return registry_detail::IndexOf(key) < registry_detail::kCount;
}

// The default TTL of a type key; nothing for an unknown key.
constexpr std::optional<std::int64_t> DefaultTTL(std::string_view key) {
  const ProviderDescriptor* d = FindProviderType(key);
  if (d == nullptr) return std::nullopt;
  return d->default_ttl;
}

// True when records of this type carry the mutation marker.
constexpr bool StoresMarker(std::string_view key) {
  const ProviderDescriptor* d = FindProviderType(key);
  return d != nullptr && !d->marker_field.empty();
}

// True for the type keys whose adapter names a contact e-mail (dnspod).
constexpr bool TakesContactEmail(std::string_view key) {
  const ProviderDescriptor* d = FindProviderType(key);
  return d != nullptr && HasProviderField(*d, kContactEmailField.name);
}

// True for the type keys whose providers are created together with a zone.
constexpr bool RequiresZone(std::string_view key) {
  const ProviderDescriptor* d = FindProviderType(key);
  return d != nullptr && d->requires_zone;
}

}  // namespace brivel::provider
