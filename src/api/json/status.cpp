#include "api/json/status.hpp"

#include <nlohmann/json.hpp>

#include "platform/core/time_text.hpp"
#include "platform/encoding/json.hpp"

namespace brivel::api::json {
namespace {

void PutTime(nlohmann::ordered_json& out, const char* key, const std::optional<platform::Time>& t) {
  if (t) out[key] = platform::FormatTime(*t);
}

void PutText(nlohmann::ordered_json& out, const char* key, const std::string& text) {
  if (!text.empty()) out[key] = text;
}

}  // namespace

void ToJson(nlohmann::ordered_json& out, const update::UpdateStatus& s) {
  out = nlohmann::ordered_json::object();
  out["current_version"] = s.current_version;
  PutText(out, "latest_version", s.latest_version);
  out["channel"] = s.channel;
  out["state"] = update::ToString(s.state);
  out["enabled"] = s.enabled;
  out["checking"] = s.checking;
  out["asset_available"] = s.asset_available;
  PutTime(out, "checked_at", s.checked_at);
  PutTime(out, "last_attempt_at", s.last_attempt_at);
  PutTime(out, "next_check_at", s.next_check_at);
  PutTime(out, "published_at", s.published_at);
  PutText(out, "download_url", s.download_url);
  PutText(out, "release_notes_url", s.release_notes_url);
  PutText(out, "last_error", s.last_error);
  out["result_stale"] = s.result_stale;
}

void ToJson(nlohmann::ordered_json& out, const repository::AuditEvent& event) {
  out = platform::JsonObject(11);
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

}  // namespace brivel::api::json
