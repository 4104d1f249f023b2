// The API over real HTTP on the loopback address, on a real database.
#include <regex>
#include <string>

#include "api/api_fixture.hpp"

namespace brivel::api {
namespace {

using testing::Answer;
using testing::ApiTest;
using testing::kPassword;
using testing::Session;

TEST_F(ApiTest, EveryRouteIsGuarded) {
  Start();
  SetUpAdministrator();
  const Session session = SignIn();
  const Session no_csrf{session.cookie, ""};
  const Session wrong_csrf{session.cookie, "wrong"};
  const std::regex request_id("[0-9a-f]{32}");
  const std::int64_t audit_before = Count("SELECT count(*) FROM audit_events");

  for (const RouteInfo& route : RouteTable()) {
    SCOPED_TRACE(route.method + " " + route.path);
    // A GET never needs (or changes state without) a CSRF token; every other
    // method does, except the two unauthenticated attempts.
    if (route.method == "GET") {
      EXPECT_FALSE(route.csrf);
    } else {
      EXPECT_TRUE(route.csrf || route.path == "/api/v1/auth/setup" ||
                  route.path == "/api/v1/auth/login");
    }
    if (route.authenticated) {
      Answer a = Call(route.method, route.path);
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.Code(), "AUTHENTICATION_ERROR");
      EXPECT_TRUE(std::regex_match(a.headers.Get("X-Request-ID"), request_id));
      EXPECT_EQ(a.headers.Get("X-Frame-Options"), "DENY");
      EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
    }
    if (route.csrf) {
      EXPECT_EQ(Call(route.method, route.path, &no_csrf).status, 403);
      Answer a = Call(route.method, route.path, &wrong_csrf);
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.Code(), "AUTHORIZATION_ERROR");
    }
    Answer wrong = Call("PUT", route.path, &session);
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.Code(), "METHOD_NOT_ALLOWED");
    EXPECT_NE(wrong.headers.Get("Allow").find(route.method), std::string::npos);
  }
  // None of the refusals changed anything.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), audit_before);
  EXPECT_EQ(Count("SELECT count(*) FROM auth_sessions"), 1);
  ExpectNoSecretsLogged();
}

TEST_F(ApiTest, RoutingAnswers) {
  Start();
  SetUpAdministrator();
  const Session session = SignIn();
  struct Case {
    std::string method, path;
    bool signed_in;
    int status;
    std::string code{};
    std::string cause{};
    std::string allow{};
  };
  const Case cases[] = {
      {"GET", "/api", false, 404, "NOT_FOUND"},
      {"GET", "/health", false, 404, "NOT_FOUND"},
      {"GET", "/api/v1/unknown", true, 404, "NOT_FOUND"},
      {"POST", "/api/v1/auth/me", false, 401, "AUTHENTICATION_ERROR", "session cookie required"},
      {"POST", "/api/v1/auth/me", true, 405, "METHOD_NOT_ALLOWED", "", "GET"},
      {"GET", "/api/v1/sources/s1/test", true, 405, "METHOD_NOT_ALLOWED", "", "POST"},
      {"DELETE", "/api/v1/auth/setup", false, 405, "METHOD_NOT_ALLOWED", "", "GET, POST"},
      {"PUT", "/api/v1/sources/s1", true, 405, "METHOD_NOT_ALLOWED", "", "GET, PATCH, DELETE"},
      {"GET", "/api/v1/zones/", true, 400, "VALIDATION_ERROR", "invalid DNS zone ID"},
      {"GET", "/api/v1/nodes/a/b", true, 400, "VALIDATION_ERROR", "invalid node ID"},
      {"GET", "/api/v1/sources/a/b/c", true, 400, "VALIDATION_ERROR", "invalid source path"},
      {"POST", "/api/v1/zones/z1/managed-records//restore", true, 404, "NOT_FOUND"},
      {"GET", "/api/v1/zones/z1/managed-records/r1", true, 404, "NOT_FOUND"},
      {"GET", "/api/v1/sources/s1/", true, 404, "NOT_FOUND"},
      {"POST", "/api/v1/sources/s1/unknown", true, 404, "NOT_FOUND"},
      {"GET", "/api/v1/sources/s1", true, 404, "NOT_FOUND"},
      {"GET", "/health/live", false, 200, ""},
      {"GET", "/health/ready", false, 200, ""},
      {"POST", "/health/live", false, 405, "METHOD_NOT_ALLOWED", "", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = Call(c.method, c.path, c.signed_in ? &session : nullptr);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Code(), c.code);
    EXPECT_EQ(a.Cause(), c.signed_in ? c.cause : "");  // no detail without a session
    EXPECT_EQ(a.headers.Get("Allow"), c.allow);
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.headers.Get("Content-Security-Policy"),
              "default-src 'self'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'");
  }
  const Session no_csrf{session.cookie, ""};
  Answer provider_test = Call("GET", "/api/v1/providers/p1/test", &no_csrf);
  EXPECT_EQ(provider_test.status, 403);
  EXPECT_EQ(provider_test.Code(), "AUTHORIZATION_ERROR");

  EXPECT_EQ(Call("GET", "/health/live").Json()["status"], "ok");

  // One access line per answer, with the answer's identifier.
  Answer probe = Call("GET", "/health/live");
  bool found = false;
  for (const auto& r : access_log_->Records()) {
    if (testsupport::LogCapture::Attr(r, "request_id") != probe.headers.Get("X-Request-ID")) {
      continue;
    }
    found = true;
    EXPECT_EQ(r.message, "HTTP request completed");
    EXPECT_EQ(testsupport::LogCapture::Attr(r, "path"), "/health/live");
    EXPECT_EQ(testsupport::LogCapture::Attr(r, "status"), "200");
    EXPECT_EQ(testsupport::LogCapture::Attr(r, "client_ip"), "127.0.0.1");
  }
  EXPECT_TRUE(found);
  ExpectNoSecretsLogged();
}

TEST_F(ApiTest, SetupLoginCsrfPasswordLogout) {
  Start(/*cookie_secure=*/false);
  Answer status = Call("GET", "/api/v1/auth/setup", nullptr, "", "", "203.0.113.5, 10.0.0.1");
  EXPECT_EQ(status.Json()["setup_required"], true);
  EXPECT_EQ(status.Json()["client_ip"], "203.0.113.5");
  EXPECT_EQ(Call("POST", "/api/v1/auth/setup", nullptr, PasswordBody("weak")).status, 400);
  SetUpAdministrator();
  EXPECT_EQ(Call("GET", "/api/v1/auth/setup").Json()["setup_required"], false);
  Answer again = Call("POST", "/api/v1/auth/setup", nullptr, PasswordBody("other password!"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Cause(), "");  // unauthenticated: no detail

  Answer wrong = Call("POST", "/api/v1/auth/login", nullptr, PasswordBody("wrong password!"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Code(), "AUTHENTICATION_ERROR");

  Answer login = Call("POST", "/api/v1/auth/login", nullptr, PasswordBody(kPassword));
  ASSERT_EQ(login.status, 200);
  const std::string cookie = login.headers.Get("Set-Cookie");
  EXPECT_TRUE(std::regex_match(cookie, std::regex("brivel_session=[A-Za-z0-9_-]{43}; Path=/api/v1; "
                                                  "Expires=Fri, 01 May 2026 13:00:00 GMT; "
                                                  "HttpOnly; SameSite=Strict")))
      << cookie;
  EXPECT_EQ(login.Json()["expires_at"], "2026-05-01T13:00:00Z");
  Session browser{cookie.substr(15, 43), login.Json()["csrf_token"]};
  secrets_.push_back(browser.cookie);
  secrets_.push_back(browser.csrf);
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", &browser).Json()["id"], "local-admin");

  // Rotation: the old token stops working at once.
  Answer rotated = Call("GET", "/api/v1/auth/csrf", &browser);
  ASSERT_EQ(rotated.status, 200);
  const std::string old_csrf = browser.csrf;
  browser.csrf = rotated.Json()["csrf_token"];
  secrets_.push_back(browser.csrf);
  Session stale{browser.cookie, old_csrf};
  EXPECT_EQ(Call("POST", "/api/v1/auth/logout", &stale).status, 403);

  // Password change keeps this browser and ends the other one.
  const Session other = SignIn();
  const auto change = [](std::string current, std::string next) {
    return nlohmann::json{{"current_password", current}, {"new_password", next}}.dump();
  };
  Answer bad_rule =
      Call("POST", "/api/v1/auth/password", &browser, change(std::string(kPassword), "weak"));
  EXPECT_EQ(bad_rule.status, 400);
  EXPECT_EQ(
      bad_rule.Cause(),
      "password must contain at least 8 characters and at most 72 bytes");  // signed in: detail
  EXPECT_EQ(
      Call("POST", "/api/v1/auth/password", &browser, change("wrong!!!!", "new password!")).status,
      401);
  Answer changed = Call("POST", "/api/v1/auth/password", &browser,
                        change(std::string(kPassword), "new password!"));
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.Json()["changed"], true);
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", &browser).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", &other).status, 401);

  // Expiry on the clock.
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", &browser).status, 401);
  clock_.Advance(-std::chrono::hours(1));

  Answer out = Call("POST", "/api/v1/auth/logout", &browser);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.headers.Get("Set-Cookie"),
            "brivel_session=; Path=/api/v1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; "
            "HttpOnly; SameSite=Strict");
  for (const std::string path : {"/api/v1/auth/me", "/api/v1/auth/csrf", "/api/v1/audit"}) {
    EXPECT_EQ(Call("GET", path, &browser).status, 401) << path;
  }
  EXPECT_EQ(Text("SELECT group_concat(action, ',') FROM (SELECT action FROM audit_events "
                 "ORDER BY rowid)"),
            "admin.setup,login,login,admin.password_change,logout");
  ExpectNoSecretsLogged();
}

TEST_F(ApiTest, SecureCookieWhenConfigured) {
  Start(/*cookie_secure=*/true);
  SetUpAdministrator();
  Answer login = Call("POST", "/api/v1/auth/login", nullptr, PasswordBody(kPassword));
  EXPECT_NE(login.headers.Get("Set-Cookie").find("; HttpOnly; Secure; SameSite=Strict"),
            std::string::npos);
}

TEST_F(ApiTest, LoginRateLimit) {
  Start();
  SetUpAdministrator();  // one attempt of 127.0.0.1's budget
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(Call("POST", "/api/v1/auth/login", nullptr, PasswordBody("wrong password!")).status,
              401);
  }
  Answer refused = Call("POST", "/api/v1/auth/login", nullptr, PasswordBody(kPassword));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Code(), "RATE_LIMITED");
  EXPECT_EQ(refused.Json()["error"]["message"], "too many requests");

  // One /64 shares a budget; an IPv4-mapped address shares the IPv4 one.
  const auto attempt = [&](std::string from) {
    return Call("POST", "/api/v1/auth/login", nullptr, PasswordBody("wrong password!"),
                "application/json", std::move(from))
        .status;
  };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(attempt("2001:db8:1:2::" + std::to_string(i + 1)), 401);
  EXPECT_EQ(attempt("2001:db8:1:2:ffff::9"), 429);
  EXPECT_EQ(attempt("2001:db8:1:3::1"), 401);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(attempt("198.51.100.7"), 401);
  EXPECT_EQ(attempt("::ffff:198.51.100.7"), 429);

  clock_.Advance(std::chrono::minutes(15));
  EXPECT_EQ(Call("POST", "/api/v1/auth/login", nullptr, PasswordBody(kPassword)).status, 200);
}

TEST_F(ApiTest, StrictBodies) {
  Start();
  const auto body = [](std::string extra) {
    return "{\"current_password\":\"correct horse!\",\"new_password\":\"new password!\"" + extra;
  };
  struct Case {
    std::string name, body, content_type, cause;
  };
  const Case cases[] = {
      {"unknown member", body(",\"user\":\"x\"}"), "application/json", "invalid request body"},
      {"trailing data", body("} x"), "application/json",
       "request body must contain one JSON object"},
      {"second value", body("} {}"), "application/json",
       "request body must contain one JSON object"},
      {"wrong type", "{\"current_password\":1,\"new_password\":\"new password!\"}",
       "application/json", "invalid request body"},
      {"syntax", "{\"current_password\":", "application/json", "invalid request body"},
      {"oversize", body(",\"x\":\"" + std::string(1 << 20, 'a') + "\"}"), "application/json",
       "invalid request body"},
      {"text/plain", body("}"), "text/plain", "Content-Type must be application/json"},
  };
  // Unauthenticated first: set-up refuses without detail and stores nothing.
  const std::pair<std::string, std::string> setup_cases[] = {
      {R"({"password":"correct horse!","user":"x"})", "application/json"},
      {R"({"password":"correct horse!"} x)", "application/json"},
      {R"({"password":"correct horse!"} {})", "application/json"},
      {R"({"password":1})", "application/json"},
      {R"({"password":)", "application/json"},
      {R"({"password":"correct horse!"})", "text/plain"},
  };
  for (const auto& [text, content_type] : setup_cases) {
    Answer a = Call("POST", "/api/v1/auth/setup", nullptr, text, content_type);
    EXPECT_EQ(a.status, 400) << text;
    EXPECT_EQ(a.Code(), "VALIDATION_ERROR") << text;
    EXPECT_EQ(a.Cause(), "") << text;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM administrators"), 0);
  EXPECT_EQ(Call("POST", "/api/v1/auth/setup", nullptr, PasswordBody(kPassword),
                 "application/json; charset=utf-8")
                .status,
            201);
  const std::string hash = Text("SELECT hex(password_hash) FROM administrators");
  const Session session = SignIn();
  for (const auto& c : cases) {
    Answer a = Call("POST", "/api/v1/auth/password", &session, c.body, c.content_type);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.Json()["error"]["message"], "invalid request") << c.name;
    EXPECT_EQ(a.Cause(), c.cause) << c.name;
  }
  EXPECT_EQ(Text("SELECT hex(password_hash) FROM administrators"), hash);
  ExpectNoSecretsLogged();
}

}  // namespace
}  // namespace brivel::api
