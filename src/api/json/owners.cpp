/*
 * Turns the views of DDNS records and node publications into JSON objects. Each overload first
 * resets its output to an empty object, then adds keys in the order clients see them, since
 * ordered_json keeps insertion order. Unset values take one of two forms: TimeOrNull keeps the key
 * with a null, while the local helpers of the DDNS overload leave the key out.
 */
#include "api/json/owners.hpp"

#include <nlohmann/json.hpp>

#include "platform/core/time_text.hpp"

namespace brivel::api::json {

// The nullptr converts to a JSON null, not to an empty object or text.
nlohmann::ordered_json TimeOrNull(const std::optional<platform::Time>& t) {
  if (!t) return nullptr;
  return platform::FormatTime(*t);
}

void ToJson(nlohmann::ordered_json& out, const ddns::service::View& view) {
  out = nlohmann::ordered_json::object();
  // Writes into out at the moment of the call, so a key's place in the output follows the place of
  // the call below.
  const auto text_if = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  const auto time_if = [&out](const char* key, const std::optional<platform::Time>& value) {
    if (value) out[key] = platform::FormatTime(*value);
  };
  out["id"] = view.id;
  out["source_id"] = view.source_id;
  out["source_name"] = view.source_name;
  out["zone_id"] = view.zone_id;
  out["zone_name"] = view.zone_name;
  out["provider_id"] = view.provider_id;
  out["record_name"] = view.record_name;
  out["record_type"] = view.record_type;
  out["ttl"] = view.ttl;
  out["enabled"] = view.enabled;
  // Lifecycle times keep their key even when unset, unlike the sync and read times below, which go
  // through time_if.
  out["retired_at"] = TimeOrNull(view.retired_at);
  text_if("current_ipv4", view.current_ipv4);
  text_if("current_ipv6", view.current_ipv6);
  text_if("current_ip", view.current_ip);
  time_if("last_sync_at", view.last_sync_at);
  text_if("last_sync_status", view.last_sync_status);
  text_if("last_error", view.last_error);
  time_if("last_read_at", view.last_read_at);
  text_if("read_status", view.read_status);
  text_if("read_error", view.read_error);
  out["managed"] = view.managed;
  out["safe_delete"] = view.safe_delete;
  out["stale_at"] = TimeOrNull(view.stale_at);
  out["pending_delete_at"] = TimeOrNull(view.pending_delete_at);
  out["delete_eligible_at"] = TimeOrNull(view.delete_eligible_at);
  out["status"] = view.status;
  out["created_at"] = TimeOrNull(view.created_at);
  out["updated_at"] = TimeOrNull(view.updated_at);
}

// Has no conditional members, so a client can rely on the same set of keys for each publication.
void ToJson(nlohmann::ordered_json& out, const nodepublication::service::View& view) {
  out = nlohmann::ordered_json::object();
  out["id"] = view.id;
  out["node_id"] = view.node_id;
  out["zone_id"] = view.zone_id;
  out["mode"] = view.mode;
  out["record_name"] = view.record_name;
  out["record_type"] = view.record_type;
  out["ttl"] = view.ttl;
  out["enabled"] = view.enabled;
  out["retired_at"] = TimeOrNull(view.retired_at);
  out["managed"] = view.managed;
  out["safe_delete"] = view.safe_delete;
  out["stale_at"] = TimeOrNull(view.stale_at);
  out["pending_delete_at"] = TimeOrNull(view.pending_delete_at);
  out["delete_eligible_at"] = TimeOrNull(view.delete_eligible_at);
  out["created_at"] = TimeOrNull(view.created_at);
  out["updated_at"] = TimeOrNull(view.updated_at);
}

}  // namespace brivel::api::json
