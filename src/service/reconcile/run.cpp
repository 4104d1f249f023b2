/*
 * Keeps a run's records while it works and closes them at its end. The recorder holds no state of
 * a run: the tally, the queue of rows and the last renewal time all live in the RunState passed to
 * each call. RecordRow adds an action to the zone tally and then drops, queues or writes its row;
 * FlushRows empties the queue, and LogZone prints the tally and resets it. Finish does neither of
 * these, so queued rows must be flushed and the last zone logged before it is called.
 */
#include "service/reconcile/run.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/core/ids.hpp"
#include "platform/core/quote.hpp"

namespace brivel::reconcile {

namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;
using platform::Time;

// Skipped action rows carry no durability promise: they are written
// together, at most this many per transaction.
constexpr std::size_t kRowBatch = 512;

// The cast cuts off towards zero: 1,999,999 ns is reported as 1 ms.
std::int64_t Milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Raises exactly one counter per call, and the order of the tests picks it. A failed conflict is
// one error and no conflict; a skipped create is one skipped and not a create.
void Count(ZoneCounts& counts, ActionKind kind, repository::ActionResult result) {
  if (result == repository::ActionResult::kFailed) {
    ++counts.errors;
    return;
  }
  switch (kind) {
    case ActionKind::kConflict:
      ++counts.conflicts;
      return;
    case ActionKind::kNoop:
      ++counts.noop;
      return;
    case ActionKind::kCreate:
    case ActionKind::kUpdate:
    case ActionKind::kDelete:
      // Only the three change kinds get past the switch, because only for them does it matter
      // whether the change was skipped or made.
      break;
  }
  if (result == repository::ActionResult::kSkipped) {
    ++counts.skipped;
  } else if (kind == ActionKind::kCreate) {
    ++counts.created;
  } else if (kind == ActionKind::kUpdate) {
    ++counts.updated;
  } else {
    ++counts.deleted;
  }
}

}  // namespace

Status RunRecorder::RenewLease(const Context& ctx, RunState& run) const {
  // The time is read before the store call and used for both the lease and last_renewal, so a slow
  // write makes the lease look older to RenewLeaseIfDue, not fresher.
  const Time now = clock_.Now();
  if (Status st = runs_.RenewLease(ctx, run.result.id, now + kRunLease); !st) {
    return Fail(st.error().Wrap(
        fmt::format("renew reconcile run {} lease", platform::Quote(run.result.id))));
  }
  // Reached only after a successful write. After a failure the old time stays, so the next
  // RenewLeaseIfDue finds the lease still due and tries again.
  run.last_renewal = now;
  return Ok();
}

Status RunRecorder::RenewLeaseIfDue(const Context& ctx, RunState& run) const {
  // Nothing renews in the background: the lease is extended only when this is called, so long work
  // has to call it between its steps.
  if (clock_.Now() - run.last_renewal > kLeaseRenewal) return RenewLease(ctx, run);
  return Ok();
}

Status RunRecorder::RecordRow(const Context& ctx, RunState& run, std::string_view zone_id,
                              const Action& action, std::string_view provider_record_id,
                              repository::ActionResult result, std::string_view error,
                              std::chrono::nanoseconds duration, bool batch) const {
  // Counted before anything can return, so noops without a row and rows whose write fails still
  // show in the zone's summary.
  Count(run.zone, action.kind, result);
  // A noop changed nothing: the run row's count is all that is kept of it.
  if (action.kind == ActionKind::kNoop && result != repository::ActionResult::kFailed) {
    return Ok();
  }
  repository::ReconcileAction row;
  row.id = platform::NewID();
  row.run_id = run.result.id;
  row.zone_id = std::string(zone_id);
  row.owner = action.owner;
  row.action = action.kind;
  row.record_name = action.name;
  row.record_type = action.type;
  row.record_value = action.value;
  row.provider_record_id = std::string(provider_record_id);
  row.result = result;
  row.error = std::string(error);
  row.duration = duration;
  if (batch) {
    run.rows.push_back(std::move(row));
    // With 511 rows waiting, this one makes 512 and triggers the write. An error returned then
    // concerns the whole batch, not just this action.
    if (run.rows.size() < kRowBatch) return Ok();
    return FlushRows(ctx, run);
  }
  // Written before the call returns, so the row of an unbatched action never waits in memory,
  // where a crash would lose it.
  return runs_.RecordAction(ctx, row);
}

Status RunRecorder::FlushRows(const Context& ctx, RunState& run) const {
  if (run.rows.empty()) return Ok();
  // Detached from the caller's context, so a cancelled run can still write its queued rows; the
  // timeout keeps that write from going on without limit.
  auto [flush_ctx, cancel] = platform::WithTimeout(platform::Detached(ctx), kFinishBudget);
  platform::CancelOnExit release(cancel);
  Status st = runs_.RecordActions(flush_ctx, run.rows);
  // The queue is emptied on failure too, so a later flush never sends these rows again. The
  // returned status is then the only sign that they were not written.
  run.rows.clear();
  return st;
}

// `zone` may be null; the line then carries empty zone and provider IDs.
void RunRecorder::LogOperation(const RunState& run, const dnszone::Zone* zone, const Action& action,
                               repository::ActionResult result, std::string_view text,
                               std::chrono::nanoseconds duration) const {
  platform::LogLevel level = platform::LogLevel::Info;
  if (result == repository::ActionResult::kFailed) {
    level = platform::LogLevel::Error;
  } else if (action.kind == ActionKind::kNoop) {
    level = platform::LogLevel::Debug;  // one per unchanged record and run: the zone sums them up
  }
  // Tested before the attributes are built, so noops cost no string copies while debug logging is
  // off.
  if (!logger_.Enabled(level)) return;
  std::vector<platform::Attr> attrs = {
      {"run_id", run.result.id},
      {"zone_id", zone != nullptr ? zone->id : std::string()},
      {"provider_id", zone != nullptr ? zone->provider_id : std::string()},
      {"operation", std::string(ToString(action.kind))},
      {"record", action.name},
      {"duration_ms", Milliseconds(duration)},
      {"result", std::string(repository::ToString(result))},
  };
  if (!text.empty()) {
    // The same text explains a skip or describes an error, so its key follows the result.
    attrs.push_back(
        {result == repository::ActionResult::kSkipped ? "reason" : "error", std::string(text)});
  }
  logger_.Log(level, "DNS reconcile operation", std::move(attrs));
}

void RunRecorder::LogZone(RunState& run, std::string_view zone_id) const {
  // Reads and zeroes the tally in one step. Call it after the zone's last RecordRow and before the
  // next zone's first, or the counts of two zones run together.
  const ZoneCounts counts = std::exchange(run.zone, ZoneCounts{});
  logger_.Info("DNS reconcile zone applied", {{"run_id", run.result.id},
                                              {"zone_id", std::string(zone_id)},
                                              {"created", counts.created},
                                              {"updated", counts.updated},
                                              {"deleted", counts.deleted},
                                              {"noop", counts.noop},
                                              {"conflicts", counts.conflicts},
                                              {"skipped", counts.skipped},
                                              {"errors", counts.errors}});
}

// Returns nothing: a failed audit write is logged and does not stop the run.
void RunRecorder::AuditDNS(const Context& ctx, const RunState& run, std::string_view zone_id,
                           const Action& action, repository::ActionResult result) const {
  if (audit_ == nullptr) return;
  audit::Event event;
  event.action = fmt::format("dns.{}", ToString(action.kind));
  event.resource = "dns";
  event.resource_id = std::string(zone_id);
  event.result = std::string(repository::ToString(result));
  event.detail = action.name;
  event.run_id = run.result.id;
  // A new ID for each call; it is not the ID of the row that RecordRow stores for the same action.
  event.action_id = platform::NewID();
  if (Status st = audit_->Record(ctx, event); !st) {
    logger_.Error(
        "record DNS audit event failed",
        {{"run_id", run.result.id}, {"zone_id", std::string(zone_id)}, {"error", st.error()}});
  }
}

// Settles failure, end time and status first, since the run row, the audit event and the log line
// all take their values from `result`. The result is moved out on return, so run.result must not
// be used afterwards.
RunOutcome RunRecorder::Finish(const Context& ctx, RunState& run,
                               std::optional<Error> error) const {
  RunResult& result = run.result;
  // A run abandoned by a test leaves the database as a killed process would.
  if (run.abandoned) return RunOutcome{std::move(result), std::move(error)};
  // A failure detail set earlier in the run is kept; `error` only fills an empty one.
  if (error && !result.failure) result.failure = apperror::DetailOf(error);
  result.finished_at = clock_.Now();
  // Still pending or running here means that no final status was set. With 2 errors and 5
  // confirmed changes the run becomes partial; with 2 and 0, or with 0 and 5, it becomes failed.
  if (result.status == repository::RunStatus::kPending ||
      result.status == repository::RunStatus::kRunning) {
    result.status = result.error_count > 0 && result.confirmed_count > 0
                        ? repository::RunStatus::kPartial
                        : repository::RunStatus::kFailed;
  }

  // The end is written even when the run's own context has ended.
  auto [final_ctx, cancel] = platform::WithTimeout(platform::Detached(ctx), kFinishBudget);
  platform::CancelOnExit release(cancel);
  repository::ReconcileRun row;
  row.id = result.id;
  row.finished_at = result.finished_at;
  row.status = result.status;
  row.created_count = result.created_count;
  row.updated_count = result.updated_count;
  row.deleted_count = result.deleted_count;
  row.noop_count = result.noop_count;
  row.conflict_count = result.conflict_count;
  row.error_count = result.error_count;
  // The status is kept rather than returned at once, so the audit event and the log line are still
  // written when this fails.
  Status finished = runs_.Finish(final_ctx, row);

  if (audit_ != nullptr) {
    if (Status st = audit_->Reconcile(final_ctx, result.id, repository::ToString(result.status));
        !st) {
      logger_.Error("record reconcile audit event failed",
                    {{"run_id", result.id}, {"error", st.error()}});
    }
  }

  // Any error raises the level, so a partial run with one error is logged as an error too.
  const bool bad = result.status == repository::RunStatus::kFailed || result.error_count > 0;
  // started_at must be set by now, because the duration dereferences it.
  logger_.Log(bad ? platform::LogLevel::Error : platform::LogLevel::Info, "reconcile run completed",
              {{"run_id", result.id},
               {"operation", "reconcile"},
               {"result", std::string(repository::ToString(result.status))},
               {"duration_ms", Milliseconds(*result.finished_at - *result.started_at)},
               {"created", result.created_count},
               {"updated", result.updated_count},
               {"deleted", result.deleted_count},
               {"noop", result.noop_count},
               {"conflicts", result.conflict_count},
               {"errors", result.error_count}});

  if (!finished) {
    // Built before the return below moves `result` away, as it needs the ID and status. An earlier
    // error is joined with it, so neither hides the other.
    Error persist = PersistError(result.id, result.status, finished.error());
    error = error ? Error::Join({*error, persist}) : persist;
  }
  return RunOutcome{std::move(result), std::move(error)};
}

}  // namespace brivel::reconcile
