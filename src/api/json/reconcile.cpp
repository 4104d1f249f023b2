/*
 * Turns reconciliation plans, conflicts, zone previews and run results into JSON. The overloads
 * build on each other: a zone preview contains a plan, a plan its actions, and actions and
 * conflicts their owners. Nested values are built in a local and moved into the parent, and keys
 * come out in the order they are added.
 */
#include "api/json/reconcile.hpp"

#include <nlohmann/json.hpp>

#include "api/json/errors.hpp"
#include "platform/core/time_text.hpp"
#include "platform/encoding/json.hpp"

namespace brivel::api::json {

void ToJson(nlohmann::ordered_json& out, const dnsrecord::OwnerRef& owner) {
  out = nlohmann::ordered_json::object();
  out["kind"] = dnsrecord::ToString(owner.kind);
  out["id"] = owner.id;
}

void ToJson(nlohmann::ordered_json& out, const dnsrecord::Conflict& conflict) {
  out = nlohmann::ordered_json::object();
  out["code"] = conflict.code;
  out["provider_id"] = conflict.provider_id;
  out["zone_id"] = conflict.zone_id;
  out["name"] = conflict.name;
  out["type"] = conflict.type;
  // Starting from array() makes an empty owner list come out as []; a default-made value would be
  // null.
  nlohmann::ordered_json owners = nlohmann::ordered_json::array();
  for (const auto& o : conflict.owners) {
    nlohmann::ordered_json item;
    ToJson(item, o);
    owners.push_back(std::move(item));
  }
  out["owners"] = std::move(owners);
}

void ToJson(nlohmann::ordered_json& out, const reconcile::Action& action) {
  // Seven is the number of keys when both optional ones, value and owners, are present.
  out = platform::JsonObject(7);
  out["action"] = reconcile::ToString(action.kind);
  out["record"] = action.name;
  out["type"] = action.type;
  if (!action.value.empty()) out["value"] = action.value;
  nlohmann::ordered_json owner;
  ToJson(owner, action.owner);
  out["owner"] = std::move(owner);
  // Unlike in a conflict, an empty list is left out here, while the single owner above is written
  // in either case.
  if (!action.owners.empty()) {
    nlohmann::ordered_json owners = nlohmann::ordered_json::array();
    for (const auto& o : action.owners) {
      nlohmann::ordered_json item;
      ToJson(item, o);
      owners.push_back(std::move(item));
    }
    out["owners"] = std::move(owners);
  }
  out["reason"] = action.reason;
}

void ToJson(nlohmann::ordered_json& out, const reconcile::Plan& plan) {
  out = platform::JsonObject(2);
  // A plan without actions gives [], so clients can loop over it without a null check.
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const auto& a : plan.actions) {
    nlohmann::ordered_json item;
    ToJson(item, a);
    actions.push_back(std::move(item));
  }
  out["actions"] = std::move(actions);
  out["blocked"] = plan.blocked;
}

void ToJson(nlohmann::ordered_json& out, const reconcile::ZonePreview& zone) {
  out = nlohmann::ordered_json::object();
  out["zone_id"] = zone.zone_id;
  out["zone_name"] = zone.zone_name;
  nlohmann::ordered_json plan;
  ToJson(plan, zone.plan);
  out["plan"] = std::move(plan);
}

void ToJson(nlohmann::ordered_json& out, const reconcile::RunResult& r) {
  // An unset time becomes the zero time's text, so both time keys hold a string and not null.
  auto time_text = [](const std::optional<platform::Time>& t) {
    return t ? platform::FormatTime(*t) : std::string(platform::kZeroTimeText);
  };
  out = nlohmann::ordered_json::object();
  out["id"] = r.id;
  out["started_at"] = time_text(r.started_at);
  out["finished_at"] = time_text(r.finished_at);
  out["status"] = repository::ToString(r.status);
  out["created_count"] = r.created_count;
  out["updated_count"] = r.updated_count;
  out["deleted_count"] = r.deleted_count;
  out["noop_count"] = r.noop_count;
  out["conflict_count"] = r.conflict_count;
  out["error_count"] = r.error_count;
  if (r.failure) {
    nlohmann::ordered_json failure;
    ToJson(failure, *r.failure);
    out["failure"] = std::move(failure);
  }
  // Comes after the optional failure; moving it up to the other counts would change the key order
  // of the output.
  out["confirmed_count"] = r.confirmed_count;
}

}  // namespace brivel::api::json
