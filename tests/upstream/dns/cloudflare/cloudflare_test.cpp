#include "upstream/dns/cloudflare/cloudflare.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/url.hpp"
#include "support/fake_http_transport.hpp"
#include "upstream/kit/adapter_checks.hpp"

namespace brivel::provider::cloudflare {
namespace {

using checks::ExpectError;
using checks::Rec;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::Error;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Result;
using std::chrono::nanoseconds;

constexpr std::string_view kBase = "https://cf.test/client/v4";
constexpr std::string_view kToken = "tok-123";

HttpResponse Answer(int status, std::string body, std::string retry_after = {}) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.Set("CF-RAY", "ray-1");
  if (!retry_after.empty()) response.headers.Set("Retry-After", std::move(retry_after));
  return response;
}

HttpResponse AnswerJson(int status, const json& body, std::string retry_after = {}) {
  return Answer(status, body.dump(), std::move(retry_after));
}

json ListBody(json result, std::int64_t total_count, std::int64_t total_pages) {
  return {{"success", true},
          {"errors", json::array()},
          {"result", std::move(result)},
          {"result_info", {{"total_count", total_count}, {"total_pages", total_pages}}}};
}

json RemoteRecord(std::string id, std::string name, std::string content, json comment = nullptr,
                  std::int64_t ttl = 300) {
  return {{"id", std::move(id)},
          {"name", std::move(name)},
          {"type", "A"},
          {"content", std::move(content)},
          {"ttl", ttl},
          {"proxied", false},
          {"comment", std::move(comment)}};
}

// Cloudflare as far as the adapter uses it: zones by name, paged record
// lists, and record create, patch and delete. Every request is checked for
// what the real service insists on (the bearer token, JSON headers, the exact
// body members). Record lists page as the service documents: `per_page` 1 to
// 5,000,000 (100 when absent; outside the range the request is refused), and
// `comment.exact` keeps the records whose comment equals it ignoring letter
// case.
class FakeCloudflare {
 public:
  struct StoredRecord {
    std::string zone_id;
    json body;  // as the service lists it
  };

  void AddZone(std::string id, std::string name) {
    std::lock_guard lock(mu_);
    zones_.push_back({std::move(id), std::move(name)});
  }
  void AddRecord(std::string zone_id, json record) {
    std::lock_guard lock(mu_);
    records_.push_back({std::move(zone_id), std::move(record)});
  }
  std::vector<StoredRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

  Result<HttpResponse> Handle(const HttpRequest& request) {
    EXPECT_EQ(request.headers.Get("Accept"), "application/json");
    EXPECT_EQ(request.headers.Get("Authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(request.headers.Get("Content-Type"), request.body.empty() ? "" : "application/json");
    EXPECT_EQ(request.max_response_bytes, kMaxResponseBytes);
    EXPECT_FALSE(request.redirect_policy);

    auto url = platform::ParseUrl(request.url);
    EXPECT_TRUE(url && url->path.starts_with("/client/v4/")) << request.url;
    if (!url || !url->path.starts_with("/client/v4/")) return NotFound();
    auto query = platform::ParseQuery(url->raw_query);
    EXPECT_TRUE(query);
    std::vector<std::string> path;
    std::string rest = url->path.substr(std::string_view("/client/v4/").size());
    for (std::size_t slash; (slash = rest.find('/')) != std::string::npos;) {
      path.push_back(rest.substr(0, slash));
      rest.erase(0, slash + 1);
    }
    path.push_back(rest);

    std::lock_guard lock(mu_);
    if (request.method == "GET" && path == std::vector<std::string>{"zones"}) {
      return ListZones(*query);
    }
    if (path.size() < 3 || path[0] != "zones" || path[2] != "dns_records") return NotFound();
    const std::string& zone_id = path[1];
    if (std::none_of(zones_.begin(), zones_.end(), [&](auto& z) { return z.first == zone_id; })) {
      return NotFound();
    }
    if (path.size() == 3 && request.method == "GET") return ListRecords(zone_id, *query);
    if (path.size() == 3 && request.method == "POST") return Create(zone_id, request.body);
    if (path.size() == 4 && request.method == "PATCH") return Patch(path[3], request.body);
    if (path.size() == 4 && request.method == "DELETE") return Delete(path[3]);
    return NotFound();
  }

 private:
  static HttpResponse NotFound() {
    return AnswerJson(404, json{{"success", false},
                                {"errors", {{{"code", 7003}, {"message", "Could not route"}}}}});
  }

  HttpResponse ListZones(const platform::QueryValues& query) {
    json result = json::array();
    if (query.contains("per_page")) {
      EXPECT_EQ(query, (platform::QueryValues{{"per_page", {"5"}}}));
      if (!zones_.empty()) result.push_back({{"id", zones_[0].first}, {"name", zones_[0].second}});
      return AnswerJson(200, ListBody(result, static_cast<std::int64_t>(zones_.size()),
                                      static_cast<std::int64_t>(zones_.size())));
    }
    EXPECT_EQ(query.size(), 2u);
    EXPECT_EQ(query.at("page"), std::vector<std::string>{"1"});
    const std::string& name = query.at("name").at(0);
    for (const auto& [id, zone_name] : zones_) {
      if (zone_name == name) result.push_back({{"id", id}, {"name", zone_name}, {"status", "ok"}});
    }
    const auto count = static_cast<std::int64_t>(result.size());
    return AnswerJson(200, ListBody(result, count, count));
  }

  HttpResponse ListRecords(const std::string& zone_id, const platform::QueryValues& query) {
    for (const auto& [key, values] : query) {
      EXPECT_TRUE(key == "page" || key == "per_page" || key == "comment.exact") << key;
    }
    const long long page = query.contains("page") ? std::stoll(query.at("page").at(0)) : 1;
    const long long per_page =
        query.contains("per_page") ? std::stoll(query.at("per_page").at(0)) : 100;
    if (page < 1 || per_page < 1 || per_page > 5000000) {
      return AnswerJson(
          400, json{{"success", false}, {"errors", {{{"code", 1004}, {"message", "bad paging"}}}}});
    }
    std::vector<json> in_zone;
    for (const auto& r : records_) {
      if (r.zone_id != zone_id) continue;
      if (query.contains("comment.exact")) {
        const json& comment = r.body.value("comment", json());
        if (!comment.is_string() || !platform::EqualFoldAscii(comment.get<std::string>(),
                                                              query.at("comment.exact").at(0))) {
          continue;
        }
      }
      in_zone.push_back(r.body);
    }
    const auto count = static_cast<long long>(in_zone.size());
    json result = json::array();
    for (long long i = (page - 1) * per_page; i < count && i < page * per_page; ++i) {
      result.push_back(in_zone[static_cast<std::size_t>(i)]);
    }
    return AnswerJson(200, ListBody(result, count, (count + per_page - 1) / per_page));
  }

  // The members a create or an update may carry, checked strictly.
  static json DecodePayload(const std::string& body, bool allow_comment) {
    json payload = json::parse(body);
    EXPECT_TRUE(payload["type"].is_string());
    EXPECT_TRUE(payload["name"].is_string());
    EXPECT_TRUE(payload["content"].is_string());
    EXPECT_TRUE(payload["ttl"].is_number_integer());
    for (const auto& [key, value] : payload.items()) {
      const bool known = key == "type" || key == "name" || key == "content" || key == "ttl" ||
                         (allow_comment && key == "comment");
      EXPECT_TRUE(known) << "unexpected member " << key;
    }
    return payload;
  }

  HttpResponse Create(const std::string& zone_id, const std::string& body) {
    json record = DecodePayload(body, /*allow_comment=*/true);
    record["id"] = "rec-" + std::to_string(next_id_++);
    if (!record.contains("comment")) record["comment"] = nullptr;
    records_.push_back({zone_id, record});
    return AnswerJson(200, json{{"success", true}, {"errors", json::array()}, {"result", record}});
  }

  HttpResponse Patch(const std::string& id, const std::string& body) {
    const json payload = DecodePayload(body, /*allow_comment=*/false);
    for (auto& r : records_) {
      if (r.body["id"] != id) continue;
      for (const auto& [key, value] : payload.items()) r.body[key] = value;
      return AnswerJson(200, json{{"success", true}, {"result", r.body}});
    }
    return NotFound();
  }

  HttpResponse Delete(const std::string& id) {
    const auto it = std::find_if(records_.begin(), records_.end(),
                                 [&](const StoredRecord& r) { return r.body["id"] == id; });
    if (it == records_.end()) return NotFound();
    records_.erase(it);
    return AnswerJson(200, json{{"success", true}, {"result", {{"id", id}}}});
  }

  mutable std::mutex mu_;  // guards everything below
  std::vector<std::pair<std::string, std::string>> zones_;
  std::vector<StoredRecord> records_;
  int next_id_ = 1;
};

class CloudflareTest : public ::testing::Test {
 protected:
  CloudflareTest() {
    service_.AddZone("zone-1", "example.com");
    transport_->SetDefault([this](const HttpRequest& r) { return service_.Handle(r); });
  }

  std::unique_ptr<CloudflareProvider> NewProvider(Options options = {}) {
    if (!options.wait) {
      options.wait = [this](const platform::Context& ctx, nanoseconds delay) {
        std::lock_guard lock(waits_mu_);
        waits_.push_back(delay);
        return ctx.Check();
      };
    }
    if (!options.clock) options.clock = &clock_;
    auto provider = CloudflareProvider::New(kBase, kToken, transport_, std::move(options));
    EXPECT_TRUE(provider) << provider.error().Message();
    return std::move(*provider);
  }

  // The next request is answered by the service (ahead of scripted answers).
  void EnqueueService() {
    transport_->Enqueue([this](const HttpRequest& r) { return service_.Handle(r); });
  }
  void Enqueue(HttpResponse response) {
    transport_->Enqueue(
        [response](const HttpRequest&) -> Result<HttpResponse> { return response; });
  }

  // "METHOD path?query" relative to the API base, one per request sent.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const auto& r : transport_->Requests()) {
      calls.push_back(r.method + " " + r.url.substr(kBase.size()));
    }
    return calls;
  }
  std::vector<std::string> Bodies(std::string_view method) const {
    std::vector<std::string> bodies;
    for (const auto& r : transport_->Requests()) {
      if (r.method == method) bodies.push_back(r.body);
    }
    return bodies;
  }
  std::vector<nanoseconds> Waits() {
    std::lock_guard lock(waits_mu_);
    return waits_;
  }

  const platform::Context ctx_ = platform::Context::Background();
  std::shared_ptr<testsupport::FakeHttpTransport> transport_ =
      std::make_shared<testsupport::FakeHttpTransport>();
  FakeCloudflare service_;
  std::mutex waits_mu_;
  std::vector<nanoseconds> waits_;
  platform::FakeClock clock_{std::chrono::system_clock::now()};
};

const std::string kLookup = "GET /zones?name=example.com&page=1";
std::string Page(int n) {
  return "GET /zones/zone-1/dns_records?page=" + std::to_string(n) + "&per_page=5000";
}
// The marker look-up: the first page of the records with the marker's comment.
std::string MarkerLookup(std::string_view marker) {
  return "GET /zones/zone-1/dns_records?" +
         platform::EncodeQuery({{"comment.exact", {"brivel:" + std::string(marker)}},
                                {"page", {"1"}},
                                {"per_page", {"5000"}}});
}

TEST(CloudflareNewTest, RefusesBadTokenBaseAndClient) {
  auto client = std::make_shared<testsupport::FakeHttpTransport>();
  const platform::FakeClock clock(std::chrono::system_clock::now());
  struct Case {
    std::string base, token;
    bool with_client;
    std::string error;  // empty: built
  };
  const std::vector<Case> cases = {
      {std::string(kBase), "tok", true, ""},
      {"http://127.0.0.1:8080", " tok ", true, ""},
      {std::string(kBase), "", true, "cloudflare API token must not be empty"},
      {std::string(kBase), " \t\n", true, "cloudflare API token must not be empty"},
      {"api.cloudflare.com/client/v4", "tok", true,
       "invalid Cloudflare API URL \"api.cloudflare.com/client/v4\""},
      {"https:///client/v4", "tok", true, "invalid Cloudflare API URL \"https:///client/v4\""},
      {"", "tok", true, "invalid Cloudflare API URL \"\""},
      {std::string(kBase), "tok", false, "cloudflare provider HTTP client is missing"},
  };
  for (const auto& c : cases) {
    auto provider = CloudflareProvider::New(c.base, c.token, c.with_client ? client : nullptr,
                                            {.clock = &clock});
    if (c.error.empty()) {
      EXPECT_TRUE(provider) << c.base;
    } else {
      ASSERT_FALSE(provider) << c.base;
      EXPECT_EQ(provider.error().Message(), c.error);
      EXPECT_FALSE(provider.error().Kind());
    }
  }
  EXPECT_TRUE(client->Requests().empty());
}

TEST_F(CloudflareTest, TestConnectionAsksForTheSmallestZonePage) {
  auto provider = NewProvider();
  ASSERT_TRUE(provider->TestConnection(ctx_));
  // The zone list refuses per_page below 5.
  EXPECT_EQ(Calls(), std::vector<std::string>{"GET /zones?per_page=5"});
}

TEST_F(CloudflareTest, TokenErrorsAreClassifiedByTheirCode) {
  const std::string invalid = "cloudflare authentication failed (invalid API token)";
  const std::string denied = "cloudflare access denied (insufficient token permissions)";
  struct Case {
    int status;
    std::string body;
    std::string cause;
  };
  const std::vector<Case> cases = {
      // Bad, expired or revoked token.
      {403, R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"}]})",
       invalid},
      // Malformed token.
      {400, R"({"success":false,"errors":[{"code":6003,"message":"Invalid request headers"}]})",
       invalid},
      // A valid token without the permissions.
      {403, R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})",
       denied},
      {401, R"({"success":false,"errors":[]})", invalid},
      {403, "<html>forbidden</html>", denied},
      {400, R"({"success":false,"errors":[{"code":1004,"message":"DNS Validation Error"}]})",
       "cloudflare service returned HTTP 400"},
      {400, R"({"success":false,"errors":[{"code":"6003"}]})",
       "cloudflare service returned HTTP 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    transport_ = std::make_shared<testsupport::FakeHttpTransport>();
    Enqueue(Answer(c.status, c.body));
    auto status = NewProvider()->TestConnection(ctx_);
    ASSERT_FALSE(status);
    ExpectError(status.error(), apperror::kPermanentProvider, c.cause);
    const auto upstream = status.error().FindUpstream();
    ASSERT_TRUE(upstream);
    EXPECT_EQ(upstream->detail.http_status, c.status);
    EXPECT_EQ(upstream->detail.response, c.body);
  }
}

TEST_F(CloudflareTest, EffectiveTtlIsWhatIsSent) {
  auto provider = NewProvider();
  struct Case {
    std::int64_t ttl;
    std::optional<std::int64_t> effective;  // nothing: refused
  };
  const std::vector<Case> cases = {{0, 1},     {1, 1},         {2, 60},     {59, 60}, {60, 60},
                                   {300, 300}, {86400, 86400}, {86401, {}}, {-1, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    auto effective = provider->EffectiveTTL(c.ttl);
    if (!c.effective) {
      ASSERT_FALSE(effective);
      EXPECT_EQ(apperror::KindOf(effective.error()), apperror::kValidation);
      continue;
    }
    ASSERT_TRUE(effective) << effective.error().Message();
    EXPECT_EQ(*effective, *c.effective);
  }

  auto created =
      provider->CreateRecord(ctx_, "example.com", Rec("", "a.example.com", "A", "192.0.2.1", 30));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->ttl, 60);
  auto updated = provider->UpdateRecord(ctx_, "example.com",
                                        Rec(created->id, "a.example.com", "A", "192.0.2.2", 5));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->ttl, 60);
  EXPECT_EQ(Bodies("POST"),
            std::vector<std::string>{
                R"({"type":"A","name":"a.example.com","content":"192.0.2.1","ttl":60})"});
  EXPECT_EQ(Bodies("PATCH"),
            std::vector<std::string>{
                R"({"type":"A","name":"a.example.com","content":"192.0.2.2","ttl":60})"});
}

TEST_F(CloudflareTest, HttpStatusesAreClassifiedAndRetried) {
  struct Case {
    int status;
    apperror::Kind kind;
    std::string cause;
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {401, apperror::kPermanentProvider, "cloudflare authentication failed (invalid API token)",
       1},
      {403, apperror::kPermanentProvider,
       "cloudflare access denied (insufficient token permissions)", 1},
      {400, apperror::kPermanentProvider, "cloudflare service returned HTTP 400", 1},
      {404, apperror::kPermanentProvider, "cloudflare service returned HTTP 404", 1},
      {429, apperror::kRateLimit, "cloudflare rate limit exceeded", 3},
      {500, apperror::kTemporary, "cloudflare service returned HTTP 500", 3},
      {501, apperror::kTemporary, "cloudflare service returned HTTP 501", 1},
      {502, apperror::kTemporary, "cloudflare service returned HTTP 502", 3},
      {503, apperror::kTemporary, "cloudflare service returned HTTP 503", 3},
      {504, apperror::kTemporary, "cloudflare service returned HTTP 504", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    transport_->ClearRequests();
    waits_.clear();
    transport_->SetDefault([&](const HttpRequest&) -> Result<HttpResponse> {
      return Answer(c.status, R"({"success":false,"errors":[{"code":1003,"message":"no"}]})", "1");
    });
    auto status = NewProvider()->TestConnection(ctx_);
    ASSERT_FALSE(status);
    ExpectError(status.error(), c.kind, c.cause);
    const auto upstream = status.error().FindUpstream();
    ASSERT_TRUE(upstream);
    EXPECT_EQ(
        upstream->detail,
        (platform::UpstreamDetail{"cloudflare", c.status, "ray-1",
                                  R"({"success":false,"errors":[{"code":1003,"message":"no"}]})"}));
    EXPECT_EQ(transport_->Requests().size(), c.attempts);
    // Retry-After 1 (s) outweighs the back-off of the first two attempts.
    EXPECT_EQ(Waits().size(), c.attempts - 1);
    for (nanoseconds wait : Waits()) {
      EXPECT_GE(wait, 1s);
      EXPECT_LE(wait, 1500ms);
    }
  }
}

TEST_F(CloudflareTest, TransportFailuresRetryOnlyWhenWorthIt) {
  const auto fail = [](const Error& cause) {
    return [cause](const HttpRequest&) -> Result<HttpResponse> { return platform::Fail(cause); };
  };
  const auto ok = [](const HttpRequest&) -> Result<HttpResponse> { return Answer(200, "{}"); };
  struct Case {
    std::string name;
    std::vector<testsupport::FakeHttpTransport::Responder> answers;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"reset then eof then ok",
       {fail(platform::HttpConnectionReset()), fail(platform::HttpUnexpectedEof()), ok},
       true},
      {"three time-outs",
       {fail(platform::HttpTimeout()), fail(platform::HttpTimeout()),
        fail(platform::HttpTimeout())},
       false},
      {"refused is not retried", {fail(Error("connection refused"))}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<testsupport::FakeHttpTransport>();
    for (const auto& answer : c.answers) transport_->Enqueue(answer);
    waits_.clear();
    auto status = NewProvider()->TestConnection(ctx_);
    EXPECT_EQ(transport_->Requests().size(), c.answers.size());
    EXPECT_EQ(Waits().size(), c.answers.size() - 1);
    for (nanoseconds wait : Waits()) EXPECT_LE(wait, 600ms);  // back-off only
    if (c.succeeds) {
      EXPECT_TRUE(status);
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(apperror::KindOf(status.error()), apperror::kTemporary);
    EXPECT_TRUE(status.error().Message().starts_with(
        "temporary error: request Cloudflare API: Get \"https://cf.test/client/v4/zones\": "))
        << status.error().Message();
  }
}

TEST_F(CloudflareTest, CancellationDuringTheWaitEndsTheCall) {
  auto [ctx, cancel] = platform::WithCancel(ctx_);
  Options options;
  options.wait = [&cancel](const platform::Context& wait_ctx, nanoseconds delay) {
    cancel.Cancel();
    return wait_ctx.Sleep(delay);  // the real wait, woken by the cancellation
  };
  transport_->SetDefault(
      [](const HttpRequest&) -> Result<HttpResponse> { return Answer(503, "busy", "10"); });
  auto status = NewProvider(std::move(options))->TestConnection(ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error() == platform::Cancelled()) << status.error().Message();
  EXPECT_EQ(transport_->Requests().size(), 1u);
}

TEST_F(CloudflareTest, AttemptDeadlineEndsTheCallWithoutRetry) {
  Options options;
  options.attempt_timeout = 20ms;
  transport_->SetDefault([](const HttpRequest&) -> Result<HttpResponse> {
    std::this_thread::sleep_for(80ms);  // answers after the attempt's deadline
    return Answer(200, "{}");
  });
  auto status = NewProvider(std::move(options))->TestConnection(ctx_);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error() == platform::DeadlineExceeded()) << status.error().Message();
  EXPECT_EQ(transport_->Requests().size(), 1u);
}

TEST_F(CloudflareTest, ListRecordsPagesConvertsMarkersAndCachesTheZone) {
  service_.AddRecord("zone-1", RemoteRecord("r1", "example.com", "192.0.2.1", "brivel:abc"));
  service_.AddRecord("zone-1", RemoteRecord("r2", "home.example.com", "192.0.2.2", "Brivel:abc"));
  service_.AddRecord("zone-1", RemoteRecord("r3", "a.example.com", "192.0.2.3", "brivel"));
  service_.AddRecord("zone-1", RemoteRecord("r4", "b.example.com", "192.0.2.4", "x brivel:abc"));
  service_.AddRecord("zone-1", {{"id", "r5"},
                                {"name", "example.com"},
                                {"type", "MX"},
                                {"content", "mail.example.com"},
                                {"priority", 10},
                                {"ttl", 1}});
  auto provider = NewProvider();
  const std::vector<Record> want = {
      Rec("r1", "example.com", "A", "192.0.2.1", 300, "abc"),
      Rec("r2", "home.example.com", "A", "192.0.2.2", 300),
      Rec("r3", "a.example.com", "A", "192.0.2.3", 300),
      Rec("r4", "b.example.com", "A", "192.0.2.4", 300),
      Rec("r5", "example.com", "MX", "mail.example.com", 1),
  };
  for (const char* zone : {" Example.COM. ", "example.com"}) {
    auto records = provider->ListRecords(ctx_, zone);
    ASSERT_TRUE(records) << records.error().Message();
    EXPECT_EQ(*records, want);
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{kLookup, Page(1), Page(1)}));
}

TEST_F(CloudflareTest, ListingAsksForTheLargestPagesAndFollowsThem) {
  for (int i = 0; i <= kPageSize; ++i) {
    service_.AddRecord("zone-1",
                       RemoteRecord("r" + std::to_string(i), "a.example.com", "192.0.2.1"));
  }
  auto records = NewProvider()->ListRecords(ctx_, "example.com");
  ASSERT_TRUE(records) << records.error().Message();
  EXPECT_EQ(records->size(), static_cast<std::size_t>(kPageSize) + 1);
  EXPECT_EQ(Calls(), (std::vector<std::string>{kLookup, Page(1), Page(2)}));
}

TEST_F(CloudflareTest, ListRecordsRefusesBrokenPages) {
  const json r1 = RemoteRecord("r1", "a.example.com", "192.0.2.1");
  const json r2 = RemoteRecord("r2", "b.example.com", "192.0.2.2");
  struct Case {
    std::string name;
    std::vector<std::string> pages;  // bodies answered to page 1, 2, ...
    std::string error;               // empty: the listing succeeds
    std::size_t records = 0;
  };
  const std::vector<Case> cases = {
      {"empty zone", {ListBody(json::array(), 0, 0).dump()}, "", 0},
      {"null comment and unknown members", {ListBody({r1, r2}, 2, 1).dump() + "\n"}, "", 2},
      {"no pages but records",
       {ListBody({r1}, 1, 0).dump()},
       "cloudflare returned an invalid DNS record page"},
      {"fewer pages than asked for",
       {ListBody({r1}, 3, 3).dump(), ListBody({r2}, 1, 1).dump()},
       "cloudflare returned an invalid DNS record page count"},
      {"a page that repeats the one before",
       {ListBody({r1}, 3, 3).dump(), ListBody({r1}, 3, 3).dump()},
       "cloudflare returned an invalid DNS record page"},
      {"an empty page before the last",
       {ListBody({r1}, 3, 3).dump(), ListBody(json::array(), 3, 3).dump()},
       "cloudflare returned an invalid DNS record page"},
      {"not JSON", {"<html>"}, "invalid cloudflare DNS record response"},
      {"trailing data",
       {ListBody({r1}, 1, 1).dump() + "{}"},
       "invalid cloudflare DNS record response"},
      {"unsuccessful",
       {R"({"success":false,"result":[],"result_info":{"total_pages":0}})"},
       "invalid cloudflare DNS record response"},
      {"null result",
       {R"({"success":true,"result":null,"result_info":{"total_pages":0}})"},
       "invalid cloudflare DNS record response"},
      {"no result_info",
       {R"({"success":true,"result":[]})"},
       "invalid cloudflare DNS record response"},
      {"ttl as text",
       {R"({"success":true,"result":[{"id":"r","name":"a","type":"A","content":"x","ttl":"1"}],)"
        R"("result_info":{"total_pages":1}})"},
       "invalid cloudflare DNS record response"},
      {"record without content",
       {R"({"success":true,"result":[{"id":"r","name":"a","type":"A","ttl":1}],)"
        R"("result_info":{"total_pages":1}})"},
       "cloudflare returned an invalid DNS record"},
      {"record with ttl 0",
       {ListBody({RemoteRecord("r", "a.example.com", "192.0.2.1", nullptr, 0)}, 1, 1).dump()},
       "cloudflare returned an invalid DNS record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<testsupport::FakeHttpTransport>();
    EnqueueService();  // the zone look-up
    for (const auto& page : c.pages) Enqueue(Answer(200, page));
    auto records = NewProvider()->ListRecords(ctx_, "example.com");
    EXPECT_EQ(transport_->Requests().size(), 1 + c.pages.size());
    if (c.error.empty()) {
      ASSERT_TRUE(records) << records.error().Message();
      EXPECT_EQ(records->size(), c.records);
      continue;
    }
    ASSERT_FALSE(records);
    ExpectError(records.error(), apperror::kPermanentProvider, c.error);
    // Only a body that could not be read as a page carries the answer along.
    const bool upstream = c.error == "invalid cloudflare DNS record response";
    EXPECT_EQ(records.error().FindUpstream().has_value(), upstream);
  }
}

TEST_F(CloudflareTest, ResponseBodiesAreBoundedAtTenMebibytes) {
  const std::string page = ListBody(json::array(), 0, 0).dump();
  for (std::size_t extra : {0, 1}) {
    transport_ = std::make_shared<testsupport::FakeHttpTransport>();
    EnqueueService();
    std::string body = page;
    body.resize(kMaxResponseBytes + extra, ' ');
    Enqueue(Answer(200, std::move(body)));
    auto records = NewProvider()->ListRecords(ctx_, "example.com");
    EXPECT_EQ(transport_->Requests().size(), 2u);  // an oversize answer is not retried
    if (extra == 0) {
      EXPECT_TRUE(records) << records.error().Message();
    } else {
      ASSERT_FALSE(records);
      ExpectError(records.error(), apperror::kPermanentProvider,
                  "cloudflare API response exceeds maximum size");
    }
  }
}

TEST_F(CloudflareTest, ListingStopsAtThePageLimit) {
  EnqueueService();
  transport_->SetDefault([](const HttpRequest& request) -> Result<HttpResponse> {
    const std::string page = request.url.substr(request.url.find("page=") + 5);
    return AnswerJson(
        200, ListBody({RemoteRecord("r" + page, "a.example.com", "192.0.2.1")}, 1000000, 1000000));
  });
  auto records = NewProvider()->ListRecords(ctx_, "example.com");
  ASSERT_FALSE(records);
  ExpectError(records.error(), apperror::kPermanentProvider,
              "cloudflare DNS record page limit exceeded");
  EXPECT_EQ(transport_->Requests().size(), 1u + kMaxPages);
}

TEST_F(CloudflareTest, ARecordShiftedOntoTheNextPageIsListedOnce) {
  EnqueueService();
  transport_->SetDefault([](const HttpRequest& request) -> Result<HttpResponse> {
    const bool first = request.url.find("?page=1&") != std::string::npos;
    return AnswerJson(200, ListBody({first ? RemoteRecord("r1", "a.example.com", "192.0.2.1")
                                           : RemoteRecord("r2", "b.example.com", "192.0.2.2"),
                                     RemoteRecord("r1", "a.example.com", "192.0.2.1")},
                                    3, 2));
  });
  auto records = NewProvider()->ListRecords(ctx_, "example.com");
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].id, "r1");
  EXPECT_EQ((*records)[1].id, "r2");
}

TEST_F(CloudflareTest, ZoneResolution) {
  const json zone = {{"id", "zone-1"}, {"name", "example.com"}};
  const json other = {{"id", "zone-2"}, {"name", "example.com"}};
  struct Case {
    std::string name;
    std::string answer;  // to the look-up; empty: nothing is asked
    apperror::Kind kind;
    std::string error;  // empty: resolved
  };
  const std::vector<Case> cases = {
      {"found", ListBody({zone}, 1, 1).dump(), "", ""},
      {"letter case differs", ListBody({{{"id", "zone-1"}, {"name", "EXAMPLE.com"}}}, 1, 1).dump(),
       "", ""},
      {"two zones counted", ListBody({zone}, 2, 1).dump(), apperror::kConflict,
       "cloudflare zone name is ambiguous"},
      {"two zones listed", ListBody({zone, other}, 1, 1).dump(), apperror::kConflict,
       "cloudflare zone name is ambiguous"},
      {"another zone", ListBody({{{"id", "zone-1"}, {"name", "example.org"}}}, 1, 1).dump(),
       apperror::kPermanentProvider, "cloudflare returned an unexpected DNS zone"},
      {"no zone ID", ListBody({{{"id", ""}, {"name", "example.com"}}}, 1, 1).dump(),
       apperror::kPermanentProvider, "cloudflare returned an unexpected DNS zone"},
      {"zones but no count", ListBody({zone}, 0, 1).dump(), apperror::kPermanentProvider,
       "cloudflare returned an invalid DNS zone count"},
      {"none", ListBody(json::array(), 0, 0).dump(), apperror::kNotFound,
       "cloudflare zone not found (or the API token cannot read it)"},
      {"not JSON", "oops", apperror::kPermanentProvider, "invalid cloudflare DNS zone response"},
      {"unsuccessful", R"({"success":false,"result":[],"result_info":{}})",
       apperror::kPermanentProvider, "invalid cloudflare DNS zone response"},
      {"no result", R"({"success":true,"result_info":{"total_count":0}})",
       apperror::kPermanentProvider, "invalid cloudflare DNS zone response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<testsupport::FakeHttpTransport>();
    Enqueue(Answer(200, c.answer));
    transport_->SetDefault([this](const HttpRequest& r) { return service_.Handle(r); });
    auto provider = NewProvider();
    auto records = provider->ListRecords(ctx_, "example.com.");
    if (c.error.empty()) {
      ASSERT_TRUE(records) << records.error().Message();
      EXPECT_EQ(Calls(), (std::vector<std::string>{kLookup, Page(1)}));
      continue;
    }
    ASSERT_FALSE(records);
    ExpectError(records.error(), c.kind, c.error);
    EXPECT_EQ(Calls(), std::vector<std::string>{kLookup});
    // A failed look-up is not cached: the next call asks again.
    ASSERT_TRUE(provider->ListRecords(ctx_, "example.com"));
    EXPECT_EQ(Calls(), (std::vector<std::string>{kLookup, kLookup, Page(1)}));
  }

  transport_->ClearRequests();
  auto provider = NewProvider();
  for (const char* blank : {"", " ", "."}) {
    auto records = provider->ListRecords(ctx_, blank);
    ASSERT_FALSE(records);
    ExpectError(records.error(), apperror::kValidation, "cloudflare zone name is required");
    auto created = provider->CreateRecord(ctx_, blank, Rec("", "a.example.com", "A", "192.0.2.1"));
    ASSERT_FALSE(created);
    ExpectError(created.error(), apperror::kValidation, "cloudflare zone name is required");
  }
  EXPECT_TRUE(transport_->Requests().empty());
}

TEST_F(CloudflareTest, MutationsAreValidatedBeforeAnythingIsSent) {
  const std::string invalid = "cloudflare DNS record name, value, and TTL are invalid";
  struct Case {
    std::string op;  // create, update, delete
    Record record;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"create", Rec("", "a.example.com", "A", "192.0.2.1", -1), invalid},
      {"create", Rec("", "a.example.com", "A", "192.0.2.1", 86401), invalid},
      {"create", Rec("", " ", "A", "192.0.2.1"), invalid},
      {"create", Rec("", "a.example.com", "A", " "), invalid},
      {"create", Rec("", "a.example.com", "A", "example.org"),
       "cloudflare DNS record value is not an IP address"},
      {"create", Rec("", "a.example.com", "A", "2001:db8::1"),
       "cloudflare A record requires an IPv4 address"},
      {"create", Rec("", "a.example.com", "AAAA", "192.0.2.1"),
       "cloudflare AAAA record requires an IPv6 address"},
      {"create", Rec("", "a.example.com", "AAAA", "::ffff:192.0.2.1"),
       "cloudflare AAAA record requires an IPv6 address"},
      {"create", Rec("", "a.example.com", "TXT", "192.0.2.1"),
       "cloudflare only supports A and AAAA mutations"},
      {"create", Rec("", "a.example.com", "a", "192.0.2.1"),
       "cloudflare only supports A and AAAA mutations"},
      {"update", Rec(" ", "a.example.com", "A", "192.0.2.1"),
       "cloudflare DNS record ID is required"},
      {"update", Rec("r1", "a.example.com", "AAAA", "2001:db8::1", 86401), invalid},
      {"delete", Rec("\t", "a.example.com", "A", "192.0.2.1"),
       "cloudflare DNS record ID is required for deletion"},
  };
  auto provider = NewProvider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.record.type + " " + c.record.value);
    std::optional<Error> err;
    if (c.op == "create") {
      auto created = provider->CreateRecord(ctx_, "example.com", c.record);
      if (!created) err = created.error();
    } else if (c.op == "update") {
      auto updated = provider->UpdateRecord(ctx_, "example.com", c.record);
      if (!updated) err = updated.error();
    } else {
      auto deleted = provider->DeleteRecord(ctx_, "example.com", c.record);
      if (!deleted) err = deleted.error();
    }
    ASSERT_TRUE(err);
    ExpectError(*err, apperror::kValidation, c.error);
  }
  EXPECT_TRUE(transport_->Requests().empty());
}

TEST_F(CloudflareTest, CreateWithoutMarkerPostsOnce) {
  auto created = NewProvider()->CreateRecord(ctx_, "example.com",
                                             Rec("", "home.example.com", "A", "192.0.2.7"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, Rec("rec-1", "home.example.com", "A", "192.0.2.7", 1));
  EXPECT_EQ(Calls(), (std::vector<std::string>{kLookup, "POST /zones/zone-1/dns_records"}));
  EXPECT_EQ(Bodies("POST"),
            std::vector<std::string>{
                R"({"type":"A","name":"home.example.com","content":"192.0.2.7","ttl":1})"});
}

TEST_F(CloudflareTest, CreateWithMarkerLooksForItFirst) {
  service_.AddRecord("zone-1", RemoteRecord("r1", "a.example.com", "192.0.2.1", "brivel:m-other"));
  // The service's comment filter ignores letter case, so it answers this one
  // too; it does not carry the marker and is not taken for ours.
  service_.AddRecord("zone-1", RemoteRecord("r2", "home.example.com", "192.0.2.2", "BRIVEL:M-1"));
  auto provider = NewProvider();
  const Record wanted = Rec("", "home.example.com", "AAAA", "2001:db8::7", 600, "m-1");

  auto created = provider->CreateRecord(ctx_, "example.com", wanted);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, Rec("rec-1", "home.example.com", "AAAA", "2001:db8::7", 600, "m-1"));
  EXPECT_EQ(Bodies("POST"), std::vector<std::string>{
                                R"({"type":"AAAA","name":"home.example.com",)"
                                R"("content":"2001:db8::7","ttl":600,"comment":"brivel:m-1"})"});

  // The same create again finds the record and sends no second POST.
  transport_->ClearRequests();
  auto again = provider->CreateRecord(ctx_, "example.com", wanted);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(Calls(), std::vector<std::string>{MarkerLookup("m-1")});

  // Two records with the marker: nobody can tell which one is ours.
  service_.AddRecord("zone-1", RemoteRecord("r9", "home.example.com", "192.0.2.9", "brivel:m-1"));
  auto ambiguous = provider->CreateRecord(ctx_, "example.com", wanted);
  ASSERT_FALSE(ambiguous);
  ExpectError(ambiguous.error(), apperror::kConflict,
              "multiple cloudflare DNS records have the mutation marker");
  EXPECT_EQ(Bodies("POST").size(), 0u);
}

TEST_F(CloudflareTest, EachCreateCostsOneLookUpAndOnePostWhateverTheZoneSize) {
  // More records than one page holds: reading the zone per create would cost
  // two pages each.
  for (int i = 0; i <= kPageSize; ++i) {
    service_.AddRecord("zone-1", RemoteRecord("r" + std::to_string(i), "a.example.com", "192.0.2.1",
                                              "brivel:other-" + std::to_string(i)));
  }
  auto provider = NewProvider();
  constexpr int kCreates = 20;
  for (int i = 0; i < kCreates; ++i) {
    auto created = provider->CreateRecord(
        ctx_, "example.com",
        Rec("", "h" + std::to_string(i) + ".example.com", "A", "192.0.2.9", 0, std::to_string(i)));
    ASSERT_TRUE(created) << created.error().Message();
  }
  // One zone look-up for the adapter's life, then two requests per create.
  EXPECT_EQ(transport_->Requests().size(), 1u + 2u * kCreates);
  EXPECT_EQ(Calls()[1], MarkerLookup("0"));
}

TEST_F(CloudflareTest, CreateWhoseAnswerWasLostIsFoundByItsMarker) {
  EnqueueService();  // zone look-up
  EnqueueService();  // marker search: nothing yet
  transport_->Enqueue([this](const HttpRequest& request) -> Result<HttpResponse> {
    // The service creates the record, but the answer that reaches us is a 503.
    EXPECT_TRUE(service_.Handle(request));
    return Answer(503, "upstream connect error", "5");
  });
  auto created = NewProvider()->CreateRecord(
      ctx_, "example.com", Rec("", "home.example.com", "A", "192.0.2.7", 0, "mut-42"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, Rec("rec-1", "home.example.com", "A", "192.0.2.7", 1, "mut-42"));
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{kLookup, MarkerLookup("mut-42"),
                                      "POST /zones/zone-1/dns_records", MarkerLookup("mut-42")}));
  EXPECT_EQ(service_.Records().size(), 1u);
  ASSERT_EQ(Waits().size(), 1u);
  EXPECT_GE(Waits()[0], 5s);
  EXPECT_LE(Waits()[0], 7500ms);
}

TEST_F(CloudflareTest, CreateRetriesTemporaryFailuresThreeTimesAtMost) {
  struct Case {
    int status;
    std::string retry_after;
    apperror::Kind kind;
    std::size_t posts;
    nanoseconds min_wait, max_wait;
  };
  const std::vector<Case> cases = {
      {503, "", apperror::kTemporary, 3, 100ms, 300ms},
      {429, "120", apperror::kRateLimit, 3, 30s, 45s},
      {400, "120", apperror::kPermanentProvider, 1, 0s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    transport_ = std::make_shared<testsupport::FakeHttpTransport>();
    waits_.clear();
    transport_->SetDefault([&](const HttpRequest& request) -> Result<HttpResponse> {
      if (request.method == "POST") return Answer(c.status, "{}", c.retry_after);
      return service_.Handle(request);
    });
    auto created = NewProvider()->CreateRecord(
        ctx_, "example.com", Rec("", "home.example.com", "A", "192.0.2.7", 60, "m"));
    ASSERT_FALSE(created);
    EXPECT_EQ(apperror::KindOf(created.error()), c.kind);
    EXPECT_EQ(created.error().FindUpstream()->detail.http_status, c.status);
    // Each attempt searches for the marker before it posts.
    std::vector<std::string> want = {kLookup};
    for (std::size_t i = 0; i < c.posts; ++i) {
      want.push_back(MarkerLookup("m"));
      want.push_back("POST /zones/zone-1/dns_records");
    }
    EXPECT_EQ(Calls(), want);
    ASSERT_EQ(Waits().size(), c.posts - 1);
    for (nanoseconds wait : Waits()) {
      EXPECT_GE(wait, c.min_wait);
      EXPECT_LE(wait, c.max_wait);
    }
  }
}

TEST_F(CloudflareTest, CreateAnswerIsDecodedStrictly) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", "invalid cloudflare API response"},
      {R"({"success":"yes"})", "invalid cloudflare API response"},
      {R"({"success":false,"result":{"id":"r"}})",
       "cloudflare API reported an unsuccessful response"},
      {R"({"success":true,"result":null})", "cloudflare API reported an unsuccessful response"},
      {R"({"success":true})", "cloudflare API reported an unsuccessful response"},
      {"null", "cloudflare API reported an unsuccessful response"},
      {R"({"success":true,"result":[]})", "invalid cloudflare API result"},
      {R"({"success":true,"result":{"id":7}})", "invalid cloudflare API result"},
      {R"({"success":true,"result":{"id":"r","name":"a","type":"A","content":"192.0.2.1"}})",
       "cloudflare returned an invalid DNS record"},
      {R"({"success":true,"result":{"name":"a","type":"A","content":"192.0.2.1","ttl":1}})",
       "cloudflare returned no record ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    transport_ = std::make_shared<testsupport::FakeHttpTransport>();
    EnqueueService();
    Enqueue(Answer(200, c.body));
    auto created = NewProvider()->CreateRecord(ctx_, "example.com",
                                               Rec("", "a.example.com", "A", "192.0.2.1"));
    ASSERT_FALSE(created);
    ExpectError(created.error(), apperror::kPermanentProvider, c.error);
    if (c.error != "cloudflare returned an invalid DNS record") {
      const auto upstream = created.error().FindUpstream();
      ASSERT_TRUE(upstream);
      EXPECT_EQ(upstream->detail.http_status, 200);
      EXPECT_EQ(upstream->detail.response, c.body);
    }
    EXPECT_EQ(transport_->Requests().size(), 2u);
  }
}

TEST_F(CloudflareTest, UpdateAndDelete) {
  service_.AddRecord("zone-1", RemoteRecord("r1", "home.example.com", "192.0.2.1", "brivel:m"));
  auto provider = NewProvider();

  // The marker stays where it is: an update sends no comment. The record
  // comes back as the service stores it.
  auto written = provider->UpdateRecord(ctx_, "example.com",
                                        Rec(" r1 ", "home.example.com", "A", "192.0.2.8", 0, "x"));
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(*written, Rec("r1", "home.example.com", "A", "192.0.2.8", 1, "m"));
  EXPECT_EQ(Bodies("PATCH"),
            std::vector<std::string>{
                R"({"type":"A","name":"home.example.com","content":"192.0.2.8","ttl":1})"});
  auto listed = provider->ListRecords(ctx_, "example.com");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<Record>{Rec("r1", "home.example.com", "A", "192.0.2.8", 1, "m")});

  ASSERT_TRUE(provider->DeleteRecord(ctx_, "example.com", listed->front()));
  EXPECT_TRUE(service_.Records().empty());
  EXPECT_EQ(Calls(), (std::vector<std::string>{kLookup, "PATCH /zones/zone-1/dns_records/r1",
                                               Page(1), "DELETE /zones/zone-1/dns_records/r1"}));

  // Gone: a delete reports not_found (callers take it as deleted), an
  // update the service's 404; neither is retried.
  transport_->ClearRequests();
  auto again = provider->DeleteRecord(ctx_, "example.com", listed->front());
  ASSERT_FALSE(again);
  ExpectError(again.error(), apperror::kNotFound, "cloudflare DNS record not found");
  ASSERT_TRUE(again.error().FindUpstream());
  EXPECT_EQ(again.error().FindUpstream()->detail.http_status, 404);
  auto update = provider->UpdateRecord(ctx_, "example.com", listed->front());
  ASSERT_FALSE(update);
  ExpectError(update.error(), apperror::kPermanentProvider, "cloudflare service returned HTTP 404");
  EXPECT_EQ(transport_->Requests().size(), 2u);

  // Record IDs are sent as one escaped path segment.
  auto odd = provider->DeleteRecord(ctx_, "example.com", Rec("a/b c", "", "", ""));
  ASSERT_FALSE(odd);
  EXPECT_EQ(Calls().back(), "DELETE /zones/zone-1/dns_records/a%2Fb%20c");
}

TEST_F(CloudflareTest, ConcurrentCallsShareTheZoneCache) {
  service_.AddZone("zone-2", "example.org");
  service_.AddRecord("zone-1", RemoteRecord("r1", "a.example.com", "192.0.2.1"));
  service_.AddRecord("zone-2", RemoteRecord("r2", "a.example.org", "192.0.2.2"));
  auto provider = NewProvider();
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        auto records = provider->ListRecords(ctx_, (i + j) % 2 ? "example.com" : "example.org");
        EXPECT_TRUE(records && records->size() == 1);
      }
    });
  }
  workers.clear();
  const auto calls = Calls();
  // Each zone is looked up at least once and at most once per worker.
  for (const char* lookup :
       {"GET /zones?name=example.com&page=1", "GET /zones?name=example.org&page=1"}) {
    const auto n = std::count(calls.begin(), calls.end(), lookup);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 4);
  }
  EXPECT_EQ(calls.size() -
                std::count_if(calls.begin(), calls.end(),
                              [](const std::string& c) { return c.starts_with("GET /zones?"); }),
            40u);
}

}  // namespace
}  // namespace brivel::provider::cloudflare
