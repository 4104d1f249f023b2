#include "store/repository/source_store.hpp"

#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"
#include "store/repository/store_fixture.hpp"

namespace brivel::repository {
namespace {

using testing::kCtx;
using testing::Outcome;

constexpr std::string_view kWanConfig =
    R"({"ipv4":{"enabled":true,"api_urls":["https://ip.example/"]},"ipv6":{"enabled":false,"api_urls":[]}})";

Source Wan(std::string id, std::string name) {
  return Source{.id = std::move(id),
                .name = std::move(name),
                .type = "wan-ip",
                .config = std::string(kWanConfig),
                .enabled = true};
}

Source Tailscale(std::string id, std::string name, std::string credential_id) {
  return Source{.id = std::move(id),
                .name = std::move(name),
                .type = "tailscale",
                .credential_id = std::move(credential_id),
                .config = R"({"tailnet":"example.com"})",
                .enabled = true};
}

class SourceStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto store = SourceStore::New(db_, clock_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    AddCredential("cred");
  }

  std::int64_t Rows(std::string_view table) {
    return Count(std::string("SELECT COUNT(*) FROM ") + std::string(table));
  }

  platform::FakeClock clock_{platform::Time{} + std::chrono::hours(24 * 20000)};
  std::shared_ptr<SourceStore> store_;
};

TEST(SourceStoreNewTest, RefusesMissingDatabase) {
  EXPECT_EQ(Outcome(SourceStore::New(nullptr, platform::RealClock())),
            "internal|source store database is missing");
}

TEST_F(SourceStoreTest, CreateValidatesInOrder) {
  const auto with = [](Source s, auto change) {
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    Source source;
    std::string want;
  };
  const Case cases[] = {
      {"no name", with(Wan("s", ""), [](Source&) {}),
       "validation|validation error: source ID and name are required"},
      {"wan config with unknown member",
       with(Wan("s", "n"), [](Source& s) { s.config = R"({"ipv4":{"enabled":true,"x":1}})"; }),
       "validation|validation error: invalid wan-ip source config: json: unknown field \"x\""},
      {"wan config failing normalisation",
       with(Wan("s", "n"),
            [](Source& s) { s.config = R"({"ipv4":{"enabled":true,"api_urls":["http://a/"]}})"; }),
       "validation|validation error: invalid wanip configuration: IPv4 API URL 1: URL must use "
       "HTTPS"},
      {"wan with credential", with(Wan("s", "n"), [](Source& s) { s.credential_id = "cred"; }),
       "validation|validation error: wan-ip source must not have a credential"},
      {"tailscale with a second member",
       with(Tailscale("s", "n", "cred"),
            [](Source& s) { s.config = R"({"tailnet":"a","other":"b"})"; }),
       "validation|validation error: source config must contain only a tailnet"},
      {"tailscale with empty tailnet",
       with(Tailscale("s", "n", "cred"), [](Source& s) { s.config = R"({"tailnet":""})"; }),
       "validation|validation error: source config must contain only a tailnet"},
      {"tailscale tailnet not a text",
       with(Tailscale("s", "n", "cred"), [](Source& s) { s.config = R"({"tailnet":1})"; }),
       "validation|validation error: source config must contain only a tailnet"},
      {"enabled tailscale without credential", Tailscale("s", "n", ""),
       "validation|validation error: enabled source requires a credential"},
      {"unknown type", with(Wan("s", "n"), [](Source& s) { s.type = "dhcp"; }),
       "validation|validation error: unsupported source type \"dhcp\""},
      {"unknown credential", Tailscale("s", "n", "nope"),
       "not_found|not_found error: source credential not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(store_->Create(kCtx, c.source)), c.want);
  }
  EXPECT_EQ(Rows("sources"), 0);

  // A disabled tailscale source may wait for its credential; the member name
  // is matched in any letter case.
  Source disabled = Tailscale("t", "tail", "");
  disabled.enabled = false;
  disabled.config = R"({"TailNet":"example.com"})";
  EXPECT_EQ(Outcome(store_->Create(kCtx, disabled)), "ok");
  EXPECT_TRUE(Outcome(store_->Create(kCtx, Wan("w", "tail")))
                  .starts_with("conflict|conflict error: create source: "));
}

TEST_F(SourceStoreTest, ReadsWritesAndRecordsSyncs) {
  ASSERT_EQ(Outcome(store_->Create(kCtx, Wan("w", "wan"))), "ok");
  ASSERT_EQ(Outcome(store_->Create(kCtx, Tailscale("t", "alpha", "cred"))), "ok");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources WHERE id = 'w' AND credential_id IS NULL"), 1);

  auto got = store_->Get(kCtx, "w");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Wan("w", "wan"));  // never synced: no time, no status
  auto list = store_->List(kCtx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "t");

  ASSERT_EQ(Outcome(store_->RecordSyncResult(kCtx, "w", platform::Error("probe failed"))), "ok");
  got = store_->Get(kCtx, "w");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->last_sync_at, clock_.Now());
  EXPECT_EQ(got->last_sync_status, "failed");
  EXPECT_EQ(got->last_error, "probe failed");
  clock_.Advance(std::chrono::seconds(90));
  ASSERT_EQ(Outcome(store_->RecordSyncResult(kCtx, "w", std::nullopt)), "ok");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources WHERE id = 'w' AND last_sync_status = "
                  "'succeeded' AND last_error IS NULL"),
            1);
  EXPECT_EQ(store_->Get(kCtx, "w")->last_sync_at, clock_.Now());
  EXPECT_EQ(Outcome(store_->RecordSyncResult(kCtx, "gone", std::nullopt)),
            "internal|record source sync result: source \"gone\" not found");

  // Times SQLite itself wrote are read as well; unreadable ones are errors.
  Exec("UPDATE sources SET last_sync_at = '2026-03-01 10:00:00' WHERE id = 't'");
  EXPECT_EQ(platform::FormatTime(*store_->Get(kCtx, "t")->last_sync_at), "2026-03-01T10:00:00Z");
  Exec("UPDATE sources SET last_sync_at = 'yesterday' WHERE id = 't'");
  EXPECT_TRUE(
      Outcome(store_->Get(kCtx, "t")).starts_with("internal|parse source sync time \"yesterday\""));

  Source changed = Tailscale("t", "renamed", "");
  changed.enabled = false;
  changed.type = "wan-ip";  // never written; the row keeps its type
  changed.config = std::string(kWanConfig);
  ASSERT_EQ(Outcome(store_->Update(kCtx, changed)), "ok");
  EXPECT_EQ(Text("SELECT type || ':' || name FROM sources WHERE id = 't'"), "tailscale:renamed");
  EXPECT_EQ(Outcome(store_->Update(kCtx, Wan("missing", "x"))),
            "not_found|not_found error: source not found");
  EXPECT_TRUE(Outcome(store_->Update(kCtx, Wan("w", "renamed")))
                  .starts_with("conflict|conflict error: update source: "));
  EXPECT_EQ(Outcome(store_->GetTx(kCtx, nullptr, "w")), "internal|source transaction is missing");
  EXPECT_EQ(Outcome(store_->CreateTx(kCtx, nullptr, Wan("x", "x"))),
            "internal|source transaction is missing");
}

TEST_F(SourceStoreTest, TransactionCommitsOrRollsBack) {
  const platform::Error failure("boom");
  auto failed = store_->Transaction(kCtx, [&](database::Transaction& tx) -> platform::Status {
    if (auto st = store_->CreateTx(kCtx, &tx, Wan("w", "wan")); !st) return st;
    return platform::Fail(failure);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), failure);
  EXPECT_EQ(Rows("sources"), 0);
  EXPECT_EQ(Outcome(store_->Transaction(kCtx,
                                        [&](database::Transaction& tx) {
                                          return store_->CreateTx(kCtx, &tx, Wan("w", "wan"));
                                        })),
            "ok");
  EXPECT_EQ(Rows("sources"), 1);
}

class SourceCascadeTest : public SourceStoreTest {
 protected:
  // Source "src" with node "node", a publication and a DDNS record, each
  // owner with a mutation, a managed record and a terminal failure; a second
  // source keeps its own rows; the snapshot of "src" goes with its row.
  void SetUp() override {
    SourceStoreTest::SetUp();
    AddSourceAndNode();
    AddProvider("p", "provider");
    AddZone("z", "p", "example.com");
    AddRun("run");
    AddAction("act", "run", "z");
    AddPublication("pub", "z", "automatic", "host.example.com");
    AddDDNSRecord("dd", "z", "home.example.com");
    AddMutation("m1", "run", "z", "node_publication", "pub", "succeeded");
    AddMutation("m2", "run", "z", "ddns_record", "dd", "succeeded");
    AddManagedRecord("mr1", "z", "node_publication", "pub");
    AddManagedRecord("mr2", "z", "ddns_record", "dd");
    AddTerminalFailure("node_publication", "pub");
    AddTerminalFailure("ddns_record", "dd");
    Exec(
        "INSERT INTO public_address_snapshots (source_id, ipv4, captured_at) "
        "VALUES ('src', '192.0.2.1', '2026-01-01T00:00:00Z')");
    // Bystanders: another source's DDNS record and its bookkeeping.
    Exec("INSERT INTO sources (id, name, type) VALUES ('other', 'other', 'wan-ip')");
    Exec(
        "INSERT INTO ddns_records (id, source_id, zone_id, record_name, record_type, created_at, "
        "updated_at) VALUES ('dd2', 'other', 'z', 'o.example.com', 'A', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z')");
    AddMutation("m3", "run", "z", "ddns_record", "dd2", "running");
    AddManagedRecord("mr3", "z", "ddns_record", "dd2");
  }

  platform::Status Cascade(std::string_view id) {
    return store_->Transaction(
        kCtx, [&](database::Transaction& tx) { return store_->DeleteCascadeTx(kCtx, &tx, id); });
  }

  std::string Census() {
    std::string out;
    for (const char* table :
         {"sources", "nodes", "node_publications", "ddns_records", "reconcile_mutations",
          "managed_dns_records", "mutation_terminal_failures", "public_address_snapshots",
          "reconcile_runs", "reconcile_actions", "dns_zones"}) {
      out += std::to_string(Rows(table)) + " ";
    }
    return out;
  }
};

TEST_F(SourceCascadeTest, RefusesWhileAnOwnerIsBeingReconciled) {
  const std::string before = Census();
  for (const char* status : {"pending", "running", "recovering"}) {
    SCOPED_TRACE(status);
    Exec("UPDATE reconcile_mutations SET status = ? WHERE id = 'm2'", {status});
    EXPECT_EQ(Outcome(Cascade("src")),
              "conflict|conflict error: cannot delete source while reconciliation mutations are "
              "active");
    EXPECT_EQ(Census(), before);
  }
}

TEST_F(SourceCascadeTest, RemovesEverythingOfTheSourceOnly) {
  ASSERT_EQ(Outcome(Cascade("src")), "ok");
  // Left: the other source with its record, mutation and managed record;
  // runs, actions and zones untouched.
  EXPECT_EQ(Census(), "1 0 0 1 1 1 0 0 1 1 1 ");
  EXPECT_EQ(Outcome(Cascade("src")), "not_found|not_found error: source not found");
  EXPECT_EQ(Outcome(Cascade("  ")), "internal|invalid source cascade deletion");
  EXPECT_EQ(Outcome(store_->DeleteCascadeTx(kCtx, nullptr, "other")),
            "internal|invalid source cascade deletion");

  // The plain delete refuses while rows still refer to the source.
  auto plain = store_->Transaction(
      kCtx, [&](database::Transaction& tx) { return store_->DeleteTx(kCtx, &tx, "other"); });
  EXPECT_TRUE(Outcome(plain).starts_with("conflict|conflict error: delete source: "))
      << Outcome(plain);
}

TEST_F(SourceStoreTest, CountsCredentialReferences) {
  ASSERT_EQ(Outcome(store_->Create(kCtx, Tailscale("a", "a", "cred"))), "ok");
  ASSERT_EQ(Outcome(store_->Create(kCtx, Tailscale("b", "b", "cred"))), "ok");
  auto st = store_->Transaction(kCtx, [&](database::Transaction& tx) -> platform::Status {
    auto count = store_->CountCredentialReferencesTx(kCtx, &tx, "cred");
    if (!count) return platform::Fail(count.error());
    EXPECT_EQ(*count, 2);
    return platform::Ok();
  });
  EXPECT_EQ(Outcome(st), "ok");
}

}  // namespace
}  // namespace brivel::repository
