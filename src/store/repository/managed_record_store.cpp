/*
 * Keeps the rows that tie a DNS record at a provider to the node publication or DDNS record that
 * owns it. A write validates its input, runs one statement and, in most methods, demands that
 * exactly one row changed. Reads share one select that joins the owner tables, and one row reader.
 * ListByZone also returns what follows from the owner's state and checks that the owner is in the
 * same zone, while GetByZone leaves both out. Ensure and Update clear the two Safe Delete times,
 * so writing a record again takes it out of that state.
 */
#include "store/repository/managed_record_store.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/try.hpp"

namespace brivel::repository {

namespace {

using database::Row;
using dnsrecord::ManagedRecord;
using dnsrecord::OwnerRef;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Time;

// A row is written only for an owner that lives in the row's zone: a row
// without one would make its whole zone unreadable.
constexpr std::string_view kEnsure =
    "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, "
    "name, type, value, last_applied_at, last_seen_at, stale_at, pending_delete_at) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL, NULL "
    "WHERE (?2 = 'node_publication' AND EXISTS "
    "(SELECT 1 FROM node_publications WHERE id = ?3 AND zone_id = ?4)) "
    "OR (?2 = 'ddns_record' AND EXISTS (SELECT 1 FROM ddns_records WHERE id = ?3 AND zone_id = "
    "?4)) "
    "ON CONFLICT (id) DO UPDATE SET provider_record_id = excluded.provider_record_id, "
    "name = excluded.name, type = excluded.type, value = excluded.value, "
    "last_applied_at = excluded.last_applied_at, last_seen_at = excluded.last_seen_at, "
    "stale_at = NULL, pending_delete_at = NULL "
    "WHERE managed_dns_records.owner_kind = excluded.owner_kind "
    "AND managed_dns_records.owner_id = excluded.owner_id "
    "AND managed_dns_records.zone_id = excluded.zone_id";
// The owner is part of the match, so a caller naming another owner changes nothing. The zone is
// neither matched nor set.
constexpr std::string_view kUpdate =
    "UPDATE managed_dns_records SET provider_record_id = ?, name = ?, type = ?, value = ?, "
    "last_applied_at = ?, last_seen_at = ?, stale_at = NULL, pending_delete_at = NULL "
    "WHERE id = ? AND owner_kind = ? AND owner_id = ?";
// Both columns are written each time, so a call without a pending time replaces an earlier one.
constexpr std::string_view kSetSafeDelete =
    "UPDATE managed_dns_records SET stale_at = ?, pending_delete_at = ? WHERE id = ?";
constexpr std::string_view kClearSafeDelete =
    "UPDATE managed_dns_records SET stale_at = NULL, pending_delete_at = NULL WHERE id = ?";
// This may touch several rows or none, as one owner can have several records.
constexpr std::string_view kClearSafeDeleteByOwner =
    "UPDATE managed_dns_records SET stale_at = NULL, pending_delete_at = NULL "
    "WHERE owner_kind = ? AND owner_id = ?";
// The ID alone decides; owner and zone are not tested.
constexpr std::string_view kDelete = "DELETE FROM managed_dns_records WHERE id = ?";

// The row's own columns (0-11) and what is derived from its owner:
//   12 owner zone, 13 source (NULL when a publication's node row is gone),
//   14 owner missing since, 15 requires source verification,
//   16 deletion requested at.
// A publication is "live" when enabled and not in mode disabled; its node's
// absence then has to be verified with the node's source before deletion.
#define BRIVEL_MANAGED_RECORD_SELECT                                                            \
  "SELECT m.id, m.owner_kind, m.owner_id, m.zone_id, m.provider_record_id, m.name, m.type, "    \
  "m.value, m.last_applied_at, m.last_seen_at, m.stale_at, m.pending_delete_at, "               \
  "CASE m.owner_kind WHEN 'node_publication' THEN np.zone_id "                                  \
  "WHEN 'ddns_record' THEN dr.zone_id END, "                                                    \
  "CASE m.owner_kind WHEN 'node_publication' THEN n.source_id ELSE '' END, "                    \
  "CASE WHEN m.owner_kind = 'node_publication' AND np.enabled = 1 "                             \
  "AND np.mode <> 'disabled' AND n.active = 0 THEN n.missing_since END, "                       \
  "CASE WHEN m.owner_kind = 'node_publication' AND np.enabled = 1 "                             \
  "AND np.mode <> 'disabled' AND n.active = 0 THEN 1 ELSE 0 END, "                              \
  "CASE m.owner_kind "                                                                          \
  "WHEN 'node_publication' THEN COALESCE(NULLIF(np.retired_at, ''), "                           \
  "CASE WHEN np.enabled = 0 OR np.mode = 'disabled' THEN np.updated_at END) "                   \
  "WHEN 'ddns_record' THEN COALESCE(NULLIF(dr.retired_at, ''), "                                \
  "CASE WHEN dr.enabled = 0 THEN dr.updated_at END) END "                                       \
  "FROM managed_dns_records m "                                                                 \
  "LEFT JOIN node_publications np ON m.owner_kind = 'node_publication' AND np.id = m.owner_id " \
  "LEFT JOIN nodes n ON n.id = np.node_id "                                                     \
  "LEFT JOIN ddns_records dr ON m.owner_kind = 'ddns_record' AND dr.id = m.owner_id "

// The macro ends in a space, so the WHERE clause can follow it directly as an adjacent literal.
constexpr std::string_view kListByZone =
    BRIVEL_MANAGED_RECORD_SELECT "WHERE m.zone_id = ? ORDER BY m.name, m.type, m.id";
// Both zone and ID must match, so a record's ID under the wrong zone finds no row.
constexpr std::string_view kGetByZone =
    BRIVEL_MANAGED_RECORD_SELECT "WHERE m.zone_id = ? AND m.id = ?";

#undef BRIVEL_MANAGED_RECORD_SELECT

Error NotFound() { return apperror::New(apperror::kNotFound, "managed DNS record not found"); }

// Failed write statements go through here, which gives them the conflict kind and keeps the
// database error as the cause.
Error Conflict(const Error& err, std::string_view context) {
  return apperror::New(apperror::kConflict, err.Wrap(context));
}

// The outcome of a write that must change exactly one row.
Status RequireOne(const Result<std::int64_t>& changed, std::string_view context) {
  // The error is tested first because a failed result has no count to read. A count of 0 becomes
  // not_found, which covers a missing row and also a row that fails the statement's other
  // conditions.
  if (!changed) return Fail(Conflict(changed.error(), context));
  if (*changed != 1) return Fail(NotFound());
  return Ok();
}

// Whatever Validate reports gets the validation kind, so callers can tell bad input from a failed
// statement.
Status ValidateRecord(const ManagedRecord& record) {
  if (Status st = record.Validate(); !st) {
    return Fail(apperror::New(apperror::kValidation, st.error()));
  }
  return Ok();
}

// The ID is not trimmed here, unlike in the DDNS store; it is matched exactly as passed.
Status RequireID(std::string_view id) {
  if (id.empty()) {
    return Fail(apperror::New(apperror::kValidation, "managed DNS record ID must not be empty"));
  }
  return Ok();
}

// Reads one stored time of column `i` into `out`.
Status ScanTime(const Row& row, std::size_t i, std::optional<Time>& out) {
  // A parse failure returns before the assignment, so `out` keeps its old value.
  BRIVEL_TRY(auto parsed, row.OptionalTime(i), "parse managed DNS record time");
  out = parsed;
  return Ok();
}

// The row's own columns, the deletion request and, with `derived`, the
// source and the owner's absence.
Result<ManagedRecord> Scan(const Row& row, bool derived) {
  // The owner is read before the source check because the error text names it. A kind that does
  // not parse fails the row at once, since the owner cannot be built without it.
  ManagedRecord record;
  record.id = row.Text(0);
  auto kind = dnsrecord::ParseOwnerKind(row.Text(1));
  if (!kind) return Fail(kind.error().Wrap("scan managed DNS record"));
  record.owner = OwnerRef{*kind, row.Text(2)};
  record.zone_id = row.Text(3);
  record.provider_record_id = row.Text(4);
  record.name = row.Text(5);
  record.type = row.Text(6);
  record.value = row.Text(7);
  // The select gives an empty text for a DDNS record, so NULL here means that the joins found no
  // node for a publication. A missing DDNS record passes this test and is caught by the zone check
  // in ListByZone.
  if (derived && row.IsNull(13)) {
    return Fail(fmt::format("scan managed DNS record: source of owner {} {} is missing",
                            platform::Quote(dnsrecord::ToString(record.owner.kind)),
                            platform::Quote(record.owner.id)));
  }
  struct TimeColumn {
    std::size_t index;
    std::optional<Time>* field;
  };
  // Positions 12, 13 and 15 are left out because they hold no times. Position 16 falls back in
  // steps: a retired DDNS record gives its retirement time, one that is merely disabled gives its
  // update time, and an active one gives NULL. Position 14 is filled only for a live publication
  // whose node is inactive.
  const TimeColumn times[] = {
      {8, &record.last_applied_at},
      {9, &record.last_seen_at},
      {10, &record.stale_at},
      {11, &record.pending_delete_at},
      {14, &record.owner_missing_since},
      {16, &record.deletion_requested_at},
  };
  for (const TimeColumn& t : times) {
    if (Status st = ScanTime(row, t.index, *t.field); !st) return Fail(st.error());
  }
  // The loop above reads the absence time in both modes, so the other branch clears it again;
  // otherwise a caller would see an absence without the source and the verification flag that
  // belong to it. The deletion request stays in both modes.
  if (derived) {
    record.source_id = row.Text(13);
    record.requires_source_verification = row.Bool(15);
  } else {
    record.owner_missing_since.reset();
  }
  return record;
}

}  // namespace

// The store shares ownership of the database, so the handle lives at least as long as the store.
Result<std::shared_ptr<ManagedRecordStore>> ManagedRecordStore::New(
    std::shared_ptr<database::Database> db) {
  if (!db) return Fail("managed record store database is missing");
  return std::shared_ptr<ManagedRecordStore>(new ManagedRecordStore(std::move(db)));
}

// One statement both inserts and updates. It yields no row when the owner is not in the record's
// zone, and an existing ID is updated only if owner kind, owner ID and zone all agree. If "r1"
// belongs to one DDNS record, for example, ensuring "r1" for another changes 0 rows and returns
// not_found, leaving the row as it was.
Status ManagedRecordStore::Ensure(const Context& ctx, const ManagedRecord& record) const {
  if (Status st = ValidateRecord(record); !st) return st;
  return RequireOne(db_->Exec(ctx, kEnsure,
                              {record.id, dnsrecord::ToString(record.owner.kind), record.owner.id,
                               record.zone_id, record.provider_record_id, record.name, record.type,
                               record.value, record.last_applied_at, record.last_seen_at}),
                    "ensure managed DNS record");
}

// Unlike Ensure, this does not create a row: an unknown ID, or one held by another owner, is
// not_found. The stored zone stays even if the passed record names a different one.
Status ManagedRecordStore::Update(const Context& ctx, const ManagedRecord& record) const {
  if (Status st = ValidateRecord(record); !st) return st;
  return RequireOne(db_->Exec(ctx, kUpdate,
                              {record.provider_record_id, record.name, record.type, record.value,
                               record.last_applied_at, record.last_seen_at, record.id,
                               dnsrecord::ToString(record.owner.kind), record.owner.id}),
                    "update managed DNS record");
}

Status ManagedRecordStore::SetSafeDeleteState(const Context& ctx, std::string_view record_id,
                                              Time stale_at,
                                              std::optional<Time> pending_delete_at) const {
  if (record_id.empty()) {
    return Fail(
        apperror::New(apperror::kValidation, "managed DNS record ID and stale time are required"));
  }
  return RequireOne(db_->Exec(ctx, kSetSafeDelete, {stale_at, pending_delete_at, record_id}),
                    "set managed DNS record Safe Delete state");
}

// SQLite counts matched rows, not altered values, so clearing a row that has neither time set
// still succeeds.
Status ManagedRecordStore::ClearSafeDeleteState(const Context& ctx,
                                                std::string_view record_id) const {
  if (Status st = RequireID(record_id); !st) return st;
  return RequireOne(db_->Exec(ctx, kClearSafeDelete, {record_id}),
                    "clear managed DNS record Safe Delete state");
}

// The number of rows is ignored on purpose of the statement's scope: an owner without records is a
// success, so RequireOne does not fit here.
Status ManagedRecordStore::ClearSafeDeleteStateByOwner(const Context& ctx,
                                                       const OwnerRef& owner) const {
  if (Status st = owner.Validate(); !st) {
    return Fail(apperror::New(apperror::kValidation, st.error()));
  }
  auto changed =
      db_->Exec(ctx, kClearSafeDeleteByOwner, {dnsrecord::ToString(owner.kind), owner.id});
  if (!changed) {
    return Fail(Conflict(changed.error(), "clear managed DNS record Safe Delete state by owner"));
  }
  return Ok();
}

// A second call for the same ID returns not_found; DeleteIfExists is the form that can be
// repeated.
Status ManagedRecordStore::Delete(const Context& ctx, std::string_view record_id) const {
  if (Status st = RequireID(record_id); !st) return st;
  return RequireOne(db_->Exec(ctx, kDelete, {record_id}), "delete managed DNS record");
}

// It runs the same statement as Delete but ignores the count, so an absent row is a success and
// only an empty ID or a failing statement is an error.
Status ManagedRecordStore::DeleteIfExists(const Context& ctx, std::string_view record_id) const {
  if (Status st = RequireID(record_id); !st) return st;
  auto changed = db_->Exec(ctx, kDelete, {record_id});
  if (!changed) return Fail(Conflict(changed.error(), "delete managed DNS record"));
  return Ok();
}

Result<ManagedRecord> ManagedRecordStore::GetByZone(const Context& ctx, std::string_view zone_id,
                                                    std::string_view record_id) const {
  if (zone_id.empty() || record_id.empty()) {
    return Fail(
        apperror::New(apperror::kValidation, "DNS zone ID and managed DNS record ID are required"));
  }
  auto row = db_->QueryOne(ctx, kGetByZone, {zone_id, record_id});
  if (!row) {
    // Only the absence of a row becomes not_found; other query errors are wrapped with their
    // context.
    if (row.error().Is(database::NoRows())) return Fail(NotFound());
    return Fail(row.error().Wrap("get managed DNS record"));
  }
  // Without the derived values, a record stays readable when its publication's node row is gone, a
  // case in which ListByZone fails.
  return Scan(*row, /*derived=*/false);
}

// One bad row fails the whole call, so a caller does not mistake a partial list for the full zone.
// A zone without rows gives an empty list.
Result<std::vector<ManagedRecord>> ManagedRecordStore::ListByZone(const Context& ctx,
                                                                  std::string_view zone_id) const {
  // Rows are turned into records as they are read: a large zone is never
  // held twice.
  std::vector<ManagedRecord> records;
  std::optional<Error> failed;  // a row that does not read, as opposed to a failing query
  Status listed = db_->QueryEach(ctx, kListByZone, {zone_id}, [&](const Row& row) -> Status {
    auto record = Scan(row, /*derived=*/true);
    // A missing owner reads as no owner zone and fails the same way.
    if (record && (row.IsNull(12) || row.Text(12) != record->zone_id)) {
      // This catches, for example, a record stored under zone "z1" whose DDNS record is in "z2".
      // It replaces the scanned record with an error, so both kinds of failure leave through the
      // branch below.
      record = Fail(
          apperror::New(apperror::kConflict, "managed DNS record zone does not match its owner"));
    }
    if (!record) {
      // The error is kept outside the callback so that it can be returned with its own kind and
      // text, apart from what the query reports.
      failed = record.error();
      return Fail(record.error());
    }
    records.push_back(std::move(*record));
    return Ok();
  });
  // The row's error is tested first: `listed` may have failed because of it, and would add the
  // context meant for a failing query.
  if (failed) return Fail(*failed);
  if (!listed) return Fail(listed.error().Wrap("list managed DNS records"));
  return records;
}

}  // namespace brivel::repository
