/*
 * Records reconcile runs, the actions they took and the provider changes (mutations) they
 * attempted, so that interrupted work can be found and recovered. A run goes from Start through
 * MarkRunning to Finish, while a mutation is created already running and ends in FinishMutation,
 * with ClaimMutationRecovery in between when someone has to take it over. The allowed state
 * changes are written in the WHERE clauses, so the methods learn from the number of changed rows
 * whether a step was permitted. The store keeps no state of its own beyond the database handle.
 */
#include "store/repository/reconcile_store.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/core/quote.hpp"
#include "platform/core/try.hpp"
#include "store/repository/transaction_scope.hpp"

namespace brivel::repository {

namespace {

using database::Arg;
using database::Row;
using dnsrecord::OwnerRef;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Time;

constexpr std::string_view kStartRun =
    "INSERT INTO reconcile_runs (id, started_at, lease_until, status) VALUES (?, ?, ?, ?)";
// Only an active run can renew. Once FailStaleActiveRuns has failed a run, a late renewal changes
// no row, and its owner learns from the error that the run was taken away.
constexpr std::string_view kRenewLease =
    "UPDATE reconcile_runs SET lease_until = ? "
    "WHERE id = ? AND status IN ('pending', 'running')";
constexpr std::string_view kMarkRunning =
    "UPDATE reconcile_runs SET status = 'running' WHERE id = ? AND status = 'pending'";
// An unset or unreadable lease counts as ended: no run can renew what it
// cannot read.
constexpr std::string_view kFailStaleRuns =
    "UPDATE reconcile_runs SET status = 'failed', finished_at = ?1, "
    "error_count = MAX(error_count, 1) "
    "WHERE status IN ('pending', 'running') AND (brivel_time_ns(lease_until) IS NULL "
    "OR brivel_time_ns(lease_until) < brivel_time_ns(?1))";
// A running run may take any final status, but a pending one only failed or blocked, because it
// never began its work. Finishing a pending run as succeeded therefore changes zero rows and
// Finish reports an error. ?2 is both stored and tested, which is why the parameters are numbered.
constexpr std::string_view kFinishRun =
    "UPDATE reconcile_runs SET finished_at = ?1, status = ?2, created_count = ?3, "
    "updated_count = ?4, deleted_count = ?5, noop_count = ?6, conflict_count = ?7, "
    "error_count = ?8 "
    "WHERE id = ?9 AND (status = 'running' "
    "OR (status = 'pending' AND ?2 IN ('failed', 'blocked')))";
constexpr std::string_view kRecordAction =
    "INSERT INTO reconcile_actions (id, run_id, zone_id, owner_kind, owner_id, action, "
    "record_name, record_type, record_value, provider_record_id, result, error, duration_ms) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The row goes in already started, and only when its owner lives in its zone.
constexpr std::string_view kCreateMutation =
    "INSERT INTO reconcile_mutations (id, run_id, zone_id, owner_kind, owner_id, "
    "managed_record_id, action, record_name, record_type, record_value, record_ttl, "
    "provider_record_id, marker, source_id, requires_source_verification, status, attempts, "
    "created_at, started_at) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 'running', 1, "
    "?16, ?17 "
    "WHERE (?4 = 'node_publication' AND EXISTS "
    "(SELECT 1 FROM node_publications WHERE id = ?5 AND zone_id = ?3)) "
    "OR (?4 = 'ddns_record' AND EXISTS "
    "(SELECT 1 FROM ddns_records WHERE id = ?5 AND zone_id = ?3))";

// Adjacent string literals are joined at compile time, so this condition becomes part of each
// statement below that names it. kReleaseClaims spells out the same three states by hand and must
// change along with it.
#define BRIVEL_UNFINISHED "status IN ('pending', 'running', 'recovering')"

// Moving started_at forward also restarts the staleness measure that kClaimMutation uses, so a
// mutation that was just started again does not look abandoned.
constexpr std::string_view kStartMutation =
    "UPDATE reconcile_mutations SET status = 'running', attempts = attempts + 1, "
    "started_at = ? WHERE id = ? AND " BRIVEL_UNFINISHED;
// A mutation can be claimed only while it is unfinished, whichever branch
// lets the claimant in: by the claimant again; without a recovery owner when
// it never started, when its attempt is stale, or when the run that made it
// no longer runs; from another claimant whose attempt is stale. A finished
// mutation is never reopened, so recovery never repeats a provider change.
constexpr std::string_view kClaimMutation =
    "UPDATE reconcile_mutations SET status = 'recovering', attempts = attempts + 1, "
    "started_at = ?2, error = NULL, recovery_owner = ?3 "
    "WHERE id = ?1 AND " BRIVEL_UNFINISHED
    " AND (recovery_owner = ?3"
    " OR (COALESCE(recovery_owner, '') = '' AND (status = 'pending'"
    " OR (status IN ('running', 'recovering') AND (brivel_time_ns(started_at) IS NULL"
    " OR brivel_time_ns(started_at) < brivel_time_ns(?4)))"
    " OR NOT EXISTS (SELECT 1 FROM reconcile_runs r"
    " WHERE r.id = reconcile_mutations.run_id AND r.status = 'running')))"
    " OR (COALESCE(recovery_owner, '') NOT IN ('', ?3)"
    " AND brivel_time_ns(started_at) < brivel_time_ns(?4)))";
// provider_record_id is replaced even when the new value is NULL, so a caller that wants to keep a
// known record ID must pass it again. Clearing recovery_owner ends the claim together with the
// work.
constexpr std::string_view kFinishMutation =
    "UPDATE reconcile_mutations SET status = ?, provider_record_id = ?, finished_at = ?, "
    "error = ?, recovery_owner = NULL WHERE id = ? AND " BRIVEL_UNFINISHED;
// The status stays as it is, so the mutation remains unfinished and open to recovery. The text
// lasts until the next claim clears it or a finish replaces it.
constexpr std::string_view kRecordMutationError =
    "UPDATE reconcile_mutations SET error = ? WHERE id = ? AND " BRIVEL_UNFINISHED;
// ScanMutation reads these columns by position, 0 for id up to 20 for error, so a column added in
// the middle shifts its indexes. The id in the ORDER BY gives mutations created at the same
// instant a stable order.
constexpr std::string_view kListUnfinished =
    "SELECT id, run_id, zone_id, owner_kind, owner_id, managed_record_id, action, record_name, "
    "record_type, record_value, record_ttl, provider_record_id, marker, source_id, "
    "requires_source_verification, status, attempts, created_at, started_at, finished_at, error "
    "FROM reconcile_mutations WHERE " BRIVEL_UNFINISHED " ORDER BY brivel_time_ns(created_at), id";

#undef BRIVEL_UNFINISHED

// Unlike kFailStaleRuns, this ignores the lease and ends every active run. MAX keeps an existing
// count and makes sure a failed run shows at least one error: 0 becomes 1, while 3 stays 3.
constexpr std::string_view kAbandonRuns =
    "UPDATE reconcile_runs SET status = 'failed', finished_at = ?, "
    "error_count = MAX(error_count, 1) WHERE status IN ('pending', 'running')";
constexpr std::string_view kReleaseClaims =
    "UPDATE reconcile_mutations SET recovery_owner = NULL "
    "WHERE status IN ('pending', 'running', 'recovering')";

constexpr std::string_view kClearTerminalFailures =
    "DELETE FROM mutation_terminal_failures WHERE owner_kind = ? AND owner_id = ?";
// Neither kind of owner is matched to a provider directly; both are reached through their zone.
// The lookup needs the owner rows to exist, so this must run before they are deleted, or their
// failures no longer match.
constexpr std::string_view kClearTerminalFailuresForProvider =
    "DELETE FROM mutation_terminal_failures WHERE "
    "(owner_kind = 'node_publication' AND owner_id IN (SELECT id FROM node_publications "
    "WHERE zone_id IN (SELECT id FROM dns_zones WHERE provider_id = ?1))) "
    "OR (owner_kind = 'ddns_record' AND owner_id IN (SELECT id FROM ddns_records "
    "WHERE zone_id IN (SELECT id FROM dns_zones WHERE provider_id = ?1)))";
// A publication is matched through its node's source, whereas a DDNS record carries its source_id
// itself. As above, the joined rows must still exist for the failures to be found.
constexpr std::string_view kClearTerminalFailuresForSource =
    "DELETE FROM mutation_terminal_failures WHERE "
    "(owner_kind = 'node_publication' AND owner_id IN (SELECT p.id FROM node_publications p "
    "JOIN nodes n ON n.id = p.node_id WHERE n.source_id = ?1)) "
    "OR (owner_kind = 'ddns_record' AND owner_id IN (SELECT id FROM ddns_records "
    "WHERE source_id = ?1))";

// Finish accepts only the statuses that return true here. A value outside the listed cases falls
// through to false, so an unknown status cannot close a run.
bool IsFinalRunStatus(RunStatus status) {
  switch (status) {
    case RunStatus::kPending:
    case RunStatus::kRunning:
      return false;
    case RunStatus::kSucceeded:
    case RunStatus::kPartial:
    case RunStatus::kFailed:
    case RunStatus::kBlocked:
      return true;
  }
  return false;
}

bool IsFinalMutationStatus(MutationStatus status) {
  switch (status) {
    case MutationStatus::kPending:
    case MutationStatus::kRunning:
    case MutationStatus::kRecovering:
      return false;
    case MutationStatus::kSucceeded:
    case MutationStatus::kFailed:
    case MutationStatus::kSkipped:
      return true;
  }
  return false;
}

// A no-op or a conflict changes nothing at the provider, so it can be recorded as an action but is
// refused by CreateMutation.
bool IsMutationAction(reconcile::ActionKind action) {
  switch (action) {
    case reconcile::ActionKind::kCreate:
    case reconcile::ActionKind::kUpdate:
    case reconcile::ActionKind::kDelete:
      return true;
    case reconcile::ActionKind::kNoop:
    case reconcile::ActionKind::kConflict:
      return false;
  }
  return false;
}

// The enumerator of `Enum` whose text is `text`, trying each in `all`.
template <typename Enum, std::size_t N>
std::optional<Enum> ParseAmong(const std::array<Enum, N>& all, std::string_view text) {
  // Comparing through ToString keeps one spelling for writing and reading. A new enumerator also
  // has to be added to the array its Parse function passes in, or its stored text will not be
  // recognised.
  for (Enum e : all) {
    if (ToString(e) == text) return e;
  }
  return std::nullopt;
}

// NULL for an empty text.
Arg TextOrNull(std::string_view text) {
  if (text.empty()) return Arg(nullptr);
  return Arg(text);
}

// The outcome of a write that must change exactly one row: the statement's
// error wrapped in `context`, or `not_one` when it changed another number.
Status RequireOne(const Result<std::int64_t>& changed, std::string_view context,
                  std::string_view not_one) {
  // The database error is tested first because there is no count to read when the statement
  // failed.
  if (!changed) return Fail(changed.error().Wrap(context));
  if (*changed != 1) return Fail(std::string(not_one));
  return Ok();
}

// Zero changed rows may mean an unknown ID or a mutation that is already final; the caller gets
// the same error for both.
Status RequireMutationUpdate(const Result<std::int64_t>& changed, std::string_view context) {
  return RequireOne(changed, context, "reconcile mutation is not unfinished");
}

Status ValidateAction(const ReconcileAction& a) {
  // A conflict may lack a record type, since it need not concern one single type; every other
  // action must name one. A duration of zero is accepted, a negative one is not.
  if (a.id.empty() || a.run_id.empty() || a.zone_id.empty() || a.record_name.empty() ||
      a.duration.count() < 0 ||
      (a.record_type.empty() && a.action != reconcile::ActionKind::kConflict)) {
    return Fail("invalid reconcile action");
  }
  return Ok();
}

// Taking an Executor lets one insert serve both RecordAction, on the database itself, and
// RecordActions, inside its transaction.
Status InsertAction(const Context& ctx, database::Executor& ex, const ReconcileAction& a) {
  // The owner ID alone decides whether there is an owner. Kind and ID are then written together or
  // both left NULL, so a default kind is not stored for an action without an owner.
  const bool has_owner = !a.owner.id.empty();
  // duration_cast drops the fraction instead of rounding, so 1.9 ms is stored as 1 and anything
  // shorter than a millisecond as 0.
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(a.duration);
  auto inserted = ex.Exec(
      ctx, kRecordAction,
      {a.id, a.run_id, a.zone_id, has_owner ? Arg(dnsrecord::ToString(a.owner.kind)) : Arg(nullptr),
       has_owner ? Arg(a.owner.id) : Arg(nullptr), ToString(a.action), a.record_name, a.record_type,
       TextOrNull(a.record_value), TextOrNull(a.provider_record_id), ToString(a.result),
       TextOrNull(a.error), duration_ms.count()});
  if (!inserted) return Fail(inserted.error().Wrap("record reconcile action"));
  return Ok();
}

// Turns one kListUnfinished row into a mutation. An owner kind, action or status that cannot be
// parsed is an error rather than a default, because recovery would otherwise act on a guessed
// change.
Result<ReconcileMutation> ScanMutation(const Row& row) {
  ReconcileMutation m;
  m.id = row.Text(0);
  m.run_id = row.Text(1);
  m.zone_id = row.Text(2);
  auto owner_kind = dnsrecord::ParseOwnerKind(row.Text(3));
  if (!owner_kind) return Fail(owner_kind.error().Wrap("parse reconcile mutation"));
  m.owner = OwnerRef{*owner_kind, row.Text(4)};
  m.managed_record_id = row.Text(5);
  auto action = reconcile::ParseActionKind(row.Text(6));
  if (!action) {
    return Fail(
        fmt::format("parse reconcile mutation: unknown action {}", platform::Quote(row.Text(6))));
  }
  m.action = *action;
  m.record_name = row.Text(7);
  m.record_type = row.Text(8);
  m.record_value = row.Text(9);
  m.record_ttl = row.Int64(10);
  m.provider_record_id = row.Text(11);
  m.marker = row.Text(12);
  m.source_id = row.Text(13);
  m.requires_source_verification = row.Bool(14);
  auto status = ParseMutationStatus(row.Text(15));
  if (!status) {
    return Fail(
        fmt::format("parse reconcile mutation: unknown status {}", platform::Quote(row.Text(15))));
  }
  m.status = *status;
  m.attempts = row.Int64(16);
  m.error = row.Text(20);

  BRIVEL_TRY(auto created, row.OptionalTime(17), "parse reconcile mutation time");
  // Only the creation time is mandatory, matching what CreateMutation demands. The start and
  // finish times may be unset.
  if (!created) return Fail("parse reconcile mutation time: creation time is missing");
  m.created_at = created;
  BRIVEL_TRY(auto started, row.OptionalTime(18), "parse reconcile mutation time");
  m.started_at = started;
  BRIVEL_TRY(auto finished, row.OptionalTime(19), "parse reconcile mutation time");
  m.finished_at = finished;
  return m;
}

}  // namespace

// These words are what the status column holds, and the SQL above compares against the same
// literals. Changing one here alone would leave stored rows unparsable and the state conditions
// unmatched.
std::string_view ToString(RunStatus status) {
  switch (status) {
    case RunStatus::kPending:
      return "pending";
    case RunStatus::kRunning:
      return "running";
    case RunStatus::kSucceeded:
      return "succeeded";
    case RunStatus::kPartial:
      return "partial";
    case RunStatus::kFailed:
      return "failed";
    case RunStatus::kBlocked:
      return "blocked";
  }
  return "";
}

std::string_view ToString(ActionResult result) {
  switch (result) {
    case ActionResult::kSucceeded:
      return "succeeded";
    case ActionResult::kFailed:
      return "failed";
    case ActionResult::kSkipped:
      return "skipped";
  }
  return "";
}

std::string_view ToString(MutationStatus status) {
  switch (status) {
    case MutationStatus::kPending:
      return "pending";
    case MutationStatus::kRunning:
      return "running";
    case MutationStatus::kRecovering:
      return "recovering";
    case MutationStatus::kSucceeded:
      return "succeeded";
    case MutationStatus::kFailed:
      return "failed";
    case MutationStatus::kSkipped:
      return "skipped";
  }
  return "";
}

std::optional<RunStatus> ParseRunStatus(std::string_view text) {
  return ParseAmong(std::array{RunStatus::kPending, RunStatus::kRunning, RunStatus::kSucceeded,
                               RunStatus::kPartial, RunStatus::kFailed, RunStatus::kBlocked},
                    text);
}

std::optional<ActionResult> ParseActionResult(std::string_view text) {
  return ParseAmong(
      std::array{ActionResult::kSucceeded, ActionResult::kFailed, ActionResult::kSkipped}, text);
}

std::optional<MutationStatus> ParseMutationStatus(std::string_view text) {
  return ParseAmong(
      std::array{MutationStatus::kPending, MutationStatus::kRunning, MutationStatus::kRecovering,
                 MutationStatus::kSucceeded, MutationStatus::kFailed, MutationStatus::kSkipped},
      text);
}

Result<std::shared_ptr<ReconcileStore>> ReconcileStore::New(
    std::shared_ptr<database::Database> db) {
  if (!db) return Fail("reconcile store database is missing");
  return std::shared_ptr<ReconcileStore>(new ReconcileStore(std::move(db)));
}

Status ReconcileStore::Start(const Context& ctx, const ReconcileRun& run) {
  // The lease is required from the start: a run without one would count as stale at the next
  // FailStaleActiveRuns.
  if (run.id.empty() || !run.started_at || !run.lease_until || run.status != RunStatus::kPending) {
    return Fail("invalid reconcile run start");
  }
  auto inserted =
      db_->Exec(ctx, kStartRun, {run.id, *run.started_at, *run.lease_until, ToString(run.status)});
  if (!inserted) return Fail(inserted.error().Wrap("start reconcile run"));
  return Ok();
}

Status ReconcileStore::RenewLease(const Context& ctx, std::string_view run_id, Time lease_until) {
  if (run_id.empty()) return Fail("invalid reconcile run lease renewal");
  return RequireOne(db_->Exec(ctx, kRenewLease, {lease_until, run_id}), "renew reconcile run lease",
                    "reconcile run is not active");
}

// A second call for the same run fails, because the first has already moved it out of pending.
Status ReconcileStore::MarkRunning(const Context& ctx, std::string_view run_id) {
  if (run_id.empty()) return Fail("invalid reconcile run ID");
  return RequireOne(db_->Exec(ctx, kMarkRunning, {run_id}), "mark reconcile run running",
                    "reconcile run is not pending");
}

Result<std::int64_t> ReconcileStore::FailStaleActiveRuns(const Context& ctx, Time now) {
  // One time serves as both the limit and the recorded finish time. The comparison is strict: with
  // now at 12:00, a lease that ended at 11:59 is failed and one ending at exactly 12:00 is left
  // alone. Zero changed rows is a normal result here, not an error.
  BRIVEL_TRY(auto changed, db_->Exec(ctx, kFailStaleRuns, {now}), "fail stale reconcile runs");
  return changed;
}

Status ReconcileStore::RecordAction(const Context& ctx, const ReconcileAction& action) {
  if (Status st = ValidateAction(action); !st) return st;
  return InsertAction(ctx, *db_, action);
}

Status ReconcileStore::RecordActions(const Context& ctx, std::span<const ReconcileAction> actions) {
  // The whole batch is checked before a transaction is opened, so an invalid last action is
  // refused without any of the earlier ones being inserted.
  for (const ReconcileAction& a : actions) {
    if (Status st = ValidateAction(a); !st) return st;
  }
  if (actions.empty()) return Ok();
  BRIVEL_TRY(auto tx, db_->Begin(ctx), "begin reconcile action batch");
  Status result = Ok();
  // The first failing insert stops the loop and stays in result, which also prevents the commit
  // below. The actions are thus stored together or not at all.
  for (const ReconcileAction& a : actions) {
    result = InsertAction(ctx, tx, a);
    if (!result) break;
  }
  if (result) {
    if (Status committed = tx.Commit(); !committed) {
      result = Fail(committed.error().Wrap("commit reconcile action batch"));
    }
  }
  // Success, a failed insert and a failed commit all leave through this call, with the outcome so
  // far passed along in result.
  return internal::RollbackUnlessDone(tx, std::move(result), "rollback reconcile action batch");
}

Status ReconcileStore::Finish(const Context& ctx, const ReconcileRun& run) {
  if (run.id.empty() || !run.finished_at || !IsFinalRunStatus(run.status)) {
    return Fail("invalid reconcile run finish");
  }
  return RequireOne(
      db_->Exec(ctx, kFinishRun,
                {*run.finished_at, ToString(run.status), run.created_count, run.updated_count,
                 run.deleted_count, run.noop_count, run.conflict_count, run.error_count, run.id}),
      "finish reconcile run", "reconcile run is not active or transition is invalid");
}

Status ReconcileStore::CreateMutation(const Context& ctx, const ReconcileMutation& m,
                                      Time started_at) {
  // The caller must hand over a pending mutation even though the row is stored as running with one
  // attempt: kCreateMutation writes those two values itself. A TTL of 0 is allowed, and the
  // provider record ID, marker and source may be empty, in which case they become NULL.
  if (m.id.empty() || m.run_id.empty() || m.zone_id.empty() || !m.owner.Validate() ||
      m.managed_record_id.empty() || !IsMutationAction(m.action) || m.record_name.empty() ||
      m.record_type.empty() || m.record_value.empty() || m.record_ttl < 0 ||
      m.status != MutationStatus::kPending || !m.created_at) {
    return Fail("invalid reconcile mutation");
  }
  auto inserted = db_->Exec(
      ctx, kCreateMutation,
      {m.id, m.run_id, m.zone_id, dnsrecord::ToString(m.owner.kind), m.owner.id,
       m.managed_record_id, ToString(m.action), m.record_name, m.record_type, m.record_value,
       m.record_ttl, TextOrNull(m.provider_record_id), TextOrNull(m.marker),
       TextOrNull(m.source_id), m.requires_source_verification, *m.created_at, started_at});
  if (!inserted) return Fail(inserted.error().Wrap("create reconcile mutation"));
  // The INSERT selects its values under a WHERE, so an owner that is missing or sits in another
  // zone is no database error; it simply inserts zero rows. Without this check the caller would go
  // on with a mutation that was not recorded.
  if (*inserted != 1) return Fail("reconcile mutation owner does not belong to its DNS zone");
  return Ok();
}

// Meant for a further attempt, since CreateMutation already counts the first: calling it once on a
// fresh mutation raises attempts from 1 to 2.
Status ReconcileStore::StartMutation(const Context& ctx, std::string_view mutation_id, Time at) {
  if (mutation_id.empty()) return Fail("invalid reconcile mutation start");
  return RequireMutationUpdate(db_->Exec(ctx, kStartMutation, {at, mutation_id}),
                               "start reconcile mutation");
}

// Takes over an unfinished mutation for claimant. Say stale_before is 11:55 and the run is still
// running: an unclaimed mutation started at 11:50 can be taken, one started at 11:58 cannot. If
// that run has ended, the unclaimed one from 11:58 can be taken too, but one claimed by somebody
// else at 11:58 stays theirs. A successful claim sets started_at to now, so claiming again under
// the same name also keeps others out for longer.
Result<bool> ReconcileStore::ClaimMutationRecovery(const Context& ctx, std::string_view mutation_id,
                                                   std::string_view claimant, Time now,
                                                   Time stale_before) {
  if (mutation_id.empty() || claimant.empty()) {
    return Fail("invalid reconcile mutation recovery claim");
  }
  BRIVEL_TRY(auto changed,
             db_->Exec(ctx, kClaimMutation, {mutation_id, now, claimant, stale_before}),
             "claim reconcile mutation recovery");
  // False is an ordinary answer: the mutation is finished, unknown, or not yet open to this
  // claimant. The caller must not touch the provider record then.
  return changed == 1;
}

Status ReconcileStore::FinishMutation(const Context& ctx, std::string_view mutation_id,
                                      MutationStatus status, std::string_view provider_record_id,
                                      Time at, std::string_view error) {
  // Only a final status is accepted, because the statement also sets finished_at and drops the
  // claim, which would contradict a mutation still in progress.
  if (mutation_id.empty() || !IsFinalMutationStatus(status)) {
    return Fail("invalid reconcile mutation finish");
  }
  return RequireMutationUpdate(db_->Exec(ctx, kFinishMutation,
                                         {ToString(status), TextOrNull(provider_record_id), at,
                                          TextOrNull(error), mutation_id}),
                               "finish reconcile mutation");
}

Status ReconcileStore::RecordMutationError(const Context& ctx, std::string_view mutation_id,
                                           std::string_view error) {
  // An empty error is refused, so this method cannot be used to wipe an earlier message.
  if (mutation_id.empty() || error.empty()) return Fail("invalid reconcile mutation error");
  return RequireMutationUpdate(db_->Exec(ctx, kRecordMutationError, {error, mutation_id}),
                               "record reconcile mutation error");
}

// Call this before the current process starts runs of its own, since the statement cannot tell
// them from old ones and would fail them as well. The two updates work together: with no run left
// running and no recovery owner set, kClaimMutation lets a claimant take any unfinished mutation
// at once, without waiting for it to become stale.
Result<std::int64_t> ReconcileStore::AbandonEarlierProcessRuns(const Context& ctx, Time now) {
  BRIVEL_TRY(auto tx, db_->Begin(ctx), "abandon reconcile runs of an earlier process");
  BRIVEL_TRY(auto failed, tx.Exec(ctx, kAbandonRuns, {now}),
             "abandon reconcile runs of an earlier process");
  // Sharing the transaction with the update above keeps the runs from being failed while the old
  // claims still block recovery.
  if (auto released = tx.Exec(ctx, kReleaseClaims, {}); !released) {
    return Fail(released.error().Wrap("release reconcile mutation claims"));
  }
  if (Status st = tx.Commit(); !st) {
    return Fail(st.error().Wrap("abandon reconcile runs of an earlier process"));
  }
  // Counts the runs that were failed; the number of released claims is not reported.
  return failed;
}

Result<std::vector<ReconcileMutation>> ReconcileStore::ListUnfinishedMutations(const Context& ctx) {
  BRIVEL_TRY(auto rows, db_->Query(ctx, kListUnfinished), "list unfinished reconcile mutations");
  std::vector<ReconcileMutation> mutations;
  mutations.reserve(rows.size());
  for (const Row& row : rows) {
    // One row that cannot be parsed fails the whole list, so the caller never works from a list
    // that silently lacks a mutation.
    BRIVEL_TRY(auto m, ScanMutation(row));
    mutations.push_back(std::move(m));
  }
  return mutations;
}

Status ReconcileStore::ClearTerminalFailures(const Context& ctx, const OwnerRef& owner) {
  if (!owner.Validate()) return Fail("invalid terminal mutation failure clear");
  auto deleted =
      db_->Exec(ctx, kClearTerminalFailures, {dnsrecord::ToString(owner.kind), owner.id});
  // Only a database error counts as failure. Deleting zero rows is fine, so an owner without
  // recorded failures can be cleared, and cleared again. The two methods below behave the same
  // way.
  if (!deleted) return Fail(deleted.error().Wrap("clear terminal mutation failures"));
  return Ok();
}

Status ReconcileStore::ClearTerminalFailuresForProvider(const Context& ctx,
                                                        std::string_view provider_id) {
  // An empty ID is refused as a caller's mistake; it would otherwise run as a query and most
  // likely report success without clearing anything.
  if (provider_id.empty()) return Fail("invalid terminal mutation failure provider clear");
  auto deleted = db_->Exec(ctx, kClearTerminalFailuresForProvider, {provider_id});
  if (!deleted) {
    return Fail(deleted.error().Wrap("clear terminal mutation failures for provider"));
  }
  return Ok();
}

Status ReconcileStore::ClearTerminalFailuresForSource(const Context& ctx,
                                                      std::string_view source_id) {
  if (source_id.empty()) return Fail("invalid terminal mutation failure source clear");
  auto deleted = db_->Exec(ctx, kClearTerminalFailuresForSource, {source_id});
  if (!deleted) return Fail(deleted.error().Wrap("clear terminal mutation failures for source"));
  return Ok();
}

}  // namespace brivel::repository
