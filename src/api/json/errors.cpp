/*
 * Builds the JSON object for an application error's detail, nesting the upstream service's answer
 * inside it when there is one.
 */
#include "api/json/errors.hpp"

#include <nlohmann/json.hpp>

namespace brivel::api::json {

void ToJson(nlohmann::ordered_json& out, const platform::UpstreamDetail& upstream) {
  out = nlohmann::ordered_json::object();
  out["service"] = upstream.service;
  if (upstream.http_status != 0) out["http_status"] = upstream.http_status;
  if (!upstream.request_id.empty()) out["request_id"] = upstream.request_id;
  if (!upstream.response.empty()) out["response"] = upstream.response;
}

void ToJson(nlohmann::ordered_json& out, const apperror::Detail& detail) {
  out = nlohmann::ordered_json::object();
  out["kind"] = detail.kind;
  if (!detail.cause.empty()) out["cause"] = detail.cause;
  // Indexing with "upstream" creates the key, so it has to stay behind the check, or an absent
  // detail would appear as null.
  if (detail.upstream) ToJson(out["upstream"], *detail.upstream);
}

}  // namespace brivel::api::json
