#include "store/repository/zone_store.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"
#include "store/repository/store_fixture.hpp"

namespace brivel::repository {
namespace {

using dnszone::Zone;
using testing::kCtx;
using testing::Outcome;

constexpr std::string_view kOldStamp = "2026-01-01T00:00:00Z";

Zone MakeZone(std::string id, std::string provider_id, std::string name, std::string prefix = "") {
  return Zone{.id = std::move(id),
              .provider_id = std::move(provider_id),
              .name = std::move(name),
              .record_prefix = std::move(prefix),
              .default_ttl = 300,
              .enabled = true};
}

// When Update stamps the owners it renames.
const platform::Time kRenamedAt = *platform::ParseTime("2026-05-01T12:00:00Z");

class ZoneStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto store = ZoneStore::New(db_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    AddProvider("p1", "one", /*enabled=*/true);
    AddProvider("p2", "two", /*enabled=*/false);
  }

  std::int64_t Zones() { return Count("SELECT COUNT(*) FROM dns_zones"); }

  std::vector<std::string> Ids(const platform::Result<std::vector<Zone>>& zones) {
    EXPECT_TRUE(zones) << zones.error().Message();
    std::vector<std::string> ids;
    if (zones) {
      for (const Zone& z : *zones) ids.push_back(z.id);
    }
    return ids;
  }

  std::string PublicationName(std::string_view id) {
    return Text("SELECT record_name FROM node_publications WHERE id = ?", {id});
  }
  std::string DDNSName(std::string_view id) {
    return Text("SELECT record_name FROM ddns_records WHERE id = ?", {id});
  }
  std::string PublicationStamp(std::string_view id) {
    return Text("SELECT updated_at FROM node_publications WHERE id = ?", {id});
  }

  std::shared_ptr<ZoneStore> store_;
};

TEST(ZoneStoreNewTest, RefusesMissingDatabase) {
  EXPECT_EQ(Outcome(ZoneStore::New(nullptr)), "internal|zone store database is missing");
}

TEST_F(ZoneStoreTest, CreateValidatesAndReportsConflicts) {
  ASSERT_EQ(Outcome(store_->Create(kCtx, MakeZone("z1", "p1", "example.com"))), "ok");

  struct Case {
    const char* name;
    Zone zone;
    std::string want_prefix;
  };
  Zone negative_ttl = MakeZone("z2", "p1", "example.org");
  negative_ttl.default_ttl = -1;
  const Case cases[] = {
      {"no ID", MakeZone("", "p1", "example.org"),
       "validation|validation error: DNS zone ID and provider ID are required"},
      {"no provider", MakeZone("z2", "", "example.org"),
       "validation|validation error: DNS zone ID and provider ID are required"},
      {"bad name", MakeZone("z2", "p1", "example..org"),
       "validation|validation error: invalid DNS zone name: invalid DNS label \"\""},
      {"negative TTL", negative_ttl,
       "validation|validation error: DNS zone default TTL must be between 0 and 2147483647"},
      {"same provider and name", MakeZone("z2", "p1", "example.com"),
       "conflict|conflict error: create DNS zone: "},
      {"same ID", MakeZone("z1", "p2", "example.org"),
       "conflict|conflict error: create DNS zone: "},
      {"unknown provider", MakeZone("z2", "nope", "example.org"),
       "conflict|conflict error: create DNS zone: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Outcome(store_->Create(kCtx, c.zone));
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << got;
  }
  EXPECT_EQ(Zones(), 1);
  // The same name under another provider is a different zone.
  EXPECT_EQ(Outcome(store_->Create(kCtx, MakeZone("z3", "p2", "example.com"))), "ok");
}

TEST_F(ZoneStoreTest, CreateTxFollowsTheTransaction) {
  EXPECT_EQ(Outcome(store_->CreateTx(kCtx, nullptr, MakeZone("z1", "p1", "example.com"))),
            "internal|DNS zone transaction is missing");
  {
    auto tx = db_->Begin(kCtx);
    ASSERT_TRUE(tx);
    ASSERT_EQ(Outcome(store_->CreateTx(kCtx, &*tx, MakeZone("z1", "p1", "example.com"))), "ok");
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(Zones(), 0);
  {
    auto tx = db_->Begin(kCtx);
    ASSERT_TRUE(tx);
    Zone bad = MakeZone("z1", "p1", "example.com");
    bad.default_ttl = -1;
    EXPECT_TRUE(Outcome(store_->CreateTx(kCtx, &*tx, bad)).starts_with("validation|"));
    ASSERT_EQ(Outcome(store_->CreateTx(kCtx, &*tx, MakeZone("z1", "p1", "example.com"))), "ok");
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Zones(), 1);
}

TEST_F(ZoneStoreTest, ListsAndReads) {
  AddZone("zb", "p1", "b.example");
  AddZone("zc", "p1", "a.example", "home");
  AddZone("za", "p2", "a.example");  // provider disabled
  AddZone("zd", "p1", "d.example", "", /*enabled=*/false);

  EXPECT_EQ(Ids(store_->List(kCtx)), (std::vector<std::string>{"za", "zc", "zb", "zd"}));
  EXPECT_EQ(Ids(store_->ListReconcilable(kCtx)), (std::vector<std::string>{"zc", "zb"}));

  auto got = store_->Get(kCtx, "zc");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, MakeZone("zc", "p1", "a.example", "home"));
  EXPECT_EQ(Outcome(store_->Get(kCtx, "missing")), "not_found|not_found error: DNS zone not found");

  EXPECT_EQ(store_->ProviderEnabled(kCtx, "zc"), true);
  EXPECT_EQ(store_->ProviderEnabled(kCtx, "za"), false);
  EXPECT_EQ(store_->ProviderEnabled(kCtx, "missing"), false);
}

TEST_F(ZoneStoreTest, UpdateChangesSettingsNotProviderOrName) {
  AddZone("z1", "p1", "example.com");
  Zone changed = MakeZone("z1", "p2", "example.org");  // provider and name are ignored
  changed.default_ttl = 60;
  changed.enabled = false;
  ASSERT_EQ(Outcome(store_->Update(kCtx, changed, kRenamedAt)), "ok");
  auto got = store_->Get(kCtx, "z1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->provider_id, "p1");
  EXPECT_EQ(got->name, "example.com");
  EXPECT_EQ(got->default_ttl, 60);
  EXPECT_FALSE(got->enabled);

  EXPECT_EQ(Outcome(store_->Update(kCtx, MakeZone("missing", "p1", "example.com"), kRenamedAt)),
            "not_found|not_found error: DNS zone not found");
  Zone bad = MakeZone("z1", "p1", "example.com");
  bad.default_ttl = 2147483648;
  EXPECT_EQ(Outcome(store_->Update(kCtx, bad, kRenamedAt)),
            "validation|validation error: DNS zone default TTL must be between 0 and 2147483647");
  EXPECT_EQ(store_->Get(kCtx, "z1")->default_ttl, 60);
}

TEST_F(ZoneStoreTest, PrefixChangeRenamesOwnersUnderTheOldBase) {
  AddSourceAndNode();
  AddZone("z1", "p1", "example.com", "dyn");
  AddZone("z2", "p1", "example.org", "dyn");
  AddPublication("base", "z1", "custom", "dyn.example.com");
  AddPublication("under", "z1", "custom", "home.dyn.example.com");
  AddPublication("outside", "z1", "custom", "home.example.com");
  AddPublication("no-dot", "z1", "custom", "xdyn.example.com");
  AddPublication("automatic", "z1", "automatic", "");
  AddPublication("disabled", "z1", "disabled", "old.dyn.example.com");
  AddPublication("other-zone", "z2", "custom", "home.dyn.example.org");
  AddDDNSRecord("d-base", "z1", "dyn.example.com");
  AddDDNSRecord("d-deep", "z1", "a.b.dyn.example.com");
  AddDDNSRecord("d-outside", "z1", "b.example.com");

  // A change of TTL alone renames nothing.
  Zone zone = MakeZone("z1", "p1", "example.com", "dyn");
  zone.default_ttl = 120;
  ASSERT_EQ(Outcome(store_->Update(kCtx, zone, kRenamedAt)), "ok");
  EXPECT_EQ(PublicationStamp("base"), kOldStamp);

  zone.record_prefix = "";
  ASSERT_EQ(Outcome(store_->Update(kCtx, zone, kRenamedAt)), "ok");
  EXPECT_EQ(PublicationName("base"), "example.com");
  EXPECT_EQ(PublicationName("under"), "home.example.com");
  EXPECT_EQ(PublicationName("outside"), "home.example.com");
  EXPECT_EQ(PublicationName("no-dot"), "xdyn.example.com");
  EXPECT_EQ(PublicationName("automatic"), "");
  EXPECT_EQ(PublicationName("disabled"), "old.dyn.example.com");
  EXPECT_EQ(PublicationName("other-zone"), "home.dyn.example.org");
  EXPECT_EQ(DDNSName("d-base"), "example.com");
  EXPECT_EQ(DDNSName("d-deep"), "a.b.example.com");
  EXPECT_EQ(DDNSName("d-outside"), "b.example.com");
  EXPECT_NE(PublicationStamp("base"), kOldStamp);
  // Renamed owners carry the time the caller gave.
  auto stamped = database::ParseStoredTime(PublicationStamp("base"));
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(*stamped, std::optional(kRenamedAt));
  EXPECT_EQ(PublicationStamp("outside"), kOldStamp);
  EXPECT_EQ(PublicationStamp("disabled"), kOldStamp);
  EXPECT_EQ(store_->Get(kCtx, "z1")->record_prefix, "");

  // From no prefix to a two-label one: everything of the zone moves under it.
  zone.record_prefix = "lab.home";
  ASSERT_EQ(Outcome(store_->Update(kCtx, zone, kRenamedAt)), "ok");
  EXPECT_EQ(PublicationName("base"), "lab.home.example.com");
  EXPECT_EQ(PublicationName("outside"), "home.lab.home.example.com");
  EXPECT_EQ(PublicationName("no-dot"), "xdyn.lab.home.example.com");
  EXPECT_EQ(DDNSName("d-outside"), "b.lab.home.example.com");
}

TEST_F(ZoneStoreTest, DeleteRefusesReferencedZones) {
  AddSourceAndNode();
  AddZone("z1", "p1", "example.com");
  AddZone("z2", "p1", "example.org");
  AddDDNSRecord("d1", "z1", "home.example.com");

  EXPECT_TRUE(Outcome(store_->Delete(kCtx, "z1"))
                  .starts_with("conflict|conflict error: delete DNS zone: "));
  EXPECT_EQ(Outcome(store_->Delete(kCtx, "z2")), "ok");
  EXPECT_EQ(Outcome(store_->Delete(kCtx, "z2")), "not_found|not_found error: DNS zone not found");
  EXPECT_EQ(Zones(), 1);
}

// A reconciled zone leaves action rows and finished mutations behind; they go
// with the zone, while anything still live keeps the zone and its history.
TEST_F(ZoneStoreTest, DeleteTakesFinishedHistoryAlong) {
  struct Case {
    const char* name;
    std::function<void()> leftover;
    bool deleted;
  };
  const Case cases[] = {
      {"nothing left", [] {}, true},
      {"managed record", [this] { AddManagedRecord("m1", "z1", "ddns_record", "gone"); }, false},
      {"unfinished mutation",
       [this] { AddMutation("mu-pending", "r1", "z1", "ddns_record", "gone", "recovering"); },
       false},
      {"owner", [this] { AddDDNSRecord("d1", "z1", "home.example.com"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM managed_dns_records");
    Exec("DELETE FROM reconcile_mutations");
    Exec("DELETE FROM reconcile_actions");
    Exec("DELETE FROM ddns_records");
    Exec("DELETE FROM dns_zones");
    Exec("DELETE FROM reconcile_runs");
    Exec("DELETE FROM nodes");
    Exec("DELETE FROM sources");
    AddSourceAndNode();
    AddZone("z1", "p1", "example.com");
    AddZone("z2", "p1", "example.org");
    AddRun("r1");
    AddAction("a1", "r1", "z1");
    AddAction("a2", "r1", "z2");
    AddMutation("mu-ok", "r1", "z1", "ddns_record", "gone", "succeeded");
    AddMutation("mu-failed", "r1", "z1", "ddns_record", "gone", "failed");
    AddMutation("mu-skipped", "r1", "z1", "ddns_record", "gone", "skipped");
    AddMutation("mu-other", "r1", "z2", "ddns_record", "gone", "succeeded");
    c.leftover();
    const std::int64_t actions = Count("SELECT COUNT(*) FROM reconcile_actions");
    const std::int64_t mutations = Count("SELECT COUNT(*) FROM reconcile_mutations");

    const std::string outcome = Outcome(store_->Delete(kCtx, "z1"));
    if (c.deleted) {
      EXPECT_EQ(outcome, "ok");
      EXPECT_EQ(Zones(), 1);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_actions WHERE zone_id = 'z1'"), 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_mutations WHERE zone_id = 'z1'"), 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_actions WHERE zone_id = 'z2'"), 1);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_mutations WHERE zone_id = 'z2'"), 1);
    } else {
      EXPECT_TRUE(outcome.starts_with("conflict|conflict error: delete DNS zone: ")) << outcome;
      EXPECT_EQ(Zones(), 2);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_actions"), actions);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_mutations"), mutations);
    }
  }
}

}  // namespace
}  // namespace brivel::repository
