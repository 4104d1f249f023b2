// Reports on the running system: the audit trail, the health report, the
// build version, and the update checker's status and on-demand check.
#include <limits>
#include <utility>

#include "api/json/status.hpp"
#include "api/params.hpp"
#include "api/server.hpp"
#include "apperror/apperror.hpp"
#include "platform/core/time_text.hpp"
#include "platform/encoding/json.hpp"
#include "service/audit/audit.hpp"
#include "service/update/update.hpp"

namespace brivel::api {
namespace {

using nlohmann::ordered_json;

// A page holds at most this many events, so one request reads a bounded
// part of the table.
constexpr std::int64_t kMaxAuditLimit = 500;
constexpr std::int64_t kDefaultAuditLimit = 50;

// The optional time parameter `name`: absent or empty is unset.
platform::Result<std::optional<platform::Time>> TimeParam(const QueryParams& query,
                                                          std::string_view name,
                                                          std::string_view invalid) {
  const std::optional<std::string> text = query.Get(name);
  if (!text || text->empty()) return std::optional<platform::Time>();
  auto t = platform::ParseTime(*text);
  if (!t) return platform::Fail(apperror::New(apperror::kValidation, std::string(invalid)));
  return std::optional<platform::Time>(*t);
}

ServerResponse NoUpdateChecker(const Server& s, const Context& ctx) {
  return s.Error(ctx, 503, "SERVICE_UNAVAILABLE", "update checker is not configured");
}

ordered_json StatusJson(const update::UpdateStatus& status) {
  ordered_json out;
  json::ToJson(out, status);
  return out;
}

}  // namespace

ServerResponse ListAudit(const Server& s, const Context& ctx, const ServerRequest& request,
                         const PathIds&) {
  const Dependencies& d = s.Deps();
  auto query = QueryParams::Parse(request.raw_query);
  if (!query) return s.ApplicationError(ctx, query.error());
  repository::AuditFilter filter;
  filter.action = query->Get("action").value_or("");
  filter.resource = query->Get("resource").value_or("");
  filter.result = query->Get("result").value_or("");
  auto limit = query->Int("limit", kDefaultAuditLimit, 1, kMaxAuditLimit, "invalid page limit");
  if (!limit) return s.ApplicationError(ctx, limit.error());
  auto offset =
      query->Int("offset", 0, 0, std::numeric_limits<std::int64_t>::max(), "invalid page offset");
  if (!offset) return s.ApplicationError(ctx, offset.error());
  auto from = TimeParam(*query, "from", "from must be an RFC3339 time");
  if (!from) return s.ApplicationError(ctx, from.error());
  auto to = TimeParam(*query, "to", "to must be an RFC3339 time");
  if (!to) return s.ApplicationError(ctx, to.error());
  filter.from = *from;
  filter.to = *to;
  filter.limit = *limit;
  filter.offset = *offset;

  auto page = d.audit->List(ctx, filter);
  if (!page) return s.ApplicationError(ctx, page.error());
  ordered_json out = platform::JsonObject(4);
  ordered_json& events = out["events"] = ordered_json::array();
  events.get_ref<ordered_json::array_t&>().reserve(page->events.size());
  for (const auto& event : page->events) json::ToJson(events.emplace_back(), event);
  out["total"] = page->total;
  out["limit"] = *limit;
  out["offset"] = *offset;
  return s.JSON(200, out);
}

ServerResponse Health(const Server& s, const Context& ctx, const ServerRequest&, const PathIds&) {
  const Dependencies& d = s.Deps();
  if (auto ping = d.database_ready(ctx); !ping) return s.NotReady(ctx);
  // An unreadable key is reported, not refused: the database still answers.
  const bool readable = static_cast<bool>(d.credential_key_readable());
  ordered_json out;
  out["status"] = readable ? "ok" : "error";
  out["credential_key"] = {{"readable", readable}};
  if (d.next_dns_sync_at) {
    if (std::optional<platform::Time> next = d.next_dns_sync_at()) {
      out["next_dns_sync_at"] = platform::FormatTime(*next);
    }
  }
  return s.JSON(200, out);
}

ServerResponse Version(const Server& s, const Context&, const ServerRequest&, const PathIds&) {
  return s.JSON(200, {{"version", s.Deps().version}});
}

ServerResponse UpdateStatus(const Server& s, const Context& ctx, const ServerRequest&,
                            const PathIds&) {
  if (!s.Deps().updates) return NoUpdateChecker(s, ctx);
  return s.JSON(200, StatusJson(s.Deps().updates->Status()));
}

ServerResponse CheckUpdate(const Server& s, const Context& ctx, const ServerRequest&,
                           const PathIds&) {
  if (!s.Deps().updates) return NoUpdateChecker(s, ctx);
  update::CheckOutcome outcome = s.Deps().updates->Check(ctx);
  if (!outcome.failure) return s.JSON(200, StatusJson(outcome.status));
  const update::CheckFailure& failure = *outcome.failure;
  s.Deps().logger.Debug("update check failed",
                        {{"request_id", middleware::RequestIDFromContext(ctx)},
                         {"kind", failure.kind},
                         {"error", failure.error}});
  // The checker's own explanations are short public texts; anything else
  // stays in the log.
  if (failure.kind == update::kKindManifest) {
    return s.Error(ctx, 502, "UPDATE_MANIFEST_INVALID", failure.error.Message());
  }
  if (failure.kind == update::kKindUnavailable) {
    return s.Error(ctx, 409, "UPDATE_CHECK_UNAVAILABLE", failure.error.Message());
  }
  if (!failure.kind.empty()) {
    return s.Error(ctx, 502, "UPDATE_FEED_ERROR", failure.error.Message());
  }
  return s.Error(ctx, 502, "UPDATE_FEED_ERROR", "update check failed");
}

}  // namespace brivel::api
