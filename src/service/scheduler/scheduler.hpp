// The scheduler: right after start and then once per interval it syncs every
// enabled source, a bounded number at a time, and then asks the reconcile
// engine to reconcile, naming the sources that synced. Passes never overlap:
// a tick that finds a pass still running is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/log/log.hpp"
#include "service/reconcile/engine.hpp"
#include "service/source/manager.hpp"

namespace brivel::scheduler {

// Periodic ticks.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // The time of the next tick, or nothing once `ctx` has ended. Ticks missed
  // while nobody waited are dropped, not queued.
  virtual std::optional<platform::Time> Wait(const platform::Context& ctx) = 0;
  virtual void Stop() = 0;
};
using TickerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::nanoseconds period)>;

// A ticker on the steady clock whose ticks fall at whole periods after its
// creation.
std::unique_ptr<Ticker> NewPeriodicTicker(std::chrono::nanoseconds period);

class SourceAwareReconciler {
 public:
  virtual ~SourceAwareReconciler() = default;
  virtual reconcile::RunOutcome RunAfterSourceSync(const platform::Context& ctx,
                                                   const std::vector<std::string>& sources) = 0;
};

class Sources {
 public:
  virtual ~Sources() = default;
  virtual platform::Result<std::vector<source::SourceView>> List(const platform::Context& ctx) = 0;
  virtual platform::Status SyncSource(const platform::Context& ctx, std::string_view id) = 0;
};

// The production collaborators.
std::shared_ptr<SourceAwareReconciler> EngineReconciler(std::shared_ptr<reconcile::Engine> engine);
std::shared_ptr<Sources> ManagerSources(std::shared_ptr<source::Manager> manager);

struct Options {
  std::int64_t concurrency = 4;
  std::chrono::nanoseconds interval{std::chrono::minutes(5)};
  platform::Logger logger{};
  TickerFactory new_ticker{};              // NewPeriodicTicker when empty
  const platform::Clock* clock = nullptr;  // required
};

class Scheduler {
 public:
  // Fails, without a kind, when the interval or the concurrency is not
  // positive, or when the reconciler, the sources or the clock is missing.
  static platform::Result<std::shared_ptr<Scheduler>> New(
      std::shared_ptr<SourceAwareReconciler> reconciler, std::shared_ptr<Sources> sources,
      Options options);

  // Runs passes until `ctx` ends; returns after the pass in progress, if
  // any, has ended.
  void Start(const platform::Context& ctx);

  // When the next pass is due; nothing while Start is not running.
  std::optional<platform::Time> NextScheduledAt() const;

 private:
  Scheduler(std::shared_ptr<SourceAwareReconciler> reconciler, std::shared_ptr<Sources> sources,
            Options options)
      : reconciler_(std::move(reconciler)),
        sources_(std::move(sources)),
        options_(std::move(options)) {}

  struct SyncResult {
    std::vector<std::string> failed;
    std::vector<std::string> succeeded;
    std::optional<platform::Error> error;
  };

  bool BeginRun();
  void FinishRun();
  void SetNext(std::optional<platform::Time> next);
  void RunPass(const platform::Context& ctx);
  SyncResult SyncSources(const platform::Context& ctx);

  std::shared_ptr<SourceAwareReconciler> reconciler_;
  std::shared_ptr<Sources> sources_;
  Options options_;

  mutable std::mutex mu_;  // guards running_ and next_
  bool running_ = false;
  std::optional<platform::Time> next_{};
};

}  // namespace brivel::scheduler
