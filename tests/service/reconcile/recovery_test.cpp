// Recovery and state loading on their own: the claim rules of every
// unfinished journal state, and the errors of the loader that runs and
// recovery wrap.
#include "service/reconcile/recovery.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apperror/apperror.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/time_text.hpp"
#include "service/reconcile/reconcile_fixture.hpp"
#include "service/reconcile/state_loader.hpp"
#include "store/database/database.hpp"

namespace brivel::reconcile::testing {
namespace {

using namespace std::chrono_literals;
using platform::Time;

// The fake clock starts here and no test in this file advances it, so an age such as 3min in a
// case is exact when recovery compares times.
const Time kNow = *platform::ParseTime("2026-05-01T12:00:00Z");
constexpr std::string_view kName = "a.example.com";

// An unfinished create of a wanted record, left by an earlier run, as the
// journal holds it when recovery starts.
struct ClaimCase {
  std::string name;
  std::string status;                       // pending, running or recovering
  std::optional<std::chrono::minutes> ago;  // since the attempt started
  std::string claimed_by;                   // recovery owner: "", "this" or "other"
  bool earlier_run_live;                    // the run that journalled it still runs
  bool listed;                              // the provider lists a record with its marker
  std::string outcome;                      // sent, adopted, left or held
};

class RecoveryClaimTest : public ReconcileTest, public ::testing::WithParamInterface<ClaimCase> {
 protected:
  // Writes a run whose lease still has an hour to go at kNow. With `running` false the row stays
  // as Start wrote it, which is how the cases express an earlier run that is no longer live. The
  // helper returns void because ASSERT_TRUE needs that.
  void StartRun(const std::string& id, bool running) {
    repository::ReconcileRun row;
    row.id = id;
    row.started_at = kNow - 1h;
    row.lease_until = kNow + 1h;
    ASSERT_TRUE(runs_->Start(kCtx, row));
    if (running) {
      ASSERT_TRUE(runs_->MarkRunning(kCtx, id));
    }
  }

  platform::FakeClock clock_{kNow};
};

// The ages bracket two limits. A running or recovering attempt of another live run is left alone
// at 3min but taken over at 10min, even though that run is still live. An unlisted create is held
// back at 1min but sent again at 3min, since a provider may be slow to list a new record. A
// pending row was never sent, so it may be claimed at once.
INSTANTIATE_TEST_SUITE_P(
    States, RecoveryClaimTest,
    ::testing::Values(
        ClaimCase{"PendingNeverStarted", "pending", std::nullopt, "", true, false, "sent"},
        ClaimCase{"RunningAbandonedLongAgo", "running", 10min, "", true, false, "sent"},
        ClaimCase{"RunningInALiveRun", "running", 3min, "", true, false, "left"},
        ClaimCase{"RunningOfAnEndedRun", "running", 3min, "", false, false, "sent"},
        ClaimCase{"RecoveringByAnotherRunRecently", "recovering", 3min, "other", true, false,
                  "left"},
        ClaimCase{"RecoveringByAnotherRunLongAgo", "recovering", 10min, "other", true, false,
                  "sent"},
        ClaimCase{"RecoveringByThisRun", "recovering", 3min, "this", true, false, "sent"},
        ClaimCase{"RecentCreateNotListedYet", "running", 1min, "", false, false, "held"},
        ClaimCase{"RecentCreateAlreadyListed", "running", 1min, "", false, true, "adopted"}),
    [](const auto& info) { return info.param.name; });

// Builds one journal row in the state of the case, runs recovery once as "run-this", then checks
// the return value, the provider, the journal and the managed table against the outcome.
TEST_P(RecoveryClaimTest, SettlesOnlyWhatItMayClaim) {
  const ClaimCase& c = GetParam();
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", std::string(kName));
  StartRun("run-earlier", c.earlier_run_live);
  StartRun("run-this", true);
  StartRun("run-other", true);

  repository::ReconcileMutation m;
  m.id = "mu1";
  m.run_id = "run-earlier";
  m.zone_id = "z1";
  m.owner = Ddns("d1");
  m.managed_record_id = "m1";
  m.action = ActionKind::kCreate;
  m.record_name = std::string(kName);
  m.record_type = "A";
  m.record_value = "192.0.2.1";
  m.record_ttl = 300;
  // The same text as the marker on the record seeded below, which is how recovery can tell that
  // the listed record came from this mutation.
  m.marker = "mu1";
  m.created_at = kNow - 1h;
  ASSERT_TRUE(runs_->CreateMutation(kCtx, m, kNow - 1h));
  const std::string owner = c.claimed_by.empty() ? "" : "run-" + c.claimed_by;
  // The state is forced by SQL, so that a case need not pass through the store's own transitions.
  // NULLIF turns an empty owner into NULL, and no WHERE is needed because the table holds one row.
  Exec("UPDATE reconcile_mutations SET status = ?, started_at = ?, recovery_owner = NULLIF(?, '')",
       {c.status, c.ago ? database::Arg(kNow - *c.ago) : database::Arg(nullptr), owner});
  if (c.listed) {
    fake->Seed("example.com",
               provider::Record{"r9", std::string(kName), "A", "192.0.2.1", 300, "mu1"});
  }

  StateLoader state(*preview_, *zones_, *factory_);
  Recovery recovery(*runs_, *zones_, state, *managed_, clock_, platform::Logger{});
  // Loaded after the journal row and the provider record are in place, so that the plans handed to
  // recovery can include a listed record.
  auto plans = state.Plans(kCtx, std::nullopt);
  ASSERT_TRUE(plans) << plans.error().Message();
  RunState run;
  // Recovery knows itself by this id. It matches the recovery owner "run-this" in the
  // RecoveringByThisRun case, so a 3min old claim is no obstacle there.
  run.result.id = "run-this";
  auto handled = recovery.Recover(kCtx, *plans, RecoveryScope{}, run);
  ASSERT_TRUE(handled) << handled.error().Message();

  const bool settled = c.outcome == "sent" || c.outcome == "adopted";
  EXPECT_EQ(*handled, settled);
  // A held create is reported through the run state and not through the return value, which stays
  // false just as for a mutation left to another run.
  EXPECT_EQ(run.held_creates.size(), c.outcome == "held" ? 1U : 0U);
  // Only a resend writes to the provider. An adopted record is already there, so that case must
  // settle with no change at all.
  EXPECT_EQ(fake->Changes().size(), c.outcome == "sent" ? 1U : 0U);
  // A mutation that is left or held keeps the status the case gave it, so recovery must not mark
  // it before it knows that it may claim it.
  EXPECT_EQ(Text("SELECT status FROM reconcile_mutations"), settled ? "succeeded" : c.status);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records WHERE id = 'm1'"), settled ? 1 : 0);
}

// The loader's errors name what failed to load and for what, and keep the
// kind the API answers with; without a purpose they pass unchanged.
TEST_F(ReconcileTest, StateLoaderErrorsNameTheirPurposeAndKeepTheirKind) {
  auto fake = Zone("z1", "example.com");
  StateLoader state(*preview_, *zones_, *factory_);

  auto missing = state.Zone(kCtx, "zx", "reconcile");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "load DNS zone " + platform::Quote("zx") +
                                           " for reconcile: not_found error: DNS zone not found");
  EXPECT_TRUE(apperror::IsKind(missing.error(), apperror::kNotFound));
  auto bare = state.Zone(kCtx, "zx", "");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "not_found error: DNS zone not found");

  auto zone = state.Zone(kCtx, "z1", "reconcile");
  ASSERT_TRUE(zone);
  // Fails one lookup only: the next Records call below gets past the provider and fails at the
  // listing instead.
  factory_->FailNext("p-z1", apperror::New(apperror::kTemporary, "vault is sealed"));
  auto no_provider = state.Records(kCtx, *zone, "mutation recovery");
  ASSERT_FALSE(no_provider);
  EXPECT_EQ(no_provider.error().Message(),
            "load DNS provider for mutation recovery: temporary error: vault is sealed");
  EXPECT_TRUE(apperror::IsKind(no_provider.error(), apperror::kTemporary));

  // The hook acts on the fake the factory already hands out, so the provider loads and the failure
  // comes from the call made on it.
  fake->SetHook([](const testsupport::FakeProvider::Call&) {
    return platform::Status(
        platform::Fail(apperror::New(apperror::kRateLimit, "fake provider: timeout")));
  });
  auto no_records = state.Records(kCtx, *zone, "mutation recovery");
  ASSERT_FALSE(no_records);
  EXPECT_EQ(no_records.error().Message(),
            "load DNS records for mutation recovery: rate_limit error: fake provider: timeout");
  EXPECT_TRUE(apperror::IsKind(no_records.error(), apperror::kRateLimit));
}

}  // namespace
}  // namespace brivel::reconcile::testing
