// The run in progress and what it writes besides its changes: the lease,
// the action rows (skipped ones batched; noops only counted), the log lines
// and audit events of its operations, a summary line per zone, and the final
// row, audit event and log line of its end.
#pragma once

#include <chrono>
#include <cstdint>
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

// The actions of one zone in the run so far, by what became of them, for the
// zone's summary line: a failed action counts as an error, a conflict and a
// noop by their kind whatever their result, another skipped action as
// skipped, the rest by their kind.
struct ZoneCounts {
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t deleted = 0;
  std::int64_t noop = 0;
  std::int64_t conflicts = 0;
  std::int64_t skipped = 0;
  std::int64_t errors = 0;
};

// The state of one run.
struct RunState {
  RunResult result;
  platform::Time last_renewal{};
  std::vector<repository::ReconcileAction> rows;  // skipped rows not yet written
  ZoneCounts zone;                                // of the zone being applied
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

  // Counts one action for its zone's summary and stores its row, unless it
  // is a noop that did not fail: a run that changes nothing stores no row
  // (the run row counts the noops). With `batch` the row waits with the
  // others of its zone until FlushRows (or until a batch is full).
  platform::Status RecordRow(const platform::Context& ctx, RunState& run, std::string_view zone_id,
                             const Action& action, std::string_view provider_record_id,
                             repository::ActionResult result, std::string_view error,
                             std::chrono::nanoseconds duration, bool batch) const;
  // Writes the batched rows under a budget of their own.
  platform::Status FlushRows(const platform::Context& ctx, RunState& run) const;

  // One operation's log line: ERROR when it failed, DEBUG for a noop, INFO
  // otherwise.
  void LogOperation(const RunState& run, const dnszone::Zone* zone, const Action& action,
                    repository::ActionResult result, std::string_view text,
                    std::chrono::nanoseconds duration) const;
  // The INFO summary of the zone just applied (its counts by kind); starts
  // the counts of the next zone.
  void LogZone(RunState& run, std::string_view zone_id) const;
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
