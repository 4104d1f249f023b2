#include "service/reconcile/recovery.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/core/ids.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/try.hpp"
#include "service/reconcile/written_id.hpp"

namespace brivel::reconcile {

namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Time;
using repository::ReconcileMutation;

// A running or recovering mutation counts as abandoned once its attempt
// started this long ago.
constexpr std::chrono::minutes kMutationStale{5};
// Some services list a new record only after a while (up to about half a
// minute): a create sent less than this long ago that is not listed yet is
// left for a later run rather than sent again.
constexpr std::chrono::minutes kCreateListingDelay{2};

constexpr std::string_view kNoLongerDesired = "desired DNS record changed or is no longer enabled";
constexpr std::string_view kMultipleMarked = "multiple provider records have the mutation marker";
constexpr std::string_view kUnmarkedConflict =
    "unmarked provider record conflicts with recovered create";

std::string Q(std::string_view s) { return platform::Quote(s); }

const ZonePreview* PlanOf(const std::vector<ZonePreview>& plans, std::string_view zone_id) {
  for (const ZonePreview& z : plans) {
    if (z.zone_id == zone_id) return &z;
  }
  return nullptr;
}

// Whether the plan of the mutation's zone still wants exactly what the
// mutation was sending.
bool StillDesired(const std::vector<ZonePreview>& plans, const ReconcileMutation& m) {
  const ZonePreview* zone = PlanOf(plans, m.zone_id);
  if (zone == nullptr) return false;
  return std::ranges::any_of(zone->plan.actions, [&](const Action& a) {
    return a.desired && a.desired->owner == m.owner && a.desired->name == m.record_name &&
           a.desired->type == m.record_type && a.desired->value == m.record_value &&
           a.desired->ttl == m.record_ttl;
  });
}

// Whether any plan wants a record of the mutation's owner, name and type.
bool WantedAgain(const std::vector<ZonePreview>& plans, const ReconcileMutation& m) {
  for (const ZonePreview& z : plans) {
    for (const Action& a : z.plan.actions) {
      if (a.desired && a.desired->owner == m.owner && a.desired->name == m.record_name &&
          a.desired->type == m.record_type) {
        return true;
      }
    }
  }
  return false;
}

// Whether a managed record other than the mutation's own holds the
// provider record.
bool HeldByOther(const std::vector<ZonePreview>& plans, const ReconcileMutation& m,
                 std::string_view provider_record_id) {
  const ZonePreview* zone = PlanOf(plans, m.zone_id);
  if (zone == nullptr) return false;
  return std::ranges::any_of(zone->plan.actions, [&](const Action& a) {
    return a.actual && a.actual->managed && a.actual->record.id == provider_record_id &&
           a.actual->managed_record_id != m.managed_record_id;
  });
}

const provider::Record* FindByID(const std::vector<provider::Record>& records,
                                 std::string_view id) {
  if (id.empty()) return nullptr;
  for (const provider::Record& r : records) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Whether the listed record already holds what the mutation asks, the TTL
// compared as the provider stores it (so an equal update is never sent).
bool SameAsMutation(const provider::Record& r, const ReconcileMutation& m,
                    const provider::Provider& adapter) {
  return r.name == m.record_name && r.type == m.record_type && r.value == m.record_value &&
         dnsrecord::TtlMatches(m.record_ttl, r.ttl,
                               [&adapter](std::int64_t ttl) { return adapter.EffectiveTTL(ttl); });
}

// The provider record an update mutation concerns: the one with its provider
// record ID, else, since services that build IDs from the value give an
// updated record a new ID, the one record that already holds exactly what the
// update asks (name, type and value) and no other managed record holds.
const provider::Record* FindUpdated(const std::vector<provider::Record>& records,
                                    const std::vector<ZonePreview>& plans,
                                    const ReconcileMutation& m) {
  if (const provider::Record* found = FindByID(records, m.provider_record_id)) return found;
  const provider::Record* written = nullptr;
  for (const provider::Record& r : records) {
    if (r.name != m.record_name || r.type != m.record_type) continue;
    if (written != nullptr || r.value != m.record_value) return nullptr;
    written = &r;
  }
  if (written != nullptr && HeldByOther(plans, m, written->id)) return nullptr;
  return written;
}

// What the provider shows of a create that may have arrived.
struct CreateTrace {
  std::vector<const provider::Record*> found;  // records that are the create
  bool name_taken = false;                     // some record has the name and type
};

// A create is recognised by its marker. A service that keeps no markers
// cannot show one: there the create counts as arrived when exactly one
// record has its name and type, holds its value and no other managed
// record holds it.
CreateTrace TraceCreate(const std::vector<provider::Record>& records, bool keeps_markers,
                        const std::vector<ZonePreview>& plans, const ReconcileMutation& m) {
  CreateTrace trace;
  std::vector<const provider::Record*> same_slot;
  for (const provider::Record& r : records) {
    if (!m.marker.empty() && r.marker == m.marker) trace.found.push_back(&r);
    if (r.name == m.record_name && r.type == m.record_type) same_slot.push_back(&r);
  }
  trace.name_taken = !same_slot.empty();
  if (!keeps_markers && trace.found.empty() && same_slot.size() == 1 &&
      same_slot.front()->value == m.record_value && !HeldByOther(plans, m, same_slot.front()->id)) {
    trace.found.push_back(same_slot.front());
  }
  return trace;
}

}  // namespace

Result<bool> Recovery::Recover(const Context& ctx, const std::vector<ZonePreview>& plans,
                               const RecoveryScope& scope, RunState& run) const {
  BRIVEL_TRY(auto mutations, runs_.ListUnfinishedMutations(ctx));
  bool handled = false;
  for (const ReconcileMutation& m : mutations) {
    BRIVEL_TRY(const bool one, RecoverOne(ctx, plans, scope, m, run));
    handled = handled || one;
  }
  return handled;
}

Result<bool> Recovery::RecoverOne(const Context& ctx, const std::vector<ZonePreview>& plans,
                                  const RecoveryScope& scope, const ReconcileMutation& m,
                                  RunState& run) const {
  if (scope.owner && m.owner != *scope.owner) return false;

  auto enabled = zones_.ProviderEnabled(ctx, m.zone_id);
  if (!enabled) {
    return Fail(
        enabled.error().Wrap(fmt::format("check DNS provider state for mutation {}", Q(m.id))));
  }
  if (!*enabled) return false;  // stays unfinished until the provider is back

  if (m.action == ActionKind::kDelete && m.requires_source_verification) {
    if (m.source_id.empty()) {
      return Fail(fmt::format("delete mutation {} has no source ownership", Q(m.id)));
    }
    if (std::ranges::find(scope.verified_sources, m.source_id) == scope.verified_sources.end()) {
      return false;
    }
  }

  const Time now = clock_.Now();
  // Looked at before the claim, which would restart the attempt's clock.
  BRIVEL_TRY(auto not_listed, CreateNotListedYet(ctx, plans, m, now));
  if (not_listed) {
    logger_.Info("recovery leaves a recent create that is not listed yet for a later run",
                 {{"mutation_id", m.id}, {"zone_id", m.zone_id}});
    run.held_creates.push_back(m);
    return false;
  }

  auto claimed = runs_.ClaimMutationRecovery(ctx, m.id, run.result.id, now, now - kMutationStale);
  if (!claimed) {
    return Fail(
        claimed.error().Wrap(fmt::format("claim reconcile mutation {} for recovery", Q(m.id))));
  }
  if (!*claimed) return false;

  BRIVEL_TRY(auto zone, state_.Zone(ctx, m.zone_id, "mutation recovery"));
  std::string_view reason;
  if (!zone.enabled) {
    reason = "DNS zone is disabled";
  } else if (m.action != ActionKind::kDelete && !StillDesired(plans, m)) {
    reason = kNoLongerDesired;
  }
  if (reason.empty()) {
    if (Status st = Settle(ctx, zone, plans, m, run); !st) return Fail(st.error());
    return true;
  }
  BRIVEL_TRY(auto settled, RecoverAppliedStale(ctx, zone, plans, m));
  if (!settled) {
    if (Status st = FinishMutation(ctx, m, repository::MutationStatus::kSkipped,
                                   m.provider_record_id, reason);
        !st) {
      return Fail(st.error());
    }
  }
  return true;
}

Status Recovery::Settle(const Context& ctx, const dnszone::Zone& zone,
                        const std::vector<ZonePreview>& plans, const ReconcileMutation& m,
                        RunState& run) const {
  BRIVEL_TRY(auto listed, state_.Records(ctx, zone, fmt::format("mutation recovery {}", Q(m.id))));
  provider::Provider& adapter = *listed.adapter;
  switch (m.action) {
    case ActionKind::kCreate:
      return RecoverCreate(ctx, zone, adapter, listed.records, plans, m, run);
    case ActionKind::kDelete:
      if (WantedAgain(plans, m)) {
        // Wanted again: the record stays and leaves the Safe Delete lifecycle.
        if (Status cleared = managed_.ClearSafeDeleteState(ctx, m.managed_record_id); !cleared) {
          return Fail(cleared.error().Wrap(
              fmt::format("clear Safe Delete state for mutation {}", Q(m.id))));
        }
        return FinishMutation(ctx, m, repository::MutationStatus::kSkipped, m.provider_record_id,
                              "record is desired again");
      }
      return RecoverDelete(ctx, zone, adapter, listed.records, m, run);
    case ActionKind::kUpdate:
      return RecoverUpdate(ctx, zone, adapter, listed.records, plans, m, run);
    case ActionKind::kNoop:
    case ActionKind::kConflict:
      break;
  }
  // The journal holds only changes; a stored row may still say otherwise.
  return Fail(fmt::format("unsupported reconcile mutation {}", Q(ToString(m.action))));
}

Result<bool> Recovery::CreateNotListedYet(const Context& ctx, const std::vector<ZonePreview>& plans,
                                          const ReconcileMutation& m, Time now) const {
  if (m.action != ActionKind::kCreate || !m.started_at ||
      now - *m.started_at >= kCreateListingDelay) {
    return false;
  }
  BRIVEL_TRY(auto zone, state_.Zone(ctx, m.zone_id, "mutation recovery"));
  BRIVEL_TRY(auto listed, state_.Records(ctx, zone, fmt::format("mutation recovery {}", Q(m.id))));
  return TraceCreate(listed.records, listed.adapter->KeepsMarkers(), plans, m).found.empty();
}

// A mutation that is no longer wanted, whose change may nevertheless have
// reached the provider: any ownership already achieved there is recorded, so
// the record follows the Safe Delete lifecycle instead of being orphaned.
// True when the mutation was finished here.
Result<bool> Recovery::RecoverAppliedStale(const Context& ctx, const dnszone::Zone& zone,
                                           const std::vector<ZonePreview>& plans,
                                           const ReconcileMutation& m) const {
  if (m.action == ActionKind::kDelete) return false;
  BRIVEL_TRY(auto listed,
             state_.Records(ctx, zone, fmt::format("stale mutation recovery {}", Q(m.id))));
  const std::vector<provider::Record>& records = listed.records;
  provider::Provider& adapter = *listed.adapter;

  const provider::Record* arrived = nullptr;
  if (m.action == ActionKind::kCreate) {
    const CreateTrace trace = TraceCreate(records, adapter.KeepsMarkers(), plans, m);
    if (trace.found.size() > 1) {
      if (Status st =
              FinishMutation(ctx, m, repository::MutationStatus::kFailed, "", kMultipleMarked);
          !st) {
        return Fail(st.error());
      }
      return true;
    }
    if (trace.found.size() == 1) arrived = trace.found.front();
  } else if (m.action == ActionKind::kUpdate) {
    const provider::Record* found = FindUpdated(records, plans, m);
    if (found != nullptr && SameAsMutation(*found, m, adapter)) arrived = found;
  }
  if (arrived == nullptr) return false;

  const dnsrecord::ManagedRecord managed = ManagedForMutation(m, *arrived);
  Status written = m.action == ActionKind::kCreate ? managed_.Ensure(ctx, managed)
                                                   : managed_.Update(ctx, managed);
  if (written) return false;
  // The owner may be gone, or its slot taken by another of its records: the
  // ownership cannot be recorded, but the entry must not block every later
  // run. It is closed with what happened.
  const Error err = written.error().Wrap(
      fmt::format("recover managed DNS record for stale mutation {}", Q(m.id)));
  logger_.Error("recover managed DNS record for stale mutation failed",
                {{"mutation_id", m.id}, {"zone_id", m.zone_id}, {"error", err}});
  if (Status st =
          FinishMutation(ctx, m, repository::MutationStatus::kSkipped, arrived->id,
                         fmt::format("{}; {}", kNoLongerDesired, apperror::DetailText(err)));
      !st) {
    return Fail(st.error());
  }
  return true;
}

Status Recovery::RecoverCreate(const Context& ctx, const dnszone::Zone& zone,
                               provider::Provider& adapter,
                               const std::vector<provider::Record>& records,
                               const std::vector<ZonePreview>& plans, const ReconcileMutation& m,
                               RunState& run) const {
  const CreateTrace trace = TraceCreate(records, adapter.KeepsMarkers(), plans, m);
  if (trace.found.size() > 1) {
    return FinishMutation(ctx, m, repository::MutationStatus::kFailed, "", kMultipleMarked);
  }
  provider::Record created;
  if (trace.found.size() == 1) {
    created = *trace.found.front();
  } else {
    if (Status st = StartMutation(ctx, m); !st) return st;
    if (trace.name_taken) {
      std::string taken;
      for (const provider::Record& r : records) {
        if (r.name == m.record_name && r.type == m.record_type) {
          taken = r.id;
          break;
        }
      }
      return FinishMutation(ctx, m, repository::MutationStatus::kFailed, taken, kUnmarkedConflict);
    }
    auto made = adapter.CreateRecord(
        ctx, zone.name,
        provider::Record{"", m.record_name, m.record_type, m.record_value, m.record_ttl, m.marker});
    if (!made) return Fail(FinishRecoveryProviderError(ctx, m, made.error()));
    if (run.Abandon(FaultPoint::kRecoveryAfterProviderCall)) {
      return Fail("run abandoned after the recovery's provider call");
    }
    created = std::move(*made);
  }
  if (Status st = managed_.Ensure(ctx, ManagedForMutation(m, created)); !st) {
    return Fail(
        st.error().Wrap(fmt::format("recover managed DNS record for mutation {}", Q(m.id))));
  }
  return FinishMutation(ctx, m, repository::MutationStatus::kSucceeded, created.id, "");
}

Status Recovery::RecoverUpdate(const Context& ctx, const dnszone::Zone& zone,
                               provider::Provider& adapter,
                               const std::vector<provider::Record>& records,
                               const std::vector<ZonePreview>& plans, const ReconcileMutation& m,
                               RunState& run) const {
  const provider::Record* found = FindUpdated(records, plans, m);
  if (found == nullptr) {
    if (Status st = managed_.DeleteIfExists(ctx, m.managed_record_id); !st) {
      return Fail(st.error().Wrap(
          fmt::format("retire missing managed DNS record for mutation {}", Q(m.id))));
    }
    return FinishMutation(ctx, m, repository::MutationStatus::kSkipped, m.provider_record_id,
                          kReasonAbsent);
  }
  provider::Record record = *found;
  if (!SameAsMutation(record, m, adapter)) {
    if (Status st = StartMutation(ctx, m); !st) return st;
    auto updated = adapter.UpdateRecord(ctx, zone.name,
                                        provider::Record{record.id, m.record_name, m.record_type,
                                                         m.record_value, m.record_ttl, ""});
    if (!updated) return Fail(FinishRecoveryProviderError(ctx, m, updated.error()));
    record.id = WrittenID(*updated, record.id);
    if (run.Abandon(FaultPoint::kRecoveryAfterProviderCall)) {
      return Fail("run abandoned after the recovery's provider call");
    }
  }
  if (Status st = managed_.Update(ctx, ManagedForMutation(m, record)); !st) {
    return Fail(
        st.error().Wrap(fmt::format("recover managed DNS record for mutation {}", Q(m.id))));
  }
  return FinishMutation(ctx, m, repository::MutationStatus::kSucceeded, record.id, "");
}

Status Recovery::RecoverDelete(const Context& ctx, const dnszone::Zone& zone,
                               provider::Provider& adapter,
                               const std::vector<provider::Record>& records,
                               const ReconcileMutation& m, RunState& run) const {
  if (const provider::Record* found = FindByID(records, m.provider_record_id); found != nullptr) {
    if (Status st = StartMutation(ctx, m); !st) return st;
    if (Status st = adapter.DeleteRecord(ctx, zone.name, *found);
        !st && !apperror::IsKind(st.error(), apperror::kNotFound)) {
      // Absent at the provider counts as deleted.
      return Fail(FinishRecoveryProviderError(ctx, m, st.error()));
    }
    if (run.Abandon(FaultPoint::kRecoveryAfterProviderCall)) {
      return Fail("run abandoned after the recovery's provider call");
    }
  }
  if (Status st = managed_.DeleteIfExists(ctx, m.managed_record_id); !st) {
    return Fail(st.error().Wrap(
        fmt::format("recover managed DNS record deletion for mutation {}", Q(m.id))));
  }
  return FinishMutation(ctx, m, repository::MutationStatus::kSucceeded, m.provider_record_id, "");
}

Status Recovery::StartMutation(const Context& ctx, const ReconcileMutation& m) const {
  if (Status st = runs_.StartMutation(ctx, m.id, clock_.Now()); !st) {
    return Fail(st.error().Wrap(fmt::format("start reconcile mutation {}", Q(m.id))));
  }
  return Ok();
}

Status Recovery::FinishMutation(const Context& ctx, const ReconcileMutation& m,
                                repository::MutationStatus status,
                                std::string_view provider_record_id, std::string_view error) const {
  if (Status st = runs_.FinishMutation(ctx, m.id, status, provider_record_id, clock_.Now(), error);
      !st) {
    return Fail(st.error().Wrap(fmt::format("finish reconcile mutation {}", Q(m.id))));
  }
  return Ok();
}

Error Recovery::FinishRecoveryProviderError(const Context& ctx, const ReconcileMutation& m,
                                            const Error& err) const {
  // The entry stays unfinished under this run's claim, with the error.
  if (Status st = runs_.RecordMutationError(ctx, m.id, apperror::DetailText(err)); !st) {
    return st.error();
  }
  return err.Wrap(fmt::format("recover DNS mutation {}", Q(m.id)));
}

dnsrecord::ManagedRecord Recovery::ManagedForMutation(const ReconcileMutation& m,
                                                      const provider::Record& record) const {
  const Time now = clock_.Now();
  dnsrecord::ManagedRecord managed;
  managed.id = m.managed_record_id;
  managed.owner = m.owner;
  managed.zone_id = m.zone_id;
  managed.provider_record_id = record.id;
  managed.name = m.record_name;
  managed.type = m.record_type;
  managed.value = m.record_value;
  managed.last_applied_at = now;
  managed.last_seen_at = now;
  return managed;
}

}  // namespace brivel::reconcile
