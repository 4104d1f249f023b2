#include "domain/plan/plan.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/core/quote.hpp"

namespace brivel::reconcile {

namespace {

using dnsrecord::ActualRecord;
using dnsrecord::DesiredRecord;
using dnsrecord::Hold;
using dnsrecord::ManagedRecord;
using dnsrecord::OwnerRef;
using platform::Fail;
using platform::Quote;
using platform::Result;

struct HashMix {
  std::size_t value = 0;
  void Add(std::string_view s) {
    value ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (value << 6) + (value >> 2);
  }
};

// An owner slot (owner and record type) as views into the inputs of Diff.
struct SlotKey {
  dnsrecord::OwnerKind kind;
  std::string_view id;
  std::string_view record_type;

  SlotKey(const OwnerRef& owner, std::string_view type)
      : kind(owner.kind), id(owner.id), record_type(type) {}
  bool operator==(const SlotKey&) const = default;
};

struct SlotKeyHash {
  std::size_t operator()(const SlotKey& k) const {
    HashMix h;
    h.Add(dnsrecord::ToString(k.kind));
    h.Add(k.id);
    h.Add(k.record_type);
    return h.value;
  }
};

// The provider-side name and type of a record.
struct NameRecordKey {
  std::string_view name;
  std::string_view record_type;

  bool operator==(const NameRecordKey&) const = default;
};

struct NameRecordKeyHash {
  std::size_t operator()(const NameRecordKey& k) const {
    HashMix h;
    h.Add(k.name);
    h.Add(k.record_type);
    return h.value;
  }
};

template <typename T>
using SlotMap = std::unordered_map<SlotKey, const T*, SlotKeyHash>;

constexpr std::size_t kEnd = static_cast<std::size_t>(-1);

// The provider records under one name and type, chained through
// Indexes::next_same_name in actual-state order.
struct NameChain {
  std::size_t head = kEnd;
  std::size_t tail = kEnd;
};

// The four indexes of one diff; every pointer points into its inputs.
struct Indexes {
  SlotMap<DesiredRecord> desired;
  std::unordered_map<NameRecordKey, NameChain, NameRecordKeyHash> by_name;
  std::vector<std::size_t> next_same_name;  // per actual record; kEnd ends a chain
  SlotMap<ActualRecord> managed;
  SlotMap<ManagedRecord> missing;
  SlotMap<Hold> holds;
};

platform::Status IndexDesired(const dnsrecord::DesiredState& desired, std::string_view zone_id,
                              Indexes& ix) {
  ix.desired.reserve(desired.records.size());
  for (const DesiredRecord& r : desired.records) {
    if (r.zone_id != zone_id || r.name.empty() || r.type.empty() || r.value.empty() || r.ttl < 0 ||
        !r.owner.Validate()) {
      return Fail("desired DNS record is incomplete or belongs to another zone");
    }
    if (!ix.desired.emplace(SlotKey(r.owner, r.type), &r).second) {
      return Fail(fmt::format("desired DNS state contains duplicate owner slot {} {} {}",
                              Quote(dnsrecord::ToString(r.owner.kind)), Quote(r.owner.id),
                              Quote(r.type)));
    }
  }
  return platform::Ok();
}

platform::Status IndexActual(const dnsrecord::ActualState& actual, Indexes& ix) {
  std::unordered_set<std::string_view> provider_ids;
  provider_ids.reserve(actual.records.size());
  ix.by_name.reserve(actual.records.size());
  ix.next_same_name.assign(actual.records.size(), kEnd);
  for (std::size_t i = 0; i < actual.records.size(); ++i) {
    const ActualRecord& a = actual.records[i];
    const provider::Record& p = a.record;
    if (p.id.empty() || p.name.empty() || p.type.empty() || p.value.empty() || p.ttl < 1) {
      return Fail("actual DNS record is incomplete");
    }
    if (!provider_ids.insert(p.id).second) {
      return Fail(
          fmt::format("actual DNS state contains duplicate provider record ID {}", Quote(p.id)));
    }
    NameChain& chain = ix.by_name[NameRecordKey{p.name, p.type}];
    if (chain.head == kEnd) {
      chain.head = i;
    } else {
      ix.next_same_name[chain.tail] = i;
    }
    chain.tail = i;
    if (!a.managed) continue;
    if (a.managed_record_id.empty() || !a.owner.Validate()) {
      return Fail("managed actual DNS record is incomplete");
    }
    if (!ix.managed.emplace(SlotKey(a.owner, p.type), &a).second) {
      return Fail(fmt::format("multiple managed actual records belong to owner {} {} type {}",
                              Quote(dnsrecord::ToString(a.owner.kind)), Quote(a.owner.id),
                              Quote(p.type)));
    }
  }
  return platform::Ok();
}

platform::Status IndexMissing(const dnsrecord::ActualState& actual, Indexes& ix) {
  for (const ManagedRecord& m : actual.missing_managed) {
    if (auto st = m.Validate(); !st) return st;
    if (m.zone_id != actual.zone_id) {
      return Fail("missing managed DNS record belongs to another zone");
    }
    if (!ix.missing.emplace(SlotKey(m.owner, m.type), &m).second) {
      return Fail(fmt::format("multiple missing managed records belong to owner {} {} type {}",
                              Quote(dnsrecord::ToString(m.owner.kind)), Quote(m.owner.id),
                              Quote(m.type)));
    }
  }
  return platform::Ok();
}

platform::Status IndexHolds(const dnsrecord::DesiredState& desired, std::string_view zone_id,
                            Indexes& ix) {
  for (const Hold& h : desired.holds) {
    if (h.zone_id != zone_id || !h.owner.Validate() || h.type.empty() || h.name.empty() ||
        h.reason.empty()) {
      return Fail("desired DNS hold is incomplete or belongs to another zone");
    }
    if (!ix.holds.emplace(SlotKey(h.owner, h.type), &h).second) {
      return Fail("desired DNS state contains a duplicate hold");
    }
  }
  return platform::Ok();
}

template <typename T>
const T* Find(const SlotMap<T>& map, const SlotKey& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// An action before it is built: what it is and which input records it
// concerns. Drafts are sorted and then built once each, in plan order, so the
// large action values are never moved around by the sort.
struct Draft {
  ActionKind kind = ActionKind::kNoop;
  std::string_view reason{};
  const DesiredRecord* desired = nullptr;
  const ActualRecord* actual = nullptr;
  const ManagedRecord* missing = nullptr;
  const Hold* hold = nullptr;
  const dnsrecord::Conflict* conflict = nullptr;
};

// The keys of the action order, as views into an action or a draft.
struct SortView {
  std::string_view name;
  std::string_view type;
  std::string_view kind;
  dnsrecord::OwnerKind owner_kind = dnsrecord::OwnerKind::kNone;
  std::string_view owner_id;
  std::string_view value;
  const std::vector<OwnerRef>* owners;
  std::string_view reason;
  std::string_view actual_id;
  std::string_view missing_id;
};

const std::vector<OwnerRef> kNoOwners;

bool ViewLess(const SortView& a, const SortView& b) {
  const auto ka = std::tie(a.name, a.type, a.kind, a.owner_kind, a.owner_id, a.value);
  const auto kb = std::tie(b.name, b.type, b.kind, b.owner_kind, b.owner_id, b.value);
  if (ka < kb) return true;
  if (kb < ka) return false;
  if (std::lexicographical_compare(a.owners->begin(), a.owners->end(), b.owners->begin(),
                                   b.owners->end(), dnsrecord::OwnerLess)) {
    return true;
  }
  if (std::lexicographical_compare(b.owners->begin(), b.owners->end(), a.owners->begin(),
                                   a.owners->end(), dnsrecord::OwnerLess)) {
    return false;
  }
  return std::tie(a.reason, a.actual_id, a.missing_id) <
         std::tie(b.reason, b.actual_id, b.missing_id);
}

SortView ViewOf(const Action& a) {
  return {a.name,
          a.type,
          ToString(a.kind),
          a.owner.kind,
          a.owner.id,
          a.value,
          &a.owners,
          a.reason,
          a.actual ? std::string_view(a.actual->record.id) : std::string_view(),
          a.missing ? std::string_view(a.missing->id) : std::string_view()};
}

// Where an action's name, type, value and owner come from: the conflict, the
// hold, the desired record, the missing managed record or the provider record
// with its managed owner, in that order of precedence.
SortView ViewOf(const Draft& d) {
  SortView v{};
  v.kind = ToString(d.kind);
  v.reason = d.reason;
  v.owners = &kNoOwners;
  if (d.actual != nullptr) v.actual_id = d.actual->record.id;
  if (d.missing != nullptr) v.missing_id = d.missing->id;
  if (d.conflict != nullptr) {
    v.name = d.conflict->name;
    v.type = d.conflict->type;
    v.owners = &d.conflict->owners;
  } else if (d.hold != nullptr) {
    v.name = d.hold->name;
    v.type = d.hold->type;
    v.owner_kind = d.hold->owner.kind;
    v.owner_id = d.hold->owner.id;
    v.reason = d.hold->reason;
    if (d.actual != nullptr) v.value = d.actual->record.value;
  } else if (d.desired != nullptr) {
    v.name = d.desired->name;
    v.type = d.desired->type;
    v.value = d.desired->value;
    v.owner_kind = d.desired->owner.kind;
    v.owner_id = d.desired->owner.id;
  } else if (d.missing != nullptr) {
    v.name = d.missing->name;
    v.type = d.missing->type;
    v.value = d.missing->value;
    v.owner_kind = d.missing->owner.kind;
    v.owner_id = d.missing->owner.id;
  } else if (d.actual != nullptr) {
    v.name = d.actual->record.name;
    v.type = d.actual->record.type;
    v.value = d.actual->record.value;
    v.owner_kind = d.actual->owner.kind;
    v.owner_id = d.actual->owner.id;
  }
  return v;
}

Action Build(const Draft& d) {
  const SortView v = ViewOf(d);
  Action a;
  a.kind = d.kind;
  a.name = std::string(v.name);
  a.type = std::string(v.type);
  a.value = std::string(v.value);
  a.owner = OwnerRef{v.owner_kind, std::string(v.owner_id)};
  a.owners = *v.owners;
  if (d.desired != nullptr) a.desired = *d.desired;
  if (d.actual != nullptr) a.actual = *d.actual;
  if (d.missing != nullptr) a.missing = *d.missing;
  a.reason = std::string(v.reason);
  a.held = d.hold != nullptr;
  return a;
}

std::vector<Action> BuildSorted(std::vector<Draft>& drafts) {
  std::vector<SortView> views;
  views.reserve(drafts.size());
  for (const Draft& d : drafts) views.push_back(ViewOf(d));
  std::vector<std::size_t> order(drafts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return ViewLess(views[x], views[y]); });
  std::vector<Action> actions;
  actions.reserve(drafts.size());
  for (std::size_t i : order) actions.push_back(Build(drafts[i]));
  return actions;
}

Plan ConflictPlan(const std::vector<dnsrecord::Conflict>& conflicts) {
  std::vector<Draft> drafts;
  drafts.reserve(conflicts.size());
  for (const auto& c : conflicts) {
    drafts.push_back(
        Draft{.kind = ActionKind::kConflict, .reason = kReasonNamingConflict, .conflict = &c});
  }
  return Plan{BuildSorted(drafts), true};
}

// Step for one desired record: appends its action, or its conflicts.
void PlanDesired(const DesiredRecord& r, const std::vector<ActualRecord>& listed, const Indexes& ix,
                 const dnsrecord::TtlRule& effective_ttl, std::vector<Draft>& actions,
                 std::vector<Draft>& conflicts) {
  auto conflict_with = [&](const ActualRecord* other) {
    conflicts.push_back(Draft{.kind = ActionKind::kConflict,
                              .reason = other->managed ? kReasonOtherOwner : kReasonUnmanaged,
                              .desired = &r,
                              .actual = other});
  };

  const SlotKey slot(r.owner, r.type);
  if (const ActualRecord* owned = Find(ix.managed, slot)) {
    // The managed record decides which provider record is the owner's, even
    // under another name: a changed name is an update of that record. Moving
    // it onto a name where another record of the type already stands would
    // put two records there, one of them not ours to touch: that is a
    // conflict, as a create there would be.
    const provider::Record& p = owned->record;
    if (p.name != r.name) {
      bool occupied = false;
      if (auto it = ix.by_name.find(NameRecordKey{r.name, r.type}); it != ix.by_name.end()) {
        for (std::size_t i = it->second.head; i != kEnd; i = ix.next_same_name[i]) {
          if (&listed[i] == owned) continue;
          conflict_with(&listed[i]);
          occupied = true;
        }
      }
      if (occupied) return;
    }
    const bool same = dnsrecord::TtlMatches(r.ttl, p.ttl, effective_ttl) && r.name == p.name &&
                      r.type == p.type && r.value == p.value;
    actions.push_back(Draft{.kind = same ? ActionKind::kNoop : ActionKind::kUpdate,
                            .reason = same ? kReasonAlreadyMatches : kReasonDiffers,
                            .desired = &r,
                            .actual = owned});
    return;
  }

  // The first provider record under the desired name and type, if any.
  std::size_t under_name = kEnd;
  if (auto it = ix.by_name.find(NameRecordKey{r.name, r.type}); it != ix.by_name.end()) {
    under_name = it->second.head;
  }

  if (const ManagedRecord* missing = Find(ix.missing, slot)) {
    if (under_name != kEnd) {
      for (std::size_t i = under_name; i != kEnd; i = ix.next_same_name[i]) {
        conflict_with(&listed[i]);
      }
      return;
    }
    actions.push_back(Draft{
        .kind = ActionKind::kCreate, .reason = kReasonRecreate, .desired = &r, .missing = missing});
    return;
  }

  if (under_name == kEnd) {
    actions.push_back(Draft{.kind = ActionKind::kCreate, .reason = kReasonAbsent, .desired = &r});
    return;
  }
  for (std::size_t i = under_name; i != kEnd; i = ix.next_same_name[i]) {
    const ActualRecord& other = listed[i];
    if (other.managed && other.owner == r.owner) continue;
    conflict_with(&other);
  }
}

}  // namespace

std::string_view ToString(ActionKind kind) {
  switch (kind) {
    case ActionKind::kCreate:
      return "create";
    case ActionKind::kUpdate:
      return "update";
    case ActionKind::kDelete:
      return "delete";
    case ActionKind::kNoop:
      return "noop";
    case ActionKind::kConflict:
      return "conflict";
  }
  return "";
}

std::optional<ActionKind> ParseActionKind(std::string_view text) {
  for (ActionKind kind : {ActionKind::kCreate, ActionKind::kUpdate, ActionKind::kDelete,
                          ActionKind::kNoop, ActionKind::kConflict}) {
    if (ToString(kind) == text) return kind;
  }
  return std::nullopt;
}

bool ActionLess(const Action& a, const Action& b) { return ViewLess(ViewOf(a), ViewOf(b)); }

void SortActions(std::vector<Action>& actions) {
  std::vector<std::size_t> order(actions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return ActionLess(actions[x], actions[y]);
  });
  std::vector<Action> sorted;
  sorted.reserve(actions.size());
  for (std::size_t i : order) sorted.push_back(std::move(actions[i]));
  actions = std::move(sorted);
}

Result<Plan> Diff(const dnsrecord::DesiredState& desired, const dnsrecord::ActualState& actual) {
  if (actual.zone_id.empty()) return Fail("actual DNS state zone ID is required");
  // A naming conflict among owners decides the plan on its own.
  if (!desired.conflicts.empty()) return ConflictPlan(desired.conflicts);

  Indexes ix;
  if (auto st = IndexDesired(desired, actual.zone_id, ix); !st) return Fail(st.error());
  if (auto st = IndexActual(actual, ix); !st) return Fail(st.error());
  if (auto st = IndexMissing(actual, ix); !st) return Fail(st.error());
  if (auto st = IndexHolds(desired, actual.zone_id, ix); !st) return Fail(st.error());

  std::vector<Draft> actions;
  std::vector<Draft> conflicts;
  actions.reserve(desired.records.size() + desired.holds.size() + actual.records.size() +
                  actual.missing_managed.size());

  for (const DesiredRecord& r : desired.records)
    PlanDesired(r, actual.records, ix, actual.effective_ttl, actions, conflicts);

  // A hold keeps its slot as it is; the provider value is shown when known.
  for (const Hold& h : desired.holds) {
    actions.push_back(Draft{.kind = ActionKind::kNoop,
                            .actual = Find(ix.managed, SlotKey(h.owner, h.type)),
                            .hold = &h});
  }

  // Managed records nobody wants any more are kept; only Safe Delete removes them.
  for (const ActualRecord& r : actual.records) {
    if (!r.managed) continue;
    const SlotKey slot(r.owner, r.record.type);
    if (ix.desired.contains(slot) || ix.holds.contains(slot)) continue;
    actions.push_back(Draft{.kind = ActionKind::kNoop, .reason = kReasonRetained, .actual = &r});
  }

  for (const ManagedRecord& m : actual.missing_managed) {
    const SlotKey slot(m.owner, m.type);
    if (ix.holds.contains(slot)) continue;
    if (!ix.desired.contains(slot)) {
      actions.push_back(
          Draft{.kind = ActionKind::kNoop, .reason = kReasonOwnershipRetired, .missing = &m});
    } else if (ix.managed.contains(slot)) {
      actions.push_back(Draft{
          .kind = ActionKind::kNoop, .reason = kReasonDuplicateOwnershipRetired, .missing = &m});
    }
    // Wanted and without a provider record: the re-create was planned above.
  }

  // Any conflict with a provider record blocks the zone: nothing else is planned.
  if (!conflicts.empty()) return Plan{BuildSorted(conflicts), true};
  return Plan{BuildSorted(actions), false};
}

}  // namespace brivel::reconcile
