// Sources and the node inventory through the API, with the real source
// manager: WAN-address probes go to loopback TLS echo servers, device lists
// to a loopback stand-in for the Tailscale API.
#include <gmock/gmock.h>

#include "api/services_fixture.hpp"

namespace brivel::api {
namespace {

using testing::Answer;
using testing::Session;

class SourceApiTest : public testing::ServicesApiTest {
 protected:
  std::string WanBody(std::string_view name) const {
    return nlohmann::json{
        {"type", " wan-ip "},
        {"name", name},
        {"enabled", true},
        // Unknown members inside the configuration are passed over.
        {"config",
         {{"ipv4", {{"enabled", true}, {"api_urls", {echo_.Url("/ip")}}, {"x", 1}}},
          {"comment", "home line"}}}}
        .dump();
  }
};

TEST_F(SourceApiTest, SourcesAndNodes) {
  Start();
  SetUpAdministrator();
  const Session session = SignIn();

  // A WAN-address source: created, listed, tested, synced, renamed.
  Answer created = Call("POST", "/api/v1/sources", &session, WanBody("home"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string wan = created.Json()["id"];
  EXPECT_EQ(created.Json()["type"], "wan-ip");
  EXPECT_EQ(created.Json()["config"]["ipv4"]["api_urls"][0], echo_.Url("/ip"));
  EXPECT_EQ(Call("POST", "/api/v1/sources/" + wan + "/test", &session).Json()["status"], "ok");
  EXPECT_EQ(Count("SELECT count(*) FROM public_address_snapshots"), 0);
  EXPECT_EQ(Call("POST", "/api/v1/sources/" + wan + "/sync", &session).Json()["status"], "ok");
  Answer got = Call("GET", "/api/v1/sources/" + wan, &session);
  EXPECT_EQ(got.Json()["public_address"]["ipv4"], "203.0.113.9") << got.body;
  EXPECT_EQ(got.Json()["last_sync_status"], "succeeded");

  // A change opens the gates of the owners the source feeds.
  Exec(
      "INSERT INTO ddns_records (id, source_id, zone_id, record_name, record_type, created_at, "
      "updated_at) VALUES ('d1', ?, 'z1', 'home', 'A', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z')",
      {wan});
  AddTerminalFailure("ddns_record", "d1");
  Answer renamed = Call("PATCH", "/api/v1/sources/" + wan, &session,
                        R"({"name":"office","type":"wan-ip","enabled":false})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Json()["name"], "office");
  EXPECT_EQ(renamed.Json()["enabled"], false);
  EXPECT_EQ(Count("SELECT count(*) FROM mutation_terminal_failures"), 0);

  // A device-list source: type left out means Tailscale; the key is never shown.
  Answer tailnet = Call("POST", "/api/v1/sources", &session,
                        nlohmann::json{{"name", "tailnet"},
                                       {"tailnet", "example.org"},
                                       {"api_key", testing::kTailscaleKey},
                                       {"enabled", false}}
                            .dump());
  ASSERT_EQ(tailnet.status, 201) << tailnet.body;
  const std::string ts = tailnet.Json()["id"];
  EXPECT_EQ(tailnet.Json()["type"], "tailscale");
  EXPECT_EQ(tailnet.Json()["credential_configured"], true);
  EXPECT_THAT(tailnet.body, ::testing::Not(::testing::HasSubstr(testing::kTailscaleKey)));
  // Only the key: a credential change, not a source change.
  Answer rekeyed = Call("PATCH", "/api/v1/sources/" + ts, &session,
                        nlohmann::json{{"api_key", testing::kTailscaleKey}}.dump());
  EXPECT_EQ(rekeyed.status, 200) << rekeyed.body;
  ASSERT_EQ(Call("PATCH", "/api/v1/sources/" + ts, &session, R"({"enabled":true})").status, 200);
  Answer synced = Call("POST", "/api/v1/sources/" + ts + "/sync", &session);
  ASSERT_EQ(synced.status, 200) << synced.body;

  Answer listed = Call("GET", "/api/v1/sources", &session);
  ASSERT_EQ(listed.Json()["sources"].size(), 2u);
  EXPECT_EQ(listed.Json()["sources"][1]["node_count"], 2) << listed.body;

  // The inventory: defaults, filters, one node.
  Answer all = Call("GET", "/api/v1/nodes", &session);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Json()["total"], 2);
  EXPECT_EQ(all.Json()["limit"], 50);
  EXPECT_EQ(all.Json()["offset"], 0);
  Answer online = Call("GET", "/api/v1/nodes?online=TRUE&limit=1&source_id=" + ts, &session);
  ASSERT_EQ(online.Json()["nodes"].size(), 1u) << online.body;
  EXPECT_EQ(online.Json()["nodes"][0]["hostname"], "laptop");
  EXPECT_EQ(online.Json()["limit"], 1);
  EXPECT_EQ(Call("GET", "/api/v1/nodes?search=phone&offset=1", &session).Json()["nodes"].size(),
            0u);
  const std::string node_id = online.Json()["nodes"][0]["id"];
  Answer node = Call("GET", "/api/v1/nodes/" + node_id, &session);
  EXPECT_EQ(node.Json()["external_id"], "d1") << node.body;
  EXPECT_EQ(node.Json()["missing_since"], "0001-01-01T00:00:00Z");

  Answer deleted = Call("DELETE", "/api/v1/sources/" + wan, &session);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.Json()["deleted"], true);
  EXPECT_EQ(Call("GET", "/api/v1/sources/" + wan, &session).status, 404);

  EXPECT_THAT(AuditActions(),
              ::testing::ElementsAre("source.create source", "source.update source",
                                     "source.create source", "credential.update credential",
                                     "source.update source", "source.delete source"));
}

TEST_F(SourceApiTest, RefusedRequests) {
  Start();
  SetUpAdministrator();
  const Session session = SignIn();
  Answer wan = Call("POST", "/api/v1/sources", &session, WanBody("home"));
  ASSERT_EQ(wan.status, 201);
  const std::string id = wan.Json()["id"];
  const std::int64_t events = Count("SELECT count(*) FROM audit_events");

  struct Case {
    std::string method, path, body;
    int status;
    std::string cause;
  };
  const Case cases[] = {
      {"GET", "/api/v1/nodes?limit=0", "", 400, "invalid node page"},
      {"GET", "/api/v1/nodes?limit=101", "", 400, "invalid node page"},
      {"GET", "/api/v1/nodes?limit=abc", "", 400, "invalid node page"},
      {"GET", "/api/v1/nodes?limit=5x", "", 400, "invalid node page"},
      {"GET", "/api/v1/nodes?limit=%205", "", 400, "invalid node page"},
      {"GET", "/api/v1/nodes?offset=99999999999999999999", "", 400, "invalid node page"},
      {"GET", "/api/v1/nodes?offset=-1", "", 400, "invalid node page"},
      {"GET", "/api/v1/nodes?limit=%zz", "", 400, "invalid query string"},
      {"GET", "/api/v1/nodes?online=yes", "", 400,
       "invalid online filter: \"yes\" is not true or false"},
      {"GET", "/api/v1/nodes/missing", "", 404, ""},
      {"GET", "/api/v1/sources/missing", "", 404, ""},
      {"POST", "/api/v1/sources", R"({"type":"dns","name":"x"})", 400, "unsupported source type"},
      {"POST", "/api/v1/sources", R"({"type":"wan-ip","name":"x"})", 400,
       "wan-ip source config is required"},
      {"POST", "/api/v1/sources", R"({"type":"wan-ip","name":"x","config":{"ipv4":[]}})", 400,
       "json: cannot unmarshal array into object"},
      {"POST", "/api/v1/sources",
       R"({"type":"wan-ip","name":"x","config":{"ipv4":{"enabled":true,"api_urls":["http://a"]}}})",
       400, "invalid wanip configuration: IPv4 API URL 1: URL must use HTTPS"},
      {"PATCH", "/api/v1/sources/" + id, R"({"type":"tailscale"})", 400,
       "source type cannot be changed"},
      {"PATCH", "/api/v1/sources/" + id, R"({"name":"x","extra":1})", 400, "invalid request body"},
      {"PATCH", "/api/v1/sources/missing", R"({"name":"x"})", 404, ""},
      {"DELETE", "/api/v1/sources/missing", "", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Answer a = Call(c.method, c.path, &session, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Cause(), c.cause);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), events);
  EXPECT_EQ(Count("SELECT count(*) FROM sources"), 1);
}

// The change is stored and audited even when opening the gates fails after
// it; the answer says so instead of claiming the whole request failed.
TEST_F(SourceApiTest, GateFailureAfterStoredChange) {
  Start();
  SetUpAdministrator();
  const Session session = SignIn();
  Answer wan = Call("POST", "/api/v1/sources", &session, WanBody("home"));
  ASSERT_EQ(wan.status, 201);
  const std::string id = wan.Json()["id"];
  BreakGateStore();
  Exec(
      "INSERT INTO ddns_records (id, source_id, zone_id, record_name, record_type, created_at, "
      "updated_at) VALUES ('d1', ?, 'z1', 'home', 'A', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z')",
      {id});
  AddTerminalFailure("ddns_record", "d1");

  Answer a = Call("PATCH", "/api/v1/sources/" + id, &session, R"({"name":"office"})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.Code(), "INTERNAL_ERROR");
  EXPECT_THAT(a.Cause(), ::testing::StartsWith("source \"" + id +
                                               "\" was updated, but clearing the terminal-failure "
                                               "gates of its owners failed: "));
  EXPECT_THAT(a.Cause(), ::testing::HasSubstr("gate store unavailable"));
  EXPECT_EQ(Text("SELECT name FROM sources WHERE id = ?", {id}), "office");
  EXPECT_THAT(AuditActions(),
              ::testing::ElementsAre("source.create source", "source.update source"));
  const auto logged = app_log_->With("API request stored a change but a later step failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, static_cast<int>(platform::LogLevel::Error));
}

}  // namespace
}  // namespace brivel::api
