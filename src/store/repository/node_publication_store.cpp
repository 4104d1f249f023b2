/*
 * Runs the SQL for node publications, binding a publication's fields in the order of one shared
 * column list and reading rows back by position. Create and Update validate first and report a
 * failing statement as a conflict. Retiring, restoring, deleting and the managed state go through
 * the shared owner helpers, which take this table's wording and SQL from kTable. Update, Retire
 * and Restore put their preconditions in the WHERE clause, so check and write are one statement,
 * and a second query runs only when no row changed.
 */
#include "store/repository/node_publication_store.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "apperror/apperror.hpp"
#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/try.hpp"

namespace brivel::repository {

namespace {

using database::Row;
using nodepublication::NodePublication;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// The order is a contract: Create binds its arguments and ScanPublication reads its columns by
// position. A column added or moved here must change in both, along with the placeholders of
// kInsert.
#define BRIVEL_PUBLICATION_COLUMNS                                                               \
  "id, node_id, zone_id, mode, record_name, record_type, ttl, enabled, retired_at, created_at, " \
  "updated_at"

constexpr std::string_view kInsert = "INSERT INTO node_publications (" BRIVEL_PUBLICATION_COLUMNS
                                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelect =
    "SELECT " BRIVEL_PUBLICATION_COLUMNS " FROM node_publications WHERE id = ?";
constexpr std::string_view kList =
    "SELECT " BRIVEL_PUBLICATION_COLUMNS " FROM node_publications ORDER BY node_id, zone_id, id";
// Node and zone are matched, not set, so a publication cannot move to another node or zone through
// this statement.
constexpr std::string_view kUpdate =
    "UPDATE node_publications SET mode = ?, record_name = ?, record_type = ?, ttl = ?, "
    "enabled = ?, updated_at = ? "
    "WHERE id = ? AND node_id = ? AND zone_id = ? AND retired_at IS NULL";
// One bound time fills both columns, so they are equal after retiring. The retired_at guard keeps
// the first retirement time when the call is repeated.
constexpr std::string_view kRetire =
    "UPDATE node_publications SET enabled = 0, retired_at = ?1, updated_at = ?1 "
    "WHERE id = ?2 AND retired_at IS NULL";
// TransitionOwner binds the time as ?1 and the ID as ?2; the mode is its extra argument and
// therefore ?3.
constexpr std::string_view kRestore =
    "UPDATE node_publications SET enabled = 1, retired_at = NULL, updated_at = ?1, mode = ?3 "
    "WHERE id = ?2 AND retired_at IS NOT NULL";

// ExplainUnchangedOwnerUpdate reads update_target_sql by position: node ID, zone ID, then the
// retired flag.
constexpr internal::OwnerTable kTable{
    .noun = "node publication",
    .parents = "node and zone",
    .exists_sql = "SELECT 1 FROM node_publications WHERE id = ?",
    .delete_sql = "DELETE FROM node_publications WHERE id = ?",
    .update_target_sql =
        "SELECT node_id, zone_id, retired_at IS NOT NULL FROM node_publications WHERE id = ?",
};

#undef BRIVEL_PUBLICATION_COLUMNS

Error ConflictFrom(const Error& cause, std::string_view context) {
  return apperror::New(apperror::kConflict, cause.Wrap(context));
}

Result<NodePublication> ScanPublication(const Row& row) {
  NodePublication publication{
      .id = row.Text(0),
      .node_id = row.Text(1),
      .zone_id = row.Text(2),
      .mode = row.Text(3),
      .record_name = row.Text(4),
      .record_type = row.Text(5),
      .ttl = row.Int64(6),
      .enabled = row.Bool(7),
  };
  // Columns 8 to 10 must be the retired, created and updated times in this order, as
  // ScanOwnerTimes reads three in a row.
  if (Status st = internal::ScanOwnerTimes(kTable, row, 8, publication.retired_at,
                                           publication.created_at, publication.updated_at);
      !st) {
    return Fail(st.error());
  }
  return publication;
}

Status Validated(const NodePublication& publication) {
  if (Status st = publication.Validate(); !st) {
    return Fail(apperror::New(apperror::kValidation, st.error()));
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<NodePublicationStore>> NodePublicationStore::New(
    std::shared_ptr<database::Database> db, const platform::Clock& clock) {
  if (!db) return Fail("node publication store database is missing");
  return std::shared_ptr<NodePublicationStore>(new NodePublicationStore(std::move(db), clock));
}

Status NodePublicationStore::Create(const Context& ctx, const NodePublication& p) const {
  if (Status st = Validated(p); !st) return st;
  const platform::Time created = p.created_at.value_or(clock_->Now());
  // Falls back to the creation time, not to a second clock reading, so a row created without times
  // gets two equal ones.
  const platform::Time updated = p.updated_at.value_or(created);
  const std::array<database::Arg, 11> args = {
      p.id,  p.node_id, p.zone_id,    p.mode,  p.record_name, p.record_type,
      p.ttl, p.enabled, p.retired_at, created, updated,
  };
  auto inserted = db_->Exec(ctx, kInsert, std::span<const database::Arg>(args));
  if (!inserted) return Fail(ConflictFrom(inserted.error(), "create node publication"));
  return Ok();
}

Result<NodePublication> NodePublicationStore::Get(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto trimmed, internal::TrimmedOwnerID(kTable, id));
  auto row = db_->QueryOne(ctx, kSelect, {trimmed});
  if (!row) {
    // Only the no-rows error means the publication does not exist. Other failures keep the
    // database error, so an outage is not reported as a missing row.
    if (row.error().Is(database::NoRows())) return Fail(internal::OwnerNotFound(kTable));
    return Fail(row.error().Wrap("scan node publication"));
  }
  return ScanPublication(*row);
}

Result<std::vector<NodePublication>> NodePublicationStore::List(const Context& ctx) const {
  return internal::ListOwnerRows(ctx, *db_, kList, "list node publications", &ScanPublication);
}

Status NodePublicationStore::Update(const Context& ctx, const NodePublication& p) const {
  if (Status st = Validated(p); !st) return st;
  // Follows the placeholders of kUpdate: five new values, the update time, then the three keys to
  // match.
  const std::array<database::Arg, 9> args = {
      p.mode,        p.record_name, p.record_type, p.ttl,     p.enabled,
      clock_->Now(), p.id,          p.node_id,     p.zone_id,
  };
  auto changed = db_->Exec(ctx, kUpdate, std::span<const database::Arg>(args));
  if (!changed) return Fail(ConflictFrom(changed.error(), "update node publication"));
  if (*changed == 1) return Ok();
  // No row changed because the ID is unknown, the row is retired, or its node or zone differs;
  // this query finds out which.
  return internal::ExplainUnchangedOwnerUpdate(ctx, *db_, kTable, p.id, p.node_id, p.zone_id);
}

Status NodePublicationStore::Retire(const Context& ctx, std::string_view id) const {
  return internal::TransitionOwner(ctx, *db_, kTable, kRetire, id, clock_->Now(), {}, "retire",
                                   "retirement");
}

Status NodePublicationStore::Restore(const Context& ctx, std::string_view id,
                                     std::string_view mode) const {
  // Becomes ?3 of kRestore, after the time and the ID that TransitionOwner puts first.
  const std::array<database::Arg, 1> extra = {mode};
  return internal::TransitionOwner(ctx, *db_, kTable, kRestore, id, clock_->Now(), extra, "restore",
                                   "restoration");
}

Status NodePublicationStore::Delete(const Context& ctx, std::string_view id) const {
  // The DELETE matches on the ID alone; whether the row is retired and its managed records are
  // gone is for the caller to check first.
  return internal::DeleteOwnerRow(ctx, *db_, kTable, id);
}

Result<repository::ManagedState> NodePublicationStore::ManagedState(const Context& ctx,
                                                                    std::string_view id) const {
  // Trimmed here because QueryManagedState binds the ID as given, while the other helpers called
  // with a bare ID trim it themselves.
  return internal::QueryManagedState(ctx, *db_, dnsrecord::OwnerKind::kNodePublication,
                                     platform::TrimSpace(id), "get node publication managed state",
                                     "parse node publication timestamp");
}

}  // namespace brivel::repository
