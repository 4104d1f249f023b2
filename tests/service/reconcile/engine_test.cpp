/*
 * Runs the reconcile engine end to end against a fake DNS provider and a test database, and checks
 * what a run leaves at the provider, in the run, action and mutation tables, in the audit trail
 * and in the log. Each test first describes a world: Want asks for a record, Own adds one that is
 * managed and present, and SeedForeign adds one that nobody manages. A hook on the fake is called
 * as a change arrives, which lets a test look at or disturb the database in the middle of a run,
 * fail a change, or hold it at a gate. Time comes from a fake clock that stands still unless a
 * test advances it, so times and leases can be compared exactly.
 */
#include "service/reconcile/engine.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/json/reconcile.hpp"
#include "platform/core/time_text.hpp"
#include "service/audit/audit.hpp"
#include "service/reconcile/engine_fixture.hpp"
#include "service/reconcile/reconcile_fixture.hpp"
#include "support/log_capture.hpp"

namespace brivel::reconcile {
namespace {

using namespace std::chrono_literals;
using platform::Status;
using platform::Time;
using testing::Ddns;
using testing::EngineTest;
using testing::Gate;
using testing::kCtx;
using testing::kT0;
using testing::OpenOnExit;
using testing::Outcome;
using testing::Unavailable;
using testsupport::FakeProvider;

TEST_F(EngineTest, RefusesMissingCollaboratorsAndABadGracePeriod) {
  // The null is the run store; the others given here are real.
  EXPECT_EQ(
      Outcome(Engine::New(EngineDeps{factory_, managed_, preview_, nullptr, zones_, &clock_}, {})),
      "internal|reconcile engine dependencies are missing");
  EngineOptions no_grace;
  // Zero is refused as well, since the period has to be positive.
  no_grace.grace_period = 0s;
  EXPECT_EQ(Outcome(Engine::New(EngineDeps{factory_, managed_, preview_, runs_, zones_, &clock_},
                                no_grace)),
            "internal|safe delete grace period must be positive");
}

TEST_F(EngineTest, JournalsEachChangeBeforeTheProviderAndRecordsItAfter) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", "new.example.com", "192.0.2.1");
  Own("d2", "z1", "example.com", "r2", "moved.example.com", "198.51.100.1");
  Want("d2", "z1", "moved.example.com", "192.0.2.2");
  Own("d3", "z1", "example.com", "r3", "same.example.com", "192.0.2.3");
  Want("d3", "z1", "same.example.com", "192.0.2.3");
  fake->SeedForeign("example.com", {"u1", "www.example.com", "A", "203.0.113.9", 300, ""});

  // The fake looks into the database as each change arrives: its journal
  // entry must already be there, running, with the marker it carries.
  std::vector<std::string> seen;
  fake->SetHook([&](const FakeProvider::Call& call) -> Status {
    // Listing happens while planning, before there is any journal entry to look for.
    if (call.op == "list") return platform::Ok();
    auto row = db_->QueryOne(
        kCtx,
        "SELECT id || ' ' || status || ' ' || COALESCE(provider_record_id, '-') || ' ' || "
        "record_ttl FROM reconcile_mutations WHERE action = ? AND record_name = ?",
        {call.op, call.record.name});
    // A missing entry is kept as text rather than dropped, so the size check and the comparisons
    // below still report it.
    seen.push_back(row ? row->Text(0) : "no journal entry for " + call.record.name);
    if (call.op == "create" && row) {
      // The first 32 characters of the row are the entry's ID. A create carries that ID as its
      // marker, which ties the record at the provider to its journal entry.
      EXPECT_EQ(row->Text(0).substr(0, 32), call.record.marker);
    }
    return platform::Ok();
  });

  RunOutcome outcome = Run();
  ASSERT_TRUE(outcome.ok()) << outcome.error->Message();
  const RunResult& r = outcome.result;
  EXPECT_EQ(repository::ToString(r.status), "succeeded");
  EXPECT_EQ(r.created_count, 1);
  EXPECT_EQ(r.updated_count, 1);
  EXPECT_EQ(r.noop_count, 1);
  // Only changes the provider accepted are confirmed, here the update and the create. The noop is
  // not among them.
  EXPECT_EQ(r.confirmed_count, 2);
  EXPECT_EQ(r.error_count, 0);
  // The clock never moves in this test, so start and finish are the same instant.
  EXPECT_EQ(r.started_at, kT0);
  EXPECT_EQ(r.finished_at, kT0);
  EXPECT_EQ(RunRow(r.id), "succeeded c1 u1 d0 n1 x0 e0");

  ASSERT_EQ(seen.size(), 2u);
  // An update knows its provider record ID before it is sent. A create shows "-" because the
  // provider has yet to assign one.
  EXPECT_THAT(seen[0], ::testing::EndsWith(" running r2 300"));  // the update (sorted first: moved)
  EXPECT_THAT(seen[1], ::testing::EndsWith(" running - 300"));   // the create

  EXPECT_EQ(Changes(*fake),
            (std::vector<std::string>{"update moved.example.com", "create new.example.com"}));
  EXPECT_EQ(MutationRows(), (std::vector<std::string>{
                                "update moved.example.com succeeded r2 -",
                                "create new.example.com succeeded rec-1 -",
                            }));
  // The created record is managed now, under the owner that wanted it.
  EXPECT_EQ(Text("SELECT owner_id || ' ' || value || ' ' || last_applied_at FROM "
                 "managed_dns_records WHERE provider_record_id = 'rec-1'"),
            "d1 192.0.2.1 2026-05-01T12:00:00Z");
  // The update changes the existing managed row, whose ID "m-r2" comes from the provider record,
  // instead of adding another.
  EXPECT_EQ(Text("SELECT value FROM managed_dns_records WHERE id = 'm-r2'"), "192.0.2.2");
  // The noop is counted on the run row only.
  EXPECT_EQ(ActionRows(), (std::vector<std::string>{
                              "update moved.example.com succeeded - r2",
                              "create new.example.com succeeded - rec-1",
                          }));
  // The rows are sorted by action, not by time. The noop leaves no audit event, and the run itself
  // gets one.
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{
                             "dns.create z1 succeeded new.example.com",
                             "dns.update z1 succeeded moved.example.com",
                             "reconcile " + r.id + " succeeded -",
                         }));
  auto completed = logs_->With("reconcile run completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].level, static_cast<int>(platform::LogLevel::Info));
  EXPECT_EQ(testsupport::LogCapture::Attr(completed[0], "created"), "1");
  std::vector<std::string> operations;
  for (const auto& line : logs_->With("DNS reconcile operation")) {
    operations.push_back(testsupport::LogCapture::Attr(line, "operation") + " " +
                         std::to_string(line.level));
  }
  // Level 0 is Info and -4 is Debug, so changes are visible at the normal level while a noop is
  // not. The order is the one the engine worked in.
  EXPECT_EQ(operations, (std::vector<std::string>{"update 0", "create 0", "noop -4"}));

  // ordered_json keeps the order in which keys are added, so comparing the dumped text fixes the
  // field order as well as the values. A run without a failure has no failure key.
  nlohmann::ordered_json json;
  api::json::ToJson(json, r);
  EXPECT_EQ(json.dump(), R"({"id":")" + r.id +
                             R"(","started_at":"2026-05-01T12:00:00Z","finished_at":)"
                             R"("2026-05-01T12:00:00Z","status":"succeeded","created_count":1,)"
                             R"("updated_count":1,"deleted_count":0,"noop_count":1,)"
                             R"("conflict_count":0,"error_count":0,"confirmed_count":2})");

  // Converged: the next run changes nothing.
  RunOutcome again = Run();
  ASSERT_TRUE(again.ok());
  // All three owners now match, including the record created a moment ago. The fake's list of
  // changes covers both runs, so it still holds two.
  EXPECT_EQ(again.result.noop_count, 3);
  EXPECT_EQ(fake->Changes().size(), 2u);
}

// A run stops at the first failing action: what went before stays applied
// and recorded, nothing after it (in its zone or later zones) is attempted.
struct FailureCase {
  const char* name;
  // Whether the action just before the failing one is a create or a noop. That alone decides
  // between "partial" and "failed".
  bool first_is_change;
  const char* status;
  // Changes the provider accepted before the failure; a noop does not count.
  std::int64_t confirmed;
};

class ProviderFailureTest : public EngineTest, public ::testing::WithParamInterface<FailureCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, ProviderFailureTest,
                         ::testing::Values(FailureCase{"AfterAChange", true, "partial", 1},
                                           FailureCase{"AfterOnlyANoop", false, "failed", 0}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           // The name becomes part of the test's name, so it must be unique and
                           // made of letters and digits.
                           return info.param.name;
                         });

// Actions run in name order: a.a.example passes, b.a.example fails, and c.a.example must not be
// tried. The second zone checks that the stop reaches beyond the zone that failed.
TEST_P(ProviderFailureTest, EndsTheRunAtThatAction) {
  const FailureCase& c = GetParam();
  auto first = Zone("z1", "a.example");
  auto later = Zone("z2", "b.example");
  if (c.first_is_change) {
    Want("d1", "z1", "a.a.example");
  } else {
    // Managed and wanted with the same value, which makes the first action a noop.
    Own("d1", "z1", "a.example", "r1", "a.a.example");
    Want("d1", "z1", "a.a.example");
  }
  Want("d2", "z1", "b.a.example");
  Want("d3", "z1", "c.a.example");
  Want("d4", "z2", "x.b.example");
  first->SetHook([](const FakeProvider::Call& call) -> Status {
    // Only this one create fails. The others would succeed, so their absence later shows that the
    // run stopped and not that they were refused too.
    if (call.op == "create" && call.record.name == "b.a.example") return Unavailable();
    return platform::Ok();
  });

  RunOutcome outcome = Run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error->Message(),
            "apply create DNS record \"b.a.example\" \"A\": temporary error: fake provider: "
            "service unavailable");
  EXPECT_EQ(repository::ToString(outcome.result.status), c.status);
  EXPECT_EQ(outcome.result.confirmed_count, c.confirmed);
  EXPECT_EQ(outcome.result.error_count, 1);
  ASSERT_TRUE(outcome.result.failure);
  EXPECT_EQ(outcome.result.failure->kind, "temporary");
  // Spelled out, this is "partial c1 u0 d0 n0 x0 e1" after a change and "failed c0 u0 d0 n1 x0 e1"
  // after a noop.
  EXPECT_EQ(RunRow(outcome.result.id), std::string(c.status) + (c.first_is_change ? " c1" : " c0") +
                                           " u0 d0" + (c.first_is_change ? " n0" : " n1") +
                                           " x0 e1");

  std::vector<std::string> rows;
  // A noop stores no action row, so the first record has one only when it was a create.
  if (c.first_is_change) rows.emplace_back("create a.a.example succeeded - rec-1");
  rows.emplace_back("create b.a.example failed fake provider: service unavailable -");
  EXPECT_EQ(ActionRows(), rows);
  // The failed change stays journalled, unfinished, for recovery.
  EXPECT_THAT(MutationRows(),
              ::testing::Contains("create b.a.example running - fake provider: service "
                                  "unavailable"));
  EXPECT_THAT(Changes(*first), ::testing::Not(::testing::Contains("create c.a.example")));
  EXPECT_TRUE(later->Changes().empty());
  EXPECT_THAT(AuditRows(), ::testing::Contains("dns.create z1 failed b.a.example"));
  EXPECT_EQ(logs_->With("reconcile run completed")[0].level,
            static_cast<int>(platform::LogLevel::Error));
}

// The provider accepts the create, but the local row cannot be stored. The run must report both
// facts, or nobody would know that the record exists.
TEST_F(EngineTest, ACreateWhoseManagedRecordCannotBeWrittenIsConfirmedAndFailed) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", "home.example.com");
  AddDDNSRecord("squatter", "z1", "other.example.com");
  // Somebody else claims the provider record ID the create is about to get.
  fake->SetHook([&](const FakeProvider::Call& call) -> Status {
    // The row has to appear while the create is under way. Added before the run, it would be part
    // of what the engine plans from. "rec-1" is the ID the fake gives its first created record.
    if (call.op != "create") return platform::Ok();
    auto r = db_->Exec(kCtx,
                       "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, "
                       "provider_record_id, name, type, value) VALUES ('m-x', 'ddns_record', "
                       "'squatter', 'z1', 'rec-1', 'other.example.com', 'A', '192.0.2.9')");
    EXPECT_TRUE(r);
    return platform::Ok();
  });

  RunOutcome outcome = Run();
  ASSERT_FALSE(outcome.ok());
  // Compares only the start, as the rest of the message comes from the store.
  EXPECT_THAT(outcome.error->Message(),
              ::testing::StartsWith("apply create DNS record \"home.example.com\" \"A\": persist "
                                    "managed DNS record: conflict error: ensure managed DNS "
                                    "record: "));
  // The same action counts as confirmed and as an error, so the run ends "partial" although no
  // change is fully recorded.
  EXPECT_EQ(outcome.result.confirmed_count, 1);
  EXPECT_EQ(outcome.result.error_count, 1);
  EXPECT_EQ(repository::ToString(outcome.result.status), "partial");
  ASSERT_EQ(MutationRows().size(), 1u);
  // The journal entry stays "running", which marks the change as unfinished.
  EXPECT_THAT(MutationRows()[0], ::testing::StartsWith("create home.example.com running - "));
  ASSERT_EQ(ActionRows().size(), 1u);
  EXPECT_THAT(ActionRows()[0], ::testing::StartsWith("create home.example.com failed "));
  // The action row is marked failed but still names rec-1, so the record at the provider can be
  // found.
  EXPECT_THAT(ActionRows()[0], ::testing::EndsWith(" rec-1"));
}

TEST_F(EngineTest, ANoopIsNotJournalledAndTakesAWantedRecordOutOfSafeDelete) {
  auto fake = Zone("z1", "example.com");
  Own("d1", "z1", "example.com", "r1", "home.example.com");
  Want("d1", "z1", "home.example.com");
  // Has no WHERE and so must run before "m-gone" is inserted; it marks only the managed record of
  // d1.
  Exec(
      "UPDATE managed_dns_records SET stale_at = '2026-04-01T00:00:00Z', "
      "pending_delete_at = '2026-04-08T00:00:00Z'");
  // A managed record whose provider record vanished and nobody wants: retired.
  EnsureOwner("d2", "z1", "gone.example.com");
  Exec(
      "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, "
      "name, type, value) VALUES ('m-gone', 'ddns_record', 'd2', 'z1', 'gone', "
      "'gone.example.com', 'A', '192.0.2.2')");

  RunOutcome outcome = Run();
  ASSERT_TRUE(outcome.ok()) << outcome.error->Message();
  // One noop is the record that already matches, the other is the retired row. Neither needs a
  // call that changes the provider.
  EXPECT_EQ(outcome.result.noop_count, 2);
  EXPECT_TRUE(MutationRows().empty());
  EXPECT_TRUE(fake->Changes().empty());
  // Both marks are gone, which leaves the two dashes. Had they stayed, the record could be deleted
  // although it is wanted again.
  EXPECT_EQ(Text("SELECT COALESCE(stale_at, '-') || COALESCE(pending_delete_at, '-') FROM "
                 "managed_dns_records WHERE id = 'm-r1'"),
            "--");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records WHERE id = 'm-gone'"), 0);
  EXPECT_THAT(ActionRows(), ::testing::IsEmpty());
}

// A run that changes nothing stores no action row and logs no operation at
// INFO, only one summary per zone; a change among many noops stores exactly
// its own row.
TEST_F(EngineTest, ARunStoresOnlyItsChangesAndSumsUpEachZone) {
  // Three matching records in the first zone and two in the second give the n5 expected below.
  Zone("z1", "a.example");
  Zone("z2", "b.example");
  for (const std::string id : {"1", "2", "3"}) {
    Own("a" + id, "z1", "a.example", "ra" + id, id + ".a.example");
    Want("a" + id, "z1", id + ".a.example");
  }
  for (const std::string id : {"1", "2"}) {
    Own("b" + id, "z2", "b.example", "rb" + id, id + ".b.example");
    Want("b" + id, "z2", id + ".b.example");
  }
  // "zone_id created updated deleted noop conflicts skipped errors" of every
  // zone summary, and the levels of the operation lines, since the last call.
  auto summaries = [&] {
    std::vector<std::string> out;
    for (const auto& line : logs_->With("DNS reconcile zone applied")) {
      EXPECT_EQ(line.level, static_cast<int>(platform::LogLevel::Info));
      std::string text = testsupport::LogCapture::Attr(line, "zone_id");
      for (const char* key :
           {"created", "updated", "deleted", "noop", "conflicts", "skipped", "errors"}) {
        text += " " + testsupport::LogCapture::Attr(line, key);
      }
      out.push_back(text);
    }
    return out;
  };
  // Clears the log after reading it, so it must be called last for each run, after summaries() and
  // the check for the completed line. The set folds repeated levels into one.
  auto operation_levels = [&] {
    std::set<int> out;
    for (const auto& line : logs_->With("DNS reconcile operation")) out.insert(line.level);
    logs_->Clear();
    return out;
  };

  RunOutcome unchanged = Run();
  ASSERT_TRUE(unchanged.ok()) << unchanged.error->Message();
  EXPECT_EQ(RunRow(unchanged.result.id), "succeeded c0 u0 d0 n5 x0 e0");
  EXPECT_THAT(ActionRows(), ::testing::IsEmpty());
  EXPECT_EQ(summaries(), (std::vector<std::string>{"z1 0 0 0 3 0 0 0", "z2 0 0 0 2 0 0 0"}));
  EXPECT_EQ(logs_->With("reconcile run completed").size(), 1u);
  EXPECT_EQ(operation_levels(), std::set<int>{static_cast<int>(platform::LogLevel::Debug)});

  // A fourth name in z1 gives one create beside the five noops. The log was cleared above, so the
  // next summaries cover this run alone.
  Want("a4", "z1", "4.a.example");
  RunOutcome one = Run();
  ASSERT_TRUE(one.ok()) << one.error->Message();
  EXPECT_EQ(RunRow(one.result.id), "succeeded c1 u0 d0 n5 x0 e0");
  // The table holds the rows of both runs, so a single row also shows that the first run stored
  // none.
  EXPECT_EQ(ActionRows(), (std::vector<std::string>{"create 4.a.example succeeded - rec-1"}));
  EXPECT_EQ(summaries(), (std::vector<std::string>{"z1 1 0 0 3 0 0 0", "z2 0 0 0 2 0 0 0"}));
  EXPECT_EQ(operation_levels(), (std::set<int>{static_cast<int>(platform::LogLevel::Debug),
                                               static_cast<int>(platform::LogLevel::Info)}));
}

// The foreign record in the second zone conflicts with a wanted name. The first zone has a create
// that could go ahead, and it must be held back too, so all zones have to be checked before the
// first change is sent.
TEST_F(EngineTest, ABlockedZoneStopsTheWholeRunBeforeAnyProviderChange) {
  auto first = Zone("z1", "a.example");
  auto second = Zone("z2", "b.example");
  Want("d1", "z1", "home.a.example");
  Want("d2", "z2", "taken.b.example");
  Want("d3", "z2", "free.b.example");
  Own("d4", "z1", "a.example", "r4", "same.a.example");
  Want("d4", "z1", "same.a.example");
  second->SeedForeign("b.example", {"u1", "taken.b.example", "A", "203.0.113.1", 300, ""});

  RunOutcome outcome = Run();
  // Being blocked is a status and not an error, so ok() still holds.
  ASSERT_TRUE(outcome.ok()) << outcome.error->Message();
  EXPECT_EQ(repository::ToString(outcome.result.status), "blocked");
  EXPECT_EQ(outcome.result.conflict_count, 1);
  // The unchanged record is counted, not stored.
  EXPECT_EQ(RunRow(outcome.result.id), "blocked c0 u0 d0 n1 x1 e0");
  EXPECT_TRUE(first->Changes().empty());
  EXPECT_TRUE(second->Changes().empty());
  // The held-back create is stored as skipped with its reason, next to the conflict.
  // free.b.example, wanted in the blocked zone, gets no row.
  EXPECT_EQ(ActionRows(),
            (std::vector<std::string>{
                "create home.a.example skipped provider record is absent -",
                "conflict taken.b.example skipped unmanaged provider record uses the desired name "
                "and type -"}));
  EXPECT_TRUE(MutationRows().empty());
  // No change was attempted, so the run itself is the only thing audited.
  EXPECT_EQ(AuditRows(),
            (std::vector<std::string>{"reconcile " + outcome.result.id + " blocked -"}));
}

// An owner run in a zone that other owners' conflicts block ends blocked,
// exactly like a full run, rather than succeeding with nothing done.
TEST_F(EngineTest, AnOwnerRunOnABlockedZoneIsBlocked) {
  auto fake = Zone("z1", "example.com");
  Zone("z2", "example.org");
  Want("mine", "z1", "mine.example.com");
  Want("other", "z1", "taken.example.com");
  Want("elsewhere", "z2", "free.example.org");
  fake->SeedForeign("example.com", {"u1", "taken.example.com", "A", "203.0.113.1", 300, ""});

  // The full run comes first as the yardstick, and the owner run must then end with the same
  // status and failure.
  RunOutcome full = Run();
  RunOutcome owner = engine_->RunOwner(kCtx, Ddns("mine"));
  ASSERT_TRUE(owner.ok()) << owner.error->Message();
  EXPECT_EQ(owner.result.status, full.result.status);
  EXPECT_EQ(repository::ToString(owner.result.status), "blocked");
  EXPECT_EQ(owner.result.failure, full.result.failure);
  EXPECT_EQ(owner.result.conflict_count, 1);
  EXPECT_EQ(owner.result.created_count, 0);
  EXPECT_TRUE(fake->Changes().empty());

  // An owner in an unblocked zone is reconciled alone.
  RunOutcome free = engine_->RunOwner(kCtx, Ddns("elsewhere"));
  ASSERT_TRUE(free.ok()) << free.error->Message();
  EXPECT_EQ(repository::ToString(free.result.status), "succeeded");
  EXPECT_EQ(free.result.created_count, 1);
  EXPECT_EQ(Changes(*fake_for_["z2"]), (std::vector<std::string>{"create free.example.org"}));

  // An owner with nothing anywhere has nothing to do.
  EnsureOwner("idle", "z2", "idle.example.org");
  RunOutcome idle = engine_->RunOwner(kCtx, Ddns("idle"));
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(repository::ToString(idle.result.status), "succeeded");

  const int runs = static_cast<int>(Count("SELECT COUNT(*) FROM reconcile_runs"));
  // An owner without a kind is refused before a run is opened, which the unchanged number of runs
  // confirms. The error is wrapped in a Status only so that Outcome can print it.
  EXPECT_EQ(Outcome(platform::Status(platform::Fail(
                *engine_->RunOwner(kCtx, {dnsrecord::OwnerKind::kNone, "x"}).error))),
            "internal|unsupported DNS owner kind \"\"");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_runs"), runs);
}

// A lease lasts 15 minutes from its last renewal: 12:00 gives 12:15, and 12:06 gives 12:21.
TEST_F(EngineTest, RenewsTheLeaseWithinAZoneAfterFiveMinutes) {
  auto fake = Zone("z1", "example.com");
  for (const char* name : {"a", "b", "c"}) {
    Want(std::string("d-") + name, "z1", std::string(name) + ".example.com");
  }
  std::vector<std::string> leases;
  fake->SetHook([&](const FakeProvider::Call& call) -> Status {
    if (call.op != "create") return platform::Ok();
    // Reads the lease as each create arrives, before the clock moves. The jump made during the
    // first create is therefore first seen at the second one, and by the third no time has passed
    // since the renewal.
    leases.push_back(Text("SELECT lease_until FROM reconcile_runs WHERE status = 'running'"));
    if (call.record.name == "a.example.com") clock_.Advance(6min);
    return platform::Ok();
  });
  RunOutcome outcome = Run();
  ASSERT_TRUE(outcome.ok()) << outcome.error->Message();
  // Set at the start, renewed before the zone at the same instant, renewed
  // again before the second action (6 minutes later), not before the third.
  EXPECT_EQ(leases, (std::vector<std::string>{"2026-05-01T12:15:00Z", "2026-05-01T12:21:00Z",
                                              "2026-05-01T12:21:00Z"}));
}

TEST_F(EngineTest, FailsStaleActiveRunsBeforeStarting) {
  Zone("z1", "example.com");
  // The first lease ended one second before the clock's 12:00:00, the second still has ten
  // minutes. The end of the lease decides, not the start of the run, and the live one does not
  // keep this run from starting.
  Exec(
      "INSERT INTO reconcile_runs (id, started_at, lease_until, status) VALUES "
      "('crashed', '2026-05-01T11:00:00Z', '2026-05-01T11:59:59Z', 'running'), "
      "('alive', '2026-05-01T11:59:00Z', '2026-05-01T12:10:00Z', 'running')");
  RunOutcome outcome = Run();
  ASSERT_TRUE(outcome.ok()) << outcome.error->Message();
  EXPECT_EQ(RunRow("crashed"), "failed c0 u0 d0 n0 x0 e1");
  EXPECT_THAT(RunRow("alive"), ::testing::StartsWith("running"));
}

// The run does its work but finds its row already closed when it wants to finish it. The caller
// has to see that as an error of its own kind, since the stored status no longer tells what was
// done.
TEST_F(EngineTest, AFinalWriteThatFailsIsAPersistError) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", "home.example.com");
  // Another process's sweep fails this run as stale while it works.
  fake->SetHook([&](const FakeProvider::Call& call) -> Status {
    if (call.op == "create") {
      // An hour ahead is well past this run's lease, so the sweep takes exactly this one run for
      // stale.
      auto swept = runs_->FailStaleActiveRuns(kCtx, kT0 + 1h);
      EXPECT_TRUE(swept && *swept == 1);
    }
    return platform::Ok();
  });
  RunOutcome outcome = Run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(IsPersistError(*outcome.error));
  EXPECT_EQ(outcome.error->Message(),
            "persist reconcile run \"" + outcome.result.id +
                "\" (succeeded): reconcile run is not active or transition is invalid");
  // The result still comes with the error and keeps its count, so the caller learns that the
  // create went through.
  EXPECT_EQ(outcome.result.created_count, 1);
  EXPECT_FALSE(IsPersistError(platform::Error("other")));
}

TEST_F(EngineTest, RecordingFailuresOfTheAuditTrailAreOnlyLogged) {
  Zone("z1", "example.com");
  Want("d1", "z1", "home.example.com");
  // With the table gone, both audit writes fail: the one for the change and the one for the run.
  // Each is logged once, and the run still succeeds.
  Exec("DROP TABLE audit_events");
  RunOutcome outcome = Run();
  ASSERT_TRUE(outcome.ok()) << outcome.error->Message();
  EXPECT_EQ(repository::ToString(outcome.result.status), "succeeded");
  ASSERT_EQ(logs_->With("record DNS audit event failed").size(), 1u);
  EXPECT_EQ(
      testsupport::LogCapture::Attr(logs_->With("record DNS audit event failed")[0], "zone_id"),
      "z1");
  EXPECT_EQ(logs_->With("record reconcile audit event failed").size(), 1u);
}

// A caller that goes away does not take the run with it, and a caller never
// waits for the run slot without limit.
TEST_F(EngineTest, RunsOutliveTheirCallersAndCallersWaitABoundedTime) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", "a.example.com");
  Want("d2", "z1", "b.example.com");
  Gate gate;
  OpenOnExit open_gate(gate);
  fake->SetHook([&](const FakeProvider::Call& call) -> Status {
    // Holds the run inside its first create. The second create passes freely, and the hook returns
    // Ok in both cases.
    if (call.op == "create" && call.record.name == "a.example.com") gate.Arrive();
    return platform::Ok();
  });
  // Replaces the engine from SetUp with one that waits only 50 ms for the run slot, so the refusal
  // below comes quickly.
  engine_ = MakeEngine(EngineOptions{.lock_wait = 50ms});

  auto [request, cancel_request] = platform::WithCancel(kCtx);
  // launch::async forces a thread of its own. A deferred call would not start before get(), and
  // the wait for its arrival would never end. The lambda holds its own copy of the cancellable
  // context.
  std::future<RunOutcome> first = std::async(std::launch::async, [&, request = request] {
    return engine_->RunAfterSourceSync(request, {});
  });
  // From here on the run is known to hold the slot and to be inside a provider call, so what
  // follows does not depend on timing.
  gate.WaitForArrival();

  // The slot is taken: another caller gives up after the bounded wait.
  RunOutcome refused = engine_->RunOwner(kCtx, Ddns("d2"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(Outcome(platform::Status(platform::Fail(*refused.error))),
            "conflict|conflict error: a reconcile run is already in progress");

  // The first caller goes away (its connection closed) and stops waiting at
  // once, in the middle of the run.
  cancel_request.Cancel();
  // The gate is still closed here, so get() can return only if the caller stops waiting without
  // the run having ended.
  RunOutcome abandoned = first.get();
  ASSERT_FALSE(abandoned.ok());
  EXPECT_EQ(abandoned.error->Message(), "wait for reconcile run: context canceled");

  // The run goes on to its end and is recorded.
  gate.Open();
  // No caller is left to wait for the run, so its log line is the signal that it ended. The 30
  // seconds are just an upper limit.
  ASSERT_TRUE(logs_->WaitFor("reconcile run completed", 1, 30s));
  EXPECT_EQ(Changes(*fake),
            (std::vector<std::string>{"create a.example.com", "create b.example.com"}));
  EXPECT_EQ(Text("SELECT status || ' ' || created_count FROM reconcile_runs"), "succeeded 2");
  EXPECT_EQ(MutationRows(), (std::vector<std::string>{"create a.example.com succeeded rec-1 -",
                                                      "create b.example.com succeeded rec-2 -"}));
}

TEST_F(EngineTest, ASecondCallerWaitsForTheRunInProgressAndSeesItsWork) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", "a.example.com");
  Gate gate;
  OpenOnExit open_gate(gate);
  fake->SetHook([&](const FakeProvider::Call& call) -> Status {
    // Only one create is expected, so the name need not be checked. Once the gate is open, a later
    // arrival would pass straight through.
    if (call.op == "create") gate.Arrive();
    return platform::Ok();
  });
  std::future<RunOutcome> first = std::async(std::launch::async, [&] { return Run(); });
  // Makes sure the first caller has the slot before the second one starts. Otherwise either of
  // them could do the create.
  gate.WaitForArrival();
  std::future<RunOutcome> second =
      std::async(std::launch::async, [&] { return engine_->RunOwner(kCtx, Ddns("d1")); });
  // A second caller that was refused or served at once would have finished by now and would fail
  // this check.
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);  // it waits
  gate.Open();
  RunOutcome one = first.get();
  RunOutcome two = second.get();
  ASSERT_TRUE(one.ok()) << one.error->Message();
  ASSERT_TRUE(two.ok()) << two.error->Message();
  EXPECT_EQ(one.result.created_count, 1);
  // The second caller looks at the records only once it has the slot. Had it planned while
  // waiting, it would have missed the new record and created it a second time.
  EXPECT_EQ(two.result.noop_count, 1);
  EXPECT_EQ(fake->Changes().size(), 1u);
}

TEST_F(EngineTest, AShutDownEngineRunsNothing) {
  Zone("z1", "example.com");
  Want("d1", "z1", "a.example.com");
  // TearDown shuts the same engine down again, so Shutdown has to accept a second call.
  engine_->Shutdown();
  RunOutcome after = Run();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error->Message(), "reconcile engine is shut down");
  // The refusal comes before a run row is written, so nothing is left that looks like an
  // unfinished run.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_runs"), 0);
}

}  // namespace
}  // namespace brivel::reconcile
