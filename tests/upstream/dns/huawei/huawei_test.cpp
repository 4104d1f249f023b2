#include "upstream/dns/huawei/huawei.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "support/fake_dns_service.hpp"
#include "upstream/dns/huawei/signature.hpp"
#include "upstream/kit/adapter_checks.hpp"

namespace brivel::provider::huawei {
namespace {

using checks::A;
using checks::Cause;
using checks::Ctx;
using nlohmann::json;
using testsupport::FakeDnsService;
using Answer = FakeDnsService::Answer;
using Request = FakeDnsService::Request;

constexpr std::string_view kBase = "https://dns.huawei.test";
constexpr std::string_view kAccessKey = "AK-test";
constexpr std::string_view kSecretKey = "SK-test";
constexpr std::string_view kZone = "example.org";

Answer Fault(int status, std::string code, std::string message = "refused", bool gateway = false) {
  json body = gateway ? json{{"error_code", code}, {"error_msg", message}, {"request_id", "r"}}
                      : json{{"code", code}, {"message", message}};
  return FakeDnsService::Json(status, body.dump());
}

// Values of a stored record set: several are kept comma-separated.
std::vector<std::string> Values(const FakeDnsService::StoredRecord& rec) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = rec.value.find(',', start);
    out.push_back(rec.value.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

json SetJson(const FakeDnsService::StoredRecord& rec, std::string_view zone_id) {
  return {{"id", rec.id},       {"name", rec.name + "."}, {"type", rec.type},
          {"ttl", rec.ttl},     {"records", Values(rec)}, {"description", rec.comment},
          {"zone_id", zone_id}, {"status", "ACTIVE"}};
}

// Huawei Cloud DNS as far as the adapter uses it. Every request must carry a
// signature that verifies with the secret key.
class FakeHuawei {
 public:
  FakeDnsService service;
  platform::FakeClock clock{
      std::chrono::system_clock::time_point{std::chrono::seconds{1573788615}}};

  FakeHuawei() {
    service.AddZone("example.org", "zone-1");
    service.AddZone("sub.example.org", "zone-2");  // matches the fuzzy name filter too
    On("GET", "/v2/zones", [this](const Request& r) {
      json zones = json::array();
      for (const auto& zone : service.Zones()) {
        if (zone.name.find(r.Query("name")) == std::string::npos) continue;
        zones.push_back({{"id", zone.id}, {"name", zone.name + "."}});
      }
      return FakeDnsService::Json(200, json{{"zones", zones}}.dump());
    });
    On("GET", "/v2.1/zones/{zone}/recordsets", [this](const Request& r) {
      const auto records = service.Records(service.ZoneByID(r.Param("zone"))->name);
      const std::size_t offset = std::stoul(r.Query("offset")),
                        limit = std::stoul(r.Query("limit"));
      json sets = json::array();
      for (std::size_t i = offset; i < records.size() && i < offset + limit; ++i) {
        sets.push_back(SetJson(records[i], r.Param("zone")));
      }
      return FakeDnsService::Json(
          200, json{{"recordsets", sets}, {"metadata", {{"total_count", records.size()}}}}.dump());
    });
    On("GET", "/v2.1/zones/{zone}/recordsets/{id}", [this](const Request& r) {
      auto rec = service.FindRecord(service.ZoneByID(r.Param("zone"))->name, r.Param("id"));
      if (!rec) return Fault(404, "DNS.0313", "record set does not exist");
      return FakeDnsService::Json(200, SetJson(*rec, r.Param("zone")).dump());
    });
    On("POST", "/v2.1/zones/{zone}/recordsets", [this](const Request& r) {
      const json body = json::parse(r.body);
      std::string name = body.at("name");
      name.pop_back();
      const std::string id =
          service.AddRecord(service.ZoneByID(r.Param("zone"))->name,
                            {.id = "rs-" + std::to_string(service.Requests().size()),
                             .name = name,
                             .type = body.at("type"),
                             .value = body.at("records").at(0),
                             .ttl = body.at("ttl"),
                             .comment = body.value("description", "")});
      return FakeDnsService::Json(
          202, json{{"id", id}, {"name", body.at("name")}, {"status", "PENDING_CREATE"}}.dump());
    });
    On("PUT", "/v2.1/zones/{zone}/recordsets/{id}", [this](const Request& r) {
      const std::string zone = service.ZoneByID(r.Param("zone"))->name;
      auto rec = service.FindRecord(zone, r.Param("id"));
      if (!rec) return Fault(404, "DNS.0313");
      const json body = json::parse(r.body);
      rec->value = body.at("records").at(0);
      rec->ttl = body.at("ttl");
      (void)service.ReplaceRecord(zone, *rec);
      return FakeDnsService::Json(202, SetJson(*rec, r.Param("zone")).dump());
    });
    On("DELETE", "/v2.1/zones/{zone}/recordsets/{id}", [this](const Request& r) {
      if (!service.RemoveRecord(service.ZoneByID(r.Param("zone"))->name, r.Param("id"))) {
        return Fault(404, "DNS.0313");
      }
      return FakeDnsService::Json(202, R"({"status":"PENDING_DELETE"})");
    });
  }

  void On(std::string method, std::string pattern, std::function<Answer(const Request&)> handler) {
    service.On(std::move(method), std::move(pattern),
               [handler = std::move(handler)](const Request& r) -> platform::Result<Answer> {
                 if (!Verified(r))
                   return Fault(401, "APIGW.0301", "Incorrect IAM authentication information",
                                true);
                 return handler(r);
               });
  }

  static bool Verified(const Request& r) {
    std::vector<signing::Param> query;
    for (const auto& [name, values] : r.query) {
      for (const auto& value : values) query.emplace_back(name, value);
    }
    const std::vector<signing::Header> headers = {{"content-type", r.headers.Get("Content-Type")},
                                                  {"host", r.host},
                                                  {"x-sdk-date", r.headers.Get("X-Sdk-Date")}};
    return r.headers.Get("X-Sdk-Date") == "20191115T033015Z" &&
           r.headers.Get("Authorization") ==
               HwsAuthorization(kAccessKey, kSecretKey,
                                {.method = r.method,
                                 .path = r.path,
                                 .query = query,
                                 .headers = headers,
                                 .payload = r.body,
                                 .date = r.headers.Get("X-Sdk-Date")});
  }

  std::unique_ptr<HuaweiProvider> Adapter() {
    auto adapter = HuaweiProvider::New(
        kBase, kAccessKey, kSecretKey,
        std::shared_ptr<platform::HttpClient>(&service, [](auto*) {}), {.clock = &clock});
    EXPECT_TRUE(adapter.has_value());
    return std::move(*adapter);
  }

  std::size_t Calls(std::string_view method, std::string_view pattern) const {
    return service.Requests(method, pattern).size();
  }
};

TEST(HuaweiTest, ListsTheZoneByItsIdPageByPageLeavingChildZonesOut) {
  FakeHuawei fake;
  checks::AddHosts(fake.service, kZone, 1100, 300, "r");
  fake.service.AddRecord(kZone, {.id = "multi",
                                 .name = "two.example.org",
                                 .type = "A",
                                 .value = "192.0.2.1,192.0.2.2",
                                 .ttl = 0,
                                 .comment = "brivel:m-1"});
  fake.service.AddRecord("sub.example.org", {.id = "child",
                                             .name = "a.sub.example.org",
                                             .type = "A",
                                             .value = "192.0.2.9",
                                             .ttl = 300,
                                             .comment = {}});
  auto adapter = fake.Adapter();
  auto records = adapter->ListRecords(Ctx(), "Example.org.");
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 1101u);
  EXPECT_EQ(records->back(), (Record{.id = "multi",
                                     .name = "two.example.org",
                                     .type = "A",
                                     .value = "192.0.2.1",
                                     .ttl = 300,
                                     .marker = "m-1"}));
  const auto pages = fake.service.Requests("GET", "/v2.1/zones/{zone}/recordsets");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].Param("zone"), "zone-1");
  EXPECT_EQ(pages[2].Query("offset"), "1000");
  EXPECT_EQ(pages[2].Query("limit"), "500");

  auto empty = adapter->ListRecords(Ctx(), "sub.example.org");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1u);
  fake.service.AddZone("empty.org", "zone-3");
  auto none = adapter->ListRecords(Ctx(), "empty.org");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto missing = adapter->ListRecords(Ctx(), "other.org");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Cause(missing.error()), "huawei zone \"other.org\" not found");
  EXPECT_TRUE(apperror::IsKind(missing.error(), apperror::kNotFound));
}

TEST(HuaweiTest, CreateWritesTheMarkerAsTheDescription) {
  FakeHuawei fake;
  auto adapter = fake.Adapter();
  auto created = adapter->CreateRecord(Ctx(), kZone, A("home.example.org", "192.0.2.7", "mut-1"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, A("home.example.org", "192.0.2.7", "mut-1", 300, created->id));
  const auto posts = fake.service.Requests("POST", "/v2.1/zones/{zone}/recordsets");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body), (json{{"name", "home.example.org."},
                                              {"description", "brivel:mut-1"},
                                              {"type", "A"},
                                              {"ttl", 300},
                                              {"records", {"192.0.2.7"}},
                                              {"weight", 1}}));

  ASSERT_TRUE(adapter->CreateRecord(Ctx(), kZone, A("b.example.org", "192.0.2.8")));
  EXPECT_FALSE(json::parse(fake.service.Requests("POST", "/v2.1/zones/{zone}/recordsets")[1].body)
                   .contains("description"));

  fake.service.Inject("POST", "/v2.1/zones/{zone}/recordsets",
                      FakeDnsService::Json(202, R"({"status":"PENDING_CREATE"})"));
  auto without_id = adapter->CreateRecord(Ctx(), kZone, A("c.example.org", "192.0.2.9", "m"));
  ASSERT_FALSE(without_id);
  EXPECT_EQ(Cause(without_id.error()), "huawei returned no record ID");
}

TEST(HuaweiTest, UpdateAndDeleteRefuseARecordSetWithSeveralValues) {
  FakeHuawei fake;
  fake.service.AddRecord(kZone, {.id = "one",
                                 .name = "home.example.org",
                                 .type = "A",
                                 .value = "192.0.2.1",
                                 .ttl = 300,
                                 .comment = {}});
  fake.service.AddRecord(kZone, {.id = "two",
                                 .name = "two.example.org",
                                 .type = "A",
                                 .value = "192.0.2.1,192.0.2.2",
                                 .ttl = 300,
                                 .comment = {}});
  auto adapter = fake.Adapter();

  auto updated =
      adapter->UpdateRecord(Ctx(), kZone, A("home.example.org", "192.0.2.5", {}, 0, "one"));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(*updated, A("home.example.org", "192.0.2.5", {}, 300, "one"));
  EXPECT_EQ(fake.service.FindRecord(kZone, "one")->value, "192.0.2.5");

  auto refused =
      adapter->UpdateRecord(Ctx(), kZone, A("two.example.org", "192.0.2.5", {}, 0, "two"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperror::IsKind(refused.error(), apperror::kConflict));
  EXPECT_EQ(
      Cause(refused.error()),
      "huawei record set \"two.example.org\" holds 2 values; it is not replaced by one value");
  auto kept = adapter->DeleteRecord(Ctx(), kZone, A("two.example.org", "192.0.2.1", {}, 0, "two"));
  ASSERT_FALSE(kept);
  EXPECT_TRUE(apperror::IsKind(kept.error(), apperror::kConflict));
  EXPECT_EQ(fake.Calls("PUT", "/v2.1/zones/{zone}/recordsets/{id}"), 1u);
  EXPECT_EQ(fake.Calls("DELETE", "/v2.1/zones/{zone}/recordsets/{id}"), 0u);
  EXPECT_EQ(fake.service.FindRecord(kZone, "two")->value, "192.0.2.1,192.0.2.2");

  ASSERT_TRUE(
      adapter->DeleteRecord(Ctx(), kZone, A("home.example.org", "192.0.2.5", {}, 0, "one")));
  auto again =
      adapter->DeleteRecord(Ctx(), kZone, A("home.example.org", "192.0.2.5", {}, 0, "one"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(apperror::IsKind(again.error(), apperror::kNotFound));
}

TEST(HuaweiTest, ClassifiesBothErrorShapes) {
  const std::vector<checks::AnswerCase> cases = {
      {Fault(401, "APIGW.0301", "bad key", true), apperror::kPermanentProvider,
       "huawei authentication failed: bad key"},
      {Fault(401, "APIG.0303", "expired", true), apperror::kPermanentProvider,
       "huawei authentication failed: expired"},
      {Fault(403, "APIGW.0302", "denied", true), apperror::kAuthorization,
       "huawei access denied: denied"},
      {Fault(403, "APIG.0304", "denied", true), apperror::kAuthorization,
       "huawei access denied: denied"},
      {Fault(429, "APIGW.0308", "too fast", true), apperror::kRateLimit,
       "huawei rate limit exceeded: too fast"},
      {Fault(400, "DNS.0014", "too fast"), apperror::kRateLimit,
       "huawei rate limit exceeded: too fast"},
      {Fault(400, "DNS.0303", "bad zone"), apperror::kPermanentProvider,
       "huawei service returned HTTP 400"},
      {FakeDnsService::Json(401, "{}"), apperror::kPermanentProvider,
       "huawei authentication failed"},
      {FakeDnsService::Json(500, "{}"), apperror::kTemporary, "huawei service returned HTTP 500"},
  };
  checks::ExpectAnswerCases("huawei", cases, [](const Answer& answer) {
    FakeHuawei fake;
    fake.service.Inject("GET", "/v2/zones", answer);
    return fake.Adapter()->TestConnection(Ctx());
  });
}

TEST(HuaweiTest, ALostCreateAnswerLeavesAMarkedRecordTheListingFinds) {
  FakeHuawei fake;
  fake.service.LoseAnswers("POST", "/v2.1/zones/{zone}/recordsets");
  auto adapter = fake.Adapter();
  auto lost = adapter->CreateRecord(Ctx(), kZone, A("home.example.org", "192.0.2.7", "mut-1"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(apperror::IsKind(lost.error(), apperror::kTemporary));
  auto listed = adapter->ListRecords(Ctx(), kZone);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().marker, "mut-1");
  EXPECT_EQ(fake.Calls("POST", "/v2.1/zones/{zone}/recordsets"), 1u);
}

}  // namespace
}  // namespace brivel::provider::huawei
