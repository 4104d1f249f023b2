// The engine under test on the world of a reconcile test: a fake clock, an
// audit recorder on the real audit store, captured logs, and readers of the
// rows a run leaves behind.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"
#include "service/audit/audit.hpp"
#include "service/reconcile/engine.hpp"
#include "service/reconcile/reconcile_fixture.hpp"
#include "store/repository/audit_store.hpp"
#include "support/log_capture.hpp"

namespace brivel::reconcile::testing {

using namespace std::chrono_literals;
using platform::Status;
using platform::Time;
using testsupport::FakeProvider;

inline const Time kT0 = *platform::ParseTime("2026-05-01T12:00:00Z");

inline platform::Status Unavailable() {
  return platform::Fail(apperror::New(apperror::kTemporary, "fake provider: service unavailable"));
}

// A gate the fake provider can wait at while a test looks at a run in
// progress.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Signals that somebody arrived, then waits.
  void Arrive() {
    std::call_once(arrived_once_, [&] { arrived_.set_value(); });
    Wait();
  }
  void WaitForArrival() { arrived_.get_future().wait(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::promise<void> arrived_;
  std::once_flag arrived_once_;
};

struct OpenOnExit {
  explicit OpenOnExit(Gate& gate) : gate(gate) {}
  ~OpenOnExit() { gate.Open(); }
  Gate& gate;
};

class EngineTest : public ReconcileTest {
 protected:
  void SetUp() override {
    ReconcileTest::SetUp();
    auto audit_store = *repository::AuditStore::New(db_);
    recorder_ = *audit::Recorder::New(audit_store, "local-admin", clock_);
    engine_ = MakeEngine({});
  }

  // Every test of the engine: no record that nobody manages was ever named
  // by a change, nor had a record put beside it under its name and type.
  void TearDown() override {
    if (engine_) engine_->Shutdown();
    for (const auto& [zone, fake] : fake_for_) {
      EXPECT_THAT(fake->TouchedForeign(), ::testing::IsEmpty()) << zone;
    }
  }

  std::shared_ptr<Engine> MakeEngine(EngineOptions options) {
    options.logger = platform::Logger(logs_, clock_);
    auto engine = Engine::New(
        EngineDeps{factory_, managed_, preview_, runs_, zones_, &clock_, recorder_, managed_},
        options);
    EXPECT_TRUE(engine) << engine.error().Message();
    return *engine;
  }

  RunOutcome Run() { return engine_->RunAfterSourceSync(kCtx, {"src"}); }

  // "kind name result error provider_record_id" of every action row, by name.
  std::vector<std::string> ActionRows() {
    std::vector<std::string> out;
    auto rows = db_->Query(kCtx,
                           "SELECT action || ' ' || record_name || ' ' || result || ' ' || "
                           "COALESCE(error, '-') || ' ' || COALESCE(provider_record_id, '-') "
                           "FROM reconcile_actions ORDER BY record_name, action");
    EXPECT_TRUE(rows) << rows.error().Message();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Text(0));
    }
    return out;
  }
  std::vector<std::string> MutationRows() {
    std::vector<std::string> out;
    auto rows = db_->Query(kCtx,
                           "SELECT action || ' ' || record_name || ' ' || status || ' ' || "
                           "COALESCE(provider_record_id, '-') || ' ' || COALESCE(error, '-') "
                           "FROM reconcile_mutations ORDER BY record_name");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Text(0));
    }
    return out;
  }
  std::vector<std::string> AuditRows() {
    std::vector<std::string> out;
    auto rows = db_->Query(kCtx,
                           "SELECT action || ' ' || resource_id || ' ' || result || ' ' || "
                           "COALESCE(detail, '-') FROM audit_events ORDER BY action, detail");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Text(0));
    }
    return out;
  }
  std::string RunRow(std::string_view id) {
    return Text(
        "SELECT status || ' c' || created_count || ' u' || updated_count || ' d' || "
        "deleted_count || ' n' || noop_count || ' x' || conflict_count || ' e' || error_count "
        "FROM reconcile_runs WHERE id = ?",
        {id});
  }
  // "create home.example.com" for each change the fake received.
  static std::vector<std::string> Changes(const FakeProvider& fake) {
    std::vector<std::string> out;
    for (const auto& c : fake.Changes()) out.push_back(c.op + " " + c.record.name);
    return out;
  }

  platform::FakeClock clock_{kT0};
  std::shared_ptr<testsupport::LogCapture> logs_ = std::make_shared<testsupport::LogCapture>();
  std::shared_ptr<audit::Recorder> recorder_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace brivel::reconcile::testing
