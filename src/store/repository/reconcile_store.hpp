// The reconcile store: the run ledger with its lease (reconcile_runs), the
// per-action log (reconcile_actions), the mutation journal that makes every
// provider change recoverable after a crash (reconcile_mutations), and the
// clearing of the terminal-failure gates (mutation_terminal_failures).
//
// Every operation is one statement whose WHERE clause carries the state
// machine's rule, and every write that must change exactly one row checks
// that it did: when two parties race on a transition, a lease renewal, a
// mutation start, finish or recovery claim, exactly one of them wins.
// Errors are plain (no application-error kind).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "domain/plan/plan.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"

namespace brivel::repository {

// Run statuses; pending and running are unfinished.
enum class RunStatus { kPending, kRunning, kSucceeded, kPartial, kFailed, kBlocked };

// Action results.
enum class ActionResult { kSucceeded, kFailed, kSkipped };

// Mutation statuses; pending, running and recovering are unfinished.
enum class MutationStatus { kPending, kRunning, kRecovering, kSucceeded, kFailed, kSkipped };

// The stored texts ("pending", "running", "succeeded", "partial", "failed",
// "blocked", "skipped", "recovering") and their inverses: nothing for any
// other text.
[[nodiscard]] std::string_view ToString(RunStatus status);
[[nodiscard]] std::string_view ToString(ActionResult result);
[[nodiscard]] std::string_view ToString(MutationStatus status);
[[nodiscard]] std::optional<RunStatus> ParseRunStatus(std::string_view text);
[[nodiscard]] std::optional<ActionResult> ParseActionResult(std::string_view text);
[[nodiscard]] std::optional<MutationStatus> ParseMutationStatus(std::string_view text);

// One reconcile_runs row.
struct ReconcileRun {
  std::string id{};
  std::optional<platform::Time> started_at{};
  std::optional<platform::Time> lease_until{};
  std::optional<platform::Time> finished_at{};
  RunStatus status = RunStatus::kPending;
  std::int64_t created_count = 0;
  std::int64_t updated_count = 0;
  std::int64_t deleted_count = 0;
  std::int64_t noop_count = 0;
  std::int64_t conflict_count = 0;
  std::int64_t error_count = 0;

  bool operator==(const ReconcileRun&) const = default;
};

// One reconcile_actions row. An empty owner ID stores the owner as NULL;
// empty value, provider record ID and error store NULL. The duration is
// stored in whole milliseconds (truncated).
struct ReconcileAction {
  std::string id{};
  std::string run_id{};
  std::string zone_id{};
  dnsrecord::OwnerRef owner{};
  reconcile::ActionKind action = reconcile::ActionKind::kNoop;
  std::string record_name{};
  std::string record_type{};  // may be empty for a conflict
  std::string record_value{};
  std::string provider_record_id{};
  ActionResult result = ActionResult::kSucceeded;
  std::string error{};
  std::chrono::nanoseconds duration{0};

  bool operator==(const ReconcileAction&) const = default;
};

// One reconcile_mutations row: the journal entry of one provider change.
struct ReconcileMutation {
  std::string id{};
  std::string run_id{};
  std::string zone_id{};
  dnsrecord::OwnerRef owner{};
  std::string managed_record_id{};  // existing, or the one a create will write
  reconcile::ActionKind action = reconcile::ActionKind::kCreate;  // create, update or delete
  std::string record_name{};
  std::string record_type{};
  std::string record_value{};
  std::int64_t record_ttl = 0;
  std::string provider_record_id{};  // when known
  std::string marker{};              // sent with a create; finds the record after a crash
  std::string source_id{};           // source whose verification the change needs
  bool requires_source_verification = false;
  MutationStatus status = MutationStatus::kPending;
  std::int64_t attempts = 0;
  std::optional<platform::Time> created_at{};
  std::optional<platform::Time> started_at{};
  std::optional<platform::Time> finished_at{};
  std::string error{};

  bool operator==(const ReconcileMutation&) const = default;
};

// What the reconcile engine needs of the store.
class RunStore {
 public:
  virtual ~RunStore() = default;

  // Inserts a pending run with its lease; counters start at 0. Requires an
  // ID, start and lease times and status pending; else a plain error.
  virtual platform::Status Start(const platform::Context& ctx, const ReconcileRun& run) = 0;

  // Moves the lease of a pending or running run; a plain error when the run
  // is neither.
  virtual platform::Status RenewLease(const platform::Context& ctx, std::string_view run_id,
                                      platform::Time lease_until) = 0;

  // pending -> running; a plain error when the run is not pending.
  virtual platform::Status MarkRunning(const platform::Context& ctx, std::string_view run_id) = 0;

  // Fails every pending or running run whose lease is unset or ended before
  // `now` (finished now, error count at least 1); returns how many.
  virtual platform::Result<std::int64_t> FailStaleActiveRuns(const platform::Context& ctx,
                                                             platform::Time now) = 0;

  // Inserts one action row; an incomplete one is a plain error.
  virtual platform::Status RecordAction(const platform::Context& ctx,
                                        const ReconcileAction& action) = 0;

  // Inserts several action rows in one transaction: all or none. Every row is
  // checked before anything is written.
  virtual platform::Status RecordActions(const platform::Context& ctx,
                                         std::span<const ReconcileAction> actions) = 0;

  // Writes the final status, finish time and counters: from running to any
  // final status, from pending only to failed or blocked. Otherwise a plain
  // error (a run failed as stale cannot be finished again).
  virtual platform::Status Finish(const platform::Context& ctx, const ReconcileRun& run) = 0;

  // Inserts the journal entry already started (running, one attempt, started
  // at `started_at`), only when the owner exists in the mutation's zone.
  virtual platform::Status CreateMutation(const platform::Context& ctx,
                                          const ReconcileMutation& mutation,
                                          platform::Time started_at) = 0;

  // Restarts an unfinished mutation: running, one more attempt.
  virtual platform::Status StartMutation(const platform::Context& ctx, std::string_view mutation_id,
                                         platform::Time at) = 0;

  // Claims an unfinished mutation for recovery by `claimant` (see the .cpp
  // for the rule); true when this call won the claim.
  virtual platform::Result<bool> ClaimMutationRecovery(const platform::Context& ctx,
                                                       std::string_view mutation_id,
                                                       std::string_view claimant,
                                                       platform::Time now,
                                                       platform::Time stale_before) = 0;

  // Finishes an unfinished mutation as succeeded, failed or skipped. An empty
  // provider record ID or error stores NULL.
  virtual platform::Status FinishMutation(const platform::Context& ctx,
                                          std::string_view mutation_id, MutationStatus status,
                                          std::string_view provider_record_id, platform::Time at,
                                          std::string_view error) = 0;

  // Sets the error text of an unfinished mutation.
  virtual platform::Status RecordMutationError(const platform::Context& ctx,
                                               std::string_view mutation_id,
                                               std::string_view error) = 0;

  // Every unfinished mutation, oldest first (creation time, then ID).
  virtual platform::Result<std::vector<ReconcileMutation>> ListUnfinishedMutations(
      const platform::Context& ctx) = 0;
};

class ReconcileStore final : public RunStore {
 public:
  // Fails, without a kind, when the database is missing.
  static platform::Result<std::shared_ptr<ReconcileStore>> New(
      std::shared_ptr<database::Database> db);

  platform::Status Start(const platform::Context& ctx, const ReconcileRun& run) override;
  platform::Status RenewLease(const platform::Context& ctx, std::string_view run_id,
                              platform::Time lease_until) override;
  platform::Status MarkRunning(const platform::Context& ctx, std::string_view run_id) override;
  platform::Result<std::int64_t> FailStaleActiveRuns(const platform::Context& ctx,
                                                     platform::Time now) override;
  platform::Status RecordAction(const platform::Context& ctx,
                                const ReconcileAction& action) override;
  platform::Status RecordActions(const platform::Context& ctx,
                                 std::span<const ReconcileAction> actions) override;
  platform::Status Finish(const platform::Context& ctx, const ReconcileRun& run) override;
  platform::Status CreateMutation(const platform::Context& ctx, const ReconcileMutation& mutation,
                                  platform::Time started_at) override;
  platform::Status StartMutation(const platform::Context& ctx, std::string_view mutation_id,
                                 platform::Time at) override;
  platform::Result<bool> ClaimMutationRecovery(const platform::Context& ctx,
                                               std::string_view mutation_id,
                                               std::string_view claimant, platform::Time now,
                                               platform::Time stale_before) override;
  platform::Status FinishMutation(const platform::Context& ctx, std::string_view mutation_id,
                                  MutationStatus status, std::string_view provider_record_id,
                                  platform::Time at, std::string_view error) override;
  platform::Status RecordMutationError(const platform::Context& ctx, std::string_view mutation_id,
                                       std::string_view error) override;
  platform::Result<std::vector<ReconcileMutation>> ListUnfinishedMutations(
      const platform::Context& ctx) override;

  // At start-up, holding the database's process lock: no run left pending
  // or running by an earlier process can still be alive. Fails those runs
  // (finished `now`, error count at least 1) and releases the recovery
  // claims of every unfinished mutation, so the next run recovers them at
  // once. One transaction; returns how many runs were failed.
  platform::Result<std::int64_t> AbandonEarlierProcessRuns(const platform::Context& ctx,
                                                           platform::Time now);

  // Remove terminal-failure gates: of one owner (a plain error for an
  // invalid owner), of every owner in the zones of a provider, of every owner
  // fed by a source.
  platform::Status ClearTerminalFailures(const platform::Context& ctx,
                                         const dnsrecord::OwnerRef& owner);
  platform::Status ClearTerminalFailuresForProvider(const platform::Context& ctx,
                                                    std::string_view provider_id);
  platform::Status ClearTerminalFailuresForSource(const platform::Context& ctx,
                                                  std::string_view source_id);

 private:
  explicit ReconcileStore(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  std::shared_ptr<database::Database> db_;
};

}  // namespace brivel::repository
