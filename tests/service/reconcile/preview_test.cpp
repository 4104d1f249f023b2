/*
 * Exercises the path from desired DNS records to a per-zone plan, its digest and its view for one
 * owner. The first two tests drive the desired state service directly with fake contributors; the
 * rest go through a fixture whose helpers set up zones, owned records and wanted records. Each
 * preview is computed afresh from the state at that moment, so a test changes one thing, previews
 * again and compares summaries and digests. Equal summaries with unequal digests show that the
 * digest covers more than the visible plan.
 */
#include "service/reconcile/preview.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/json/reconcile.hpp"
#include "platform/core/crypto.hpp"
#include "service/reconcile/reconcile_fixture.hpp"

namespace brivel::reconcile {
namespace {

using testing::Ddns;
using testing::FakeContributor;
using testing::kCtx;
using testing::Outcome;

// "zone: kind name owner, ..." per zone, with "(blocked)" where it is.
std::vector<std::string> Summary(const std::vector<ZonePreview>& zones) {
  std::vector<std::string> out;
  for (const ZonePreview& z : zones) {
    std::string line = z.zone_name + ":";
    // A conflict action has an empty owner id, so its name is followed by a bare space; with the
    // blocked suffix this gives the two spaces seen in "conflict x.c.example  (blocked)".
    for (const Action& a : z.plan.actions)
      line += " " + std::string(ToString(a.kind)) + " " + a.name + " " + a.owner.id;
    if (z.plan.blocked) line += " (blocked)";
    out.push_back(line);
  }
  return out;
}

class PreviewTest : public testing::ReconcileTest {
 protected:
  std::vector<ZonePreview> MustPreview() {
    auto zones = preview_->Preview(kCtx);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // A failed preview is recorded as a test failure and the caller carries on with an empty list.
    EXPECT_TRUE(zones) << zones.error().Message();
    return zones ? *zones : std::vector<ZonePreview>{};
  }
};

TEST(DesiredStateServiceTest, RefusesAMissingContributor) {
  auto one = std::make_shared<FakeContributor>();
  EXPECT_EQ(Outcome(DesiredStateService::New({one, nullptr})),
            "internal|desired state contributor is missing");
}

TEST(DesiredStateServiceTest, AFailingFamilyStopsEverythingAndClaimsOnOneNameConflict) {
  auto first = std::make_shared<FakeContributor>();
  auto second = std::make_shared<FakeContributor>();
  auto service = *DesiredStateService::New({first, second});
  dnsrecord::DesiredRecord wanted{Ddns("d1"), "p1", "z1", "a.example.com", "A", "192.0.2.1", 0};
  first->contributions.records.push_back(wanted);
  // push_back stored a copy, so changing the owner and value here leaves the first contributor's
  // record alone. Both claims share zone, name and type.
  wanted.owner = {dnsrecord::OwnerKind::kNodePublication, "n1"};
  wanted.value = "192.0.2.2";
  second->contributions.records.push_back(wanted);

  auto state = service->BuildDesiredState(kCtx);
  ASSERT_TRUE(state) << state.error().Message();
  // Neither claimant wins: the name leaves the records altogether and appears as one conflict
  // listing both owners.
  EXPECT_TRUE(state->records.empty());
  ASSERT_EQ(state->conflicts.size(), 1u);
  EXPECT_EQ(state->conflicts[0].owners.size(), 2u);

  const platform::Error boom("list DDNS records: disk on fire");
  first->fail = boom;
  // The successful build above already called this contributor. Resetting the count lets the zero
  // below prove that the first failure ends the build before the second is asked.
  second->calls = 0;
  auto failed = service->BuildDesiredState(kCtx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), boom);  // the very error, unwrapped
  EXPECT_EQ(second->calls, 0);
}

TEST_F(PreviewTest, PlansEveryReconcilableZoneInNameOrder) {
  EXPECT_EQ(Outcome(PreviewService::New(loader_, desired_, nullptr)),
            "internal|preview service dependencies are missing");

  // Nothing to reconcile: an empty list, and the digest of that text.
  auto empty = MustPreview();
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(PreviewDigest(empty), platform::HexEncode(platform::Sha256(R"({"zones":[]})")));

  // Added in reverse name order, so the sorted result can't come from insertion order.
  Zone("zb", "b.example");
  Zone("za", "a.example");
  Zone("zoff", "c.example", /*enabled=*/false);
  Want("d1", "zb", "home.b.example");
  Want("d2", "zoff", "home.c.example");  // a zone that is not reconciled
  auto zones = MustPreview();
  // Zone a has nothing to do but is still listed, with an empty plan.
  EXPECT_EQ(Summary(zones),
            (std::vector<std::string>{"a.example:", "b.example: create home.b.example d1"}));
  const std::string both = PreviewDigest(zones);
  // SHA-256 gives 32 bytes, which is 64 hex digits.
  EXPECT_EQ(both.size(), 64u);
  EXPECT_EQ(both, PreviewDigest(MustPreview()));

  // Dropping the zone without actions leaves the work for b.example as it was, yet the digest must
  // change: the set of zones counts too.
  Exec("UPDATE dns_zones SET enabled = 0 WHERE id = 'za'");
  auto one = MustPreview();
  EXPECT_EQ(Summary(one), (std::vector<std::string>{"b.example: create home.b.example d1"}));
  EXPECT_NE(PreviewDigest(one), both);

  // ordered_json keeps insertion order, so the text comparison below also pins the order of the
  // fields.
  nlohmann::ordered_json json;
  api::json::ToJson(json, one[0]);
  EXPECT_EQ(json.dump(),
            R"({"zone_id":"zb","zone_name":"b.example","plan":{"actions":[{"action":"create",)"
            R"("record":"home.b.example","type":"A","value":"192.0.2.1","owner":{"kind":)"
            R"("ddns_record","id":"d1"},"reason":"provider record is absent"}],"blocked":false}})");
}

TEST_F(PreviewTest, OneFailingZoneAbandonsThePreview) {
  auto fake = Zone("za", "a.example");
  Zone("zb", "b.example");
  fake->SetHook([](const testsupport::FakeProvider::Call&) {
    return platform::Status(
        platform::Fail(apperror::New(apperror::kTemporary, "fake provider: service unavailable")));
  });
  // Each layer adds its context in front of the message while the temporary kind survives to the
  // caller.
  EXPECT_EQ(Outcome(preview_->Preview(kCtx)),
            "temporary|load actual DNS state for zone \"za\": load provider records for DNS "
            "zone \"a.example\": temporary error: fake provider: service unavailable");

  // The provider must answer again, or the load error would hide the diff error wanted next.
  fake->SetHook(nullptr);
  const dnsrecord::Hold hold{Ddns("d1"), "za", "A", "a.example", "no address yet"};
  // Even two identical holds are an error; they are not merged.
  ddns_->contributions.holds = {hold, hold};
  EXPECT_EQ(Outcome(preview_->Preview(kCtx)),
            "internal|diff DNS zone \"za\": desired DNS state contains a duplicate hold");

  ddns_->contributions.holds.clear();
  ddns_->fail = platform::Error("build DDNS desired records: broken");
  EXPECT_EQ(Outcome(preview_->Preview(kCtx)), "internal|build DDNS desired records: broken");
}

// The digest must change whenever the apply would do something else, even
// where the plan as shown stays the same.
TEST_F(PreviewTest, DigestCoversWhatTheApplyDepends) {
  Zone("za", "a.example");
  Own("d1", "za", "a.example", "r1", "home.a.example", "198.51.100.1", 600);
  Want("d1", "za", "home.a.example", "192.0.2.1", 300);
  const auto base = MustPreview();
  // Later steps index the first action of the first zone, so the test must stop here if the plan
  // is not this single update.
  ASSERT_EQ(Summary(base), (std::vector<std::string>{"a.example: update home.a.example d1"}));
  const std::string digest = PreviewDigest(base);

  // Only the desired TTL differs.
  ddns_->contributions.records[0].ttl = 900;
  const auto other_ttl = MustPreview();
  ASSERT_EQ(Summary(other_ttl), Summary(base));
  EXPECT_NE(PreviewDigest(other_ttl), digest);
  // Back to the base value, so that the next comparison again differs in one input only.
  ddns_->contributions.records[0].ttl = 300;

  // Only the provider record's value differs.
  auto swapped = std::make_shared<testsupport::FakeProvider>();
  swapped->Seed("a.example", {"r1", "home.a.example", "A", "198.51.100.2", 600, ""});
  factory_->Add("p-za", swapped);
  const auto other_value = MustPreview();
  ASSERT_EQ(Summary(other_value), Summary(base));
  EXPECT_NE(PreviewDigest(other_value), digest);

  // The same provider record under another ID.
  auto renumbered = std::make_shared<testsupport::FakeProvider>();
  renumbered->Seed("a.example", {"r1", "home.a.example", "A", "198.51.100.1", 600, ""});
  factory_->Add("p-za", renumbered);
  // Control step: a new provider object with the original content restores the original digest, so
  // replacing the provider does not alter it by itself.
  EXPECT_EQ(PreviewDigest(MustPreview()), digest);
  // The stored record ID has to move together with the provider's, so that r2 is still recognised
  // as the owned record and the plan stays an update.
  Exec("UPDATE managed_dns_records SET provider_record_id = 'r2'");
  renumbered = std::make_shared<testsupport::FakeProvider>();
  renumbered->Seed("a.example", {"r2", "home.a.example", "A", "198.51.100.1", 600, ""});
  factory_->Add("p-za", renumbered);
  const auto other_id = MustPreview();
  ASSERT_EQ(Summary(other_id), Summary(base));
  EXPECT_NE(PreviewDigest(other_id), digest);

  // Delete authorisation changes the apply; the shown plan does not say it.
  std::vector<ZonePreview> eligible = base;
  eligible[0].plan.actions[0].kind = ActionKind::kDelete;
  // Copied after the kind is set, so the two plans differ in delete_eligible alone.
  std::vector<ZonePreview> not_eligible = eligible;
  eligible[0].plan.actions[0].delete_eligible = true;
  EXPECT_NE(PreviewDigest(eligible), PreviewDigest(not_eligible));
}

TEST_F(PreviewTest, OwnerFilterKeepsTheOwnersActions) {
  Zone("za", "a.example");
  Zone("zb", "b.example");
  Zone("zc", "c.example");
  Want("d1", "za", "one.a.example");
  Own("d2", "za", "a.example", "r2", "two.a.example");
  Want("d2", "za", "two.a.example");
  Want("d3", "zb", "three.b.example");
  // In zone c two owners want one name.
  Want("d1c", "zc", "x.c.example");
  // Same zone, name and type as the claim by d1c, but owned by d1, which also has a record in zone
  // a. One owner therefore spans two zones.
  ddns_->contributions.records.push_back(
      {Ddns("d1"), "p-zc", "zc", "x.c.example", "A", "192.0.2.9", 0});
  const auto all = MustPreview();
  ASSERT_EQ(Summary(all),
            (std::vector<std::string>{"a.example: create one.a.example d1 noop two.a.example d2",
                                      "b.example: create three.b.example d3",
                                      "c.example: conflict x.c.example  (blocked)"}));

  // The conflict action carries no owner of its own, yet it is kept because d1 is one of the
  // claimants. Zone b has nothing for d1 and drops out.
  EXPECT_EQ(Summary(PreviewForOwner(all, Ddns("d1"))),
            (std::vector<std::string>{"a.example: create one.a.example d1",
                                      "c.example: conflict x.c.example  (blocked)"}));
  // The noop names the owner through its records.
  EXPECT_EQ(Summary(PreviewForOwner(all, Ddns("d2"))),
            (std::vector<std::string>{"a.example: noop two.a.example d2"}));
  // Zones left without actions are removed, so an unknown owner gets an empty list rather than
  // three empty plans.
  EXPECT_TRUE(PreviewForOwner(all, Ddns("nobody")).empty());
}

}  // namespace
}  // namespace brivel::reconcile
