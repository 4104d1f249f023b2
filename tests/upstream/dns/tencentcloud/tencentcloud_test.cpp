#include "upstream/dns/tencentcloud/tencentcloud.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "support/fake_dns_service.hpp"
#include "upstream/dns/tencentcloud/signature.hpp"
#include "upstream/kit/adapter_checks.hpp"

namespace brivel::provider::tencentcloud {
namespace {

using checks::A;
using checks::Cause;
using checks::Ctx;
using nlohmann::json;
using testsupport::FakeDnsService;
using Answer = FakeDnsService::Answer;

constexpr std::string_view kBase = "https://dnspod.tencent.test";
constexpr std::string_view kSecretId = "AKID-test";
constexpr std::string_view kSecretKey = "secret-key";
constexpr std::string_view kZone = "example.org";

Answer Ok(json response) {
  response["RequestId"] = "req-1";
  return FakeDnsService::Json(200, json{{"Response", response}}.dump());
}

Answer Fault(std::string code, std::string message = "refused", int status = 200) {
  return FakeDnsService::Json(
      status, json{{"Response",
                    {{"Error", {{"Code", code}, {"Message", message}}}, {"RequestId", "req-1"}}}}
                  .dump());
}

// Tencent Cloud's DNSPod API as far as the adapter uses it. Every request
// must be a signed JSON POST to "/" naming its action in X-TC-Action.
class FakeTencent {
 public:
  FakeDnsService service;
  platform::FakeClock clock{
      std::chrono::system_clock::time_point{std::chrono::seconds{1551113065}}};

  FakeTencent() {
    On("DescribeDomainList", [](const json&) { return Ok({{"DomainList", json::array()}}); });
    On("DescribeRecordList", [this](const json& body) {
      const auto records = service.Records(body.at("Domain").get<std::string>());
      const std::size_t offset = body.at("Offset"), limit = body.at("Limit");
      if (records.empty()) return Fault("ResourceNotFound.NoDataOfRecord", "no records");
      json items = json::array();
      for (std::size_t i = offset; i < records.size() && i < offset + limit; ++i) {
        const auto& rec = records[i];
        const std::string zone = body.at("Domain");
        items.push_back(
            {{"RecordId", std::stoll(rec.id)},
             {"Name",
              rec.name == zone ? "@" : rec.name.substr(0, rec.name.size() - zone.size() - 1)},
             {"Type", rec.type},
             {"Value", rec.value},
             {"TTL", rec.ttl},
             {"Remark", rec.comment},
             {"Line", "\xE9\xBB\x98\xE8\xAE\xA4"}});
      }
      return Ok({{"RecordCountInfo", {{"TotalCount", records.size()}, {"ListCount", items.size()}}},
                 {"RecordList", items}});
    });
    On("CreateRecord", [this](const json& body) {
      const std::string zone = body.at("Domain"), sub = body.at("SubDomain");
      const std::string id = service.AddRecord(zone, {.id = {},
                                                      .name = sub == "@" ? zone : sub + "." + zone,
                                                      .type = body.at("RecordType"),
                                                      .value = body.at("Value"),
                                                      .ttl = body.at("TTL"),
                                                      .comment = body.value("Remark", "")});
      return Ok({{"RecordId", std::stoll(id)}});
    });
    On("ModifyRecord", [this](const json& body) {
      const std::string zone = body.at("Domain"), sub = body.at("SubDomain");
      auto stored =
          service.FindRecord(zone, std::to_string(body.at("RecordId").get<std::int64_t>()));
      if (!stored) return Fault("InvalidParameter.RecordIdInvalid");
      stored->name = sub == "@" ? zone : sub + "." + zone;
      stored->value = body.at("Value");
      stored->ttl = body.at("TTL");
      if (body.contains("Remark")) stored->comment = body.at("Remark");
      (void)service.ReplaceRecord(zone, *stored);
      return Ok({{"RecordId", body.at("RecordId")}});
    });
    On("DeleteRecord", [this](const json& body) {
      if (!service.RemoveRecord(body.at("Domain").get<std::string>(),
                                std::to_string(body.at("RecordId").get<std::int64_t>()))) {
        return Fault("InvalidParameter.RecordIdInvalid", "record id invalid");
      }
      return Ok(json::object());
    });
  }

  void On(std::string action, std::function<Answer(const json&)> handler) {
    service.On(
        "POST", "/",
        [handler =
             std::move(handler)](const FakeDnsService::Request& r) -> platform::Result<Answer> {
          if (!Verified(r)) return Fault("AuthFailure.SignatureFailure", "bad signature");
          return handler(json::parse(r.body));
        },
        [action](const FakeDnsService::Request& r) {
          return r.headers.Get("X-TC-Action") == action;
        });
  }

  static bool Verified(const FakeDnsService::Request& r) {
    const std::vector<signing::Header> headers = {{"content-type", r.headers.Get("Content-Type")},
                                                  {"host", r.host},
                                                  {"x-tc-action", r.headers.Get("X-TC-Action")}};
    const Tc3Request signed_request{.headers = headers,
                                    .payload = r.body,
                                    .service = "dnspod",
                                    .timestamp = std::stoll(r.headers.Get("X-TC-Timestamp"))};
    return r.headers.Get("X-TC-Version") == "2021-03-23" &&
           r.headers.Get("Content-Type") == "application/json" &&
           r.headers.Get("X-TC-Region").empty() &&
           r.headers.Get("Authorization") ==
               Tc3Authorization(kSecretId, kSecretKey, signed_request);
  }

  std::unique_ptr<TencentCloudProvider> Adapter() {
    auto adapter = TencentCloudProvider::New(
        kBase, kSecretId, kSecretKey, std::shared_ptr<platform::HttpClient>(&service, [](auto*) {}),
        {.clock = &clock});
    EXPECT_TRUE(adapter.has_value());
    return std::move(*adapter);
  }

  std::vector<json> Bodies(std::string_view action) const {
    std::vector<json> out;
    for (const auto& r : service.Requests()) {
      if (r.headers.Get("X-TC-Action") == action) out.push_back(json::parse(r.body));
    }
    return out;
  }
};

TEST(TencentCloudTest, SignsTheHostTheRequestGoesToAndTestsWithTheDomainList) {
  FakeTencent fake;
  auto adapter = fake.Adapter();
  ASSERT_TRUE(adapter->TestConnection(Ctx()));
  const auto requests = fake.service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, "dnspod.tencent.test");
  EXPECT_EQ(requests[0].headers.Get("X-TC-Action"), "DescribeDomainList");
  EXPECT_EQ(requests[0].headers.Get("X-TC-Timestamp"), "1551113065");
  EXPECT_EQ(json::parse(requests[0].body), (json{{"Offset", 0}, {"Limit", 1}}));
  EXPECT_NE(requests[0]
                .headers.Get("Authorization")
                .find("/2019-02-25/dnspod/tc3_request, "
                      "SignedHeaders=content-type;host;x-tc-action, "),
            std::string::npos);
}

TEST(TencentCloudTest, ListsEveryPageAndAnEmptyZone) {
  FakeTencent fake;
  checks::AddHosts(fake.service, kZone, 1200);
  fake.service.AddRecord(kZone, {.id = {},
                                 .name = "example.org",
                                 .type = "NS",
                                 .value = "ns1.dnspod.net.",
                                 .ttl = 86400,
                                 .comment = "brivel:m-1"});
  auto adapter = fake.Adapter();
  auto records = adapter->ListRecords(Ctx(), "Example.org.");
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 1201u);
  EXPECT_EQ(records->front().name, "h0.example.org");
  EXPECT_EQ(records->back().name, "example.org");
  EXPECT_EQ(records->back().marker, "m-1");
  const auto pages = fake.Bodies("DescribeRecordList");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2], (json{{"Domain", "example.org"}, {"Offset", 1000}, {"Limit", 500}}));

  // The service answers an empty zone with an error code.
  auto empty = adapter->ListRecords(Ctx(), "empty.org");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

TEST(TencentCloudTest, ListingStopsOnAPageWithoutNewRecords) {
  FakeTencent fake;
  fake.On("DescribeRecordList", [](const json&) {
    return Ok({{"RecordCountInfo", {{"TotalCount", 10}}},
               {"RecordList",
                {{{"RecordId", 7},
                  {"Name", "a"},
                  {"Type", "A"},
                  {"Value", "192.0.2.1"},
                  {"TTL", 600}}}}});
  });
  auto adapter = fake.Adapter();
  auto stuck = adapter->ListRecords(Ctx(), kZone);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(Cause(stuck.error()), "tencentcloud returned a record page without new records");
  EXPECT_EQ(fake.Bodies("DescribeRecordList").size(), 2u);
}

TEST(TencentCloudTest, CreateWritesTheMarkerInTheRemark) {
  FakeTencent fake;
  auto adapter = fake.Adapter();
  auto created = adapter->CreateRecord(Ctx(), kZone, A("home.example.org", "192.0.2.7", "mut-1"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, A("home.example.org", "192.0.2.7", "mut-1", 600, created->id));
  const auto bodies = fake.Bodies("CreateRecord");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], (json{{"Domain", "example.org"},
                             {"SubDomain", "home"},
                             {"RecordType", "A"},
                             {"RecordLine", "\xE9\xBB\x98\xE8\xAE\xA4"},
                             {"Value", "192.0.2.7"},
                             {"TTL", 600},
                             {"Remark", "brivel:mut-1"}}));

  ASSERT_TRUE(adapter->CreateRecord(Ctx(), kZone, A("example.org", "192.0.2.8")));
  EXPECT_FALSE(fake.Bodies("CreateRecord")[1].contains("Remark"));
  EXPECT_EQ(fake.Bodies("CreateRecord")[1]["SubDomain"], "@");
}

TEST(TencentCloudTest, CreateWithoutARecordIdFails) {
  FakeTencent fake;
  fake.service.Inject("POST", "/", Ok(json::object()));
  auto adapter = fake.Adapter();
  auto created = adapter->CreateRecord(Ctx(), kZone, A("home.example.org", "192.0.2.7", "m"));
  ASSERT_FALSE(created);
  EXPECT_EQ(Cause(created.error()), "tencentcloud returned no record ID");
  EXPECT_TRUE(apperror::IsKind(created.error(), apperror::kPermanentProvider));
}

TEST(TencentCloudTest, UpdateReturnsTheWrittenRecordAndDeleteReportsAbsence) {
  FakeTencent fake;
  const std::string id = fake.service.AddRecord(kZone, {.id = {},
                                                        .name = "home.example.org",
                                                        .type = "A",
                                                        .value = "192.0.2.1",
                                                        .ttl = 600,
                                                        .comment = "brivel:old"});
  auto adapter = fake.Adapter();
  auto updated =
      adapter->UpdateRecord(Ctx(), kZone, A("home.example.org", "192.0.2.2", {}, 0, " " + id));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(*updated, A("home.example.org", "192.0.2.2", {}, 600, id));
  EXPECT_FALSE(fake.Bodies("ModifyRecord")[0].contains("Remark"));
  EXPECT_EQ(fake.Bodies("ModifyRecord")[0]["RecordId"], std::stoll(id));
  EXPECT_EQ(fake.service.FindRecord(kZone, id)->comment, "brivel:old");

  for (std::string bad : {"12a", "-3", ""}) {
    auto refused =
        adapter->UpdateRecord(Ctx(), kZone, A("home.example.org", "192.0.2.2", {}, 0, bad));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(apperror::IsKind(refused.error(), apperror::kValidation));
  }

  ASSERT_TRUE(adapter->DeleteRecord(Ctx(), kZone, A("home.example.org", "192.0.2.2", {}, 0, id)));
  auto again = adapter->DeleteRecord(Ctx(), kZone, A("home.example.org", "192.0.2.2", {}, 0, id));
  ASSERT_FALSE(again);
  EXPECT_TRUE(apperror::IsKind(again.error(), apperror::kNotFound));
  auto bad = adapter->DeleteRecord(Ctx(), kZone, A("home.example.org", "192.0.2.2", {}, 0, "12a"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(Cause(bad.error()), "tencentcloud DNS record ID is invalid");
  EXPECT_EQ(fake.Bodies("DeleteRecord").size(), 2u);
}

TEST(TencentCloudTest, ClassifiesServiceErrors) {
  const std::vector<checks::AnswerCase> cases = {
      {Fault("AuthFailure.SecretIdNotFound", "who"), apperror::kPermanentProvider,
       "tencentcloud authentication failed: who"},
      {Fault("RequestLimitExceeded.UinLimitExceeded", "slow"), apperror::kRateLimit,
       "tencentcloud rate limit exceeded: slow"},
      {Fault("RequestLimitExceeded", "slow"), apperror::kRateLimit,
       "tencentcloud rate limit exceeded: slow"},
      {Fault("UnauthorizedOperation", "no"), apperror::kAuthorization,
       "tencentcloud access denied: no"},
      {Fault("OperationDenied.DomainOwnedByOtherUser", "no"), apperror::kAuthorization,
       "tencentcloud access denied: no"},
      {Fault("InvalidParameter.DomainInvalid", "bad"), apperror::kPermanentProvider,
       "tencentcloud API error InvalidParameter.DomainInvalid: bad"},
      {FakeDnsService::Json(429, "{}"), apperror::kRateLimit, "tencentcloud rate limit exceeded"},
      {FakeDnsService::Json(401, "{}"), apperror::kPermanentProvider,
       "tencentcloud authentication failed"},
      {FakeDnsService::Json(502, "{}"), apperror::kTemporary,
       "tencentcloud service returned HTTP 502"},
      {FakeDnsService::Json(200, "<html>"), apperror::kPermanentProvider,
       "invalid tencentcloud API response"},
  };
  checks::ExpectAnswerCases("tencentcloud", cases, [](const Answer& answer) {
    FakeTencent fake;
    fake.service.Inject("POST", "/", answer);
    return fake.Adapter()->TestConnection(Ctx());
  });
}

TEST(TencentCloudTest, ALostCreateAnswerLeavesAMarkedRecordTheListingFinds) {
  FakeTencent fake;
  fake.service.LoseAnswers("POST", "/", 1, [](const FakeDnsService::Request& r) {
    return r.headers.Get("X-TC-Action") == "CreateRecord";
  });
  auto adapter = fake.Adapter();
  auto lost = adapter->CreateRecord(Ctx(), kZone, A("home.example.org", "192.0.2.7", "mut-1"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(apperror::IsKind(lost.error(), apperror::kTemporary));
  auto listed = adapter->ListRecords(Ctx(), kZone);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().marker, "mut-1");
  EXPECT_EQ(listed->front().name, "home.example.org");
  EXPECT_EQ(fake.Bodies("CreateRecord").size(), 1u);
}

}  // namespace
}  // namespace brivel::provider::tencentcloud
