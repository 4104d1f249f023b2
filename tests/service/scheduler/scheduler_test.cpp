/*
 * Runs the real scheduler on its own thread against fakes and checks what a pass does. A pass
 * syncs the enabled sources with a bounded number of workers, then hands the ids that succeeded to
 * the reconciler, and the log tells how it ended. Harness wires the parts together: its clock
 * stands still, its ticker fires only when a test says so, and a gate in the reconciler can keep a
 * pass open. Tests wait on recorded calls or log lines before they assert, because the scheduler
 * works concurrently with them.
 */
#include "service/scheduler/scheduler.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apperror/apperror.hpp"
#include "support/fake_ticker.hpp"
#include "support/log_capture.hpp"

namespace brivel::scheduler {
namespace {

using platform::Context;
using namespace std::chrono_literals;

// Only offsets from this instant matter: the first due time is five minutes later, and a tick at
// that time moves it to ten.
const platform::Time kStart = platform::Time{} + std::chrono::hours(24 * 365 * 56);

using testsupport::FakeTicker;

// Sources that count how many syncs run at once; a sync may be held at a
// gate or made to fail.
class FakeSources final : public Sources {
 public:
  explicit FakeSources(std::vector<source::SourceView> views) : views_(std::move(views)) {}
  // Disabled sources are returned too, so leaving them out is up to the scheduler.
  platform::Result<std::vector<source::SourceView>> List(const Context&) override { return views_; }
  platform::Status SyncSource(const Context& ctx, std::string_view id) override {
    const int now = ++in_flight_;
    int seen = max_in_flight.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so if this sync counted
    // 3 and another has stored 4 meanwhile, the loop ends and 4 stays.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    if (on_sync) on_sync(id);
    (void)ctx.Sleep(2ms);  // long enough for the workers to overlap
    --in_flight_;
    // Taken only after the sleep. Held any earlier, it would run the syncs one by one and hide how
    // many overlap.
    std::lock_guard lock(mu_);
    // Failed syncs are recorded as well, so Synced() tells what was attempted, not what succeeded.
    synced.emplace_back(id);
    if (fail.contains(std::string(id))) {
      return platform::Fail(apperror::New(apperror::kTemporary, "unreachable"));
    }
    return platform::Ok();
  }
  std::vector<std::string> Synced() {
    std::lock_guard lock(mu_);
    return synced;
  }

  std::atomic<int> max_in_flight = 0;
  std::set<std::string> fail;
  // Called on a worker thread before the sync is recorded. Set it and `fail` before Run, since
  // neither is guarded by the mutex.
  std::function<void(std::string_view)> on_sync;

 private:
  std::vector<source::SourceView> views_;
  std::atomic<int> in_flight_ = 0;
  std::mutex mu_;
  std::vector<std::string> synced;
};

class FakeReconciler final : public SourceAwareReconciler {
 public:
  reconcile::RunOutcome RunAfterSourceSync(const Context&,
                                           const std::vector<std::string>& sources) override {
    std::unique_lock lock(mu_);
    // The call is recorded and announced before the gate, so WaitCalls can return while the pass
    // is still held. Waiting on the gate releases the mutex, which lets Calls and Hold get in.
    calls.push_back(sources);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held; });
    reconcile::RunOutcome outcome;
    outcome.result.id = "run-" + std::to_string(calls.size());
    outcome.result.status = repository::RunStatus::kSucceeded;
    return outcome;
  }
  bool WaitCalls(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls.size() >= n; });
  }
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held = on;
    }
    cv_.notify_all();
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held = false;
  std::vector<std::vector<std::string>> calls;
};

std::vector<source::SourceView> Views(int n, bool enabled = true) {
  std::vector<source::SourceView> views;
  for (int i = 0; i < n; ++i) {
    source::SourceView v;
    v.id = "s" + std::to_string(i);
    v.enabled = enabled;
    views.push_back(std::move(v));
  }
  return views;
}

struct Harness {
  // `made` in this body is the result of Scheduler::New and hides the member of that name. The
  // logger is set first because the options take it as it is at that point.
  explicit Harness(std::vector<source::SourceView> views, std::int64_t concurrency = 4)
      : sources(std::make_shared<FakeSources>(std::move(views))) {
    logger = platform::Logger(capture, clock);
    auto made = Scheduler::New(reconciler, sources,
                               Options{.concurrency = concurrency,
                                       .interval = 5min,
                                       .logger = logger,
                                       .new_ticker =
                                           [this](std::chrono::nanoseconds period) {
                                             EXPECT_EQ(period, 5min);
                                             auto t = std::make_unique<FakeTicker>(&ticker_stopped);
                                             // Keeps a plain pointer for the test while the
                                             // scheduler owns the ticker. The ticker sets
                                             // `ticker_stopped` through its address, so the flag
                                             // has to outlive it.
                                             ticker = t.get();
                                             return t;
                                           },
                                       .clock = &clock});
    EXPECT_TRUE(made) << made.error().Message();
    scheduler = *made;
  }
  void Run() {
    task = std::jthread([this] { scheduler->Start(ctx); });
  }
  // Cancelling comes first, since Start returns only when its context ends. A second call, as from
  // the destructor, finds no thread left to join.
  void StopAndJoin() {
    cancel.Cancel();
    if (task.joinable()) task.join();
  }
  ~Harness() { StopAndJoin(); }

  platform::FakeClock clock{kStart};
  std::shared_ptr<testsupport::LogCapture> capture = std::make_shared<testsupport::LogCapture>();
  platform::Logger logger;
  std::shared_ptr<FakeReconciler> reconciler = std::make_shared<FakeReconciler>();
  std::shared_ptr<FakeSources> sources;
  std::atomic<bool> ticker_stopped = false;
  // Valid only while Start runs.
  std::atomic<FakeTicker*> ticker = nullptr;
  // The ticker exists once Start has set the first due time.
  FakeTicker* Ticker() {
    while (ticker.load() == nullptr) std::this_thread::yield();
    return ticker.load();
  }
  std::shared_ptr<Scheduler> scheduler;
  // Declared before ctx and cancel, which are initialised from it in member order. The thread
  // comes last, so that it is destroyed before what it uses.
  std::pair<Context, platform::CancelHandle> made = platform::WithCancel(Context::Background());
  Context ctx = made.first;
  platform::CancelHandle cancel = made.second;
  std::jthread task;
};

TEST(SchedulerTest, NewRefusesBadSettings) {
  auto r = std::make_shared<FakeReconciler>();
  auto s = std::make_shared<FakeSources>(Views(0));
  EXPECT_EQ(Scheduler::New(r, s, {.interval = 0s}).error().Message(),
            "scheduler interval must be positive");
  EXPECT_EQ(Scheduler::New(r, s, {.concurrency = 0}).error().Message(),
            "scheduler concurrency must be positive");
}

TEST(SchedulerTest, FirstPassAtOnceWithBoundedConcurrency) {
  Harness h(Views(10));
  h.Run();
  // The reconcile follows the syncs, so once it has been called all ten sources are done and the
  // counts below are final.
  ASSERT_TRUE(h.reconciler->WaitCalls(1));
  EXPECT_EQ(h.sources->Synced().size(), 10u);
  EXPECT_LE(h.sources->max_in_flight.load(), 4);
  EXPECT_EQ(h.reconciler->Calls()[0].size(), 10u);
  // Called for its wait alone: the due time may not be set yet when the first reconcile is seen.
  h.Ticker();
  EXPECT_EQ(h.scheduler->NextScheduledAt(), kStart + 5min);
  h.StopAndJoin();
  EXPECT_EQ(h.scheduler->NextScheduledAt(), std::nullopt);
  EXPECT_TRUE(h.ticker_stopped);
}

// A pass without any source to sync still reconciles, and passes an empty list instead of skipping
// the call.
TEST(SchedulerTest, NoEnabledSourceStillReconciles) {
  Harness h(Views(2, /*enabled=*/false));
  h.Run();
  ASSERT_TRUE(h.reconciler->WaitCalls(1));
  EXPECT_EQ(h.reconciler->Calls()[0], std::vector<std::string>{});
  EXPECT_TRUE(h.sources->Synced().empty());
}

TEST(SchedulerTest, FailedSourcesAreLeftOutAndLogged) {
  Harness h(Views(2));
  h.sources->fail = {"s0"};
  h.Run();
  ASSERT_TRUE(h.reconciler->WaitCalls(1));
  EXPECT_EQ(h.reconciler->Calls()[0], std::vector<std::string>{"s1"});
  // The line is written after the reconciler returns, so seeing the call is not enough to read the
  // log.
  ASSERT_TRUE(h.capture->WaitFor("scheduled reconciliation failed", 1, 10s));
  const auto lines = h.capture->With("scheduled reconciliation failed");
  bool named = false;
  for (const auto& attr : lines[0].attrs) {
    if (attr.key == "failed_sources") named = attr.value.Text() == "[s0]";
  }
  EXPECT_TRUE(named);
}

TEST(SchedulerTest, TicksDuringAPassAreDropped) {
  Harness h(Views(1));
  h.reconciler->Hold(true);
  h.Run();
  ASSERT_TRUE(h.reconciler->WaitCalls(1));  // the first pass is now inside its reconcile
  // The pass is still inside the gate, so this tick is dropped, yet the due time moves on by one
  // interval from it.
  h.Ticker()->Tick(kStart + 5min);
  ASSERT_TRUE(
      h.capture->WaitFor("scheduled reconciliation skipped because a run is active", 1, 10s));
  EXPECT_EQ(h.scheduler->NextScheduledAt(), kStart + 10min);
  h.reconciler->Hold(false);
  ASSERT_TRUE(h.capture->WaitFor("scheduled reconciliation completed", 1, 10s));
  // The pass releases its slot just after logging; a tick that still finds
  // it taken is dropped as well, so tick until one starts the next pass.
  bool started = false;
  // At most 200 tries of 50ms, so about ten seconds before the test gives up.
  for (int i = 0; i < 200 && !started; ++i) {
    h.Ticker()->Tick(kStart + 10min);
    started = h.reconciler->WaitCalls(2, 50ms);
  }
  ASSERT_TRUE(started);
  // Exactly two passes: the ticks that were dropped have not been saved up to start more.
  EXPECT_EQ(h.reconciler->Calls().size(), 2u);
  EXPECT_EQ(h.sources->Synced().size(), 2u);
}

TEST(SchedulerTest, CancellingStopsFeedingAndSkipsTheReconcile) {
  Harness h(Views(3), /*concurrency=*/1);
  // Cancels from inside the first sync. That sync still finishes and is recorded, but with one
  // worker s1 and s2 must never be started.
  h.sources->on_sync = [&h](std::string_view) { h.cancel.Cancel(); };
  h.Run();
  // Joined without StopAndJoin, because Start must return by itself after the cancel.
  h.task.join();
  EXPECT_EQ(h.sources->Synced(), std::vector<std::string>{"s0"});
  EXPECT_TRUE(h.reconciler->Calls().empty());
  EXPECT_EQ(h.scheduler->NextScheduledAt(), std::nullopt);
}

}  // namespace
}  // namespace brivel::scheduler
