#include "service/reconcile/engine.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/core/ids.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/try.hpp"
#include "service/reconcile/engine_internal.hpp"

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
using repository::ReconcileAction;
using repository::ReconcileMutation;

// Noop action rows carry no durability promise: they are written together,
// at most this many per transaction.
constexpr std::size_t kRowBatch = 512;

constexpr std::string_view kDeleteUnauthorised =
    "Safe Delete lifecycle has not authorized this deletion";

const Error& PersistSentinel() {
  static const Error e = Error::Sentinel("reconcile run result could not be persisted");
  return e;
}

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
  return false;
}

// A plan is blocked when it says so or holds a delete that Safe Delete has
// not authorised; one blocked zone blocks the whole run.
bool AnyBlocked(const std::vector<ZonePreview>& zones) {
  for (const ZonePreview& z : zones) {
    if (z.plan.blocked) return true;
    for (const Action& a : z.plan.actions) {
      if (a.kind == ActionKind::kDelete && !a.delete_eligible) return true;
    }
  }
  return false;
}

std::int64_t Milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool HasDelete(const std::vector<ZonePreview>& zones) {
  for (const ZonePreview& z : zones) {
    for (const Action& a : z.plan.actions) {
      if (a.kind == ActionKind::kDelete) return true;
    }
  }
  return false;
}

}  // namespace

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

// A submitted run and, once it ended, its outcome.
struct Engine::Job {
  std::mutex mu;  // guards done and outcome
  std::condition_variable_any cv;
  bool done = false;
  RunOutcome outcome;
};

Error PersistError(std::string_view run_id, repository::RunStatus status, const Error& cause) {
  return Error::WithCause(fmt::format("persist reconcile run {} ({}): {}", platform::Quote(run_id),
                                      repository::ToString(status), cause.Message()),
                          Error::Join({cause, PersistSentinel()}));
}

bool IsPersistError(const Error& err) { return err.Is(PersistSentinel()); }

Result<std::shared_ptr<Engine>> Engine::New(EngineDeps deps, EngineOptions options) {
  if (!deps.adapters || !deps.managed || !deps.preview || !deps.runs || !deps.zones ||
      deps.clock == nullptr) {
    return Fail("reconcile engine dependencies must not be nil");
  }
  if (options.grace_period <= std::chrono::nanoseconds::zero()) {
    return Fail("safe delete grace period must be positive");
  }
  return std::shared_ptr<Engine>(new Engine(std::move(deps), options));
}

Engine::Engine(EngineDeps deps, EngineOptions options)
    : deps_(std::move(deps)),
      options_(options),
      safe_delete_(*deps_.managed, *deps_.clock, options_.grace_period),
      logger_(options_.logger),
      root_(platform::WithCancel(Context::Background())),
      worker_([this] { Work(); }) {}

Engine::~Engine() { Shutdown(); }

void Engine::Shutdown() {
  {
    std::lock_guard lock(slot_mu_);
    shut_down_ = true;
  }
  root_.second.Cancel();
  slot_cv_.notify_all();
  // Only the first caller joins; the thread ends after the job it runs.
  std::lock_guard join_lock(join_mu_);
  if (worker_.joinable()) worker_.join();
}

void Engine::Work() {
  std::unique_lock lock(slot_mu_);
  for (;;) {
    slot_cv_.wait(lock, [&] { return shut_down_ || next_ != nullptr; });
    if (next_ == nullptr) return;  // shut down with nothing handed over
    std::function<void()> job = std::move(next_);
    next_ = nullptr;
    lock.unlock();
    job();
    lock.lock();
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
  if (Status st = owner.Validate(); !st) return RunOutcome{{}, st.error()};
  Inputs inputs;
  inputs.owner = owner;
  return Submit(ctx, std::move(inputs));
}

Result<std::vector<ZonePreview>> Engine::Preview(const Context& ctx) {
  // Like a run, the preview works under the engine's context: marks it
  // writes are never left half-done by a caller that goes away.
  auto out = std::make_shared<std::optional<Result<std::vector<ZonePreview>>>>();
  RunOutcome waited = Submit(ctx, [this, out](const Context& run_ctx) {
    *out = PreviewBody(run_ctx);
    return RunOutcome{};
  });
  if (waited.error) return Fail(*waited.error);
  return std::move(**out);
}

Result<std::vector<ZonePreview>> Engine::PreviewBody(const Context& ctx) {
  BRIVEL_TRY(auto plans, deps_.preview->Preview(ctx));
  auto marked = safe_delete_.Advance(ctx, std::move(plans), {}, /*write_marks=*/true);
  if (!marked) return Fail(marked.error());
  std::vector<ZonePreview> zones = std::move(marked->zones);
  if (marked->marked) {
    BRIVEL_TRY(auto reloaded, deps_.preview->Preview(ctx));
    zones = std::move(reloaded);
  }
  BRIVEL_TRY(auto shown, safe_delete_.Advance(ctx, std::move(zones), {}, /*write_marks=*/false));
  return std::move(shown.zones);
}

RunOutcome Engine::ApplyPreview(const Context& ctx, std::string_view expected_digest,
                                bool delete_confirmed, const ConsumePreview& consume) {
  if (expected_digest.empty()) {
    return RunOutcome{
        {}, apperror::New(apperror::kValidation, "reconcile preview digest must not be empty")};
  }
  Inputs inputs;
  inputs.expected_digest = std::string(expected_digest);
  inputs.delete_confirmed = delete_confirmed;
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
  auto job = std::make_shared<Job>();
  {
    std::unique_lock lock(slot_mu_);
    auto [wait_ctx, cancel_wait] = platform::WithTimeout(ctx, options_.lock_wait);
    platform::CancelOnExit release_wait(cancel_wait);
    const bool free = wait_ctx.WaitUntil(lock, slot_cv_, [&] { return shut_down_ || !busy_; });
    if (shut_down_) return RunOutcome{{}, Error("reconcile engine is shut down")};
    if (!free) {
      if (auto err = ctx.Err()) return RunOutcome{{}, err->Wrap("wait for the reconcile run lock")};
      return RunOutcome{
          {}, apperror::New(apperror::kConflict, "a reconcile run is already in progress")};
    }
    busy_ = true;
    next_ = [this, job, work = std::move(work)] {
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
  slot_cv_.notify_all();

  std::unique_lock lock(job->mu);
  if (!ctx.WaitUntil(lock, job->cv, [&] { return job->done; })) {
    // The run goes on under the engine's context and records its end.
    const Error err = ctx.Err().value_or(platform::Cancelled());
    return RunOutcome{{}, err.Wrap("wait for reconcile run")};
  }
  return std::move(job->outcome);
}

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

  Run run;
  run.result.id = row.id;
  run.result.started_at = now;
  run.result.status = row.status;
  run.last_renewal = now;
  Status body = Body(ctx, inputs, run);
  std::optional<Error> error;
  if (!body) error = body.error();
  return Finalise(ctx, run, std::move(error));
}

Status Engine::Body(const Context& ctx, const Inputs& inputs, Run& run) {
  auto plans = deps_.preview->Preview(ctx);
  if (!plans) {
    ++run.result.error_count;
    return Fail(plans.error().Wrap("create reconciliation plan"));
  }
  if (inputs.owner) *plans = PreviewForOwner(*plans, *inputs.owner);

  if (Status st = deps_.runs->MarkRunning(ctx, run.result.id); !st) {
    ++run.result.error_count;
    return st;
  }
  run.result.status = repository::RunStatus::kRunning;

  // Changes an earlier run left unfinished are settled before anything is
  // planned; when that changed anything the plans are loaded again.
  auto recovered = RecoverMutations(ctx, *plans, inputs, run);
  if (!recovered) {
    if (!run.abandoned) ++run.result.error_count;
    return Fail(recovered.error());
  }
  if (*recovered) {
    plans = deps_.preview->Preview(ctx);
    if (!plans) {
      ++run.result.error_count;
      return Fail(plans.error().Wrap("refresh reconciliation plan after recovery"));
    }
    if (inputs.owner) *plans = PreviewForOwner(*plans, *inputs.owner);
  }

  if (!inputs.force_record_id.empty()) {
    const std::int64_t errors = run.result.error_count;
    if (Status st = ApplyForcedDelete(ctx, inputs, *plans, run); !st) {
      if (run.result.error_count == errors && !run.abandoned) ++run.result.error_count;
      return st;
    }
    run.result.status = repository::RunStatus::kSucceeded;
    return Ok();
  }

  if (inputs.expected_digest) {
    if (Status st = ApplyGate(ctx, inputs, *plans); !st) {
      ++run.result.error_count;
      return st;
    }
  } else if (AnyBlocked(*plans)) {
    // Owner runs and full runs alike: nothing is sent while a plan is blocked.
    return Block(ctx, *plans, run);
  } else if (!inputs.owner) {
    auto advanced =
        safe_delete_.Advance(ctx, std::move(*plans), inputs.verified_sources, /*write_marks=*/true);
    if (!advanced) {
      ++run.result.error_count;
      return Fail(advanced.error());
    }
    *plans = std::move(advanced->zones);
  }

  for (const ZonePreview& zone : *plans) {
    if (Status st = RenewLease(ctx, run); !st) {
      ++run.result.error_count;
      return st;
    }
    if (Status st = ApplyZone(ctx, zone, run); !st) return st;
  }
  run.result.status = repository::RunStatus::kSucceeded;
  return Ok();
}

Status Engine::Block(const Context& ctx, const std::vector<ZonePreview>& zones, Run& run) {
  run.result.status = repository::RunStatus::kBlocked;
  for (const ZonePreview& zone_plan : zones) {
    auto zone = deps_.zones->Get(ctx, zone_plan.zone_id);  // only for the log line
    const dnszone::Zone* logged = zone ? &*zone : nullptr;
    for (const Action& action : zone_plan.plan.actions) {
      const std::string_view reason = action.kind == ActionKind::kDelete && !action.delete_eligible
                                          ? kDeleteUnauthorised
                                          : std::string_view(action.reason);
      if (Status st =
              RecordRow(ctx, run, zone_plan.zone_id, action, "", repository::ActionResult::kSkipped,
                        reason, std::chrono::nanoseconds::zero(), /*batch=*/true);
          !st) {
        ++run.result.error_count;
        return st;
      }
      if (logged != nullptr) {
        LogOperation(run, logged, action, repository::ActionResult::kSkipped, reason,
                     std::chrono::nanoseconds::zero());
      }
      if (action.kind == ActionKind::kConflict) ++run.result.conflict_count;
    }
  }
  if (Status st = FlushRows(run); !st) {
    ++run.result.error_count;
    return st;
  }
  return Ok();
}

namespace {

// Whether `action` is a create of an owner slot whose earlier create recovery
// left unfinished because the provider does not list it yet.
bool HeldBack(const std::vector<ReconcileMutation>& held, std::string_view zone_id,
              const Action& action) {
  if (action.kind != ActionKind::kCreate || !action.desired) return false;
  return std::ranges::any_of(held, [&](const ReconcileMutation& m) {
    return m.zone_id == zone_id && m.owner == action.desired->owner &&
           m.record_type == action.desired->type;
  });
}

}  // namespace

Status Engine::ApplyZone(const Context& ctx, const ZonePreview& zone_plan, Run& run) {
  auto zone = deps_.zones->Get(ctx, zone_plan.zone_id);
  if (!zone) {
    ++run.result.error_count;
    return Fail(zone.error().Wrap(
        fmt::format("load DNS zone {} for reconcile", platform::Quote(zone_plan.zone_id))));
  }
  auto adapter = deps_.adapters->Provider(ctx, zone->provider_id);
  if (!adapter) {
    ++run.result.error_count;
    return Fail(adapter.error().Wrap(
        fmt::format("load DNS provider for zone {}", platform::Quote(zone_plan.zone_id))));
  }
  Status result = Ok();
  for (const Action& action : zone_plan.plan.actions) {
    if (deps_.clock->Now() - run.last_renewal > kLeaseRenewal) {
      if (Status st = RenewLease(ctx, run); !st) {
        ++run.result.error_count;
        result = st;
        break;
      }
    }
    if (HeldBack(run.held_creates, zone_plan.zone_id, action)) {
      // Sending it would duplicate the earlier create once that is listed.
      if (Status st =
              RecordRow(ctx, run, zone_plan.zone_id, action, "", repository::ActionResult::kSkipped,
                        kReasonCreateNotListedYet, std::chrono::nanoseconds::zero(),
                        /*batch=*/true);
          !st) {
        ++run.result.error_count;
        result = st;
        break;
      }
      LogOperation(run, &*zone, action, repository::ActionResult::kSkipped,
                   kReasonCreateNotListedYet, std::chrono::nanoseconds::zero());
      continue;
    }
    if (Status st = ApplyAction(ctx, *zone, **adapter, action, run); !st) {
      result = st;
      break;
    }
  }
  // Rows held back for a batch are written on every way out of the zone.
  if (run.abandoned) return result;
  if (Status flushed = FlushRows(run); !flushed) {
    ++run.result.error_count;
    if (result) result = flushed;
  }
  return result;
}

Status Engine::ApplyGate(const Context& ctx, const Inputs& inputs,
                         std::vector<ZonePreview>& plans) {
  BRIVEL_TRY(auto checked, safe_delete_.Advance(ctx, std::move(plans), {}, /*write_marks=*/false));
  plans = std::move(checked.zones);
  if (AnyBlocked(plans)) return Fail(PlanBlockedError());
  if (PreviewDigest(plans) != *inputs.expected_digest) return Fail(PlanChangedError());
  if (HasDelete(plans) && !inputs.delete_confirmed) return Fail(DeleteConfirmationError());
  // Consumed only once every check passed, and before anything is sent.
  if (inputs.consume) {
    if (Status st = inputs.consume(ctx); !st) return st;
  }
  return Ok();
}

bool Engine::Fault(FaultPoint point, Run& run) const {
  if (!options_.fault || !options_.fault(point)) return false;
  run.abandoned = true;
  return true;
}

Status Engine::RenewLease(const Context& ctx, Run& run) {
  const Time now = deps_.clock->Now();
  if (Status st = deps_.runs->RenewLease(ctx, run.result.id, now + kRunLease); !st) {
    return Fail(st.error().Wrap(
        fmt::format("renew reconcile run {} lease", platform::Quote(run.result.id))));
  }
  run.last_renewal = now;
  return Ok();
}

Status Engine::ApplyAction(const Context& ctx, const dnszone::Zone& zone,
                           provider::Provider& adapter, const Action& action, Run& run) {
  const Time start = deps_.clock->Now();
  RunResult& result = run.result;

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
    ReconcileMutation m;
    m.id = platform::NewID();
    m.run_id = result.id;
    m.zone_id = zone.id;
    m.action = action.kind;
    m.record_name = action.name;
    m.record_type = action.type;
    m.record_value = action.value;
    m.created_at = start;
    m.status = repository::MutationStatus::kPending;
    switch (action.kind) {
      case ActionKind::kCreate:
        if (!action.desired) {
          ++result.error_count;
          return Fail("create action has no desired record");
        }
        m.owner = action.desired->owner;
        m.managed_record_id = action.missing ? action.missing->id : platform::NewID();
        m.record_ttl = action.desired->ttl;
        m.marker = m.id;
        break;
      case ActionKind::kUpdate:
        if (!action.desired || !action.actual || !action.actual->managed) {
          ++result.error_count;
          return Fail("update action lacks a managed record");
        }
        m.owner = action.desired->owner;
        m.managed_record_id = action.actual->managed_record_id;
        m.provider_record_id = action.actual->record.id;
        m.record_ttl = action.desired->ttl;
        break;
      case ActionKind::kDelete:
        if (!action.delete_eligible || !action.actual || !action.actual->managed ||
            action.actual->managed_record_id.empty() || !action.actual->owner.Validate()) {
          ++result.error_count;
          return Fail("delete action lacks Safe Delete authorization");
        }
        m.owner = action.actual->owner;
        m.managed_record_id = action.actual->managed_record_id;
        m.provider_record_id = action.actual->record.id;
        m.record_ttl = action.actual->record.ttl;
        m.source_id = action.actual->source_id;
        m.requires_source_verification = action.actual->requires_source_verification;
        break;
      case ActionKind::kNoop:
      case ActionKind::kConflict:
        break;  // not changes: IsChange keeps them out of the journal
    }
    if (Status st = deps_.runs->CreateMutation(ctx, m, deps_.clock->Now()); !st) {
      ++result.error_count;
      return Fail(st.error().Wrap("create reconcile mutation"));
    }
    mutation = std::move(m);
    if (Fault(FaultPoint::kAfterJournal, run)) return Fail("run abandoned after the journal entry");
  }

  // What follows the provider call records what already happened: it gets
  // its own budget, so a run cancelled at shut-down still writes it.
  auto [bookkeeping, cancel_bookkeeping] =
      platform::WithTimeout(platform::Detached(ctx), kFinishBudget);
  platform::CancelOnExit release_bookkeeping(cancel_bookkeeping);

  Mutated mutated = refused ? Mutated{"", refused}
                            : Mutate(ctx, bookkeeping, zone, adapter, action,
                                     mutation ? &*mutation : nullptr, run);
  if (run.abandoned) return Fail("run abandoned during the provider change");
  const std::chrono::nanoseconds duration = deps_.clock->Now() - start;
  // A provider record ID back from a change means the provider carried it out.
  if (IsChange(action.kind) && !mutated.provider_record_id.empty()) ++result.confirmed_count;

  if (mutated.error) {
    const Error& err = *mutated.error;
    const std::string detail = apperror::DetailText(err);
    ++result.error_count;
    // The entry stays unfinished, with the error, for recovery.
    if (mutation) {
      if (Status st = deps_.runs->RecordMutationError(bookkeeping, mutation->id, detail); !st) {
        ++result.error_count;
        return st;
      }
    }
    LogOperation(run, &zone, action, repository::ActionResult::kFailed, detail, duration);
    AuditDNS(bookkeeping, run, zone.id, action, repository::ActionResult::kFailed);
    if (Status st = RecordRow(bookkeeping, run, zone.id, action, mutated.provider_record_id,
                              repository::ActionResult::kFailed, detail, duration, /*batch=*/false);
        !st) {
      ++result.error_count;
      return st;
    }
    return Fail(err.Wrap(fmt::format("apply {} DNS record {} {}", ToString(action.kind),
                                     platform::Quote(action.name), platform::Quote(action.type))));
  }

  if (mutation) {
    if (Status st = deps_.runs->FinishMutation(bookkeeping, mutation->id,
                                               repository::MutationStatus::kSucceeded,
                                               mutated.provider_record_id, deps_.clock->Now(), "");
        !st) {
      ++result.error_count;
      return Fail(st.error().Wrap(
          fmt::format("finish reconcile mutation {}", platform::Quote(mutation->id))));
    }
  }
  if (action.kind != ActionKind::kNoop && action.kind != ActionKind::kConflict) {
    AuditDNS(bookkeeping, run, zone.id, action, repository::ActionResult::kSucceeded);
  }
  LogOperation(run, &zone, action, repository::ActionResult::kSucceeded, "", duration);
  // A noop's row promises nothing and is written with the others of its zone.
  if (Status st = RecordRow(bookkeeping, run, zone.id, action, mutated.provider_record_id,
                            repository::ActionResult::kSucceeded, "", duration,
                            /*batch=*/action.kind == ActionKind::kNoop);
      !st) {
    ++result.error_count;
    return st;
  }
  if (mutation && Fault(FaultPoint::kAfterActionRow, run)) {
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

Engine::Mutated Engine::Mutate(const Context& ctx, const Context& bookkeeping,
                               const dnszone::Zone& zone, provider::Provider& adapter,
                               const Action& action, const ReconcileMutation* mutation, Run& run) {
  const Time now = deps_.clock->Now();
  auto managed_record = [&](std::string id, OwnerRef owner, std::string provider_record_id,
                            std::string name, std::string type, std::string value) {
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
  };

  switch (action.kind) {
    case ActionKind::kCreate: {
      if (mutation == nullptr) return {"", Error("create action has no journal entry")};
      provider::Record wanted{"",
                              mutation->record_name,
                              mutation->record_type,
                              mutation->record_value,
                              mutation->record_ttl,
                              mutation->marker};
      auto created = adapter.CreateRecord(ctx, zone.name, wanted);
      if (!created) return {"", created.error()};
      if (Fault(FaultPoint::kAfterProviderCall, run)) return {created->id, std::nullopt};
      Status st = deps_.managed->Ensure(
          bookkeeping, managed_record(mutation->managed_record_id, mutation->owner, created->id,
                                      created->name, created->type, created->value));
      if (!st) return {created->id, st.error().Wrap("persist managed DNS record")};
      Fault(FaultPoint::kAfterManagedWrite, run);
      return {created->id, std::nullopt};
    }

    case ActionKind::kUpdate: {
      if (!action.desired || !action.actual || !action.actual->managed) {
        return {"", Error("update action lacks a managed record")};
      }
      const dnsrecord::DesiredRecord& d = *action.desired;
      auto updated = adapter.UpdateRecord(
          ctx, zone.name,
          provider::Record{action.actual->record.id, d.name, d.type, d.value, d.ttl, ""});
      if (!updated) return {"", updated.error()};
      // Services that build IDs from the value give the record a new one.
      const std::string id = WrittenID(*updated, action.actual->record.id);
      if (Fault(FaultPoint::kAfterProviderCall, run)) return {id, std::nullopt};
      Status st = deps_.managed->Update(
          bookkeeping,
          managed_record(action.actual->managed_record_id, d.owner, id, d.name, d.type, d.value));
      if (!st) return {id, st.error().Wrap("persist managed DNS record")};
      Fault(FaultPoint::kAfterManagedWrite, run);
      return {id, std::nullopt};
    }

    case ActionKind::kDelete: {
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
      if (Fault(FaultPoint::kAfterProviderCall, run)) return {id, std::nullopt};
      if (Status st = deps_.managed->DeleteIfExists(bookkeeping, action.actual->managed_record_id);
          !st) {
        return {id, st.error().Wrap("delete managed DNS record")};
      }
      Fault(FaultPoint::kAfterManagedWrite, run);
      return {id, std::nullopt};
    }

    case ActionKind::kNoop:
    case ActionKind::kConflict: {
      if (action.missing) {
        // The provider record is gone and so is the reason to own it.
        if (Status st = deps_.managed->Delete(ctx, action.missing->id); !st) {
          return {"", st.error().Wrap("retire missing managed DNS record")};
        }
        return {action.missing->provider_record_id, std::nullopt};
      }
      const std::string id = action.actual ? action.actual->record.id : std::string();
      if (action.desired && action.actual && action.actual->managed &&
          (action.actual->stale_at || action.actual->pending_delete_at)) {
        // Wanted again: the record leaves the Safe Delete lifecycle.
        if (Status st = deps_.managed->ClearSafeDeleteState(ctx, action.actual->managed_record_id);
            !st) {
          return {"", st.error().Wrap("clear managed DNS record Safe Delete state")};
        }
      }
      return {id, std::nullopt};
    }
  }
  return {"", std::nullopt};
}

Status Engine::RecordRow(const Context& ctx, Run& run, std::string_view zone_id,
                         const Action& action, std::string_view provider_record_id,
                         repository::ActionResult result, std::string_view error,
                         std::chrono::nanoseconds duration, bool batch) {
  ReconcileAction row;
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
    if (run.rows.size() < kRowBatch) return Ok();
    return FlushRows(run);
  }
  return deps_.runs->RecordAction(ctx, row);
}

Status Engine::FlushRows(Run& run) {
  if (run.rows.empty()) return Ok();
  auto [ctx, cancel] = platform::WithTimeout(platform::Detached(root_.first), kFinishBudget);
  platform::CancelOnExit release(cancel);
  Status st = deps_.runs->RecordActions(ctx, run.rows);
  run.rows.clear();
  return st;
}

RunOutcome Engine::Finalise(const Context& ctx, Run& run, std::optional<Error> error) {
  RunResult& result = run.result;
  // A run abandoned by a test leaves the database as a killed process would.
  if (run.abandoned) return RunOutcome{std::move(result), std::move(error)};
  if (error && !result.failure) result.failure = apperror::DetailOf(error);
  result.finished_at = deps_.clock->Now();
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
  Status finished = deps_.runs->Finish(final_ctx, row);

  if (deps_.audit) {
    if (Status st =
            deps_.audit->Reconcile(final_ctx, result.id, repository::ToString(result.status));
        !st) {
      logger_.Error("record reconcile audit event failed",
                    {{"run_id", result.id}, {"error", st.error()}});
    }
  }

  const bool bad = result.status == repository::RunStatus::kFailed || result.error_count > 0;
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
    Error persist = PersistError(result.id, result.status, finished.error());
    error = error ? Error::Join({*error, persist}) : persist;
  }
  return RunOutcome{std::move(result), std::move(error)};
}

void Engine::LogOperation(const Run& run, const dnszone::Zone* zone, const Action& action,
                          repository::ActionResult result, std::string_view text,
                          std::chrono::nanoseconds duration) const {
  const platform::LogLevel level = result == repository::ActionResult::kFailed
                                       ? platform::LogLevel::Error
                                       : platform::LogLevel::Info;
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
    attrs.push_back(
        {result == repository::ActionResult::kSkipped ? "reason" : "error", std::string(text)});
  }
  logger_.Log(level, "DNS reconcile operation", std::move(attrs));
}

void Engine::AuditDNS(const Context& ctx, const Run& run, std::string_view zone_id,
                      const Action& action, repository::ActionResult result) const {
  if (!deps_.audit) return;
  audit::Event event;
  event.action = fmt::format("dns.{}", ToString(action.kind));
  event.resource = "dns";
  event.resource_id = std::string(zone_id);
  event.result = std::string(repository::ToString(result));
  event.detail = action.name;
  event.run_id = run.result.id;
  event.action_id = platform::NewID();
  if (Status st = deps_.audit->Record(ctx, event); !st) {
    logger_.Error(
        "record DNS audit event failed",
        {{"run_id", run.result.id}, {"zone_id", std::string(zone_id)}, {"error", st.error()}});
  }
}

// An operator's forced deletion of one managed record whose owner was retired
// or disabled (or which is in the Safe Delete lifecycle).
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

  BRIVEL_TRY(auto zone, deps_.zones->Get(ctx, inputs.force_zone_id));
  BRIVEL_TRY(auto adapter, deps_.adapters->Provider(ctx, zone.provider_id));
  BRIVEL_TRY(auto records, adapter->ListRecords(ctx, zone.name));

  Action action;
  action.kind = ActionKind::kDelete;
  action.delete_eligible = true;
  action.reason = "operator forced deletion after parsing was stopped";
  action.name = record->name;
  action.type = record->type;
  action.value = record->value;
  action.owner = record->owner;

  const auto present = std::ranges::find_if(
      records, [&](const provider::Record& r) { return r.id == record->provider_record_id; });
  if (present != records.end()) {
    dnsrecord::ActualRecord actual;
    actual.record = *present;
    actual.managed = true;
    actual.managed_record_id = record->id;
    actual.owner = record->owner;
    actual.stale_at = record->stale_at;
    actual.pending_delete_at = record->pending_delete_at;
    actual.source_id = record->source_id;
    action.actual = std::move(actual);
    return ApplyAction(ctx, zone, *adapter, action, run);
  }

  // Removed by hand already: only the ownership is left to retire.
  if (Status st = deps_.managed->DeleteIfExists(ctx, record->id); !st) return st;
  ++run.result.deleted_count;
  AuditDNS(ctx, run, zone.id, action, repository::ActionResult::kSucceeded);
  if (Status st =
          RecordRow(ctx, run, zone.id, action, record->provider_record_id,
                    repository::ActionResult::kSucceeded, "provider record was already absent",
                    std::chrono::nanoseconds::zero(), /*batch=*/false);
      !st) {
    ++run.result.error_count;
    return st;
  }
  return Ok();
}

}  // namespace brivel::reconcile
