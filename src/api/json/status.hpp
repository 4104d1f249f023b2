// JSON forms of the update status and the audit trail.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "service/audit/audit.hpp"
#include "service/update/update.hpp"

namespace brivel::api::json {

// {"current_version","latest_version"?,"channel","state","enabled","checking",
//  "asset_available","checked_at"?,"last_attempt_at"?,"next_check_at"?,
//  "published_at"?,"download_url"?,"release_notes_url"?,"last_error"?,
//  "result_stale"}: members marked "?" are left out when empty or unset.
void ToJson(nlohmann::ordered_json& out, const update::UpdateStatus& status);
// {"id","occurred_at","actor","action","resource","resource_id","result",
//  "detail"?,"metadata"?,"run_id"?,"action_id"?}: the members marked "?" are
// left out when empty.
void ToJson(nlohmann::ordered_json& out, const repository::AuditEvent& event);

}  // namespace brivel::api::json
