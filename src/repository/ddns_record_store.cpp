#include "repository/ddns_record_store.hpp"

#include <array>
#include <utility>

#include "apperror/apperror.hpp"
#include "dnsrecord/dnsrecord.hpp"
#include "platform/core/strings.hpp"

namespace brivel::repository {

namespace {

using database::Row;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

constexpr std::int64_t kMaxTTL = 2147483647;

#define BRIVEL_DDNS_COLUMNS                                                                  \
  "id, source_id, zone_id, record_name, record_type, ttl, enabled, retired_at, created_at, " \
  "updated_at"

constexpr std::string_view kInsert =
    "INSERT INTO ddns_records (" BRIVEL_DDNS_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelect =
    "SELECT " BRIVEL_DDNS_COLUMNS " FROM ddns_records WHERE id = ?";
constexpr std::string_view kList =
    "SELECT " BRIVEL_DDNS_COLUMNS " FROM ddns_records ORDER BY record_name, record_type, id";
constexpr std::string_view kUpdate =
    "UPDATE ddns_records SET record_name = ?, record_type = ?, ttl = ?, enabled = ?, "
    "updated_at = ? WHERE id = ? AND source_id = ? AND zone_id = ? AND retired_at IS NULL";
constexpr std::string_view kUpdateTarget =
    "SELECT source_id, zone_id, retired_at IS NOT NULL FROM ddns_records WHERE id = ?";
constexpr std::string_view kRetire =
    "UPDATE ddns_records SET enabled = 0, retired_at = ?1, updated_at = ?1 "
    "WHERE id = ?2 AND retired_at IS NULL";
constexpr std::string_view kRestore =
    "UPDATE ddns_records SET enabled = 1, retired_at = NULL, updated_at = ?1 "
    "WHERE id = ?2 AND retired_at IS NOT NULL";
constexpr std::string_view kExists = "SELECT 1 FROM ddns_records WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM ddns_records WHERE id = ?";

#undef BRIVEL_DDNS_COLUMNS

Error NotFound() { return apperror::New(apperror::kNotFound, "DDNS record not found"); }
Error Conflict(std::string message) {
  return apperror::New(apperror::kConflict, std::move(message));
}

Result<std::string> TrimmedID(std::string_view id) {
  std::string trimmed(platform::TrimSpace(id));
  if (trimmed.empty()) {
    return Fail(apperror::New(apperror::kValidation, "DDNS record ID must not be empty"));
  }
  return trimmed;
}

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
  std::optional<platform::Time>* times[] = {&record.retired_at, &record.created_at,
                                            &record.updated_at};
  for (std::size_t i = 0; i < 3; ++i) {
    auto parsed = database::ParseStoredTimeLenient(row.OptionalText(7 + i).value_or(""));
    if (!parsed) return Fail(parsed.error().Wrap("parse DDNS record timestamp"));
    *times[i] = *parsed;
  }
  return record;
}

// Runs a retire or restore statement; an existing row that was already in
// the target state is left alone.
Status Transition(const Context& ctx, database::Database& db, std::string_view sql,
                  std::string_view id, platform::Time now, std::string_view verb,
                  std::string_view noun) {
  auto trimmed = TrimmedID(id);
  if (!trimmed) return Fail(trimmed.error());
  auto changed = db.Exec(ctx, sql, {now, *trimmed});
  if (!changed) {
    return Fail(apperror::New(apperror::kConflict,
                              changed.error().Wrap(std::string(verb) + " DDNS record")));
  }
  if (*changed == 1) return Ok();
  auto exists = db.QueryOne(ctx, kExists, {*trimmed});
  if (!exists) {
    if (exists.error().Is(database::NoRows())) return Fail(NotFound());
    return Fail(exists.error().Wrap("check DDNS record " + std::string(noun) + " target"));
  }
  return Ok();
}

}  // namespace

Result<DDNSRecord> NormalizeDDNSRecord(DDNSRecord record) {
  record.id = std::string(platform::TrimSpace(record.id));
  record.source_id = std::string(platform::TrimSpace(record.source_id));
  record.zone_id = std::string(platform::TrimSpace(record.zone_id));
  record.record_name = std::string(platform::TrimSpace(record.record_name));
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

Result<std::shared_ptr<DDNSRecordStore>> DDNSRecordStore::New(
    std::shared_ptr<database::Database> db, const platform::Clock* clock) {
  if (!db) return Fail("DDNS record store database must not be nil");
  return std::shared_ptr<DDNSRecordStore>(
      new DDNSRecordStore(std::move(db), clock ? *clock : platform::RealClock()));
}

Status DDNSRecordStore::Create(const Context& ctx, const DDNSRecord& input) const {
  auto record = NormalizeDDNSRecord(input);
  if (!record) return Fail(record.error());
  const platform::Time created = record->created_at.value_or(clock_->Now());
  const platform::Time updated = record->updated_at.value_or(created);
  auto inserted = db_->Exec(
      ctx, kInsert,
      {record->id, record->source_id, record->zone_id, record->record_name, record->record_type,
       record->ttl, record->enabled, record->retired_at, created, updated});
  if (!inserted) {
    return Fail(apperror::New(apperror::kConflict, inserted.error().Wrap("create DDNS record")));
  }
  return Ok();
}

Result<DDNSRecord> DDNSRecordStore::Get(const Context& ctx, std::string_view id) const {
  auto trimmed = TrimmedID(id);
  if (!trimmed) return Fail(trimmed.error());
  auto row = db_->QueryOne(ctx, kSelect, {*trimmed});
  if (!row) {
    if (row.error().Is(database::NoRows())) return Fail(NotFound());
    return Fail(row.error());
  }
  return ScanRecord(*row);
}

Result<std::vector<DDNSRecord>> DDNSRecordStore::List(const Context& ctx) const {
  auto rows = db_->Query(ctx, kList);
  if (!rows) return Fail(rows.error().Wrap("list DDNS records"));
  std::vector<DDNSRecord> records;
  records.reserve(rows->size());
  for (const Row& row : *rows) {
    auto record = ScanRecord(row);
    if (!record) return Fail(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

Status DDNSRecordStore::Update(const Context& ctx, const DDNSRecord& input) const {
  auto record = NormalizeDDNSRecord(input);
  if (!record) return Fail(record.error());
  auto changed = db_->Exec(ctx, kUpdate,
                           {record->record_name, record->record_type, record->ttl, record->enabled,
                            clock_->Now(), record->id, record->source_id, record->zone_id});
  if (!changed) {
    return Fail(apperror::New(apperror::kConflict, changed.error().Wrap("update DDNS record")));
  }
  if (*changed == 1) return Ok();
  auto target = db_->QueryOne(ctx, kUpdateTarget, {record->id});
  if (!target) {
    if (target.error().Is(database::NoRows())) return Fail(NotFound());
    return Fail(target.error().Wrap("check DDNS record update target"));
  }
  if (target->Bool(2)) return Fail(Conflict("cannot update a retired DDNS record"));
  if (target->Text(0) != record->source_id || target->Text(1) != record->zone_id) {
    return Fail(Conflict("DDNS record source and zone are immutable"));
  }
  return Fail(Conflict("DDNS record was not updated"));
}

Status DDNSRecordStore::Retire(const Context& ctx, std::string_view id) const {
  return Transition(ctx, *db_, kRetire, id, clock_->Now(), "retire", "retirement");
}

Status DDNSRecordStore::Restore(const Context& ctx, std::string_view id) const {
  return Transition(ctx, *db_, kRestore, id, clock_->Now(), "restore", "restoration");
}

Status DDNSRecordStore::Delete(const Context& ctx, std::string_view id) const {
  auto trimmed = TrimmedID(id);
  if (!trimmed) return Fail(trimmed.error());
  auto deleted = db_->Exec(ctx, kDelete, {*trimmed});
  if (!deleted) {
    return Fail(apperror::New(apperror::kConflict, deleted.error().Wrap("delete DDNS record")));
  }
  if (*deleted != 1) return Fail(NotFound());
  return Ok();
}

Result<ManagedState> DDNSRecordStore::ManagedState(const Context& ctx, std::string_view id) const {
  return internal::QueryManagedState(ctx, *db_, dnsrecord::kOwnerKindDDNSRecord,
                                     platform::TrimSpace(id), "get DDNS managed state",
                                     "parse DDNS record timestamp");
}

}  // namespace brivel::repository
