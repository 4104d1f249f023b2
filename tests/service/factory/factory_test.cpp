#include "service/factory/factory.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apperror/apperror.hpp"
#include "platform/core/clock.hpp"
#include "platform/encoding/url.hpp"
#include "store/database/database.hpp"
#include "store/database/migrate.hpp"
#include "support/fake_http_transport.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "upstream/dns/cloudflare/cloudflare.hpp"

namespace brivel::provider::factory {
namespace {

using platform::Result;

const platform::Context kCtx = platform::Context::Background();

// "<kind>|<message>" of a failure (kind "-" for a plain error), or "ok".
template <typename T>
std::string Outcome(const Result<T>& r) {
  if (r) return "ok";
  return r.error().Kind().value_or("-") + "|" + r.error().Message();
}

using testsupport::LogCapture;
const auto AttrTexts = LogCapture::AttrTexts;

std::array<std::uint8_t, 32> Key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return key;
}

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(kCtx, dir_.File("brivel.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(database::Migrate(kCtx, db_.get()));
    auto vault = credential::NewStore(db_, Key(7), &platform::RealClock());
    ASSERT_TRUE(vault) << vault.error().Message();
    vault_ = *vault;
    auto providers = repository::ProviderStore::New(db_);
    ASSERT_TRUE(providers) << providers.error().Message();
    providers_ = *providers;
    http_ = std::make_shared<testsupport::FakeHttpTransport>();
    http_->SetDefault([](const platform::HttpRequest&) -> Result<platform::HttpResponse> {
      platform::HttpResponse response;
      response.status = 200;
      response.body = R"({"success":true,"errors":[],"result":[]})";
      return response;
    });
  }

  // A factory with the fake transport, a recording logger and a wipe
  // observer that keeps a copy of what the buffer held after the wipe.
  std::shared_ptr<Factory> NewFactory(std::map<std::string, std::string> endpoints = {}) {
    Options options;
    options.endpoints = std::move(endpoints);
    options.version = "v9.9.9";
    options.plaintext_wiped = [this](std::span<const std::uint8_t> buffer) {
      wiped_.emplace_back(buffer.begin(), buffer.end());
    };
    options.logger = platform::Logger(log_, clock_);
    auto factory = Factory::New(vault_, providers_, clock_, http_, std::move(options));
    EXPECT_TRUE(factory) << factory.error().Message();
    return *factory;
  }

  void SaveCredential(const std::string& id, std::string_view plaintext) {
    ASSERT_TRUE(vault_->Save(kCtx, *db_, id, plaintext));
  }

  // A row written directly, so that rows the store would refuse (unknown
  // type, enabled without credential) can be read back.
  void InsertProvider(const std::string& id, std::string_view type, std::string_view credential_id,
                      std::string_view config = "{}", bool enabled = true) {
    std::optional<std::string> credential;
    if (!credential_id.empty()) credential = std::string(credential_id);
    auto r = db_->Exec(kCtx,
                       "INSERT INTO dns_providers (id, name, type, credential_id, config, enabled) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       {id, "name-" + id, type, credential, config, enabled});
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Calls TestConnection on the adapter and returns the one request sent.
  platform::HttpRequest SentByTestConnection(::brivel::provider::Provider& adapter) {
    http_->ClearRequests();
    EXPECT_TRUE(adapter.TestConnection(kCtx));
    const auto requests = http_->Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? platform::HttpRequest{} : requests.front();
  }

  testsupport::TempDir dir_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<credential::Store> vault_;
  std::shared_ptr<repository::ProviderStore> providers_;
  std::shared_ptr<testsupport::FakeHttpTransport> http_;
  platform::FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::vector<std::vector<std::uint8_t>> wiped_;
};

bool AllZero(const std::vector<std::uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(FactoryNew, RefusesMissingStores) {
  testsupport::TempDir dir;
  auto db = database::Open(kCtx, dir.File("brivel.db"));
  ASSERT_TRUE(db);
  auto vault = credential::NewStore(*db, Key(1), &platform::RealClock());
  auto providers = repository::ProviderStore::New(*db);
  ASSERT_TRUE(vault && providers);

  EXPECT_EQ(Outcome(Factory::New(nullptr, *providers, platform::RealClock())),
            "-|provider factory dependencies are missing");
  EXPECT_EQ(Outcome(Factory::New(*vault, nullptr, platform::RealClock())),
            "-|provider factory dependencies are missing");
  // Without a client the factory makes its own.
  EXPECT_EQ(Outcome(Factory::New(*vault, *providers, platform::RealClock())), "ok");
}

TEST_F(FactoryTest, BuildsCloudflareFromVersionedAndLegacyCredentials) {
  struct Case {
    std::string name;
    std::string blob;
    std::string config;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"versioned", R"({"version":1,"secret":"cf-token-versioned"})", "{}", "cf-token-versioned"},
      // A versioned blob may carry an access ID; Cloudflare ignores it.
      {"versioned with id", R"({"version":1,"access_id":"x","secret":" tok "})", "{}", " tok "},
      // Legacy: the whole plaintext is the token, the config's id is not needed.
      {"legacy", "legacy-token-0123456789", R"({"id":"unused"})", "legacy-token-0123456789"},
      {"legacy short", "short", "{}", "short"},
  };
  auto factory = NewFactory();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    SaveCredential("c-" + id, c.blob);
    InsertProvider(id, "cloudflare", "c-" + id, c.config);
    log_->Clear();
    wiped_.clear();

    auto adapter = factory->Provider(kCtx, id);
    ASSERT_TRUE(adapter) << adapter.error().Message();
    const platform::HttpRequest sent = SentByTestConnection(**adapter);
    EXPECT_EQ(sent.url, "https://api.cloudflare.com/client/v4/zones?per_page=5");
    EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer " + c.token);

    ASSERT_EQ(wiped_.size(), 1u);
    EXPECT_EQ(wiped_[0].size(), c.blob.size());
    EXPECT_TRUE(AllZero(wiped_[0]));

    const auto records = log_->Records();
    ASSERT_EQ(records.size(), 2u);
    const std::vector<std::string> attrs = {"provider_id=" + id, "provider_type=cloudflare",
                                            "operation=provider.create"};
    EXPECT_EQ(records[0].message, "provider adapter requested");
    EXPECT_EQ(records[0].level, static_cast<int>(platform::LogLevel::Debug));
    EXPECT_EQ(AttrTexts(records[0]), attrs);
    EXPECT_EQ(records[1].message, "provider adapter created");
    EXPECT_EQ(records[1].level, static_cast<int>(platform::LogLevel::Debug));
    EXPECT_EQ(AttrTexts(records[1]), attrs);
  }
}

TEST_F(FactoryTest, BuildsKeyAndSecretAdaptersWithTheirDefaultBases) {
  struct Case {
    std::string type;
    std::string blob;
    std::string config;
    std::string answer;  // what the service's connection test answers
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"godaddy",
       R"({"version":1,"access_id":"gd-key","secret":"gd-secret"})",
       "{}",
       "[]",
       "https://api.godaddy.com/v1/domains?limit=1",
       {{"Authorization", "sso-key gd-key:gd-secret"}}},
      {"godaddy",
       "legacy-secret",
       R"({"id":"gd-legacy"})",
       "[]",
       "https://api.godaddy.com/v1/domains?limit=1",
       {{"Authorization", "sso-key gd-legacy:legacy-secret"}}},
      {"spaceship",
       R"({"version":1,"access_id":"ss-key","secret":"ss-secret"})",
       "{}",
       R"({"items":[],"total":0})",
       "https://spaceship.dev/api/v1/domains?skip=0&take=1",
       {{"X-API-Key", "ss-key"}, {"X-API-Secret", "ss-secret"}}},
  };
  auto factory = NewFactory();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.blob);
    const std::string id = "p" + std::to_string(++n);
    SaveCredential("c-" + id, c.blob);
    InsertProvider(id, c.type, "c-" + id, c.config);
    http_->SetDefault([&c](const platform::HttpRequest&) -> Result<platform::HttpResponse> {
      platform::HttpResponse response;
      response.status = 200;
      response.body = c.answer;
      return response;
    });

    auto adapter = factory->Provider(kCtx, id);
    ASSERT_TRUE(adapter) << adapter.error().Message();
    EXPECT_FALSE((*adapter)->KeepsMarkers());
    const platform::HttpRequest sent = SentByTestConnection(**adapter);
    EXPECT_EQ(sent.url, c.url);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(sent.headers.Get(name), value) << name;
  }
}

// DNSPod names the factory's version and the contact e-mail of the row's
// config (the default without one) in its User-Agent; a legacy config holds
// the access ID beside the e-mail.
TEST_F(FactoryTest, DnspodNamesTheVersionAndTheRowsContactEmail) {
  struct Case {
    std::string blob;
    std::string config;
    std::string login_token;
    std::string user_agent;
  };
  const std::vector<Case> cases = {
      {R"({"version":1,"access_id":"12345","secret":"tok"})", "{}", "12345,tok",
       "Brivel/v9.9.9 (brivel@brivel.dev)"},
      {R"({"version":1,"access_id":"12345","secret":"tok"})",
       R"({"contact_email":"ops@example.org"})", "12345,tok", "Brivel/v9.9.9 (ops@example.org)"},
      {"legacy-tok", R"({"id":"777","contact_email":"ops@example.org"})", "777,legacy-tok",
       "Brivel/v9.9.9 (ops@example.org)"},
  };
  auto factory = NewFactory();
  http_->SetDefault([](const platform::HttpRequest&) -> Result<platform::HttpResponse> {
    platform::HttpResponse response;
    response.status = 200;
    response.body = R"({"status":{"code":"1","message":"ok"}})";
    return response;
  });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const std::string id = "p" + std::to_string(++n);
    SaveCredential("c-" + id, c.blob);
    InsertProvider(id, "dnspod", "c-" + id, c.config);
    auto adapter = factory->Provider(kCtx, id);
    ASSERT_TRUE(adapter) << adapter.error().Message();
    const platform::HttpRequest sent = SentByTestConnection(**adapter);
    EXPECT_EQ(sent.url, "https://dnsapi.cn/User.Detail");
    EXPECT_EQ(sent.headers.Get("User-Agent"), c.user_agent);
    EXPECT_NE(sent.body.find("login_token=" + platform::QueryEscape(c.login_token)),
              std::string::npos)
        << sent.body;
  }
}

TEST_F(FactoryTest, EveryCallReadsTheRowAndCredentialAgain) {
  auto factory = NewFactory();
  SaveCredential("c1", R"({"version":1,"secret":"first"})");
  InsertProvider("p1", "cloudflare", "c1");
  auto first = factory->Provider(kCtx, "p1");
  ASSERT_TRUE(first);

  SaveCredential("c1", R"({"version":1,"secret":"second"})");
  auto second = factory->Provider(kCtx, "p1");
  ASSERT_TRUE(second);
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(SentByTestConnection(**first).headers.Get("Authorization"), "Bearer first");
  EXPECT_EQ(SentByTestConnection(**second).headers.Get("Authorization"), "Bearer second");

  ASSERT_TRUE(db_->Exec(kCtx, "UPDATE dns_providers SET enabled = 0 WHERE id = 'p1'"));
  EXPECT_EQ(Outcome(factory->Provider(kCtx, "p1")),
            "conflict|conflict error: DNS provider is not enabled");
}

TEST_F(FactoryTest, EndpointOverrides) {
  EXPECT_EQ(NewFactory()->ApiBase("cloudflare"), "https://api.cloudflare.com/client/v4");
  SaveCredential("c1", R"({"version":1,"secret":"tok"})");
  InsertProvider("p1", "cloudflare", "c1");

  auto factory = NewFactory({{"cloudflare", "http://127.0.0.1:8443/gw/client/v4"},
                             {"porkbun", "https://porkbun.gateway.example"}});
  EXPECT_EQ(factory->ApiBase("porkbun"), "https://porkbun.gateway.example");
  EXPECT_EQ(factory->ApiBase("kitrel"), "");
  auto adapter = factory->Provider(kCtx, "p1");
  ASSERT_TRUE(adapter) << adapter.error().Message();
  EXPECT_EQ(SentByTestConnection(**adapter).url,
            "http://127.0.0.1:8443/gw/client/v4/zones?per_page=5");

  // A base the adapter refuses is a plain error naming the type; the buffer
  // is still wiped.
  wiped_.clear();
  auto bad = NewFactory({{"cloudflare", "not a url"}})->Provider(kCtx, "p1");
  EXPECT_EQ(Outcome(bad), "-|create cloudflare provider: invalid Cloudflare API URL \"not a url\"");
  ASSERT_EQ(wiped_.size(), 1u);
  EXPECT_TRUE(AllZero(wiped_[0]));
}

TEST_F(FactoryTest, Failures) {
  // A credential encrypted under another master key: any attempt to load it
  // fails, which proves that the cases that must not touch the vault don't.
  auto other_vault = credential::NewStore(db_, Key(9), &platform::RealClock());
  ASSERT_TRUE(other_vault);
  ASSERT_TRUE((*other_vault)->Save(kCtx, *db_, "foreign", std::string_view("secret")));
  auto vault_error = vault_->Load(kCtx, "foreign");
  ASSERT_FALSE(vault_error);

  struct Case {
    std::string name;
    std::string type;
    std::string blob;  // empty: the provider uses the foreign credential
    std::string config;
    bool enabled;
    bool without_credential;
    std::string outcome;
    bool vault_read;  // the plaintext was loaded (and must have been wiped)
  };
  const std::string kVersioned = R"({"version":1,"secret":"s3cret-value"})";
  const std::string kNotEnabled = "conflict|conflict error: DNS provider is not enabled";
  const std::string kNotAvailable =
      "conflict|conflict error: DNS provider adapter is not available";
  const std::vector<Case> cases = {
      {"disabled", "cloudflare", "", "{}", false, false, kNotEnabled, false},
      {"enabled without credential", "cloudflare", "", "{}", true, true, kNotEnabled, false},
      {"vault error passes through", "cloudflare", "", "{}", true, false, Outcome(vault_error),
       false},
      {"unsupported version", "cloudflare", R"({"version":2,"secret":"x"})", "{}", true, false,
       "validation|validation error: unsupported provider credential version", true},
      {"blank versioned secret", "porkbun", R"({"version":1,"access_id":"k","secret":"  "})", "{}",
       true, false, "validation|validation error: provider credential secret is empty", true},
      {"versioned without access id", "porkbun", kVersioned, "{}", true, false,
       "validation|validation error: porkbun provider requires an api key id", true},
      {"legacy with empty config", "kitrel", "legacy-secret", "{}", true, false,
       "validation|validation error: kitrel provider requires an access instance id", true},
      {"legacy with id, blank secret", "tencentcloud", " \t ", R"({"id":"AKID"})", true, false,
       "-|create tencentcloud provider: tencentcloud SecretId and SecretKey must not be empty",
       true},
      {"adapter refuses blank access id", "alidns", R"({"version":1,"access_id":" ","secret":"s"})",
       "{}", true, false, "-|create alidns provider: alidns access key id must not be empty", true},
      {"unknown type", "harlune", kVersioned, "{}", true, false, kNotAvailable, true},
      // The blob is decoded before the type is looked at.
      {"unknown type with bad blob", "harlune", R"({"version":0})", "{}", true, false,
       "validation|validation error: unsupported provider credential version", true},
      {"adapter refuses blank token", "cloudflare", " \t ", "{}", true, false,
       "-|create cloudflare provider: cloudflare API token must not be empty", true},
      {"unreadable contact e-mail", "dnspod", R"({"version":1,"access_id":"k","secret":"s"})",
       R"({"contact_email":5})", true, false,
       "validation|validation error: invalid DNS provider config", true},
      // The row was written around the provider service; the adapter still
      // keeps the header clean.
      {"adapter refuses a contact e-mail", "dnspod",
       R"({"version":1,"access_id":"k","secret":"s"})", R"({"contact_email":"a b@example.org"})",
       true, false,
       "-|create dnspod provider: contact e-mail must be printable ASCII without spaces, "
       "parentheses or backslashes",
       true},
  };
  auto factory = NewFactory();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    std::string credential = "foreign";
    if (c.without_credential) {
      credential.clear();
    } else if (!c.blob.empty()) {
      credential = "c-" + id;
      SaveCredential(credential, c.blob);
    }
    InsertProvider(id, c.type, credential, c.config, c.enabled);
    log_->Clear();
    wiped_.clear();

    auto adapter = factory->Provider(kCtx, id);
    EXPECT_EQ(Outcome(adapter), c.outcome);
    if (c.vault_read) {
      ASSERT_EQ(wiped_.size(), 1u);
      EXPECT_EQ(wiped_[0].size(), c.blob.size());
      EXPECT_TRUE(AllZero(wiped_[0]));
    } else {
      EXPECT_TRUE(wiped_.empty());
    }

    const auto records = log_->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "provider adapter requested");
    EXPECT_EQ(records[1].message, "provider adapter creation failed");
    EXPECT_EQ(records[1].level, static_cast<int>(platform::LogLevel::Error));
    ASSERT_FALSE(adapter);
    EXPECT_EQ(AttrTexts(records[1]),
              (std::vector<std::string>{"provider_id=" + id, "provider_type=" + c.type,
                                        "operation=provider.create",
                                        "error=" + adapter.error().Message()}));
  }
  EXPECT_TRUE(http_->Requests().empty());
}

// The ClouDNS, Porkbun and registrar-group adapters are built from the access ID and
// secret with the type's API base; the brands have none built in.
TEST_F(FactoryTest, BuildsClouDNSPorkbunAndTheRegistrarBrands) {
  SaveCredential("c1", R"({"version":1,"access_id":"sub:77","secret":"pw"})");
  InsertProvider("p1", "cloudns", "c1");
  auto factory = NewFactory();
  auto cloudns = factory->Provider(kCtx, "p1");
  ASSERT_TRUE(cloudns) << cloudns.error().Message();
  EXPECT_FALSE((*cloudns)->KeepsMarkers());
  http_->Enqueue([](const platform::HttpRequest&) -> Result<platform::HttpResponse> {
    platform::HttpResponse response;
    response.status = 200;
    response.body = R"({"status":"Success","statusDescription":"Success login."})";
    return response;
  });
  const platform::HttpRequest login = SentByTestConnection(**cloudns);
  EXPECT_EQ(login.url, "https://api.cloudns.net/dns/login.json");
  EXPECT_EQ(login.body, "auth-password=pw&sub-auth-id=77");

  SaveCredential("c2", R"({"version":1,"access_id":"pk1_key","secret":"sk1_secret"})");
  InsertProvider("p2", "porkbun", "c2");
  auto porkbun = factory->Provider(kCtx, "p2");
  ASSERT_TRUE(porkbun) << porkbun.error().Message();
  http_->Enqueue([](const platform::HttpRequest&) -> Result<platform::HttpResponse> {
    platform::HttpResponse response;
    response.status = 200;
    response.body = R"({"status":"SUCCESS","yourIp":"203.0.113.1"})";
    return response;
  });
  const platform::HttpRequest ping = SentByTestConnection(**porkbun);
  EXPECT_EQ(ping.url, "https://api.porkbun.com/api/json/v3/ping");
  EXPECT_EQ(ping.body, R"({"apikey":"pk1_key","secretapikey":"sk1_secret"})");

  for (const std::string brand : {"kitrel", "mondaro", "vospera"}) {
    SCOPED_TRACE(brand);
    const std::string id = "p-" + brand;
    SaveCredential("c-" + id, R"({"version":1,"access_id":"inst","secret":"s"})");
    InsertProvider(id, brand, "c-" + id);
    auto missing = factory->Provider(kCtx, id);
    EXPECT_EQ(Outcome(missing),
              fmt::format("validation|create {0} provider: validation error: {0} provider requires "
                          "an API base URL: set providers.endpoints.{0}",
                          brand));
    auto adapter = NewFactory({{brand, "https://dns." + brand + ".example"}})->Provider(kCtx, id);
    ASSERT_TRUE(adapter) << adapter.error().Message();
    http_->ClearRequests();
    auto tested = (*adapter)->TestConnection(kCtx);
    ASSERT_FALSE(tested);
    EXPECT_TRUE(tested.error().Is(::brivel::provider::ConnectionTestRequiresZone()));
    EXPECT_TRUE(http_->Requests().empty());
  }
}

TEST_F(FactoryTest, BuildsTheKeyAndSecretAdapters) {
  auto factory = NewFactory();
  for (const std::string type : {"alidns", "baidu", "dnspod", "huawei", "tencentcloud"}) {
    SCOPED_TRACE(type);
    SaveCredential("c-" + type, R"({"version":1,"access_id":"id-1","secret":"s3cret"})");
    InsertProvider("p-" + type, type, "c-" + type, "{}", true);
    auto adapter = factory->Provider(kCtx, "p-" + type);
    EXPECT_EQ(Outcome(adapter), "ok");
  }
  EXPECT_TRUE(http_->Requests().empty());
}

// The adapters log through the factory's logger, with the provider named in
// every record: a created record whose marker could not be set is reported.
TEST_F(FactoryTest, AdaptersLogThroughTheFactoryLogger) {
  struct Case {
    std::string type;
    std::string created;         // the answer to the create call
    std::string remark_refused;  // the answer to the call that sets the marker
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"alidns", R"({"RequestId":"r1","RecordId":"4011"})",
       R"({"RequestId":"r2","Code":"InvalidParameter","Message":"no remark"})",
       "alidns created a record but could not set its marker"},
      {"dnspod", R"({"status":{"code":"1","message":"ok"},"record":{"id":"4011"}})",
       R"({"status":{"code":"8","message":"Record id invalid"}})",
       "dnspod created a record but could not set its marker"},
  };
  auto factory = NewFactory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SaveCredential("c-" + c.type, R"({"version":1,"access_id":"id-1","secret":"s3cret"})");
    InsertProvider("p-" + c.type, c.type, "c-" + c.type);
    auto adapter = factory->Provider(kCtx, "p-" + c.type);
    ASSERT_TRUE(adapter) << adapter.error().Message();
    http_->EnqueueResponse(200, c.created);
    http_->EnqueueResponse(400, c.remark_refused);
    log_->Clear();

    auto created = (*adapter)->CreateRecord(kCtx, "example.com",
                                            {.id = {},
                                             .name = "www.example.com",
                                             .type = "A",
                                             .value = "192.0.2.10",
                                             .ttl = 600,
                                             .marker = "m-1"});
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(created->id, "4011");
    EXPECT_EQ(created->marker, "");
    const auto warned = log_->With(c.warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, static_cast<int>(platform::LogLevel::Warn));
    const std::vector<std::string> attrs = AttrTexts(warned[0]);
    ASSERT_EQ(attrs.size(), 4u);
    EXPECT_EQ(attrs[0], "provider_id=p-" + c.type);
    EXPECT_EQ(attrs[1], "provider_type=" + c.type);
    EXPECT_EQ(attrs[2], "record_id=4011");
    EXPECT_TRUE(attrs[3].starts_with("error=")) << attrs[3];
  }
}

TEST_F(FactoryTest, MissingProviderPassesThroughUnlogged) {
  auto factory = NewFactory();
  auto from_store = providers_->Get(kCtx, "nope");
  ASSERT_FALSE(from_store);
  auto adapter = factory->Provider(kCtx, "nope");
  EXPECT_EQ(Outcome(adapter), Outcome(from_store));
  EXPECT_EQ(Outcome(adapter), "not_found|not_found error: DNS provider not found");
  EXPECT_TRUE(log_->Records().empty());
  EXPECT_TRUE(wiped_.empty());
}

}  // namespace
}  // namespace brivel::provider::factory
