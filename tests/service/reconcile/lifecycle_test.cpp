// Crash recovery, Safe Delete, forced deletion, preview and apply.
#include <atomic>
#include <future>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/reconcile/engine.hpp"
#include "service/reconcile/engine_fixture.hpp"

namespace brivel::reconcile {
namespace {

using namespace std::chrono_literals;
using platform::Status;
using ::testing::ElementsAre;
using testing::EngineTest;
using ::testing::IsEmpty;
using testing::kCtx;
using testing::kT0;
using testsupport::FakeProvider;

constexpr std::string_view kName = "a.example.com";

class LifecycleTest : public EngineTest {
 protected:
  // A new process on the same database and the same provider: the start-up
  // sweep, then an engine, optionally with a fault point.
  void Restart(std::optional<FaultPoint> fault = std::nullopt) {
    engine_->Shutdown();
    ASSERT_TRUE(runs_->AbandonEarlierProcessRuns(kCtx, clock_.Now()));
    EngineOptions options;
    if (fault) options.fault = [point = *fault](FaultPoint p) { return p == point; };
    engine_ = MakeEngine(options);
  }

  std::int64_t Unfinished() {
    return Count(
        "SELECT COUNT(*) FROM reconcile_mutations WHERE status IN "
        "('pending', 'running', 'recovering')");
  }

  // "name value" of the records at the provider, sorted.
  std::vector<std::string> Records(const FakeProvider& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.Records("example.com")) out.push_back(r.name + " " + r.value);
    std::ranges::sort(out);
    return out;
  }

  // Every managed record points at a record the provider has.
  void ExpectManagedRecordsExist(const FakeProvider& fake) {
    std::set<std::string> ids;
    for (const auto& r : fake.Records("example.com")) ids.insert(r.id);
    auto rows = db_->Query(kCtx, "SELECT provider_record_id FROM managed_dns_records");
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) EXPECT_TRUE(ids.contains(row.Text(0))) << row.Text(0);
  }

  void Stale(const std::string& managed_id, platform::Time stale,
             std::optional<platform::Time> pending = std::nullopt) {
    ASSERT_TRUE(managed_->SetSafeDeleteState(kCtx, managed_id, stale, pending));
  }
};

// ---- the crash-consistency suite ----

enum class Kind { kCreate, kUpdate, kSafeDelete, kForcedDelete };

struct CrashCase {
  FaultPoint point;
  Kind kind;
  bool markers;
};

std::string Name(const ::testing::TestParamInfo<CrashCase>& info) {
  static const char* points[] = {"AfterJournal", "AfterProviderCall", "AfterManagedWrite",
                                 "AfterActionRow", "RecoveryAfterProviderCall"};
  static const char* kinds[] = {"Create", "Update", "SafeDelete", "ForcedDelete"};
  return std::string(points[static_cast<int>(info.param.point)]) +
         kinds[static_cast<int>(info.param.kind)] + (info.param.markers ? "Marked" : "Unmarked");
}

std::vector<CrashCase> CrashCases() {
  std::vector<CrashCase> out;
  for (FaultPoint p :
       {FaultPoint::kAfterJournal, FaultPoint::kAfterProviderCall, FaultPoint::kAfterManagedWrite,
        FaultPoint::kAfterActionRow, FaultPoint::kRecoveryAfterProviderCall}) {
    for (Kind k : {Kind::kCreate, Kind::kUpdate, Kind::kSafeDelete, Kind::kForcedDelete}) {
      for (bool markers : {true, false}) out.push_back({p, k, markers});
    }
  }
  return out;
}

class CrashTest : public LifecycleTest, public ::testing::WithParamInterface<CrashCase> {};

INSTANTIATE_TEST_SUITE_P(Points, CrashTest, ::testing::ValuesIn(CrashCases()), Name);

// The engine is abandoned at a fault point as a killed process would leave
// it; a new process on the same database and provider sweeps and runs two
// minutes later (sooner, a create not listed yet would be left for a later
// run), and the provider ends exactly as desired.
TEST_P(CrashTest, TheNextRunConverges) {
  const CrashCase& c = GetParam();
  auto fake = Zone("z1", "example.com");
  fake->SetKeepsMarkers(c.markers);
  fake->SeedForeign("example.com",
                    provider::Record{"f1", "other.example.com", "A", "198.51.100.9", 300, ""});
  std::vector<std::string> want;
  switch (c.kind) {
    case Kind::kCreate:
      Want("d1", "z1", std::string(kName));
      want = {"a.example.com 192.0.2.1"};
      break;
    case Kind::kUpdate:
      Own("d1", "z1", "example.com", "r1", std::string(kName), "192.0.2.1");
      Want("d1", "z1", std::string(kName), "192.0.2.2");
      want = {"a.example.com 192.0.2.2"};
      break;
    case Kind::kSafeDelete:
      Own("d1", "z1", "example.com", "r1", std::string(kName));
      Stale("m-r1", kT0 - 30 * 24h, kT0 - 1h);
      break;
    case Kind::kForcedDelete:
      Own("d1", "z1", "example.com", "r1", std::string(kName));
      Stale("m-r1", kT0 - 1h);
      break;
  }
  want.push_back("other.example.com 198.51.100.9");
  std::ranges::sort(want);

  const bool in_recovery = c.point == FaultPoint::kRecoveryAfterProviderCall;
  auto first_run = [&] {
    return c.kind == Kind::kForcedDelete ? engine_->ForceDeleteManagedRecord(kCtx, "z1", "m-r1")
                                         : Run();
  };
  Restart(in_recovery ? FaultPoint::kAfterJournal : c.point);
  RunOutcome crashed = first_run();
  EXPECT_FALSE(crashed.ok());
  clock_.Advance(2min);
  if (in_recovery) {
    Restart(FaultPoint::kRecoveryAfterProviderCall);
    EXPECT_FALSE(Run().ok());
  }

  Restart();
  RunOutcome next = Run();
  ASSERT_TRUE(next.ok()) << next.error->Message();
  EXPECT_EQ(repository::ToString(next.result.status), "succeeded");
  EXPECT_EQ(Records(*fake), want);
  EXPECT_EQ(Unfinished(), 0);
  ExpectManagedRecordsExist(*fake);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"),
            c.kind == Kind::kCreate || c.kind == Kind::kUpdate ? 1 : 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_runs WHERE status IN ('pending', 'running')"), 0);
}

// ---- recovery outcomes that a crash alone does not produce ----

// A create journalled but never sent; meanwhile somebody else put up a
// record under its name: the entry fails and nothing is sent. A service
// without markers adopts the one record holding exactly the value instead.
struct TakenCase {
  bool markers;
  std::string value;  // of the record put up meanwhile
  std::string status;
};

class NameTakenTest : public LifecycleTest, public ::testing::WithParamInterface<TakenCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, NameTakenTest,
                         ::testing::Values(TakenCase{true, "192.0.2.1", "failed"},
                                           TakenCase{false, "192.0.2.1", "succeeded"},
                                           TakenCase{false, "192.0.2.7", "failed"}));

TEST_P(NameTakenTest, ACreateWhoseNameWasTakenMeanwhile) {
  const TakenCase& c = GetParam();
  {
    auto fake = Zone("z1", "example.com");
    fake->SetKeepsMarkers(c.markers);
    Want("d1", "z1", std::string(kName));
    Restart(FaultPoint::kAfterJournal);
    EXPECT_FALSE(Run().ok());
    clock_.Advance(2min);
    fake->Seed("example.com", provider::Record{"hand", std::string(kName), "A", c.value, 300, ""});
    const std::size_t before = fake->Changes().size();

    Restart();
    (void)Run();
    EXPECT_EQ(fake->Changes().size(), before);
    EXPECT_EQ(Text("SELECT status || ' ' || COALESCE(error, '-') FROM reconcile_mutations"),
              c.status == "failed"
                  ? "failed unmarked provider record conflicts with recovered create"
                  : "succeeded -");
    EXPECT_EQ(Unfinished(), 0);
  }
}

TEST_F(LifecycleTest, RecoveryOutcomesOfUpdatesAndDeletes) {
  auto fake = Zone("z1", "example.com");
  // An update journalled, then its record removed by hand.
  Own("d1", "z1", "example.com", "r1", "z.example.com", "192.0.2.1");
  Want("d1", "z1", "z.example.com", "192.0.2.2");
  Restart(FaultPoint::kAfterJournal);
  EXPECT_FALSE(Run().ok());
  ASSERT_TRUE(fake->DeleteRecord(kCtx, "example.com", provider::Record{"r1", "", "", "", 0, ""}));

  // A delete journalled: recovery first retires the update, then the run
  // plans the delete first and is abandoned after its journal entry.
  Own("d2", "z1", "example.com", "r2", "b.example.com");
  Stale("m-r2", kT0 - 30 * 24h, kT0 - 1h);
  Restart(FaultPoint::kAfterJournal);
  EXPECT_FALSE(Run().ok());

  // The deleted record is wanted again before the next run.
  Want("d2", "z1", "b.example.com");
  Restart();
  RunOutcome next = Run();
  ASSERT_TRUE(next.ok()) << next.error->Message();
  EXPECT_THAT(MutationRows(), ::testing::UnorderedElementsAre(
                                  "delete b.example.com skipped r2 record is desired again",
                                  "update z.example.com skipped r1 provider record is absent",
                                  "create z.example.com succeeded rec-1 -"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records WHERE stale_at IS NOT NULL"), 0);
  EXPECT_THAT(Records(*fake), ElementsAre("b.example.com 192.0.2.1", "z.example.com 192.0.2.2"));
}

TEST_F(LifecycleTest, AMutationOfADisabledProviderIsLeftAlone) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", std::string(kName));
  Restart(FaultPoint::kAfterJournal);
  EXPECT_FALSE(Run().ok());
  Exec("UPDATE dns_providers SET enabled = 0 WHERE id = 'p-z1'");
  Restart();
  for (int i = 0; i < 2; ++i) {
    (void)Run();
    EXPECT_EQ(Text("SELECT status FROM reconcile_mutations"), "running");
  }
  EXPECT_THAT(fake->Changes(), IsEmpty());
}

// A provider error during recovery fails the run and leaves the entry
// unfinished with the error, under the failed run's claim: a later run takes
// it over only once the attempt is five minutes old.
TEST_F(LifecycleTest, AProviderErrorDuringRecoveryKeepsTheClaimForFiveMinutes) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", std::string(kName));
  Restart(FaultPoint::kAfterJournal);
  EXPECT_FALSE(Run().ok());
  clock_.Set(kT0 + 2min);  // no longer a create that may not be listed yet
  Restart();
  fake->SetHook([](const FakeProvider::Call& call) -> Status {
    if (call.op == "create") return testing::Unavailable();
    return platform::Ok();
  });
  RunOutcome failed = Run();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error->Message(),
              ::testing::MatchesRegex("recover DNS mutation \"[0-9a-f]{32}\": temporary error: "
                                      "fake provider: service unavailable"));
  EXPECT_EQ(Text("SELECT status || ' ' || error FROM reconcile_mutations"),
            "running fake provider: service unavailable");

  fake->SetHook(nullptr);
  clock_.Set(kT0 + 6min);
  // Still claimed: the entry waits, and the slot's unfinished entry keeps a
  // second create of the same record from being journalled or sent.
  RunOutcome early = Run();
  ASSERT_FALSE(early.ok());
  EXPECT_THAT(early.error->Message(), ::testing::StartsWith("create reconcile mutation: "));
  EXPECT_EQ(Unfinished(), 1);
  EXPECT_THAT(Records(*fake), IsEmpty());
  clock_.Set(kT0 + 8min);
  RunOutcome later = Run();
  ASSERT_TRUE(later.ok()) << later.error->Message();
  EXPECT_EQ(Unfinished(), 0);
  EXPECT_THAT(Records(*fake), ElementsAre("a.example.com 192.0.2.1"));
}

// An owner deleted while its create is unfinished never wedges recovery:
// the ownership already achieved is recorded, the entry is skipped, and the
// record enters the Safe Delete lifecycle.
TEST_F(LifecycleTest, ADeletedOwnerDoesNotWedgeRecovery) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", std::string(kName));
  Restart(FaultPoint::kAfterProviderCall);
  EXPECT_FALSE(Run().ok());
  ddns_->contributions.records.clear();
  Exec("DELETE FROM ddns_records WHERE id = 'd1'");

  Restart();
  for (int i = 0; i < 2; ++i) {
    RunOutcome outcome = Run();
    ASSERT_TRUE(outcome.ok()) << outcome.error->Message();
    EXPECT_EQ(repository::ToString(outcome.result.status), "succeeded");
  }
  // With the owner gone no ownership can be recorded: the entry is closed
  // with what happened instead of failing every later run.
  EXPECT_THAT(MutationRows(),
              ElementsAre(::testing::StartsWith(
                  "create a.example.com skipped rec-1 desired DNS record changed or is no longer "
                  "enabled; ")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
  EXPECT_EQ(fake->Changes().size(), 1u);
}

// ---- provider contract: not_found deletes, written IDs, TTL rules ----

// A delete the provider answers with not_found (the record is already gone)
// settles, in a run and in recovery; any other error keeps the entry open.
struct GoneCase {
  const char* name;
  bool in_recovery;
  bool not_found;  // else a temporary error
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class DeleteOfAGoneRecordTest : public LifecycleTest,
                                public ::testing::WithParamInterface<GoneCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, DeleteOfAGoneRecordTest,
                         ::testing::Values(GoneCase{"RunNotFound", false, true},
                                           GoneCase{"RunUnavailable", false, false},
                                           GoneCase{"RecoveryNotFound", true, true},
                                           GoneCase{"RecoveryUnavailable", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DeleteOfAGoneRecordTest, Settles) {
  const GoneCase& c = GetParam();
  auto fake = Zone("z1", "example.com");
  Own("d1", "z1", "example.com", "r1", std::string(kName));
  Stale("m-r1", kT0 - 30 * 24h, kT0 - 1h);
  if (c.in_recovery) {
    Restart(FaultPoint::kAfterJournal);
    EXPECT_FALSE(Run().ok());
    Restart();
  }
  fake->SetHook([&](const FakeProvider::Call& call) -> Status {
    if (call.op != "delete") return platform::Ok();
    if (!c.not_found) return testing::Unavailable();
    return platform::Fail(apperror::New(apperror::kNotFound, "record does not exist"));
  });
  RunOutcome outcome = Run();
  EXPECT_EQ(outcome.ok(), c.not_found) << (outcome.ok() ? "" : outcome.error->Message());
  EXPECT_EQ(Unfinished(), c.not_found ? 0 : 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), c.not_found ? 0 : 1);
  if (c.not_found) {
    EXPECT_THAT(MutationRows(), ElementsAre("delete a.example.com succeeded r1 -"));
  }
}

// A service whose record IDs change with the value: the ID returned by the
// update becomes the managed record's, in a run and in recovery (also when
// the update arrived but its answer was lost: the old ID is gone and the
// record holding the new value is the updated one), and the next run finds
// its record and changes nothing.
TEST_F(LifecycleTest, AnUpdateStoresTheIdTheProviderReturns) {
  struct Case {
    const char* name;
    std::optional<FaultPoint> crash;
  };
  int n = 0;
  for (const Case& c : {Case{"run", std::nullopt}, Case{"not sent", FaultPoint::kAfterJournal},
                        Case{"answer lost", FaultPoint::kAfterProviderCall}}) {
    SCOPED_TRACE(c.name);
    const std::string zone = "z" + std::to_string(++n);
    const std::string zone_name = "example" + std::to_string(n) + ".com";
    const std::string owner = "d" + std::to_string(n);
    const std::string name = "a." + zone_name;
    auto fake = Zone(zone, zone_name);
    fake->SetUpdateChangesID(true);
    Own(owner, zone, zone_name, "old-" + zone, name, "192.0.2.1");
    Want(owner, zone, name, "192.0.2.2");
    if (c.crash) {
      Restart(*c.crash);
      EXPECT_FALSE(Run().ok());
      Restart();
    }
    RunOutcome outcome = Run();
    ASSERT_TRUE(outcome.ok()) << outcome.error->Message();
    const auto records = fake->Records(zone_name);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].id, "old-" + zone);
    EXPECT_EQ(
        Text("SELECT provider_record_id FROM managed_dns_records WHERE id = ?", {"m-old-" + zone}),
        records[0].id);
    EXPECT_EQ(Text("SELECT provider_record_id FROM reconcile_mutations WHERE zone_id = ?", {zone}),
              records[0].id);

    const std::size_t changes = fake->Changes().size();
    RunOutcome again = Run();
    ASSERT_TRUE(again.ok()) << again.error->Message();
    EXPECT_EQ(fake->Changes().size(), changes);
  }
}

// The planner compares the TTL the provider stores for the desired one: a
// service minimum never causes an update on every run, and a TTL the service
// cannot store fails its action before anything is journalled or sent.
TEST_F(LifecycleTest, TtlsAreComparedAsTheProviderStoresThem) {
  struct Case {
    std::int64_t desired;
    std::int64_t stored;  // 0: refused
  };
  const std::vector<Case> cases = {{30, 60}, {60, 60}, {7200, 7200}, {0, 300}, {90000, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desired);
    const std::string zone = "z" + std::to_string(++n);
    const std::string zone_name = "example" + std::to_string(n) + ".com";
    auto fake = Zone(zone, zone_name);
    fake->SetTtlRule([](std::int64_t ttl) -> platform::Result<std::int64_t> {
      if (ttl > 86400) {
        return platform::Fail(apperror::New(apperror::kValidation, "fake provider: TTL too long"));
      }
      return ttl == 0 ? 0 : std::max<std::int64_t>(ttl, 60);
    });
    Want("d" + std::to_string(n), zone, "a." + zone_name, "192.0.2.1", c.desired);

    RunOutcome first = Run();
    if (c.stored == 0) {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(apperror::KindOf(*first.error), apperror::kValidation) << first.error->Message();
      EXPECT_THAT(fake->Changes(), IsEmpty());
      EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_mutations WHERE zone_id = ?", {zone}), 0);
      EXPECT_EQ(Text("SELECT result FROM reconcile_actions WHERE zone_id = ?", {zone}), "failed");
      ddns_->contributions.records.pop_back();  // out of the way of the next cases
      continue;
    }
    ASSERT_TRUE(first.ok()) << first.error->Message();
    ASSERT_EQ(fake->Records(zone_name).size(), 1u);
    EXPECT_EQ(fake->Records(zone_name)[0].ttl, c.stored);
    RunOutcome second = Run();
    ASSERT_TRUE(second.ok()) << second.error->Message();
    EXPECT_EQ(fake->Changes().size(), 1u);  // the create only
  }
}

// ---- recovery: creates not listed yet, updates already applied ----

// Some services list a new record only after a while. A create sent less
// than two minutes ago and not listed is left unfinished, and its slot gets
// no second create in that run; once it shows (or two minutes have passed)
// recovery settles it with exactly one record at the provider.
TEST_F(LifecycleTest, ARecentCreateNotListedYetIsLeftForALaterRun) {
  struct Case {
    const char* name;
    FaultPoint crash;  // kAfterJournal: never sent; kAfterProviderCall: sent, listed late
  };
  for (const Case& c : {Case{"never sent", FaultPoint::kAfterJournal},
                        Case{"listed late", FaultPoint::kAfterProviderCall}}) {
    SCOPED_TRACE(c.name);
    const bool sent = c.crash == FaultPoint::kAfterProviderCall;
    const std::string zone = sent ? "z2" : "z1";
    const std::string zone_name = sent ? "example.org" : "example.com";
    clock_.Set(kT0);
    auto fake = Zone(zone, zone_name);
    Want(sent ? "d2" : "d1", zone, "a." + zone_name);
    Restart(c.crash);
    EXPECT_FALSE(Run().ok());
    // Sent, but the service does not list it yet.
    const std::vector<provider::Record> created = fake->Records(zone_name);
    fake->Clear(zone_name);

    clock_.Set(kT0 + 90s);
    Restart();
    RunOutcome held = Run();
    ASSERT_TRUE(held.ok()) << held.error->Message();
    EXPECT_THAT(fake->Changes(), IsEmpty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_mutations WHERE zone_id = ? AND status = "
                    "'running'",
                    {zone}),
              1);
    EXPECT_EQ(Text("SELECT result || ' ' || error FROM reconcile_actions WHERE run_id = ? AND "
                   "zone_id = ?",
                   {held.result.id, zone}),
              "skipped an earlier create of this record is not listed by the provider yet");

    if (sent) {
      for (const auto& r : created) fake->Seed(zone_name, r);  // now it is listed
    } else {
      clock_.Set(kT0 + 2min);
    }
    RunOutcome settled = Run();
    ASSERT_TRUE(settled.ok()) << settled.error->Message();
    EXPECT_EQ(fake->Records(zone_name).size(), 1u);
    EXPECT_EQ(fake->Changes().size(), sent ? 0u : 1u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_mutations WHERE zone_id = ? AND status = "
                    "'succeeded'",
                    {zone}),
              1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records WHERE zone_id = ?", {zone}), 1);
  }
}

// An update journalled but not sent, whose record already holds what it
// asks (the TTL compared as the provider stores it): recovery sends nothing,
// since some services lock a record after repeated unchanged updates.
TEST_F(LifecycleTest, RecoveryNeverSendsAnUpdateThatChangesNothing) {
  struct Case {
    const char* name;
    std::int64_t desired_ttl;
    std::string listed_value;
    std::int64_t listed_ttl;
    bool sends;
  };
  const std::vector<Case> cases = {
      {"equal", 300, "192.0.2.2", 300, false},
      {"provider minimum", 30, "192.0.2.2", 60, false},
      {"provider default", 0, "192.0.2.2", 3600, false},
      {"value differs", 300, "192.0.2.3", 300, true},
      {"ttl differs", 300, "192.0.2.2", 600, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zone = "z" + std::to_string(++n);
    const std::string zone_name = "example" + std::to_string(n) + ".com";
    const std::string owner = "d" + std::to_string(n);
    const std::string name = "a." + zone_name;
    auto fake = Zone(zone, zone_name);
    fake->SetTtlRule([](std::int64_t ttl) -> platform::Result<std::int64_t> {
      return ttl == 0 ? 0 : std::max<std::int64_t>(ttl, 60);
    });
    Own(owner, zone, zone_name, "r" + std::to_string(n), name, "192.0.2.1");
    Want(owner, zone, name, "192.0.2.2", c.desired_ttl);
    Restart(FaultPoint::kAfterJournal);
    EXPECT_FALSE(Run().ok());
    // The record changed meanwhile (by hand, or an earlier attempt arrived).
    fake->Clear(zone_name);
    fake->Seed(zone_name, provider::Record{"r" + std::to_string(n), name, "A", c.listed_value,
                                           c.listed_ttl, ""});

    Restart();
    RunOutcome outcome = Run();
    ASSERT_TRUE(outcome.ok()) << outcome.error->Message();
    const auto changes = fake->Changes();
    ASSERT_EQ(changes.size(), c.sends ? 1u : 0u);
    EXPECT_EQ(Text("SELECT status FROM reconcile_mutations WHERE zone_id = ?", {zone}),
              "succeeded");
  }
}

// ---- Safe Delete ----

TEST_F(LifecycleTest, ARecordAdvancesThroughTheGracePeriod) {
  auto fake = Zone("z1", "example.com");
  Own("d1", "z1", "example.com", "r1", std::string(kName));
  const auto grace = 24h;
  EngineOptions options;
  options.grace_period = grace;
  engine_->Shutdown();
  engine_ = MakeEngine(options);
  struct Step {
    platform::Time at;
    std::string row;  // the action row of the run
  };
  const std::vector<Step> steps = {
      {kT0, "noop a.example.com succeeded"},
      {kT0 + grace - 1s, "noop a.example.com succeeded"},
      {kT0 + grace, "noop a.example.com succeeded"},
      {kT0 + grace + 5min, "delete a.example.com succeeded"},
  };
  const std::vector<std::string> marks = {"stale", "stale", "pending", "gone"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock_.Set(steps[i].at);
    RunOutcome outcome = Run();
    ASSERT_TRUE(outcome.ok()) << outcome.error->Message();
    const std::string state =
        Count("SELECT COUNT(*) FROM managed_dns_records") == 0 ? "gone"
        : Count("SELECT COUNT(*) FROM managed_dns_records WHERE pending_delete_at IS NOT NULL") > 0
            ? "pending"
            : "stale";
    EXPECT_EQ(state, marks[i]) << i;
    EXPECT_EQ(outcome.result.deleted_count, i == 3 ? 1 : 0) << i;
  }
  EXPECT_THAT(fake->Records("example.com"), IsEmpty());
}

// A record of a node that vanished from its source advances only in a run
// after a successful sync of that source, and dates its stale mark from when
// the node went missing; one without source state stops the pass.
TEST_F(LifecycleTest, ARemovedNodeAdvancesOnlyAfterItsSourceWasVerified) {
  auto fake = Zone("z1", "example.com");
  AddPublication("pub", "z1", "custom", "n.example.com");
  Exec("UPDATE nodes SET active = 0, missing_since = '2026-04-01T00:00:00Z'");
  fake->Seed("example.com", provider::Record{"r1", "n.example.com", "A", "192.0.2.1", 300, ""});
  Exec(
      "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, "
      "name, type, value) VALUES ('m-r1', 'node_publication', 'pub', 'z1', 'r1', "
      "'n.example.com', 'A', '192.0.2.1')");

  RunOutcome unverified = engine_->RunAfterSourceSync(kCtx, {"other"});
  ASSERT_TRUE(unverified.ok()) << unverified.error->Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records WHERE stale_at IS NOT NULL"), 0);
  EXPECT_EQ(engine_->Preview(kCtx)->front().plan.actions[0].reason, std::string(kReasonRetained));

  RunOutcome verified = engine_->RunAfterSourceSync(kCtx, {"src"});
  ASSERT_TRUE(verified.ok()) << verified.error->Message();
  EXPECT_EQ(Text("SELECT stale_at FROM managed_dns_records"), "2026-04-01T00:00:00Z");

  Exec("UPDATE nodes SET missing_since = NULL");
  RunOutcome lacking = engine_->RunAfterSourceSync(kCtx, {"src"});
  ASSERT_FALSE(lacking.ok());
  EXPECT_EQ(lacking.error->Message(), "source-verified removal lacks source state");
  EXPECT_THAT(fake->Changes(), IsEmpty());
}

// ---- forced deletion ----

struct ForceCase {
  std::string name;
  bool marked;
  bool wanted;
  bool removed_by_hand;
  bool blocked;
  std::string error;  // empty: succeeds
};

class ForceTest : public LifecycleTest, public ::testing::WithParamInterface<ForceCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ForceTest,
    ::testing::Values(
        ForceCase{"deleted", true, false, false, false, ""},
        ForceCase{"already absent", true, false, true, false, ""},
        ForceCase{"no marks", false, false, false, false,
                  "conflict|stop parsing or disable the DNS record before forcing deletion"},
        ForceCase{"still desired", true, true, false, false,
                  "conflict|managed DNS record is still enabled and desired"},
        ForceCase{
            "blocked zone", true, false, false, true,
            "conflict|DNS zone has conflicts that must be resolved before forcing deletion"}));

TEST_P(ForceTest, ForcedDeletion) {
  const ForceCase& c = GetParam();
  {
    auto fake = Zone("z1", "example.com");
    Own("d1", "z1", "example.com", "r1", std::string(kName));
    if (c.marked) Stale("m-r1", kT0 - 1h);
    if (c.wanted) Want("d1", "z1", std::string(kName));
    if (c.removed_by_hand) {
      ASSERT_TRUE(
          fake->DeleteRecord(kCtx, "example.com", provider::Record{"r1", "", "", "", 0, ""}));
    }
    if (c.blocked) {
      fake->SeedForeign("example.com",
                        provider::Record{"f1", "b.example.com", "A", "198.51.100.9", 300, ""});
      Want("d2", "z1", "b.example.com");
    }
    const std::size_t before = fake->Changes().size();
    RunOutcome outcome = engine_->ForceDeleteManagedRecord(kCtx, "z1", "m-r1");
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(repository::ToString(outcome.result.status), "failed");
      ASSERT_TRUE(outcome.result.failure);
      EXPECT_EQ(outcome.result.failure->kind + "|" + outcome.result.failure->cause, c.error);
      EXPECT_EQ(fake->Changes().size(), before);
      return;
    }
    ASSERT_TRUE(outcome.ok()) << outcome.error->Message();
    EXPECT_EQ(repository::ToString(outcome.result.status), "succeeded");
    EXPECT_EQ(outcome.result.deleted_count, 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
    EXPECT_THAT(fake->Records("example.com"), IsEmpty());
    EXPECT_THAT(
        ActionRows(),
        ElementsAre(c.removed_by_hand
                        ? "delete a.example.com succeeded provider record was already absent r1"
                        : "delete a.example.com succeeded - r1"));
  }
  RunOutcome invalid = engine_->ForceDeleteManagedRecord(kCtx, "", "m-r1");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error->Message(),
            "validation error: DNS zone ID and managed DNS record ID are required");
}

// ---- preview and apply ----

TEST_F(LifecycleTest, PreviewThenApplyWithNothingChanged) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", std::string(kName));
  auto preview = engine_->Preview(kCtx);
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_runs"), 0);
  int consumed = 0;
  RunOutcome applied =
      engine_->ApplyPreview(kCtx, PreviewDigest(*preview), false, [&](const platform::Context&) {
        ++consumed;
        return platform::Ok();
      });
  ASSERT_TRUE(applied.ok()) << applied.error->Message();
  EXPECT_EQ(applied.result.created_count, 1);
  EXPECT_EQ(consumed, 1);
}

// Every way the gate refuses: nothing is sent and the preview is not consumed.
enum class Setup { kChangedByHand, kUnconfirmedDelete, kBlocked };
struct GateCase {
  Setup setup;
  const platform::Error& (*want)();
};

class GateTest : public LifecycleTest, public ::testing::WithParamInterface<GateCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, GateTest,
                         ::testing::Values(GateCase{Setup::kChangedByHand, &PlanChangedError},
                                           GateCase{Setup::kUnconfirmedDelete,
                                                    &DeleteConfirmationError},
                                           GateCase{Setup::kBlocked, &PlanBlockedError}));

TEST_P(GateTest, TheApplyGateRefusesBeforeAnyProviderCall) {
  const GateCase& c = GetParam();
  const platform::Error& want = c.want();
  {
    auto fake = Zone("z1", "example.com");
    switch (c.setup) {
      case Setup::kChangedByHand:
        Own("d1", "z1", "example.com", "r1", std::string(kName), "192.0.2.1");
        Want("d1", "z1", std::string(kName), "192.0.2.2");
        break;
      case Setup::kUnconfirmedDelete:
        Own("d1", "z1", "example.com", "r1", std::string(kName));
        Stale("m-r1", kT0 - 30 * 24h, kT0 - 1h);
        break;
      case Setup::kBlocked:
        fake->SeedForeign("example.com",
                          provider::Record{"f1", std::string(kName), "A", "198.51.100.9", 300, ""});
        Want("d1", "z1", std::string(kName));
        break;
    }
    auto preview = engine_->Preview(kCtx);
    ASSERT_TRUE(preview) << preview.error().Message();
    if (c.setup == Setup::kChangedByHand) {
      ASSERT_TRUE(fake->UpdateRecord(
          kCtx, "example.com",
          provider::Record{"r1", std::string(kName), "A", "192.0.2.3", 300, ""}));
    }
    const std::size_t before = fake->Changes().size();
    bool consumed = false;
    RunOutcome applied =
        engine_->ApplyPreview(kCtx, PreviewDigest(*preview), false, [&](const platform::Context&) {
          consumed = true;
          return platform::Ok();
        });
    ASSERT_FALSE(applied.ok());
    EXPECT_TRUE(applied.error->Is(want)) << applied.error->Message();
    EXPECT_EQ(applied.error->Message(), want.Message());
    EXPECT_EQ(repository::ToString(applied.result.status), "failed");
    EXPECT_EQ(fake->Changes().size(), before);
    EXPECT_FALSE(consumed);
  }
  EXPECT_EQ(engine_->ApplyPreview(kCtx, "", true, nullptr).error->Message(),
            "validation error: reconcile preview digest must not be empty");
}

TEST_F(LifecycleTest, APreviewShowsADeleteOnceTheGracePeriodIsOverAndApplyCarriesItOut) {
  auto fake = Zone("z1", "example.com");
  Own("d1", "z1", "example.com", "r1", std::string(kName));
  Stale("m-r1", kT0 - 30 * 24h);  // stale long ago, not yet pending
  auto preview = engine_->Preview(kCtx);
  ASSERT_TRUE(preview) << preview.error().Message();
  ASSERT_EQ(preview->size(), 1u);
  ASSERT_EQ(preview->front().plan.actions.size(), 1u);
  EXPECT_EQ(preview->front().plan.actions[0].kind, ActionKind::kDelete);
  EXPECT_EQ(preview->front().plan.actions[0].reason,
            "managed record completed the Safe Delete lifecycle");
  RunOutcome applied = engine_->ApplyPreview(kCtx, PreviewDigest(*preview), true, nullptr);
  ASSERT_TRUE(applied.ok()) << applied.error->Message();
  EXPECT_EQ(applied.result.deleted_count, 1);
  EXPECT_THAT(fake->Records("example.com"), IsEmpty());
}

TEST_F(LifecycleTest, APreviewConsumedByTwoConcurrentAppliesRunsOnce) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", std::string(kName));
  auto preview = engine_->Preview(kCtx);
  ASSERT_TRUE(preview);
  const std::string digest = PreviewDigest(*preview);
  std::atomic<bool> used{false};
  auto consume = [&](const platform::Context&) -> Status {
    if (used.exchange(true)) return platform::Fail("reconcile preview already consumed");
    return platform::Ok();
  };
  auto one = std::async(std::launch::async,
                        [&] { return engine_->ApplyPreview(kCtx, digest, false, consume); });
  auto two = std::async(std::launch::async,
                        [&] { return engine_->ApplyPreview(kCtx, digest, false, consume); });
  RunOutcome a = one.get();
  RunOutcome b = two.get();
  EXPECT_EQ(a.ok() + b.ok(), 1);
  EXPECT_EQ(a.result.created_count + b.result.created_count, 1);
  EXPECT_EQ(fake->Changes().size(), 1u);
}

}  // namespace
}  // namespace brivel::reconcile
