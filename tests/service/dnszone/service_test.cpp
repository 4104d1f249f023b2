#include "service/dnszone/service.hpp"

#include <gtest/gtest.h>

#include "apperror/apperror.hpp"
#include "service/reconcile/engine.hpp"
#include "service/reconcile/reconcile_fixture.hpp"
#include "store/repository/store_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/test_env.hpp"

namespace brivel::dnszone::service {
namespace {

using repository::testing::kCtx;
using repository::testing::Outcome;

class ZoneManagerTest : public repository::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto store = repository::ZoneStore::New(db_);
    ASSERT_TRUE(store);
    store_ = *store;
    factory_->Add("p1", provider_);
    auto manager = Manager::New(factory_, store_, test_env_.env);
    ASSERT_TRUE(manager) << manager.error().Message();
    manager_ = *manager;
    AddProvider("p1", "one", true);
  }

  std::size_t Lists() {
    std::size_t n = 0;
    for (const auto& call : provider_->Calls()) n += call.op == "list" ? 1 : 0;
    return n;
  }

  std::shared_ptr<testsupport::FakeProvider> provider_ =
      std::make_shared<testsupport::FakeProvider>();
  std::shared_ptr<testsupport::FakeFactory> factory_ = std::make_shared<testsupport::FakeFactory>();
  testsupport::TestEnv test_env_;
  std::shared_ptr<repository::ZoneStore> store_;
  std::shared_ptr<Manager> manager_;
};

TEST(ZoneManagerNewTest, RefusesMissingStore) {
  const testsupport::TestEnv test_env;
  EXPECT_EQ(Outcome(Manager::New(nullptr, nullptr, test_env.env)),
            "internal|DNS zone manager dependencies are missing");
}

TEST_F(ZoneManagerTest, CreateVerifiesEvenADisabledZoneThenStores) {
  auto created = manager_->Create(kCtx, " p1 ", "Example.COM.", "", 300, /*enabled=*/false);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->name, "example.com");
  EXPECT_EQ(created->provider_id, "p1");
  EXPECT_EQ(created->id.size(), 32u);
  EXPECT_EQ(Lists(), 1u);
  EXPECT_EQ(provider_->Calls()[0].zone, "example.com");
  auto stored = manager_->Get(kCtx, created->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *created);

  // The same name again passes verification, then the store refuses it.
  EXPECT_TRUE(Outcome(manager_->Create(kCtx, "p1", "example.com", "", 300, true))
                  .starts_with("conflict|conflict error: create DNS zone: "));
  EXPECT_EQ(Lists(), 2u);
}

TEST_F(ZoneManagerTest, CreateFailuresStoreNothing) {
  factory_->FailNext("p1", apperror::New(apperror::kConflict, "DNS provider is not enabled"));
  EXPECT_EQ(Outcome(manager_->Create(kCtx, "p1", "example.com", "", 300, true)),
            "conflict|verify DNS zone \"example.com\": conflict error: DNS provider is not "
            "enabled");
  EXPECT_TRUE(Outcome(manager_->Create(kCtx, "p1", "exa mple.com", "", 300, true))
                  .starts_with("validation|"));
  EXPECT_TRUE(Outcome(manager_->Create(kCtx, "p1", "example.com", "", -5, true))
                  .starts_with("validation|"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_zones"), 0);
}

TEST_F(ZoneManagerTest, UpdateVerifiesOnlyWhenEnablingADisabledZone) {
  auto created = manager_->Create(kCtx, "p1", "example.com", "", 300, false);
  ASSERT_TRUE(created);
  const std::string id = created->id;

  EXPECT_EQ(Outcome(manager_->Update(kCtx, id, {})),
            "validation|validation error: DNS zone update must include at least one field");

  auto ttl = manager_->Update(kCtx, id, {.default_ttl = 60});
  ASSERT_TRUE(ttl) << ttl.error().Message();
  EXPECT_EQ(ttl->default_ttl, 60);
  EXPECT_EQ(Lists(), 1u);

  factory_->FailNext("p1", apperror::New(apperror::kAuthentication, "bad token"));
  EXPECT_TRUE(Outcome(manager_->Update(kCtx, id, {.enabled = true}))
                  .starts_with("authentication|verify DNS zone"));
  EXPECT_FALSE(manager_->Get(kCtx, id)->enabled);

  auto enabled = manager_->Update(kCtx, id, {.record_prefix = "Dyn", .enabled = true});
  ASSERT_TRUE(enabled) << enabled.error().Message();
  EXPECT_TRUE(enabled->enabled);
  EXPECT_EQ(enabled->record_prefix, "dyn");
  const std::size_t after_enable = Lists();

  ASSERT_TRUE(manager_->Update(kCtx, id, {.enabled = true}));
  EXPECT_EQ(Lists(), after_enable);
  EXPECT_EQ(Outcome(manager_->Update(kCtx, "nope", {.enabled = true})),
            "not_found|not_found error: DNS zone not found");
}

TEST_F(ZoneManagerTest, DeleteChecksTheID) {
  auto created = manager_->Create(kCtx, "p1", "example.com", "", 300, true);
  ASSERT_TRUE(created);
  EXPECT_EQ(Outcome(manager_->Delete(kCtx, "  ")),
            "validation|validation error: DNS zone ID must not be empty");
  EXPECT_EQ(Outcome(manager_->Delete(kCtx, " " + created->id + " ")), "ok");
  EXPECT_EQ(Outcome(manager_->List(kCtx)), "ok");
  EXPECT_TRUE(manager_->List(kCtx)->empty());
}

}  // namespace
}  // namespace brivel::dnszone::service

// Deleting a zone after real reconciles: the run leaves action rows and
// finished mutations behind, which go with the zone once nothing is managed
// there any more; a managed record left behind keeps the zone and its
// history.
namespace brivel::dnszone::service {
namespace {

class ZoneDeleteAfterReconcileTest : public reconcile::testing::ReconcileTest {};

TEST_F(ZoneDeleteAfterReconcileTest, FinishedHistoryGoesWithTheZone) {
  platform::FakeClock clock(std::chrono::system_clock::now());
  auto fake = Zone("z1", "example.com");
  (void)Want("d1", "z1", "home.example.com");
  auto engine = reconcile::Engine::New(
      reconcile::EngineDeps{factory_, managed_, preview_, runs_, zones_, &clock, nullptr},
      reconcile::EngineOptions{});
  ASSERT_TRUE(engine) << engine.error().Message();
  reconcile::RunOutcome run = (*engine)->RunAfterSourceSync(kCtx, {"src"});
  ASSERT_TRUE(run.ok()) << run.error->Message();
  (*engine)->Shutdown();
  ASSERT_EQ(fake->Records("example.com").size(), 1u);
  const std::int64_t actions = Count("SELECT COUNT(*) FROM reconcile_actions");
  const std::int64_t mutations = Count("SELECT COUNT(*) FROM reconcile_mutations");
  ASSERT_GT(actions, 0);
  ASSERT_GT(mutations, 0);

  const testsupport::TestEnv test_env;
  auto manager = Manager::New(factory_, zones_, test_env.env);
  ASSERT_TRUE(manager);
  // The owner is retired and gone, but its managed record is still there.
  Exec("DELETE FROM ddns_records");
  EXPECT_TRUE(Outcome((*manager)->Delete(kCtx, "z1"))
                  .starts_with("conflict|conflict error: delete DNS zone: "));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_zones"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_actions"), actions);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_mutations"), mutations);

  // Nothing managed any more: the zone goes, with its history.
  Exec("DELETE FROM managed_dns_records");
  EXPECT_EQ(Outcome((*manager)->Delete(kCtx, "z1")), "ok");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_zones"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_actions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_mutations"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_runs"), 1);  // runs stay
}

}  // namespace
}  // namespace brivel::dnszone::service
