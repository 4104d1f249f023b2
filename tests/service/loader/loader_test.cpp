/*
 * Checks that loading a zone joins the provider's record list with the locally managed rows, and
 * that refusals and provider errors come back with the right code and text. The tests seed rows
 * and a fake provider through the inherited fixture, call the loader, then compare the joined
 * state or the flattened "code|message" string.
 */
#include "service/loader/loader.hpp"

#include <gtest/gtest.h>

#include "service/reconcile/reconcile_fixture.hpp"

namespace brivel::dnsrecord::loader {
namespace {

using reconcile::testing::kCtx;
using reconcile::testing::Outcome;

class LoaderTest : public reconcile::testing::ReconcileTest {};

TEST_F(LoaderTest, RefusesMissingCollaborators) {
  EXPECT_EQ(Outcome(Loader::New(factory_, nullptr, zones_)),
            "internal|actual state loader dependencies are missing");
}

TEST_F(LoaderTest, JoinsTheProviderRecordsOfTheApexWithTheManagedRecords) {
  auto fake = Zone("z1", "example.com");
  Own("d1", "z1", "example.com", "r1", "home.example.com");
  fake->SeedForeign("example.com", {"u1", "www.example.com", "CNAME", "x.example.net", 60, ""});
  // The provider holds no record with id 'gone', so this row must come back in missing_managed and
  // leave the records count at 2.
  Exec(
      "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, "
      "name, type, value) VALUES ('m-gone', 'ddns_record', 'd1', 'z1', 'gone', "
      "'old.example.com', 'AAAA', '::1')");

  auto state = loader_->LoadZone(kCtx, "z1");
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->zone_id, "z1");
  ASSERT_EQ(state->records.size(), 2u);
  EXPECT_TRUE(state->records[0].managed);
  EXPECT_EQ(state->records[0].managed_record_id, "m-r1");
  EXPECT_FALSE(state->records[1].managed);
  ASSERT_EQ(state->missing_managed.size(), 1u);
  EXPECT_EQ(state->missing_managed[0].id, "m-gone");

  // The provider is asked for the zone's name, not its identifier.
  ASSERT_EQ(fake->Calls().size(), 1u);
  EXPECT_EQ(fake->Calls()[0].zone, "example.com");
}

TEST_F(LoaderTest, Failures) {
  auto fake = Zone("z1", "example.com");
  Zone("zoff", "example.org", /*enabled=*/false);
  EXPECT_EQ(Outcome(loader_->LoadZone(kCtx, "nope")),
            "not_found|not_found error: DNS zone not found");
  EXPECT_EQ(Outcome(loader_->LoadZone(kCtx, "zoff")),
            "conflict|conflict error: DNS zone is not enabled");
  // An empty call list proves the enabled check comes before any provider request.
  EXPECT_TRUE(fake_for_["zoff"]->Calls().empty());

  // A factory error comes through with its text unchanged, unlike the listing error at the end,
  // which gains a prefix.
  factory_->FailNext("p-z1", apperror::New(apperror::kConflict, "DNS provider is not enabled"));
  EXPECT_EQ(Outcome(loader_->LoadZone(kCtx, "z1")),
            "conflict|conflict error: DNS provider is not enabled");

  // The fifth field is 0 where the accepted record in the join test has 60. One incomplete record
  // fails the whole load instead of being skipped.
  fake->Seed("example.com", {"r0", "home.example.com", "A", "192.0.2.1", 0, ""});
  EXPECT_EQ(Outcome(loader_->LoadZone(kCtx, "z1")), "internal|provider DNS record is incomplete");

  // Record r0 is still seeded, so getting this error shows that a failed listing is reported
  // before records are examined. The authentication code survives the wrapping.
  fake->SetHook([](const testsupport::FakeProvider::Call&) {
    return platform::Status(
        platform::Fail(apperror::New(apperror::kAuthentication, "fake provider: bad token")));
  });
  EXPECT_EQ(Outcome(loader_->LoadZone(kCtx, "z1")),
            "authentication|load provider records for DNS zone \"example.com\": "
            "authentication error: fake provider: bad token");
}

}  // namespace
}  // namespace brivel::dnsrecord::loader
