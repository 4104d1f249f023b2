// The DNS zone value: a zone apex bound to one provider account.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.hpp"

namespace brivel::dnszone {

inline constexpr std::int64_t kMinTTL = 0;
inline constexpr std::int64_t kMaxTTL = 2147483647;

struct Zone {
  std::string id{};
  std::string provider_id{};     // the provider account that hosts the zone
  std::string name{};            // apex, lower case, no trailing dot
  std::string record_prefix{};   // dotted prefix for the zone's records; empty for none
  std::int64_t default_ttl = 0;  // used when an owner asks for TTL 0
  bool enabled = false;          // a disabled zone yields no records and is not reconciled

  // IDs present, a valid name and a TTL within 0..2147483647. The record
  // prefix is checked by Normalize.
  [[nodiscard]] platform::Status Validate() const;

  // "<record_prefix>.<name>", or the name alone without a prefix: the suffix
  // under which every record of the zone lives.
  [[nodiscard]] std::string RecordBase() const;

  bool operator==(const Zone&) const = default;
};

// Trims the IDs and normalises the name and the record prefix.
[[nodiscard]] platform::Result<Zone> Normalize(Zone zone);

}  // namespace brivel::dnszone
