// The reconcile engine: turns zone plans into provider changes. Every
// reconcile, whatever started it, is one run: a run row with a lease, fresh
// plans for every reconcilable zone, a gate that touches nothing while a plan
// is blocked, then zone by zone and action by action a journal entry stored
// before the provider is called, the provider call, the managed-record write
// after it and an action row. The run ends with a final status, counters, a
// log line and an audit event.
//
// Runs never overlap within the process: every entry point takes the run
// slot for its whole duration, and a caller waits for it only a bounded time.
// A run executes on the engine's own thread under the engine's own context
// (cancelled only by Shutdown, with a deadline of its own): a caller that
// goes away stops waiting, while the run completes and is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apperror/apperror.hpp"
#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/log/log.hpp"
#include "service/audit/audit.hpp"
#include "service/factory/factory.hpp"
#include "service/reconcile/preview.hpp"
#include "service/reconcile/safe_delete.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/reconcile_store.hpp"
#include "store/repository/zone_store.hpp"

namespace brivel::reconcile {

// A run's lease lasts this long from when it is set or renewed.
inline constexpr std::chrono::minutes kRunLease{15};
// Within a zone the lease is renewed once this much time has passed.
inline constexpr std::chrono::minutes kLeaseRenewal{5};
// The budget of the writes that record a run's end (and of the bookkeeping
// after a provider call), whatever happened to the run's own context.
inline constexpr std::chrono::seconds kFinishBudget{5};

// What every run returns.
struct RunResult {
  std::string id{};
  std::optional<platform::Time> started_at{};
  std::optional<platform::Time> finished_at{};
  repository::RunStatus status = repository::RunStatus::kPending;
  std::int64_t created_count = 0;
  std::int64_t updated_count = 0;
  std::int64_t deleted_count = 0;
  std::int64_t noop_count = 0;
  std::int64_t conflict_count = 0;
  std::int64_t error_count = 0;
  std::optional<apperror::Detail> failure{};  // why the run stopped, when it did
  // Create, update and delete actions whose provider call succeeded, even if
  // a later step of the same action failed. Not stored with the run.
  std::int64_t confirmed_count = 0;

  bool operator==(const RunResult&) const = default;
};

// A run's result together with the error it stopped on, if any. A blocked
// run has no error: its status says it.
struct [[nodiscard]] RunOutcome {
  RunResult result{};
  std::optional<platform::Error> error{};

  [[nodiscard]] bool ok() const { return !error; }
};

// The final write of a run failed: an error that quotes the run ID and names
// the status it was to record. The cause stays in the chain; IsPersistError
// finds it through any wrapping.
platform::Error PersistError(std::string_view run_id, repository::RunStatus status,
                             const platform::Error& cause);
bool IsPersistError(const platform::Error& err);

// The three ways an apply of a previewed plan is refused before anything is
// sent. Callers recognise them with Is (through any wrapping):
//   PlanChangedError: the preview no longer matches the current DNS state;
//   PlanBlockedError: a conflict or an unresolved failure blocks the plan;
//   DeleteConfirmationError: the plan deletes records and the caller has not
//   confirmed deletions.
const platform::Error& PlanChangedError();
const platform::Error& PlanBlockedError();
const platform::Error& DeleteConfirmationError();

// The places where a test may abandon a run as a killed process would: the
// engine stops there and writes nothing more.
enum class FaultPoint {
  kAfterJournal,               // the journal entry is stored, the provider not yet called
  kAfterProviderCall,          // the provider call returned, nothing recorded yet
  kAfterManagedWrite,          // the managed record is written, the entry not finished
  kAfterActionRow,             // the action is fully recorded
  kRecoveryAfterProviderCall,  // recovery's own provider call returned
};

// Applying a previewed plan asks the caller to consume the preview once the
// gate has passed.
using ConsumePreview = std::function<platform::Status(const platform::Context&)>;

struct EngineDeps {
  std::shared_ptr<provider::factory::ProviderFactory> adapters{};
  std::shared_ptr<repository::ManagedRecordWriter> managed{};
  std::shared_ptr<PreviewLoader> preview{};
  std::shared_ptr<repository::RunStore> runs{};
  std::shared_ptr<repository::ZoneGetter> zones{};
  const platform::Clock* clock = nullptr;
  std::shared_ptr<audit::Recorder> audit{};  // optional: no audit events without it
  // Optional: without it a forced delete fails, without a kind, saying that
  // no reader is configured.
  std::shared_ptr<repository::ManagedRecordReader> reader{};
};

struct EngineOptions {
  // Safe Delete grace period; must be positive.
  std::chrono::nanoseconds grace_period{std::chrono::hours(24 * 7)};
  // How long a caller waits for the run slot while another run holds it.
  std::chrono::nanoseconds lock_wait{std::chrono::seconds(10)};
  // The deadline of one run.
  std::chrono::nanoseconds run_timeout{std::chrono::hours(1)};
  // Tests only: asked at every fault point; true abandons the run there.
  std::function<bool(FaultPoint)> fault{};
  // With a default logger the engine logs nothing.
  platform::Logger logger{};
};

class Applier;
class PlanPreview;
class Recovery;
class RunRecorder;
class StateLoader;
struct RunState;

class Engine {
 public:
  // Fails, without a kind, when a collaborator (all but the audit recorder)
  // is missing or the grace period is not above zero.
  static platform::Result<std::shared_ptr<Engine>> New(EngineDeps deps,
                                                       const EngineOptions& options);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Shuts down.
  ~Engine();

  // A full run. The sources named (empty entries ignored) count as verified
  // for Safe Delete.
  RunOutcome RunAfterSourceSync(const platform::Context& ctx,
                                const std::vector<std::string>& verified_sources);

  // A run of one owner's actions; an invalid owner is refused with its
  // Validate error before any run starts. When a zone the owner has records
  // in is blocked, the run is blocked, as a full run would be.
  RunOutcome RunOwner(const platform::Context& ctx, const dnsrecord::OwnerRef& owner);

  // The plans as an operator sees them: no run row and no recovery, but
  // Safe Delete marks are written (then the plans are loaded again), so a
  // record whose grace period is over shows as an eligible delete.
  platform::Result<std::vector<ZonePreview>> Preview(const platform::Context& ctx);

  // A full run that applies only the previewed plan: after recovery, the
  // plans are checked (Safe Delete pass without marks; PlanBlockedError;
  // PlanChangedError when their digest is not `expected_digest`;
  // DeleteConfirmationError for unconfirmed deletes), then `consume` is
  // called, and only then is anything sent. An empty digest is refused
  // without a run.
  RunOutcome ApplyPreview(const platform::Context& ctx, std::string_view expected_digest,
                          bool delete_confirmed, const ConsumePreview& consume);

  // A run that deletes one managed record whose owner was retired or
  // disabled (or which is in the Safe Delete lifecycle), without waiting for
  // the lifecycle. Both IDs are required (kind validation, no run).
  RunOutcome ForceDeleteManagedRecord(const platform::Context& ctx, std::string_view zone_id,
                                      std::string_view record_id);

  // Cancels the engine's context, so a run in progress stops at its next
  // step and records its end; waits for it. Later calls fail, without a
  // kind, saying that the engine is shut down. Idempotent.
  void Shutdown();

 private:
  struct Inputs;
  struct Job;

  Engine(EngineDeps deps, const EngineOptions& options);

  // Waits for the run slot, hands the work to the engine's thread and waits
  // for its outcome or for `ctx` to end.
  RunOutcome Submit(const platform::Context& ctx,
                    std::function<RunOutcome(const platform::Context&)> work);
  RunOutcome Submit(const platform::Context& ctx, Inputs inputs);
  // The engine's thread: runs each job handed over until shut down.
  void Work();
  // The run procedure, on the engine's thread.
  RunOutcome Execute(const platform::Context& ctx, const Inputs& inputs);
  // Plans, recovery and the plans again when recovery changed anything.
  platform::Status Body(const platform::Context& ctx, const Inputs& inputs, RunState& run);
  // What the entry point asks of the fresh plans: a forced delete, a
  // checked preview, or every zone's plan (blocked as a whole).
  platform::Status Apply(const platform::Context& ctx, const Inputs& inputs,
                         std::vector<ZonePreview> plans, RunState& run);

  const EngineDeps deps_;
  const EngineOptions options_;
  // The engine's parts, built from deps_ at construction and never null.
  const SafeDelete safe_delete_;
  const std::unique_ptr<const StateLoader> state_;
  const std::unique_ptr<const RunRecorder> recorder_;
  const std::unique_ptr<const PlanPreview> preview_;
  const std::unique_ptr<const Recovery> recovery_;
  const std::unique_ptr<const Applier> applier_;

  // The engine's own context and its cancel: cancelled only by Shutdown.
  const std::pair<platform::Context, platform::CancelHandle> root_;

  // The run slot and the engine's thread: Submit takes the slot and hands
  // the job over; the thread runs it and frees the slot. One long-lived
  // thread keeps every run's memory in the same place.
  std::mutex slot_mu_;  // guards busy_, shut_down_ and next_
  std::condition_variable_any slot_cv_;
  bool busy_ = false;
  bool shut_down_ = false;
  std::function<void()> next_;
  std::mutex join_mu_;  // serialises joining the thread
  std::thread worker_;  // last member: starts once everything above exists
};

}  // namespace brivel::reconcile
