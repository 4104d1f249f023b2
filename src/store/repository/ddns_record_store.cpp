/*
 * Keeps DDNS records in their table and maps rows to structs and back. Create and Update normalise
 * their input first, so both store the same form; Get and List share one row reader. Retire,
 * Restore, Delete and ManagedState pass this table's statements or owner kind to the internal
 * owner helpers. Update, Retire and Restore put the state they need into the WHERE clause, so a
 * row in another state is left untouched.
 */
#include "store/repository/ddns_record_store.hpp"

#include <array>
#include <utility>

#include "apperror/apperror.hpp"
#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/try.hpp"

namespace brivel::repository {

namespace {

using database::Row;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// This is 2^31 - 1, the largest TTL DNS allows; 2147483648 is refused.
constexpr std::int64_t kMaxTTL = 2147483647;

// One list serves the insert and both selects. Its order is also the order of Create's arguments
// and of the positions in ScanRecord, so a new column means changing those and the count of
// placeholders too.
#define BRIVEL_DDNS_COLUMNS                                                                  \
  "id, source_id, zone_id, record_name, record_type, ttl, enabled, retired_at, created_at, " \
  "updated_at"

constexpr std::string_view kInsert =
    "INSERT INTO ddns_records (" BRIVEL_DDNS_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelect =
    "SELECT " BRIVEL_DDNS_COLUMNS " FROM ddns_records WHERE id = ?";
constexpr std::string_view kList =
    "SELECT " BRIVEL_DDNS_COLUMNS " FROM ddns_records ORDER BY record_name, record_type, id";
// Source and zone are matched but not set, so an update cannot move a record to another source or
// zone.
constexpr std::string_view kUpdate =
    "UPDATE ddns_records SET record_name = ?, record_type = ?, ttl = ?, enabled = ?, "
    "updated_at = ? WHERE id = ? AND source_id = ? AND zone_id = ? AND retired_at IS NULL";
// ?1 fills both times, so they are equal after a retirement. The test on retired_at keeps the
// first retirement time when the call is repeated.
constexpr std::string_view kRetire =
    "UPDATE ddns_records SET enabled = 0, retired_at = ?1, updated_at = ?1 "
    "WHERE id = ?2 AND retired_at IS NULL";
// Retiring overwrites the enabled flag, so the earlier value is not kept: a record that was
// disabled before it was retired comes back enabled.
constexpr std::string_view kRestore =
    "UPDATE ddns_records SET enabled = 1, retired_at = NULL, updated_at = ?1 "
    "WHERE id = ?2 AND retired_at IS NOT NULL";

// The last statement selects what kUpdate tests besides the ID: source, zone and whether the row
// is retired.
constexpr internal::OwnerTable kTable{
    .noun = "DDNS record",
    .parents = "source and zone",
    .exists_sql = "SELECT 1 FROM ddns_records WHERE id = ?",
    .delete_sql = "DELETE FROM ddns_records WHERE id = ?",
    .update_target_sql =
        "SELECT source_id, zone_id, retired_at IS NOT NULL FROM ddns_records WHERE id = ?",
};

#undef BRIVEL_DDNS_COLUMNS

// Positions 0 to 6 are read here; the three times start at 7, in the order retired, created,
// updated.
Result<DDNSRecord> ScanRecord(const Row& row) {
  DDNSRecord record{
      .id = row.Text(0),
      .source_id = row.Text(1),
      .zone_id = row.Text(2),
      .record_name = row.Text(3),
      .record_type = row.Text(4),
      .ttl = row.Int64(5),
      .enabled = row.Bool(6),
  };
  if (Status st = internal::ScanOwnerTimes(kTable, row, 7, record.retired_at, record.created_at,
                                           record.updated_at);
      !st) {
    return Fail(st.error());
  }
  return record;
}

}  // namespace

// Trimming comes before the checks, so a name of blanks counts as missing. The checks run in order
// and the first failure is the one reported.
Result<DDNSRecord> NormalizeDDNSRecord(DDNSRecord record) {
  record.id = std::string(platform::TrimSpace(record.id));
  record.source_id = std::string(platform::TrimSpace(record.source_id));
  record.zone_id = std::string(platform::TrimSpace(record.zone_id));
  record.record_name = std::string(platform::TrimSpace(record.record_name));
  // Lower case serves the comparison alone; " aaaa " matches "aaaa" and is stored as the literal
  // "AAAA".
  const std::string type = platform::ToLowerAscii(platform::TrimSpace(record.record_type));
  if (record.id.empty() || record.source_id.empty() || record.zone_id.empty() ||
      record.record_name.empty()) {
    return Fail(apperror::New(apperror::kValidation,
                              "DDNS record ID, source ID, zone ID, and record name are required"));
  }
  if (type == "a") {
    record.record_type = "A";
  } else if (type == "aaaa") {
    record.record_type = "AAAA";
  } else {
    return Fail(apperror::New(apperror::kValidation, "DDNS record type must be A or AAAA"));
  }
  if (record.ttl < 0 || record.ttl > kMaxTTL) {
    return Fail(apperror::New(apperror::kValidation, "DDNS record TTL is invalid"));
  }
  return record;
}

// The store keeps a pointer to the clock, so the clock must outlive it.
Result<std::shared_ptr<DDNSRecordStore>> DDNSRecordStore::New(
    std::shared_ptr<database::Database> db, const platform::Clock& clock) {
  if (!db) return Fail("DDNS record store database is missing");
  return std::shared_ptr<DDNSRecordStore>(new DDNSRecordStore(std::move(db), clock));
}

Status DDNSRecordStore::Create(const Context& ctx, const DDNSRecord& input) const {
  BRIVEL_TRY(auto record, NormalizeDDNSRecord(input));
  // With neither time given, both come from this one reading of the clock and are equal. The
  // retirement time is stored as passed.
  const platform::Time created = record.created_at.value_or(clock_->Now());
  const platform::Time updated = record.updated_at.value_or(created);
  auto inserted = db_->Exec(
      ctx, kInsert,
      {record.id, record.source_id, record.zone_id, record.record_name, record.record_type,
       record.ttl, record.enabled, record.retired_at, created, updated});
  if (!inserted) {
    return Fail(apperror::New(apperror::kConflict, inserted.error().Wrap("create DDNS record")));
  }
  return Ok();
}

// A missing row becomes not_found; other database errors are passed on as they are.
Result<DDNSRecord> DDNSRecordStore::Get(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto trimmed, internal::TrimmedOwnerID(kTable, id));
  auto row = db_->QueryOne(ctx, kSelect, {trimmed});
  if (!row) {
    if (row.error().Is(database::NoRows())) return Fail(internal::OwnerNotFound(kTable));
    return Fail(row.error());
  }
  return ScanRecord(*row);
}

Result<std::vector<DDNSRecord>> DDNSRecordStore::List(const Context& ctx) const {
  return internal::ListOwnerRows(ctx, *db_, kList, "list DDNS records", &ScanRecord);
}

Status DDNSRecordStore::Update(const Context& ctx, const DDNSRecord& input) const {
  BRIVEL_TRY(auto record, NormalizeDDNSRecord(input));
  // The arguments follow the placeholders of kUpdate, not the column list. The update time comes
  // from the clock, and the times in the input are ignored.
  auto changed = db_->Exec(ctx, kUpdate,
                           {record.record_name, record.record_type, record.ttl, record.enabled,
                            clock_->Now(), record.id, record.source_id, record.zone_id});
  if (!changed) {
    return Fail(apperror::New(apperror::kConflict, changed.error().Wrap("update DDNS record")));
  }
  // No changed row can mean an unknown ID, a retired record or another source or zone, so a
  // further lookup finds the reason.
  if (*changed == 1) return Ok();
  return internal::ExplainUnchangedOwnerUpdate(ctx, *db_, kTable, record.id, record.source_id,
                                               record.zone_id);
}

// The statement changes no row both for an unknown ID and for a record already retired, so the
// count alone cannot tell them apart; kTable also carries an existence query.
Status DDNSRecordStore::Retire(const Context& ctx, std::string_view id) const {
  return internal::TransitionOwner(ctx, *db_, kTable, kRetire, id, clock_->Now(), {}, "retire",
                                   "retirement");
}

Status DDNSRecordStore::Restore(const Context& ctx, std::string_view id) const {
  return internal::TransitionOwner(ctx, *db_, kTable, kRestore, id, clock_->Now(), {}, "restore",
                                   "restoration");
}

// The managed records have to go first: one whose DDNS record is gone makes
// ManagedRecordStore::ListByZone fail for its zone.
Status DDNSRecordStore::Delete(const Context& ctx, std::string_view id) const {
  return internal::DeleteOwnerRow(ctx, *db_, kTable, id);
}

// The ID is trimmed because Create stores trimmed IDs.
Result<ManagedState> DDNSRecordStore::ManagedState(const Context& ctx, std::string_view id) const {
  return internal::QueryManagedState(ctx, *db_, dnsrecord::OwnerKind::kDDNSRecord,
                                     platform::TrimSpace(id), "get DDNS managed state",
                                     "parse DDNS record timestamp");
}

}  // namespace brivel::repository
