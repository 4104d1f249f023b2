#include "upstream/dns/porkbun/porkbun.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "support/fake_dns_service.hpp"
#include "upstream/kit/adapter_checks.hpp"

namespace brivel::provider::porkbun {
namespace {

using checks::ExpectError;
using checks::Rec;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::FakeDnsService;
using Request = FakeDnsService::Request;

constexpr std::string_view kBase = "https://porkbun.test/api/json/v3";
constexpr std::string_view kZone = "example.com";

FakeDnsService::Answer Error(int status, std::string message) {
  return FakeDnsService::Json(status, json{{"status", "ERROR"}, {"message", message}}.dump());
}

FakeDnsService::Answer Success(json body = json::object()) {
  body["status"] = "SUCCESS";
  return FakeDnsService::Json(200, body.dump());
}

// Porkbun as far as the adapter uses it: JSON POSTs under /api/json/v3 with
// both keys in the body; names listed in full; every member of a listed
// record a text; failures as HTTP 400 with status "ERROR" and a message.
class FakePorkbun {
 public:
  explicit FakePorkbun(FakeDnsService& service) : service_(service) {
    service_.On("POST", "/api/json/v3/ping",
                [this](const Request& r) -> platform::Result<FakeDnsService::Answer> {
                  if (auto refused = Refuse(r)) return *refused;
                  return Success({{"yourIp", "203.0.113.1"}});
                });
    service_.On("POST", "/api/json/v3/dns/retrieve/{zone}",
                [this](const Request& r) { return Retrieve(r); });
    service_.On("POST", "/api/json/v3/dns/create/{zone}",
                [this](const Request& r) { return Create(r); });
    service_.On("POST", "/api/json/v3/dns/edit/{zone}/{id}",
                [this](const Request& r) { return Edit(r); });
    service_.On("POST", "/api/json/v3/dns/delete/{zone}/{id}",
                [this](const Request& r) { return Delete(r); });
  }

  std::string Seed(std::string name, std::string value, std::string notes = {},
                   std::int64_t ttl = 600) {
    return service_.AddRecord(kZone, {.id = "",
                                      .name = std::move(name),
                                      .type = "A",
                                      .value = std::move(value),
                                      .ttl = ttl,
                                      .comment = std::move(notes)});
  }

 private:
  std::optional<FakeDnsService::Answer> Refuse(const Request& r) const {
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    const auto body = ordered_json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.is_object()) << r.body;
    if (!body.is_object()) return Error(400, "Invalid JSON.");
    // The keys come first, in this order.
    auto it = body.begin();
    EXPECT_EQ(it.key(), "apikey");
    EXPECT_EQ((++it).key(), "secretapikey");
    if (body.value("apikey", "") != "pk1_key" || body.value("secretapikey", "") != "sk1_secret") {
      return Error(400, "Invalid API key. (002)");
    }
    return std::nullopt;
  }

  std::optional<FakeDnsService::Answer> RefuseZone(const Request& r) const {
    if (auto refused = Refuse(r)) return refused;
    if (!service_.ZoneByName(r.Param("zone"))) return Error(400, "Invalid domain.");
    return std::nullopt;
  }

  platform::Result<FakeDnsService::Answer> Retrieve(const Request& r) {
    if (auto refused = RefuseZone(r)) return *refused;
    EXPECT_EQ(json::parse(r.body).size(), 2u);
    json records = json::array();
    for (const auto& record : service_.Records(r.Param("zone"))) {
      records.push_back({{"id", record.id},
                         {"name", record.name},
                         {"type", record.type},
                         {"content", record.value},
                         {"ttl", std::to_string(record.ttl)},
                         {"prio", "0"},
                         {"notes", record.comment.empty() ? json(nullptr) : json(record.comment)}});
    }
    return Success({{"cloudflare", "enabled"}, {"records", records}});
  }

  // The stored record of a create or an edit body.
  platform::Result<FakeDnsService::StoredRecord> FromBody(const Request& r) const {
    const json body = json::parse(r.body);
    for (const char* member : {"name", "type", "content", "ttl"}) {
      EXPECT_TRUE(body.contains(member)) << member;
    }
    EXPECT_TRUE(body["ttl"].is_string());
    const std::string host = body["name"];
    return FakeDnsService::StoredRecord{
        .id = "",
        .name = host.empty() ? r.Param("zone") : host + "." + r.Param("zone"),
        .type = body["type"],
        .value = body["content"],
        .ttl = std::stoll(body["ttl"].get<std::string>()),
        .comment = body.value("notes", "")};
  }

  platform::Result<FakeDnsService::Answer> Create(const Request& r) {
    if (auto refused = RefuseZone(r)) return *refused;
    auto record = FromBody(r);
    const std::string id = service_.AddRecord(r.Param("zone"), *record);
    return Success({{"id", std::stoll(id)}});
  }

  platform::Result<FakeDnsService::Answer> Edit(const Request& r) {
    if (auto refused = RefuseZone(r)) return *refused;
    auto record = FromBody(r);
    record->id = r.Param("id");
    if (!service_.ReplaceRecord(r.Param("zone"), *record)) return Error(400, "Invalid record ID.");
    return Success();
  }

  platform::Result<FakeDnsService::Answer> Delete(const Request& r) {
    if (auto refused = RefuseZone(r)) return *refused;
    EXPECT_EQ(json::parse(r.body).size(), 2u);
    if (!service_.RemoveRecord(r.Param("zone"), r.Param("id"))) {
      return Error(400, "Invalid record ID.");
    }
    return Success();
  }

  FakeDnsService& service_;
};

class PorkbunTest : public ::testing::Test {
 protected:
  PorkbunTest() { service_->AddZone(std::string(kZone)); }

  std::unique_ptr<PorkbunProvider> Adapter(std::chrono::nanoseconds interval = 0ns) {
    Options options;
    options.request_interval = interval;
    options.clock = &clock_;
    options.wait = [this](const platform::Context&, std::chrono::nanoseconds delay) {
      waits_.push_back(delay);
      return platform::Ok();
    };
    auto adapter = PorkbunProvider::New(kBase, "pk1_key", "sk1_secret", service_, options);
    EXPECT_TRUE(adapter) << adapter.error().Message();
    return std::move(*adapter);
  }

  std::vector<Request> Calls(std::string_view pattern) const {
    return service_->Requests("POST", fmt::format("/api/json/v3/dns/{}", pattern));
  }

  platform::Context ctx_ = platform::Context::Background();
  std::shared_ptr<FakeDnsService> service_ = std::make_shared<FakeDnsService>();
  FakePorkbun fake_{*service_};
  std::vector<std::chrono::nanoseconds> waits_;
  platform::FakeClock clock_{std::chrono::system_clock::now()};
};

TEST_F(PorkbunTest, ListsFullNamesWithMarkers) {
  const std::string apex = fake_.Seed("example.com", "192.0.2.1", "brivel:m1", 600);
  const std::string www = fake_.Seed("www.example.com", "192.0.2.2", "", 3600);
  fake_.Seed("example.com.example.com", "192.0.2.3", "brivel");  // a label that repeats the zone
  auto adapter = Adapter();
  auto records = adapter->ListRecords(ctx_, "Example.com.");
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0], Rec(apex, "example.com", "A", "192.0.2.1", 600, "m1"));
  EXPECT_EQ((*records)[1], Rec(www, "www.example.com", "A", "192.0.2.2", 3600));
  EXPECT_EQ((*records)[2].name, "example.com.example.com");
  EXPECT_EQ((*records)[2].marker, "");
  const auto calls = Calls("retrieve/{zone}");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/json/v3/dns/retrieve/example.com");

  // A TTL that does not read lists as the default; an empty zone lists
  // nothing; a record without content fails the listing.
  service_->Inject("POST", "/api/json/v3/dns/retrieve/{zone}",
                   Success({{"records",
                             {{{"id", 7},
                               {"name", "a.example.com"},
                               {"type", "A"},
                               {"content", "192.0.2.9"},
                               {"ttl", "abc"}}}}}));
  records = adapter->ListRecords(ctx_, kZone);
  ASSERT_TRUE(records) << records.error().Message();
  EXPECT_EQ((*records)[0], Rec("7", "a.example.com", "A", "192.0.2.9", 600));
  service_->Inject("POST", "/api/json/v3/dns/retrieve/{zone}",
                   Success({{"records", json::array()}}));
  records = adapter->ListRecords(ctx_, kZone);
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  service_->Inject(
      "POST", "/api/json/v3/dns/retrieve/{zone}",
      Success({{"records", {{{"id", "7"}, {"name", "a.example.com"}, {"type", "A"}}}}}));
  records = adapter->ListRecords(ctx_, kZone);
  ASSERT_FALSE(records);
  ExpectError(records.error(), "permanent_provider", "porkbun returned an invalid DNS record");
}

TEST_F(PorkbunTest, CreateSendsTheRelativeNameAndReturnsTheNumericID) {
  auto adapter = Adapter();
  auto created =
      adapter->CreateRecord(ctx_, kZone, Rec("", "home.example.com", "A", "192.0.2.1", 300));
  ASSERT_TRUE(created) << created.error().Message();
  auto calls = Calls("create/{zone}");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body,
            R"({"apikey":"pk1_key","secretapikey":"sk1_secret","name":"home","type":"A",)"
            R"("content":"192.0.2.1","ttl":"600"})");
  const auto stored = service_->Records(kZone);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(*created, Rec(stored[0].id, "home.example.com", "A", "192.0.2.1", 600));

  // The apex is the empty name; the marker goes into notes.
  auto apex =
      adapter->CreateRecord(ctx_, kZone, Rec("", "example.com", "AAAA", "2001:db8::1", 0, "m1"));
  ASSERT_TRUE(apex);
  calls = Calls("create/{zone}");
  EXPECT_EQ(json::parse(calls.back().body), (json{{"apikey", "pk1_key"},
                                                  {"secretapikey", "sk1_secret"},
                                                  {"name", ""},
                                                  {"type", "AAAA"},
                                                  {"content", "2001:db8::1"},
                                                  {"ttl", "600"},
                                                  {"notes", "brivel:m1"}}));
  EXPECT_EQ(apex->marker, "m1");
  EXPECT_EQ(service_->Records(kZone).back().name, "example.com");

  // Success without an ID.
  service_->Inject("POST", "/api/json/v3/dns/create/{zone}", Success());
  auto no_id = adapter->CreateRecord(ctx_, kZone, Rec("", "x.example.com", "A", "192.0.2.2"));
  ASSERT_FALSE(no_id);
  ExpectError(no_id.error(), "permanent_provider", "porkbun returned no record ID");
}

TEST_F(PorkbunTest, UpdateAndDelete) {
  const std::string id = fake_.Seed("home.example.com", "192.0.2.1", "brivel:m1");
  auto adapter = Adapter();
  auto updated = adapter->UpdateRecord(
      ctx_, kZone, Rec(" " + id + " ", "home.example.com", "A", "192.0.2.7", 60));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(*updated, Rec(id, "home.example.com", "A", "192.0.2.7", 600));
  const auto edits = Calls("edit/{zone}/{id}");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].path, "/api/json/v3/dns/edit/example.com/" + id);
  EXPECT_EQ(json::parse(edits[0].body), (json{{"apikey", "pk1_key"},
                                              {"secretapikey", "sk1_secret"},
                                              {"name", "home"},
                                              {"type", "A"},
                                              {"content", "192.0.2.7"},
                                              {"ttl", "600"}}));
  EXPECT_EQ(service_->FindRecord(kZone, id)->value, "192.0.2.7");

  ASSERT_TRUE(adapter->DeleteRecord(ctx_, kZone, Rec(id, "", "", "")));
  EXPECT_EQ(Calls("delete/{zone}/{id}").back().path, "/api/json/v3/dns/delete/example.com/" + id);
  EXPECT_TRUE(service_->Records(kZone).empty());

  auto again = adapter->DeleteRecord(ctx_, kZone, Rec(id, "", "", ""));
  ASSERT_FALSE(again);
  ExpectError(again.error(), "not_found", "porkbun resource not found: Invalid record ID.");
  auto blank = adapter->DeleteRecord(ctx_, kZone, Rec("", "", "", ""));
  ASSERT_FALSE(blank);
  ExpectError(blank.error(), "validation", "porkbun DNS record ID is required for deletion");
  auto no_id = adapter->UpdateRecord(ctx_, kZone, Rec("", "home.example.com", "A", "192.0.2.7"));
  ASSERT_FALSE(no_id);
  ExpectError(no_id.error(), "validation", "porkbun DNS record ID is required");
}

TEST_F(PorkbunTest, ErrorClassification) {
  struct Case {
    std::string name;
    FakeDnsService::Answer answer;
    std::string kind;
    std::string cause;
    int attempts = 1;
  };
  FakeDnsService::Answer limited{.status = 429, .body = ""};
  limited.headers.Set("Retry-After", "3");
  FakeDnsService::Answer html{.status = 503, .body = "<html><body>Slow down</body></html>"};
  html.headers.Set("Content-Type", "text/html");
  const std::vector<Case> cases = {
      {"bad key", Error(400, "Invalid API key. (002)"), "permanent_provider",
       "porkbun authentication failed: Invalid API key. (002)"},
      {"error in a 200", Error(200, "The record does not exist."), "not_found",
       "porkbun resource not found: The record does not exist."},
      {"not opted in", Error(400, "Domain is not opted in to API access."), "authorization",
       "porkbun access denied: the domain is not opted in to API access (turn on API ACCESS "
       "for it in Porkbun's domain management): Domain is not opted in to API access."},
      {"invalid domain", Error(400, "Invalid domain."), "not_found",
       "porkbun zone not found (not a domain of this account): Invalid domain."},
      {"rate limit message", Error(400, "Rate limit exceeded."), "rate_limit",
       "porkbun rate limit exceeded: Rate limit exceeded."},
      {"other message", Error(400, "Invalid type."), "permanent_provider",
       "porkbun API error: Invalid type."},
      {"HTML 503", html, "rate_limit", "porkbun rate limit exceeded", kMaxAttempts},
      {"429", limited, "rate_limit", "porkbun rate limit exceeded", kMaxAttempts},
      {"JSON 503", FakeDnsService::Json(503, R"({"status":"down"})"), "temporary",
       "porkbun service returned HTTP 503"},
      {"401", {.status = 401, .body = ""}, "permanent_provider", "porkbun authentication failed"},
      {"403", {.status = 403, .body = ""}, "authorization", "porkbun access denied"},
      {"plain 400",
       {.status = 400, .body = "bad"},
       "permanent_provider",
       "porkbun service returned HTTP 400"},
      {"200 not JSON",
       {.status = 200, .body = "<html>"},
       "permanent_provider",
       "invalid porkbun API response"},
  };
  auto adapter = Adapter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits_.clear();
    service_->ClearRequests();
    service_->Inject("POST", "/api/json/v3/dns/delete/{zone}/{id}", c.answer, c.attempts);
    auto err = adapter->DeleteRecord(ctx_, kZone, Rec("1", "", "", ""));
    ASSERT_FALSE(err);
    ExpectError(err.error(), c.kind, c.cause);
    EXPECT_EQ(apperror::DetailOf(err.error())->upstream->service, "porkbun");
    EXPECT_EQ(Calls("delete/{zone}/{id}").size(), static_cast<std::size_t>(c.attempts));
    EXPECT_EQ(waits_.size(), static_cast<std::size_t>(c.attempts - 1));
    if (c.answer.status == 429) {
      for (auto delay : waits_) EXPECT_TRUE(delay >= 3s && delay <= 4500ms);
    }
  }
}

TEST_F(PorkbunTest, EffectiveTTLIsAtLeastTheServiceMinimum) {
  auto adapter = Adapter();
  for (auto [ttl, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 600}, {1, 600}, {599, 600}, {600, 600}, {601, 601}, {86400, 86400}}) {
    auto got = adapter->EffectiveTTL(ttl);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << ttl;
  }
  auto negative =
      adapter->CreateRecord(ctx_, kZone, Rec("", "a.example.com", "A", "192.0.2.1", -5));
  ASSERT_FALSE(negative);
  ExpectError(negative.error(), "validation", "porkbun TTL -5 must not be negative");
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(PorkbunTest, PacesRequestsAndTestsTheConnection) {
  auto adapter = Adapter(30ms);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(adapter->TestConnection(ctx_));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(service_->Requests("POST", "/api/json/v3/ping").size(), 3u);

  auto wrong = PorkbunProvider::New(kBase, "pk1_other", "sk1_secret", service_, {.clock = &clock_});
  ASSERT_TRUE(wrong);
  auto refused = (*wrong)->TestConnection(ctx_);
  ASSERT_FALSE(refused);
  ExpectError(refused.error(), "permanent_provider",
              "porkbun authentication failed: Invalid API key. (002)");
}

TEST_F(PorkbunTest, ConstructionRefusesBlankKeysAndBadBase) {
  for (auto [key, secret] :
       std::vector<std::pair<std::string, std::string>>{{"", "s"}, {"k", " "}}) {
    auto adapter = PorkbunProvider::New(kBase, key, secret, service_);
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error().Message(), "porkbun apikey and secretapikey must not be empty");
  }
  auto bad = PorkbunProvider::New("porkbun", "k", "s", service_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(invalid Porkbun API URL "porkbun")");
}

}  // namespace
}  // namespace brivel::provider::porkbun
