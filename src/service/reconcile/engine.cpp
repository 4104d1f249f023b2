/*
 * Runs reconciliations and previews one at a time on a single worker thread. The entry points
 * check their arguments and go through Submit, which claims the slot, hands the job to Work and
 * waits for its outcome. For a run, Execute opens the run row, Body loads the plans and lets
 * recovery settle unfinished changes, and Apply picks the way to carry them out. slot_mu_ guards
 * busy_, next_ and shut_down_, while each job has its own mutex for its result. Jobs work under
 * root_, not the caller's context, so a caller that gives up does not stop its run.
 */
#include "service/reconcile/engine.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/core/ids.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/try.hpp"
#include "service/reconcile/applier.hpp"
#include "service/reconcile/forced_delete.hpp"
#include "service/reconcile/plan_preview.hpp"
#include "service/reconcile/recovery.hpp"
#include "service/reconcile/run.hpp"
#include "service/reconcile/state_loader.hpp"

namespace brivel::reconcile {

namespace {

using dnsrecord::OwnerRef;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Time;

// One shared object: PersistError joins it to the cause, and IsPersistError recognises the error
// by it and not by its text.
const Error& PersistSentinel() {
  static const Error e = Error::Sentinel("reconcile run result could not be persisted");
  return e;
}

}  // namespace

// As a function-local static the sentinel is built on first use, once even with several threads,
// and does not depend on the initialisation order of other files.
const Error& PlanChangedError() {
  static const Error e =
      Error::Sentinel("reconcile preview no longer matches the current DNS state");
  return e;
}
const Error& PlanBlockedError() {
  static const Error e =
      Error::Sentinel("reconcile preview is blocked by a DNS conflict or unresolved failure");
  return e;
}
const Error& DeleteConfirmationError() {
  static const Error e =
      Error::Sentinel("reconcile preview contains deletions that require explicit confirmation");
  return e;
}

// What one entry point asks of the run procedure.
struct Engine::Inputs {
  // With no member set this is a full run in which no source counts as verified.
  std::vector<std::string> verified_sources;   // RunAfterSourceSync
  std::optional<dnsrecord::OwnerRef> owner;    // RunOwner
  std::optional<std::string> expected_digest;  // ApplyPreview
  bool delete_confirmed = false;               // ApplyPreview
  ConsumePreview consume;                      // ApplyPreview, optional
  std::string force_zone_id;                   // ForceDeleteManagedRecord
  std::string force_record_id;                 // ForceDeleteManagedRecord
};

// A submitted run and, once it ended, its outcome.
struct Engine::Job {
  std::mutex mu;  // guards done and outcome
  std::condition_variable_any cv;
  bool done = false;
  RunOutcome outcome;
};

// Joins the cause with the sentinel, so that both stay part of the error while the message shows
// only the cause's text.
Error PersistError(std::string_view run_id, repository::RunStatus status, const Error& cause) {
  return Error::WithCause(fmt::format("persist reconcile run {} ({}): {}", platform::Quote(run_id),
                                      repository::ToString(status), cause.Message()),
                          Error::Join({cause, PersistSentinel()}));
}

bool IsPersistError(const Error& err) { return err.Is(PersistSentinel()); }

Result<std::shared_ptr<Engine>> Engine::New(EngineDeps deps, const EngineOptions& options) {
  // The audit sink and the record reader are not checked: the recorder takes a plain pointer to
  // the former, and only a forced delete needs the latter.
  if (!deps.adapters || !deps.managed || !deps.preview || !deps.runs || !deps.zones ||
      deps.clock == nullptr) {
    return Fail("reconcile engine dependencies are missing");
  }
  if (options.grace_period <= std::chrono::nanoseconds::zero()) {
    return Fail("safe delete grace period must be positive");
  }
  return std::shared_ptr<Engine>(new Engine(std::move(deps), options));
}

// Members are initialised in the order the class declares them, not in the order of this list. The
// worker starts running at once, so worker_ has to be declared after everything Work and its jobs
// use, and the helpers after the members they refer to.
Engine::Engine(EngineDeps deps, const EngineOptions& options)
    : deps_(std::move(deps)),
      options_(options),
      safe_delete_(*deps_.managed, *deps_.clock, options_.grace_period),
      state_(std::make_unique<StateLoader>(*deps_.preview, *deps_.zones, *deps_.adapters)),
      recorder_(std::make_unique<RunRecorder>(*deps_.runs, *deps_.clock, deps_.audit.get(),
                                              options_.logger)),
      preview_(std::make_unique<PlanPreview>(*state_, safe_delete_)),
      recovery_(std::make_unique<Recovery>(*deps_.runs, *deps_.zones, *state_, *deps_.managed,
                                           *deps_.clock, options_.logger)),
      applier_(std::make_unique<Applier>(*state_, *deps_.runs, *deps_.managed, *deps_.clock,
                                         *recorder_)),
      root_(platform::WithCancel(Context::Background())),
      worker_([this] { Work(); }) {}

Engine::~Engine() { Shutdown(); }

void Engine::Shutdown() {
  {
    // The flag changes under the mutex so that no waiter can test it, miss the notification and
    // sleep on.
    std::lock_guard lock(slot_mu_);
    shut_down_ = true;
  }
  // Cancels the context of the job in progress, so the join below does not have to wait for its
  // full timeout.
  root_.second.Cancel();
  slot_cv_.notify_all();
  // Only the first caller joins; the thread ends after the job it runs.
  std::lock_guard join_lock(join_mu_);
  // A second caller waits at join_mu_ and then finds nothing to join. A job must not call
  // Shutdown, since the worker would be joining itself.
  if (worker_.joinable()) worker_.join();
}

// A job already handed over when shut-down begins is still run, under the cancelled context, so
// its submitter gets an outcome.
void Engine::Work() {
  std::unique_lock lock(slot_mu_);
  for (;;) {
    slot_cv_.wait(lock, [&] { return shut_down_ || next_ != nullptr; });
    if (next_ == nullptr) return;  // shut down with nothing handed over
    std::function<void()> job = std::move(next_);
    // A moved-from std::function is not guaranteed to be empty, and the wait condition above
    // relies on null.
    next_ = nullptr;
    // The mutex is free while the job runs, so that others can wait for the slot with their own
    // time limit and Shutdown can set its flag.
    lock.unlock();
    job();
    lock.lock();
    // Cleared only after the job has ended, unlike next_, which is why Submit waits on busy_.
    busy_ = false;
    slot_cv_.notify_all();
  }
}

RunOutcome Engine::RunAfterSourceSync(const Context& ctx,
                                      const std::vector<std::string>& verified_sources) {
  Inputs inputs;
  for (const std::string& id : verified_sources) {
    if (!id.empty()) inputs.verified_sources.push_back(id);
  }
  return Submit(ctx, std::move(inputs));
}

RunOutcome Engine::RunOwner(const Context& ctx, const OwnerRef& owner) {
  // Checked here so that an invalid owner neither waits for the slot nor opens a run row.
  if (Status st = owner.Validate(); !st) return RunOutcome{{}, st.error()};
  Inputs inputs;
  inputs.owner = owner;
  return Submit(ctx, std::move(inputs));
}

Result<std::vector<ZonePreview>> Engine::Preview(const Context& ctx) {
  // Like a run, the preview works under the engine's context: marks it
  // writes are never left half-done by a caller that goes away.
  auto out = std::make_shared<std::optional<Result<std::vector<ZonePreview>>>>();
  // The job shares ownership of `out`, because it may still write there after the caller has
  // stopped waiting. It opens no run row.
  RunOutcome waited = Submit(ctx, [this, out](const Context& run_ctx) {
    *out = preview_->Show(run_ctx);
    return RunOutcome{};
  });
  if (waited.error) return Fail(*waited.error);
  // Without an error the job has finished, so the optional is filled; the job's mutex makes that
  // write visible here.
  return std::move(**out);
}

RunOutcome Engine::ApplyPreview(const Context& ctx, std::string_view expected_digest,
                                bool delete_confirmed, const ConsumePreview& consume) {
  if (expected_digest.empty()) {
    return RunOutcome{
        {}, apperror::New(apperror::kValidation, "reconcile preview digest must not be empty")};
  }
  Inputs inputs;
  // Copied, because the job may outlive this call and the text behind the view.
  inputs.expected_digest = std::string(expected_digest);
  inputs.delete_confirmed = delete_confirmed;
  // The same holds for whatever `consume` refers to: it must stay valid even after a caller whose
  // context ended has returned.
  inputs.consume = consume;
  return Submit(ctx, std::move(inputs));
}

RunOutcome Engine::ForceDeleteManagedRecord(const Context& ctx, std::string_view zone_id,
                                            std::string_view record_id) {
  if (zone_id.empty() || record_id.empty()) {
    return RunOutcome{
        {},
        apperror::New(apperror::kValidation, "DNS zone ID and managed DNS record ID are required")};
  }
  Inputs inputs;
  inputs.force_zone_id = std::string(zone_id);
  inputs.force_record_id = std::string(record_id);
  return Submit(ctx, std::move(inputs));
}

RunOutcome Engine::Submit(const Context& ctx, Inputs inputs) {
  return Submit(ctx, [this, inputs = std::move(inputs)](const Context& run_ctx) {
    return Execute(run_ctx, inputs);
  });
}

RunOutcome Engine::Submit(const Context& ctx, std::function<RunOutcome(const Context&)> work) {
  // Owned by both the caller and the job, so whichever finishes last frees it.
  auto job = std::make_shared<Job>();
  {
    std::unique_lock lock(slot_mu_);
    auto [wait_ctx, cancel_wait] = platform::WithTimeout(ctx, options_.lock_wait);
    platform::CancelOnExit release_wait(cancel_wait);
    const bool free = wait_ctx.WaitUntil(lock, slot_cv_, [&] { return shut_down_ || !busy_; });
    // Tested before `free`, because the wait also succeeds when the engine shuts down.
    if (shut_down_) return RunOutcome{{}, Error("reconcile engine is shut down")};
    if (!free) {
      // Tells the two ways of running out of time apart: the caller's own context ended, or
      // lock_wait passed while another job held the slot, which is a conflict.
      if (auto err = ctx.Err()) return RunOutcome{{}, err->Wrap("wait for the reconcile run lock")};
      return RunOutcome{
          {}, apperror::New(apperror::kConflict, "a reconcile run is already in progress")};
    }
    // Claimed under the same lock as the check, so two waiters cannot both take the slot.
    busy_ = true;
    next_ = [this, job, work = std::move(work)] {
      // The time limit starts when the worker picks the job up, not while it waits for the slot.
      auto [run_ctx, cancel_run] = platform::WithTimeout(root_.first, options_.run_timeout);
      platform::CancelOnExit release_run(cancel_run);
      RunOutcome outcome = work(run_ctx);
      {
        std::lock_guard done_lock(job->mu);
        job->outcome = std::move(outcome);
        job->done = true;
      }
      job->cv.notify_all();
    };
  }
  // The worker and waiting submitters share this condition variable, so waking just one could wake
  // the wrong one.
  slot_cv_.notify_all();

  std::unique_lock lock(job->mu);
  if (!ctx.WaitUntil(lock, job->cv, [&] { return job->done; })) {
    // The run goes on under the engine's context and records its end.
    const Error err = ctx.Err().value_or(platform::Cancelled());
    return RunOutcome{{}, err.Wrap("wait for reconcile run")};
  }
  return std::move(job->outcome);
}

// Until Start succeeds there is no run to close and errors return directly; after it, every
// outcome goes through Finish.
RunOutcome Engine::Execute(const Context& ctx, const Inputs& inputs) {
  const Time now = deps_.clock->Now();
  auto stale = deps_.runs->FailStaleActiveRuns(ctx, now);
  // The store's error already reads "fail stale reconcile runs: ...".
  if (!stale) return RunOutcome{{}, stale.error()};

  repository::ReconcileRun row;
  row.id = platform::NewID();
  row.started_at = now;
  row.lease_until = now + kRunLease;
  row.status = repository::RunStatus::kPending;
  if (Status st = deps_.runs->Start(ctx, row); !st) return RunOutcome{{}, st.error()};

  RunState run;
  run.fault = options_.fault;
  run.result.id = row.id;
  run.result.started_at = now;
  run.result.status = row.status;
  // The new row already carries a lease from `now`, so renewals are timed from the same moment.
  run.last_renewal = now;
  Status body = Body(ctx, inputs, run);
  std::optional<Error> error;
  if (!body) error = body.error();
  return recorder_->Finish(ctx, run, std::move(error));
}

Status Engine::Body(const Context& ctx, const Inputs& inputs, RunState& run) {
  auto plans = state_->Plans(ctx, inputs.owner);
  if (!plans) {
    ++run.result.error_count;
    return Fail(plans.error().Wrap("create reconciliation plan"));
  }

  if (Status st = deps_.runs->MarkRunning(ctx, run.result.id); !st) {
    ++run.result.error_count;
    return st;
  }
  // Follows the stored status only once the store has accepted it; a failure before this leaves
  // the result at pending.
  run.result.status = repository::RunStatus::kRunning;

  // Changes an earlier run left unfinished are settled before anything is
  // planned; when that changed anything the plans are loaded again.
  if (Status st = recorder_->RenewLease(ctx, run); !st) {
    ++run.result.error_count;
    return st;
  }
  auto recovered =
      recovery_->Recover(ctx, *plans, RecoveryScope{inputs.owner, inputs.verified_sources}, run);
  if (!recovered) {
    // An abandoned run is not counted as an error.
    if (!run.abandoned) ++run.result.error_count;
    return Fail(recovered.error());
  }
  // The old plans predate what recovery settled: a create it completed could still be listed there
  // as a create and be sent a second time.
  if (*recovered) {
    plans = state_->Plans(ctx, inputs.owner);
    if (!plans) {
      ++run.result.error_count;
      return Fail(plans.error().Wrap("refresh reconciliation plan after recovery"));
    }
  }
  return Apply(ctx, inputs, std::move(*plans), run);
}

Status Engine::Apply(const Context& ctx, const Inputs& inputs, std::vector<ZonePreview> plans,
                     RunState& run) {
  // The forced delete comes first and skips the digest check, the blocked check and the Safe
  // Delete step below.
  if (!inputs.force_record_id.empty()) {
    const std::int64_t errors = run.result.error_count;
    Status st = deps_.reader
                    ? ForcedDelete(*deps_.reader, *deps_.managed, *state_, *applier_, *recorder_)
                          .Apply(ctx, inputs.force_zone_id, inputs.force_record_id, plans, run)
                    : Fail("managed DNS record reader is not configured");
    if (!st) {
      // Counts the failure only if no step below has done so. Starting from 0, an error the
      // applier raised to 1 stays 1, while a missing reader, which nothing counted, takes it from
      // 0 to 1.
      if (run.result.error_count == errors && !run.abandoned) ++run.result.error_count;
      return st;
    }
    run.result.status = repository::RunStatus::kSucceeded;
    return Ok();
  }

  if (inputs.expected_digest) {
    // On this path the blocked check and Advance below are not run; the plans go on to the applier
    // once the check and `consume` have passed.
    Status st = preview_->Check(ctx, plans, *inputs.expected_digest, inputs.delete_confirmed);
    // Consumed only once every check passed, and before anything is sent.
    if (st && inputs.consume) st = inputs.consume(ctx);
    if (!st) {
      ++run.result.error_count;
      return st;
    }
  } else if (AnyBlocked(plans)) {
    // Owner runs and full runs alike: nothing is sent while a plan is blocked.
    return applier_->Block(ctx, plans, run);
  } else if (!inputs.owner) {
    // Only full runs get here, so an owner run writes no Safe Delete marks and applies its plans
    // as loaded.
    auto advanced =
        safe_delete_.Advance(ctx, std::move(plans), inputs.verified_sources, /*write_marks=*/true);
    if (!advanced) {
      ++run.result.error_count;
      return Fail(advanced.error());
    }
    plans = std::move(advanced->zones);
  }

  for (const ZonePreview& zone : plans) {
    // Renewed unconditionally for each zone; within a zone ApplyZone renews only when due.
    if (Status st = recorder_->RenewLease(ctx, run); !st) {
      ++run.result.error_count;
      return st;
    }
    // The first zone that fails ends the run and later zones are left untouched. The applier has
    // already counted the error.
    if (Status st = applier_->ApplyZone(ctx, zone, run); !st) return st;
  }
  // Also reached when there are no zones to apply, which counts as success.
  run.result.status = repository::RunStatus::kSucceeded;
  return Ok();
}

}  // namespace brivel::reconcile
