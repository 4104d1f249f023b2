/*
 * Exercises the provider store against a test database: validation on create, reads, updates, the
 * guarded delete, the cascading delete and the plan that counts what a cascade would take. Fixture
 * tests share a store built on db_ and one stored credential, and call the store either directly
 * on the database or inside Transaction, whose callback result decides between commit and
 * rollback. Outcome flattens results into "ok" or a "code|message" text, so the error kind and its
 * wording are checked together. The plan and cascade tests start from one common graph of rows,
 * and the cascade tests compare table counts before and after to show what went and what stayed.
 */
#include "store/repository/provider_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/json/providers.hpp"
#include "store/repository/store_fixture.hpp"
#include "upstream/dns/registry.hpp"

namespace brivel::repository {
namespace {

using testing::kCtx;
using testing::Outcome;

// A provider that passes validation as it stands, so a test can change one field and know that
// field caused the outcome. Its credential "cred" must exist in the database, otherwise Create
// answers not_found; the fixture adds it.
DNSProvider Valid() {
  return DNSProvider{.id = "p",
                     .name = "primary",
                     .type = "cloudflare",
                     .credential_id = "cred",
                     .config = "{}",
                     .enabled = true};
}

class ProviderStoreTest : public testing::StoreTest {
 protected:
  // The base SetUp has to run first because the store is built on db_. The credential row comes
  // last and is what makes Valid() creatable in each test.
  void SetUp() override {
    StoreTest::SetUp();
    auto store = ProviderStore::New(db_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    AddCredential("cred");
  }

  // Counts the whole table, so tests that use it must know about other provider rows they have
  // added.
  std::int64_t Providers() { return Count("SELECT COUNT(*) FROM dns_providers"); }

  // Two providers: p1 (zones z1, z2) and p2 (zone z3), each zone with owners,
  // managed records, actions, mutations and terminal failures; p3 has no zones.
  void BuildGraph() {
    // The node must exist before the publications, and the run before the actions and mutations
    // that name it. Providers precede zones, and zones precede what hangs off them.
    AddSourceAndNode();
    AddRun("run");
    // Written by hand so that p1 refers to the stored credential; the cascade test can then see
    // that deleting p1 leaves the credentials count at 1.
    Exec(
        "INSERT INTO dns_providers (id, name, type, credential_id, config, enabled) "
        "VALUES ('p1', 'one', 'cloudflare', 'cred', '{}', 1)");
    AddProvider("p2", "two");
    AddProvider("p3", "three");
    AddZone("z1", "p1", "a.example");
    AddZone("z2", "p1", "b.example");
    AddZone("z3", "p2", "c.example");
    AddPublication("pub1", "z1", "custom", "x.a.example");
    AddPublication("pub2", "z2", "automatic", "");
    AddPublication("pub3", "z3", "custom", "x.c.example");
    AddDDNSRecord("d1", "z1", "home.a.example");
    AddManagedRecord("m1", "z1", "node_publication", "pub1");
    AddManagedRecord("m2", "z1", "ddns_record", "d1");
    AddManagedRecord("m3", "z3", "node_publication", "pub3");
    AddAction("a1", "run", "z1");
    AddAction("a2", "run", "z2");
    AddAction("a3", "run", "z3");
    // p1's two mutations are both finished (succeeded and failed), so p1 can be cascaded as built.
    // The one pending mutation sits under p2 and checks that the guard looks at the provider being
    // deleted, not at the whole table.
    AddMutation("mu1", "run", "z1", "node_publication", "pub1", "succeeded");
    AddMutation("mu2", "run", "z2", "node_publication", "pub2", "failed");
    AddMutation("mu3", "run", "z3", "node_publication", "pub3", "pending");
    AddTerminalFailure("node_publication", "pub1");
    AddTerminalFailure("ddns_record", "d1");
    AddTerminalFailure("node_publication", "pub3");
    // An owner that matches no publication or DDNS record in the graph. It must survive the
    // deletion of p1, which shows that failures are removed by owner and not wholesale.
    AddTerminalFailure("ddns_record", "elsewhere");
  }

  // Row counts of every table the cascade touches, in one comparable text.
  std::string Snapshot() {
    std::string out;
    // The order of this list fixes the order of the text, and the cascade test compares against a
    // literal in the same order. Adding or moving a table here means changing that literal too.
    for (const char* table : {"dns_providers", "dns_zones", "node_publications", "ddns_records",
                              "managed_dns_records", "reconcile_actions", "reconcile_mutations",
                              "mutation_terminal_failures", "reconcile_runs", "credentials"}) {
      // Each entry ends in a space, including the last, so expected texts need the trailing space
      // as well.
      out += std::string(table) + "=" +
             std::to_string(Count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
    }
    return out;
  }

  std::shared_ptr<ProviderStore> store_;
};

TEST(ProviderStoreNewTest, RefusesMissingDatabase) {
  EXPECT_EQ(Outcome(ProviderStore::New(nullptr)), "internal|provider store database is missing");
}

TEST_F(ProviderStoreTest, ValidatesBeforeCreating) {
  // Each case edits a fresh Valid() and names the exact outcome. The edits capture nothing, which
  // is what lets the lambdas convert to plain function pointers.
  struct Case {
    const char* name;
    void (*edit)(DNSProvider&);
    std::string want;
  };
  const std::string type_error = "validation|validation error: unsupported DNS provider type";
  const std::string object_error =
      "validation|validation error: provider config must be a JSON object";
  // Between them the cases fix the config rule: a single JSON object, with nothing after it,
  // holding no members besides id and contact_email, both strings. Type keys match by exact case,
  // and a credential may be left out only when the provider is disabled.
  const Case cases[] = {
      {"valid", [](DNSProvider&) {}, "ok"},
      {"no id", [](DNSProvider& p) { p.id = ""; },
       "validation|validation error: provider ID and name are required"},
      {"no name", [](DNSProvider& p) { p.name = ""; },
       "validation|validation error: provider ID and name are required"},
      {"harlune", [](DNSProvider& p) { p.type = "harlune"; }, type_error},
      {"upper case type", [](DNSProvider& p) { p.type = "Cloudflare"; }, type_error},
      {"empty type", [](DNSProvider& p) { p.type = ""; }, type_error},
      {"empty config", [](DNSProvider& p) { p.config = ""; }, object_error},
      {"null config", [](DNSProvider& p) { p.config = "null"; }, object_error},
      {"array config", [](DNSProvider& p) { p.config = "[]"; }, object_error},
      {"broken config", [](DNSProvider& p) { p.config = "{\"id\":"; }, object_error},
      {"trailing data", [](DNSProvider& p) { p.config = "{} {}"; }, object_error},
      {"extra member", [](DNSProvider& p) { p.config = R"({"id":"a","zone":"b"})"; },
       "validation|validation error: provider config only supports the id and contact_email "
       "fields"},
      {"legacy id", [](DNSProvider& p) { p.config = R"({"id":"AKID"})"; }, "ok"},
      {"contact e-mail and legacy id",
       [](DNSProvider& p) { p.config = R"({"contact_email":"ops@example.org","id":"AKID"})"; },
       "ok"},
      {"contact e-mail not a string", [](DNSProvider& p) { p.config = R"({"contact_email":1})"; },
       "validation|validation error: provider config members must be strings"},
      {"enabled without credential", [](DNSProvider& p) { p.credential_id = ""; },
       "validation|validation error: enabled provider requires a credential"},
      {"disabled without credential",
       [](DNSProvider& p) {
         p.credential_id = "";
         p.enabled = false;
       },
       "ok"},
      {"unknown credential", [](DNSProvider& p) { p.credential_id = "nope"; },
       "not_found|not_found error: provider credential not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DNSProvider provider = Valid();
    c.edit(provider);
    EXPECT_EQ(Outcome(store_->Create(kCtx, *db_, provider)), c.want);
    // A refused create must leave no row behind, and an accepted one exactly one.
    EXPECT_EQ(Providers(), c.want == "ok" ? 1 : 0);
    // Every case reuses the ID "p" and the name "primary", so a row left from an accepted case
    // would turn the next accepted case into a conflict.
    Exec("DELETE FROM dns_providers");
  }
}

TEST_F(ProviderStoreTest, AcceptsEveryTypeKey) {
  // Walks the descriptor table itself, so a newly added type is tried here without further edits.
  // ID and name are both set to the key because two providers may not share either.
  for (const provider::ProviderDescriptor& type : provider::kProviderDescriptors) {
    DNSProvider p = Valid();
    p.id = p.name = std::string(type.key);
    p.type = std::string(type.key);
    EXPECT_EQ(Outcome(store_->Create(kCtx, *db_, p)), "ok") << type.key;
  }
  // The literal makes a change in the number of descriptors show up: adding or removing a type
  // needs this count adjusted.
  EXPECT_EQ(Providers(), 13);
}

TEST_F(ProviderStoreTest, CreateGetListAndConflicts) {
  // IDs and names are ordered against each other: "2" is beta and "9" is alpha. A list sorted by
  // ID, or left in insertion order, would start with beta, so finding alpha first shows that the
  // order is by name.
  DNSProvider b = Valid();
  b.id = "2";
  b.name = "beta";
  DNSProvider a1 = Valid();
  a1.id = "9";
  a1.name = "alpha";
  a1.credential_id = "";
  a1.enabled = false;
  a1.config = R"({"id":"AKID"})";
  ASSERT_EQ(Outcome(store_->Create(kCtx, *db_, b)), "ok");
  ASSERT_EQ(Outcome(store_->Create(kCtx, *db_, a1)), "ok");

  // An empty credential is stored as NULL and reads back empty.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_providers WHERE id = '9' AND credential_id IS NULL"),
            1);
  auto got = store_->Get(kCtx, "9");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, a1);

  auto list = store_->List(kCtx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "alpha");
  EXPECT_EQ((*list)[1], b);

  // The new ID "3" is free, so the conflict can come only from the name. The next block does the
  // reverse, with a free name and the taken ID "2".
  DNSProvider same_name = Valid();
  same_name.id = "3";
  same_name.name = "beta";
  const std::string created = Outcome(store_->Create(kCtx, *db_, same_name));
  EXPECT_TRUE(created.starts_with("conflict|conflict error: create DNS provider: ")) << created;
  DNSProvider same_id = Valid();
  same_id.name = "gamma";
  same_id.id = "2";
  EXPECT_TRUE(Outcome(store_->Create(kCtx, *db_, same_id)).starts_with("conflict|"));

  EXPECT_EQ(Outcome(store_->Get(kCtx, "missing")),
            "not_found|not_found error: DNS provider not found");
  EXPECT_EQ(Outcome(store_->GetTx(kCtx, nullptr, "2")), "internal|provider transaction is missing");
}

TEST_F(ProviderStoreTest, UpdateChangesEverythingButTheType) {
  // The second provider "q" exists only to hold the name "taken" for the rename conflict further
  // down.
  DNSProvider p = Valid();
  ASSERT_EQ(Outcome(store_->Create(kCtx, *db_, p)), "ok");
  DNSProvider other = Valid();
  other.id = "q";
  other.name = "taken";
  ASSERT_EQ(Outcome(store_->Create(kCtx, *db_, other)), "ok");

  AddCredential("cred2");
  DNSProvider changed = p;
  changed.name = "renamed";
  changed.type = "porkbun";  // validated, never written
  changed.credential_id = "cred2";
  changed.config = R"({"id":"x"})";
  changed.enabled = false;
  ASSERT_EQ(Outcome(store_->Update(kCtx, *db_, changed)), "ok");
  auto got = store_->Get(kCtx, "p");
  ASSERT_TRUE(got);
  // The expected value goes back to the original type before the comparison, since the row keeps
  // "cloudflare" while the other four edited fields are replaced.
  changed.type = "cloudflare";
  EXPECT_EQ(*got, changed);

  // Accepted because the provider was disabled by the previous update; the empty credential
  // becomes NULL, just as on create.
  changed.credential_id = "";
  ASSERT_EQ(Outcome(store_->Update(kCtx, *db_, changed)), "ok");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_providers WHERE id = 'p' AND credential_id IS NULL"),
            1);

  DNSProvider missing = Valid();
  missing.id = "missing";
  EXPECT_EQ(Outcome(store_->Update(kCtx, *db_, missing)),
            "not_found|not_found error: DNS provider not found");
  // Copied from the disabled provider without a credential, so it passes validation and gets as
  // far as the clash with q's name.
  DNSProvider clash = changed;
  clash.name = "taken";
  EXPECT_TRUE(Outcome(store_->Update(kCtx, *db_, clash))
                  .starts_with("conflict|conflict error: update DNS provider: "));
  DNSProvider enabled_alone = changed;
  enabled_alone.enabled = true;
  EXPECT_EQ(Outcome(store_->Update(kCtx, *db_, enabled_alone)),
            "validation|validation error: enabled provider requires a credential");
}

TEST_F(ProviderStoreTest, DeleteTxRefusesWhileZonesRemain) {
  AddProvider("p1", "one");
  AddProvider("p2", "two");
  AddZone("z1", "p1", "a.example");
  AddZone("z2", "p1", "b.example");

  // Passes the status of DeleteTx out through Transaction, so a refusal arrives here as the
  // transaction's own error and rolls it back.
  const auto delete_tx = [&](std::string_view id) {
    return store_->Transaction(
        kCtx, [&](database::Transaction& tx) { return store_->DeleteTx(kCtx, &tx, id); });
  };
  EXPECT_EQ(Outcome(delete_tx("p1")),
            "conflict|conflict error: DNS provider is still referenced by 2 DNS zone(s)");
  EXPECT_EQ(Outcome(delete_tx("p2")), "ok");
  // Deleting twice is not silently accepted: once the row is gone, the second call reports
  // not_found.
  EXPECT_EQ(Outcome(delete_tx("p2")), "not_found|not_found error: DNS provider not found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_providers WHERE id = 'p1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_zones"), 2);
  EXPECT_EQ(Outcome(store_->DeleteTx(kCtx, nullptr, "p1")),
            "internal|provider transaction is missing");
}

TEST_F(ProviderStoreTest, TransactionCommitsOrRollsBack) {
  const platform::Error failure("boom");
  // The create succeeds inside the transaction and the callback then fails on purpose, so the row
  // must disappear again. The declared return type makes both returns a platform::Status.
  auto failed = store_->Transaction(kCtx, [&](database::Transaction& tx) -> platform::Status {
    if (auto st = store_->Create(kCtx, tx, Valid()); !st) return st;
    return platform::Fail(failure);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), failure);  // returned unchanged
  EXPECT_EQ(Providers(), 0);

  auto ok = store_->Transaction(
      kCtx, [&](database::Transaction& tx) { return store_->Create(kCtx, tx, Valid()); });
  EXPECT_EQ(Outcome(ok), "ok");
  EXPECT_EQ(Providers(), 1);
}

TEST_F(ProviderStoreTest, DeletePlanCountsWhatHangsOffTheZones) {
  BuildGraph();
  // An ID of blanks only counts as empty and is refused, unlike an unknown ID, which yields a plan
  // of zeros.
  EXPECT_EQ(Outcome(store_->DeleteProviderPlan(kCtx, "  ")),
            "internal|provider ID must not be empty");

  auto plan = store_->DeleteProviderPlan(kCtx, "p1");
  ASSERT_TRUE(plan) << plan.error().Message();
  // From the graph: zones z1 and z2; publications pub1 and pub2; DDNS record d1; managed records
  // m1 and m2; actions a1 and a2; mutations mu1 and mu2; failures for pub1 and d1. Rows under z3
  // and the failure for "elsewhere" are not counted.
  EXPECT_EQ(*plan, (ProviderDeletePlan{.zones = 2,
                                       .node_publications = 2,
                                       .ddns_records = 1,
                                       .managed_records = 2,
                                       .reconcile_actions = 2,
                                       .reconcile_mutations = 2,
                                       .terminal_failures = 2}));
  // The ordered variant keeps insertion order, while the default nlohmann type sorts its keys, so
  // the text below also fixes the order of the fields.
  nlohmann::ordered_json json;
  api::json::ToJson(json, *plan);
  EXPECT_EQ(json.dump(), R"({"zones":2,"node_publications":2,"ddns_records":1,"managed_records":2,)"
                         R"("reconcile_actions":2,"reconcile_mutations":2,"terminal_failures":2})");

  // No zones, or no such provider: all zeros although other tables have rows.
  EXPECT_EQ(store_->DeleteProviderPlan(kCtx, "p3"), ProviderDeletePlan{});
  EXPECT_EQ(store_->DeleteProviderPlan(kCtx, "unknown"), ProviderDeletePlan{});
}

TEST_F(ProviderStoreTest, CascadeRefusesWhileMutationsAreActive) {
  BuildGraph();
  const std::string before = Snapshot();
  for (const char* status : {"pending", "running", "recovering"}) {
    SCOPED_TRACE(status);
    // Puts one of p1's finished mutations into an unfinished state. The status change alters no
    // row count, so the snapshot taken before the loop stays valid for each round.
    Exec("UPDATE reconcile_mutations SET status = ? WHERE id = 'mu1'", {status});
    auto st = store_->Transaction(kCtx, [&](database::Transaction& tx) {
      return store_->DeleteProviderCascade(kCtx, &tx, "p1");
    });
    EXPECT_EQ(Outcome(st),
              "conflict|conflict error: cannot delete DNS provider while reconciliation mutations "
              "are active");
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(ProviderStoreTest, CascadeRemovesTheProviderAndEverythingUnderItsZones) {
  BuildGraph();
  EXPECT_EQ(Outcome(store_->DeleteProviderCascade(kCtx, nullptr, "p1")),
            "internal|provider cascade transaction is missing");

  // Inside a transaction that is rolled back, nothing changes.
  const std::string before = Snapshot();
  {
    auto tx = db_->Begin(kCtx);
    ASSERT_TRUE(tx);
    // The cascade works on the caller's transaction and does not commit it; the rollback that
    // follows can therefore still undo the whole deletion.
    ASSERT_EQ(Outcome(store_->DeleteProviderCascade(kCtx, &*tx, "p1")), "ok");
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(Snapshot(), before);

  // p1's succeeded and failed mutations go with it; p2's pending one does
  // not block p1 and stays.
  auto st = store_->Transaction(kCtx, [&](database::Transaction& tx) {
    return store_->DeleteProviderCascade(kCtx, &tx, "p1");
  });
  ASSERT_EQ(Outcome(st), "ok");
  // What is left is p2 and p3, plus p2's zone z3 with pub3, m3, a3 and mu3. The two remaining
  // failures are those for pub3 and "elsewhere", and the run and the credential are kept although
  // rows under p1 referred to them.
  EXPECT_EQ(Snapshot(),
            "dns_providers=2 dns_zones=1 node_publications=1 ddns_records=0 "
            "managed_dns_records=1 reconcile_actions=1 reconcile_mutations=1 "
            "mutation_terminal_failures=2 reconcile_runs=1 credentials=1 ");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mutation_terminal_failures WHERE owner_id IN "
                  "('pub3', 'elsewhere')"),
            2);

  auto again = store_->Transaction(kCtx, [&](database::Transaction& tx) {
    return store_->DeleteProviderCascade(kCtx, &tx, "p1");
  });
  EXPECT_EQ(Outcome(again), "not_found|not_found error: DNS provider not found");
}

}  // namespace
}  // namespace brivel::repository
