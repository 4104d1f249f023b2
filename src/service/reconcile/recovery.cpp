// Recovery of the mutation journal: every provider change is journalled
// before it is sent, so a crash, a cancelled request or an error between the
// provider call and the write that records it leaves an unfinished entry.
// At the start of each run, before anything is planned, every such entry is
// settled against the provider's current records: the change is completed,
// the ownership already achieved is recorded, or the entry is closed as
// skipped or failed.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/core/ids.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/try.hpp"
#include "service/reconcile/engine.hpp"
#include "service/reconcile/engine_internal.hpp"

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

Result<bool> Engine::RecoverMutations(const Context& ctx, const std::vector<ZonePreview>& plans,
                                      const Inputs& inputs, Run& run) {
  if (Status st = RenewLease(ctx, run); !st) return Fail(st.error());
  BRIVEL_TRY(auto mutations, deps_.runs->ListUnfinishedMutations(ctx));

  bool handled = false;
  for (const ReconcileMutation& m : mutations) {
    if (inputs.owner && m.owner != *inputs.owner) continue;

    auto enabled = deps_.zones->ProviderEnabled(ctx, m.zone_id);
    if (!enabled) {
      return Fail(
          enabled.error().Wrap(fmt::format("check DNS provider state for mutation {}", Q(m.id))));
    }
    if (!*enabled) continue;  // stays unfinished until the provider is back

    if (m.action == ActionKind::kDelete && m.requires_source_verification) {
      if (m.source_id.empty()) {
        return Fail(fmt::format("delete mutation {} has no source ownership", Q(m.id)));
      }
      if (std::ranges::find(inputs.verified_sources, m.source_id) ==
          inputs.verified_sources.end()) {
        continue;
      }
    }

    const Time now = deps_.clock->Now();
    // Looked at before the claim, which would restart the attempt's clock.
    BRIVEL_TRY(auto not_listed, CreateNotListedYet(ctx, plans, m, now));
    if (not_listed) {
      logger_.Info("recovery leaves a recent create that is not listed yet for a later run",
                   {{"mutation_id", m.id}, {"zone_id", m.zone_id}});
      run.held_creates.push_back(m);
      continue;
    }

    auto claimed =
        deps_.runs->ClaimMutationRecovery(ctx, m.id, run.result.id, now, now - kMutationStale);
    if (!claimed) {
      return Fail(
          claimed.error().Wrap(fmt::format("claim reconcile mutation {} for recovery", Q(m.id))));
    }
    if (!*claimed) continue;

    auto zone = deps_.zones->Get(ctx, m.zone_id);
    if (!zone) {
      return Fail(
          zone.error().Wrap(fmt::format("load DNS zone {} for mutation recovery", Q(m.zone_id))));
    }

    std::string_view reason;
    if (!zone->enabled) {
      reason = "DNS zone is disabled";
    } else if (m.action != ActionKind::kDelete && !StillDesired(plans, m)) {
      reason = kNoLongerDesired;
    }

    if (!reason.empty()) {
      BRIVEL_TRY(auto settled, RecoverAppliedStale(ctx, *zone, plans, m, run));
      if (!settled) {
        if (Status st = FinishMutation(ctx, m, repository::MutationStatus::kSkipped,
                                       m.provider_record_id, reason);
            !st) {
          return Fail(st.error());
        }
      }
      handled = true;
      continue;
    }

    auto adapter = deps_.adapters->Provider(ctx, zone->provider_id);
    if (!adapter) {
      return Fail(
          adapter.error().Wrap(fmt::format("load DNS provider for mutation recovery {}", Q(m.id))));
    }
    auto records = (*adapter)->ListRecords(ctx, zone->name);
    if (!records) {
      return Fail(
          records.error().Wrap(fmt::format("load DNS records for mutation recovery {}", Q(m.id))));
    }

    Status st = Ok();
    switch (m.action) {
      case ActionKind::kCreate:
        st = RecoverCreate(ctx, *zone, **adapter, *records, plans, m, run);
        break;
      case ActionKind::kDelete:
        if (WantedAgain(plans, m)) {
          // Wanted again: the record stays and leaves the Safe Delete lifecycle.
          if (Status cleared = deps_.managed->ClearSafeDeleteState(ctx, m.managed_record_id);
              !cleared) {
            return Fail(cleared.error().Wrap(
                fmt::format("clear Safe Delete state for mutation {}", Q(m.id))));
          }
          st = FinishMutation(ctx, m, repository::MutationStatus::kSkipped, m.provider_record_id,
                              "record is desired again");
        } else {
          st = RecoverDelete(ctx, *zone, **adapter, *records, m, run);
        }
        break;
      case ActionKind::kUpdate:
        st = RecoverUpdate(ctx, *zone, **adapter, *records, plans, m, run);
        break;
      case ActionKind::kNoop:
      case ActionKind::kConflict:
        // The journal holds only changes; a stored row may still say otherwise.
        st = Fail(fmt::format("unsupported reconcile mutation {}", Q(ToString(m.action))));
        break;
    }
    if (!st) return Fail(st.error());
    handled = true;
  }
  return handled;
}

Result<bool> Engine::CreateNotListedYet(const Context& ctx, const std::vector<ZonePreview>& plans,
                                        const ReconcileMutation& m, Time now) {
  if (m.action != ActionKind::kCreate || !m.started_at ||
      now - *m.started_at >= kCreateListingDelay) {
    return false;
  }
  auto zone = deps_.zones->Get(ctx, m.zone_id);
  if (!zone) {
    return Fail(
        zone.error().Wrap(fmt::format("load DNS zone {} for mutation recovery", Q(m.zone_id))));
  }
  auto adapter = deps_.adapters->Provider(ctx, zone->provider_id);
  if (!adapter) {
    return Fail(
        adapter.error().Wrap(fmt::format("load DNS provider for mutation recovery {}", Q(m.id))));
  }
  auto records = (*adapter)->ListRecords(ctx, zone->name);
  if (!records) {
    return Fail(
        records.error().Wrap(fmt::format("load DNS records for mutation recovery {}", Q(m.id))));
  }
  return TraceCreate(*records, (*adapter)->KeepsMarkers(), plans, m).found.empty();
}

// A mutation that is no longer wanted, whose change may nevertheless have
// reached the provider: any ownership already achieved there is recorded, so
// the record follows the Safe Delete lifecycle instead of being orphaned.
// True when the mutation was finished here.
Result<bool> Engine::RecoverAppliedStale(const Context& ctx, const dnszone::Zone& zone,
                                         const std::vector<ZonePreview>& plans,
                                         const ReconcileMutation& m, Run&) {
  if (m.action == ActionKind::kDelete) return false;
  auto adapter = deps_.adapters->Provider(ctx, zone.provider_id);
  if (!adapter) {
    return Fail(adapter.error().Wrap(
        fmt::format("load DNS provider for stale mutation recovery {}", Q(m.id))));
  }
  auto records = (*adapter)->ListRecords(ctx, zone.name);
  if (!records) {
    return Fail(records.error().Wrap(
        fmt::format("load DNS records for stale mutation recovery {}", Q(m.id))));
  }

  const provider::Record* arrived = nullptr;
  if (m.action == ActionKind::kCreate) {
    const CreateTrace trace = TraceCreate(*records, (*adapter)->KeepsMarkers(), plans, m);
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
    const provider::Record* found = FindUpdated(*records, plans, m);
    if (found != nullptr && SameAsMutation(*found, m, **adapter)) arrived = found;
  }
  if (arrived == nullptr) return false;

  const dnsrecord::ManagedRecord managed = ManagedForMutation(m, *arrived);
  Status written = m.action == ActionKind::kCreate ? deps_.managed->Ensure(ctx, managed)
                                                   : deps_.managed->Update(ctx, managed);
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

Status Engine::RecoverCreate(const Context& ctx, const dnszone::Zone& zone,
                             provider::Provider& adapter,
                             const std::vector<provider::Record>& records,
                             const std::vector<ZonePreview>& plans, const ReconcileMutation& m,
                             Run& run) {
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
    if (Fault(FaultPoint::kRecoveryAfterProviderCall, run)) {
      return Fail("run abandoned after the recovery's provider call");
    }
    created = std::move(*made);
  }
  if (Status st = deps_.managed->Ensure(ctx, ManagedForMutation(m, created)); !st) {
    return Fail(
        st.error().Wrap(fmt::format("recover managed DNS record for mutation {}", Q(m.id))));
  }
  return FinishMutation(ctx, m, repository::MutationStatus::kSucceeded, created.id, "");
}

Status Engine::RecoverUpdate(const Context& ctx, const dnszone::Zone& zone,
                             provider::Provider& adapter,
                             const std::vector<provider::Record>& records,
                             const std::vector<ZonePreview>& plans, const ReconcileMutation& m,
                             Run& run) {
  const provider::Record* found = FindUpdated(records, plans, m);
  if (found == nullptr) {
    if (Status st = deps_.managed->DeleteIfExists(ctx, m.managed_record_id); !st) {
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
    if (Fault(FaultPoint::kRecoveryAfterProviderCall, run)) {
      return Fail("run abandoned after the recovery's provider call");
    }
  }
  if (Status st = deps_.managed->Update(ctx, ManagedForMutation(m, record)); !st) {
    return Fail(
        st.error().Wrap(fmt::format("recover managed DNS record for mutation {}", Q(m.id))));
  }
  return FinishMutation(ctx, m, repository::MutationStatus::kSucceeded, record.id, "");
}

Status Engine::RecoverDelete(const Context& ctx, const dnszone::Zone& zone,
                             provider::Provider& adapter,
                             const std::vector<provider::Record>& records,
                             const ReconcileMutation& m, Run& run) {
  if (const provider::Record* found = FindByID(records, m.provider_record_id); found != nullptr) {
    if (Status st = StartMutation(ctx, m); !st) return st;
    if (Status st = adapter.DeleteRecord(ctx, zone.name, *found);
        !st && !apperror::IsKind(st.error(), apperror::kNotFound)) {
      // Absent at the provider counts as deleted.
      return Fail(FinishRecoveryProviderError(ctx, m, st.error()));
    }
    if (Fault(FaultPoint::kRecoveryAfterProviderCall, run)) {
      return Fail("run abandoned after the recovery's provider call");
    }
  }
  if (Status st = deps_.managed->DeleteIfExists(ctx, m.managed_record_id); !st) {
    return Fail(st.error().Wrap(
        fmt::format("recover managed DNS record deletion for mutation {}", Q(m.id))));
  }
  return FinishMutation(ctx, m, repository::MutationStatus::kSucceeded, m.provider_record_id, "");
}

Status Engine::StartMutation(const Context& ctx, const ReconcileMutation& m) {
  if (Status st = deps_.runs->StartMutation(ctx, m.id, deps_.clock->Now()); !st) {
    return Fail(st.error().Wrap(fmt::format("start reconcile mutation {}", Q(m.id))));
  }
  return Ok();
}

Status Engine::FinishMutation(const Context& ctx, const ReconcileMutation& m,
                              repository::MutationStatus status,
                              std::string_view provider_record_id, std::string_view error) {
  if (Status st = deps_.runs->FinishMutation(ctx, m.id, status, provider_record_id,
                                             deps_.clock->Now(), error);
      !st) {
    return Fail(st.error().Wrap(fmt::format("finish reconcile mutation {}", Q(m.id))));
  }
  return Ok();
}

Error Engine::FinishRecoveryProviderError(const Context& ctx, const ReconcileMutation& m,
                                          const Error& err) {
  // The entry stays unfinished under this run's claim, with the error.
  if (Status st = deps_.runs->RecordMutationError(ctx, m.id, apperror::DetailText(err)); !st) {
    return st.error();
  }
  return err.Wrap(fmt::format("recover DNS mutation {}", Q(m.id)));
}

dnsrecord::ManagedRecord Engine::ManagedForMutation(const ReconcileMutation& m,
                                                    const provider::Record& record) const {
  const Time now = deps_.clock->Now();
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
