// Node publications: rules that publish one node's address as DNS records in
// one zone, and Build, which turns publications, nodes and zones into the
// desired records of reconciliation. Pure; nothing here reads storage or a
// clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "domain/dnszone/dnszone.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/netaddr.hpp"

namespace brivel::nodepublication {

// How the record name is chosen; a text so that unknown modes from storage or
// requests are reported by Validate.
using Mode = std::string;

// The name is built from the node's host name, the zone's prefix and name.
inline constexpr std::string_view kModeAutomatic = "automatic";
// The publication names its record itself.
inline constexpr std::string_view kModeCustom = "custom";
// The publication yields no records.
inline constexpr std::string_view kModeDisabled = "disabled";

// Record types a publication asks for: "auto" means both A and AAAA.
inline constexpr std::string_view kRecordTypeAuto = "auto";
inline constexpr std::string_view kRecordTypeA = "A";
inline constexpr std::string_view kRecordTypeAAAA = "AAAA";

inline constexpr std::int64_t kMaxTTL = 2147483647;

// What Build needs of an inventory node.
struct Node {
  std::string id{};  // the node's row identifier in the node store
  std::string hostname{};
  std::optional<platform::IpAddress> ipv4{};
  std::optional<platform::IpAddress> ipv6{};

  bool operator==(const Node&) const = default;
};

struct NodePublication {
  std::string id{};
  std::string node_id{};
  std::string zone_id{};
  Mode mode{};                // "automatic", "custom" or "disabled"
  std::string record_name{};  // required for custom, empty for automatic, optional for disabled
  std::string record_type{};  // "auto", "A" or "AAAA"
  std::int64_t ttl = 0;       // 0 means the zone's default TTL
  bool enabled = false;
  std::optional<platform::Time> retired_at{};  // absent while active
  std::optional<platform::Time> created_at{};
  std::optional<platform::Time> updated_at{};

  [[nodiscard]] platform::Status Validate() const;

  bool operator==(const NodePublication&) const = default;
};

// Trims the IDs and the record name, lower-cases the mode, canonicalises the
// record type and normalises a non-empty record name.
[[nodiscard]] platform::Result<NodePublication> Normalize(NodePublication publication);

// The record name a publication yields for its node in its zone. A custom
// name must lie within the zone's record base.
[[nodiscard]] platform::Result<std::string> RecordName(const NodePublication& publication,
                                                       const Node& node, const dnszone::Zone& zone);

// The desired records of every active publication, ordered by publication ID
// and A before AAAA; never any holds. Any error fails the whole build.
[[nodiscard]] platform::Result<dnsrecord::Contributions> Build(
    const std::vector<Node>& nodes, const std::vector<NodePublication>& publications,
    const std::vector<dnszone::Zone>& zones);

}  // namespace brivel::nodepublication
