/*
 * Stores node publications in one SQL table and turns statement outcomes into typed errors. Create
 * and Update validate the whole publication first, while the calls that take a bare ID trim it.
 * Update, Retire and Restore put their conditions in the WHERE clause, judge success by the number
 * of rows changed, and read the row again only to explain why nothing changed. Retiring keeps the
 * row so that Restore can bring it back; Delete removes it. Managed state comes from the DNS
 * records kept for the publication, not from this table.
 */
#include "repository/node_publication_store.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "apperror/apperror.hpp"
#include "dnsrecord/dnsrecord.hpp"
#include "platform/core/strings.hpp"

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

// The order matters: ScanPublication reads by position, from 0 for id to 7 for enabled and 8 to 10
// for the timestamps, and Create fills its arguments in the same order. A new column needs
// matching changes in both, plus another placeholder in kInsert.
#define BRIVEL_PUBLICATION_COLUMNS                                                               \
  "id, node_id, zone_id, mode, record_name, record_type, ttl, enabled, retired_at, created_at, " \
  "updated_at"

constexpr std::string_view kInsert = "INSERT INTO node_publications (" BRIVEL_PUBLICATION_COLUMNS
                                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelect =
    "SELECT " BRIVEL_PUBLICATION_COLUMNS " FROM node_publications WHERE id = ?";
constexpr std::string_view kList =
    "SELECT " BRIVEL_PUBLICATION_COLUMNS " FROM node_publications ORDER BY node_id, zone_id, id";
// The node and zone select the row and are not set, so a publication cannot be moved: a differing
// value matches no row. The retired_at test keeps retired rows from being edited in the same
// statement.
constexpr std::string_view kUpdate =
    "UPDATE node_publications SET mode = ?, record_name = ?, record_type = ?, ttl = ?, "
    "enabled = ?, updated_at = ? "
    "WHERE id = ? AND node_id = ? AND zone_id = ? AND retired_at IS NULL";
constexpr std::string_view kUpdateTarget =
    "SELECT node_id, zone_id, retired_at IS NOT NULL FROM node_publications WHERE id = ?";
// ?1 is used twice, so both timestamps carry the same instant. The NULL test keeps a repeated call
// from overwriting the first retirement time.
constexpr std::string_view kRetire =
    "UPDATE node_publications SET enabled = 0, retired_at = ?1, updated_at = ?1 "
    "WHERE id = ?2 AND retired_at IS NULL";
// Sets enabled to 1 whatever it was before, since retiring has already cleared the old value.
constexpr std::string_view kRestore =
    "UPDATE node_publications SET enabled = 1, retired_at = NULL, updated_at = ?1, mode = ?3 "
    "WHERE id = ?2 AND retired_at IS NOT NULL";
constexpr std::string_view kExists = "SELECT 1 FROM node_publications WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM node_publications WHERE id = ?";

#undef BRIVEL_PUBLICATION_COLUMNS

Error NotFound() { return apperror::New(apperror::kNotFound, "node publication not found"); }
Error Conflict(std::string message) {
  return apperror::New(apperror::kConflict, std::move(message));
}
// Failed write statements become conflicts here with their cause wrapped inside; failed reads
// elsewhere in the store are only wrapped, apart from a missing row.
Error ConflictFrom(const Error& cause, std::string_view context) {
  return apperror::New(apperror::kConflict, cause.Wrap(context));
}

Result<std::string> TrimmedID(std::string_view id) {
  std::string trimmed(platform::TrimSpace(id));
  if (trimmed.empty()) {
    return Fail(apperror::New(apperror::kValidation, "node publication ID must not be empty"));
  }
  return trimmed;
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
  // Listed in column order, so index i pairs with column 8 + i: i = 1 fills created_at from column
  // 9.
  std::optional<platform::Time>* times[] = {&publication.retired_at, &publication.created_at,
                                            &publication.updated_at};
  for (std::size_t i = 0; i < 3; ++i) {
    // A NULL column is parsed as empty text. One unreadable timestamp fails the whole row, and
    // through List the whole listing.
    auto parsed = database::ParseStoredTimeLenient(row.OptionalText(8 + i).value_or(""));
    if (!parsed) return Fail(parsed.error().Wrap("parse node publication timestamp"));
    *times[i] = *parsed;
  }
  return publication;
}

Status Validated(const NodePublication& publication) {
  if (Status st = publication.Validate(); !st) {
    return Fail(apperror::New(apperror::kValidation, st.error()));
  }
  return Ok();
}

// Runs a retire or restore statement (?1 now, ?2 the ID, ?3 the mode); an
// existing row that was already in the target state is left alone.
Status Transition(const Context& ctx, database::Database& db, std::string_view sql,
                  std::initializer_list<database::Arg> extra, std::string_view id,
                  platform::Time now, std::string_view verb, std::string_view noun) {
  auto trimmed = TrimmedID(id);
  if (!trimmed) return Fail(trimmed.error());
  // The order must follow the numbered placeholders: now is ?1, the ID ?2, and extra starts at ?3.
  // kRetire stops at ?2 and gets an empty extra; kRestore gets the mode.
  std::vector<database::Arg> args = {now, *trimmed};
  args.insert(args.end(), extra.begin(), extra.end());
  auto changed = db.Exec(ctx, sql, std::span<const database::Arg>(args));
  if (!changed) return Fail(ConflictFrom(changed.error(), std::string(verb) + " node publication"));
  if (*changed == 1) return Ok();
  // A count of 0 cannot tell an unknown ID from a row already in the target state. Retiring the
  // same ID twice changes 0 rows the second time, finds the row here and succeeds.
  auto exists = db.QueryOne(ctx, kExists, {*trimmed});
  if (!exists) {
    if (exists.error().Is(database::NoRows())) return Fail(NotFound());
    return Fail(exists.error().Wrap("check node publication " + std::string(noun) + " target"));
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<NodePublicationStore>> NodePublicationStore::New(
    std::shared_ptr<database::Database> db, const platform::Clock* clock) {
  if (!db) return Fail("node publication store database must not be nil");
  return std::shared_ptr<NodePublicationStore>(
      new NodePublicationStore(std::move(db), clock ? *clock : platform::RealClock()));
}

Status NodePublicationStore::Create(const Context& ctx, const NodePublication& p) const {
  if (Status st = Validated(p); !st) return st;
  // Timestamps given by the caller are kept. A missing updated_at takes the creation time, so a
  // publication with neither gets one instant in both columns.
  const platform::Time created = p.created_at.value_or(clock_->Now());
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
  auto trimmed = TrimmedID(id);
  if (!trimmed) return Fail(trimmed.error());
  auto row = db_->QueryOne(ctx, kSelect, {*trimmed});
  if (!row) {
    if (row.error().Is(database::NoRows())) return Fail(NotFound());
    return Fail(row.error().Wrap("scan node publication"));
  }
  return ScanPublication(*row);
}

Result<std::vector<NodePublication>> NodePublicationStore::List(const Context& ctx) const {
  auto rows = db_->Query(ctx, kList);
  if (!rows) return Fail(rows.error().Wrap("list node publications"));
  std::vector<NodePublication> publications;
  publications.reserve(rows->size());
  for (const Row& row : *rows) {
    auto publication = ScanPublication(row);
    if (!publication) return Fail(publication.error());
    publications.push_back(std::move(*publication));
  }
  return publications;
}

Status NodePublicationStore::Update(const Context& ctx, const NodePublication& p) const {
  if (Status st = Validated(p); !st) return st;
  // Follows the placeholders of kUpdate: six values to set, then the three that select the row.
  // The clock supplies updated_at; p.updated_at is not used.
  const std::array<database::Arg, 9> args = {
      p.mode,        p.record_name, p.record_type, p.ttl,     p.enabled,
      clock_->Now(), p.id,          p.node_id,     p.zone_id,
  };
  auto changed = db_->Exec(ctx, kUpdate, std::span<const database::Arg>(args));
  if (!changed) return Fail(ConflictFrom(changed.error(), "update node publication"));
  if (*changed == 1) return Ok();
  // Reads by ID alone to find out why nothing matched. The order of the checks decides the
  // message: a retired row with a different node is reported as retired.
  auto target = db_->QueryOne(ctx, kUpdateTarget, {p.id});
  if (!target) {
    if (target.error().Is(database::NoRows())) return Fail(NotFound());
    return Fail(target.error().Wrap("check node publication update target"));
  }
  if (target->Bool(2)) return Fail(Conflict("cannot update a retired node publication"));
  if (target->Text(0) != p.node_id || target->Text(1) != p.zone_id) {
    return Fail(Conflict("node publication node and zone are immutable"));
  }
  // Reached when the row looks updatable by now, for example because it was restored between the
  // two statements.
  return Fail(Conflict("node publication was not updated"));
}

Status NodePublicationStore::Retire(const Context& ctx, std::string_view id) const {
  return Transition(ctx, *db_, kRetire, {}, id, clock_->Now(), "retire", "retirement");
}

Status NodePublicationStore::Restore(const Context& ctx, std::string_view id,
                                     std::string_view mode) const {
  return Transition(ctx, *db_, kRestore, {mode}, id, clock_->Now(), "restore", "restoration");
}

Status NodePublicationStore::Delete(const Context& ctx, std::string_view id) const {
  auto trimmed = TrimmedID(id);
  if (!trimmed) return Fail(trimmed.error());
  auto deleted = db_->Exec(ctx, kDelete, {*trimmed});
  if (!deleted) return Fail(ConflictFrom(deleted.error(), "delete node publication"));
  // Unlike Retire, a repeated delete is an error: the second call removes 0 rows.
  if (*deleted != 1) return Fail(NotFound());
  return Ok();
}

// Trims because QueryManagedState expects a trimmed ID. The publication itself is not looked up,
// so a valid ID without managed records gives an unmanaged state, not a not-found error.
Result<repository::ManagedState> NodePublicationStore::ManagedState(const Context& ctx,
                                                                    std::string_view id) const {
  return internal::QueryManagedState(ctx, *db_, dnsrecord::kOwnerKindNodePublication,
                                     platform::TrimSpace(id), "get node publication managed state",
                                     "parse node publication timestamp");
}

}  // namespace brivel::repository
