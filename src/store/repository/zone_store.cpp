/*
 * Runs fixed SQL statements for DNS zones and turns their rows into zones and their failures into
 * errors with a kind. The free helpers do the work on an executor or transaction handed to them,
 * and the store's methods choose that executor and open the transaction. Inserts and reads are one
 * statement each. Update and Delete need several, so each begins a transaction, lets its helper
 * run the statements and commit, and then calls the rollback helper on success and failure alike.
 * After a commit that rollback finds the transaction done and changes nothing.
 */
#include "store/repository/zone_store.hpp"

#include <string>
#include <utility>

#include "apperror/apperror.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/try.hpp"
#include "store/repository/transaction_scope.hpp"

namespace brivel::repository {

namespace {

using database::Executor;
using database::Row;
using dnszone::Zone;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// InsertZone binds its six values by position, so this column order and that argument list must
// change together.
constexpr std::string_view kInsertZone =
    "INSERT INTO dns_zones (id, provider_id, zone_name, record_prefix, default_ttl, enabled) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// ScanZone reads columns by index, so the three zone SELECTs must keep the same six columns in the
// same order.
constexpr std::string_view kSelectZone =
    "SELECT id, provider_id, zone_name, record_prefix, default_ttl, enabled FROM dns_zones "
    "WHERE id = ?";
constexpr std::string_view kListZones =
    "SELECT id, provider_id, zone_name, record_prefix, default_ttl, enabled FROM dns_zones "
    "ORDER BY zone_name, id";
// The join needs both flags set: an enabled zone under a disabled provider is left out, and so is
// a disabled zone under an enabled one.
constexpr std::string_view kListReconcilableZones =
    "SELECT z.id, z.provider_id, z.zone_name, z.record_prefix, z.default_ttl, z.enabled "
    "FROM dns_zones z JOIN dns_providers p ON p.id = z.provider_id "
    "WHERE z.enabled = 1 AND p.enabled = 1 "
    "ORDER BY z.zone_name, z.id";
// The zone's own enabled flag is not looked at. An unknown zone ID gives no row rather than a
// false flag, which ProviderEnabled turns into false.
constexpr std::string_view kZoneProviderEnabled =
    "SELECT p.enabled FROM dns_zones z JOIN dns_providers p ON p.id = z.provider_id "
    "WHERE z.id = ?";
// The stored name comes along so that the rewrite works on the base the
// owners were actually named under.
constexpr std::string_view kSelectZonePrefix =
    "SELECT record_prefix, zone_name FROM dns_zones WHERE id = ?";
// Provider and name are missing from the SET list, so values for them in the caller's zone are
// ignored.
constexpr std::string_view kUpdateZone =
    "UPDATE dns_zones SET record_prefix = ?, default_ttl = ?, enabled = ? WHERE id = ?";
constexpr std::string_view kDeleteZone = "DELETE FROM dns_zones WHERE id = ?";
// A zone's finished history goes with it: every reconcile writes action rows
// and finished mutations, which would otherwise keep a reconciled zone from
// ever being deleted. Unfinished mutations stay and make the zone delete fail.
constexpr std::string_view kDeleteZoneActions = "DELETE FROM reconcile_actions WHERE zone_id = ?";
// The statuses are listed rather than excluded, so a mutation in a status not named here is kept
// and can still block the zone delete.
constexpr std::string_view kDeleteZoneFinishedMutations =
    "DELETE FROM reconcile_mutations WHERE zone_id = ? "
    "AND status IN ('succeeded', 'failed', 'skipped')";

// Renames the zone's owners named at or under the old base (?1) to the same
// place under the new base (?2), stamping updated_at (?3); ?4 is the zone.
// The suffix test is an exact comparison, so no name is matched by letter
// case or by wildcard characters.
#define BRIVEL_REWRITE_RECORD_NAMES(table, filter)                            \
  "UPDATE " table                                                             \
  " SET record_name = CASE WHEN record_name = ?1 THEN ?2"                     \
  " ELSE substr(record_name, 1, length(record_name) - length(?1)) || ?2 END," \
  " updated_at = ?3"                                                          \
  " WHERE zone_id = ?4" filter                                                \
  " AND (record_name = ?1 OR (length(record_name) > length(?1)"               \
  " AND substr(record_name, length(record_name) - length(?1)) = '.' || ?1))"

constexpr std::string_view kRewritePublicationNames =
    BRIVEL_REWRITE_RECORD_NAMES("node_publications", " AND mode = 'custom'");
// The filter is empty, so every DDNS record of the zone is a candidate and the name test alone
// decides.
constexpr std::string_view kRewriteDDNSRecordNames =
    BRIVEL_REWRITE_RECORD_NAMES("ddns_records", "");

#undef BRIVEL_REWRITE_RECORD_NAMES

// Shared by Get, Update and Delete, so a missing zone gives the same kind and text in each.
Error ZoneNotFound() { return apperror::New(apperror::kNotFound, "DNS zone not found"); }

// Indexes 0 to 5 follow the column order of the SELECT statements above; reordering one side alone
// would put values in the wrong fields.
Zone ScanZone(const Row& row) {
  return Zone{
      .id = row.Text(0),
      .provider_id = row.Text(1),
      .name = row.Text(2),
      .record_prefix = row.Text(3),
      .default_ttl = row.Int64(4),
      .enabled = row.Bool(5),
  };
}

// Serves both listings. The statement is run without parameters and its row order is kept, so
// ordering and filtering belong in the SQL. No rows gives an empty vector, not an error.
Result<std::vector<Zone>> ListZones(const Context& ctx, Executor& ex, std::string_view sql) {
  BRIVEL_TRY(auto rows, ex.Query(ctx, sql), "list DNS zones");
  std::vector<Zone> zones;
  zones.reserve(rows.size());
  for (const Row& row : rows) zones.push_back(ScanZone(row));
  return zones;
}

// Works on any executor, which lets Create and CreateTx share it. It neither commits nor rolls
// back.
Status InsertZone(const Context& ctx, Executor& ex, const Zone& zone) {
  if (Status st = zone.Validate(); !st) {
    return Fail(apperror::New(apperror::kValidation, st.error()));
  }
  // Every failure of this statement becomes kind conflict, whatever its cause; the wrapped
  // database error tells them apart.
  auto inserted = ex.Exec(
      ctx, kInsertZone,
      {zone.id, zone.provider_id, zone.name, zone.record_prefix, zone.default_ttl, zone.enabled});
  if (!inserted) {
    return Fail(apperror::New(apperror::kConflict, inserted.error().Wrap("create DNS zone")));
  }
  return Ok();
}

// Prefix "lab" in example.com gives lab.example.com. An empty prefix gives example.com itself;
// joining it anyway would leave a leading dot that no owner name matches.
std::string RecordBase(const std::string& prefix, const std::string& zone_name) {
  return prefix.empty() ? zone_name : prefix + "." + zone_name;
}

// Moves the owners of the zone from the old record base to the new one.
Status RewriteZoneRecordNames(const Context& ctx, Executor& ex, const std::string& zone_id,
                              const std::string& old_base, const std::string& new_base,
                              platform::Time now) {
  struct Step {
    std::string_view sql;
    std::string_view owners;
  };
  // Both statements come from one macro and number their parameters alike, so one argument list in
  // the order old base, new base, time, zone ID fits both.
  const Step steps[] = {
      {kRewritePublicationNames, "node publications"},
      {kRewriteDDNSRecordNames, "DDNS records"},
  };
  // The first failure stops the loop. A rename already done by the earlier step is undone by the
  // caller's rollback. Changing no rows is fine, since a zone may have no owners.
  for (const Step& step : steps) {
    auto changed = ex.Exec(ctx, step.sql, {old_base, new_base, now, zone_id});
    if (!changed) {
      return Fail(
          changed.error().Wrap(std::string("rewrite zone record names for ").append(step.owners)));
    }
  }
  return Ok();
}

// The prefix change and the owner renames of Update, inside `tx`.
Status UpdateInTransaction(const Context& ctx, database::Transaction& tx, const Zone& zone,
                           platform::Time now) {
  // The old prefix must be read before the update below overwrites it, or the old record base
  // could no longer be built.
  auto current = tx.QueryOne(ctx, kSelectZonePrefix, {zone.id});
  if (!current) {
    if (current.error().Is(database::NoRows())) return Fail(ZoneNotFound());
    return Fail(current.error().Wrap("read DNS zone prefix"));
  }
  const std::string old_prefix = current->Text(0);
  const std::string stored_name = current->Text(1);

  auto changed =
      tx.Exec(ctx, kUpdateZone, {zone.record_prefix, zone.default_ttl, zone.enabled, zone.id});
  if (!changed) {
    return Fail(apperror::New(apperror::kConflict, changed.error().Wrap("update DNS zone")));
  }
  // The statement succeeds even when no row has the ID, so the row count has to be checked too.
  if (*changed != 1) return Fail(ZoneNotFound());

  // Both bases use the stored zone name, so a different name in the caller's zone cannot misdirect
  // the renames. With an equal prefix the owners and their update times stay untouched.
  if (zone.record_prefix != old_prefix) {
    if (Status st = RewriteZoneRecordNames(ctx, tx, zone.id, RecordBase(old_prefix, stored_name),
                                           RecordBase(zone.record_prefix, stored_name), now);
        !st) {
      return st;
    }
  }
  // The commit comes last, so the new prefix and the renamed owners become visible together or not
  // at all.
  if (Status st = tx.Commit(); !st) return Fail(st.error().Wrap("commit DNS zone update"));
  return Ok();
}

// The zone's finished history, then the zone itself, inside `tx`. Owners,
// managed records and unfinished mutations that still refer to the zone make
// the last statement fail, and the rollback keeps the history.
Status DeleteInTransaction(const Context& ctx, database::Transaction& tx, std::string_view id) {
  // The history goes before the zone because its rows refer to it. Deleting none is normal for a
  // zone never reconciled, so the count is not checked here or for the mutations.
  if (auto actions = tx.Exec(ctx, kDeleteZoneActions, {id}); !actions) {
    return Fail(actions.error().Wrap("delete DNS zone reconcile actions"));
  }
  if (auto mutations = tx.Exec(ctx, kDeleteZoneFinishedMutations, {id}); !mutations) {
    return Fail(mutations.error().Wrap("delete DNS zone finished reconcile mutations"));
  }
  auto deleted = tx.Exec(ctx, kDeleteZone, {id});
  if (!deleted) {
    return Fail(apperror::New(apperror::kConflict, deleted.error().Wrap("delete DNS zone")));
  }
  // An unknown ID passes the two history deletes without error and is noticed only here.
  if (*deleted != 1) return Fail(ZoneNotFound());
  if (Status st = tx.Commit(); !st) return Fail(st.error().Wrap("commit DNS zone deletion"));
  return Ok();
}

}  // namespace

// The constructor is private, so std::make_shared could not call it; the pointer is built with new
// inside this member.
Result<std::shared_ptr<ZoneStore>> ZoneStore::New(std::shared_ptr<database::Database> db) {
  if (!db) return Fail("zone store database is missing");
  return std::shared_ptr<ZoneStore>(new ZoneStore(std::move(db)));
}

Status ZoneStore::Create(const Context& ctx, const Zone& zone) const {
  return InsertZone(ctx, *db_, zone);
}

// The insert takes effect only when the caller commits; this method leaves the transaction open on
// success and on failure.
Status ZoneStore::CreateTx(const Context& ctx, database::Transaction* tx, const Zone& zone) const {
  if (tx == nullptr) return Fail("DNS zone transaction is missing");
  return InsertZone(ctx, *tx, zone);
}

Result<std::vector<Zone>> ZoneStore::List(const Context& ctx) const {
  return ListZones(ctx, *db_, kListZones);
}

Result<std::vector<Zone>> ZoneStore::ListReconcilable(const Context& ctx) const {
  return ListZones(ctx, *db_, kListReconcilableZones);
}

Result<Zone> ZoneStore::Get(const Context& ctx, std::string_view id) const {
  auto row = db_->QueryOne(ctx, kSelectZone, {id});
  if (!row) {
    // Only the no-rows answer means not found. Other database errors are passed on wrapped, so an
    // outage is not mistaken for a missing zone.
    if (row.error().Is(database::NoRows())) return Fail(ZoneNotFound());
    return Fail(row.error().Wrap("get DNS zone"));
  }
  return ScanZone(*row);
}

Result<bool> ZoneStore::ProviderEnabled(const Context& ctx, std::string_view zone_id) const {
  auto row = db_->QueryOne(ctx, kZoneProviderEnabled, {zone_id});
  if (!row) {
    if (row.error().Is(database::NoRows())) return false;
    return Fail(row.error().Wrap("get DNS zone provider state"));
  }
  return row->Bool(0);
}

// Validation comes before Begin, so an invalid zone never opens a transaction.
Status ZoneStore::Update(const Context& ctx, const Zone& zone, platform::Time now) const {
  if (Status st = zone.Validate(); !st) {
    return Fail(apperror::New(apperror::kValidation, st.error()));
  }
  BRIVEL_TRY(auto tx, db_->Begin(ctx), "begin DNS zone update");
  Status result = UpdateInTransaction(ctx, tx, zone, now);
  // Runs after a successful commit as well. A failure of the update itself wins over a rollback
  // failure.
  return internal::RollbackUnlessDone(tx, std::move(result), "rollback DNS zone update");
}

Status ZoneStore::Delete(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto tx, db_->Begin(ctx), "begin DNS zone deletion");
  // The helper's result is kept rather than returned at once, so that the rollback below still
  // runs when a step failed.
  Status result = DeleteInTransaction(ctx, tx, id);
  return internal::RollbackUnlessDone(tx, std::move(result), "rollback DNS zone deletion");
}

}  // namespace brivel::repository
