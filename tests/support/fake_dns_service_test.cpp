#include "support/fake_dns_service.hpp"

#include <string>

#include <gtest/gtest.h>

namespace brivel::testsupport {
namespace {

using Answer = FakeDnsService::Answer;

platform::HttpRequest Req(std::string method, std::string url, std::string body = {},
                          std::string content_type = {}) {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.Set("Content-Type", std::move(content_type));
  return r;
}

// A tiny dialect: records of one zone listed and deleted by ID.
class FakeDnsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.AddZone("example.com", "z1");
    service_.On("GET", "/v1/zones/{zone}/records", [this](const FakeDnsService::Request& r) {
      const auto zone = service_.ZoneByID(r.Param("zone"));
      if (!zone) return Answer{.status = 404, .body = "no zone"};
      std::string ids;
      for (const auto& rec : service_.Records(zone->name)) ids += rec.id + ",";
      return Answer{.body = ids};
    });
    service_.On(
        "DELETE", "/v1/zones/{zone}/records/{id}", [this](const FakeDnsService::Request& r) {
          const bool removed =
              service_.RemoveRecord(service_.ZoneByID(r.Param("zone"))->name, r.Param("id"));
          return Answer{.status = removed ? 200 : 404};
        });
    service_.On("POST", "/rpc?Action=Ping", [](const FakeDnsService::Request&) {
      return FakeDnsService::Json(200, R"({"pong":true})");
    });
  }

  platform::Context ctx_ = platform::Context::Background();
  FakeDnsService service_;
};

TEST_F(FakeDnsServiceTest, RoutesByMethodPathAndConditionsAndLogsParsedRequests) {
  const std::string id = service_.AddRecord(
      "example.com", {.name = "a.example.com", .type = "A", .value = "192.0.2.1", .ttl = 300});
  EXPECT_EQ(id, "1001");

  auto listed = service_.Do(ctx_, Req("GET", "https://api.test/v1/zones/z1/records?page=2"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, "1001,");

  // A form body satisfies a pattern's condition as the query does.
  auto ping = service_.Do(ctx_, Req("POST", "https://api.test/rpc", "Action=Ping&x=1",
                                    "application/x-www-form-urlencoded"));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(service_.Do(ctx_, Req("POST", "https://api.test/rpc?Action=Other")));

  auto deleted = service_.Do(ctx_, Req("DELETE", "https://api.test/v1/zones/z1/records/1001"));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_TRUE(service_.Records("example.com").empty());

  // Nothing routed: a transport failure naming the request.
  auto unrouted = service_.Do(ctx_, Req("PUT", "https://api.test/v1/zones/z1/records/1001"));
  ASSERT_FALSE(unrouted);
  EXPECT_NE(unrouted.error().Message().find("no route for PUT /v1/zones/z1/records/1001"),
            std::string::npos)
      << unrouted.error().Message();

  const auto log = service_.Requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].Query("page"), "2");
  EXPECT_EQ(log[0].host, "api.test");
  EXPECT_EQ(log[1].FormValue("x"), "1");
  const auto deletes = service_.Requests("DELETE", "/v1/zones/{zone}/records/{id}");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].Param("id"), "1001");
}

TEST_F(FakeDnsServiceTest, InjectedAnswersAndLostAnswersServeTheNextMatchesOnly) {
  platform::HttpHeaders retry;
  retry.Set("Retry-After", "3");
  service_.Inject("GET", "/v1/zones/{zone}/records", {.status = 429, .headers = retry}, 2);
  for (int i = 0; i < 2; ++i) {
    auto limited = service_.Do(ctx_, Req("GET", "https://api.test/v1/zones/z1/records"));
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->headers.Get("Retry-After"), "3");
  }
  auto listed = service_.Do(ctx_, Req("GET", "https://api.test/v1/zones/z1/records"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);

  // A lost answer: the change happens, the client sees the connection close.
  const std::string id = service_.AddRecord(
      "example.com", {.name = "a.example.com", .type = "A", .value = "192.0.2.1", .ttl = 300});
  service_.LoseAnswers("DELETE", "/v1/zones/{zone}/records/{id}");
  auto lost = service_.Do(ctx_, Req("DELETE", "https://api.test/v1/zones/z1/records/" + id));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(platform::HttpUnexpectedEof()));
  EXPECT_TRUE(service_.Records("example.com").empty());

  service_.InjectFailure("*", "/v1/{rest...}", platform::Error("connection refused"));
  EXPECT_FALSE(service_.Do(ctx_, Req("GET", "https://api.test/v1/zones/z1/records")));
  EXPECT_TRUE(service_.Do(ctx_, Req("GET", "https://api.test/v1/zones/z1/records")));
}

}  // namespace
}  // namespace brivel::testsupport
