#include "service/reconcile/forced_delete.hpp"

#include <algorithm>
#include <utility>

#include "apperror/apperror.hpp"
#include "platform/core/try.hpp"

namespace brivel::reconcile {

namespace {

using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Status;

// Refuses the deletion while the record is still in use or its zone blocked.
Status Deletable(const dnsrecord::ManagedRecord& record, std::string_view zone_id,
                 const std::vector<ZonePreview>& plans) {
  if (!record.deletion_requested_at && !record.stale_at && !record.pending_delete_at) {
    return Fail(apperror::New(apperror::kConflict,
                              "stop parsing or disable the DNS record before forcing deletion"));
  }
  for (const ZonePreview& zone : plans) {
    if (zone.zone_id != zone_id) continue;
    if (zone.plan.blocked) {
      return Fail(
          apperror::New(apperror::kConflict,
                        "DNS zone has conflicts that must be resolved before forcing deletion"));
    }
    for (const Action& a : zone.plan.actions) {
      if (a.desired && a.desired->owner == record.owner && a.desired->name == record.name &&
          a.desired->type == record.type) {
        return Fail(
            apperror::New(apperror::kConflict, "managed DNS record is still enabled and desired"));
      }
    }
  }
  return Ok();
}

}  // namespace

Status ForcedDelete::Apply(const Context& ctx, std::string_view zone_id, std::string_view record_id,
                           const std::vector<ZonePreview>& plans, RunState& run) const {
  auto record = reader_.GetByZone(ctx, zone_id, record_id);
  if (!record) return Fail(record.error());
  if (Status st = Deletable(*record, zone_id, plans); !st) return st;

  BRIVEL_TRY(auto zone, state_.Zone(ctx, zone_id, ""));
  BRIVEL_TRY(auto listed, state_.Records(ctx, zone, ""));

  Action action;
  action.kind = ActionKind::kDelete;
  action.delete_eligible = true;
  action.reason = "operator forced deletion after parsing was stopped";
  action.name = record->name;
  action.type = record->type;
  action.value = record->value;
  action.owner = record->owner;

  const auto present = std::ranges::find_if(listed.records, [&](const provider::Record& r) {
    return r.id == record->provider_record_id;
  });
  if (present != listed.records.end()) {
    dnsrecord::ActualRecord actual;
    actual.record = *present;
    actual.managed = true;
    actual.managed_record_id = record->id;
    actual.owner = record->owner;
    actual.stale_at = record->stale_at;
    actual.pending_delete_at = record->pending_delete_at;
    actual.source_id = record->source_id;
    action.actual = std::move(actual);
    return applier_.ApplyAction(ctx, zone, *listed.adapter, action, run);
  }

  // Removed by hand already: only the ownership is left to retire.
  if (Status st = managed_.DeleteIfExists(ctx, record->id); !st) return st;
  ++run.result.deleted_count;
  recorder_.AuditDNS(ctx, run, zone.id, action, repository::ActionResult::kSucceeded);
  if (Status st = recorder_.RecordRow(ctx, run, zone.id, action, record->provider_record_id,
                                      repository::ActionResult::kSucceeded,
                                      "provider record was already absent",
                                      std::chrono::nanoseconds::zero(), /*batch=*/false);
      !st) {
    ++run.result.error_count;
    return st;
  }
  return Ok();
}

}  // namespace brivel::reconcile
