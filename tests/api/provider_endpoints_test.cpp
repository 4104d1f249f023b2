// Providers, zones and managed records over the API, on the real services;
// the DNS service behind them is the scripted fake provider.
#include <array>

#include "api/api_fixture.hpp"
#include "api/server.hpp"
#include "domain/wanip/config.hpp"
#include "service/ddns/service.hpp"
#include "service/dnszone/service.hpp"
#include "service/loader/loader.hpp"
#include "service/nodepublication/service.hpp"
#include "service/provider/service.hpp"
#include "service/reconcile/engine.hpp"
#include "service/reconcile/preview.hpp"
#include "store/credential/credential.hpp"
#include "store/repository/ddns_record_store.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/node_publication_store.hpp"
#include "store/repository/node_store.hpp"
#include "store/repository/provider_store.hpp"
#include "store/repository/public_address_store.hpp"
#include "store/repository/reconcile_store.hpp"
#include "store/repository/source_store.hpp"
#include "store/repository/zone_store.hpp"
#include "support/fake_provider.hpp"

namespace brivel::api {
namespace {

using namespace brivel::api::testing;
using nlohmann::json;

// Runs provider, zone and managed record requests against a server built from real stores and
// services on the test database, with a fake factory standing in for the DNS providers.
// AddServices wires the pieces and keeps handles to those the tests drive directly, so a test can
// change state behind the API and then watch the API react. The order of calls matters: sign-in
// fills session_, CreateProviderAndZone uses it and fills provider_id_ and zone_id_, and
// CreateManagedDDNSRecord needs zone_id_ and fills ddns_id_. Tests then compare the answers with
// database rows, the fake's records and the audit trail.
class ProviderEndpointsTest : public ApiTest {
 protected:
  // Builds the stores first, then the services that use them, and hands both to the server through
  // pieces and deps. A failed ASSERT returns from this method only, leaving the later pieces and
  // members unset, so engine_ can still be null in TearDown.
  void AddServices(Dependencies& deps, ServicePieces& pieces) override {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto vault = credential::NewStore(db_, key, &clock_);
    ASSERT_TRUE(vault);
    // One zone store serves the provider, zone, publication and DDNS managers as well as the
    // loader, preview and engine, so they all work on the same zones.
    auto zone_store = *repository::ZoneStore::New(db_);
    auto providers = provider::service::Manager::New(
        factory_, *vault, *repository::ProviderStore::New(db_), zone_store, clock_env_);
    ASSERT_TRUE(providers);
    auto zones = dnszone::service::Manager::New(factory_, zone_store, clock_env_);
    ASSERT_TRUE(zones);
    managed_ = *repository::ManagedRecordStore::New(db_);
    runs_ = *repository::ReconcileStore::New(db_);
    auto nodes = *repository::NodeStore::New(db_, clock_);
    auto publications = nodepublication::service::Manager::New(
        nodes, *repository::NodePublicationStore::New(db_, clock_), zone_store, clock_env_, kGrace);
    ASSERT_TRUE(publications);
    auto ddns = ddns::service::Manager::New(ddns::service::Deps{
        .records = *repository::DDNSRecordStore::New(db_, clock_),
        .snapshots = *repository::PublicAddressSnapshotStore::New(db_, clock_),
        .sources = *repository::SourceStore::New(db_, clock_),
        .zones = zone_store,
        .env = &clock_env_,
        .providers = factory_,
        .managed = managed_,
        .grace = kGrace,
    });
    ASSERT_TRUE(ddns);
    ddns_ = *ddns;
    // Both kinds of record owners, node publications and DDNS records, feed the desired state that
    // the preview is built on. A new kind of owner would have to join this list to be part of it.
    auto desired = reconcile::DesiredStateService::New({*publications, ddns_});
    auto loader = dnsrecord::loader::Loader::New(factory_, managed_, zone_store);
    auto preview = reconcile::PreviewService::New(*loader, *desired, zone_store);
    auto recorder = audit::Recorder::New(*repository::AuditStore::New(db_), "local-admin", clock_);
    reconcile::EngineOptions options;
    options.grace_period = kGrace;
    // EngineDeps is filled by position, so the order must follow its declaration. managed_ appears
    // twice because the same store fills two of its slots.
    auto engine =
        reconcile::Engine::New(reconcile::EngineDeps{factory_, managed_, *preview, runs_,
                                                     zone_store, &clock_, *recorder, managed_},
                               options);
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = *engine;
    pieces.factory = factory_;
    pieces.nodes = nodes;
    pieces.providers = *providers;
    pieces.zones = *zones;
    pieces.managed_records = managed_;
    pieces.engine = engine_;
    pieces.reconcile = runs_;
    pieces.ddns = ddns_;
    pieces.publications = *publications;
    deps.safe_delete_grace = kGrace;
    // The server's own services, for calling shared operations directly.
    CompleteServices(db_, clock_, pieces, deps);
    // Copied last, after CompleteServices has had deps, so that a test can build a second Server
    // from the same dependencies as the running one.
    deps_ = deps;
  }

  void TearDown() override {
    // The engine goes down before the base fixture, because it works on stores over the database
    // that the base fixture provides. The check covers a test that ended before AddServices got as
    // far as the engine.
    if (engine_) engine_->Shutdown();
    ApiTest::TearDown();
  }

  // A Cloudflare provider and its zone "example.com", made over the API.
  void CreateProviderAndZone() {
    // Needs session_ to be signed in already. The ASSERTs here end only this helper, not the
    // calling test, which would carry on with empty IDs.
    Answer provider = Call("POST", "/api/v1/providers", &session_,
                           R"({"name":"edge","type":"cloudflare","api_token":"cf-secret-token",)"
                           R"("enabled":true})");
    ASSERT_EQ(provider.status, 201) << provider.body;
    provider_id_ = provider.Json()["id"];
    // The ID is not known until the provider has been created, so the fake can be registered under
    // it only at this point. It is in place before the zone is requested.
    factory_->Add(provider_id_, fake_);
    Answer zone = Call("POST", "/api/v1/zones", &session_,
                       json{{"provider_id", provider_id_},
                            {"name", "example.com"},
                            {"default_ttl", 300},
                            {"enabled", true}}
                           .dump());
    ASSERT_EQ(zone.status, 201) << zone.body;
    zone_id_ = zone.Json()["id"];
  }

  // A DDNS record "a.example.com" with one managed record "m1" at the fake.
  void CreateManagedDDNSRecord() {
    // Must run after CreateProviderAndZone, since the record goes into zone_id_. The source row is
    // inserted first because the DDNS record refers to it by the ID "wan".
    source::wanip::Config config;
    config.ipv4 = {.enabled = true, .api_urls = {"https://v4.example.net/"}};
    Exec(
        "INSERT INTO sources (id, name, type, config, enabled) VALUES ('wan', 'wan', 'wan-ip', ?, "
        "1)",
        {source::wanip::EncodeConfig(config)});
    auto record = ddns_->Create(kCtx, {.source_id = "wan",
                                       .zone_id = zone_id_,
                                       .record_name = "a",
                                       .record_type = "A",
                                       .ttl = 300,
                                       .enabled = true});
    ASSERT_TRUE(record) << record.error().Message();
    ddns_id_ = record->id;
    // The managed row ties "m1" to its owner by kind and owner ID. The fake is seeded with the
    // same record so that a forced delete has something to remove at the provider, not just a row
    // in the database.
    AddManagedRecord("m1", zone_id_, "ddns_record", ddns_id_);
    fake_->Seed("example.com", {.id = "m1",
                                .name = "a.example.com",
                                .type = "A",
                                .value = "192.0.2.1",
                                .ttl = 300,
                                .marker = ""});
  }

  // Returns the audit trail as one string of "action:resource" pairs in the order the rows were
  // inserted, for example "provider.create:provider,zone.change:zone". Setup, login, reconcile and
  // "dns." events are filtered out, so the tests compare only what the management requests record.
  // Comparing the whole string catches missing, extra and misplaced events alike.
  std::string AuditActions() {
    return Text(
        "SELECT group_concat(action || ':' || resource, ',') FROM "
        "(SELECT action, resource FROM audit_events WHERE action NOT IN ('admin.setup', 'login', "
        "'reconcile') AND action NOT LIKE 'dns.%' ORDER BY rowid)");
  }

  // The DDNS manager, the publication manager, the engine and the API all get this same value, so
  // the times the API reports match what the engine enforces. With 24 hours, a record stale since
  // 2026-05-01T10:00:00Z becomes eligible for deletion at 2026-05-02T10:00:00Z, which the record
  // listing test expects literally.
  static constexpr std::chrono::hours kGrace{24};
  // Shared with the services, so calling Add or FailNext on it from a test changes what the
  // running server meets next.
  std::shared_ptr<testsupport::FakeFactory> factory_ = std::make_shared<testsupport::FakeFactory>();
  std::shared_ptr<testsupport::FakeProvider> fake_ = std::make_shared<testsupport::FakeProvider>();
  std::shared_ptr<repository::ManagedRecordStore> managed_;
  std::shared_ptr<repository::ReconcileStore> runs_;
  // Tests call this manager directly to create and retire records. Such calls bypass the API
  // handlers and leave no entry in the trail that AuditActions returns.
  std::shared_ptr<ddns::service::Manager> ddns_;
  std::shared_ptr<reconcile::Engine> engine_;
  Dependencies deps_;  // what the server got, for calling shared operations directly
  // Each test assigns this after signing in and before calling the helpers, which send their
  // requests with it.
  Session session_;
  std::string provider_id_, zone_id_, ddns_id_;
};

// Sends a table of requests that must be refused and then checks that none of them left a row or
// an audit event behind.
TEST_F(ProviderEndpointsTest, Validation) {
  Start();
  SetUpAdministrator();
  session_ = SignIn();
  CreateProviderAndZone();
  const std::string zone = "/api/v1/zones/" + zone_id_;
  // An empty cause means that only the status is compared.
  struct Case {
    std::string method, path, body;
    int status;
    std::string cause;
  };
  // Provider types match exactly, so "Cloudflare" is refused although "cloudflare" works, and an
  // unknown member such as "token" makes the whole body invalid. The TTL must be a whole number in
  // range: "300" as a string, 1.5 and 99999999999999999999, which exceeds 64 bits, all fail. No
  // record "m1" exists in this test, yet acting on it without confirmation gives 400 and not 404,
  // which pins that confirm is checked before the record is looked up.
  const Case cases[] = {
      {"POST", "/api/v1/providers", R"({"name":"x","type":"Cloudflare","api_token":"t"})", 400,
       "unsupported DNS provider type"},
      {"POST", "/api/v1/providers", R"({"name":"x","type":"harlune","api_token":"t"})", 400,
       "unsupported DNS provider type"},
      {"POST", "/api/v1/providers", R"({"name":"x","type":"cloudflare"})", 400,
       "provider name and API token are required"},
      {"POST", "/api/v1/providers", R"({"name":"x","type":"cloudflare","token":"t"})", 400,
       "invalid request body"},
      {"PATCH", "/api/v1/providers/" + provider_id_, R"({"enabled":"yes"})", 400,
       "invalid request body"},
      {"POST", "/api/v1/providers",
       R"({"name":"x","type":"dnspod","id":"1","api_token":"t","contact_email":"ops"})", 400,
       "contact e-mail must be one local part, \"@\" and a domain"},
      {"POST", "/api/v1/providers",
       R"({"name":"x","type":"cloudflare","api_token":"t","contact_email":"ops@example.org"})", 400,
       "contact e-mail is only supported by dnspod providers"},
      {"PATCH", "/api/v1/providers/" + provider_id_, R"({"contact_email":"ops@example.org"})", 400,
       "contact e-mail is only supported by dnspod providers"},
      {"PATCH", "/api/v1/providers/" + provider_id_, R"({"contact_email":5})", 400,
       "invalid request body"},
      {"GET", "/api/v1/providers/missing", "", 404, ""},
      {"DELETE", "/api/v1/providers/" + provider_id_ + "?cascade=%zz", "", 400,
       "invalid query string"},
      {"DELETE", "/api/v1/providers/" + provider_id_, "", 409, ""},  // it has a zone
      {"POST", "/api/v1/zones",
       R"({"default_ttl":99999999999999999999,"name":"other.com","provider_id":")" + provider_id_ +
           "\"}",
       400, "invalid request body"},
      {"POST", "/api/v1/zones",
       json{{"provider_id", provider_id_}, {"name", "other.com"}, {"default_ttl", "300"}}.dump(),
       400, "invalid request body"},
      {"PATCH", zone, R"({"default_ttl":1.5})", 400, "invalid request body"},
      {"GET", "/api/v1/zones/missing/managed-records", "", 404, ""},
      {"POST", zone + "/managed-records/m1/force-delete", "{}", 400, "confirm must be true"},
      {"POST", zone + "/managed-records/m1/restore", R"({"confirm":false})", 400,
       "confirm must be true"},
      {"POST", zone + "/managed-records/missing/restore", R"({"confirm":true})", 404, ""},
  };
  for (const Case& c : cases) {
    // Names the request in any failure message, since all cases share the same expectations below.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Answer a = Call(c.method, c.path, &session_, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.cause.empty()) {
      EXPECT_EQ(a.Cause(), c.cause);
    }
  }
  // The one provider and one zone are those from CreateProviderAndZone. These counts must come
  // before the next request, which adds one of each.
  EXPECT_EQ(Count("SELECT count(*) FROM dns_providers"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM dns_zones"), 1);

  // A registrar-group provider comes with its zone, and both are audited.
  Answer brand = Call("POST", "/api/v1/providers", &session_,
                      R"({"name":"brand","type":"kitrel","id":"inst-1","api_token":"k-secret",)"
                      R"("domain":"example.org","enabled":true})");
  ASSERT_EQ(brand.status, 201) << brand.body;
  ASSERT_TRUE(brand.Json().contains("created_zone"));
  EXPECT_EQ(brand.Json()["created_zone"]["name"], "example.org");
  // The first pair comes from CreateProviderAndZone and the second from the request above. The
  // refused requests in between add nothing.
  EXPECT_EQ(AuditActions(),
            "provider.create:provider,zone.change:zone,provider.create:provider,zone.change:zone");
}

// The registered types in the form's order, each with what the form and API
// clients need; a few are pinned whole.
TEST_F(ProviderEndpointsTest, ProviderTypes) {
  Start();
  SetUpAdministrator();
  session_ = SignIn();
  Answer a = Call("GET", "/api/v1/provider-types", &session_);
  ASSERT_EQ(a.status, 200) << a.body;
  const json body = a.Json();
  const json& types = body.at("provider_types");
  std::vector<std::string> keys;
  for (const json& t : types) keys.push_back(t["key"]);
  // The order is part of what is checked, and the indexes used below rely on it: 0 is cloudflare,
  // 2 dnspod, 6 cloudns, 9 spaceship and 10 kitrel. Inserting a type earlier in the list means
  // updating those indexes too.
  EXPECT_EQ(keys, (std::vector<std::string>{"cloudflare", "alidns", "dnspod", "tencentcloud",
                                            "huawei", "baidu", "cloudns", "godaddy", "porkbun",
                                            "spaceship", "kitrel", "mondaro", "vospera"}));
  // Credential fields keep the names "api_token" and "id" for every type pinned here, and only the
  // label differs. Spaceship, for instance, shows "id" as cred.apiKey and "api_token" as
  // cred.secret.
  const auto secret = [](const char* label) {
    return json{{"name", "api_token"}, {"label_key", label}, {"secret", true}, {"required", true}};
  };
  const auto access_id = [](const char* label) {
    return json{{"name", "id"}, {"label_key", label}, {"secret", false}, {"required", true}};
  };
  // The parameters are json values so that nullptr can stand for a JSON null, meaning the type
  // reports no such limit. zero_becomes is left out here and added in the loop below.
  const auto rule = [](json minimum, json maximum, json above, json kept) {
    return json{{"minimum", minimum},
                {"maximum", maximum},
                {"above_maximum", above},
                {"steps", json::array()},
                {"kept_below_minimum", kept}};
  };
  struct Want {
    std::size_t index;
    json entry;
  };
  // In these nested braces a list turns into a JSON object only if each element is a pair that
  // starts with a string; otherwise it becomes an array. That is why the single contact_email
  // field of dnspod has one more pair of braces: they make an array holding one object.
  const Want wants[] = {
      {0,
       {{"key", "cloudflare"},
        {"display_name", "Cloudflare"},
        {"credential_fields", {secret("cred.apiToken")}},
        {"provider_fields", json::array()},
        {"default_ttl", 1},
        {"ttl_rule", rule(60, 86400, "refused", 1)},
        {"stores_marker", true},
        {"default_api_base", "https://api.cloudflare.com/client/v4"},
        {"requires_zone", false}}},
      {2,
       {{"key", "dnspod"},
        {"display_name", "DNSPod"},
        {"credential_fields", {access_id("cred.loginId"), secret("cred.apiToken")}},
        {"provider_fields",
         {{{"name", "contact_email"},
           {"label_key", "providers.contactEmail"},
           {"secret", false},
           {"required", false}}}},
        {"default_ttl", 600},
        {"ttl_rule", rule(nullptr, nullptr, nullptr, nullptr)},
        {"stores_marker", true},
        {"default_api_base", "https://dnsapi.cn"},
        {"requires_zone", false}}},
      {9,
       {{"key", "spaceship"},
        {"display_name", "Spaceship"},
        {"credential_fields", {access_id("cred.apiKey"), secret("cred.secret")}},
        {"provider_fields", json::array()},
        {"default_ttl", 600},
        {"ttl_rule", rule(60, 3600, "lowered", nullptr)},
        {"stores_marker", false},
        {"default_api_base", "https://spaceship.dev/api/v1"},
        {"requires_zone", false}}},
      {10,
       {{"key", "kitrel"},
        {"display_name", "Kitrel"},
        {"credential_fields", {access_id("cred.instanceId"), secret("cred.secret")}},
        {"provider_fields", json::array()},
        {"default_ttl", 600},
        {"ttl_rule", rule(nullptr, nullptr, nullptr, nullptr)},
        {"stores_marker", true},
        {"default_api_base", ""},
        {"requires_zone", true}}},
  };
  for (const Want& w : wants) {
    json want = w.entry;
    // The replacement for a zero TTL must equal the type's default_ttl, so it is derived instead
    // of being repeated in each entry: 1 for cloudflare, 600 for dnspod.
    want["ttl_rule"]["zero_becomes"] = want["default_ttl"];
    EXPECT_EQ(types.at(w.index), want) << types.at(w.index).dump();
  }
  EXPECT_EQ(types.at(6)["ttl_rule"]["steps"].size(), 13U);  // cloudns: the TTLs it accepts
}

TEST_F(ProviderEndpointsTest, ProvidersZonesAndManagedRecords) {
  Start();
  SetUpAdministrator();
  session_ = SignIn();
  // Both tokens this test sends are registered here for ExpectNoSecretsLogged at its end. A
  // further token used in the test would have to be added as well.
  secrets_.push_back("cf-secret-token");
  secrets_.push_back("new-secret-token");
  CreateProviderAndZone();

  Answer list = Call("GET", "/api/v1/providers", &session_);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Json()["providers"].size(), 1u);
  // The view is compared as a whole, so an extra member fails the test just as a missing one does.
  // An unset contact_email, for example, must not show up as an empty string.
  const json expected_view = {{"id", provider_id_},
                              {"name", "edge"},
                              {"type", "cloudflare"},
                              {"enabled", true},
                              {"credential_configured", true}};
  EXPECT_EQ(list.Json()["providers"][0], expected_view);
  EXPECT_EQ(list.body.find("cf-secret-token"), std::string::npos);
  EXPECT_EQ(Call("POST", "/api/v1/providers/" + provider_id_ + "/test", &session_).Json()["status"],
            "ok");
  // An outside failure during the test reaches the client in the detail.
  factory_->FailNext(provider_id_,
                     apperror::WithUpstream(apperror::New(apperror::kPermanentProvider,
                                                          "cloudflare rejected the token"),
                                            "cloudflare", 403, "ray-1", "forbidden"));
  Answer failed_test = Call("POST", "/api/v1/providers/" + provider_id_ + "/test", &session_);
  // The API answers 502 because the failure lies behind it, while the provider's own 403 is kept
  // in the detail.
  EXPECT_EQ(failed_test.status, 502);
  EXPECT_EQ(failed_test.Json()["error"]["detail"]["upstream"]["http_status"], 403);

  // Only `enabled` sent: one event; a token sent: the credential's first.
  Answer patched =
      Call("PATCH", "/api/v1/providers/" + provider_id_, &session_, R"({"enabled":false})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.Json()["enabled"], false);
  ASSERT_EQ(Call("PATCH", "/api/v1/providers/" + provider_id_, &session_,
                 R"({"api_token":"new-secret-token","enabled":true})")
                .status,
            200);
  EXPECT_EQ(Call("PATCH", "/api/v1/zones/" + zone_id_, &session_, R"({"default_ttl":600})")
                .Json()["default_ttl"],
            600);
  Answer zones = Call("GET", "/api/v1/zones", &session_);
  EXPECT_EQ(zones.Json()["zones"][0]["name"], "example.com");

  // A managed record whose owner went stale lists its Safe Delete times.
  CreateManagedDDNSRecord();
  // Sets the mark directly in the database to get a fixed time. The owner itself has not been
  // retired at this point, which is why the listing below has can_restore false while
  // can_force_delete is already true.
  Exec("UPDATE managed_dns_records SET stale_at = '2026-05-01T10:00:00Z'");
  Answer records = Call("GET", "/api/v1/zones/" + zone_id_ + "/managed-records", &session_);
  ASSERT_EQ(records.status, 200) << records.body;
  ASSERT_EQ(records.Json()["records"].size(), 1u);
  // Both sides are dumped from parsed JSON, which sorts the keys, so the order of members in the
  // literal does not matter.
  EXPECT_EQ(records.Json()["records"][0].dump(),
            json::parse(R"({"id":"m1","name":"a.example.com","type":"A","value":"192.0.2.1",)"
                        R"("last_applied_at":null,"last_seen_at":null,)"
                        R"("stale_at":"2026-05-01T10:00:00Z","pending_delete_at":null,)"
                        R"("delete_eligible_at":"2026-05-02T10:00:00Z",)"
                        R"("deletion_requested_at":null,"can_restore":false,)"
                        R"("can_force_delete":true})")
                .dump());

  // Restore brings the retired owner back and clears the record's marks.
  ASSERT_TRUE(ddns_->Retire(kCtx, ddns_id_));
  // Adds a recorded failure for the owner, so that the restore has a row to clear. Without it the
  // zero count of mutation_terminal_failures below would prove nothing.
  AddTerminalFailure("ddns_record", ddns_id_);
  const std::string record_path = "/api/v1/zones/" + zone_id_ + "/managed-records/m1";
  Answer restored = Call("POST", record_path + "/restore", &session_, R"({"confirm":true})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.Json().dump(), R"({"id":"m1","status":"restored"})");
  EXPECT_EQ(Count("SELECT count(*) FROM ddns_records WHERE retired_at IS NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM managed_dns_records WHERE stale_at IS NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM mutation_terminal_failures"), 0);

  // Force-delete removes it at the provider now.
  ASSERT_TRUE(ddns_->Retire(kCtx, ddns_id_));
  // The restore above made the owner active again, so it is retired a second time before the
  // forced delete.
  Answer forced = Call("POST", record_path + "/force-delete", &session_, R"({"confirm":true})");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(forced.Json()["deleted_count"], 1);
  EXPECT_EQ(fake_->Records("example.com").size(), 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM managed_dns_records"), 0);

  // The delete preview counts what a cascade removes; "TRUE" is no cascade.
  Answer preview = Call("GET", "/api/v1/providers/" + provider_id_ + "/delete-preview", &session_);
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.Json()["zones"], 1);
  // The DDNS record still counts: the forced delete removed the managed row and the record at the
  // fake, but not the retired owner.
  EXPECT_EQ(preview.Json()["ddns_records"], 1);
  // Only the exact value "true" cascades. With "TRUE" the existing zone blocks the delete as if
  // the parameter were absent, and the provider is still there for the next request.
  EXPECT_EQ(Call("DELETE", "/api/v1/providers/" + provider_id_ + "?cascade=TRUE", &session_).status,
            409);
  Answer deleted = Call("DELETE", "/api/v1/providers/" + provider_id_ + "?cascade=true", &session_);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.Json().dump(), R"({"deleted":true})");
  EXPECT_EQ(Count("SELECT count(*) FROM dns_zones"), 0);

  // In order: the two creations, the PATCH of enabled, the credential and provider events of the
  // token PATCH, the zone's TTL, the restore and the delete. The cascade adds no event of its own
  // for the zone it removes, and the connection tests and the forced delete add nothing that this
  // query keeps.
  EXPECT_EQ(AuditActions(),
            "provider.create:provider,zone.change:zone,provider.update:provider,"
            "credential.update:credential,provider.update:provider,zone.change:zone,"
            "ddns_record.change:ddns_record,provider.delete:provider");
  ExpectNoSecretsLogged();
}

// A DNSPod provider's contact e-mail is part of its view, left out when
// empty; an empty one in a PATCH clears it.
TEST_F(ProviderEndpointsTest, DnspodContactEmail) {
  Start();
  SetUpAdministrator();
  session_ = SignIn();
  Answer created = Call("POST", "/api/v1/providers", &session_,
                        R"({"name":"pod","type":"dnspod","id":"12345","api_token":"tok",)"
                        R"("contact_email":" ops@example.org ","enabled":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.Json()["id"];
  // The address was sent with a blank on either side and must come back trimmed. Searching the raw
  // body also pins its place as the last member.
  EXPECT_NE(created.body.find(R"("credential_configured":true,"contact_email":"ops@example.org"})"),
            std::string::npos)
      << created.body;
  EXPECT_EQ(Call("GET", "/api/v1/providers/" + id, &session_).Json()["contact_email"],
            "ops@example.org");

  // A PATCH that does not mention contact_email must leave it alone; only an explicit empty
  // string, as in the next request, removes it.
  Answer renamed = Call("PATCH", "/api/v1/providers/" + id, &session_, R"({"name":"pod-2"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Json()["contact_email"], "ops@example.org");
  Answer cleared = Call("PATCH", "/api/v1/providers/" + id, &session_, R"({"contact_email":""})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(cleared.Json().contains("contact_email")) << cleared.body;
  // Clearing removes the member from the stored configuration instead of keeping it with an empty
  // value.
  EXPECT_EQ(Text("SELECT config FROM dns_providers WHERE id = ?", {id}), "{}");
}

// The rows in mutation_terminal_failures are the gates: recorded failures that a successful change
// to the provider or its zones clears. This test uses two zones of one provider to show that the
// clearing covers the provider, not just the zone being deleted.
TEST_F(ProviderEndpointsTest, ZoneDeleteOpensTheProvidersGates) {
  Start();
  SetUpAdministrator();
  session_ = SignIn();
  CreateProviderAndZone();
  Answer other = Call("POST", "/api/v1/zones", &session_,
                      json{{"provider_id", provider_id_}, {"name", "example.net"}}.dump());
  ASSERT_EQ(other.status, 201) << other.body;
  CreateManagedDDNSRecord();
  AddTerminalFailure("ddns_record", ddns_id_);
  // The record lives in example.com; deleting example.net clears the
  // provider's gates all the same.
  ASSERT_EQ(
      Call("DELETE", "/api/v1/zones/" + other.Json()["id"].get<std::string>(), &session_).status,
      200);
  EXPECT_EQ(Count("SELECT count(*) FROM mutation_terminal_failures"), 0);
}

// A change that was stored stands, and is audited, even when clearing the
// gates afterwards fails; the answer says so.
TEST_F(ProviderEndpointsTest, GateClearingFailsAfterTheStoredChange) {
  // Blocks the clearing with a database trigger, then sends two requests that each store a change
  // first and clear afterwards.
  Start();
  SetUpAdministrator();
  session_ = SignIn();
  CreateProviderAndZone();
  CreateManagedDDNSRecord();
  // The trigger below fires once per deleted row, so without an existing row the clearing would
  // match nothing and succeed.
  AddTerminalFailure("ddns_record", ddns_id_);
  Exec(
      "CREATE TRIGGER gate_store_down BEFORE DELETE ON mutation_terminal_failures "
      "BEGIN SELECT RAISE(ABORT, 'gate store is down'); END");

  Answer patched =
      Call("PATCH", "/api/v1/providers/" + provider_id_, &session_, R"({"name":"renamed"})");
  EXPECT_EQ(patched.status, 500);
  EXPECT_EQ(patched.Code(), "INTERNAL_ERROR");
  EXPECT_TRUE(patched.Cause().starts_with(
      "DNS provider was updated, but its reconcile failure gates were not cleared: "))
      << patched.Cause();
  EXPECT_NE(patched.Cause().find("gate store is down"), std::string::npos);
  // The new name is stored despite the 500, so a client that gets this answer must not assume that
  // nothing changed.
  EXPECT_EQ(Text("SELECT name FROM dns_providers"), "renamed");

  // Gives the restore a retired owner to bring back. The change goes straight to the manager and
  // so adds neither an audit event nor a logged API error to the counts below.
  ASSERT_TRUE(ddns_->Retire(kCtx, ddns_id_));
  Answer restored = Call("POST", "/api/v1/zones/" + zone_id_ + "/managed-records/m1/restore",
                         &session_, R"({"confirm":true})");
  EXPECT_EQ(restored.status, 500);
  EXPECT_TRUE(restored.Cause().starts_with(
      "DNS record owner was restored, but its reconcile failure gate was not cleared: "))
      << restored.Cause();
  EXPECT_EQ(Count("SELECT count(*) FROM ddns_records WHERE retired_at IS NULL"), 1);

  // Both changes are audited although their requests answered 500, because the changes themselves
  // took effect.
  EXPECT_EQ(AuditActions(),
            "provider.create:provider,zone.change:zone,provider.update:provider,"
            "ddns_record.change:ddns_record");
  const auto errors = app_log_->With("API request stored a change but a later step failed");
  // One entry for the PATCH and one for the restore.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].level, static_cast<int>(platform::LogLevel::Error));
  // The trigger aborted both attempts, so the recorded failure is still in place.
  EXPECT_EQ(Count("SELECT count(*) FROM mutation_terminal_failures"), 1);
}

// The owner routes' shared operation: every managed record of the owner in
// its zone, one forced run each.
TEST_F(ProviderEndpointsTest, ForceDeleteOwnerManagedRecords) {
  Start();
  SetUpAdministrator();
  session_ = SignIn();
  CreateProviderAndZone();
  CreateManagedDDNSRecord();
  ASSERT_TRUE(ddns_->Retire(kCtx, ddns_id_));
  // The operation is called as a function here, not through a route, so it needs a Server of its
  // own. That one shares the services and database of the running server through deps_.
  const Server server(deps_);
  // No request passes through the session handling here, so the session value is put into the
  // context by hand.
  const Context ctx = platform::WithValue<SessionKey>(kCtx, "session");
  const auto call = [&](std::string_view kind, std::string_view id) {
    ServerResponse r = ForceDeleteOwnerManagedRecords(server, ctx, kind, id, zone_id_);
    return std::pair{r.status, json::parse(r.body)};
  };
  auto [status, body] = call("ddns_record", ddns_id_);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["status"], "deleted");
  EXPECT_EQ(body["deleted_count"], 1);
  ASSERT_EQ(body["run_ids"].size(), 1u);
  // The returned ID must belong to a stored run, so that a client can look up what the forced
  // delete did.
  EXPECT_EQ(Count("SELECT count(*) FROM reconcile_runs WHERE id = ?",
                  {body["run_ids"][0].get<std::string>()}),
            1);
  EXPECT_EQ(fake_->Records("example.com").size(), 0u);

  // Repeating the call is not an error: with no managed record left for the owner it answers 200,
  // starts no run and reports "already_absent".
  auto [again_status, again] = call("ddns_record", ddns_id_);
  EXPECT_EQ(again_status, 200);
  EXPECT_EQ(again.dump(), R"({"deleted_count":0,"run_ids":[],"status":"already_absent"})");
  // The owner ID is a real one, so only the kind can be the reason for the refusal.
  auto [bad_status, bad] = call("router", ddns_id_);
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad["error"]["detail"]["cause"], "unsupported DNS owner kind \"router\"");
}

}  // namespace
}  // namespace brivel::api
