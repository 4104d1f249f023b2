// JSON forms of providers, their zones and what deleting a provider removes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "service/dnszone/service.hpp"
#include "service/provider/service.hpp"

namespace brivel::api::json {

// {"id","name","type","enabled","credential_configured","contact_email"?,
//  "created_zone"?}
void ToJson(nlohmann::ordered_json& out, const provider::service::View& view);
// {"id","provider_id","name","record_prefix","default_ttl","enabled"}
void ToJson(nlohmann::ordered_json& out, const dnszone::service::View& view);
// {"zones","node_publications","ddns_records","managed_records",
//  "reconcile_actions","reconcile_mutations","terminal_failures"}
void ToJson(nlohmann::ordered_json& out, const repository::ProviderDeletePlan& plan);

}  // namespace brivel::api::json
