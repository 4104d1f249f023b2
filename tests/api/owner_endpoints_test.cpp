// Node publications and DDNS records through the API, on the real managers,
// stores and reconcile engine, with a scripted fake DNS provider.
#include <gmock/gmock.h>

#include "api/services_fixture.hpp"

namespace brivel::api {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kPublicIPv4;
using testing::Session;
using ::testing::StartsWith;

constexpr std::string_view kConfirm = R"({"confirm":true})";

class OwnerApiTest : public testing::ServicesApiTest {
 protected:
  void SetUp() override {
    ServicesApiTest::SetUp();
    AddSourceAndNode();
    Start();
    SetUpAdministrator();
    session_ = SignIn();
  }

  Answer Do(std::string method, std::string path, std::string body = "") {
    return Call(std::move(method), std::move(path), &session_, std::move(body));
  }

  std::string CreateDDNS(const std::string& source_id, bool enabled = true,
                         std::string_view name = "home") {
    Answer a = Do("POST", "/api/v1/dns/records/ddns",
                  nlohmann::json{{"source_id", source_id},
                                 {"zone_id", "z1"},
                                 {"record_name", name},
                                 {"record_type", "A"},
                                 {"ttl", 300},
                                 {"enabled", enabled}}
                      .dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return a.status == 201 ? std::string(a.Json()["id"]) : "";
  }

  // Marks every managed record of the owner stale, as Safe Delete would.
  void MarkStale(std::string_view owner_id) {
    Exec("UPDATE managed_dns_records SET stale_at = '2026-05-01T11:00:00Z' WHERE owner_id = ?",
         {owner_id});
  }

  Session session_;
};

TEST_F(OwnerApiTest, DDNSRecordLifecycle) {
  const std::string source = CreateWanSource();
  const std::string id = CreateDDNS(source);
  const std::string item = "/api/v1/dns/records/ddns/" + id;
  EXPECT_EQ(Do("GET", "/api/v1/dns/records/ddns").Json()["records"].size(), 1u);
  EXPECT_EQ(Do("GET", item).Json()["record_name"], "home.example.com");

  // Update now: the source is probed, then this one record is reconciled.
  Answer now = Do("POST", item + "/update");
  ASSERT_EQ(now.status, 200) << now.body;
  EXPECT_EQ(now.Json()["status"], "succeeded");
  EXPECT_EQ(now.Json()["created_count"], 1);
  ASSERT_EQ(provider_->Changes().size(), 1u);
  EXPECT_EQ(provider_->Changes()[0].op, "create");
  EXPECT_EQ(provider_->Changes()[0].record.value, kPublicIPv4);
  EXPECT_EQ(Do("GET", item).Json()["current_ip"], kPublicIPv4);

  // Changes that may settle a failure open the record's gate.
  AddTerminalFailure("ddns_record", id);
  Answer patched = Do("PATCH", item, R"({"ttl":600})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.Json()["ttl"], 600);
  EXPECT_EQ(Count("SELECT count(*) FROM mutation_terminal_failures"), 0);
  AddTerminalFailure("ddns_record", id);
  Answer retired = Do("POST", item + "/retire", std::string(kConfirm));
  EXPECT_EQ(retired.Json(), nlohmann::json({{"status", "retired"}, {"id", id}})) << retired.body;
  EXPECT_EQ(Count("SELECT count(*) FROM mutation_terminal_failures"), 0);

  // Restore brings it back and clears the Safe Delete marks of its records.
  MarkStale(id);
  AddTerminalFailure("ddns_record", id);
  Answer restored = Do("POST", item + "/restore", std::string(kConfirm));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.Json()["status"], "enabled");
  EXPECT_TRUE(restored.Json()["stale_at"].is_null());
  EXPECT_EQ(Count("SELECT count(*) FROM managed_dns_records WHERE stale_at IS NOT NULL"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM mutation_terminal_failures"), 0);

  // Force-delete removes its provider record now; a second finds nothing.
  ASSERT_EQ(Do("POST", item + "/retire", std::string(kConfirm)).status, 200);
  Answer forced = Do("POST", item + "/force-delete", std::string(kConfirm));
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(forced.Json()["status"], "deleted");
  EXPECT_EQ(forced.Json()["deleted_count"], 1);
  EXPECT_EQ(forced.Json()["run_ids"].size(), 1u);
  EXPECT_THAT(provider_->Records("example.com"), IsEmpty());
  Answer again = Do("POST", item + "/force-delete", std::string(kConfirm));
  EXPECT_EQ(again.Json(), nlohmann::json({{"status", "already_absent"},
                                          {"deleted_count", 0},
                                          {"run_ids", nlohmann::json::array()}}));

  Answer deleted = Do("DELETE", item);
  EXPECT_EQ(deleted.Json(), nlohmann::json({{"status", "deleted"}, {"id", id}})) << deleted.body;
  EXPECT_EQ(Do("GET", item).status, 404);
  EXPECT_EQ(AuditActions("ddns_record.change").size(), 7u);  // create, update now, patch,
                                                             // retire, restore, retire, delete
}

TEST_F(OwnerApiTest, NodePublicationLifecycle) {
  Answer created = Do("POST", "/api/v1/dns/records/nodes",
                      R"({"node_id":"node","zone_id":"z1","mode":"custom","record_name":"nas",)"
                      R"("record_type":"A","ttl":300,"enabled":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.Json()["id"];
  const std::string item = "/api/v1/dns/records/nodes/" + id;
  EXPECT_EQ(Do("GET", "/api/v1/dns/records/nodes?node_id=%20%20").Json()["records"].size(), 1u);
  EXPECT_EQ(Do("GET", "/api/v1/dns/records/nodes?node_id=node&zone_id=z1").Json()["records"].size(),
            1u);
  EXPECT_EQ(Do("GET", "/api/v1/dns/records/nodes?zone_id=z2").Json(),
            nlohmann::json({{"records", nlohmann::json::array()}}));
  EXPECT_EQ(Do("GET", item).Json()["record_name"], "nas.example.com");

  Answer patched = Do("PATCH", item, R"({"ttl":120,"record_name":"files"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.Json()["record_name"], "files.example.com");

  // Nothing at the provider yet.
  Answer forced = Do("POST", item + "/force-delete", std::string(kConfirm));
  EXPECT_EQ(forced.Json()["status"], "already_absent") << forced.body;

  ASSERT_EQ(Do("POST", item + "/retire", std::string(kConfirm)).Json()["status"], "retired");
  AddManagedRecord("m1", "z1", "node_publication", id);
  MarkStale(id);
  Answer restored = Do("POST", item + "/restore", std::string(kConfirm));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_TRUE(restored.Json()["retired_at"].is_null());
  EXPECT_TRUE(restored.Json()["stale_at"].is_null());
  EXPECT_EQ(Count("SELECT count(*) FROM managed_dns_records WHERE stale_at IS NOT NULL"), 0);

  // A publication that still owns records is not deleted.
  ASSERT_EQ(Do("POST", item + "/retire", std::string(kConfirm)).status, 200);
  Answer refused = Do("DELETE", item);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Cause(),
            "remove the managed DNS provider records before deleting the node publication");
  Exec("DELETE FROM managed_dns_records");
  EXPECT_EQ(Do("DELETE", item).Json()["status"], "deleted");
  EXPECT_THAT(
      AuditActions("node_publication.change"),
      ElementsAre(
          "node_publication.change node_publication", "node_publication.change node_publication",
          "node_publication.change node_publication", "node_publication.change node_publication",
          "node_publication.change node_publication", "node_publication.change node_publication"));
}

TEST_F(OwnerApiTest, RefusedRequests) {
  const std::string source = CreateWanSource();
  const std::string enabled = CreateDDNS(source, true, "other");
  const std::string disabled = CreateDDNS(source, false);
  Answer publication = Do("POST", "/api/v1/dns/records/nodes",
                          R"({"node_id":"node","zone_id":"z1","mode":"custom",)"
                          R"("record_name":"nas","record_type":"A","enabled":true})");
  ASSERT_EQ(publication.status, 201);
  const std::string pub = "/api/v1/dns/records/nodes/" + std::string(publication.Json()["id"]);
  const std::string ddns = "/api/v1/dns/records/ddns/" + enabled;
  const std::int64_t events = Count("SELECT count(*) FROM audit_events");
  const auto create = [&](std::string ttl) {
    return R"({"source_id":")" + source + R"(","zone_id":"z1","record_name":"x",)" +
           R"("record_type":"A","enabled":true,"ttl":)" + ttl + "}";
  };

  struct Case {
    std::string method, path, body;
    int status;
    std::string cause;
  };
  const Case cases[] = {
      {"POST", pub + "/retire", "", 400, "Content-Type must be application/json"},
      {"POST", pub + "/retire", R"({"confirm":false})", 400, "confirm must be true"},
      {"POST", pub + "/restore", "{}", 400, "confirm must be true"},
      {"POST", pub + "/force-delete", R"({"confirm":"yes"})", 400, "invalid request body"},
      {"POST", ddns + "/adopt", "{}", 400, "confirm must be true"},
      {"POST", ddns + "/force-delete", R"({"confirm":false})", 400, "confirm must be true"},
      {"PATCH", pub, R"({"node_id":"other"})", 400, "invalid request body"},
      {"POST", "/api/v1/dns/records/ddns", create("1e3"), 400, "invalid request body"},
      {"POST", "/api/v1/dns/records/ddns", create("\"300\""), 400, "invalid request body"},
      {"POST", "/api/v1/dns/records/ddns", create("99999999999999999999"), 400,
       "invalid request body"},
      {"GET", "/api/v1/dns/records/ddns/missing", "", 404, ""},
      {"POST", "/api/v1/dns/records/ddns/missing/retire", std::string(kConfirm), 404, ""},
      {"POST", "/api/v1/dns/records/ddns/missing/update", "", 404, ""},
      {"GET", "/api/v1/dns/records/nodes/missing", "", 404, ""},
      {"POST", "/api/v1/dns/records/nodes/missing/force-delete", std::string(kConfirm), 404, ""},
      {"POST", ddns + "/unknown", "", 404, ""},
      {"GET", "/api/v1/dns/records/ddns/a/b/c", "", 400, "invalid DDNS record path"},
      {"POST", "/api/v1/dns/records/ddns/" + disabled + "/update", "", 409,
       "DDNS record must be enabled before updating it"},
      {"POST", "/api/v1/dns/records/ddns/" + disabled + "/adopt", std::string(kConfirm), 409,
       "cannot adopt a disabled DDNS record"},
      {"DELETE", ddns, "", 409, "stop resolving the DDNS record before deleting it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Answer a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Cause(), c.cause);
  }
  // The disabled record's update never reached its source.
  EXPECT_THAT(echo_.Requests(), IsEmpty());

  // A record at the provider under the same name that nobody manages
  // blocks the run: nothing is sent and nothing is recorded as changed.
  provider_->SeedForeign(
      "example.com", provider::Record{"foreign", "other.example.com", "A", "192.0.2.7", 300, ""});
  Answer blocked = Do("POST", ddns + "/update");
  EXPECT_EQ(blocked.status, 409) << blocked.body;
  EXPECT_EQ(blocked.Cause(), "DDNS record update is blocked by a DNS conflict");
  EXPECT_THAT(provider_->Changes(), IsEmpty());
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action != 'reconcile'"), events);
}

// The change is stored and audited even when a step after it fails; the
// answer says what stands.
TEST_F(OwnerApiTest, GateFailureAfterStoredChange) {
  const std::string id = CreateDDNS(CreateWanSource());
  AddTerminalFailure("ddns_record", id);
  BreakGateStore();
  Answer a = Do("POST", "/api/v1/dns/records/ddns/" + id + "/retire", std::string(kConfirm));
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.Code(), "INTERNAL_ERROR");
  EXPECT_THAT(a.Cause(), StartsWith("DDNS record \"" + id +
                                    "\" was retired, but clearing its terminal-failure gate "
                                    "failed: "));
  EXPECT_THAT(a.Cause(), HasSubstr("gate store unavailable"));
  EXPECT_EQ(Count("SELECT count(*) FROM ddns_records WHERE retired_at IS NOT NULL"), 1);
  EXPECT_EQ(AuditActions("ddns_record.change").size(), 2u);  // create, retire
  const auto logged = app_log_->With("API request stored a change but a later step failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, static_cast<int>(platform::LogLevel::Error));
}

}  // namespace
}  // namespace brivel::api
