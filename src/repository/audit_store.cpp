#include "repository/audit_store.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/core/time_text.hpp"

namespace brivel::repository {

namespace {

using database::Arg;
using database::Row;
using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

constexpr std::int64_t kDefaultLimit = 50;

constexpr std::string_view kInsertEvent =
    "INSERT INTO audit_events (id, occurred_at, action, resource, resource_id, result, detail, "
    "actor, metadata, run_id, action_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// One constant condition for every combination of filters: an empty text or
// a NULL time switches its test off. Times compare as instants.
#define BRIVEL_AUDIT_FILTER                                                    \
  " WHERE (?1 = '' OR action = ?1) AND (?2 = '' OR resource = ?2)"             \
  " AND (?3 = '' OR result = ?3)"                                              \
  " AND (?4 IS NULL OR brivel_time_ns(occurred_at) >= brivel_time_ns(?4))"     \
  " AND (?5 IS NULL OR brivel_time_ns(occurred_at) <= brivel_time_ns(?5))"

constexpr std::string_view kCountEvents = "SELECT COUNT(*) FROM audit_events" BRIVEL_AUDIT_FILTER;
constexpr std::string_view kListEvents =
    "SELECT id, occurred_at, action, resource, resource_id, result, detail, actor, metadata, "
    "run_id, action_id FROM audit_events" BRIVEL_AUDIT_FILTER
    " ORDER BY brivel_time_ns(occurred_at) DESC, id DESC LIMIT ?6 OFFSET ?7";

#undef BRIVEL_AUDIT_FILTER

bool IsAuditResult(std::string_view result) {
  return result == "succeeded" || result == "partial" || result == "failed" ||
         result == "blocked" || result == "skipped";
}

Arg TextOrNull(const std::string& text) {
  if (text.empty()) return Arg(nullptr);
  return Arg(text);
}

}  // namespace

void ToJson(nlohmann::ordered_json& out, const AuditEvent& event) {
  out = nlohmann::ordered_json::object();
  out["id"] = event.id;
  out["occurred_at"] = event.occurred_at ? platform::FormatTime(*event.occurred_at)
                                         : std::string(platform::kZeroTimeText);
  out["actor"] = event.actor;
  out["action"] = event.action;
  out["resource"] = event.resource;
  out["resource_id"] = event.resource_id;
  out["result"] = event.result;
  if (!event.detail.empty()) out["detail"] = event.detail;
  if (!event.metadata.empty()) out["metadata"] = event.metadata;
  if (!event.run_id.empty()) out["run_id"] = event.run_id;
  if (!event.action_id.empty()) out["action_id"] = event.action_id;
}

Result<std::shared_ptr<AuditStore>> AuditStore::New(std::shared_ptr<database::Database> db) {
  if (!db) return Fail("audit store database must not be nil");
  return std::shared_ptr<AuditStore>(new AuditStore(std::move(db)));
}

Status AuditStore::Record(const Context& ctx, const AuditEvent& event) const {
  if (event.id.empty() || !event.occurred_at || event.action.empty() || event.resource.empty() ||
      !IsAuditResult(event.result)) {
    return Fail("invalid audit event");
  }
  auto inserted = db_->Exec(
      ctx, kInsertEvent,
      {event.id, *event.occurred_at, event.action, event.resource, TextOrNull(event.resource_id),
       event.result, TextOrNull(event.detail), TextOrNull(event.actor),
       TextOrNull(event.metadata), TextOrNull(event.run_id), TextOrNull(event.action_id)});
  if (!inserted) return Fail(inserted.error().Wrap("record audit event"));
  return Ok();
}

Result<AuditPage> AuditStore::List(const Context& ctx, const AuditFilter& filter) const {
  const std::int64_t limit = filter.limit > 0 ? filter.limit : kDefaultLimit;
  const std::int64_t offset = filter.offset > 0 ? filter.offset : 0;

  AuditPage page;
  auto counted = db_->QueryOne(ctx, kCountEvents,
                               {filter.action, filter.resource, filter.result, filter.from,
                                filter.to});
  if (!counted) return Fail(counted.error().Wrap("count audit events"));
  page.total = counted->Int64(0);

  auto rows = db_->Query(ctx, kListEvents,
                         {filter.action, filter.resource, filter.result, filter.from, filter.to,
                          limit, offset});
  if (!rows) return Fail(rows.error().Wrap("list audit events"));
  page.events.reserve(rows->size());
  for (const Row& row : *rows) {
    AuditEvent& event = page.events.emplace_back();
    event.id = row.Text(0);
    auto occurred = row.OptionalTime(1);
    if (!occurred) return Fail(occurred.error().Wrap("parse audit event time"));
    event.occurred_at = *occurred;
    event.action = row.Text(2);
    event.resource = row.Text(3);
    event.resource_id = row.Text(4);
    event.result = row.Text(5);
    event.detail = row.Text(6);
    event.actor = row.Text(7);
    event.metadata = row.Text(8);
    event.run_id = row.Text(9);
    event.action_id = row.Text(10);
  }
  return page;
}

}  // namespace brivel::repository
