#include "domain/dnszone/dnszone.hpp"

#include <fmt/format.h>

#include "domain/dnsname/dnsname.hpp"
#include "platform/core/strings.hpp"

namespace brivel::dnszone {

using platform::Fail;

platform::Status Zone::Validate() const {
  if (id.empty() || provider_id.empty()) return Fail("DNS zone ID and provider ID are required");
  if (auto st = dnsname::ValidateFQDN(name); !st) {
    return Fail(st.error().Wrap("invalid DNS zone name"));
  }
  if (default_ttl < kMinTTL || default_ttl > kMaxTTL) {
    return Fail(fmt::format("DNS zone default TTL must be between {} and {}", kMinTTL, kMaxTTL));
  }
  return platform::Ok();
}

std::string Zone::RecordBase() const {
  if (record_prefix.empty()) return name;
  return record_prefix + "." + name;
}

platform::Result<Zone> Normalize(Zone zone) {
  zone.id = std::string(platform::TrimSpace(zone.id));
  zone.provider_id = std::string(platform::TrimSpace(zone.provider_id));
  auto name = dnsname::NormalizeFQDN(zone.name);
  if (!name) return Fail(name.error());
  auto prefix = dnsname::NormalizeRecordPrefix(zone.record_prefix);
  if (!prefix) return Fail(prefix.error());
  zone.name = std::move(*name);
  zone.record_prefix = std::move(*prefix);
  return zone;
}

}  // namespace brivel::dnszone
