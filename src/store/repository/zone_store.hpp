// The DNS zone store: the only code that reads and writes dns_zones (besides
// the provider cascade). A change of a zone's record prefix moves the record
// names of the zone's owners along with it, in the same transaction.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "domain/dnszone/dnszone.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"

namespace brivel::repository {

// The reconcilable zones, for the planner.
class ZoneLister {
 public:
  virtual ~ZoneLister() = default;
  // The enabled zones of enabled providers, ordered by zone name, then ID.
  virtual platform::Result<std::vector<dnszone::Zone>> ListReconcilable(
      const platform::Context& ctx) const = 0;
};

// One zone and its provider's state, for the reconcile engine.
class ZoneGetter {
 public:
  virtual ~ZoneGetter() = default;
  // One zone; kind not_found when there is none.
  virtual platform::Result<dnszone::Zone> Get(const platform::Context& ctx,
                                              std::string_view id) const = 0;
  // The enabled flag of the zone's provider; false (and no error) for a zone
  // that does not exist.
  virtual platform::Result<bool> ProviderEnabled(const platform::Context& ctx,
                                                 std::string_view zone_id) const = 0;
};

class ZoneStore final : public ZoneLister, public ZoneGetter {
 public:
  // Fails, without a kind, when the database is missing.
  static platform::Result<std::shared_ptr<ZoneStore>> New(std::shared_ptr<database::Database> db);

  // Inserts a zone, on the database or in `tx`. A zone that fails its own
  // validation is kind validation; a failing statement (the provider already
  // has a zone of that name, the provider does not exist) is kind conflict
  // and carries the database error. CreateTx without a transaction fails
  // without a kind.
  platform::Status Create(const platform::Context& ctx, const dnszone::Zone& zone) const;
  platform::Status CreateTx(const platform::Context& ctx, database::Transaction* tx,
                            const dnszone::Zone& zone) const;

  // Every zone, ordered by zone name, then ID.
  platform::Result<std::vector<dnszone::Zone>> List(const platform::Context& ctx) const;
  // The enabled zones of enabled providers, ordered by zone name, then ID.
  platform::Result<std::vector<dnszone::Zone>> ListReconcilable(
      const platform::Context& ctx) const override;

  // One zone; kind not_found when there is none.
  platform::Result<dnszone::Zone> Get(const platform::Context& ctx,
                                      std::string_view id) const override;

  // The enabled flag of the zone's provider; false (and no error) for a zone
  // that does not exist.
  platform::Result<bool> ProviderEnabled(const platform::Context& ctx,
                                         std::string_view zone_id) const override;

  // Changes record prefix, default TTL and enabled flag (provider and name
  // never change). When the prefix changes, every custom node publication
  // and every DDNS record of the zone named at or under the old record base
  // is renamed under the new one, in the same transaction, and stamped
  // updated at `now`.
  platform::Status Update(const platform::Context& ctx, const dnszone::Zone& zone,
                          platform::Time now) const;

  // Deletes a zone together with its finished history (reconcile actions and
  // succeeded, failed or skipped mutations), in one transaction. Owners,
  // managed records or unfinished mutations that still refer to it make this
  // kind conflict, carrying the database error, and delete nothing; no such
  // zone is kind not_found.
  platform::Status Delete(const platform::Context& ctx, std::string_view id) const;

 private:
  explicit ZoneStore(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  std::shared_ptr<database::Database> db_;
};

}  // namespace brivel::repository
