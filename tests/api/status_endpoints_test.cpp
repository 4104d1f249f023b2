// The audit list, health report, version and update endpoints over the API.
#include "api/api_fixture.hpp"
#include "api/params.hpp"
#include "service/update/update.hpp"
#include "support/loopback_http_server.hpp"

namespace brivel::api {
namespace {

using namespace brivel::api::testing;
using namespace std::chrono_literals;

// Forwards to whichever checker a test installs.
class CheckerSlot final : public update::UpdateChecker {
 public:
  update::CheckOutcome Check(const platform::Context& ctx) override { return target->Check(ctx); }
  update::UpdateStatus Status() const override { return target->Status(); }
  std::shared_ptr<update::UpdateChecker> target;
};

class StatusEndpointsTest : public ApiTest {
 protected:
  void AddServices(Dependencies& deps, ServicePieces&) override {
    deps.next_dns_sync_at = [] { return std::optional<platform::Time>(kT0 + 5min); };
    deps.credential_key_readable = [this] {
      return key_readable_ ? platform::Ok() : platform::Status(platform::Fail("key file missing"));
    };
    deps.updates = updates_;
  }

  bool key_readable_ = true;
  std::shared_ptr<CheckerSlot> updates_;
};

TEST(QueryParamsTest, Integers) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"5x", std::nullopt},
      {" 5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDecimalInt(text), want) << text;
}

TEST_F(StatusEndpointsTest, AuditQueryValidation) {
  Start();
  SetUpAdministrator();
  const Session session = SignIn();
  const std::pair<std::string, std::string> cases[] = {
      {"limit=0", "invalid page limit"},
      {"limit=501", "invalid page limit"},
      {"limit=5000", "invalid page limit"},
      {"limit=5x", "invalid page limit"},
      {"limit=99999999999999999999", "invalid page limit"},
      {"offset=-1", "invalid page offset"},
      {"offset=1.5", "invalid page offset"},
      {"offset=18446744073709551616", "invalid page offset"},
      {"from=2026-05-01", "from must be an RFC3339 time"},
      {"to=yesterday", "to must be an RFC3339 time"},
      // The first failing key decides, in the order limit, offset, from, to.
      {"to=x&from=y&offset=z&limit=0", "invalid page limit"},
      {"to=x&from=y", "from must be an RFC3339 time"},
      {"limit=%zz", "invalid query string"},
  };
  for (const auto& [query, cause] : cases) {
    Answer a = Call("GET", "/api/v1/audit?" + query, &session);
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(a.Code(), "VALIDATION_ERROR") << query;
    EXPECT_EQ(a.Cause(), cause) << query;
  }
  EXPECT_EQ(Call("GET", "/api/v1/audit?limit=500", &session).status, 200);

  // No update checker.
  for (const auto& [method, path] :
       {std::pair{"GET", "/api/v1/updates/status"}, std::pair{"POST", "/api/v1/updates/check"}}) {
    Answer a = Call(method, path, &session);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.Json()["error"]["message"], "update checker is not configured");
  }
}

TEST_F(StatusEndpointsTest, AuditHealthVersionAndUpdates) {
  testsupport::LoopbackHttpServer feed(
      [](const testsupport::LoopbackRequest& r) {
        testsupport::LoopbackReply reply;
        reply.body = r.target == "/bad.json"
                         ? R"({"x":1})"
                         : R"({"schema_version":1,"generated_at":"2026-04-30T10:00:00Z",)"
                           R"("channels":{"stable":{"version":"v1.1.0",)"
                           R"("published_at":"2026-04-30T10:00:00Z",)"
                           R"("download_url":"https://example.com/d","release_notes_url":"",)"
                           R"("assets":[]}}})";
        return reply;
      },
      {.tls = &testsupport::TestCertificateAuthority::Shared()});
  platform::CurlHttpClientOptions client_options;
  client_options.ca_file = testsupport::TestCertificateAuthority::Shared().CaFile();
  auto client = platform::NewCurlHttpClient(client_options);
  auto checker =
      update::Checker::New("v1.0.0", {true, "stable", feed.Url("/manifest.json"), 24h, 2min},
                           client, {.clock = &clock_});
  ASSERT_TRUE(checker);
  updates_ = std::make_shared<CheckerSlot>();
  updates_->target = *checker;
  Start();
  SetUpAdministrator();
  const Session session = SignIn();
  ASSERT_EQ(Call("POST", "/api/v1/auth/logout", &session).status, 200);
  const Session again = SignIn();

  // Newest first, filtered and paged; the total counts every match.
  Answer page = Call("GET", "/api/v1/audit?action=login&limit=1&offset=1", &again);
  ASSERT_EQ(page.status, 200) << page.body;
  const nlohmann::json body = page.Json();
  EXPECT_EQ(body["total"], 2);
  EXPECT_EQ(body["limit"], 1);
  EXPECT_EQ(body["offset"], 1);
  ASSERT_EQ(body["events"].size(), 1u);
  EXPECT_EQ(body["events"][0]["action"], "login");
  EXPECT_EQ(body["events"][0]["actor"], "local-admin");
  Answer all = Call("GET", "/api/v1/audit?from=2026-05-01T13:00:00%2B01:00&to=", &again);
  EXPECT_EQ(all.Json()["total"], 4);  // setup, login, logout, login
  EXPECT_EQ(all.Json()["limit"], 50);
  Answer none = Call("GET", "/api/v1/audit?resource=provider", &again);
  EXPECT_EQ(none.Json()["events"], nlohmann::json::array());

  Answer health = Call("GET", "/api/v1/health", &again);
  EXPECT_EQ(health.body, R"({"status":"ok","credential_key":{"readable":true},)"
                         R"("next_dns_sync_at":"2026-05-01T12:05:00Z"})"
                         "\n");
  key_readable_ = false;
  EXPECT_EQ(Call("GET", "/api/v1/health", &again).Json()["status"], "error");
  EXPECT_EQ(Call("GET", "/api/v1/health", &again).Json()["credential_key"]["readable"], false);
  EXPECT_EQ(Call("GET", "/health/ready").status, 503);
  EXPECT_EQ(Call("GET", "/api/v1/health").status, 401);

  EXPECT_EQ(Call("GET", "/api/v1/version", &again).Json().dump(), R"({"version":"v-test"})");

  Answer status = Call("GET", "/api/v1/updates/status", &again);
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.Json()["state"], "unknown");
  EXPECT_EQ(status.Json()["current_version"], "v1.0.0");
  Answer checked = Call("POST", "/api/v1/updates/check", &again);
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.Json()["state"], "available");
  EXPECT_EQ(checked.Json()["latest_version"], "v1.1.0");
  EXPECT_EQ(Call("GET", "/api/v1/updates/status", &again).Json()["state"], "available");

  // The feed's explanations, without detail.
  auto bad = update::Checker::New("v1.0.0", {true, "stable", feed.Url("/bad.json"), 24h, 2min},
                                  client, {.clock = &clock_});
  auto off = update::Checker::New("v1.0.0", {}, nullptr, {.clock = &clock_});
  auto unreachable =
      update::Checker::New("v1.0.0", {true, "stable", "https://127.0.0.1:1/m.json", 24h, 2min},
                           client, {.clock = &clock_});
  struct Case {
    std::shared_ptr<update::Checker> checker;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {*bad, 502, "UPDATE_MANIFEST_INVALID", "decode update manifest: json: unknown field \"x\""},
      {*off, 409, "UPDATE_CHECK_UNAVAILABLE", "update checks are disabled"},
      {*unreachable, 502, "UPDATE_FEED_ERROR", "could not reach update feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    updates_->target = c.checker;
    Answer a = Call("POST", "/api/v1/updates/check", &again);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Code(), c.code);
    EXPECT_EQ(a.Json()["error"]["message"], c.message);
    EXPECT_FALSE(a.Json()["error"].contains("detail"));
  }
}

}  // namespace
}  // namespace brivel::api
