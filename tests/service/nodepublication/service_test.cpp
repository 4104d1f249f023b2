/*
 * Runs the publication manager against real store classes to pin down its naming rules, its life
 * cycle and the DNS records it wants to exist. The fixture fills one zone with prefix "home" and
 * several nodes, then builds the manager over stores that share its database and clock. A
 * publication has to be retired before it can be deleted or restored, and only live publications
 * of active nodes yield records.
 */
#include "service/nodepublication/service.hpp"

#include <gtest/gtest.h>

#include "store/repository/store_fixture.hpp"
#include "support/test_env.hpp"

namespace brivel::nodepublication::service {
namespace {

using repository::testing::kCtx;
using repository::testing::Outcome;

class PublicationManagerTest : public repository::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddProvider("p1", "one", true);
    AddZone("z1", "p1", "example.com", "home");
    AddSourceAndNode();  // node "node", host name "host"
    // The extra nodes each cover one case: a host name with no usable label, a node with both
    // address families, and an inactive node.
    AddNode("dashes", "---", true, "100.64.0.2", std::nullopt);
    AddNode("both", "nas", true, "100.64.0.3", "fd7a::3");
    AddNode("gone", "old", false, "100.64.0.4", std::nullopt);
    publications_ = *repository::NodePublicationStore::New(db_, clock_);
    auto manager = Manager::New(*repository::NodeStore::New(db_, clock_), publications_,
                                *repository::ZoneStore::New(db_), testsupport::EnvWithClock(clock_),
                                std::chrono::hours(1));
    ASSERT_TRUE(manager) << manager.error().Message();
    manager_ = *manager;
  }

  // The id doubles as external_id and the host as display_name. Every node is stored as online, so
  // active is the only state flag a test can vary here; nullopt means the node has no address of
  // that family.
  void AddNode(std::string_view id, std::string_view host, bool active,
               std::optional<std::string_view> v4, std::optional<std::string_view> v6) {
    Exec(
        "INSERT INTO nodes (id, source_id, external_id, hostname, display_name, ipv4, ipv6, "
        "online, active, tags_json, first_seen_at, updated_at) VALUES (?, 'src', ?, ?, ?, ?, ?, "
        "1, ?, '[]', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        {id, id, host, host, v4, v6, active});
  }
  // An empty name stands for "none given", which automatic mode requires. The zone and the "auto"
  // record type are fixed, so tests differ only in node, mode, name and enabled.
  CreateRequest Request(std::string node, std::string mode, std::string name = "",
                        bool enabled = true) {
    return CreateRequest{.node_id = std::move(node),
                         .zone_id = "z1",
                         .mode = std::move(mode),
                         .record_name = std::move(name),
                         .record_type = "auto",
                         .enabled = enabled};
  }

  // Declared ahead of the store and manager pointers, so it is destroyed after them.
  platform::FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<repository::NodePublicationStore> publications_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(PublicationManagerTest, CreateChecksNamesAgainstNodeAndZone) {
  // A relative name is expanded with the zone's prefix and name: "nas" + "home" + "example.com"
  // gives nas.home.example.com.
  auto custom = manager_->Create(kCtx, Request("node", "custom", "nas"));
  ASSERT_TRUE(custom) << custom.error().Message();
  EXPECT_EQ(custom->record_name, "nas.home.example.com");
  EXPECT_TRUE(custom->enabled);

  // This name lies inside example.com but not under home.example.com, so being in the zone is not
  // enough.
  EXPECT_EQ(Outcome(manager_->Create(kCtx, Request("node", "custom", "nas.example.com"))),
            "validation|validation error: custom record name is outside its DNS zone record "
            "prefix");
  EXPECT_EQ(Outcome(manager_->Create(kCtx, Request("node", "automatic", "nas"))),
            "validation|validation error: automatic node publication must not specify a record "
            "name");
  // "---" leaves nothing to build an automatic name from. Enabled, that is a validation error; the
  // same request with enabled=false is accepted. Only the code is compared, so the message may
  // change freely.
  EXPECT_TRUE(
      Outcome(manager_->Create(kCtx, Request("dashes", "automatic"))).starts_with("validation|"));
  EXPECT_TRUE(manager_->Create(kCtx, Request("dashes", "automatic", "", /*enabled=*/false)));
  EXPECT_EQ(Outcome(manager_->Create(kCtx, Request("missing", "automatic"))),
            "not_found|not_found error: node not found");
}

TEST_F(PublicationManagerTest, RestoreUpdateAndDelete) {
  auto created = manager_->Create(kCtx, Request("node", "disabled"));
  ASSERT_TRUE(created) << created.error().Message();
  const std::string id = created->id;
  EXPECT_EQ(Outcome(manager_->Update(kCtx, id, {})),
            "validation|validation error: node publication update must include at least one "
            "field");
  // Mode "disabled" does not count as stopped: deletion is refused until Retire has run.
  EXPECT_EQ(Outcome(manager_->Delete(kCtx, id)),
            "conflict|conflict error: stop resolving the node publication before deleting it");
  ASSERT_TRUE(manager_->Retire(kCtx, id));
  EXPECT_EQ(Outcome(manager_->Update(kCtx, id, {.ttl = 30})),
            "conflict|conflict error: cannot update a retired node publication");

  // Restoring does not bring back the earlier mode. The publication was created as "disabled" yet
  // returns as automatic and enabled, with its retirement time cleared.
  auto restored = manager_->Restore(kCtx, id);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->mode, "automatic");
  EXPECT_TRUE(restored->enabled);
  EXPECT_EQ(restored->retired_at, std::nullopt);

  auto updated = manager_->Update(kCtx, id, {.mode = "custom", .record_name = "box"});
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->record_name, "box.home.example.com");

  // Retiring again clears the first obstacle to deletion, so the managed row added next is the
  // only thing left that can block it.
  ASSERT_TRUE(manager_->Retire(kCtx, id));
  AddManagedRecord("m1", "z1", "node_publication", id);
  EXPECT_EQ(Outcome(manager_->Delete(kCtx, id)),
            "conflict|conflict error: remove the managed DNS provider records before deleting "
            "the node publication");
  // With the row gone the same call succeeds, which shows the refusal depended on that row alone.
  Exec("DELETE FROM managed_dns_records");
  EXPECT_EQ(Outcome(manager_->Delete(kCtx, id)), "ok");
}

TEST_F(PublicationManagerTest, DesiredRecordsOnlyForActiveNodes) {
  auto both = manager_->Create(kCtx, Request("both", "automatic"));
  ASSERT_TRUE(both) << both.error().Message();
  // Creating a publication for an inactive node is allowed; the node is filtered out later, when
  // desired records are built.
  auto gone = manager_->Create(kCtx, Request("gone", "automatic"));
  ASSERT_TRUE(gone) << gone.error().Message();
  // Here the node is active and the publication is retired, the opposite case to "gone", and it
  // must yield nothing either.
  auto retired = manager_->Create(kCtx, Request("node", "custom", "r"));
  ASSERT_TRUE(retired);
  ASSERT_TRUE(manager_->Retire(kCtx, retired->id));

  auto built = manager_->BuildDesiredRecords(kCtx);
  ASSERT_TRUE(built) << built.error().Message();
  // Neither the inactive node nor the retired publication is reported as a hold; both are simply
  // left out.
  EXPECT_TRUE(built->holds.empty());
  std::vector<std::string> got;
  for (const auto& r : built->records)
    got.push_back(r.owner.id + " " + r.type + " " + r.name + " " + r.value);
  // One "auto" publication fans out into a record per address family. The vectors are compared in
  // order, so A must precede AAAA, and any record from the other two publications would fail the
  // test.
  EXPECT_EQ(got, (std::vector<std::string>{both->id + " A nas.home.example.com 100.64.0.3",
                                           both->id + " AAAA nas.home.example.com fd7a::3"}));
}

}  // namespace
}  // namespace brivel::nodepublication::service
