/*
 * Turns sources, their WAN address settings and inventory nodes into JSON objects. A source view
 * nests its settings through the Config overload when it has any. Unset members are mostly left
 * out, but a node's two times are written as the zero time instead.
 */
#include "api/json/sources.hpp"

#include <nlohmann/json.hpp>

#include "platform/core/time_text.hpp"
#include "platform/encoding/json.hpp"

namespace brivel::api::json {

void ToJson(nlohmann::ordered_json& out, const source::SourceView& view) {
  out = nlohmann::ordered_json::object();
  out["id"] = view.id;
  out["name"] = view.name;
  out["type"] = view.type;
  // Created before the loop, so a source without capabilities still shows [].
  out["capabilities"] = nlohmann::ordered_json::array();
  for (const std::string& capability : view.capabilities) out["capabilities"].push_back(capability);
  if (!view.tailnet.empty()) out["tailnet"] = view.tailnet;
  if (view.config) ToJson(out["config"], *view.config);
  out["enabled"] = view.enabled;
  out["credential_configured"] = view.credential_configured;
  if (view.last_sync_at) out["last_sync_at"] = platform::FormatTime(*view.last_sync_at);
  if (!view.last_sync_status.empty()) out["last_sync_status"] = view.last_sync_status;
  if (!view.last_error.empty()) out["last_error"] = view.last_error;
  if (view.public_address) {
    // Refers to a value inside out. Adding another key to out may move its members, so the
    // reference must not be used past this block.
    nlohmann::ordered_json& address = out["public_address"];
    address = nlohmann::ordered_json::object();
    if (view.public_address->ipv4) address["ipv4"] = view.public_address->ipv4->String();
    if (view.public_address->ipv6) address["ipv6"] = view.public_address->ipv6->String();
    address["captured_at"] = platform::FormatTime(view.public_address->captured_at);
  }
  // Tests for presence, not for zero: a source known to have 0 nodes shows 0, an unknown count is
  // left out.
  if (view.node_count) out["node_count"] = *view.node_count;
}

void ToJson(nlohmann::ordered_json& out, const source::wanip::Config& config) {
  // Both address families share this layout. An empty URL list is written as [], since the array
  // is set before the loop.
  const auto family = [](nlohmann::ordered_json& f, const source::wanip::IPFamilyConfig& c) {
    f = nlohmann::ordered_json::object();
    f["enabled"] = c.enabled;
    f["api_urls"] = nlohmann::ordered_json::array();
    for (const std::string& url : c.api_urls) f["api_urls"].push_back(url);
  };
  out = nlohmann::ordered_json::object();
  family(out["ipv4"], config.ipv4);
  family(out["ipv6"], config.ipv6);
}

void ToJson(nlohmann::ordered_json& out, const repository::InventoryNode& node) {
  const auto time = [](const std::optional<platform::Time>& t) {
    return t ? platform::FormatTime(*t) : std::string(platform::kZeroTimeText);
  };
  // Twelve counts the keys with both addresses and the tags present.
  out = platform::JsonObject(12);
  out["id"] = node.id;
  out["source_id"] = node.source_id;
  out["external_id"] = node.external_id;
  out["hostname"] = node.hostname;
  out["display_name"] = node.display_name;
  if (node.ipv4) out["ipv4"] = node.ipv4->String();
  if (node.ipv6) out["ipv6"] = node.ipv6->String();
  out["online"] = node.online;
  out["active"] = node.active;
  // Empty tags are left out, unlike a source's capabilities, so clients must accept a missing key.
  if (!node.tags.empty()) out["tags"] = node.tags;
  out["last_seen"] = time(node.last_seen);
  out["missing_since"] = time(node.missing_since);
}

}  // namespace brivel::api::json
