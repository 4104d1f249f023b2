#include "upstream/dns/baidu/baidu.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "domain/provider/provider.hpp"
#include "support/fake_dns_service.hpp"
#include "upstream/dns/baidu/signature.hpp"
#include "upstream/kit/adapter_checks.hpp"

namespace brivel::provider::baidu {
namespace {

using checks::Cause;
using checks::Ctx;
using nlohmann::json;
using testsupport::FakeDnsService;
using Answer = FakeDnsService::Answer;
using Request = FakeDnsService::Request;

constexpr std::string_view kBase = "https://bcd.baidu.test";
constexpr std::string_view kKeyId = "ak-test";
constexpr std::string_view kSecret = "sk-test";
constexpr std::string_view kZone = "example.org";

Answer Fault(int status, std::string code, std::string message = "refused") {
  return FakeDnsService::Json(
      status, json{{"code", code}, {"message", message}, {"requestId", "req-1"}}.dump());
}

// Baidu Cloud DNS as far as the adapter uses it. Every request must carry a
// bce-auth-v1 signature over host, x-bce-content-sha256 and x-bce-date.
class FakeBaidu {
 public:
  FakeDnsService service;
  platform::FakeClock clock{
      std::chrono::system_clock::time_point{std::chrono::seconds{1714552200}}};

  FakeBaidu() {
    On("list", [this](const json& body) {
      const std::string zone = body.at("domain");
      const auto records = service.Records(zone);
      const std::size_t page = body.at("pageNo"), size = body.at("pageSize");
      json items = json::array();
      for (std::size_t i = (page - 1) * size; i < records.size() && i < page * size; ++i) {
        const auto& rec = records[i];
        items.push_back(
            {{"recordId", std::stoull(rec.id)},
             {"domain",
              rec.name == zone ? "@" : rec.name.substr(0, rec.name.size() - zone.size() - 1)},
             {"view", "DEFAULT"},
             {"rdtype", rec.type},
             {"ttl", rec.ttl},
             {"rdata", rec.value},
             {"zoneName", zone},
             {"status", "RUNNING"}});
      }
      return FakeDnsService::Json(200,
                                  json{{"totalCount", records.size()}, {"result", items}}.dump());
    });
    On("add", [this](const json& body) {
      if (body.at("view") != "DEFAULT") return Fault(400, "BadRequest", "view");
      const std::string zone = body.at("zoneName"), sub = body.at("domain");
      service.AddRecord(zone, {.id = {},
                               .name = sub == "@" ? zone : sub + "." + zone,
                               .type = body.at("rdType"),
                               .value = body.at("rdata"),
                               .ttl = body.at("ttl"),
                               .comment = {}});
      return FakeDnsService::Json(200, "");
    });
    On("edit", [this](const json& body) {
      if (body.at("view") != "DEFAULT") return Fault(400, "BadRequest", "view");
      const std::string zone = body.at("zoneName");
      auto rec = service.FindRecord(zone, std::to_string(body.at("recordId").get<std::uint64_t>()));
      if (!rec) return Fault(404, "NoSuchRecord");
      rec->value = body.at("rdata");
      rec->ttl = body.at("ttl");
      (void)service.ReplaceRecord(zone, *rec);
      return FakeDnsService::Json(200, "{}");
    });
    On("delete", [this](const json& body) {
      if (!service.RemoveRecord(body.at("zoneName").get<std::string>(),
                                std::to_string(body.at("recordId").get<std::uint64_t>()))) {
        return Fault(404, "NoSuchRecord", "record not found");
      }
      return FakeDnsService::Json(200, "");
    });
  }

  void On(std::string action, std::function<Answer(const json&)> handler) {
    service.On("POST", "/v1/domain/resolve/" + action,
               [handler = std::move(handler)](const Request& r) -> platform::Result<Answer> {
                 if (!Verified(r)) return Fault(403, "SignatureDoesNotMatch", "bad signature");
                 return handler(json::parse(r.body));
               });
  }

  static bool Verified(const Request& r) {
    const std::vector<signing::Header> headers = {
        {"host", r.host},
        {"x-bce-content-sha256", r.headers.Get("x-bce-content-sha256")},
        {"x-bce-date", r.headers.Get("x-bce-date")}};
    return r.headers.Get("x-bce-date") == "2024-05-01T08:30:00Z" &&
           r.headers.Get("x-bce-content-sha256") == signing::Sha256Hex(r.body) &&
           r.headers.Get("Authorization") ==
               BceAuthorization(kKeyId, kSecret,
                                {.method = "POST",
                                 .path = r.path,
                                 .headers = headers,
                                 .timestamp = r.headers.Get("x-bce-date")});
  }

  std::unique_ptr<BaiduProvider> Adapter() {
    auto adapter = BaiduProvider::New(kBase, kKeyId, kSecret,
                                      std::shared_ptr<platform::HttpClient>(&service, [](auto*) {}),
                                      {.clock = &clock});
    EXPECT_TRUE(adapter.has_value());
    return std::move(*adapter);
  }

  std::vector<json> Bodies(std::string action) const {
    std::vector<json> out;
    for (const auto& r : service.Requests("POST", "/v1/domain/resolve/" + action)) {
      out.push_back(json::parse(r.body));
    }
    return out;
  }
};

Record Rec(std::string type, std::string name, std::string value, std::int64_t ttl = 0,
           std::string id = {}) {
  return {.id = std::move(id),
          .name = std::move(name),
          .type = std::move(type),
          .value = std::move(value),
          .ttl = ttl,
          .marker = {}};
}

TEST(BaiduTest, SignsWithTheDateAndNeedsAZoneToTestTheConnection) {
  FakeBaidu fake;
  auto adapter = fake.Adapter();
  auto tested = adapter->TestConnection(Ctx());
  ASSERT_FALSE(tested);
  EXPECT_TRUE(tested.error().Is(ConnectionTestRequiresZone()));
  EXPECT_TRUE(apperror::IsKind(tested.error(), apperror::kValidation));
  EXPECT_FALSE(adapter->KeepsMarkers());

  ASSERT_TRUE(adapter->ListRecords(Ctx(), kZone));
  const auto requests = fake.service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.Get("Authorization").substr(0, 83),
            "bce-auth-v1/ak-test/2024-05-01T08:30:00Z/1800/host;x-bce-content-sha256;x-bce-date/");
}

TEST(BaiduTest, ListsEveryPageWithCanonicalAddressesAndAnEmptyZone) {
  FakeBaidu fake;
  checks::AddHosts(fake.service, kZone, 600, 300);
  fake.service.AddRecord(kZone, {.id = {},
                                 .name = "v6.example.org",
                                 .type = "AAAA",
                                 .value = "2001:DB8:0:0::1",
                                 .ttl = 0,
                                 .comment = {}});
  auto adapter = fake.Adapter();
  auto records = adapter->ListRecords(Ctx(), "Example.org.");
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 601u);
  EXPECT_EQ(records->back(), Rec("AAAA", "v6.example.org", "2001:db8::1", 300, records->back().id));
  const auto pages = fake.Bodies("list");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1], (json{{"domain", "example.org"}, {"pageNo", 2}, {"pageSize", 500}}));

  auto empty = adapter->ListRecords(Ctx(), "empty.org");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BaiduTest, CreateFindsTheNewRecordInTheListing) {
  FakeBaidu fake;
  fake.service.AddRecord(kZone, {.id = {},
                                 .name = "home.example.org",
                                 .type = "A",
                                 .value = "192.0.2.1",
                                 .ttl = 300,
                                 .comment = {}});
  auto adapter = fake.Adapter();
  auto created =
      adapter->CreateRecord(Ctx(), kZone, Rec("AAAA", "home.example.org", "2001:db8::a"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, Rec("AAAA", "home.example.org", "2001:db8::a", 300, created->id));
  EXPECT_EQ(fake.service.FindRecord(kZone, created->id)->value, "2001:DB8::A");
  EXPECT_EQ(fake.Bodies("add")[0], (json{{"domain", "home"},
                                         {"rdType", "AAAA"},
                                         {"ttl", 300},
                                         {"rdata", "2001:DB8::A"},
                                         {"zoneName", "example.org"},
                                         {"view", "DEFAULT"}}));

  // A second record of that name, type and value makes the new one ambiguous.
  fake.service.AddRecord(kZone, {.id = {},
                                 .name = "dup.example.org",
                                 .type = "A",
                                 .value = "192.0.2.5",
                                 .ttl = 300,
                                 .comment = {}});
  auto ambiguous = adapter->CreateRecord(Ctx(), kZone, Rec("A", "dup.example.org", "192.0.2.5"));
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(apperror::IsKind(ambiguous.error(), apperror::kPermanentProvider));

  // An add the listing does not show yet has no record ID.
  fake.service.Inject("POST", "/v1/domain/resolve/add", FakeDnsService::Json(200, "{}"));
  auto unseen = adapter->CreateRecord(Ctx(), kZone, Rec("A", "new.example.org", "192.0.2.6"));
  ASSERT_FALSE(unseen);
  EXPECT_EQ(Cause(unseen.error()), "baidu returned no record ID");
}

TEST(BaiduTest, TtlsAreHeldToTheRangeTheServiceStores) {
  FakeBaidu fake;
  auto adapter = fake.Adapter();
  EXPECT_EQ(*adapter->EffectiveTTL(0), 300);
  EXPECT_EQ(*adapter->EffectiveTTL(1), 60);
  EXPECT_EQ(*adapter->EffectiveTTL(600), 600);
  EXPECT_EQ(*adapter->EffectiveTTL(86400), 3600);
  EXPECT_FALSE(adapter->EffectiveTTL(-1));
  auto created = adapter->CreateRecord(Ctx(), kZone, Rec("A", "a.example.org", "192.0.2.1", 30));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->ttl, 60);
  EXPECT_EQ(fake.Bodies("add")[0]["ttl"], 60);
}

TEST(BaiduTest, UpdateReturnsTheWrittenRecordAndDeleteReportsAbsence) {
  FakeBaidu fake;
  const std::string id = fake.service.AddRecord(kZone, {.id = {},
                                                        .name = "home.example.org",
                                                        .type = "A",
                                                        .value = "192.0.2.1",
                                                        .ttl = 300,
                                                        .comment = {}});
  auto adapter = fake.Adapter();
  auto updated =
      adapter->UpdateRecord(Ctx(), kZone, Rec("A", "home.example.org", "192.0.2.2", 120, id));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(*updated, Rec("A", "home.example.org", "192.0.2.2", 120, id));
  EXPECT_EQ(fake.Bodies("edit")[0]["recordId"], std::stoull(id));
  auto bad =
      adapter->UpdateRecord(Ctx(), kZone, Rec("A", "home.example.org", "192.0.2.2", 0, "x1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(Cause(bad.error()), "baidu DNS record ID is invalid");

  ASSERT_TRUE(
      adapter->DeleteRecord(Ctx(), kZone, Rec("A", "home.example.org", "192.0.2.2", 0, id)));
  EXPECT_EQ(fake.Bodies("delete")[0],
            (json{{"recordId", std::stoull(id)}, {"domain", "home"}, {"zoneName", "example.org"}}));
  auto again =
      adapter->DeleteRecord(Ctx(), kZone, Rec("A", "home.example.org", "192.0.2.2", 0, id));
  ASSERT_FALSE(again);
  EXPECT_TRUE(apperror::IsKind(again.error(), apperror::kNotFound));
}

TEST(BaiduTest, ClassifiesServiceErrors) {
  const std::vector<checks::AnswerCase> cases = {
      {Fault(403, "SignatureDoesNotMatch", "sig"), apperror::kPermanentProvider,
       "baidu authentication failed: sig"},
      {Fault(401, "InvalidAccessKeyId", "who"), apperror::kPermanentProvider,
       "baidu authentication failed: who"},
      {Fault(403, "Forbidden"), apperror::kAuthorization, "baidu access denied"},
      {Fault(429, "Whatever"), apperror::kRateLimit, "baidu rate limit exceeded"},
      {Fault(400, "RequestRateLimitExceeded", "slow"), apperror::kRateLimit,
       "baidu rate limit exceeded: slow"},
      {Fault(400, "BadRequest", "no"), apperror::kPermanentProvider,
       "baidu service returned HTTP 400"},
      {Fault(503, "ServiceUnavailable"), apperror::kTemporary, "baidu service returned HTTP 503"},
      {FakeDnsService::Json(200, "<html>"), apperror::kPermanentProvider,
       "invalid baidu API response"},
  };
  checks::ExpectAnswerCases("baidu", cases, [](const Answer& answer) {
    FakeBaidu fake;
    fake.service.Inject("POST", "/v1/domain/resolve/list", answer);
    return fake.Adapter()->ListRecords(Ctx(), kZone);
  });
}

TEST(BaiduTest, ALostCreateAnswerLeavesOneRecordTheListingFindsByValue) {
  FakeBaidu fake;
  fake.service.LoseAnswers("POST", "/v1/domain/resolve/add");
  auto adapter = fake.Adapter();
  auto lost = adapter->CreateRecord(Ctx(), kZone, Rec("A", "home.example.org", "192.0.2.7"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(apperror::IsKind(lost.error(), apperror::kTemporary));
  auto listed = adapter->ListRecords(Ctx(), kZone);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "home.example.org");
  EXPECT_EQ(listed->front().value, "192.0.2.7");
  EXPECT_EQ(listed->front().marker, "");
  EXPECT_EQ(fake.Bodies("add").size(), 1u);
}

}  // namespace
}  // namespace brivel::provider::baidu
