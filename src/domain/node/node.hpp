// The inventory node: one device or address reported by a source.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/netaddr.hpp"

namespace brivel::node {

struct Node {
  std::string external_id{};  // the source's own identifier of the device; required
  std::string hostname{};     // may be empty
  std::string display_name{};
  std::optional<platform::IpAddress> ipv4{};  // absent when unknown
  std::optional<platform::IpAddress> ipv6{};  // absent when unknown
  bool online = false;
  std::vector<std::string> tags{};
  std::optional<platform::Time> last_seen{};  // absent when unknown

  // External ID present, ipv4 an IPv4 address, ipv6 a genuine IPv6 address
  // (neither IPv4 nor IPv4-mapped).
  [[nodiscard]] platform::Status Validate() const;

  bool operator==(const Node&) const = default;
};

// Trims the texts, unmaps IPv4-mapped IPv6 addresses and turns the tags into
// a sorted set of trimmed, non-empty texts (letter case kept).
[[nodiscard]] Node Normalize(Node node);

}  // namespace brivel::node
