/*
 * Writes audit events to a SQLite table and reads them back a page at a time. Record checks an
 * event before the database is touched, then inserts one row and lets SQL derive its sortable
 * instant. List turns the filter into one set of conditions and uses it twice, first to count the
 * matches and then to fetch the page, so the total and the page apply the same tests.
 */
#include "store/repository/audit_store.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/try.hpp"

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

// occurred_ns is the stored time text's instant, computed by the same
// function the time filters use, so order and filters agree for every row.
constexpr std::string_view kInsertEvent =
    "INSERT INTO audit_events (id, occurred_at, action, resource, resource_id, result, detail, "
    "actor, metadata, run_id, action_id, occurred_ns) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, brivel_time_ns(?2))";

// List reads these columns by position, 0 to 10, so a column added in the middle shifts the ones
// after it.
constexpr std::string_view kEventColumns =
    "SELECT id, occurred_at, action, resource, resource_id, result, detail, actor, metadata, "
    "run_id, action_id FROM audit_events";

// The filter's tests: plain conditions let SQLite use the time and action
// indexes, and count without a filter from the smallest index alone.
database::Where BuildWhere(const AuditFilter& filter) {
  // Each condition is added together with its argument, which keeps placeholders and arguments in
  // step. An action and a start time, for example, give two conditions and two arguments, the
  // action first.
  database::Where where;
  if (!filter.action.empty()) where.Add("action = ?", {filter.action});
  if (!filter.resource.empty()) where.Add("resource = ?", {filter.resource});
  if (!filter.result.empty()) where.Add("result = ?", {filter.result});
  if (filter.from) where.Add("occurred_ns >= brivel_time_ns(?)", {*filter.from});
  if (filter.to) where.Add("occurred_ns <= brivel_time_ns(?)", {*filter.to});
  return where;
}

bool IsAuditResult(std::string_view result) {
  return result == "succeeded" || result == "partial" || result == "failed" ||
         result == "blocked" || result == "skipped";
}

Arg TextOrNull(const std::string& text) {
  if (text.empty()) return Arg(nullptr);
  return Arg(text);
}

}  // namespace

Result<std::shared_ptr<AuditStore>> AuditStore::New(std::shared_ptr<database::Database> db) {
  if (!db) return Fail("audit store database is missing");
  return std::shared_ptr<AuditStore>(new AuditStore(std::move(db)));
}

// The time check also guards the dereference of occurred_at below.
Status AuditStore::Record(const Context& ctx, const AuditEvent& event) const {
  if (event.id.empty() || !event.occurred_at || event.action.empty() || event.resource.empty() ||
      !IsAuditResult(event.result)) {
    return Fail("invalid audit event");
  }
  // Eleven arguments fill twelve columns, because ?2 is used twice: as the stored time and as the
  // input of occurred_ns.
  auto inserted = db_->Exec(
      ctx, kInsertEvent,
      {event.id, *event.occurred_at, event.action, event.resource, TextOrNull(event.resource_id),
       event.result, TextOrNull(event.detail), TextOrNull(event.actor), TextOrNull(event.metadata),
       TextOrNull(event.run_id), TextOrNull(event.action_id)});
  if (!inserted) return Fail(inserted.error().Wrap("record audit event"));
  return Ok();
}

Result<AuditPage> AuditStore::List(const Context& ctx, const AuditFilter& filter) const {
  // SQLite takes a negative LIMIT as no limit, so -1 has to become 50 here and not reach the
  // query.
  const std::int64_t limit = filter.limit > 0 ? filter.limit : kDefaultLimit;
  const std::int64_t offset = filter.offset > 0 ? filter.offset : 0;

  database::Where where = BuildWhere(filter);
  AuditPage page;
  // The count has to run before the limit and offset are appended, since its SQL has placeholders
  // for the filter alone.
  auto counted =
      db_->QueryOne(ctx, "SELECT COUNT(*) FROM audit_events" + where.Sql(), where.Args());
  if (!counted) return Fail(counted.error().Wrap("count audit events"));
  page.total = counted->Int64(0);

  where.Args().emplace_back(limit);
  where.Args().emplace_back(offset);
  // The ID breaks ties between events of the same instant, which keeps their order the same from
  // page to page. Limit 50 with offset 50 gives matches 51 to 100.
  BRIVEL_TRY(auto rows,
             db_->Query(ctx,
                        std::string(kEventColumns) + where.Sql() +
                            " ORDER BY occurred_ns DESC, id DESC LIMIT ? OFFSET ?",
                        where.Args()),
             "list audit events");
  page.events.reserve(rows.size());
  for (const Row& row : rows) {
    AuditEvent& event = page.events.emplace_back();
    event.id = row.Text(0);
    // A time that does not parse fails the whole call; no partial page is returned.
    BRIVEL_TRY(auto occurred, row.OptionalTime(1), "parse audit event time");
    event.occurred_at = occurred;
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
