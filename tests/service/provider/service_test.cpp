/*
 * Drives the provider manager through create, update, connection test, delete and credential
 * migration on a test database with a real credential vault. The fixture builds the vault and the
 * provider and zone stores over one shared db_ and hands them to the manager with a fake adapter
 * factory, so no DNS service is contacted. Tests call the manager, compare the outcome text ("ok"
 * or "kind|message"), and then read the rows with SQL and the secret through the vault, so the
 * answer and the stored state are both checked. Legacy rows are written straight into the tables,
 * because their old form is the input that updates and migration have to convert.
 */
#include "service/provider/service.hpp"

#include <array>
#include <map>

#include <gtest/gtest.h>

#include "domain/provider/credentials.hpp"
#include "platform/core/clock.hpp"
#include "store/repository/store_fixture.hpp"
#include "support/test_env.hpp"

namespace brivel::provider::service {
namespace {

using repository::testing::kCtx;
using repository::testing::Outcome;

// An adapter that, like the registrar group's, can only be tested through a
// zone; it remembers the zones it was asked to list.
class ZoneOnlyFactory final : public factory::ProviderFactory {
 public:
  // Gives out a new adapter on each call, whatever it is asked for. Inside this class the plain
  // name Provider means this method, so the interface has to be written as provider::Provider.
  platform::Result<std::unique_ptr<provider::Provider>> Provider(const platform::Context&,
                                                                 std::string_view) override {
    return std::unique_ptr<provider::Provider>(new Adapter(this));
  }
  // Zone names in call order, gathered from every adapter this factory made. Nothing clears the
  // list, so a test sees all listings since the fixture was built.
  std::vector<std::string> listed;

 private:
  class Adapter final : public provider::Provider {
   public:
    // The adapter keeps only a raw pointer to its factory, so it must not be used after the
    // factory is gone.
    explicit Adapter(ZoneOnlyFactory* owner) : owner_(owner) {}
    platform::Result<Record> CreateRecord(const platform::Context&, std::string_view,
                                          const Record& r) override {
      return r;
    }
    platform::Status DeleteRecord(const platform::Context&, std::string_view,
                                  const Record&) override {
      return platform::Ok();
    }
    platform::Result<std::vector<Record>> ListRecords(const platform::Context&,
                                                      std::string_view zone) override {
      // The name is noted before the empty but successful answer, which is all that a connection
      // test through a zone needs in order to pass.
      owner_->listed.emplace_back(zone);
      return std::vector<Record>{};
    }
    // Fails every time with the error that asks for a zone, which makes the manager fall back to
    // listing one. An adapter that returned Ok here would leave the listed zones empty and the
    // fallback untested.
    platform::Status TestConnection(const platform::Context&) override {
      return platform::Fail(ConnectionTestRequiresZoneError("kitrel"));
    }
    platform::Result<Record> UpdateRecord(const platform::Context&, std::string_view,
                                          const Record& record) override {
      return record;
    }

   private:
    ZoneOnlyFactory* owner_;
  };
};

// The manager is declared last and so released first, while the factory, the environment and the
// stores it was built from are still there.
class ProviderManagerTest : public repository::testing::StoreTest {
 protected:
  void SetUp() override {
    // Must come first: db_ belongs to the base fixture, and each store below is built on it. A
    // failed ASSERT in SetUp makes GoogleTest skip the test body, so tests may use manager_
    // without checking it.
    StoreTest::SetUp();
    std::array<std::uint8_t, 32> key{};
    key.fill(3);
    auto vault = credential::NewStore(db_, key, &platform::RealClock());
    ASSERT_TRUE(vault) << vault.error().Message();
    vault_ = *vault;
    auto providers = repository::ProviderStore::New(db_);
    ASSERT_TRUE(providers);
    auto zones = repository::ZoneStore::New(db_);
    ASSERT_TRUE(zones);
    zones_ = *zones;
    auto manager = Manager::New(factory_, vault_, *providers, zones_, test_env_.env);
    ASSERT_TRUE(manager) << manager.error().Message();
    manager_ = *manager;
  }

  // Decrypts a credential so that tests can compare the exact JSON text kept in it. A failed load
  // is reported and yields an empty string, so the test goes on and its comparison fails as well.
  std::string Plaintext(std::string_view credential_id) {
    auto loaded = vault_->Load(kCtx, credential_id);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().Message());
    return loaded ? std::string(loaded->begin(), loaded->end()) : "";
  }
  // Looks the ID up afresh each time, since an update may move a provider to a new credential.
  // COALESCE turns a missing credential into an empty string.
  std::string CredentialOf(std::string_view provider_id) {
    return Text("SELECT COALESCE(credential_id, '') FROM dns_providers WHERE id = ?",
                {provider_id});
  }
  // Counts the whole table, whoever uses the rows, so a credential left behind by a refused create
  // or by a delete shows up.
  std::int64_t Credentials() { return Count("SELECT COUNT(*) FROM credentials"); }
  // A provider row written the old way: a plain-text secret and the access ID
  // in its config.
  void AddLegacyProvider(std::string_view id, std::string_view type, std::string_view config,
                         std::string_view secret) {
    // The ID is predictable: provider "legacy" gets "legacy-cred". Tests rely on that to tell a
    // credential rewritten in place from one replaced under a new ID.
    const std::string credential_id = std::string(id) + "-cred";
    // The secret is saved exactly as given, so the caller picks the form: a bare token for the old
    // style, or a JSON text with a version. A failure here only leaves this helper, not the
    // calling test.
    ASSERT_TRUE(vault_->Save(kCtx, *db_, credential_id, secret));
    Exec(
        "INSERT INTO dns_providers (id, name, type, credential_id, config, enabled) "
        "VALUES (?, ?, ?, ?, ?, 1)",
        {id, id, type, credential_id, config});
  }

  // The test keeps its own share of the factory so that it can read which zones were listed after
  // the manager used it.
  std::shared_ptr<ZoneOnlyFactory> factory_ = std::make_shared<ZoneOnlyFactory>();
  testsupport::TestEnv test_env_;
  std::shared_ptr<credential::Store> vault_;
  std::shared_ptr<repository::ZoneStore> zones_;
  std::shared_ptr<Manager> manager_;
};

// Uses no fixture, because New has to refuse null dependencies before any store exists.
TEST(ProviderManagerNewTest, RefusesMissingStores) {
  const testsupport::TestEnv test_env;
  EXPECT_EQ(Outcome(Manager::New(nullptr, nullptr, nullptr, nullptr, test_env.env)),
            "internal|provider manager dependencies are missing");
}

TEST_F(ProviderManagerTest, CreateValidatesAndStoresVersionedCredentials) {
  struct Case {
    const char* name;
    platform::Result<View> result;
    std::string want;
  };
  // The manager calls run while this array is being built, in the order written. All five creates
  // have therefore been tried before the loop looks at the first outcome.
  const Case cases[] = {
      {"cloudflare without token", manager_->CreateCloudflare(kCtx, "cf", "  ", true),
       "validation|validation error: provider name and API token are required"},
      {"cloudflare as key/secret",
       manager_->CreateKeySecret(kCtx, "cf", "cloudflare", "id", "secret", "", "", "", true),
       "validation|validation error: unsupported DNS provider type"},
      {"unknown type",
       manager_->CreateKeySecret(kCtx, "x", "nope", "id", "secret", "", "", "", true),
       "validation|validation error: unsupported DNS provider type"},
      {"missing secret", manager_->CreateKeySecret(kCtx, "x", "alidns", "id", "", "", "", "", true),
       "validation|validation error: provider name, ID, and secret are required"},
      {"registrar group without domain",
       manager_->CreateKeySecret(kCtx, "k", "kitrel", "id", "secret", " ", "", "", true),
       "validation|validation error: provider domain is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.result), c.want) << c.name;
  // A refused create must leave nothing behind. A credential saved before the check that failed
  // would be counted here, even with no provider row pointing to it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_providers"), 0);
  EXPECT_EQ(Credentials(), 0);

  // Name and token are trimmed before they are stored: " cf " becomes "cf" and " tok " becomes
  // "tok". The JSON has no access_id, since cloudflare providers take none.
  auto cf = manager_->CreateCloudflare(kCtx, " cf ", " tok ", true);
  ASSERT_TRUE(cf) << cf.error().Message();
  EXPECT_EQ(cf->name, "cf");
  EXPECT_TRUE(cf->credential_configured);
  EXPECT_EQ(Plaintext(CredentialOf(cf->id)), R"({"version":1,"secret":"tok"})");

  // This type needs a domain and gets its zone in the same call. "Example.com" is stored in lower
  // case, and the zone comes out enabled even though the last argument here is false.
  auto kitrel = manager_->CreateKeySecret(kCtx, "k", "kitrel", " inst ", " s ", "Example.com",
                                          "dyn", "", false);
  ASSERT_TRUE(kitrel) << kitrel.error().Message();
  ASSERT_TRUE(kitrel->created_zone);
  EXPECT_EQ(kitrel->created_zone->name, "example.com");
  EXPECT_EQ(kitrel->created_zone->default_ttl, 0);
  EXPECT_TRUE(kitrel->created_zone->enabled);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_zones WHERE provider_id = ?", {kitrel->id}), 1);
  EXPECT_TRUE(factory_->listed.empty());  // the service was never asked
  EXPECT_EQ(Plaintext(CredentialOf(kitrel->id)),
            R"({"version":1,"access_id":"inst","secret":"s"})");
}

TEST_F(ProviderManagerTest, UpdateRewritesCredentialsAndKeepsSharedOnes) {
  auto cf = manager_->CreateCloudflare(kCtx, "cf", "tok", true);
  ASSERT_TRUE(cf);
  // An access ID that is present but empty still counts as given, so cloudflare refuses it. The
  // next call sets no field at all and gets a different error.
  EXPECT_EQ(Outcome(manager_->Update(kCtx, cf->id, {.access_id = ""})),
            "validation|validation error: cloudflare providers do not take an access ID");
  EXPECT_EQ(Outcome(manager_->Update(kCtx, cf->id, {})),
            "validation|validation error: provider update must include at least one field");

  // A source shares the credential: replacing the token keeps the old row.
  const std::string shared = CredentialOf(cf->id);
  Exec("INSERT INTO sources (id, name, type, credential_id) VALUES ('s1', 's', 'tailscale', ?)",
       {shared});
  // Overwriting the shared row would change the source's secret too, so the new token has to go
  // into a credential of its own, and the old row must still be there afterwards.
  auto replaced = manager_->Update(kCtx, cf->id, {.secret = "new"});
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_NE(CredentialOf(cf->id), shared);
  EXPECT_EQ(Plaintext(CredentialOf(cf->id)), R"({"version":1,"secret":"new"})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials WHERE id = ?", {shared}), 1);

  // A name-only update of a legacy key/secret provider rewrites its credential
  // in the versioned form under a new ID and drops the old one.
  AddLegacyProvider("legacy", "alidns", R"({"id":"AK"})", "plain-secret");
  auto renamed = manager_->Update(kCtx, "legacy", {.name = "renamed"});
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->name, "renamed");
  EXPECT_NE(CredentialOf("legacy"), "legacy-cred");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials WHERE id = 'legacy-cred'"), 0);
  EXPECT_EQ(Plaintext(CredentialOf("legacy")),
            R"({"version":1,"access_id":"AK","secret":"plain-secret"})");
  // The access ID now lives in the credential, so the config must not keep a second copy:
  // {"id":"AK"} becomes {}.
  EXPECT_EQ(Text("SELECT config FROM dns_providers WHERE id = 'legacy'"), "{}");

  // A clean versioned provider keeps its credential on a name change.
  const std::string kept = CredentialOf("legacy");
  ASSERT_TRUE(manager_->Update(kCtx, "legacy", {.name = "again"}));
  EXPECT_EQ(CredentialOf("legacy"), kept);
  // A blank secret is refused after trimming rather than read as "leave the secret alone". Leaving
  // the field unset is the way to keep it.
  EXPECT_EQ(Outcome(manager_->Update(kCtx, "legacy", {.secret = " "})),
            "validation|validation error: provider secret must not be empty");
}

TEST_F(ProviderManagerTest, TestGoesThroughTheFirstEnabledZone) {
  auto kitrel =
      manager_->CreateKeySecret(kCtx, "k", "kitrel", "inst", "s", "a-first.com", "", "", true);
  ASSERT_TRUE(kitrel) << kitrel.error().Message();
  // Disable the created zone and add an enabled one that sorts after it.
  Exec("UPDATE dns_zones SET enabled = 0");
  AddZone("z2", kitrel->id, "b-second.com");
  EXPECT_EQ(Outcome(manager_->Test(kCtx, kitrel->id)), "ok");
  EXPECT_EQ(factory_->listed, (std::vector<std::string>{"b-second.com"}));

  Exec("DELETE FROM dns_zones");
  // With no zone left there is nothing to test through, and that is a validation error. The first
  // 11 characters are exactly "validation|", so the wording after them stays free.
  EXPECT_EQ(Outcome(manager_->Test(kCtx, kitrel->id)).substr(0, 11), "validation|");
}

TEST_F(ProviderManagerTest, DeletePreviewCountsWhatTheCascadeRemoves) {
  auto cf = manager_->CreateCloudflare(kCtx, "cf", "tok", true);
  ASSERT_TRUE(cf);
  // Rows are added parents first: zones before the publication and DDNS record in them, the run
  // before its action and mutation. Everything hangs below the one provider, spread over both
  // zones.
  AddSourceAndNode();
  AddZone("z1", cf->id, "example.com");
  AddZone("z2", cf->id, "example.org");
  AddPublication("np1", "z1", "automatic", "");
  AddDDNSRecord("d1", "z2", "home.example.org");
  AddManagedRecord("m1", "z2", "ddns_record", "d1");
  AddRun("r1");
  AddAction("a1", "r1", "z1");
  AddMutation("mu1", "r1", "z2", "ddns_record", "d1", "succeeded");
  AddTerminalFailure("ddns_record", "d1");

  // The plain delete refuses while zones exist. The preview that follows must still find every
  // row, so the refusal may not have removed any.
  EXPECT_TRUE(Outcome(manager_->Delete(kCtx, cf->id)).starts_with("conflict|"));
  EXPECT_EQ(Outcome(manager_->DeletePreview(kCtx, " ")),
            "validation|validation error: provider ID must not be empty");
  auto plan = manager_->DeletePreview(kCtx, cf->id);
  ASSERT_TRUE(plan) << plan.error().Message();
  // Counts whole tables. That equals the expected plan only because every row belongs to this
  // provider; an unrelated row would break both comparisons. The lambda is called again after the
  // cascade, when each count must have dropped to nothing.
  const auto counts = [this] {
    return repository::ProviderDeletePlan{
        .zones = Count("SELECT COUNT(*) FROM dns_zones"),
        .node_publications = Count("SELECT COUNT(*) FROM node_publications"),
        .ddns_records = Count("SELECT COUNT(*) FROM ddns_records"),
        .managed_records = Count("SELECT COUNT(*) FROM managed_dns_records"),
        .reconcile_actions = Count("SELECT COUNT(*) FROM reconcile_actions"),
        .reconcile_mutations = Count("SELECT COUNT(*) FROM reconcile_mutations"),
        .terminal_failures = Count("SELECT COUNT(*) FROM mutation_terminal_failures"),
    };
  };
  EXPECT_EQ(*plan, counts());
  ASSERT_EQ(Outcome(manager_->DeleteCascade(kCtx, cf->id)), "ok");
  EXPECT_EQ(counts(), repository::ProviderDeletePlan{});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_providers"), 0);
  EXPECT_EQ(Credentials(), 0);
}

TEST_F(ProviderManagerTest, MigrateCredentialsOnceAndOnlyOnce) {
  // Three starting forms: "legacy" has a bare token and its ID in the config, "mixed" has a
  // versioned credential beside a leftover ID, and "clean" needs no change.
  AddLegacyProvider("legacy", "alidns", R"({"id":"AK"})", "plain-token");
  AddLegacyProvider("mixed", "dnspod", R"({"id":"old"})",
                    R"({"version":1,"access_id":"own","secret":"s"})");
  AddLegacyProvider("clean", "dnspod", "{}", R"({"version":1,"access_id":"c","secret":"s"})");
  // Read before the migration, so that a needless rewrite of the clean credential shows as a
  // changed time.
  const std::string clean_stamp =
      Text("SELECT updated_at FROM credentials WHERE id = 'clean-cred'");

  ASSERT_EQ(Outcome(manager_->MigrateCredentials(kCtx)), "ok");
  // Unlike an update, the migration rewrites the credential under its existing ID.
  EXPECT_EQ(CredentialOf("legacy"), "legacy-cred");
  EXPECT_EQ(Plaintext("legacy-cred"), R"({"version":1,"access_id":"AK","secret":"plain-token"})");
  // The credential's own access ID "own" wins over the config's "old", which is simply dropped.
  EXPECT_EQ(Plaintext("mixed-cred"), R"({"version":1,"access_id":"own","secret":"s"})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_providers WHERE config <> '{}'"), 0);
  EXPECT_EQ(Text("SELECT updated_at FROM credentials WHERE id = 'clean-cred'"), clean_stamp);

  // Takes the encrypted bytes and the update time, not the decrypted text. Saving the same secret
  // again would leave the text equal but could show in either of these.
  const auto snapshot = [this] {
    std::vector<std::string> rows;
    auto all = db_->Query(kCtx,
                          "SELECT id, hex(encrypted_secret), updated_at FROM credentials "
                          "ORDER BY id");
    EXPECT_TRUE(all);
    for (const auto& row : *all) rows.push_back(row.Text(0) + row.Text(1) + row.Text(2));
    return rows;
  };
  const auto before = snapshot();
  ASSERT_EQ(Outcome(manager_->MigrateCredentials(kCtx)), "ok");
  EXPECT_EQ(snapshot(), before);

  // A version other than 1 stops the migration. The error keeps its kind and gains the provider ID
  // in front, which tells an operator which row to look at.
  AddLegacyProvider("broken", "alidns", "{}", R"({"version":2,"secret":"x"})");
  EXPECT_EQ(Outcome(manager_->MigrateCredentials(kCtx)),
            "validation|migrate provider \"broken\" credential: validation error: unsupported "
            "provider credential version");
}

// The contact e-mail goes into DNSPod's User-Agent header; create and update
// check it the same way, and only dnspod providers take one.
TEST_F(ProviderManagerTest, ContactEmailIsCheckedOnCreateAndUpdate) {
  const std::string kCharacters =
      "validation|validation error: contact e-mail must be printable ASCII without spaces, "
      "parentheses or backslashes";
  const std::string kShape =
      "validation|validation error: contact e-mail must be one local part, \"@\" and a domain";
  const std::string kDomain =
      "validation|validation error: contact e-mail domain must be a name with a dot, such as "
      "example.com";
  const std::string kOnlyDnspod =
      "validation|validation error: contact e-mail is only supported by dnspod providers";
  // 64 + 1 + 185 + 4 = 254 bytes, the longest address accepted. One more "a" in front gives the
  // 255-byte case.
  const std::string longest = std::string(64, 'a') + "@" + std::string(185, 'b') + ".org";
  ASSERT_EQ(longest.size(), 254u);
  struct Case {
    std::string name;
    std::string type;
    std::string email;
    std::string want;    // "ok" or the error
    std::string stored;  // the config stored when accepted
  };
  // Blanks and tabs at the ends are trimmed away, while the same characters inside are refused. In
  // "\x01@" the hex escape ends at "@", which is not a hex digit.
  const std::vector<Case> cases = {
      {"plain", "dnspod", "ops@example.org", "ok", R"({"contact_email":"ops@example.org"})"},
      {"trimmed, letter case and symbols kept", "dnspod", " Ops.Team+dns@Mail.Example.ORG\t", "ok",
       R"({"contact_email":"Ops.Team+dns@Mail.Example.ORG"})"},
      {"empty is none", "dnspod", "", "ok", "{}"},
      {"254 bytes", "dnspod", longest, "ok", R"({"contact_email":")" + longest + R"("})"},
      {"255 bytes", "dnspod", "a" + longest,
       "validation|validation error: contact e-mail must be at most 254 bytes", ""},
      {"inner space", "dnspod", "ops team@example.org", kCharacters, ""},
      {"header injection", "dnspod", "ops@example.org\r\nX-Evil: 1", kCharacters, ""},
      {"control character", "dnspod", std::string("ops\x01@example.org"), kCharacters, ""},
      {"delete character", "dnspod", std::string("ops\x7f@example.org"), kCharacters, ""},
      {"parenthesis", "dnspod", "ops)@example.org", kCharacters, ""},
      {"backslash", "dnspod", "ops\\@example.org", kCharacters, ""},
      {"not ASCII", "dnspod", "op\xC3\xA9@example.org", kCharacters, ""},
      {"no at sign", "dnspod", "ops.example.org", kShape, ""},
      {"empty local part", "dnspod", "@example.org", kShape, ""},
      {"two at signs", "dnspod", "ops@team@example.org", kShape, ""},
      {"domain without a dot", "dnspod", "ops@localhost", kDomain, ""},
      {"empty domain", "dnspod", "ops@", kDomain, ""},
      {"empty label", "dnspod", "ops@example..org", kDomain, ""},
      {"trailing dot", "dnspod", "ops@example.org.", kDomain, ""},
      {"key/secret type", "alidns", "ops@example.org", kOnlyDnspod, ""},
      {"token type", "cloudflare", "ops@example.org", kOnlyDnspod, ""},
      // Other types take no e-mail, so an empty one asks for nothing.
      {"empty for another type", "alidns", "", "ok", "{}"},
  };
  // Updates go to one provider of each type, made without an e-mail.
  std::map<std::string, std::string> existing;
  for (const std::string type : {"dnspod", "alidns", "cloudflare"}) {
    auto made = manager_->Create(
        kCtx, {.name = "existing-" + type, .type = type, .access_id = "id", .secret = "s"});
    ASSERT_TRUE(made) << made.error().Message();
    existing[type] = made->id;
  }
  const auto config_of = [this](const std::string& id) {
    return Text("SELECT config FROM dns_providers WHERE id = ?", {id});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted and refused cases must both end at this count: an accepted provider is deleted
    // again, and a refused one was never stored.
    const std::int64_t providers = Count("SELECT COUNT(*) FROM dns_providers");
    auto created = manager_->Create(kCtx, {.name = c.name,
                                           .type = c.type,
                                           .access_id = "id",
                                           .secret = "s",
                                           .contact_email = c.email});
    EXPECT_EQ(Outcome(created), c.want);
    if (created) {
      EXPECT_EQ(config_of(created->id), c.stored);
      ASSERT_TRUE(manager_->Delete(kCtx, created->id));
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_providers"), providers);

    // Each type used in the table needs an entry in this map, because operator[] would quietly
    // insert an empty ID for a missing one.
    const std::string& id = existing[c.type];
    auto updated = manager_->Update(kCtx, id, {.contact_email = c.email});
    EXPECT_EQ(Outcome(updated), c.want);
    // Update has to agree with create on every input. When it refuses, the config must still be
    // the "{}" the provider started with.
    EXPECT_EQ(config_of(id), created ? c.stored : "{}");
    if (created) {
      // The returned view shows the trimmed address, or an empty string when none is stored.
      EXPECT_EQ(updated->contact_email,
                c.stored == "{}" ? "" : std::string(platform::TrimSpace(c.email)));
    }
    // Clears the address so that the next refused dnspod case finds "{}" again. The other types
    // never store one.
    if (c.type == "dnspod") {
      ASSERT_TRUE(manager_->Update(kCtx, id, {.contact_email = ""}));
    }
  }
}

// The credential rewrites (a legacy credential on update and at start-up, a
// new secret or access ID) drop the legacy "id" from the config and keep the
// contact e-mail; an empty e-mail clears it.
TEST_F(ProviderManagerTest, ContactEmailSurvivesCredentialRewrites) {
  const auto config_of = [this](std::string_view id) {
    return Text("SELECT config FROM dns_providers WHERE id = ?", {id});
  };
  const std::string kMailed = R"({"contact_email":"ops@example.org"})";

  // A name-only update of a legacy provider moves the access ID into the
  // credential.
  AddLegacyProvider("legacy", "dnspod", R"({"id":"AK","contact_email":"ops@example.org"})",
                    "plain-secret");
  auto renamed = manager_->Update(kCtx, "legacy", {.name = "renamed"});
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->contact_email, "ops@example.org");
  EXPECT_EQ(Plaintext(CredentialOf("legacy")),
            R"({"version":1,"access_id":"AK","secret":"plain-secret"})");
  EXPECT_EQ(config_of("legacy"), kMailed);

  // Each of these two updates changes one half of the credential and must carry the other over.
  // First "AK" stays beside the new secret, then "new-secret" stays beside "AK2".
  ASSERT_TRUE(manager_->Update(kCtx, "legacy", {.secret = "new-secret"}));
  ASSERT_TRUE(manager_->Update(kCtx, "legacy", {.access_id = "AK2", .enabled = false}));
  EXPECT_EQ(Plaintext(CredentialOf("legacy")),
            R"({"version":1,"access_id":"AK2","secret":"new-secret"})");
  EXPECT_EQ(config_of("legacy"), kMailed);
  // Reads the provider back, so the address is known to come from the stored row and not just from
  // what an update returned.
  auto got = manager_->Get(kCtx, "legacy");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->contact_email, "ops@example.org");

  // A new e-mail together with a new secret; then an empty one clears it.
  ASSERT_TRUE(manager_->Update(kCtx, "legacy", {.secret = "third", .contact_email = "b@c.de"}));
  EXPECT_EQ(config_of("legacy"), R"({"contact_email":"b@c.de"})");
  auto cleared = manager_->Update(kCtx, "legacy", {.contact_email = ""});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->contact_email, "");
  // Clearing removes the key altogether instead of storing an empty value.
  EXPECT_EQ(config_of("legacy"), "{}");

  // A provider without a credential keeps its e-mail through a rename.
  Exec(
      "INSERT INTO dns_providers (id, name, type, credential_id, config, enabled) "
      "VALUES ('bare', 'bare', 'dnspod', NULL, ?, 0)",
      {kMailed});
  // With a NULL credential there is nothing to rewrite, yet the rename must still leave the config
  // as it was.
  ASSERT_TRUE(manager_->Update(kCtx, "bare", {.name = "bare-renamed"}));
  EXPECT_EQ(config_of("bare"), kMailed);

  // The start-up migration, from the legacy form and from a config that
  // still holds an ID beside a versioned credential.
  AddLegacyProvider("old", "dnspod", R"({"id":"AK3","contact_email":"ops@example.org"})",
                    "old-secret");
  AddLegacyProvider("mixed", "dnspod", R"({"contact_email":"ops@example.org","id":"x"})",
                    R"({"version":1,"access_id":"own","secret":"s"})");
  // "legacy" and "bare" are still in the table, so the migration must also pass over a converted
  // provider and one without a credential. The ID comes first in one config and last in the other,
  // and is dropped from both.
  ASSERT_EQ(Outcome(manager_->MigrateCredentials(kCtx)), "ok");
  EXPECT_EQ(Plaintext("old-cred"), R"({"version":1,"access_id":"AK3","secret":"old-secret"})");
  EXPECT_EQ(Plaintext("mixed-cred"), R"({"version":1,"access_id":"own","secret":"s"})");
  EXPECT_EQ(config_of("old"), kMailed);
  EXPECT_EQ(config_of("mixed"), kMailed);
}

}  // namespace
}  // namespace brivel::provider::service
