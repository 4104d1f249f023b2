/*
 * Moves unwanted managed records towards deletion by rewriting their noop actions in the plans.
 * The step is chosen from the stale and pending times loaded with the plan, not from marks written
 * during the pass, so one call moves a record by one step at most. The marks must be stored and
 * the plans loaded again before the next step can follow.
 */
#include "service/reconcile/safe_delete.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/core/quote.hpp"

namespace brivel::reconcile {

namespace {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::Time;

// The retained noops of the planner: no desired record, a managed record
// with its ID.
bool Retained(const Action& a) {
  // The record ID is required because the marks are stored under it. Held actions are left as the
  // planner made them.
  return !a.held && a.kind == ActionKind::kNoop && !a.desired && a.actual && a.actual->managed &&
         !a.actual->managed_record_id.empty();
}

}  // namespace

Result<SafeDelete::Advanced> SafeDelete::Advance(const Context& ctx, std::vector<ZonePreview> zones,
                                                 const std::vector<std::string>& verified,
                                                 bool write_marks) const {
  const Time now = clock_.Now();
  Advanced out;
  for (ZonePreview& zone : zones) {
    for (Action& action : zone.plan.actions) {
      if (!Retained(action)) continue;
      const dnsrecord::ActualRecord& actual = *action.actual;
      Time reference = now;
      if (actual.requires_source_verification) {
        // Without the missing time the grace period has no start, and without the source ID there
        // is nothing to look up, so the whole pass fails.
        if (!actual.owner_missing_since || actual.source_id.empty()) {
          return Fail("source-verified removal lacks source state");
        }
        // An unverified source leaves the action a noop with its old reason, even when the grace
        // period is over.
        if (std::ranges::find(verified, actual.source_id) == verified.end()) continue;
        // The stale time dates from when the node went missing.
        reference = *actual.owner_missing_since;
      }
      if (!actual.stale_at) {
        if (write_marks) {
          // If the node went missing three days ago and the grace period is one day, the stored
          // stale time is already past it, and the next pass can go straight to the pending mark.
          if (Status st = managed_.SetSafeDeleteState(ctx, actual.managed_record_id, reference,
                                                      std::nullopt);
              !st) {
            return Fail(st.error().Wrap(fmt::format("mark managed DNS record {} stale",
                                                    platform::Quote(actual.managed_record_id))));
          }
          out.marked = true;
        }
        // Set without `write_marks` as well: the plan then shows the step while nothing is stored.
        action.reason = "managed record is stale after removal from desired state";
      } else if (now < *actual.stale_at + grace_period_) {
        // Stale since 10:00 with one hour of grace, a record still waits at 10:59 and moves on at
        // 11:00.
        action.reason = "managed record is within the Safe Delete grace period";
      } else if (actual.pending_delete_at) {
        // Reached only if an earlier pass stored the pending mark; the end of the grace period
        // alone never deletes.
        action.kind = ActionKind::kDelete;
        action.delete_eligible = true;
        action.reason = "managed record completed the Safe Delete lifecycle";
      } else {
        if (write_marks) {
          // The call takes both times, so the loaded stale time is passed back unchanged.
          if (Status st =
                  managed_.SetSafeDeleteState(ctx, actual.managed_record_id, *actual.stale_at, now);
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

}  // namespace brivel::reconcile
