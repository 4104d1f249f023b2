// The node store: the only code that reads and writes `nodes`, the devices a
// device-list source reports. Each sync replaces the source's snapshot: the
// reported nodes become active, nodes no longer reported become missing (and
// remember since when), and no node row is ever deleted here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/node/node.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/netaddr.hpp"
#include "store/database/database.hpp"

namespace brivel::repository {

// One nodes row as the API shows it.
struct InventoryNode {
  std::string id{};
  std::string source_id{};
  std::string external_id{};
  std::string hostname{};
  std::string display_name{};
  std::optional<platform::IpAddress> ipv4{};
  std::optional<platform::IpAddress> ipv6{};
  bool online = false;
  bool active = false;
  std::vector<std::string> tags{};
  std::optional<platform::Time> last_seen{};
  std::optional<platform::Time> missing_since{};

  bool operator==(const InventoryNode&) const = default;
};

// What the desired-state side needs of a node.
struct DNSNode {
  std::string id{};
  std::string hostname{};
  std::optional<platform::IpAddress> ipv4{};
  std::optional<platform::IpAddress> ipv6{};
  bool active = false;

  bool operator==(const DNSNode&) const = default;
};

// One page of nodes: filters and window.
struct NodeQuery {
  std::optional<std::string> source_id{};
  std::optional<bool> online{};
  std::string search{};     // matched literally against hostname, display name, external ID
  std::int64_t limit = 50;  // 1 to 100
  std::int64_t offset = 0;  // 0 or more
};

struct NodePage {
  std::vector<InventoryNode> nodes{};  // by hostname (ASCII case ignored), then ID
  std::int64_t total = 0;              // rows matching the filters
};

class NodeStore {
 public:
  // Fails, without a kind, when the database is missing.
  static platform::Result<std::shared_ptr<NodeStore>> New(std::shared_ptr<database::Database> db,
                                                          const platform::Clock& clock);

  // Replaces what source `source_id` reports, in one transaction. Every node
  // must pass its own validation and external IDs must not repeat; nothing
  // is written otherwise. The listed nodes are active (a known external ID
  // keeps its row ID and first-seen time); the source's other active nodes
  // become missing since now; nodes already missing keep their first
  // missing time.
  platform::Status UpsertSnapshot(const platform::Context& ctx, std::string_view source_id,
                                  std::span<const node::Node> nodes) const;

  // One page of nodes; a limit outside 1..100 or a negative offset is a plain
  // error.
  platform::Result<NodePage> List(const platform::Context& ctx, const NodeQuery& query) const;

  // One node; kind not_found when there is none.
  platform::Result<InventoryNode> Get(const platform::Context& ctx, std::string_view id) const;

  // Every node of every source, active or not, by ID.
  platform::Result<std::vector<DNSNode>> ListForDNS(const platform::Context& ctx) const;

  // The number of active nodes of a source.
  platform::Result<std::int64_t> CountActiveBySource(const platform::Context& ctx,
                                                     std::string_view source_id) const;

 private:
  NodeStore(std::shared_ptr<database::Database> db, const platform::Clock& clock)
      : db_(std::move(db)), clock_(&clock) {}

  std::shared_ptr<database::Database> db_;
  const platform::Clock* clock_;
};

// The stored address forms, shared with the public-address store: canonical
// text, NULL when unset. Reading an IPv4 column accepts an IPv4-mapped IPv6
// address as the plain IPv4 address and refuses anything else; reading an
// IPv6 column refuses IPv4 and IPv4-mapped addresses. Both refusals are plain
// errors.
namespace internal {
database::Arg AddressArg(const std::optional<platform::IpAddress>& address);
platform::Result<std::optional<platform::IpAddress>> ReadIPv4(const database::Row& row,
                                                              std::size_t column);
platform::Result<std::optional<platform::IpAddress>> ReadIPv6(const database::Row& row,
                                                              std::size_t column);
}  // namespace internal

}  // namespace brivel::repository
