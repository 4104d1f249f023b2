// JSON forms of reconciliation: owners, conflicts, plans, zone previews and
// run results, with keys in the order listed.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "domain/plan/plan.hpp"
#include "service/reconcile/engine.hpp"
#include "service/reconcile/preview.hpp"

namespace brivel::api::json {

// {"kind","id"}
void ToJson(nlohmann::ordered_json& out, const dnsrecord::OwnerRef& owner);
// {"code","provider_id","zone_id","name","type","owners"}
void ToJson(nlohmann::ordered_json& out, const dnsrecord::Conflict& conflict);
// {"action","record","type","value"?,"owner","owners"?,"reason"}: value and
// owners left out when empty; the action's internal members are not written.
void ToJson(nlohmann::ordered_json& out, const reconcile::Action& action);
// {"actions","blocked"}: actions always a list.
void ToJson(nlohmann::ordered_json& out, const reconcile::Plan& plan);
// {"zone_id","zone_name","plan"}
void ToJson(nlohmann::ordered_json& out, const reconcile::ZonePreview& zone);
// {"id","started_at","finished_at","status","created_count","updated_count",
//  "deleted_count","noop_count","conflict_count","error_count","failure"?,
//  "confirmed_count"}; unset times are written as the zero time.
void ToJson(nlohmann::ordered_json& out, const reconcile::RunResult& result);

}  // namespace brivel::api::json
