/*
 * Tests the store that journals reconcile runs, their actions and the provider mutations they
 * make. A run goes from pending to running to a final status under a lease; a mutation stays
 * unfinished until it is finished, and can be claimed for recovery when its worker seems gone.
 * Most tests drive the store's methods in that order and then read the rows with plain SQL, using
 * raw statements to set up states the methods refuse to write. Times are passed in as fixed
 * instants around kT0, so leases and staleness can be worked out by hand. A final group covers
 * races between two callers and the clearing of terminal failures.
 */
#include "store/repository/reconcile_store.hpp"

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"
#include "store/repository/store_fixture.hpp"

namespace brivel::repository {
namespace {

using namespace std::chrono_literals;
using dnsrecord::OwnerKind;
using dnsrecord::OwnerRef;
using platform::Status;
using platform::Time;
using testing::kCtx;
using testing::Outcome;

const Time kT0 = *platform::ParseTime("2026-05-01T12:00:00Z");

// A run that Start accepts: pending, with an ID and a lease. The default lease ends at 12:15, well
// after the instants most tests use, so a run goes stale only where a test passes an earlier
// lease.
ReconcileRun PendingRun(std::string id, Time lease_until = kT0 + 15min) {
  return ReconcileRun{.id = std::move(id),
                      .started_at = kT0,
                      .lease_until = lease_until,
                      .status = RunStatus::kPending};
}

// The five counters hold different values, so two swapped columns would show in the stored row.
// The status text must be a known one, because the parse result is dereferenced without a check.
ReconcileRun Finished(std::string id, std::string_view status, std::int64_t errors = 0) {
  return ReconcileRun{.id = std::move(id),
                      .finished_at = kT0 + 1min,
                      .status = *ParseRunStatus(status),
                      .created_count = 1,
                      .updated_count = 2,
                      .deleted_count = 3,
                      .noop_count = 4,
                      .conflict_count = 5,
                      .error_count = errors};
}

// A create mutation for a DDNS record that CreateMutation accepts once the run exists and the
// owner lies in the given zone. The status has to be pending here even though the stored row
// starts out as running.
ReconcileMutation Mutation(std::string id, std::string run_id, std::string owner_id,
                           std::string zone_id = "z1") {
  return ReconcileMutation{.id = std::move(id),
                           .run_id = std::move(run_id),
                           .zone_id = std::move(zone_id),
                           .owner = OwnerRef{OwnerKind::kDDNSRecord, std::move(owner_id)},
                           .managed_record_id = "m1",
                           .action = reconcile::ActionKind::kCreate,
                           .record_name = "home.example.com",
                           .record_type = "A",
                           .record_value = "192.0.2.1",
                           .record_ttl = 300,
                           .marker = "marker",
                           .status = MutationStatus::kPending,
                           .created_at = kT0};
}

// The run ID is fixed, so a test must add the run "run" first. The duration lies one nanosecond
// below 3 ms and is stored as 2, which shows that milliseconds are cut off and not rounded.
ReconcileAction Action(std::string id, std::string_view kind = "create", std::string type = "A") {
  return ReconcileAction{.id = std::move(id),
                         .run_id = "run",
                         .zone_id = "z1",
                         .owner = OwnerRef{OwnerKind::kDDNSRecord, "d1"},
                         .action = *reconcile::ParseActionKind(kind),
                         .record_name = "home.example.com",
                         .record_type = std::move(type),
                         .result = ActionResult::kSucceeded,
                         .duration = 2999999ns};
}

class ReconcileStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto store = ReconcileStore::New(db_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    // Two providers with one zone each give the tests an owner on the wrong side: d-other lies in
    // z2 under p2, the other owners in z1 under p1. Providers come before zones, and the source
    // and node before the publication.
    AddProvider("p1", "one", true);
    AddProvider("p2", "two", true);
    AddZone("z1", "p1", "example.com");
    AddZone("z2", "p2", "example.org");
    AddSourceAndNode();
    AddPublication("pub", "z1", "automatic", "");
    AddDDNSRecord("d1", "z1", "home.example.com");
    AddDDNSRecord("d2", "z1", "office.example.com");
    AddDDNSRecord("d-other", "z2", "home.example.org");
  }

  // Starts a run and marks it running.
  void RunningRun(const std::string& id) {
    // The assertions return from this helper only, so the calling test goes on after a failure
    // here.
    ASSERT_EQ(Outcome(store_->Start(kCtx, PendingRun(id))), "ok");
    ASSERT_EQ(Outcome(store_->MarkRunning(kCtx, id)), "ok");
  }

  std::string RunRow(std::string_view id) {
    // Gives "status finished_at error_count". Joining with NULL would make the whole text NULL in
    // SQL, hence the "-" for a missing time.
    return Text(
        "SELECT status || ' ' || COALESCE(finished_at, '-') || ' ' || error_count "
        "FROM reconcile_runs WHERE id = ?",
        {id});
  }
  std::string MutationRow(std::string_view id) {
    // Gives "status attempts provider_record_id error recovery_owner", with "-" for NULL. For
    // example, "running 1 - - -" is a first attempt with nothing else recorded.
    return Text(
        "SELECT status || ' ' || attempts || ' ' || COALESCE(provider_record_id, '-') || ' ' || "
        "COALESCE(error, '-') || ' ' || COALESCE(recovery_owner, '-') "
        "FROM reconcile_mutations WHERE id = ?",
        {id});
  }

  std::shared_ptr<ReconcileStore> store_;
};

// Every stored text reads back as its kind and writes out unchanged; any
// other text (case differs, unknown, empty) is refused, never defaulted.
TEST(ReconcileStoreTextTest, StoredTextsRoundTripAndOthersAreRefused) {
  // Takes any of the parse functions; the ToString overload is then picked by the type the parser
  // returns, so one lambda serves the three enums.
  auto round_trip = [](auto parse, std::string_view text) -> std::string {
    auto parsed = parse(text);
    return parsed ? std::string(ToString(*parsed)) : std::string("refused");
  };
  for (std::string_view text :
       {"pending", "running", "succeeded", "partial", "failed", "blocked"}) {
    EXPECT_EQ(round_trip(ParseRunStatus, text), text);
  }
  for (std::string_view text : {"succeeded", "failed", "skipped"}) {
    EXPECT_EQ(round_trip(ParseActionResult, text), text);
  }
  for (std::string_view text :
       {"pending", "running", "recovering", "succeeded", "failed", "skipped"}) {
    EXPECT_EQ(round_trip(ParseMutationStatus, text), text);
  }
  // Near misses such as a trailing blank or newline are refused, so the parsers do not trim their
  // input.
  for (std::string_view text : {"", "Pending", "recovering ", "blocked\n", "cancelled"}) {
    EXPECT_EQ(round_trip(ParseRunStatus, text), "refused") << text;
    EXPECT_EQ(round_trip(ParseMutationStatus, text), "refused") << text;
    EXPECT_EQ(round_trip(ParseActionResult, text), "refused") << text;
  }
  // Both are valid texts of a run status, which shows that the three sets of names are kept apart.
  EXPECT_EQ(round_trip(ParseActionResult, "partial"), "refused");
  EXPECT_EQ(round_trip(ParseMutationStatus, "blocked"), "refused");
}

TEST(ReconcileStoreNewTest, RefusesMissingDatabase) {
  EXPECT_EQ(Outcome(ReconcileStore::New(nullptr)), "internal|reconcile store database is missing");
}

TEST_F(ReconcileStoreTest, RunLifecycleFollowsItsTransitions) {
  ReconcileRun no_lease = PendingRun("x");
  no_lease.lease_until.reset();
  ReconcileRun running = PendingRun("x");
  running.status = RunStatus::kRunning;
  EXPECT_EQ(Outcome(store_->Start(kCtx, no_lease)), "internal|invalid reconcile run start");
  EXPECT_EQ(Outcome(store_->Start(kCtx, running)), "internal|invalid reconcile run start");
  EXPECT_EQ(Outcome(store_->Start(kCtx, PendingRun(""))), "internal|invalid reconcile run start");

  // Four pending runs, two of which are moved on below: r-ok becomes running and done becomes
  // succeeded, while p-ok and p-bad stay pending for the table.
  for (const char* id : {"p-ok", "p-bad", "r-ok", "done"}) {
    ASSERT_EQ(Outcome(store_->Start(kCtx, PendingRun(id))), "ok");
  }
  // A duplicate run ID is reported as an internal error, not as a conflict.
  EXPECT_THAT(Outcome(store_->Start(kCtx, PendingRun("done"))),
              ::testing::StartsWith("internal|start reconcile run: "));
  ASSERT_EQ(Outcome(store_->MarkRunning(kCtx, "r-ok")), "ok");
  ASSERT_EQ(Outcome(store_->MarkRunning(kCtx, "done")), "ok");
  ASSERT_EQ(Outcome(store_->Finish(kCtx, Finished("done", "succeeded"))), "ok");

  struct Case {
    const char* name;
    std::function<Status()> op;
    std::string want;
  };
  // The operations run in table order and share the runs above, so the order matters: p-ok is
  // renewed before it is finished as blocked, and r-ok before it is finished as partial. The
  // refused finishes of p-bad leave it pending for the cases that follow.
  const Case cases[] = {
      {"mark running twice", [&] { return store_->MarkRunning(kCtx, "r-ok"); },
       "internal|reconcile run is not pending"},
      {"mark running, no ID", [&] { return store_->MarkRunning(kCtx, ""); },
       "internal|invalid reconcile run ID"},
      {"renew pending", [&] { return store_->RenewLease(kCtx, "p-ok", kT0 + 30min); }, "ok"},
      {"renew running", [&] { return store_->RenewLease(kCtx, "r-ok", kT0 + 30min); }, "ok"},
      {"renew finished", [&] { return store_->RenewLease(kCtx, "done", kT0 + 30min); },
       "internal|reconcile run is not active"},
      {"renew, no ID", [&] { return store_->RenewLease(kCtx, "", kT0); },
       "internal|invalid reconcile run lease renewal"},
      {"pending to succeeded", [&] { return store_->Finish(kCtx, Finished("p-bad", "succeeded")); },
       "internal|reconcile run is not active or transition is invalid"},
      {"pending to blocked", [&] { return store_->Finish(kCtx, Finished("p-ok", "blocked")); },
       "ok"},
      {"running to partial", [&] { return store_->Finish(kCtx, Finished("r-ok", "partial", 1)); },
       "ok"},
      {"finished again", [&] { return store_->Finish(kCtx, Finished("done", "failed")); },
       "internal|reconcile run is not active or transition is invalid"},
      {"finish to running", [&] { return store_->Finish(kCtx, Finished("p-bad", "running")); },
       "internal|invalid reconcile run finish"},
      {"finish, no time",
       [&] {
         ReconcileRun run = Finished("p-bad", "failed");
         run.finished_at.reset();
         return store_->Finish(kCtx, run);
       },
       "internal|invalid reconcile run finish"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.op()), c.want) << c.name;

  // The counters 1 to 5 from Finished() followed by one error, joined without separators:
  // "partial" and then 123451.
  EXPECT_EQ(Text("SELECT status || created_count || updated_count || deleted_count || "
                 "noop_count || conflict_count || error_count FROM reconcile_runs "
                 "WHERE id = 'r-ok'"),
            "partial123451");
  // The renewed lease, kT0 plus 30 minutes, is still there although the run has since been
  // finished as blocked.
  EXPECT_EQ(Text("SELECT lease_until FROM reconcile_runs WHERE id = 'p-ok'"),
            "2026-05-01T12:30:00Z");
}

TEST_F(ReconcileStoreTest, StaleActiveRunsFailAndCannotBeFinished) {
  // The leases compare as instants: "…:00.5Z" is later than "…:00Z" though
  // it sorts before it as text.
  const Time now = kT0 + 500ms;
  // Against now at 12:00:00.5, the leases at 12:00:00 and 12:00:00.1 have run out and the one at
  // 12:00:01 has not. One stale run is pending and one running, as the sweep covers both states.
  ASSERT_EQ(Outcome(store_->Start(kCtx, PendingRun("stale-pending", kT0))), "ok");
  ASSERT_EQ(Outcome(store_->Start(kCtx, PendingRun("stale-running", kT0 + 100ms))), "ok");
  ASSERT_EQ(Outcome(store_->MarkRunning(kCtx, "stale-running")), "ok");
  ASSERT_EQ(Outcome(store_->Start(kCtx, PendingRun("fresh", kT0 + 1s))), "ok");
  ASSERT_EQ(Outcome(store_->Start(kCtx, PendingRun("no-lease"))), "ok");
  // Start refuses a run without a lease, so that state has to be written directly. The sweep
  // treats a missing lease as expired.
  Exec("UPDATE reconcile_runs SET lease_until = NULL WHERE id = 'no-lease'");
  // Gives the run earlier errors to show how the sweep counts: it raises the error count to at
  // least 1 but keeps a higher value, so 0 becomes 1 and 3 stays 3.
  Exec("UPDATE reconcile_runs SET error_count = 3 WHERE id = 'stale-running'");
  // Its lease has run out too, but it is already blocked; the sweep must leave its status, finish
  // time and error count alone.
  ASSERT_EQ(Outcome(store_->Start(kCtx, PendingRun("finished", kT0))), "ok");
  ASSERT_EQ(Outcome(store_->Finish(kCtx, Finished("finished", "blocked"))), "ok");

  auto failed = store_->FailStaleActiveRuns(kCtx, now);
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(*failed, 3);
  EXPECT_EQ(RunRow("stale-pending"), "failed 2026-05-01T12:00:00.5Z 1");
  EXPECT_EQ(RunRow("stale-running"), "failed 2026-05-01T12:00:00.5Z 3");
  EXPECT_EQ(RunRow("no-lease"), "failed 2026-05-01T12:00:00.5Z 1");
  EXPECT_EQ(RunRow("fresh"), "pending - 0");
  EXPECT_EQ(RunRow("finished"), "blocked 2026-05-01T12:01:00Z 0");

  // A worker that comes back after its run was swept can neither finish it nor renew its lease, so
  // the failed status stands.
  EXPECT_EQ(Outcome(store_->Finish(kCtx, Finished("stale-running", "succeeded"))),
            "internal|reconcile run is not active or transition is invalid");
  EXPECT_EQ(Outcome(store_->RenewLease(kCtx, "stale-pending", kT0 + 1h)),
            "internal|reconcile run is not active");
}

TEST_F(ReconcileStoreTest, RecordsActionRowsOneByOneAndInBatches) {
  AddRun("run");
  // A conflict may be recorded without a record type, whereas a create without one is refused
  // further down. The default owner has no kind or ID, and both are stored as NULL.
  ReconcileAction conflict = Action("a-conflict", "conflict", "");
  conflict.owner = OwnerRef{};
  conflict.result = ActionResult::kSkipped;
  conflict.error = "unmanaged provider record uses the desired name and type";
  ASSERT_EQ(Outcome(store_->RecordAction(kCtx, conflict)), "ok");
  ASSERT_EQ(Outcome(store_->RecordAction(kCtx, Action("a-create"))), "ok");
  // Four dashes for the four NULL columns, then the duration: 2999999 ns gives 2.
  EXPECT_EQ(Text("SELECT COALESCE(owner_kind, '-') || COALESCE(owner_id, '-') || "
                 "COALESCE(record_value, '-') || COALESCE(provider_record_id, '-') || "
                 "duration_ms FROM reconcile_actions WHERE id = 'a-conflict'"),
            "----2");
  EXPECT_EQ(Text("SELECT owner_kind || ' ' || owner_id || ' ' || COALESCE(error, '-') "
                 "FROM reconcile_actions WHERE id = 'a-create'"),
            "ddns_record d1 -");

  ReconcileAction negative = Action("a-neg");
  negative.duration = -1ns;
  // Three separate reasons for refusal: a create without a type, a negative duration and an empty
  // ID.
  for (const ReconcileAction& bad : {Action("a-bad", "create", ""), negative, Action("")}) {
    EXPECT_EQ(Outcome(store_->RecordAction(kCtx, bad)), "internal|invalid reconcile action");
  }

  // A batch is written whole or not at all: an invalid row is refused before
  // anything is written, a failing insert rolls the batch back.
  const std::vector<ReconcileAction> with_invalid = {Action("b1"), Action("b2", "update", "")};
  EXPECT_EQ(Outcome(store_->RecordActions(kCtx, with_invalid)),
            "internal|invalid reconcile action");
  // b1 is valid and comes first, then a-create hits an ID that already exists. The count stays at
  // 2 because the insert of b1 is undone as well.
  const std::vector<ReconcileAction> with_duplicate = {Action("b1"), Action("a-create")};
  EXPECT_THAT(Outcome(store_->RecordActions(kCtx, with_duplicate)),
              ::testing::StartsWith("internal|record reconcile action: "));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_actions"), 2);

  std::vector<ReconcileAction> batch;
  // A batch far larger than the others, to show that size alone does not make a write fail or lose
  // rows.
  for (int i = 0; i < 300; ++i) batch.push_back(Action("n" + std::to_string(i), "noop"));
  ASSERT_EQ(Outcome(store_->RecordActions(kCtx, batch)), "ok");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_actions WHERE action = 'noop'"), 300);
  EXPECT_EQ(Outcome(store_->RecordActions(kCtx, {})), "ok");
}

TEST_F(ReconcileStoreTest, MutationJournalEntriesMoveOnlyWhileUnfinished) {
  RunningRun("run");
  // The mutation is passed in as pending but stored as running with one attempt, started at the
  // time given. Creating it and starting its first attempt are thus a single step.
  ASSERT_EQ(Outcome(store_->CreateMutation(kCtx, Mutation("mu1", "run", "d1"), kT0 + 1s)), "ok");
  EXPECT_EQ(MutationRow("mu1"), "running 1 - - -");
  EXPECT_EQ(Text("SELECT started_at || ' ' || marker FROM reconcile_mutations WHERE id = 'mu1'"),
            "2026-05-01T12:00:01Z marker");

  struct Case {
    const char* name;
    ReconcileMutation mutation;
    std::string want;
  };
  ReconcileMutation no_value = Mutation("mu2", "run", "d2");
  no_value.record_value.clear();
  ReconcileMutation noop = Mutation("mu2", "run", "d2");
  noop.action = reconcile::ActionKind::kNoop;
  ReconcileMutation running = Mutation("mu2", "run", "d2");
  running.status = MutationStatus::kRunning;
  ReconcileMutation publication = Mutation("mu-pub", "run", "pub");
  publication.owner.kind = OwnerKind::kNodePublication;
  // The owner check looks at the zone as well as the owner: d-other is refused in z1 and accepted
  // in z2. The refused cases can share the ID mu2 even after it is taken, since an invalid
  // mutation is turned away before any insert.
  const Case cases[] = {
      {"owner in another zone", Mutation("mu2", "run", "d-other"),
       "internal|reconcile mutation owner does not belong to its DNS zone"},
      {"owner in its zone, named for another", Mutation("mu2", "run", "d-other", "z2"), "ok"},
      {"unknown owner", Mutation("mu3", "run", "nobody"),
       "internal|reconcile mutation owner does not belong to its DNS zone"},
      {"publication owner", publication, "ok"},
      {"no value", no_value, "internal|invalid reconcile mutation"},
      {"noop", noop, "internal|invalid reconcile mutation"},
      {"not pending", running, "internal|invalid reconcile mutation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(store_->CreateMutation(kCtx, c.mutation, kT0)), c.want) << c.name;
  }
  // One unfinished mutation per owner slot.
  EXPECT_THAT(Outcome(store_->CreateMutation(kCtx, Mutation("mu4", "run", "d1"), kT0)),
              ::testing::StartsWith("internal|create reconcile mutation: "));

  ASSERT_EQ(Outcome(store_->RecordMutationError(kCtx, "mu1", "provider said no")), "ok");
  // Starting again adds an attempt, from 1 to 2, and keeps the recorded error until the mutation
  // is finished.
  ASSERT_EQ(Outcome(store_->StartMutation(kCtx, "mu1", kT0 + 2s)), "ok");
  EXPECT_EQ(MutationRow("mu1"), "running 2 - provider said no -");
  // Plants a provider record ID so that the finish below has something to overwrite.
  Exec("UPDATE reconcile_mutations SET provider_record_id = 'old' WHERE id = 'mu1'");
  // An empty provider record ID overwrites an earlier one with NULL.
  ASSERT_EQ(
      Outcome(store_->FinishMutation(kCtx, "mu1", MutationStatus::kSucceeded, "", kT0 + 3s, "")),
      "ok");
  EXPECT_EQ(MutationRow("mu1"), "succeeded 2 - - -");

  // A finished mutation never changes again; its slot is free again.
  const std::string not_unfinished = "internal|reconcile mutation is not unfinished";
  EXPECT_EQ(Outcome(store_->StartMutation(kCtx, "mu1", kT0)), not_unfinished);
  EXPECT_EQ(Outcome(store_->FinishMutation(kCtx, "mu1", MutationStatus::kFailed, "x", kT0, "e")),
            not_unfinished);
  EXPECT_EQ(Outcome(store_->RecordMutationError(kCtx, "mu1", "e")), not_unfinished);
  EXPECT_EQ(Outcome(store_->CreateMutation(kCtx, Mutation("mu5", "run", "d1"), kT0)), "ok");

  EXPECT_EQ(Outcome(store_->StartMutation(kCtx, "", kT0)),
            "internal|invalid reconcile mutation start");
  // Running is not a final status, so it is refused for mu5 even though that mutation is
  // unfinished.
  EXPECT_EQ(Outcome(store_->FinishMutation(kCtx, "mu5", MutationStatus::kRunning, "", kT0, "")),
            "internal|invalid reconcile mutation finish");
  EXPECT_EQ(Outcome(store_->RecordMutationError(kCtx, "mu5", "")),
            "internal|invalid reconcile mutation error");
}

TEST_F(ReconcileStoreTest, ListsUnfinishedMutationsOldestFirst) {
  AddRun("old");
  // Inserted with creation times whose text order differs from their order
  // in time.
  AddMutation("b-late", "old", "z1", "ddns_record", "d1", "recovering");
  AddMutation("a-early", "old", "z1", "ddns_record", "d2", "pending");
  AddMutation("c-done", "old", "z1", "node_publication", "pub", "failed");
  Exec(
      "UPDATE reconcile_mutations SET created_at = '2026-01-01T00:00:00Z', "
      "started_at = '2026-01-01T00:00:01.5Z' WHERE id = 'b-late'");
  // Fills the optional columns so that reading them back is checked, while started_at stays NULL
  // and must come out as an empty optional.
  Exec(
      "UPDATE reconcile_mutations SET created_at = '2025-12-31T23:59:59.9Z', "
      "provider_record_id = 'r', source_id = 'src', requires_source_verification = 1 "
      "WHERE id = 'a-early'");

  auto listed = store_->ListUnfinishedMutations(kCtx);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  const ReconcileMutation& first = (*listed)[0];
  EXPECT_EQ(first.id, "a-early");
  EXPECT_EQ(first.status, MutationStatus::kPending);
  EXPECT_EQ(first.provider_record_id, "r");
  EXPECT_EQ(first.source_id, "src");
  EXPECT_TRUE(first.requires_source_verification);
  EXPECT_EQ(first.started_at, std::nullopt);
  EXPECT_EQ((*listed)[1].id, "b-late");
  EXPECT_EQ((*listed)[1].started_at, *platform::ParseTime("2026-01-01T00:00:01.5Z"));

  // One unreadable time makes the whole listing fail; the row is neither skipped nor given a
  // default time.
  Exec("UPDATE reconcile_mutations SET created_at = 'soon' WHERE id = 'b-late'");
  EXPECT_THAT(Outcome(store_->ListUnfinishedMutations(kCtx)),
              ::testing::StartsWith("internal|parse reconcile mutation time: "));
}

TEST_F(ReconcileStoreTest, RecoveryClaimsFollowTheirRules) {
  const Time now = kT0 + 10min;
  // With now at 12:10, an attempt that started before 12:05 counts as stale.
  const Time stale_before = now - 5min;
  RunningRun("live");
  AddRun("ended");  // a succeeded run
  Exec("UPDATE reconcile_runs SET status = 'failed' WHERE id = 'ended'");
  // An owner can have one unfinished mutation at a time, so each of the seven rows below gets a
  // DDNS record of its own.
  AddDDNSRecord("d3", "z1", "c.example.com");
  AddDDNSRecord("d4", "z1", "d.example.com");
  AddDDNSRecord("d5", "z1", "e.example.com");
  AddDDNSRecord("d6", "z1", "f.example.com");
  AddDDNSRecord("d7", "z1", "g.example.com");
  struct Row {
    const char* id;
    const char* run;
    const char* owner;
    const char* status;
    const char* started_at;  // nullptr: NULL
  };
  // The rows pair mutation status, start time and run state. Under the live run, 12:09:00 is too
  // recent to take over and 12:04:59 is just past the 12:05 limit; under the ended run, even the
  // recent attempt may be claimed because its worker is finished.
  const Row rows[] = {
      {"pending", "live", "d1", "pending", nullptr},
      {"fresh-of-live-run", "live", "d2", "running", "2026-05-01T12:09:00Z"},
      {"stale-of-live-run", "live", "d3", "running", "2026-05-01T12:04:59Z"},
      {"fresh-of-ended-run", "ended", "d4", "running", "2026-05-01T12:09:00Z"},
      {"finished-of-ended-run", "ended", "d5", "succeeded", "2026-05-01T12:01:00Z"},
      {"failed-of-ended-run", "ended", "d6", "failed", nullptr},
      {"skipped-of-ended-run", "ended", "d7", "skipped", "2026-05-01T12:09:00Z"},
  };
  for (const Row& r : rows) {
    AddMutation(r.id, r.run, "z1", "ddns_record", r.owner, r.status);
    if (r.started_at != nullptr) {
      Exec("UPDATE reconcile_mutations SET started_at = ? WHERE id = ?", {r.started_at, r.id});
    }
  }
  // A refused claim is a successful call that returns false, not an error, which is why the loop
  // checks the call and the value separately.
  const std::pair<const char*, bool> first_claims[] = {
      {"pending", true},
      {"fresh-of-live-run", false},
      {"stale-of-live-run", true},
      {"fresh-of-ended-run", true},
      // A finished mutation is never reopened, whatever its run's state.
      {"finished-of-ended-run", false},
      {"failed-of-ended-run", false},
      {"skipped-of-ended-run", false},
  };
  for (const auto& [id, want] : first_claims) {
    auto claimed = store_->ClaimMutationRecovery(kCtx, id, "run-a", now, stale_before);
    ASSERT_TRUE(claimed) << id << ": " << claimed.error().Message();
    EXPECT_EQ(*claimed, want) << id;
  }
  // The claim sets the status to recovering, records the claimant, raises the attempts from 0 to 1
  // and sets started_at to now. That new start time is what later claims are measured against.
  EXPECT_EQ(MutationRow("pending"), "recovering 1 - - run-a");
  EXPECT_EQ(MutationRow("finished-of-ended-run"), "succeeded 0 - - -");
  EXPECT_EQ(Text("SELECT started_at FROM reconcile_mutations WHERE id = 'pending'"),
            "2026-05-01T12:10:00Z");

  // The same claimant may claim again; another only once the claim is stale.
  Exec("UPDATE reconcile_mutations SET error = 'boom' WHERE id = 'pending'");
  EXPECT_EQ(store_->ClaimMutationRecovery(kCtx, "pending", "run-a", now, stale_before), true);
  EXPECT_EQ(MutationRow("pending"), "recovering 2 - - run-a");
  // run-a's claim dates from 12:10, which is not older than the 12:05 limit, so run-b is turned
  // away. The next call moves the limit to 12:11 and the same claim is then stale.
  EXPECT_EQ(store_->ClaimMutationRecovery(kCtx, "pending", "run-b", now, stale_before), false);
  EXPECT_EQ(store_->ClaimMutationRecovery(kCtx, "pending", "run-b", now + 6min, now + 1min), true);
  EXPECT_EQ(MutationRow("pending"), "recovering 3 - - run-b");

  EXPECT_EQ(Outcome(store_->ClaimMutationRecovery(kCtx, "pending", "", now, stale_before)),
            "internal|invalid reconcile mutation recovery claim");
}

// Two parties run the same guarded write at once; the guard lets exactly one
// of them through, whatever the interleaving.
TEST_F(ReconcileStoreTest, GuardsLetExactlyOneOfTwoRacersWin) {
  RunningRun("live");
  // The prepare step puts the rows into a state where either side could succeed; a and b then run
  // at the same time and each report whether they won.
  struct Race {
    const char* name;
    std::function<void()> prepare;
    std::function<bool()> a;
    std::function<bool()> b;
  };
  int round = 0;
  // The operations capture these by reference, so each one uses the ID that the latest prepare
  // step wrote.
  std::string run_id, mutation_id;
  // Leaves a new run behind each round, so finished or claimed states from earlier rounds do not
  // get in the way.
  auto fresh_run = [&](bool running, Time lease) {
    run_id = "run-" + std::to_string(++round);
    ASSERT_EQ(Outcome(store_->Start(kCtx, PendingRun(run_id, lease))), "ok");
    if (running) {
      ASSERT_EQ(Outcome(store_->MarkRunning(kCtx, run_id)), "ok");
    }
  };
  auto fresh_mutation = [&] {
    mutation_id = "mu-" + std::to_string(++round);
    // Clears the table because an unfinished mutation from the previous round would still hold the
    // slot of d1.
    Exec("DELETE FROM reconcile_mutations");
    ASSERT_EQ(Outcome(store_->CreateMutation(kCtx, Mutation(mutation_id, "live", "d1"), kT0)),
              "ok");
  };
  const Race races[] = {
      {"run transition", [&] { fresh_run(false, kT0 + 15min); },
       [&] { return store_->MarkRunning(kCtx, run_id).has_value(); },
       [&] { return store_->MarkRunning(kCtx, run_id).has_value(); }},
      {"finish", [&] { fresh_run(true, kT0 + 15min); },
       [&] { return store_->Finish(kCtx, Finished(run_id, "succeeded")).has_value(); },
       [&] { return store_->Finish(kCtx, Finished(run_id, "failed")).has_value(); }},
      {"lease renewal against the stale sweep", [&] { fresh_run(true, kT0); },
       [&] { return store_->RenewLease(kCtx, run_id, kT0 + 1h).has_value(); },
       [&] {
         // The lease ended at kT0, one second before the sweep. If the renewal comes first, the
         // lease moves to 13:00 and the sweep finds nothing; if the sweep comes first, the run has
         // failed and cannot be renewed. Runs left from other rounds are finished or have later
         // leases, so the count is 0 or 1.
         auto failed = store_->FailStaleActiveRuns(kCtx, kT0 + 1s);
         return failed && *failed == 1;
       }},
      {"mutation start (one per owner slot)", [&] { Exec("DELETE FROM reconcile_mutations"); },
       [&] {
         // The two sides use different mutation IDs, so it is the owner slot and not a duplicate
         // ID that stops the loser.
         return store_->CreateMutation(kCtx, Mutation("race-a", "live", "d1"), kT0).has_value();
       },
       [&] {
         return store_->CreateMutation(kCtx, Mutation("race-b", "live", "d1"), kT0).has_value();
       }},
      {"mutation finish", fresh_mutation,
       [&] {
         return store_->FinishMutation(kCtx, mutation_id, MutationStatus::kSucceeded, "r", kT0, "")
             .has_value();
       },
       [&] {
         return store_->FinishMutation(kCtx, mutation_id, MutationStatus::kFailed, "", kT0, "e")
             .has_value();
       }},
      {"mutation claim", fresh_mutation,
       [&] {
         // The mutation started at 12:00 and the limit is 12:05, so both claims would succeed
         // alone. The winner resets the start to 12:10, which makes its claim too recent for the
         // other.
         auto c = store_->ClaimMutationRecovery(kCtx, mutation_id, "a", kT0 + 10min, kT0 + 5min);
         return c && *c;
       },
       [&] {
         auto c = store_->ClaimMutationRecovery(kCtx, mutation_id, "b", kT0 + 10min, kT0 + 5min);
         return c && *c;
       }},
  };
  for (const Race& race : races) {
    for (int i = 0; i < 8; ++i) {
      // Runs before the second thread exists, so the threads share a finished starting state and
      // only the operations under test overlap.
      race.prepare();
      std::latch go(2);
      std::atomic<int> winners = 0;
      std::thread other([&] {
        go.arrive_and_wait();
        if (race.b()) ++winners;
      });
      go.arrive_and_wait();
      if (race.a()) ++winners;
      other.join();
      ASSERT_EQ(winners.load(), 1) << race.name << " round " << i;
    }
  }
}

TEST_F(ReconcileStoreTest, ClearsTerminalFailuresByOwnerProviderAndSource) {
  Exec("INSERT INTO sources (id, name, type) VALUES ('src2', 'other', 'wan-ip')");
  Exec(
      "INSERT INTO nodes (id, source_id, external_id, hostname, display_name, online, "
      "tags_json, first_seen_at, updated_at) VALUES ('node2', 'src2', 'e2', 'h', 'H', 1, '[]', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  // Places pub2 in z2, so provider p2 covers both a publication and a DDNS record, and on a node
  // of src2, so the two sources can be told apart.
  Exec(
      "INSERT INTO node_publications (id, node_id, zone_id, mode, updated_at) "
      "VALUES ('pub2', 'node2', 'z2', 'automatic', '2026-01-01T00:00:00Z')");
  // Puts the same four failures back before each clear, so the steps do not depend on what an
  // earlier one removed.
  auto all = [&] {
    Exec("DELETE FROM mutation_terminal_failures");
    for (const auto& [kind, id] : {std::pair{"node_publication", "pub"},
                                   {"node_publication", "pub2"},
                                   {"ddns_record", "d1"},
                                   {"ddns_record", "d-other"}}) {
      AddTerminalFailure(kind, id);
    }
  };
  auto left = [&] {
    // The inner query sorts by owner so that the joined text can be compared, and an empty table
    // reads as an empty text instead of NULL.
    return Text(
        "SELECT COALESCE(group_concat(owner_id, ','), '') FROM "
        "(SELECT owner_id FROM mutation_terminal_failures ORDER BY owner_id)");
  };

  all();
  ASSERT_EQ(Outcome(store_->ClearTerminalFailures(kCtx, {OwnerKind::kDDNSRecord, "d1"})), "ok");
  EXPECT_EQ(left(), "d-other,pub,pub2");
  all();
  // p2 reaches its owners through zone z2, which holds pub2 and d-other; the failures of d1 and
  // pub in z1 stay.
  ASSERT_EQ(Outcome(store_->ClearTerminalFailuresForProvider(kCtx, "p2")), "ok");
  EXPECT_EQ(left(), "d1,pub");
  all();
  // src feeds d1, d-other and the node of pub; src2 only the node of pub2.
  ASSERT_EQ(Outcome(store_->ClearTerminalFailuresForSource(kCtx, "src")), "ok");
  EXPECT_EQ(left(), "pub2");

  // An owner without a kind is refused even though its ID matches a stored failure.
  EXPECT_EQ(Outcome(store_->ClearTerminalFailures(kCtx, {OwnerKind::kNone, "d1"})),
            "internal|invalid terminal mutation failure clear");
  EXPECT_EQ(Outcome(store_->ClearTerminalFailuresForProvider(kCtx, "")),
            "internal|invalid terminal mutation failure provider clear");
  EXPECT_EQ(Outcome(store_->ClearTerminalFailuresForSource(kCtx, "")),
            "internal|invalid terminal mutation failure source clear");
}

}  // namespace
}  // namespace brivel::repository
