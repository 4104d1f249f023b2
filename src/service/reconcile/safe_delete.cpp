// Safe Delete: the planner never deletes; a managed record that no owner
// wants any more is retained, and this pass turns it into a delete only
// after it has been unwanted for a whole grace period, in three recorded
// steps (stale, pending deletion, delete). A record whose node vanished from
// its source advances only in runs that follow a successful sync of that
// source. An operator may also force the deletion of one managed record.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/core/quote.hpp"
#include "service/reconcile/engine.hpp"
#include "service/reconcile/engine_internal.hpp"

namespace brivel::reconcile {

namespace {

using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Time;

// The retained noops of the planner: no desired record, a managed record
// with its ID.
bool Retained(const Action& a) {
  return !a.held && a.kind == kActionNoop && !a.desired && a.actual && a.actual->managed &&
         !a.actual->managed_record_id.empty();
}

}  // namespace

Result<Engine::SafeDeleted> Engine::SafeDeletePlan(const Context& ctx,
                                                   std::vector<ZonePreview> zones,
                                                   const std::vector<std::string>& verified,
                                                   bool write_marks) {
  const Time now = deps_.clock->Now();
  SafeDeleted out;
  for (ZonePreview& zone : zones) {
    for (Action& action : zone.plan.actions) {
      if (!Retained(action)) continue;
      const dnsrecord::ActualRecord& actual = *action.actual;
      Time reference = now;
      if (actual.requires_source_verification) {
        if (!actual.owner_missing_since || actual.source_id.empty()) {
          return Fail("source-verified removal lacks source state");
        }
        if (std::ranges::find(verified, actual.source_id) == verified.end()) continue;
        // The stale time dates from when the node went missing.
        reference = *actual.owner_missing_since;
      }
      if (!actual.stale_at) {
        if (write_marks) {
          if (Status st = deps_.managed->SetSafeDeleteState(ctx, actual.managed_record_id,
                                                            reference, std::nullopt);
              !st) {
            return Fail(st.error().Wrap(fmt::format("mark managed DNS record {} stale",
                                                    platform::Quote(actual.managed_record_id))));
          }
          out.marked = true;
        }
        action.reason = "managed record is stale after removal from desired state";
      } else if (now < *actual.stale_at + options_.grace_period) {
        action.reason = "managed record is within the Safe Delete grace period";
      } else if (actual.pending_delete_at) {
        action.kind = std::string(kActionDelete);
        action.delete_eligible = true;
        action.reason = "managed record completed the Safe Delete lifecycle";
      } else {
        if (write_marks) {
          if (Status st = deps_.managed->SetSafeDeleteState(ctx, actual.managed_record_id,
                                                            *actual.stale_at, now);
              !st) {
            return Fail(st.error().Wrap(fmt::format("mark managed DNS record {} pending deletion",
                                                    platform::Quote(actual.managed_record_id))));
          }
          out.marked = true;
        }
        action.reason = "managed record is pending deletion after the Safe Delete grace period";
      }
    }
  }
  out.zones = std::move(zones);
  return out;
}

Status Engine::ApplyForcedDelete(const Context& ctx, const Inputs& inputs,
                                 const std::vector<ZonePreview>& plans, Run& run) {
  if (!deps_.reader) return Fail("managed DNS record reader is not configured");
  auto record = deps_.reader->GetByZone(ctx, inputs.force_zone_id, inputs.force_record_id);
  if (!record) return Fail(record.error());
  if (!record->deletion_requested_at && !record->stale_at && !record->pending_delete_at) {
    return Fail(apperror::New(apperror::kConflict,
                              "stop parsing or disable the DNS record before forcing deletion"));
  }
  for (const ZonePreview& zone : plans) {
    if (zone.zone_id != inputs.force_zone_id) continue;
    if (zone.plan.blocked) {
      return Fail(
          apperror::New(apperror::kConflict,
                        "DNS zone has conflicts that must be resolved before forcing deletion"));
    }
    for (const Action& a : zone.plan.actions) {
      if (a.desired && a.desired->owner == record->owner && a.desired->name == record->name &&
          a.desired->type == record->type) {
        return Fail(
            apperror::New(apperror::kConflict, "managed DNS record is still enabled and desired"));
      }
    }
  }

  auto zone = deps_.zones->Get(ctx, inputs.force_zone_id);
  if (!zone) return Fail(zone.error());
  auto adapter = deps_.adapters->Provider(ctx, zone->provider_id);
  if (!adapter) return Fail(adapter.error());
  auto records = (*adapter)->ListRecords(ctx, zone->name);
  if (!records) return Fail(records.error());

  Action action;
  action.kind = std::string(kActionDelete);
  action.delete_eligible = true;
  action.reason = "operator forced deletion after parsing was stopped";
  action.name = record->name;
  action.type = record->type;
  action.value = record->value;
  action.owner = record->owner;

  const auto present = std::ranges::find_if(
      *records, [&](const provider::Record& r) { return r.id == record->provider_record_id; });
  if (present != records->end()) {
    dnsrecord::ActualRecord actual;
    actual.record = *present;
    actual.managed = true;
    actual.managed_record_id = record->id;
    actual.owner = record->owner;
    actual.stale_at = record->stale_at;
    actual.pending_delete_at = record->pending_delete_at;
    actual.source_id = record->source_id;
    action.actual = std::move(actual);
    return ApplyAction(ctx, *zone, **adapter, action, run);
  }

  // Removed by hand already: only the ownership is left to retire.
  if (Status st = deps_.managed->DeleteIfExists(ctx, record->id); !st) return st;
  ++run.result.deleted_count;
  AuditDNS(ctx, run, zone->id, action, repository::kResultSucceeded);
  if (Status st = RecordRow(ctx, run, zone->id, action, record->provider_record_id,
                            repository::kResultSucceeded, "provider record was already absent",
                            std::chrono::nanoseconds::zero(), /*batch=*/false);
      !st) {
    ++run.result.error_count;
    return st;
  }
  return Ok();
}

}  // namespace brivel::reconcile
