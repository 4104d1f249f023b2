#include "upstream/dns/alidns/alidns.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "support/fake_dns_service.hpp"
#include "upstream/dns/alidns/signature.hpp"
#include "upstream/kit/adapter_checks.hpp"

namespace brivel::provider::alidns {
namespace {

using checks::A;
using checks::Cause;
using checks::Ctx;
using nlohmann::json;
using testsupport::FakeDnsService;
using Answer = FakeDnsService::Answer;

constexpr std::string_view kBase = "https://alidns.test";
constexpr std::string_view kKeyId = "key-id";
constexpr std::string_view kSecret = "key-secret";
constexpr std::string_view kZone = "example.org";

Answer Fault(int status, std::string code, std::string message = "refused") {
  return FakeDnsService::Json(
      status, json{{"RequestId", "req-1"}, {"Code", code}, {"Message", message}}.dump());
}

// Alibaba Cloud DNS as far as the adapter uses it. Every request must carry
// the common parameters and a signature that verifies with the secret.
class FakeAlidns {
 public:
  FakeDnsService service;
  platform::FakeClock clock{std::chrono::system_clock::now()};
  std::vector<std::string> remark_calls;

  FakeAlidns() {
    On("DescribeDomains", [](const auto&) {
      return FakeDnsService::Json(200, R"({"TotalCount":1,"Domains":{"Domain":[]}})");
    });
    On("DescribeDomainRecords", [this](const FakeDnsService::Request& r) {
      const auto records = service.Records(r.Query("DomainName"));
      const std::size_t page = std::stoul(r.Query("PageNumber"));
      const std::size_t size = std::stoul(r.Query("PageSize"));
      json items = json::array();
      for (std::size_t i = (page - 1) * size; i < records.size() && i < page * size; ++i) {
        const auto& rec = records[i];
        std::string rr =
            rec.name == r.Query("DomainName")
                ? "@"
                : rec.name.substr(0, rec.name.size() - r.Query("DomainName").size() - 1);
        items.push_back({{"RecordId", rec.id},
                         {"RR", rr},
                         {"Type", rec.type},
                         {"Value", rec.value},
                         {"TTL", rec.ttl},
                         {"Remark", rec.comment},
                         {"Line", "default"}});
      }
      return FakeDnsService::Json(200, json{{"TotalCount", records.size()},
                                            {"PageNumber", page},
                                            {"DomainRecords", {{"Record", items}}}}
                                           .dump());
    });
    On("AddDomainRecord", [this](const FakeDnsService::Request& r) {
      if (r.Query("Remark") != "") return Fault(400, "InvalidParameter", "no Remark here");
      const std::string zone = r.Query("DomainName");
      const std::string rr = r.Query("RR");
      const std::string id = service.AddRecord(zone, {.id = {},
                                                      .name = rr == "@" ? zone : rr + "." + zone,
                                                      .type = r.Query("Type"),
                                                      .value = r.Query("Value"),
                                                      .ttl = std::stoll(r.Query("TTL")),
                                                      .comment = {}});
      return FakeDnsService::Json(200, json{{"RequestId", "r"}, {"RecordId", id}}.dump());
    });
    On("UpdateDomainRecordRemark", [this](const FakeDnsService::Request& r) {
      remark_calls.push_back(r.Query("RecordId"));
      auto stored = service.FindRecord(kZone, r.Query("RecordId"));
      if (!stored) return Fault(400, "DomainRecordNotBelongToUser");
      stored->comment = r.Query("Remark");
      (void)service.ReplaceRecord(kZone, *stored);
      return FakeDnsService::Json(200, R"({"RequestId":"r"})");
    });
    On("UpdateDomainRecord", [this](const FakeDnsService::Request& r) {
      auto stored = service.FindRecord(kZone, r.Query("RecordId"));
      if (!stored) return Fault(400, "DomainRecordNotBelongToUser");
      const std::string rr = r.Query("RR");
      FakeDnsService::StoredRecord next = *stored;
      next.name = rr == "@" ? std::string(kZone) : rr + "." + std::string(kZone);
      next.type = r.Query("Type");
      next.value = r.Query("Value");
      next.ttl = std::stoll(r.Query("TTL"));
      if (next.name == stored->name && next.value == stored->value && next.ttl == stored->ttl &&
          next.type == stored->type) {
        return Fault(400, "DomainRecordDuplicate", "The DNS record already exists.");
      }
      (void)service.ReplaceRecord(kZone, next);
      return FakeDnsService::Json(200, json{{"RecordId", next.id}}.dump());
    });
    On("DeleteDomainRecord", [this](const FakeDnsService::Request& r) {
      if (!service.RemoveRecord(kZone, r.Query("RecordId"))) {
        return Fault(400, "DomainRecordNotBelongToUser", "The record does not exist.");
      }
      return FakeDnsService::Json(200, R"({"RequestId":"r"})");
    });
  }

  void On(std::string action, std::function<Answer(const FakeDnsService::Request&)> handler) {
    service.On("GET", "/?Action=" + action,
               [handler = std::move(handler)](
                   const FakeDnsService::Request& r) -> platform::Result<Answer> {
                 if (!Verified(r)) return Fault(400, "SignatureDoesNotMatch", "bad signature");
                 return handler(r);
               });
  }

  static bool Verified(const FakeDnsService::Request& r) {
    std::vector<signing::Param> params;
    for (const auto& [name, values] : r.query) {
      if (name == "Signature") continue;
      for (const auto& value : values) params.emplace_back(name, value);
    }
    return r.Query("AccessKeyId") == kKeyId && r.Query("Format") == "JSON" &&
           r.Query("Version") == "2015-01-09" && r.Query("SignatureMethod") == "HMAC-SHA1" &&
           r.Query("SignatureVersion") == "1.0" && r.Query("SignatureNonce").size() == 32 &&
           r.Query("Timestamp").size() == 20 &&
           r.Query("Signature") == Sign("GET", params, kSecret);
  }

  std::unique_ptr<AlidnsProvider> Adapter() {
    auto adapter = AlidnsProvider::New(
        kBase, kKeyId, kSecret, std::shared_ptr<platform::HttpClient>(&service, [](auto*) {}),
        {.clock = &clock});
    EXPECT_TRUE(adapter.has_value());
    return std::move(*adapter);
  }

  std::size_t Calls(std::string_view action) const {
    return service.Requests("GET", "/?Action=" + std::string(action)).size();
  }
};

TEST(AlidnsTest, TestConnectionListsDomainsWithoutAZone) {
  FakeAlidns fake;
  auto adapter = fake.Adapter();
  ASSERT_TRUE(adapter->TestConnection(Ctx()));
  const auto requests = fake.service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Query("Action"), "DescribeDomains");
  EXPECT_EQ(requests[0].Query("PageSize"), "1");
  EXPECT_EQ(requests[0].headers.Get("Accept"), "application/json");
}

TEST(AlidnsTest, ListsEveryPageAndAnEmptyZone) {
  FakeAlidns fake;
  checks::AddHosts(fake.service, kZone, 1200);
  fake.service.AddRecord(kZone, {.id = {},
                                 .name = "example.org",
                                 .type = "TXT",
                                 .value = "v",
                                 .ttl = 1,
                                 .comment = "brivel:m-1"});
  fake.service.AddRecord("empty.org", {.id = "x",
                                       .name = "x.empty.org",
                                       .type = "A",
                                       .value = "192.0.2.9",
                                       .ttl = 600,
                                       .comment = {}});
  (void)fake.service.RemoveRecord("empty.org", "x");
  auto adapter = fake.Adapter();

  auto records = adapter->ListRecords(Ctx(), " Example.ORG. ");
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 1201u);
  EXPECT_EQ(records->front().name, "h0.example.org");
  EXPECT_EQ(records->back().name, "example.org");
  EXPECT_EQ(records->back().marker, "m-1");
  EXPECT_EQ(records->back().ttl, 1);
  const auto pages = fake.service.Requests("GET", "/?Action=DescribeDomainRecords");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].Query("PageNumber"), "3");
  EXPECT_EQ(pages[2].Query("PageSize"), "500");

  auto empty = adapter->ListRecords(Ctx(), "empty.org");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(fake.Calls("DescribeDomainRecords"), 4u);
}

TEST(AlidnsTest, ListingStopsOnAPageWithoutNewRecordsAndAtThePageCap) {
  FakeAlidns fake;
  auto adapter = fake.Adapter();
  // The total promises more, but every page repeats the same record.
  fake.On("DescribeDomainRecords", [](const auto&) {
    return FakeDnsService::Json(200, R"({"TotalCount":5,"DomainRecords":{"Record":[
      {"RecordId":"1","RR":"a","Type":"A","Value":"192.0.2.1","TTL":600}]}})");
  });
  auto stuck = adapter->ListRecords(Ctx(), kZone);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(Cause(stuck.error()), "alidns returned a record page without new records");
  EXPECT_EQ(fake.Calls("DescribeDomainRecords"), 2u);

  fake.service.ClearRequests();
  fake.On("DescribeDomainRecords", [](const FakeDnsService::Request& r) {
    return FakeDnsService::Json(200, json{{"TotalCount", 100000},
                                          {"DomainRecords",
                                           {{"Record",
                                             {{{"RecordId", r.Query("PageNumber")},
                                               {"RR", "a"},
                                               {"Type", "A"},
                                               {"Value", "192.0.2.1"},
                                               {"TTL", 600}}}}}}}
                                         .dump());
  });
  auto capped = adapter->ListRecords(Ctx(), kZone);
  ASSERT_FALSE(capped);
  EXPECT_EQ(Cause(capped.error()), "alidns record page limit exceeded");
  EXPECT_TRUE(apperror::IsKind(capped.error(), apperror::kPermanentProvider));
  EXPECT_EQ(fake.Calls("DescribeDomainRecords"), 1000u);
}

TEST(AlidnsTest, CreateSetsTheMarkerInASecondCall) {
  FakeAlidns fake;
  auto adapter = fake.Adapter();
  auto created = adapter->CreateRecord(Ctx(), kZone, A("Home.EXAMPLE.org", "192.0.2.7", "mut-1"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(created->id.empty());
  EXPECT_EQ(*created, (Record{.id = created->id,
                              .name = "Home.EXAMPLE.org",
                              .type = "A",
                              .value = "192.0.2.7",
                              .ttl = 600,
                              .marker = "mut-1"}));
  const auto adds = fake.service.Requests("GET", "/?Action=AddDomainRecord");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].Query("RR"), "Home");  // letter case kept
  EXPECT_EQ(adds[0].Query("TTL"), "600");
  EXPECT_EQ(fake.remark_calls, std::vector<std::string>({created->id}));

  auto listed = adapter->ListRecords(Ctx(), kZone);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().marker, "mut-1");
  EXPECT_EQ(listed->front().id, created->id);

  // Without a marker there is no second call.
  ASSERT_TRUE(adapter->CreateRecord(Ctx(), kZone, A("b.example.org", "192.0.2.8")));
  EXPECT_EQ(fake.remark_calls.size(), 1u);
}

TEST(AlidnsTest, CreateReturnsTheRecordWhenTheMarkerCallFails) {
  FakeAlidns fake;
  auto adapter = fake.Adapter();
  fake.service.Inject("GET", "/?Action=UpdateDomainRecordRemark", Fault(500, "InternalError"));
  auto created = adapter->CreateRecord(Ctx(), kZone, A("home.example.org", "192.0.2.7", "mut-1"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(created->id.empty());
  EXPECT_EQ(created->marker, "");
  EXPECT_EQ(fake.Calls("AddDomainRecord"), 1u);
  auto stored = fake.service.FindRecord(kZone, created->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->comment, "");
}

TEST(AlidnsTest, CreateWithoutARecordIdFails) {
  FakeAlidns fake;
  auto adapter = fake.Adapter();
  fake.service.Inject("GET", "/?Action=AddDomainRecord",
                      FakeDnsService::Json(200, R"({"RequestId":"r","RecordId":""})"));
  auto created = adapter->CreateRecord(Ctx(), kZone, A("home.example.org", "192.0.2.7", "mut-1"));
  ASSERT_FALSE(created);
  EXPECT_EQ(Cause(created.error()), "alidns returned no record ID");
  EXPECT_TRUE(apperror::IsKind(created.error(), apperror::kPermanentProvider));
  EXPECT_TRUE(fake.remark_calls.empty());
}

TEST(AlidnsTest, MutationsAreCheckedBeforeAnythingIsSent) {
  FakeAlidns fake;
  auto adapter = fake.Adapter();
  struct Case {
    Record record;
    std::string message;
  };
  const std::vector<Case> cases = {
      {A("home.other.org", "192.0.2.1"), "alidns record name is not within the zone"},
      {A("home.example.org", "2001:db8::1"), "alidns A record requires an IPv4 address"},
      {{.id = {},
        .name = "home.example.org",
        .type = "AAAA",
        .value = "::ffff:192.0.2.1",
        .ttl = 0,
        .marker = {}},
       "alidns AAAA record requires an IPv6 address"},
      {A("home.example.org", "not-an-ip"), "alidns record value is not an IP address"},
      {A("home.example.org", "192.0.2.1", {}, -5), "alidns record TTL is invalid"},
  };
  for (const Case& c : cases) {
    auto created = adapter->CreateRecord(Ctx(), kZone, c.record);
    ASSERT_FALSE(created) << c.message;
    EXPECT_EQ(Cause(created.error()), c.message);
    EXPECT_TRUE(apperror::IsKind(created.error(), apperror::kValidation));
  }
  auto update = adapter->UpdateRecord(Ctx(), kZone, A("a.example.org", "192.0.2.1"));
  ASSERT_FALSE(update);
  EXPECT_TRUE(apperror::IsKind(update.error(), apperror::kValidation));
  EXPECT_TRUE(fake.service.Requests().empty());
}

TEST(AlidnsTest, UpdateReturnsTheWrittenRecordAndAcceptsAnUnchangedOne) {
  FakeAlidns fake;
  const std::string id = fake.service.AddRecord(kZone, {.id = {},
                                                        .name = "home.example.org",
                                                        .type = "A",
                                                        .value = "192.0.2.1",
                                                        .ttl = 600,
                                                        .comment = "brivel:m"});
  auto adapter = fake.Adapter();
  Record wanted = A("home.example.org", "192.0.2.2", {}, 0);
  wanted.id = id;
  auto updated = adapter->UpdateRecord(Ctx(), kZone, wanted);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(*updated, (Record{.id = id,
                              .name = "home.example.org",
                              .type = "A",
                              .value = "192.0.2.2",
                              .ttl = 600,
                              .marker = {}}));
  EXPECT_EQ(fake.service.FindRecord(kZone, id)->value, "192.0.2.2");
  EXPECT_EQ(fake.service.FindRecord(kZone, id)->comment, "brivel:m");  // no Remark sent

  // The service refuses an update that changes nothing; the record holds it.
  auto again = adapter->UpdateRecord(Ctx(), kZone, wanted);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->value, "192.0.2.2");
}

TEST(AlidnsTest, DeleteReportsAnAbsentRecordAsNotFound) {
  FakeAlidns fake;
  const std::string id = fake.service.AddRecord(kZone, {.id = {},
                                                        .name = "home.example.org",
                                                        .type = "A",
                                                        .value = "192.0.2.1",
                                                        .ttl = 600,
                                                        .comment = {}});
  auto adapter = fake.Adapter();
  Record record = A("home.example.org", "192.0.2.1");
  record.id = id;
  ASSERT_TRUE(adapter->DeleteRecord(Ctx(), kZone, record));
  EXPECT_FALSE(fake.service.FindRecord(kZone, id));
  auto again = adapter->DeleteRecord(Ctx(), kZone, record);
  ASSERT_FALSE(again);
  EXPECT_TRUE(apperror::IsKind(again.error(), apperror::kNotFound));
  record.id = " ";
  auto blank = adapter->DeleteRecord(Ctx(), kZone, record);
  ASSERT_FALSE(blank);
  EXPECT_EQ(Cause(blank.error()), "alidns record ID is required for deletion");
}

TEST(AlidnsTest, ClassifiesServiceErrors) {
  const std::vector<checks::AnswerCase> cases = {
      {Fault(400, "Throttling.User", "slow down"), apperror::kRateLimit,
       "alidns rate limit exceeded: slow down"},
      {Fault(429, "Whatever"), apperror::kRateLimit, "alidns rate limit exceeded"},
      {Fault(400, "IncompleteSignature", "bad"), apperror::kPermanentProvider,
       "alidns authentication failed: bad"},
      {Fault(400, "IllegalTimestamp", "skew"), apperror::kPermanentProvider,
       "alidns authentication failed: skew"},
      {Fault(403, "SignatureDoesNotMatch", "sig"), apperror::kPermanentProvider,
       "alidns authentication failed: sig"},
      {Fault(404, "InvalidAccessKeyId.NotFound", "who"), apperror::kPermanentProvider,
       "alidns authentication failed: who"},
      {Fault(403, "Forbidden.RAM", "no"), apperror::kAuthorization, "alidns access denied: no"},
      {Fault(403, "Forbidden", "no"), apperror::kAuthorization, "alidns access denied: no"},
      {Fault(200, "InvalidDomainName.NoExist", "gone"), apperror::kPermanentProvider,
       "alidns API error InvalidDomainName.NoExist: gone"},
      {FakeDnsService::Json(404, "not json"), apperror::kPermanentProvider,
       "alidns service returned HTTP 404"},
      {Fault(503, "ServiceUnavailable"), apperror::kTemporary, "alidns service returned HTTP 503"},
  };
  checks::ExpectAnswerCases("alidns", cases, [](const Answer& answer) {
    FakeAlidns fake;
    auto adapter = fake.Adapter();
    fake.service.Inject("GET", "/", answer);
    return adapter->TestConnection(Ctx());
  });
}

TEST(AlidnsTest, ALostCreateAnswerLeavesOneRecordTheListingFinds) {
  FakeAlidns fake;
  auto adapter = fake.Adapter();
  // The remark call's answer is lost: the record was created and marked.
  fake.service.LoseAnswers("GET", "/?Action=UpdateDomainRecordRemark");
  auto created = adapter->CreateRecord(Ctx(), kZone, A("home.example.org", "192.0.2.7", "mut-1"));
  ASSERT_TRUE(created) << created.error().Message();
  auto listed = adapter->ListRecords(Ctx(), kZone);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().marker, "mut-1");
  EXPECT_EQ(listed->front().id, created->id);

  // The add call's answer is lost: the create fails as temporary, and the
  // record that did reach the service lists once, by name, type and value
  // (without a marker, which only the second call would have set).
  fake.service.LoseAnswers("GET", "/?Action=AddDomainRecord");
  auto lost = adapter->CreateRecord(Ctx(), kZone, A("away.example.org", "192.0.2.8", "mut-2"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(apperror::IsKind(lost.error(), apperror::kTemporary));
  listed = adapter->ListRecords(Ctx(), kZone);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->back().name, "away.example.org");
  EXPECT_EQ(listed->back().marker, "");
  EXPECT_EQ(fake.Calls("AddDomainRecord"), 2u);
}

}  // namespace
}  // namespace brivel::provider::alidns
