// The API served over real HTTP on the loopback address, and a client for
// it: mixed into a test fixture next to the fixture that owns the database.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/time_text.hpp"
#include "platform/httpclient/http_client.hpp"
#include "service/audit/audit.hpp"
#include "store/repository/audit_store.hpp"
#include "store/repository/store_fixture.hpp"
#include "support/log_capture.hpp"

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

class ApiHarness {
 protected:
  ~ApiHarness() { StopApi(); }

  // Serves the API over `deps` on the database `db` with the clock `clock`:
  // the authentication service, audit recorder, logs, limiter and client
  // address resolver are filled in here; the rest comes from the caller.
  void StartApi(std::shared_ptr<database::Database> db, const platform::Clock& clock,
                Dependencies deps) {
    auto svc = auth::Service::New(db, clock, std::chrono::hours(1),
                                  auth::ServiceOptions{.bcrypt_cost = 4});
    ASSERT_TRUE(svc);
    service_ = *svc;
    auto audit_store = repository::AuditStore::New(db);
    ASSERT_TRUE(audit_store);
    auto recorder = audit::Recorder::New(*audit_store, "local-admin", clock);
    ASSERT_TRUE(recorder);
    // The test client comes from 127.0.0.1, a trusted proxy, so that
    // X-Forwarded-For can stand for clients elsewhere.
    auto resolver = middleware::ClientIPResolver::New({"127.0.0.0/8"});
    ASSERT_TRUE(resolver);
    deps.logger = platform::Logger(app_log_);
    deps.access_logger = platform::Logger(access_log_);
    deps.database = db;
    deps.version = "v-test";
    deps.authentication = service_;
    deps.limiter = std::make_shared<auth::RateLimiter>(clock);
    deps.audit = *recorder;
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

  virtual void AddServices(Dependencies&) {}

  void Start(bool cookie_secure = true) {
    Dependencies deps;
    deps.cookie_secure = cookie_secure;
    AddServices(deps);
    StartApi(db_, clock_, std::move(deps));
  }

  platform::FakeClock clock_{kT0};
};

}  // namespace brivel::api::testing
