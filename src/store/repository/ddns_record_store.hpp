// The DDNS record store: the only code that reads and writes ddns_records,
// the owners that publish a public-address source's address under one name
// in one zone. Retiring is a soft delete; the row stays until its managed
// records are gone and the service deletes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"
#include "store/repository/owner_state.hpp"

namespace brivel::repository {

struct DDNSRecord {
  std::string id{};
  std::string source_id{};  // the public-address source; never changes
  std::string zone_id{};    // never changes
  std::string record_name{};
  std::string record_type{};  // "A" or "AAAA"
  std::int64_t ttl = 0;       // 0 means the zone's default TTL
  bool enabled = false;
  std::optional<platform::Time> retired_at{};  // absent while active
  std::optional<platform::Time> created_at{};
  std::optional<platform::Time> updated_at{};

  bool operator==(const DDNSRecord&) const = default;
};

// Trims the IDs and the name, upper-cases the type, then checks, each with
// its own kind validation error: the four texts present, the type A or AAAA,
// the TTL in 0..2147483647.
[[nodiscard]] platform::Result<DDNSRecord> NormalizeDDNSRecord(DDNSRecord record);

class DDNSRecordStore {
 public:
  // Fails, without a kind, when the database is missing. Times come from
  // `clock`.
  static platform::Result<std::shared_ptr<DDNSRecordStore>> New(
      std::shared_ptr<database::Database> db, const platform::Clock& clock);

  // Inserts a normalised record; the creation time defaults to now and the
  // update time to the creation time. A failing statement (unknown source or
  // zone, repeated ID) is kind conflict and carries the database error.
  platform::Status Create(const platform::Context& ctx, const DDNSRecord& record) const;

  // One record; kind not_found when there is none.
  platform::Result<DDNSRecord> Get(const platform::Context& ctx, std::string_view id) const;

  // Every record, ordered by record name, type, then ID.
  platform::Result<std::vector<DDNSRecord>> List(const platform::Context& ctx) const;

  // Changes name, type, TTL and enabled flag of an active record whose
  // source and zone match; says why when nothing changed (not found,
  // retired, source and zone differ).
  platform::Status Update(const platform::Context& ctx, const DDNSRecord& record) const;

  // Disables and retires an active record; an already retired one is left
  // as it is.
  platform::Status Retire(const platform::Context& ctx, std::string_view id) const;
  // Enables a retired record and clears its retirement; an active one is
  // left as it is.
  platform::Status Restore(const platform::Context& ctx, std::string_view id) const;
  // Removes the row.
  platform::Status Delete(const platform::Context& ctx, std::string_view id) const;

  // The managed records the record still owns.
  platform::Result<repository::ManagedState> ManagedState(const platform::Context& ctx,
                                                          std::string_view id) const;

 private:
  DDNSRecordStore(std::shared_ptr<database::Database> db, const platform::Clock& clock)
      : db_(std::move(db)), clock_(&clock) {}

  std::shared_ptr<database::Database> db_;
  const platform::Clock* clock_;
};

}  // namespace brivel::repository
