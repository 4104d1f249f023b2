#include "domain/nodepublication/nodepublication.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "domain/dnsname/dnsname.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"

namespace brivel::nodepublication {

using platform::Fail;
using platform::Quote;
using platform::Result;

platform::Status NodePublication::Validate() const {
  if (id.empty() || node_id.empty() || zone_id.empty()) {
    return Fail("node publication ID, node ID, and zone ID are required");
  }
  if (ttl < 0 || ttl > kMaxTTL) {
    return Fail(fmt::format("node publication TTL must be between 0 and {}", kMaxTTL));
  }
  if (record_type != kRecordTypeA && record_type != kRecordTypeAAAA &&
      record_type != kRecordTypeAuto) {
    return Fail("unsupported node publication record type");
  }
  if (mode == kModeCustom) {
    if (auto st = dnsname::ValidateFQDN(record_name); !st) {
      return Fail(st.error().Wrap("invalid custom DNS record name"));
    }
  } else if (mode == kModeDisabled) {
    if (!record_name.empty()) {
      if (auto st = dnsname::ValidateFQDN(record_name); !st) {
        return Fail(st.error().Wrap("invalid disabled node publication record name"));
      }
    }
  } else if (mode == kModeAutomatic) {
    if (!record_name.empty())
      return Fail("automatic node publication must not specify a record name");
  } else {
    return Fail("unsupported node publication mode");
  }
  return platform::Ok();
}

Result<NodePublication> Normalize(NodePublication publication) {
  auto trim = [](std::string& s) { s = std::string(platform::TrimSpace(s)); };
  trim(publication.id);
  trim(publication.node_id);
  trim(publication.zone_id);
  trim(publication.record_name);
  const std::string mode = dnsname::LowerCase(publication.mode);
  publication.mode = std::string(platform::TrimSpace(mode));

  const std::string type_lower = dnsname::LowerCase(publication.record_type);
  const std::string_view type = platform::TrimSpace(type_lower);
  if (type.empty() || type == "auto") {
    publication.record_type = kRecordTypeAuto;
  } else if (type == "a") {
    publication.record_type = kRecordTypeA;
  } else if (type == "aaaa") {
    publication.record_type = kRecordTypeAAAA;
  } else {
    publication.record_type = dnsname::UpperCase(platform::TrimSpace(publication.record_type));
  }

  if (!publication.record_name.empty()) {
    auto name = dnsname::NormalizeFQDN(publication.record_name);
    if (!name) return Fail(name.error());
    publication.record_name = std::move(*name);
  }
  return publication;
}

Result<std::string> RecordName(const NodePublication& publication, const Node& node,
                               const dnszone::Zone& zone) {
  if (publication.mode == kModeAutomatic) {
    return dnsname::AutomaticRecordName(node.hostname, zone.name, zone.record_prefix);
  }
  if (publication.mode == kModeCustom) {
    const std::string base = zone.RecordBase();
    const std::string& name = publication.record_name;
    const bool inside = name == base || (name.size() > base.size() && name.ends_with(base) &&
                                         name[name.size() - base.size() - 1] == '.');
    if (!inside) return Fail("custom record name is outside its DNS zone record prefix");
  }
  return publication.record_name;
}

Result<dnsrecord::Contributions> Build(const std::vector<Node>& nodes,
                                       const std::vector<NodePublication>& publications,
                                       const std::vector<dnszone::Zone>& zones) {
  std::map<std::string, Node, std::less<>> node_index;
  for (const Node& given : nodes) {
    Node node = given;
    node.id = std::string(platform::TrimSpace(node.id));
    if (node.id.empty()) return Fail("inventory node ID is required");
    if (node_index.contains(node.id)) {
      return Fail(fmt::format("duplicate inventory node ID {}", Quote(node.id)));
    }
    if (node.ipv4) {
      node.ipv4 = node.ipv4->Unmap();
      if (!node.ipv4->Is4()) {
        return Fail(fmt::format("inventory node {} has an invalid IPv4 address", Quote(node.id)));
      }
    }
    if (node.ipv6 && (node.ipv6->Is4() || node.ipv6->Is4In6())) {
      return Fail(fmt::format("inventory node {} has an invalid IPv6 address", Quote(node.id)));
    }
    node_index.emplace(node.id, std::move(node));
  }

  std::map<std::string, dnszone::Zone, std::less<>> zone_index;
  for (const dnszone::Zone& given : zones) {
    auto zone = dnszone::Normalize(given);
    if (!zone) {
      return Fail(zone.error().Wrap(fmt::format("normalize DNS zone {}", Quote(given.id))));
    }
    if (auto st = zone->Validate(); !st) {
      return Fail(st.error().Wrap(fmt::format("validate DNS zone {}", Quote(zone->id))));
    }
    if (zone_index.contains(zone->id)) {
      return Fail(fmt::format("duplicate DNS zone ID {}", Quote(zone->id)));
    }
    zone_index.emplace(zone->id, std::move(*zone));
  }

  std::vector<NodePublication> normalized;
  normalized.reserve(publications.size());
  std::set<std::string, std::less<>> seen;
  for (const NodePublication& given : publications) {
    auto publication = Normalize(given);
    if (!publication) {
      return Fail(
          publication.error().Wrap(fmt::format("normalize node publication {}", Quote(given.id))));
    }
    if (auto st = publication->Validate(); !st) {
      return Fail(
          st.error().Wrap(fmt::format("validate node publication {}", Quote(publication->id))));
    }
    if (!seen.insert(publication->id).second) {
      return Fail(fmt::format("duplicate node publication ID {}", Quote(publication->id)));
    }
    normalized.push_back(std::move(*publication));
  }
  std::sort(normalized.begin(), normalized.end(),
            [](const NodePublication& a, const NodePublication& b) { return a.id < b.id; });

  dnsrecord::Contributions out;
  for (const NodePublication& publication : normalized) {
    if (!publication.enabled || publication.mode == kModeDisabled || publication.retired_at) {
      continue;
    }
    const auto node = node_index.find(publication.node_id);
    if (node == node_index.end()) {
      return Fail(
          fmt::format("node publication {} references an unknown node", Quote(publication.id)));
    }
    const auto zone = zone_index.find(publication.zone_id);
    if (zone == zone_index.end()) {
      return Fail(
          fmt::format("node publication {} references an unknown zone", Quote(publication.id)));
    }
    if (!zone->second.enabled) continue;
    auto name = RecordName(publication, node->second, zone->second);
    if (!name) {
      return Fail(name.error().Wrap(
          fmt::format("build node publication {} record name", Quote(publication.id))));
    }
    const std::int64_t ttl = publication.ttl != 0 ? publication.ttl : zone->second.default_ttl;
    auto add = [&](std::string_view type, const platform::IpAddress& address) {
      out.records.push_back(dnsrecord::DesiredRecord{
          .owner = {.kind = dnsrecord::OwnerKind::kNodePublication, .id = publication.id},
          .provider_id = zone->second.provider_id,
          .zone_id = zone->second.id,
          .name = *name,
          .type = std::string(type),
          .value = address.String(),
          .ttl = ttl,
      });
    };
    const std::string& type = publication.record_type;
    if ((type == kRecordTypeAuto || type == kRecordTypeA) && node->second.ipv4) {
      add(kRecordTypeA, *node->second.ipv4);
    }
    if ((type == kRecordTypeAuto || type == kRecordTypeAAAA) && node->second.ipv6) {
      add(kRecordTypeAAAA, *node->second.ipv6);
    }
  }
  return out;
}

}  // namespace brivel::nodepublication
