/*
 * Turns providers, zones and provider deletion plans into JSON objects, replacing whatever the
 * output held before. A provider that carries a newly created zone nests it through the zone
 * overload, so a zone looks the same there as on its own.
 */
#include "api/json/providers.hpp"

#include <nlohmann/json.hpp>

namespace brivel::api::json {

void ToJson(nlohmann::ordered_json& out, const provider::service::View& view) {
  out = nlohmann::ordered_json::object();
  out["id"] = view.id;
  out["name"] = view.name;
  out["type"] = view.type;
  out["enabled"] = view.enabled;
  // Only whether a credential is configured is written here, not the credential.
  out["credential_configured"] = view.credential_configured;
  if (!view.contact_email.empty()) out["contact_email"] = view.contact_email;
  // The key appears only when the view carries a zone; otherwise it is left out and not set to
  // null.
  if (view.created_zone) {
    nlohmann::ordered_json zone;
    ToJson(zone, *view.created_zone);
    out["created_zone"] = std::move(zone);
  }
}

void ToJson(nlohmann::ordered_json& out, const dnszone::service::View& view) {
  out = nlohmann::ordered_json::object();
  out["id"] = view.id;
  out["provider_id"] = view.provider_id;
  out["name"] = view.name;
  out["record_prefix"] = view.record_prefix;
  out["default_ttl"] = view.default_ttl;
  out["enabled"] = view.enabled;
}

void ToJson(nlohmann::ordered_json& out, const repository::ProviderDeletePlan& plan) {
  out = nlohmann::ordered_json::object();
  out["zones"] = plan.zones;
  out["node_publications"] = plan.node_publications;
  out["ddns_records"] = plan.ddns_records;
  out["managed_records"] = plan.managed_records;
  out["reconcile_actions"] = plan.reconcile_actions;
  out["reconcile_mutations"] = plan.reconcile_mutations;
  out["terminal_failures"] = plan.terminal_failures;
}

}  // namespace brivel::api::json
