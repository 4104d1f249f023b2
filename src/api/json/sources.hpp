// JSON forms of address sources and the nodes they report.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "domain/wanip/config.hpp"
#include "service/source/manager.hpp"

namespace brivel::api::json {

// {"id","name","type","capabilities","tailnet"?,"config"?,"enabled",
//  "credential_configured","last_sync_at"?,"last_sync_status"?,"last_error"?,
//  "public_address"?,"node_count"?}: members marked "?" are left out when
// empty or absent; "capabilities" is always a list. Times are UTC.
void ToJson(nlohmann::ordered_json& out, const source::SourceView& view);
// {"ipv4","ipv6"}, each {"enabled","api_urls"}: the same members, in the same
// order, as the stored configuration.
void ToJson(nlohmann::ordered_json& out, const source::wanip::Config& config);
// {"id","source_id","external_id","hostname","display_name","ipv4"?,"ipv6"?,
//  "online","active","tags"?,"last_seen","missing_since"}: addresses and tags
// left out when empty; the two times always present, an unset one written as
// the zero time.
void ToJson(nlohmann::ordered_json& out, const repository::InventoryNode& node);

}  // namespace brivel::api::json
