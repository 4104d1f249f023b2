// The API served over real HTTP on the loopback address, and a client for
// it: mixed into a test fixture next to the fixture that owns the database.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/env.hpp"
#include "platform/core/time_text.hpp"
#include "platform/httpclient/http_client.hpp"
#include "service/audit/audit.hpp"
#include "service/ddns/service.hpp"
#include "service/dnszone/service.hpp"
#include "service/loader/loader.hpp"
#include "service/nodepublication/service.hpp"
#include "service/provider/service.hpp"
#include "service/reconcile/engine.hpp"
#include "service/reconcile/preview.hpp"
#include "service/source/manager.hpp"
#include "store/credential/credential.hpp"
#include "store/repository/audit_store.hpp"
#include "store/repository/ddns_record_store.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/node_publication_store.hpp"
#include "store/repository/node_store.hpp"
#include "store/repository/provider_store.hpp"
#include "store/repository/public_address_store.hpp"
#include "store/repository/reconcile_preview_store.hpp"
#include "store/repository/reconcile_store.hpp"
#include "store/repository/source_store.hpp"
#include "store/repository/store_fixture.hpp"
#include "store/repository/zone_store.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace brivel::api::testing {

using repository::testing::kCtx;

inline const platform::Time kT0 = *platform::ParseTime("2026-05-01T12:00:00Z");
inline constexpr std::string_view kPassword = "correct horse!";

struct Answer {
  int status = 0;
  platform::HttpHeaders headers;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string Code() const {
    auto j = Json();
    return j.contains("error") ? j["error"].value("code", "") : "";
  }
  std::string Cause() const {
    auto j = Json();
    if (!j.contains("error") || !j["error"].contains("detail")) return "";
    return j["error"]["detail"].value("cause", "");
  }
};

struct Session {
  std::string cookie;  // the session token
  std::string csrf;
};

// The stores and managers behind the API's services that a test may bring
// itself; StartApi makes the missing ones, real, over the test's database.
struct ServicePieces {
  std::shared_ptr<provider::factory::ProviderFactory> factory;  // a fake when absent
  std::shared_ptr<repository::NodeStore> nodes;
  std::shared_ptr<repository::ManagedRecordStore> managed_records;
  std::shared_ptr<repository::ReconcileStore> reconcile;
  std::shared_ptr<source::Manager> sources;
  std::shared_ptr<nodepublication::service::Manager> publications;
  std::shared_ptr<ddns::service::Manager> ddns;
  std::shared_ptr<provider::service::Manager> providers;
  std::shared_ptr<dnszone::service::Manager> zones;
  std::shared_ptr<reconcile::Engine> engine;
};

class ApiHarness {
 protected:
  ~ApiHarness() { StopApi(); }

  // Makes every piece the test did not bring, then the services the API
  // runs over them, into `deps`.
  void CompleteServices(const std::shared_ptr<database::Database>& db, const platform::Clock& clock,
                        ServicePieces& p, Dependencies& deps) {
    constexpr std::chrono::hours kGrace{24};
    const platform::Env& env = env_.emplace(testsupport::EnvWithClock(clock));
    auto zone_store = *repository::ZoneStore::New(db);
    auto snapshots = *repository::PublicAddressSnapshotStore::New(db, clock);
    auto source_store = *repository::SourceStore::New(db, clock);
    auto audit = audit::Recorder::New(*repository::AuditStore::New(db), "local-admin", clock);
    ASSERT_TRUE(audit);
    if (!p.factory) p.factory = std::make_shared<testsupport::FakeFactory>();
    if (!p.nodes) p.nodes = *repository::NodeStore::New(db, clock);
    if (!p.managed_records) p.managed_records = *repository::ManagedRecordStore::New(db);
    if (!p.reconcile) p.reconcile = *repository::ReconcileStore::New(db);
    platform::Bytes master(credential::kKeySize, 7);
    auto vault = credential::NewStore(db, master, &clock);
    ASSERT_TRUE(vault) << vault.error().Message();
    if (!p.sources) {
      auto made = source::Manager::New(source_store, *vault, p.nodes, snapshots, nullptr, env);
      ASSERT_TRUE(made) << made.error().Message();
      p.sources = *made;
      made_sources_ = p.sources;
    }
    if (!p.providers) {
      auto made = provider::service::Manager::New(
          p.factory, *vault, *repository::ProviderStore::New(db), zone_store, env);
      ASSERT_TRUE(made) << made.error().Message();
      p.providers = *made;
    }
    if (!p.zones) {
      auto made = dnszone::service::Manager::New(p.factory, zone_store, env);
      ASSERT_TRUE(made) << made.error().Message();
      p.zones = *made;
    }
    if (!p.publications) {
      auto made = nodepublication::service::Manager::New(
          p.nodes, *repository::NodePublicationStore::New(db, clock), zone_store, env, kGrace);
      ASSERT_TRUE(made) << made.error().Message();
      p.publications = *made;
    }
    if (!p.ddns) {
      auto made = ddns::service::Manager::New(ddns::service::Deps{
          .records = *repository::DDNSRecordStore::New(db, clock),
          .snapshots = snapshots,
          .sources = source_store,
          .zones = zone_store,
          .env = &env,
          .providers = p.factory,
          .managed = p.managed_records,
          .grace = kGrace,
      });
      ASSERT_TRUE(made) << made.error().Message();
      p.ddns = *made;
    }
    if (!p.engine) {
      auto desired = reconcile::DesiredStateService::New({p.publications, p.ddns});
      auto loader = dnsrecord::loader::Loader::New(p.factory, p.managed_records, zone_store);
      ASSERT_TRUE(desired && loader);
      auto preview = reconcile::PreviewService::New(*loader, *desired, zone_store);
      ASSERT_TRUE(preview);
      reconcile::EngineOptions options;
      options.grace_period = kGrace;
      auto made = reconcile::Engine::New(
          reconcile::EngineDeps{p.factory, p.managed_records, *preview, p.reconcile, zone_store,
                                &clock, *audit, p.managed_records},
          options);
      ASSERT_TRUE(made) << made.error().Message();
      p.engine = *made;
      made_engine_ = p.engine;
    }
    auto previews = reconcile::SessionPreviews::New(
        p.engine, *repository::ReconcilePreviewStore::New(db), clock);
    auto owners = owner::Service::New(owner::Deps{
        .publications = p.publications,
        .ddns = p.ddns,
        .sources = p.sources,
        .zones = p.zones,
        .managed_records = p.managed_records,
        .gates = p.reconcile,
        .engine = p.engine,
        .audit = *audit,
    });
    auto admin = admin::Service::New(admin::Deps{
        .sources = p.sources,
        .providers = p.providers,
        .zones = p.zones,
        .gates = p.reconcile,
        .audit = *audit,
    });
    ASSERT_TRUE(previews && owners && admin);
    deps.previews = *previews;
    deps.sources = p.sources;
    deps.owners = *owners;
    deps.admin = *admin;
    deps.providers = p.providers;
    deps.zones = p.zones;
    deps.audit = *audit;
  }

  // Serves the API over `deps` on the database `db` with the clock `clock`:
  // the authentication service, audit recorder, logs, limiter, client
  // address resolver and every service the test's `pieces` leave out are
  // filled in here; the rest comes from the caller.
  void StartApi(std::shared_ptr<database::Database> db, const platform::Clock& clock,
                Dependencies deps, ServicePieces pieces = {}) {
    CompleteServices(db, clock, pieces, deps);
    auto svc = auth::Service::New(db, clock, std::chrono::hours(1),
                                  auth::ServiceOptions{.bcrypt_cost = 4});
    ASSERT_TRUE(svc);
    service_ = *svc;
    // The test client comes from 127.0.0.1, a trusted proxy, so that
    // X-Forwarded-For can stand for clients elsewhere.
    auto resolver = middleware::ClientIPResolver::New({"127.0.0.0/8"});
    ASSERT_TRUE(resolver);
    deps.logger = platform::Logger(app_log_, clock);
    deps.access_logger = platform::Logger(access_log_, clock);
    deps.database_ready = [db](const platform::Context& ctx) {
      auto ping = db->QueryOne(ctx, "SELECT 1");
      return ping ? platform::Ok() : platform::Status(platform::Fail(ping.error()));
    };
    deps.version = "v-test";
    deps.authentication = service_;
    deps.limiter = std::make_shared<auth::RateLimiter>(clock);
    deps.client_ip = *resolver;
    if (!deps.credential_key_readable) deps.credential_key_readable = [] { return platform::Ok(); };
    // The listener lets bodies past the API's own 1 MiB limit through, so
    // that the decoder's limit is what refuses them here.
    platform::HttpServerOptions options;
    options.max_body_bytes = 2 << 20;
    server_ = std::make_unique<platform::HttpServer>(New(std::move(deps)), options);
    auto listener = platform::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener);
    base_ = "http://" + (*listener)->Address();
    serving_ = std::thread([this, l = *listener] { (void)server_->Serve(l); });
  }

  void StopApi() {
    if (!server_) return;
    auto [ctx, cancel] = platform::WithTimeout(repository::testing::kCtx, std::chrono::seconds(5));
    platform::CancelOnExit release(cancel);
    (void)server_->Shutdown(ctx);
    serving_.join();
    server_.reset();
    if (made_engine_) made_engine_->Shutdown();
    if (made_sources_) made_sources_->Shutdown();
  }

  Answer Call(std::string method, std::string path, const Session* session = nullptr,
              std::string body = "", std::string content_type = "application/json",
              std::string forwarded_for = "") {
    platform::HttpRequest request;
    request.method = std::move(method);
    request.url = base_ + path;
    request.body = std::move(body);
    if (!request.body.empty()) request.headers.Set("Content-Type", content_type);
    if (session && !session->cookie.empty()) {
      request.headers.Set("Cookie", std::string(kSessionCookie) + "=" + session->cookie);
    }
    if (session && !session->csrf.empty()) request.headers.Set("X-CSRF-Token", session->csrf);
    if (!forwarded_for.empty()) request.headers.Set("X-Forwarded-For", forwarded_for);
    auto answer = client_->Do(repository::testing::kCtx, request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().Message());
    if (!answer) return {};
    return {answer->status, answer->headers, answer->body};
  }

  static std::string PasswordBody(std::string_view password) {
    return nlohmann::json{{"password", password}}.dump();
  }

  void SetUpAdministrator() {
    ASSERT_EQ(Call("POST", "/api/v1/auth/setup", nullptr, PasswordBody(kPassword)).status, 201);
  }

  Session SignIn(std::string_view password = kPassword, std::string forwarded = "") {
    Answer a = Call("POST", "/api/v1/auth/login", nullptr, PasswordBody(password),
                    "application/json", std::move(forwarded));
    EXPECT_EQ(a.status, 200) << a.body;
    Session s;
    const std::string cookie = a.headers.Get("Set-Cookie");
    const std::string prefix = std::string(kSessionCookie) + "=";
    if (cookie.starts_with(prefix)) {
      s.cookie = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
    }
    if (a.status == 200) s.csrf = a.Json().value("csrf_token", "");
    secrets_.push_back(s.cookie);
    secrets_.push_back(s.csrf);
    return s;
  }

  // No secret in either log: the passwords, session and CSRF tokens used.
  void ExpectNoSecretsLogged() {
    std::vector<std::string> lines;
    for (const auto* capture : {app_log_.get(), access_log_.get()}) {
      for (const auto& r : capture->Records()) {
        std::string line = r.message;
        for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value.Text();
        lines.push_back(line);
      }
    }
    for (const auto& secret : secrets_) {
      if (secret.empty()) continue;
      for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  std::shared_ptr<testsupport::LogCapture> app_log_ = std::make_shared<testsupport::LogCapture>();
  std::shared_ptr<testsupport::LogCapture> access_log_ =
      std::make_shared<testsupport::LogCapture>();
  std::shared_ptr<auth::Service> service_;
  // What the services read: the test's clock, real identifiers.
  std::optional<platform::Env> env_;
  // The engine and source manager made here, shut down with the server.
  std::shared_ptr<reconcile::Engine> made_engine_;
  std::shared_ptr<source::Manager> made_sources_;
  std::unique_ptr<platform::HttpServer> server_;
  std::thread serving_;
  std::string base_;
  std::shared_ptr<platform::HttpClient> client_ = platform::NewCurlHttpClient();
  std::vector<std::string> secrets_ = {std::string(kPassword), "new password!"};
};

// An API test on its own database: the harness with a fake clock, and a hook
// for the services a test family needs beyond authentication.
class ApiTest : public repository::testing::StoreTest, protected ApiHarness {
 protected:
  void TearDown() override { StopApi(); }

  virtual void AddServices(Dependencies&, ServicePieces&) {}

  void Start(bool cookie_secure = true) {
    Dependencies deps;
    ServicePieces pieces;
    deps.cookie_secure = cookie_secure;
    AddServices(deps, pieces);
    StartApi(db_, clock_, std::move(deps), std::move(pieces));
  }

  platform::FakeClock clock_{kT0};
  const platform::Env clock_env_ = testsupport::EnvWithClock(clock_);
};

}  // namespace brivel::api::testing
