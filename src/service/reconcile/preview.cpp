/*
 * Plans each enabled zone by comparing what the owner families want with what the provider and the
 * managed records show, then hashes or filters the finished plans. DesiredStateService merges the
 * contributors' output, and PreviewService splits that by zone, loads each zone's actual state and
 * passes both to Diff. PreviewDigest and PreviewForOwner work on the resulting list alone and call
 * no collaborator. Zone order feeds the digest, and the owner filter relies on the sorted owner
 * list stored with a blocked plan.
 */
#include "service/reconcile/preview.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/crypto.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/try.hpp"

namespace brivel::reconcile {

namespace {

using dnsrecord::DesiredState;
using dnsrecord::OwnerRef;
using platform::Context;
using platform::Fail;
using platform::Result;

// The desired state split by zone, keeping each zone's records, holds and
// conflicts in their order.
std::unordered_map<std::string, DesiredState> ByZone(DesiredState&& desired) {
  std::unordered_map<std::string, DesiredState> zones;
  // The map takes whatever zone ID a record names, so records of a zone that is disabled or not
  // listed end up here too; Preview never looks them up and they drop out without an error.
  for (auto& r : desired.records) zones[r.zone_id].records.push_back(std::move(r));
  for (auto& h : desired.holds) zones[h.zone_id].holds.push_back(std::move(h));
  for (auto& c : desired.conflicts) zones[c.zone_id].conflicts.push_back(std::move(c));
  return zones;
}

// Compact JSON; text that is not valid UTF-8 is replaced rather than thrown on.
std::string Dump(const nlohmann::ordered_json& value) {
  // These settings decide the exact bytes that are hashed: -1 keeps the text on one line and false
  // leaves non-ASCII characters unescaped. Changing either can change the digest of an unchanged
  // plan.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The owners with a stake in a zone: what they want, hold or manage there.
std::vector<OwnerRef> StakeHolders(const DesiredState& desired,
                                   const dnsrecord::ActualState& actual) {
  std::vector<OwnerRef> owners;
  owners.reserve(desired.records.size() + desired.holds.size() + actual.records.size());
  for (const auto& r : desired.records) owners.push_back(r.owner);
  for (const auto& h : desired.holds) owners.push_back(h.owner);
  for (const auto& c : desired.conflicts)
    owners.insert(owners.end(), c.owners.begin(), c.owners.end());
  // An unmanaged record gives nobody a stake, so its owner field is not read.
  for (const auto& a : actual.records) {
    if (a.managed) owners.push_back(a.owner);
  }
  for (const auto& m : actual.missing_managed) owners.push_back(m.owner);
  // Sorting brings duplicates together for unique, which removes only neighbours: B, A, B becomes
  // A, B, B and then A, B. PreviewForOwner searches the list by binary search, so both must use
  // OwnerLess.
  std::sort(owners.begin(), owners.end(), dnsrecord::OwnerLess);
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  return owners;
}

// The places an owner can appear are tested separately because they may differ within one action,
// for instance when the desired record belongs to one owner and the managed record to another.
bool Concerns(const Action& a, const OwnerRef& owner) {
  if (a.owner == owner) return true;
  if (a.desired && a.desired->owner == owner) return true;
  if (a.actual && a.actual->managed && a.actual->owner == owner) return true;
  return std::find(a.owners.begin(), a.owners.end(), owner) != a.owners.end();
}

// The canonical form of one action for the digest: the members the plan
// shows, in their order, then what the apply depends on.
nlohmann::ordered_json DigestForm(const Action& a) {
  const auto owner_json = [](const OwnerRef& o) {
    nlohmann::ordered_json owner = nlohmann::ordered_json::object();
    owner["kind"] = dnsrecord::ToString(o.kind);
    owner["id"] = o.id;
    return owner;
  };
  // ordered_json keeps insertion order, so the order of these assignments is part of the digest.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["action"] = ToString(a.kind);
  out["record"] = a.name;
  out["type"] = a.type;
  if (!a.value.empty()) out["value"] = a.value;
  out["owner"] = owner_json(a.owner);
  if (!a.owners.empty()) {
    nlohmann::ordered_json owners = nlohmann::ordered_json::array();
    for (const auto& o : a.owners) owners.push_back(owner_json(o));
    out["owners"] = std::move(owners);
  }
  // The reason is hashed as text, so rewording one changes the digest of an otherwise equal plan.
  out["reason"] = a.reason;
  if (a.desired) out["ttl"] = a.desired->ttl;
  if (a.actual) {
    const provider::Record& p = a.actual->record;
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["id"] = p.id;
    record["name"] = p.name;
    record["type"] = p.type;
    record["value"] = p.value;
    record["ttl"] = p.ttl;
    out["provider_record"] = std::move(record);
  }
  // Written only when true, so a delete that becomes authorised changes the digest even if nothing
  // else in the plan moved.
  if (a.delete_eligible) out["delete_eligible"] = true;
  return out;
}

}  // namespace

Result<std::shared_ptr<DesiredStateService>> DesiredStateService::New(
    std::vector<std::shared_ptr<DesiredContributor>> contributors) {
  // Checked once here, so BuildDesiredState can call each contributor without a null test.
  for (const auto& c : contributors) {
    if (!c) return Fail("desired state contributor is missing");
  }
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<DesiredStateService>(new DesiredStateService(std::move(contributors)));
}

Result<DesiredState> DesiredStateService::BuildDesiredState(const Context& ctx) {
  std::vector<dnsrecord::Contributions> contributions;
  contributions.reserve(contributors_.size());
  for (const auto& contributor : contributors_) {
    BRIVEL_TRY(auto built, contributor->BuildDesiredRecords(ctx));
    contributions.push_back(std::move(built));
  }
  return dnsrecord::Aggregate(contributions);
}

Result<std::shared_ptr<PreviewService>> PreviewService::New(
    std::shared_ptr<ActualStateLoader> actual, std::shared_ptr<DesiredStateLoader> desired,
    std::shared_ptr<repository::ZoneLister> zones) {
  if (!actual || !desired || !zones) return Fail("preview service dependencies are missing");
  return std::shared_ptr<PreviewService>(
      new PreviewService(std::move(actual), std::move(desired), std::move(zones)));
}

Result<std::vector<ZonePreview>> PreviewService::Preview(const Context& ctx) {
  // Built once, before the zone loop, so all zones are planned from the same desired state.
  auto desired = desired_->BuildDesiredState(ctx);
  if (!desired) return Fail(desired.error());
  BRIVEL_TRY(auto zones, zones_->ListReconcilable(ctx));
  // The ID settles equal names, so the order, and with it the digest, does not depend on how the
  // store lists the zones.
  std::sort(zones.begin(), zones.end(), [](const dnszone::Zone& a, const dnszone::Zone& b) {
    return std::tie(a.name, a.id) < std::tie(b.name, b.id);
  });

  std::unordered_map<std::string, DesiredState> by_zone = ByZone(std::move(*desired));
  const DesiredState nothing;
  std::vector<ZonePreview> previews;
  previews.reserve(zones.size());
  for (const dnszone::Zone& zone : zones) {
    // Skipped before the load, so a disabled zone's actual state is never requested and cannot
    // fail the preview.
    if (!zone.enabled) continue;
    auto actual = actual_->LoadZone(ctx, zone.id);
    if (!actual) {
      return Fail(actual.error().Wrap(
          fmt::format("load actual DNS state for zone {}", platform::Quote(zone.id))));
    }
    auto it = by_zone.find(zone.id);
    // A zone nobody wants anything in is still compared, against an empty state. Otherwise this
    // refers into the map, so the entry must stay until Diff and StakeHolders have read it.
    const DesiredState& wanted = it == by_zone.end() ? nothing : it->second;
    auto plan = Diff(wanted, *actual);
    if (!plan) {
      return Fail(plan.error().Wrap(fmt::format("diff DNS zone {}", platform::Quote(zone.id))));
    }
    ZonePreview preview{zone.id, zone.name, std::move(*plan), {}};
    if (preview.plan.blocked) preview.blocked_owners = StakeHolders(wanted, *actual);
    // The zone's desired records are planned; they are not needed again.
    if (it != by_zone.end()) by_zone.erase(it);
    previews.push_back(std::move(preview));
  }
  return previews;
}

// One unblocked zone z1 named a without actions hashes
// {"zones":[{"zone_id":"z1","zone_name":"a","plan":{"actions":[],"blocked":false}}]}. The blocked
// owners are left out, so they do not affect the digest.
std::string PreviewDigest(const std::vector<ZonePreview>& zones) {
  // Written piece by piece, so that a large preview is never held twice as a
  // JSON tree; the text is the compact dump of the whole.
  std::string text = R"({"zones":[)";
  for (std::size_t z = 0; z < zones.size(); ++z) {
    const ZonePreview& zone = zones[z];
    if (z > 0) text += ',';
    text += R"({"zone_id":)";
    text += Dump(zone.zone_id);
    text += R"(,"zone_name":)";
    text += Dump(zone.zone_name);
    text += R"(,"plan":{"actions":[)";
    for (std::size_t i = 0; i < zone.plan.actions.size(); ++i) {
      if (i > 0) text += ',';
      text += Dump(DigestForm(zone.plan.actions[i]));
    }
    text += R"(],"blocked":)";
    text += zone.plan.blocked ? "true" : "false";
    text += "}}";
  }
  text += "]}";
  return platform::HexEncode(platform::Sha256(text));
}

std::vector<ZonePreview> PreviewForOwner(const std::vector<ZonePreview>& zones,
                                         const OwnerRef& owner) {
  std::vector<ZonePreview> kept;
  for (const ZonePreview& zone : zones) {
    // Starts unblocked and without blocked owners; the zone's own flag is not copied, since the
    // conflict may be between other owners.
    ZonePreview mine{zone.zone_id, zone.zone_name, {}, {}};
    for (const Action& a : zone.plan.actions) {
      if (!Concerns(a, owner)) continue;
      mine.plan.actions.push_back(a);
      if (a.kind == ActionKind::kConflict) mine.plan.blocked = true;
    }
    // If a zone's only action is a conflict between B and C, owner A matches nothing; when A is
    // among the blocked owners, the zone is copied whole, including the actions of B and C.
    if (!mine.plan.actions.empty()) {
      kept.push_back(std::move(mine));
    } else if (zone.plan.blocked &&
               std::binary_search(zone.blocked_owners.begin(), zone.blocked_owners.end(), owner,
                                  dnsrecord::OwnerLess)) {
      // Other owners' conflicts block the zone and swallowed this owner's
      // actions: it is blocked with them.
      kept.push_back(zone);
    }
  }
  return kept;
}

}  // namespace brivel::reconcile
