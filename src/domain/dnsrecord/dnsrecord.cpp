#include "domain/dnsrecord/dnsrecord.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/core/quote.hpp"

namespace brivel::dnsrecord {

namespace {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

// Combines string hashes; good enough for keys made of a few texts.
struct HashMix {
  std::size_t value = 0;
  void Add(std::string_view s) {
    value ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (value << 6) + (value >> 2);
  }
};

// Provider, zone, name and type: several owners on one key is a conflict.
// Views point into the contributions, which outlive the key.
struct CollisionKey {
  std::string_view provider_id;
  std::string_view zone_id;
  std::string_view name;
  std::string_view record_type;

  bool operator==(const CollisionKey&) const = default;
};

struct CollisionKeyHash {
  std::size_t operator()(const CollisionKey& k) const {
    HashMix h;
    h.Add(k.provider_id);
    h.Add(k.zone_id);
    h.Add(k.name);
    h.Add(k.record_type);
    return h.value;
  }
};

Status ValidateDesired(const DesiredRecord& r) {
  if (auto st = r.owner.Validate(); !st) return st;
  if (r.provider_id.empty() || r.zone_id.empty() || r.name.empty() || r.type.empty() ||
      r.value.empty() || r.ttl < 0) {
    return Fail("desired DNS record is incomplete");
  }
  return platform::Ok();
}

Status ValidateHold(const Hold& h) {
  if (!h.owner.Validate() || h.zone_id.empty() || h.type.empty() || h.name.empty() ||
      h.reason.empty()) {
    return Fail("desired DNS hold is incomplete");
  }
  return platform::Ok();
}

std::string UnsupportedOwnerKind(std::string_view text) {
  return fmt::format("unsupported DNS owner kind {}", platform::Quote(text));
}

auto OwnerTie(const OwnerRef& o) { return std::tie(o.kind, o.id); }

// Provider, zone, name, type, value, owner kind, owner ID; the TTL is not a key.
bool DesiredLess(const DesiredRecord& a, const DesiredRecord& b) {
  return std::tie(a.provider_id, a.zone_id, a.name, a.type, a.value, a.owner.kind, a.owner.id) <
         std::tie(b.provider_id, b.zone_id, b.name, b.type, b.value, b.owner.kind, b.owner.id);
}

// Zone, name, owner kind, owner ID; type and reason only break the remaining
// ties so that the order never depends on the order of the input.
bool HoldLess(const Hold& a, const Hold& b) {
  return std::tie(a.zone_id, a.name, a.owner.kind, a.owner.id, a.type, a.reason) <
         std::tie(b.zone_id, b.name, b.owner.kind, b.owner.id, b.type, b.reason);
}

bool ConflictLess(const Conflict& a, const Conflict& b) {
  return std::tie(a.provider_id, a.zone_id, a.name, a.type) <
         std::tie(b.provider_id, b.zone_id, b.name, b.type);
}

}  // namespace

std::string_view ToString(OwnerKind kind) {
  switch (kind) {
    case OwnerKind::kNone:
      return "";
    case OwnerKind::kDDNSRecord:
      return "ddns_record";
    case OwnerKind::kNodePublication:
      return "node_publication";
  }
  return "";
}

Result<OwnerKind> ParseOwnerKind(std::string_view text) {
  for (OwnerKind kind : {OwnerKind::kDDNSRecord, OwnerKind::kNodePublication}) {
    if (ToString(kind) == text) return kind;
  }
  return Fail(UnsupportedOwnerKind(text));
}

Status OwnerRef::Validate() const {
  if (id.empty()) return Fail("DNS owner ID is required");
  if (kind == OwnerKind::kNone) return Fail(UnsupportedOwnerKind(ToString(kind)));
  return platform::Ok();
}

Status ManagedRecord::Validate() const {
  if (auto st = owner.Validate(); !st) return st;
  if (id.empty() || zone_id.empty() || provider_record_id.empty() || name.empty() || type.empty() ||
      value.empty()) {
    return Fail("managed DNS record is incomplete");
  }
  return platform::Ok();
}

bool OwnerLess(const OwnerRef& a, const OwnerRef& b) { return OwnerTie(a) < OwnerTie(b); }

namespace {

// The conflict over `key`, naming each of its claimants once, in owner order.
Conflict DuplicateNameConflict(const CollisionKey& key, std::vector<const OwnerRef*>& wanted_by) {
  std::sort(wanted_by.begin(), wanted_by.end(),
            [](const OwnerRef* a, const OwnerRef* b) { return OwnerLess(*a, *b); });
  auto last = std::unique(wanted_by.begin(), wanted_by.end(),
                          [](const OwnerRef* a, const OwnerRef* b) { return *a == *b; });
  wanted_by.erase(last, wanted_by.end());
  Conflict conflict;
  conflict.code = std::string(kConflictCodeDuplicateDNSName);
  conflict.provider_id = std::string(key.provider_id);
  conflict.zone_id = std::string(key.zone_id);
  conflict.name = std::string(key.name);
  conflict.type = std::string(key.record_type);
  conflict.owners.reserve(wanted_by.size());
  for (const OwnerRef* o : wanted_by) conflict.owners.push_back(*o);
  return conflict;
}

}  // namespace

Result<DesiredState> Aggregate(const std::vector<Contributions>& contributions) {
  // The inputs are validated and sorted by reference and copied once at the
  // end, in their final order.
  std::vector<const DesiredRecord*> records;
  std::vector<const Hold*> holds;
  std::size_t record_count = 0;
  std::size_t hold_count = 0;
  for (const auto& c : contributions) {
    record_count += c.records.size();
    hold_count += c.holds.size();
  }
  records.reserve(record_count);
  holds.reserve(hold_count);

  // The first owner of every key; a second, different owner marks the key as
  // conflicting. Only conflicting keys collect their full owner lists.
  constexpr std::size_t kNoConflict = static_cast<std::size_t>(-1);
  struct KeyState {
    const OwnerRef* first_owner;
    std::size_t conflict = kNoConflict;  // index into conflict_keys
  };
  std::unordered_map<CollisionKey, KeyState, CollisionKeyHash> keys;
  std::vector<CollisionKey> conflict_keys;
  keys.reserve(record_count);
  for (const auto& c : contributions) {
    for (const auto& r : c.records) {
      if (auto st = ValidateDesired(r); !st) return Fail(st.error());
      const CollisionKey key{r.provider_id, r.zone_id, r.name, r.type};
      auto [it, inserted] = keys.try_emplace(key, KeyState{&r.owner});
      if (!inserted && it->second.conflict == kNoConflict && *it->second.first_owner != r.owner) {
        it->second.conflict = conflict_keys.size();
        conflict_keys.push_back(key);
      }
      records.push_back(&r);
    }
    for (const auto& h : c.holds) {
      if (auto st = ValidateHold(h); !st) return Fail(st.error());
      holds.push_back(&h);
    }
  }

  DesiredState state;
  if (!conflict_keys.empty()) {
    // A conflicting name is taken from every claimant, not just the later ones.
    std::vector<std::vector<const OwnerRef*>> claimants(conflict_keys.size());
    std::erase_if(records, [&](const DesiredRecord* r) {
      const KeyState& k = keys.at(CollisionKey{r->provider_id, r->zone_id, r->name, r->type});
      if (k.conflict == kNoConflict) return false;
      claimants[k.conflict].push_back(&r->owner);
      return true;
    });
    for (std::size_t i = 0; i < conflict_keys.size(); ++i) {
      state.conflicts.push_back(DuplicateNameConflict(conflict_keys[i], claimants[i]));
    }
  }

  // Stable sorts: records equal on every key (they can differ only in TTL)
  // keep the order in which they were contributed.
  std::stable_sort(
      records.begin(), records.end(),
      [](const DesiredRecord* a, const DesiredRecord* b) { return DesiredLess(*a, *b); });
  std::stable_sort(holds.begin(), holds.end(),
                   [](const Hold* a, const Hold* b) { return HoldLess(*a, *b); });
  std::sort(state.conflicts.begin(), state.conflicts.end(), ConflictLess);

  state.records.reserve(records.size());
  for (const DesiredRecord* r : records) state.records.push_back(*r);
  state.holds.reserve(holds.size());
  for (const Hold* h : holds) state.holds.push_back(*h);
  return state;
}

namespace {

// Copies `from`, or takes it over when the inputs are the caller's to give.
template <typename T>
T Take(T& from) {
  return std::move(from);
}
template <typename T>
T Take(const T& from) {
  return from;
}

// BuildActualState on const inputs (copied) or on inputs taken over. Moves
// leave every key that is still looked at (provider record IDs, managed
// record IDs and names used for sorting) untouched until it is no longer
// needed.
template <typename Records, typename Managed>
Result<ActualState> BuildActualStateFrom(std::string_view zone_id, Records& provider_records,
                                         Managed& managed_records) {
  if (zone_id.empty()) return Fail("DNS zone ID is required");

  // Provider record ID -> index of the managed record that claims it.
  std::unordered_map<std::string_view, std::size_t> managed_by_provider_id;
  managed_by_provider_id.reserve(managed_records.size());
  for (std::size_t i = 0; i < managed_records.size(); ++i) {
    const ManagedRecord& m = managed_records[i];
    if (auto st = m.Validate(); !st) return Fail(st.error());
    if (m.zone_id != zone_id) {
      return Fail(
          fmt::format("managed record {} belongs to another DNS zone", platform::Quote(m.id)));
    }
    if (!managed_by_provider_id.emplace(m.provider_record_id, i).second) {
      return Fail(fmt::format("multiple managed records claim provider record {}",
                              platform::Quote(m.provider_record_id)));
    }
  }

  std::unordered_set<std::string_view> provider_ids;
  provider_ids.reserve(provider_records.size());
  for (const provider::Record& p : provider_records) {
    if (p.id.empty() || p.name.empty() || p.type.empty() || p.value.empty() || p.ttl < 1) {
      return Fail("provider DNS record is incomplete");
    }
    if (!provider_ids.insert(p.id).second) {
      return Fail(
          fmt::format("provider snapshot contains duplicate record ID {}", platform::Quote(p.id)));
    }
  }

  // Sorted by reference first, then built once in order. Provider IDs are
  // unique here, so both orders are total.
  using RecordPtr = decltype(&provider_records[0]);
  std::vector<RecordPtr> listed;
  listed.reserve(provider_records.size());
  for (auto& p : provider_records) listed.push_back(&p);
  std::sort(listed.begin(), listed.end(), [](RecordPtr a, RecordPtr b) {
    return std::tie(a->name, a->type, a->value, a->id) <
           std::tie(b->name, b->type, b->value, b->id);
  });

  ActualState state;
  state.zone_id = std::string(zone_id);
  state.records.reserve(listed.size());
  std::vector<bool> seen(managed_records.size(), false);
  for (RecordPtr p : listed) {
    ActualRecord& actual = state.records.emplace_back();
    // Matching is by provider record ID alone: a managed record whose name,
    // type or value differ from the provider's still claims the record.
    if (auto it = managed_by_provider_id.find(p->id); it != managed_by_provider_id.end()) {
      auto& m = managed_records[it->second];
      actual.managed = true;
      actual.managed_record_id = Take(m.id);
      actual.owner = Take(m.owner);
      actual.stale_at = m.stale_at;
      actual.pending_delete_at = m.pending_delete_at;
      actual.source_id = Take(m.source_id);
      actual.owner_missing_since = m.owner_missing_since;
      actual.requires_source_verification = m.requires_source_verification;
      seen[it->second] = true;
    }
    actual.record = Take(*p);
  }

  using ManagedPtr = decltype(&managed_records[0]);
  std::vector<ManagedPtr> missing;
  for (std::size_t i = 0; i < managed_records.size(); ++i) {
    if (!seen[i]) missing.push_back(&managed_records[i]);
  }
  std::sort(missing.begin(), missing.end(), [](ManagedPtr a, ManagedPtr b) {
    return std::tie(a->name, a->type, a->id, a->provider_record_id) <
           std::tie(b->name, b->type, b->id, b->provider_record_id);
  });
  state.missing_managed.reserve(missing.size());
  for (ManagedPtr m : missing) state.missing_managed.push_back(Take(*m));
  return state;
}

}  // namespace

Result<ActualState> BuildActualState(std::string_view zone_id,
                                     const std::vector<provider::Record>& provider_records,
                                     const std::vector<ManagedRecord>& managed_records) {
  return BuildActualStateFrom(zone_id, provider_records, managed_records);
}

Result<ActualState> BuildActualState(std::string_view zone_id,
                                     std::vector<provider::Record>&& provider_records,
                                     std::vector<ManagedRecord>&& managed_records) {
  return BuildActualStateFrom(zone_id, provider_records, managed_records);
}

bool TtlMatches(std::int64_t desired, std::int64_t listed, const TtlRule& rule) {
  if (desired == 0) return true;
  if (!rule) return desired == listed;
  const platform::Result<std::int64_t> effective = rule(desired);
  return effective && *effective == listed;
}

}  // namespace brivel::dnsrecord
