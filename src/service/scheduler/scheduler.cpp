/*
 * Drives the periodic work: Start waits on the ticker in the caller's thread and hands each pass
 * to one background thread. A pass first spreads the enabled sources over a small pool of workers
 * in SyncSources, joins them, and then gives the IDs that succeeded to the reconciler. running_
 * decides whether a tick may start a pass and next_ answers NextScheduledAt; both are reached from
 * several threads, hence mu_. The adapters near the top connect the interfaces to the real engine
 * and source manager.
 */
#include "service/scheduler/scheduler.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/core/quote.hpp"

namespace brivel::scheduler {

namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// The deadline next_ is kept on the steady clock, so setting the system time neither delays nor
// hurries a tick; the returned time alone is wall-clock time. next_ has no lock, so one thread at
// a time may call Wait.
class PeriodicTicker final : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  std::optional<platform::Time> Wait(const Context& ctx) override {
    // With a period of 5 minutes, next_ at minute 5 and now at minute 17, the loop stops at 15
    // because 20 is still ahead. The wait is then clamped to zero, the tick comes at once and
    // next_ moves to 20, so ticks stay on the 5-minute grid. The loop ends only for a positive
    // period, which Scheduler::New checks.
    const auto now = std::chrono::steady_clock::now();
    // Ticks that passed while nobody waited are dropped.
    while (next_ + period_ <= now) next_ += period_;
    if (!ctx.Sleep(std::max(next_ - now, std::chrono::steady_clock::duration::zero()))) {
      return std::nullopt;
    }
    next_ += period_;
    return std::chrono::system_clock::now();
  }
  void Stop() override {}

 private:
  const std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

class EngineAdapter final : public SourceAwareReconciler {
 public:
  explicit EngineAdapter(std::shared_ptr<reconcile::Engine> engine) : engine_(std::move(engine)) {}
  reconcile::RunOutcome RunAfterSourceSync(const Context& ctx,
                                           const std::vector<std::string>& sources) override {
    return engine_->RunAfterSourceSync(ctx, sources);
  }

 private:
  std::shared_ptr<reconcile::Engine> engine_;
};

class ManagerAdapter final : public Sources {
 public:
  explicit ManagerAdapter(std::shared_ptr<source::Manager> manager)
      : manager_(std::move(manager)) {}
  Result<std::vector<source::SourceView>> List(const Context& ctx) override {
    return manager_->List(ctx);
  }
  Status SyncSource(const Context& ctx, std::string_view id) override {
    return manager_->SyncSource(ctx, id);
  }

 private:
  std::shared_ptr<source::Manager> manager_;
};

// No errors gives nothing, which the callers read as success. A single error is returned as it is,
// without going through Join.
std::optional<Error> JoinErrors(std::vector<Error> errors) {
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return errors.front();
  return Error::Join(std::move(errors));
}

std::string JoinIds(const std::vector<std::string>& ids) {
  return fmt::format("[{}]", fmt::join(ids, " "));
}

}  // namespace

std::unique_ptr<Ticker> NewPeriodicTicker(std::chrono::nanoseconds period) {
  return std::make_unique<PeriodicTicker>(period);
}

std::shared_ptr<SourceAwareReconciler> EngineReconciler(std::shared_ptr<reconcile::Engine> engine) {
  return std::make_shared<EngineAdapter>(std::move(engine));
}

std::shared_ptr<Sources> ManagerSources(std::shared_ptr<source::Manager> manager) {
  return std::make_shared<ManagerAdapter>(std::move(manager));
}

Result<std::shared_ptr<Scheduler>> Scheduler::New(std::shared_ptr<SourceAwareReconciler> reconciler,
                                                  std::shared_ptr<Sources> sources,
                                                  Options options) {
  if (options.interval < std::chrono::nanoseconds(1)) {
    return Fail("scheduler interval must be positive");
  }
  if (options.concurrency < 1) return Fail("scheduler concurrency must be positive");
  if (!reconciler || !sources || options.clock == nullptr) {
    return Fail("scheduler dependencies are missing");
  }
  // Start calls new_ticker without a check, and calling an empty std::function throws, so the
  // default is filled in here.
  if (!options.new_ticker) options.new_ticker = NewPeriodicTicker;
  return std::shared_ptr<Scheduler>(
      new Scheduler(std::move(reconciler), std::move(sources), std::move(options)));
}

// Tests and sets running_ under one lock, so two callers cannot both get true. Whoever gets true
// must see to it that FinishRun is called, or later ticks are skipped.
bool Scheduler::BeginRun() {
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

void Scheduler::FinishRun() {
  std::lock_guard lock(mu_);
  running_ = false;
}

void Scheduler::SetNext(std::optional<platform::Time> next) {
  std::lock_guard lock(mu_);
  next_ = next;
}

std::optional<platform::Time> Scheduler::NextScheduledAt() const {
  std::lock_guard lock(mu_);
  return next_;
}

void Scheduler::Start(const Context& ctx) {
  // At most one pass task at a time; a finished one is joined before the
  // next starts, the last one before Start returns.
  std::jthread pass;
  const auto trigger = [&] {
    if (!BeginRun()) {
      options_.logger.Debug("scheduled reconciliation skipped because a run is active");
      return;
    }
    // BeginRun succeeded, so the previous pass has already called FinishRun and its thread is
    // about to end. The join is therefore short and does not hold up the tick loop.
    if (pass.joinable()) pass.join();
    // Capturing ctx by reference works because Start joins this thread before it returns.
    pass = std::jthread([this, &ctx] {
      RunPass(ctx);
      FinishRun();
    });
  };

  if (!ctx.Done()) trigger();
  SetNext(options_.clock->Now() + options_.interval);
  std::unique_ptr<Ticker> ticker = options_.new_ticker(options_.interval);
  while (true) {
    std::optional<platform::Time> tick = ticker->Wait(ctx);
    if (!tick) break;
    // The time moves on even when trigger then skips the pass, since it follows the ticks and not
    // the passes.
    SetNext(*tick + options_.interval);
    trigger();
  }
  // Cleared before the join, so NextScheduledAt already gives nothing while the last pass is
  // finishing.
  SetNext(std::nullopt);
  if (pass.joinable()) pass.join();
  ticker->Stop();
}

// One failing source does not stop the others. Both ID lists are in order of completion, not in
// the order of the listing.
Scheduler::SyncResult Scheduler::SyncSources(const Context& ctx) {
  SyncResult result;
  auto listed = sources_->List(ctx);
  if (!listed) {
    result.error = listed.error().Wrap("list sources for scheduled sync");
    return result;
  }
  std::vector<std::string> ids;
  for (const source::SourceView& view : *listed) {
    if (view.enabled) ids.push_back(view.id);
  }
  if (ids.empty()) return result;

  std::mutex results_mu;  // guards result, errors and next below
  std::vector<Error> errors;
  std::size_t next = 0;
  bool cancelled = false;
  const auto work = [&] {
    while (true) {
      std::string id;
      {
        std::lock_guard lock(results_mu);
        if (next >= ids.size()) return;
        if (ctx.Done()) {
          // The ids not handed out yet are not synced.
          cancelled = true;
          return;
        }
        id = ids[next++];
      }
      const auto start = std::chrono::steady_clock::now();
      // Called without results_mu; holding it here would make the workers sync one after the
      // other.
      Status synced = sources_->SyncSource(ctx, id);
      const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
      {
        std::lock_guard lock(results_mu);
        if (synced) {
          result.succeeded.push_back(id);
        } else {
          result.failed.push_back(id);
          errors.push_back(synced.error().Wrap(fmt::format("sync source {}", platform::Quote(id))));
        }
      }
      if (synced) {
        options_.logger.Info("source sync completed", {{"source_id", id},
                                                       {"operation", "source.sync"},
                                                       {"duration_ms", duration_ms},
                                                       {"result", "succeeded"}});
      } else {
        options_.logger.Error("source sync completed", {{"source_id", id},
                                                        {"operation", "source.sync"},
                                                        {"duration_ms", duration_ms},
                                                        {"result", "failed"},
                                                        {"error", synced.error().Message()}});
      }
    }
  };
  // Ten IDs with a concurrency of 4 give four workers, two IDs give two. Workers claim IDs one by
  // one, so a slow source ties up one worker while the rest go on.
  const std::size_t workers = std::min(ids.size(), static_cast<std::size_t>(options_.concurrency));
  {
    // The jthread destructors join at the end of this block, so the code after it can read
    // cancelled, errors and result without the lock.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  }
  if (cancelled) {
    if (std::optional<Error> err = ctx.Err()) errors.push_back(*err);
  }
  result.error = JoinErrors(std::move(errors));
  return result;
}

// Failed syncs do not stop the reconcile: if three of four sources sync, the engine gets those
// three IDs and the pass is logged as failed. After a failed listing the engine still runs, with
// an empty list. An ended ctx skips it, which leaves run_id empty in the log.
void Scheduler::RunPass(const Context& ctx) {
  SyncResult synced = SyncSources(ctx);
  std::vector<Error> errors;
  if (synced.error) errors.push_back(*synced.error);
  std::string run_id;
  std::string status;
  if (ctx.Done()) {
    if (std::optional<Error> err = ctx.Err()) errors.push_back(*err);
  } else {
    reconcile::RunOutcome outcome = reconciler_->RunAfterSourceSync(ctx, synced.succeeded);
    run_id = outcome.result.id;
    status = std::string(repository::ToString(outcome.result.status));
    if (outcome.error) errors.push_back(*outcome.error);
  }
  if (std::optional<Error> err = JoinErrors(std::move(errors))) {
    options_.logger.Error(
        "scheduled reconciliation failed",
        {{"error", *err}, {"failed_sources", JoinIds(synced.failed)}, {"run_id", run_id}});
    return;
  }
  options_.logger.Info(
      "scheduled reconciliation completed",
      {{"status", status}, {"run_id", run_id}, {"failed_sources", JoinIds(synced.failed)}});
}

}  // namespace brivel::scheduler
