#include "service/ddns/service.hpp"

#include <gtest/gtest.h>

#include "domain/wanip/config.hpp"
#include "platform/core/time_text.hpp"
#include "store/repository/store_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/test_env.hpp"

namespace brivel::ddns::service {
namespace {

using repository::testing::kCtx;
using repository::testing::Outcome;

std::string WanConfig(bool ipv4, bool ipv6) {
  source::wanip::Config config;
  config.ipv4 = {.enabled = ipv4, .api_urls = {"https://v4.example.net/"}};
  config.ipv6 = {.enabled = ipv6, .api_urls = {"https://v6.example.net/"}};
  return source::wanip::EncodeConfig(config);
}

provider::Record Record(std::string id, std::string name, std::string type, std::string value) {
  provider::Record r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.type = std::move(type);
  r.value = std::move(value);
  return r;
}

platform::IpAddress Ip(std::string_view text) { return *platform::IpAddress::Parse(text); }

class DDNSManagerTest : public repository::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddProvider("p1", "one", true);
    AddZone("z1", "p1", "example.com", "dyn");
    Exec("UPDATE dns_zones SET default_ttl = 120");
    AddSource("wan", WanConfig(true, false));
    Exec(
        "INSERT INTO sources (id, name, type, config, enabled) "
        "VALUES ('ts', 'tailnet', 'tailscale', '{\"tailnet\":\"t\"}', 1)");
    records_ = *repository::DDNSRecordStore::New(db_, clock_);
    snapshots_ = *repository::PublicAddressSnapshotStore::New(db_, clock_);
    managed_ = *repository::ManagedRecordStore::New(db_);
    factory_->Add("p1", provider_);
    auto manager = Manager::New(Deps{.records = records_,
                                     .snapshots = snapshots_,
                                     .sources = *repository::SourceStore::New(db_, clock_),
                                     .zones = *repository::ZoneStore::New(db_),
                                     .env = &env_,
                                     .providers = factory_,
                                     .managed = managed_,
                                     .grace = std::chrono::hours(1)});
    ASSERT_TRUE(manager) << manager.error().Message();
    manager_ = *manager;
  }

  void AddSource(std::string_view id, const std::string& config, bool enabled = true) {
    Exec("INSERT INTO sources (id, name, type, config, enabled) VALUES (?, ?, 'wan-ip', ?, ?)",
         {id, id, config, enabled});
  }
  void Snapshot(std::string_view source, std::optional<std::string_view> v4,
                std::optional<std::string_view> v6) {
    repository::PublicAddressSnapshot snapshot{.source_id = std::string(source)};
    if (v4) snapshot.ipv4 = Ip(*v4);
    if (v6) snapshot.ipv6 = Ip(*v6);
    ASSERT_TRUE(snapshots_->Upsert(kCtx, snapshot));
  }
  std::string CreateA(std::string name = "home", bool enabled = true) {
    auto view = manager_->Create(kCtx, {.source_id = "wan",
                                        .zone_id = "z1",
                                        .record_name = std::move(name),
                                        .record_type = "a",
                                        .enabled = enabled});
    EXPECT_TRUE(view) << view.error().Message();
    return view ? view->id : "";
  }

  platform::FakeClock clock_{*platform::ParseTime("2026-04-01T08:00:00Z")};
  const platform::Env env_ = testsupport::EnvWithClock(clock_);
  std::shared_ptr<repository::DDNSRecordStore> records_;
  std::shared_ptr<repository::PublicAddressSnapshotStore> snapshots_;
  std::shared_ptr<repository::ManagedRecordStore> managed_;
  std::shared_ptr<testsupport::FakeProvider> provider_ =
      std::make_shared<testsupport::FakeProvider>();
  std::shared_ptr<testsupport::FakeFactory> factory_ = std::make_shared<testsupport::FakeFactory>();
  std::shared_ptr<Manager> manager_;
};

TEST_F(DDNSManagerTest, CreateNamesTheRecordInsideTheZoneAndChecksTheSource) {
  auto created = manager_->Create(
      kCtx, {.source_id = " wan ", .zone_id = "z1", .record_name = "home", .record_type = "a"});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->record_name, "home.dyn.example.com");
  EXPECT_EQ(created->record_type, "A");
  EXPECT_EQ(created->source_name, "wan");
  EXPECT_EQ(created->zone_name, "example.com");
  EXPECT_EQ(created->provider_id, "p1");
  EXPECT_EQ(created->status, "disabled");
  EXPECT_TRUE(created->current_ip.empty());  // no snapshot yet: no address, no error
  EXPECT_EQ(created->last_read_at, std::nullopt);

  struct Case {
    const char* name;
    CreateRequest request;
    std::string want;
  };
  const Case cases[] = {
      {"outside the prefix",
       {.source_id = "wan", .zone_id = "z1", .record_name = "home.other.com", .record_type = "A"},
       "validation|validation error: record name is outside the DNS zone record prefix "
       "\"dyn.example.com\""},
      {"family not enabled",
       {.source_id = "wan",
        .zone_id = "z1",
        .record_name = "v6",
        .record_type = "AAAA",
        .enabled = true},
       "validation|validation error: wan-ip source does not enable AAAA"},
      {"not a wan-ip source",
       {.source_id = "ts", .zone_id = "z1", .record_name = "a", .record_type = "A"},
       "validation|validation error: DDNS record requires a wan-ip source"},
      {"CNAME",
       {.source_id = "wan", .zone_id = "z1", .record_name = "a", .record_type = "CNAME"},
       "validation|validation error: DDNS record type must be A or AAAA"},
      {"no zone",
       {.source_id = "wan", .zone_id = " ", .record_name = "a", .record_type = "A"},
       "validation|validation error: source ID and zone ID are required"},
      {"TTL",
       {.source_id = "wan", .zone_id = "z1", .record_name = "a", .record_type = "A", .ttl = -1},
       "validation|validation error: DDNS record TTL is invalid"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Outcome(manager_->Create(kCtx, c.request)), c.want) << c.name;
  // A disabled AAAA record does not need the family.
  EXPECT_TRUE(manager_->Create(kCtx, {.source_id = "wan",
                                      .zone_id = "z1",
                                      .record_name = "v6",
                                      .record_type = "AAAA",
                                      .enabled = false}));
}

TEST_F(DDNSManagerTest, UpdateRestoreAndDeleteFollowTheLifecycle) {
  const std::string id = CreateA("home", false);
  EXPECT_EQ(Outcome(manager_->Update(kCtx, id, {})),
            "validation|validation error: DDNS record update must include at least one field");
  auto updated = manager_->Update(kCtx, id, {.record_name = "office", .ttl = 60});
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->record_name, "office.dyn.example.com");

  auto restored = manager_->Restore(kCtx, id);  // an active disabled record is enabled
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, "enabled");

  EXPECT_EQ(Outcome(manager_->Delete(kCtx, id)),
            "conflict|conflict error: stop resolving the DDNS record before deleting it");
  ASSERT_TRUE(manager_->Retire(kCtx, id));
  EXPECT_EQ(manager_->Get(kCtx, id)->status, "retired");
  AddManagedRecord("m1", "z1", "ddns_record", id);
  Exec("UPDATE managed_dns_records SET stale_at = '2026-04-01T07:00:00Z'");
  auto view = manager_->Get(kCtx, id);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->safe_delete);
  EXPECT_EQ(view->delete_eligible_at, *platform::ParseTime("2026-04-01T08:00:00Z"));
  EXPECT_EQ(Outcome(manager_->Delete(kCtx, id)),
            "conflict|conflict error: remove the managed DNS provider records before deleting "
            "the DDNS record");
  Exec("DELETE FROM managed_dns_records");
  EXPECT_EQ(Outcome(manager_->Delete(kCtx, id)), "ok");
}

TEST_F(DDNSManagerTest, DesiredRecordsAndHolds) {
  AddSource("off", WanConfig(true, true), /*enabled=*/false);
  AddSource("dual", WanConfig(true, true));
  const std::string published = CreateA("home");
  Snapshot("wan", "203.0.113.7", std::nullopt);
  Snapshot("dual", "203.0.113.8", std::nullopt);
  ASSERT_TRUE(manager_->Update(kCtx, published, {.ttl = 0}));

  struct Held {
    std::string source;
    std::string name;
    std::string type;
    bool enabled;
    std::string reason;
  };
  const Held held[] = {
      {"wan", "h1.dyn.example.com", "A", false, "DDNS record is disabled"},
      {"off", "h2.dyn.example.com", "A", true, "DDNS source is disabled"},
      {"wan", "h3.dyn.example.com", "AAAA", true, "DDNS source address family is disabled"},
      {"nosnap", "h4.dyn.example.com", "A", true,
       "DDNS source has no complete public address snapshot"},
      {"dual", "h5.dyn.example.com", "AAAA", true,
       "DDNS snapshot does not contain the required address family"},
  };
  AddSource("nosnap", WanConfig(true, false));
  int n = 0;
  for (const Held& h : held) {
    ASSERT_TRUE(records_->Create(kCtx, {.id = "held" + std::to_string(++n),
                                        .source_id = h.source,
                                        .zone_id = "z1",
                                        .record_name = h.name,
                                        .record_type = h.type,
                                        .enabled = h.enabled}));
  }
  ASSERT_TRUE(records_->Create(kCtx, {.id = "retired",
                                      .source_id = "wan",
                                      .zone_id = "z1",
                                      .record_name = "gone.dyn.example.com",
                                      .record_type = "A",
                                      .enabled = true}));
  ASSERT_TRUE(records_->Retire(kCtx, "retired"));

  auto built = manager_->BuildDesiredRecords(kCtx);
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_EQ(built->records.size(), 1u);
  EXPECT_EQ(built->records[0],
            (dnsrecord::DesiredRecord{.owner = {dnsrecord::OwnerKind::kDDNSRecord, published},
                                      .provider_id = "p1",
                                      .zone_id = "z1",
                                      .name = "home.dyn.example.com",
                                      .type = "A",
                                      .value = "203.0.113.7",
                                      .ttl = 120}));
  std::vector<std::string> reasons;
  for (const auto& hold : built->holds) reasons.push_back(hold.name + ": " + hold.reason);
  std::vector<std::string> want;
  for (const Held& h : held) want.push_back(h.name + ": " + h.reason);
  EXPECT_EQ(reasons, want);

  Exec("UPDATE dns_zones SET enabled = 0");
  built = manager_->BuildDesiredRecords(kCtx);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->records.empty());
  EXPECT_TRUE(built->holds.empty());
}

TEST_F(DDNSManagerTest, AdoptTakesExactlyOneProviderRecord) {
  const std::string id = CreateA("home");
  Snapshot("wan", "203.0.113.7", std::nullopt);
  EXPECT_EQ(Outcome(manager_->Adopt(kCtx, id)),
            "conflict|conflict error: expected exactly one provider record to adopt, found 0");

  provider_->SeedForeign("example.com", Record("r1", "HOME.dyn.example.com.", "a", "198.51.100.1"));
  provider_->SeedForeign("example.com", Record("r2", "home.dyn.example.com", "A", "198.51.100.2"));
  EXPECT_EQ(Outcome(manager_->Adopt(kCtx, id)),
            "conflict|conflict error: expected exactly one provider record to adopt, found 2");

  // Another owner already manages r1: adopting it would claim it twice.
  const std::string other = CreateA("other");
  dnsrecord::ManagedRecord claimed;
  claimed.id = "m-other";
  claimed.owner = {dnsrecord::OwnerKind::kDDNSRecord, other};
  claimed.zone_id = "z1";
  claimed.provider_record_id = "r1";
  claimed.name = "other.dyn.example.com";
  claimed.type = "A";
  claimed.value = "198.51.100.1";
  ASSERT_TRUE(managed_->Ensure(kCtx, claimed));
  ASSERT_TRUE(provider_->DeleteRecord(kCtx, "example.com", Record("r2", "", "", "")));
  EXPECT_TRUE(Outcome(manager_->Adopt(kCtx, id)).starts_with("conflict|"));
  EXPECT_FALSE(manager_->Get(kCtx, id)->managed);

  Exec("DELETE FROM managed_dns_records");
  ASSERT_EQ(Outcome(manager_->Adopt(kCtx, id)), "ok");
  EXPECT_TRUE(manager_->Get(kCtx, id)->managed);
  EXPECT_EQ(Outcome(manager_->Adopt(kCtx, id)),
            "conflict|conflict error: DDNS record is already managed");
  EXPECT_EQ(provider_->Changes().size(), 1u);  // only the test's own delete of r2
}

}  // namespace
}  // namespace brivel::ddns::service
