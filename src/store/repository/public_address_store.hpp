// The public-address snapshot store: the only code that reads and writes
// `public_address_snapshots`, the last public IPv4/IPv6 pair a WAN-address
// source found. One row per source, replaced by every successful probe and
// removed together with its source.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/netaddr.hpp"
#include "store/database/database.hpp"

namespace brivel::repository {

struct PublicAddressSnapshot {
  std::string source_id{};
  std::optional<platform::IpAddress> ipv4{};  // an IPv4 address, or unset
  std::optional<platform::IpAddress> ipv6{};  // a genuine IPv6 address, or unset
  // When the addresses were found; Upsert stamps an unset one with its
  // clock's now, and Get always returns it set.
  std::optional<platform::Time> captured_at{};

  bool operator==(const PublicAddressSnapshot&) const = default;
};

class PublicAddressSnapshotStore {
 public:
  // Fails, without a kind, when the database is missing.
  static platform::Result<std::shared_ptr<PublicAddressSnapshotStore>> New(
      std::shared_ptr<database::Database> db, const platform::Clock& clock);

  // Writes the source's snapshot, replacing the one before (an unset family
  // clears the stored one). Kind validation, nothing written, when the
  // source ID is missing, when there is no address at all, when the IPv4
  // address is not an IPv4 one, or when the IPv6 address is an IPv4 or
  // IPv4-mapped one.
  platform::Status Upsert(const platform::Context& ctx,
                          const PublicAddressSnapshot& snapshot) const;

  // The source's snapshot; kind not_found when there is none.
  platform::Result<PublicAddressSnapshot> Get(const platform::Context& ctx,
                                              std::string_view source_id) const;

 private:
  PublicAddressSnapshotStore(std::shared_ptr<database::Database> db, const platform::Clock& clock)
      : db_(std::move(db)), clock_(&clock) {}

  std::shared_ptr<database::Database> db_;
  const platform::Clock* clock_;
};

}  // namespace brivel::repository
