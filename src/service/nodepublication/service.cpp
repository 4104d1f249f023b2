/*
 * Carries a node publication through create, update, retire, restore and delete, and reports the
 * DNS records that publications want. Create, Update and Restore send the whole rule through
 * Prepare, which normalizes it and checks it against its node and zone before a write. They answer
 * with a View from ViewOf, which joins the stored rule with the state of its managed records.
 * Retire and Delete go to the store layer without that check. BuildDesiredRecords works apart from
 * these: it reads all three stores and passes the nodes and publications still in use to Build.
 */
#include "service/nodepublication/service.hpp"

#include <map>
#include <utility>

#include "apperror/apperror.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/try.hpp"

namespace brivel::nodepublication::service {

namespace {

using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// Gives an error from the domain checks the validation kind, so a caller can tell bad input from a
// store failure, which is returned under its own kind.
platform::Error Validation(const platform::Error& cause) {
  return apperror::New(apperror::kValidation, cause);
}
platform::Error Validation(std::string message) {
  return apperror::New(apperror::kValidation, std::move(message));
}
platform::Error Conflict(std::string message) {
  return apperror::New(apperror::kConflict, std::move(message));
}

}  // namespace

Result<std::shared_ptr<Manager>> Manager::New(
    std::shared_ptr<repository::NodeStore> nodes,
    std::shared_ptr<repository::NodePublicationStore> publications,
    std::shared_ptr<repository::ZoneStore> zones, const platform::Env& env,
    std::chrono::nanoseconds grace) {
  if (!nodes || !publications || !zones) {
    return Fail("node publication manager dependencies are missing");
  }
  return std::shared_ptr<Manager>(
      new Manager(std::move(nodes), std::move(publications), std::move(zones), env, grace));
}

// Normalization comes first, so the checks, both lookups and the later write work on the same
// cleaned values. The lookups also make an unknown node or zone fail before anything is stored.
// The result is the value to store, which can differ from the input.
Result<NodePublication> Manager::Prepare(const Context& ctx, NodePublication publication) const {
  auto normalized = Normalize(std::move(publication));
  if (!normalized) return Fail(Validation(normalized.error()));
  if (Status st = normalized->Validate(); !st) return Fail(Validation(st.error()));
  BRIVEL_TRY(auto node, nodes_->Get(ctx, normalized->node_id));
  BRIVEL_TRY(auto zone, zones_->Get(ctx, normalized->zone_id));
  if (normalized->mode == kModeCustom) {
    const std::string base = zone.RecordBase();
    std::string& name = normalized->record_name;
    // A name without a dot is taken as relative to the zone. With the base "example.com", "web"
    // becomes "web.example.com", while "a.b" already has a dot, stays as it is and is refused
    // below.
    if (name.find('.') == std::string::npos) name += "." + base;
    // The dot is part of the suffix test: "badexample.com" ends with "example.com" but not with
    // ".example.com", so it is refused. The base itself is accepted.
    if (name != base && !name.ends_with("." + base)) {
      return Fail(Validation("custom record name is outside its DNS zone record prefix"));
    }
  }
  // A trial run: the name is computed to learn whether it can be, then dropped. A rule that
  // publishes nothing at present, because it, its mode or its zone is disabled, skips the trial
  // and can be stored anyway.
  if (normalized->enabled && normalized->mode != kModeDisabled && zone.enabled) {
    const Node target{.id = node.id, .hostname = node.hostname};
    if (auto name = RecordName(*normalized, target, zone); !name) {
      return Fail(Validation(name.error()));
    }
  }
  return normalized;
}

// Reads the managed state on each call, so a view shows the records as they are at that moment.
// The enabled flag is narrowed on the way: a retired publication shows as not enabled even when
// its stored flag is still true.
Result<View> Manager::ViewOf(const Context& ctx, const NodePublication& p) const {
  BRIVEL_TRY(auto state, publications_->ManagedState(ctx, p.id));
  View view{.id = p.id,
            .node_id = p.node_id,
            .zone_id = p.zone_id,
            .mode = p.mode,
            .record_name = p.record_name,
            .record_type = p.record_type,
            .ttl = p.ttl,
            .enabled = p.enabled && !p.retired_at,
            .retired_at = p.retired_at,
            .created_at = p.created_at,
            .updated_at = p.updated_at};
  repository::ShowManagedState(view, state, grace_);
  return view;
}

Result<View> Manager::Create(const Context& ctx, const CreateRequest& request) const {
  // Read once, so that created_at and updated_at of a new publication are equal.
  const platform::Time now = env_.Now();
  BRIVEL_TRY(auto prepared, Prepare(ctx, NodePublication{.id = env_.NewID(),
                                                         .node_id = request.node_id,
                                                         .zone_id = request.zone_id,
                                                         .mode = request.mode,
                                                         .record_name = request.record_name,
                                                         .record_type = request.record_type,
                                                         .ttl = request.ttl,
                                                         .enabled = request.enabled,
                                                         .created_at = now,
                                                         .updated_at = now}));
  if (Status st = publications_->Create(ctx, prepared); !st) return Fail(st.error());
  return ViewOf(ctx, prepared);
}

Result<View> Manager::Get(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto publication, publications_->Get(ctx, platform::TrimSpace(id)));
  return ViewOf(ctx, publication);
}

Result<std::vector<View>> Manager::List(const Context& ctx) const {
  return repository::ListOwnerViews<View>(ctx, *publications_,
                                          [&](const NodePublication& p) { return ViewOf(ctx, p); });
}

Result<View> Manager::Update(const Context& ctx, std::string_view id,
                             const UpdateRequest& request) const {
  // Refused before the store is read; otherwise an empty request would still move updated_at.
  if (!request.mode && !request.record_name && !request.record_type && !request.ttl &&
      !request.enabled) {
    return Fail(Validation("node publication update must include at least one field"));
  }
  BRIVEL_TRY(auto publication, publications_->Get(ctx, platform::TrimSpace(id)));
  if (publication.retired_at) return Fail(Conflict("cannot update a retired node publication"));
  // The given fields are laid over the stored rule and the sum is checked as a whole. Changing
  // just the mode to custom therefore also tests the record name already stored.
  if (request.mode) publication.mode = *request.mode;
  if (request.record_name) publication.record_name = *request.record_name;
  if (request.record_type) publication.record_type = *request.record_type;
  if (request.ttl) publication.ttl = *request.ttl;
  if (request.enabled) publication.enabled = *request.enabled;
  publication.updated_at = env_.Now();
  BRIVEL_TRY(auto prepared, Prepare(ctx, std::move(publication)));
  if (Status st = publications_->Update(ctx, prepared); !st) return Fail(st.error());
  return Get(ctx, prepared.id);
}

Result<View> Manager::Restore(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto publication, publications_->Get(ctx, platform::TrimSpace(id)));
  const std::string mode =
      publication.mode == kModeDisabled ? std::string(kModeAutomatic) : publication.mode;
  // Works on a copy, because the retired_at, enabled and mode values of the original decide below
  // which write is needed.
  NodePublication restored = publication;
  restored.enabled = true;
  restored.retired_at.reset();
  restored.mode = mode;
  restored.updated_at = env_.Now();
  BRIVEL_TRY(auto prepared, Prepare(ctx, std::move(restored)));
  // A retired publication goes through the store's own Restore, which takes the id and mode, so
  // prepared serves there purely as the check. One that is merely switched off is written with
  // Update. One already in force is not written at all, and the call just returns its view.
  if (publication.retired_at) {
    if (Status st = publications_->Restore(ctx, publication.id, mode); !st) {
      return Fail(st.error());
    }
  } else if (!publication.enabled || publication.mode == kModeDisabled) {
    if (Status st = publications_->Update(ctx, prepared); !st) return Fail(st.error());
  }
  return Get(ctx, publication.id);
}

Status Manager::Retire(const Context& ctx, std::string_view id) const {
  return publications_->Retire(ctx, id);
}

Status Manager::Delete(const Context& ctx, std::string_view id) const {
  return repository::DeleteRetiredOwner(ctx, *publications_, id, "node publication");
}

Result<dnsrecord::Contributions> Manager::BuildDesiredRecords(const Context& ctx) {
  BRIVEL_TRY(auto listed, nodes_->ListForDNS(ctx));
  std::map<std::string, bool, std::less<>> active;
  std::vector<Node> nodes;
  for (repository::DNSNode& n : listed) {
    // Inactive nodes are entered as false and not added to the node list. The filter below treats
    // them like nodes missing from the map.
    active[n.id] = n.active;
    if (n.active) {
      nodes.push_back(Node{.id = n.id, .hostname = n.hostname, .ipv4 = n.ipv4, .ipv6 = n.ipv6});
    }
  }
  BRIVEL_TRY(auto all, publications_->List(ctx));
  std::vector<NodePublication> publications;
  for (NodePublication& p : all) {
    auto it = active.find(p.node_id);
    // The enabled flag is not tested here, so disabled publications still reach Build, as do all
    // zones.
    if (it != active.end() && it->second && !p.retired_at) publications.push_back(std::move(p));
  }
  BRIVEL_TRY(auto zones, zones_->List(ctx));
  return Build(nodes, publications, zones);
}

}  // namespace brivel::nodepublication::service
