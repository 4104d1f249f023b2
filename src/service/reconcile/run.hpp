// The run in progress and what it writes besides its changes: the lease,
// the action rows (noops batched), the log lines and audit events of its
// operations, and the final row, audit event and log line of its end.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/log/log.hpp"
#include "service/audit/audit.hpp"
#include "service/reconcile/engine.hpp"
#include "store/repository/reconcile_store.hpp"

namespace brivel::reconcile {

// The state of one run.
struct RunState {
  RunResult result;
  platform::Time last_renewal{};
  std::vector<repository::ReconcileAction> rows;  // noop and skipped rows not yet written
  bool abandoned = false;                         // a test stopped the run as a crash would
  // Creates recovery left unfinished because the provider may not list them
  // yet: their owner slots get no create in this run.
  std::vector<repository::ReconcileMutation> held_creates;
  // Tests only: asked at every fault point; true abandons the run there.
  std::function<bool(FaultPoint)> fault;

  // True when a test abandons the run at `point`; the run then writes
  // nothing more.
  bool Abandon(FaultPoint point) {
    if (!fault || !fault(point)) return false;
    abandoned = true;
    return true;
  }
};

class RunRecorder {
 public:
  // `audit` may be null: no audit events are recorded then. The stores,
  // the clock and the recorder must outlive this one.
  RunRecorder(repository::RunStore& runs, const platform::Clock& clock, audit::Recorder* audit,
              platform::Logger logger)
      : runs_(runs), clock_(clock), audit_(audit), logger_(std::move(logger)) {}

  // Extends the run's lease from now.
  platform::Status RenewLease(const platform::Context& ctx, RunState& run) const;
  // Renews the lease when the last renewal is older than kLeaseRenewal.
  platform::Status RenewLeaseIfDue(const platform::Context& ctx, RunState& run) const;

  // One action row; with `batch` it waits with the others of its zone until
  // FlushRows (or until a batch is full).
  platform::Status RecordRow(const platform::Context& ctx, RunState& run, std::string_view zone_id,
                             const Action& action, std::string_view provider_record_id,
                             repository::ActionResult result, std::string_view error,
                             std::chrono::nanoseconds duration, bool batch) const;
  // Writes the batched rows under a budget of their own.
  platform::Status FlushRows(const platform::Context& ctx, RunState& run) const;

  void LogOperation(const RunState& run, const dnszone::Zone* zone, const Action& action,
                    repository::ActionResult result, std::string_view text,
                    std::chrono::nanoseconds duration) const;
  void AuditDNS(const platform::Context& ctx, const RunState& run, std::string_view zone_id,
                const Action& action, repository::ActionResult result) const;

  // The run's end: its final status (failed or partial when it stopped
  // running without one), the run row, an audit event and a log line. A
  // failed final write joins a PersistError to `error`. An abandoned run
  // writes nothing.
  RunOutcome Finish(const platform::Context& ctx, RunState& run,
                    std::optional<platform::Error> error) const;

 private:
  repository::RunStore& runs_;
  const platform::Clock& clock_;
  audit::Recorder* const audit_;
  const platform::Logger logger_;
};

}  // namespace brivel::reconcile
