/*
 * Carries out planned actions and keeps the mutation journal, the managed-record rows and the
 * run's action rows in step with the provider. ApplyZone walks a zone's plan and hands actions to
 * ApplyAction, which journals a change, lets Mutate call the provider and write the managed
 * record, and ends in Failed or Succeeded. That order matters: a stop between two steps leaves an
 * unfinished journal entry from which recovery can go on. Counters and the abandoned flag travel
 * in the RunState shared by the steps. Block is the other way through a plan and never reaches the
 * provider.
 */
#include "service/reconcile/applier.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/core/ids.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/try.hpp"
#include "service/reconcile/written_id.hpp"

namespace brivel::reconcile {

namespace {

using dnsrecord::ManagedRecord;
using dnsrecord::OwnerRef;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Time;
using repository::ReconcileMutation;

// Block stores this instead of the action's own reason when a planned delete is not
// delete_eligible.
constexpr std::string_view kDeleteUnauthorised =
    "Safe Delete lifecycle has not authorized this deletion";

// Reason of a create held back behind an earlier create not listed yet.
constexpr std::string_view kReasonCreateNotListedYet =
    "an earlier create of this record is not listed by the provider yet";

// Decides which actions get a journal entry and which may raise confirmed_count. A new kind that
// alters provider records has to return true here, or it would be sent without a journal entry.
bool IsChange(ActionKind kind) {
  switch (kind) {
    case ActionKind::kCreate:
    case ActionKind::kUpdate:
    case ActionKind::kDelete:
      return true;
    case ActionKind::kNoop:
    case ActionKind::kConflict:
      return false;
  }
  // Reached only by a value outside the enumerators, which is then treated as no change.
  return false;
}

// Whether `action` is a create of an owner slot whose earlier create recovery
// left unfinished because the provider does not list it yet.
bool HeldBack(const std::vector<ReconcileMutation>& held, std::string_view zone_id,
              const Action& action) {
  // The match is on zone, owner and record type, not on name or value, so a create whose desired
  // value has changed since the earlier attempt is still held back.
  if (action.kind != ActionKind::kCreate || !action.desired) return false;
  return std::ranges::any_of(held, [&](const ReconcileMutation& m) {
    return m.zone_id == zone_id && m.owner == action.desired->owner &&
           m.record_type == action.desired->type;
  });
}

// The journal entry of a change, not yet stored.
Result<ReconcileMutation> Journal(const dnszone::Zone& zone, const Action& action,
                                  std::string_view run_id, Time start) {
  // Fails before anything is stored when the action lacks what its kind needs; ApplyAction then
  // returns at once, with no action row and no provider call.
  ReconcileMutation m;
  m.id = platform::NewID();
  m.run_id = std::string(run_id);
  m.zone_id = zone.id;
  m.action = action.kind;
  m.record_name = action.name;
  m.record_type = action.type;
  m.record_value = action.value;
  m.created_at = start;
  m.status = repository::MutationStatus::kPending;
  switch (action.kind) {
    case ActionKind::kCreate:
      if (!action.desired) return Fail("create action has no desired record");
      m.owner = action.desired->owner;
      // When the plan knows a managed row whose provider record is missing, the new record takes
      // over that row's ID instead of getting a second row. Either way the ID is fixed here,
      // before the provider call, so the journal already names the row that Create will write.
      m.managed_record_id = action.missing ? action.missing->id : platform::NewID();
      m.record_ttl = action.desired->ttl;
      // The entry's own ID doubles as the marker, which Create sends along with the record and so
      // ties the two together.
      m.marker = m.id;
      break;
    case ActionKind::kUpdate:
      if (!action.desired || !action.actual || !action.actual->managed) {
        return Fail("update action lacks a managed record");
      }
      m.owner = action.desired->owner;
      m.managed_record_id = action.actual->managed_record_id;
      // This is the provider's ID before the change. The update may yield a different one, which
      // reaches the journal through FinishMutation.
      m.provider_record_id = action.actual->record.id;
      m.record_ttl = action.desired->ttl;
      break;
    case ActionKind::kDelete:
      // An unmanaged record, one without a managed row ID or one with an invalid owner is refused
      // even if the plan marks it eligible.
      if (!action.delete_eligible || !action.actual || !action.actual->managed ||
          action.actual->managed_record_id.empty() || !action.actual->owner.Validate()) {
        return Fail("delete action lacks Safe Delete authorization");
      }
      m.owner = action.actual->owner;
      m.managed_record_id = action.actual->managed_record_id;
      m.provider_record_id = action.actual->record.id;
      // A delete has no desired record to go by, so the TTL and the source details come from the
      // record as it stands at the provider.
      m.record_ttl = action.actual->record.ttl;
      m.source_id = action.actual->source_id;
      m.requires_source_verification = action.actual->requires_source_verification;
      break;
    case ActionKind::kNoop:
    case ActionKind::kConflict:
      break;  // not changes: IsChange keeps them out of the journal
  }
  return m;
}

// Builds the row stored after a successful provider call, which is why applied and seen times are
// both `now`. Fields not set here keep their defaults.
ManagedRecord Managed(const dnszone::Zone& zone, Time now, std::string id, OwnerRef owner,
                      std::string provider_record_id, std::string name, std::string type,
                      std::string value) {
  ManagedRecord m;
  m.id = std::move(id);
  m.owner = std::move(owner);
  m.zone_id = zone.id;
  m.provider_record_id = std::move(provider_record_id);
  m.name = std::move(name);
  m.type = std::move(type);
  m.value = std::move(value);
  m.last_applied_at = now;
  m.last_seen_at = now;
  return m;
}

}  // namespace

Status Applier::Block(const Context& ctx, const std::vector<ZonePreview>& zones,
                      RunState& run) const {
  // Set before any row is written, so an early return below still leaves the run marked as
  // blocked.
  run.result.status = repository::RunStatus::kBlocked;
  for (const ZonePreview& zone_plan : zones) {
    auto zone = state_.Zone(ctx, zone_plan.zone_id, "");  // only for the log line
    // A zone that cannot be loaded only costs the log lines; its rows and counters are still
    // handled.
    const dnszone::Zone* logged = zone ? &*zone : nullptr;
    for (const Action& action : zone_plan.plan.actions) {
      const std::string_view reason = action.kind == ActionKind::kDelete && !action.delete_eligible
                                          ? kDeleteUnauthorised
                                          : std::string_view(action.reason);
      // Rows are batched across all zones, and the FlushRows after the loops writes those still
      // held.
      if (Status st = recorder_.RecordRow(ctx, run, zone_plan.zone_id, action, "",
                                          repository::ActionResult::kSkipped, reason,
                                          std::chrono::nanoseconds::zero(), /*batch=*/true);
          !st) {
        ++run.result.error_count;
        return st;
      }
      if (logged != nullptr) {
        recorder_.LogOperation(run, logged, action, repository::ActionResult::kSkipped, reason,
                               std::chrono::nanoseconds::zero());
      }
      // Only conflicts and noops are counted: a plan with one conflict, two noops and three
      // creates gives conflict_count 1 and noop_count 2, and the creates raise no counter.
      if (action.kind == ActionKind::kConflict) ++run.result.conflict_count;
      // The record would not have changed, blocked or not.
      if (action.kind == ActionKind::kNoop) ++run.result.noop_count;
    }
    recorder_.LogZone(run, zone_plan.zone_id);
  }
  if (Status st = recorder_.FlushRows(ctx, run); !st) {
    ++run.result.error_count;
    return st;
  }
  // Being blocked is an outcome, not an error: the caller learns of it from the run status.
  return Ok();
}

Status Applier::ApplyZone(const Context& ctx, const ZonePreview& zone_plan, RunState& run) const {
  // Zone and adapter are loaded before the first action, so a failure in either returns with
  // nothing journalled, sent or batched for this zone.
  auto zone = state_.Zone(ctx, zone_plan.zone_id, "reconcile");
  if (!zone) {
    ++run.result.error_count;
    return Fail(zone.error());
  }
  auto adapter =
      state_.Adapter(ctx, *zone, fmt::format("zone {}", platform::Quote(zone_plan.zone_id)));
  if (!adapter) {
    ++run.result.error_count;
    return Fail(adapter.error());
  }
  // Holds the error that stopped the loop. The loop breaks instead of returning so that the flush
  // and the zone's log line below still happen.
  Status result = Ok();
  for (const Action& action : zone_plan.plan.actions) {
    // Checked before each action, so that a failed renewal stops the zone before the next change
    // is sent.
    if (Status st = recorder_.RenewLeaseIfDue(ctx, run); !st) {
      ++run.result.error_count;
      result = st;
      break;
    }
    if (HeldBack(run.held_creates, zone_plan.zone_id, action)) {
      // Sending it would duplicate the earlier create once that is listed.
      if (Status st = recorder_.RecordRow(
              ctx, run, zone_plan.zone_id, action, "", repository::ActionResult::kSkipped,
              kReasonCreateNotListedYet, std::chrono::nanoseconds::zero(), /*batch=*/true);
          !st) {
        ++run.result.error_count;
        result = st;
        break;
      }
      recorder_.LogOperation(run, &*zone, action, repository::ActionResult::kSkipped,
                             kReasonCreateNotListedYet, std::chrono::nanoseconds::zero());
      // A held create does not stop the zone; the actions after it are still applied.
      continue;
    }
    // ApplyAction counts its own failures, so error_count is not raised again here.
    if (Status st = ApplyAction(ctx, *zone, **adapter, action, run); !st) {
      result = st;
      break;
    }
  }
  // Rows held back for a batch are written on every way out of the zone.
  if (run.abandoned) return result;
  // The first error wins: a failed flush is counted in any case but becomes the result only when
  // the loop ended well. An abandoned run has returned above and keeps its stored state as it was
  // at the fault point.
  if (Status flushed = recorder_.FlushRows(ctx, run); !flushed) {
    ++run.result.error_count;
    if (result) result = flushed;
  }
  recorder_.LogZone(run, zone_plan.zone_id);
  return result;
}

// A refused TTL skips both the journal and Mutate and goes straight to Failed, which still writes
// the log line, the audit event and the action row. A failure to build or store the journal entry
// returns early without them.
Status Applier::ApplyAction(const Context& ctx, const dnszone::Zone& zone,
                            provider::Provider& adapter, const Action& action,
                            RunState& run) const {
  const Time start = clock_.Now();

  // A TTL the provider cannot store fails the action before anything is
  // journalled or sent.
  std::optional<Error> refused;
  if ((action.kind == ActionKind::kCreate || action.kind == ActionKind::kUpdate) &&
      action.desired) {
    if (auto ttl = adapter.EffectiveTTL(action.desired->ttl); !ttl) refused = ttl.error();
  }

  // The journal entry: stored before anything is sent, so that a change the
  // provider made is never lost to a crash.
  std::optional<ReconcileMutation> mutation;
  if (IsChange(action.kind) && !refused) {
    auto journal = Journal(zone, action, run.result.id, start);
    if (!journal) {
      ++run.result.error_count;
      return Fail(journal.error());
    }
    // Without a stored entry nothing is sent, because a crash after the call would leave no trace
    // of the change.
    if (Status st = runs_.CreateMutation(ctx, *journal, clock_.Now()); !st) {
      ++run.result.error_count;
      return Fail(st.error().Wrap("create reconcile mutation"));
    }
    mutation = std::move(*journal);
    if (run.Abandon(FaultPoint::kAfterJournal)) {
      return Fail("run abandoned after the journal entry");
    }
  }

  // What follows the provider call records what already happened: it gets
  // its own budget, so a run cancelled at shut-down still writes it.
  auto [bookkeeping, cancel_bookkeeping] =
      platform::WithTimeout(platform::Detached(ctx), kFinishBudget);
  platform::CancelOnExit release_bookkeeping(cancel_bookkeeping);

  // Null for a noop, a conflict and a refused TTL; Failed and Succeeded then leave the journal
  // alone.
  const ReconcileMutation* journalled = mutation ? &*mutation : nullptr;
  Mutated mutated = refused ? Mutated{"", refused}
                            : Mutate(ctx, bookkeeping, zone, adapter, action, journalled, run);
  // Has to come before the error check: at a fault point Mutate returns a provider record ID
  // without an error, which would otherwise pass for success.
  if (run.abandoned) return Fail("run abandoned during the provider change");
  // Measured from before the journal write, so it covers that, the provider call and the
  // managed-record write.
  const std::chrono::nanoseconds duration = clock_.Now() - start;
  // A provider record ID back from a change means the provider carried it out.
  if (IsChange(action.kind) && !mutated.provider_record_id.empty()) ++run.result.confirmed_count;

  // An error does not rule out a change at the provider. If a create goes through but its managed
  // row cannot be stored, confirmed_count and error_count each rise by one and created_count stays
  // as it was.
  if (mutated.error) {
    return Failed(bookkeeping, zone, action, journalled, mutated, duration, run);
  }
  return Succeeded(bookkeeping, zone, action, journalled, mutated, duration, run);
}

Status Applier::Failed(const Context& bookkeeping, const dnszone::Zone& zone, const Action& action,
                       const ReconcileMutation* mutation, const Mutated& mutated,
                       std::chrono::nanoseconds duration, RunState& run) const {
  const Error& err = *mutated.error;
  const std::string detail = apperror::DetailText(err);
  ++run.result.error_count;
  // The entry stays unfinished, with the error, for recovery.
  if (mutation != nullptr) {
    // If even the error cannot be stored, that failure is returned in place of the action's, no
    // audit event, log line or row follows, and error_count has risen by two.
    if (Status st = runs_.RecordMutationError(bookkeeping, mutation->id, detail); !st) {
      ++run.result.error_count;
      return st;
    }
  }
  recorder_.LogOperation(run, &zone, action, repository::ActionResult::kFailed, detail, duration);
  recorder_.AuditDNS(bookkeeping, run, zone.id, action, repository::ActionResult::kFailed);
  // The ID is empty when the provider call itself failed and filled when a later step did. The row
  // is written at once, not batched.
  if (Status st = recorder_.RecordRow(bookkeeping, run, zone.id, action, mutated.provider_record_id,
                                      repository::ActionResult::kFailed, detail, duration,
                                      /*batch=*/false);
      !st) {
    ++run.result.error_count;
    return st;
  }
  return Fail(err.Wrap(fmt::format("apply {} DNS record {} {}", ToString(action.kind),
                                   platform::Quote(action.name), platform::Quote(action.type))));
}

// Closes the journal entry first and raises the counters last. A return in between leaves the
// kind's counter untouched although the change was made and may already be in confirmed_count.
Status Applier::Succeeded(const Context& bookkeeping, const dnszone::Zone& zone,
                          const Action& action, const ReconcileMutation* mutation,
                          const Mutated& mutated, std::chrono::nanoseconds duration,
                          RunState& run) const {
  RunResult& result = run.result;
  if (mutation != nullptr) {
    // If this write fails the entry stays unfinished, although the provider and the managed row
    // are already up to date, and the action gets no audit event or row.
    if (Status st =
            runs_.FinishMutation(bookkeeping, mutation->id, repository::MutationStatus::kSucceeded,
                                 mutated.provider_record_id, clock_.Now(), "");
        !st) {
      ++result.error_count;
      return Fail(st.error().Wrap(
          fmt::format("finish reconcile mutation {}", platform::Quote(mutation->id))));
    }
  }
  if (action.kind != ActionKind::kNoop && action.kind != ActionKind::kConflict) {
    recorder_.AuditDNS(bookkeeping, run, zone.id, action, repository::ActionResult::kSucceeded);
  }
  recorder_.LogOperation(run, &zone, action, repository::ActionResult::kSucceeded, "", duration);
  // A noop is only counted (RecordRow stores no row for it).
  if (Status st = recorder_.RecordRow(bookkeeping, run, zone.id, action, mutated.provider_record_id,
                                      repository::ActionResult::kSucceeded, "", duration,
                                      /*batch=*/action.kind == ActionKind::kNoop);
      !st) {
    ++result.error_count;
    return st;
  }
  // This fault point lies after the row and before the counter, so the stored rows can be one
  // ahead of the counts.
  if (mutation != nullptr && run.Abandon(FaultPoint::kAfterActionRow)) {
    return Fail("run abandoned after the action row");
  }
  switch (action.kind) {
    case ActionKind::kNoop:
      ++result.noop_count;
      break;
    case ActionKind::kCreate:
      ++result.created_count;
      break;
    case ActionKind::kDelete:
      ++result.deleted_count;
      break;
    case ActionKind::kUpdate:
      ++result.updated_count;
      break;
    case ActionKind::kConflict:
      // Conflicts block their zone, so none is ever applied.
      ++result.conflict_count;
      break;
  }
  return Ok();
}

Applier::Mutated Applier::Mutate(const Context& ctx, const Context& bookkeeping,
                                 const dnszone::Zone& zone, provider::Provider& adapter,
                                 const Action& action, const ReconcileMutation* mutation,
                                 RunState& run) const {
  // Taken once for the whole change, before the provider is called.
  const Time now = clock_.Now();
  switch (action.kind) {
    case ActionKind::kCreate:
      // Create gets the journal entry, not the action, so what is sent is exactly what was
      // journalled.
      return Create(ctx, bookkeeping, zone, adapter, mutation, now, run);
    case ActionKind::kUpdate:
      return Update(ctx, bookkeeping, zone, adapter, action, now, run);
    case ActionKind::kDelete:
      return Delete(ctx, bookkeeping, zone, adapter, action, run);
    case ActionKind::kNoop:
    case ActionKind::kConflict:
      return Keep(ctx, action);
  }
  return {"", std::nullopt};
}

Applier::Mutated Applier::Create(const Context& ctx, const Context& bookkeeping,
                                 const dnszone::Zone& zone, provider::Provider& adapter,
                                 const ReconcileMutation* mutation, Time now, RunState& run) const {
  if (mutation == nullptr) return {"", Error("create action has no journal entry")};
  // The ID is left empty because the record does not exist yet; the one to keep comes back in
  // `created`.
  provider::Record wanted{"",
                          mutation->record_name,
                          mutation->record_type,
                          mutation->record_value,
                          mutation->record_ttl,
                          mutation->marker};
  auto created = adapter.CreateRecord(ctx, zone.name, wanted);
  // No ID is returned, so the create is not counted as confirmed and its journal entry stays open.
  if (!created) return {"", created.error()};
  if (run.Abandon(FaultPoint::kAfterProviderCall)) return {created->id, std::nullopt};
  // The row keeps name, type and value as the provider returned them, whereas Update stores the
  // desired ones.
  Status st = managed_.Ensure(
      bookkeeping, Managed(zone, now, mutation->managed_record_id, mutation->owner, created->id,
                           created->name, created->type, created->value));
  if (!st) return {created->id, st.error().Wrap("persist managed DNS record")};
  // The result can be ignored, as no step follows here; ApplyAction looks at run.abandoned itself.
  run.Abandon(FaultPoint::kAfterManagedWrite);
  return {created->id, std::nullopt};
}

Applier::Mutated Applier::Update(const Context& ctx, const Context& bookkeeping,
                                 const dnszone::Zone& zone, provider::Provider& adapter,
                                 const Action& action, Time now, RunState& run) const {
  if (!action.desired || !action.actual || !action.actual->managed) {
    return {"", Error("update action lacks a managed record")};
  }
  const dnsrecord::DesiredRecord& d = *action.desired;
  // Addresses the record by its current provider ID and, unlike a create, sends an empty marker.
  auto updated = adapter.UpdateRecord(
      ctx, zone.name,
      provider::Record{action.actual->record.id, d.name, d.type, d.value, d.ttl, ""});
  if (!updated) return {"", updated.error()};
  // Services that build IDs from the value give the record a new one.
  const std::string id = WrittenID(*updated, action.actual->record.id);
  if (run.Abandon(FaultPoint::kAfterProviderCall)) return {id, std::nullopt};
  // The managed row keeps its own ID and owner slot, while its provider record ID follows the one
  // just written.
  Status st = managed_.Update(bookkeeping, Managed(zone, now, action.actual->managed_record_id,
                                                   d.owner, id, d.name, d.type, d.value));
  if (!st) return {id, st.error().Wrap("persist managed DNS record")};
  run.Abandon(FaultPoint::kAfterManagedWrite);
  return {id, std::nullopt};
}

Applier::Mutated Applier::Delete(const Context& ctx, const Context& bookkeeping,
                                 const dnszone::Zone& zone, provider::Provider& adapter,
                                 const Action& action, RunState& run) const {
  // Repeats Journal's conditions, apart from the owner check, directly before the call, so that
  // this method never depends on its caller for the authorization.
  if (!action.delete_eligible || !action.actual || !action.actual->managed ||
      action.actual->managed_record_id.empty()) {
    return {"", Error("delete action lacks Safe Delete authorization")};
  }
  const std::string& id = action.actual->record.id;
  if (Status deleted = adapter.DeleteRecord(ctx, zone.name, action.actual->record);
      !deleted && !apperror::IsKind(deleted.error(), apperror::kNotFound)) {
    // Absent at the provider counts as deleted: a repeated delete settles.
    return {"", deleted.error()};
  }
  if (run.Abandon(FaultPoint::kAfterProviderCall)) return {id, std::nullopt};
  // The row goes only after the provider has let go of the record. The other way round, a failed
  // provider call would leave a record there that no row claims.
  if (Status st = managed_.DeleteIfExists(bookkeeping, action.actual->managed_record_id); !st) {
    return {id, st.error().Wrap("delete managed DNS record")};
  }
  run.Abandon(FaultPoint::kAfterManagedWrite);
  return {id, std::nullopt};
}

// Handles noops without calling the provider; any write is local and runs under the run's own
// context, not the bookkeeping one. The ID it returns never raises confirmed_count, because
// IsChange is false for these kinds.
Applier::Mutated Applier::Keep(const Context& ctx, const Action& action) const {
  if (action.missing) {
    // The provider record is gone and so is the reason to own it.
    if (Status st = managed_.Delete(ctx, action.missing->id); !st) {
      return {"", st.error().Wrap("retire missing managed DNS record")};
    }
    return {action.missing->provider_record_id, std::nullopt};
  }
  // Empty when the plan has no provider record for the action.
  const std::string id = action.actual ? action.actual->record.id : std::string();
  // Writes only when a Safe Delete mark is set, so an ordinary noop costs no store access here.
  if (action.desired && action.actual && action.actual->managed &&
      (action.actual->stale_at || action.actual->pending_delete_at)) {
    // Wanted again: the record leaves the Safe Delete lifecycle.
    if (Status st = managed_.ClearSafeDeleteState(ctx, action.actual->managed_record_id); !st) {
      return {"", st.error().Wrap("clear managed DNS record Safe Delete state")};
    }
  }
  return {id, std::nullopt};
}

}  // namespace brivel::reconcile
