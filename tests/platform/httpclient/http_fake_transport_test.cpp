// Header fields, the fake transport, and the redirect rules both clients share.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/encoding/http.hpp"
#include "platform/httpclient/http_client.hpp"

namespace brivel::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

TEST(HttpHeadersTest, NamesCompareWithoutCaseAndOrderIsKept) {
  HttpHeaders headers;
  EXPECT_TRUE(headers.Empty());
  headers.Add("Accept", "a");
  headers.Add("X-Id", "1");
  headers.Add("x-id", "2");
  headers.Add("Content-Type", "c");
  EXPECT_EQ(headers.Get("X-ID"), "1");
  EXPECT_TRUE(headers.Has("content-type"));
  EXPECT_EQ(headers.Get("Missing"), "");
  EXPECT_THAT(headers.Values("X-Id"), ElementsAre("1", "2"));

  // Set takes the place of the first field of that name and drops the rest.
  headers.Set("X-ID", "3");
  EXPECT_THAT(headers.Fields(),
              ElementsAre(Pair("Accept", "a"), Pair("X-ID", "3"), Pair("Content-Type", "c")));
  headers.Set("New", "n");
  EXPECT_EQ(headers.Fields().back(), std::make_pair(std::string("New"), std::string("n")));
  headers.Remove("ACCEPT");
  EXPECT_FALSE(headers.Has("Accept"));
  EXPECT_EQ(headers.Fields().size(), 3u);

  EXPECT_TRUE(EqualFoldAscii("Content-Type", "cONTENT-tYPE"));
  EXPECT_FALSE(EqualFoldAscii("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFoldAscii("\xc3\xa4", "\xc3\x84"));  // ASCII only
}

TEST(FakeHttpTransportTest, AnswersQueuedThenDefaultAndRecords) {
  FakeHttpTransport fake;
  HttpHeaders headers;
  headers.Add("X-A", "1");
  fake.EnqueueResponse(201, "first", headers);
  fake.Enqueue([](const HttpRequest& r) -> Result<HttpResponse> {
    HttpResponse response;
    response.status = 200;
    response.body = "echo " + r.body;
    return response;
  });

  HttpRequest request;
  request.method = "POST";
  request.url = "https://api.example/v1?q=1";
  request.body = "b";
  auto first = fake.Do(Context::Background(), request);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->headers.Get("x-a"), "1");
  EXPECT_EQ(first->url, request.url);
  auto second = fake.Do(Context::Background(), request);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "echo b");

  // Nothing left: a clear error, wrapped like a transport failure.
  auto none = fake.Do(Context::Background(), request);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "Post \"https://api.example/v1\": fake transport: no response scripted for POST "
            "https://api.example/v1?q=1");

  fake.SetDefault([](const HttpRequest&) -> Result<HttpResponse> { return Fail("boom"); });
  auto failed = fake.Do(Context::Background(), request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Post \"https://api.example/v1\": boom");

  fake.SetDefault([](const HttpRequest&) -> Result<HttpResponse> {
    HttpResponse response;
    response.status = 200;
    response.body = "0123456789";
    return response;
  });
  request.max_response_bytes = 4;
  auto cut = fake.Do(Context::Background(), request);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, "0123");
  EXPECT_TRUE(cut->body_truncated);

  EXPECT_EQ(fake.Requests().size(), 5u);
  EXPECT_EQ(fake.Requests()[0].body, "b");

  // An ended context fails the call and sends nothing.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel.Cancel();
  auto cancelled = fake.Do(ctx, request);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(Cancelled()));
  EXPECT_EQ(fake.Requests().size(), 5u);
  fake.ClearRequests();
  EXPECT_TRUE(fake.Requests().empty());
}

// The request after one redirect answer, as the shared redirect code builds it.
struct Hop {
  std::string method;
  std::string url;
  std::string body;
  std::string authorization;
};

Result<Hop> FollowOnce(const std::string& method, int status, const std::string& location) {
  FakeHttpTransport fake;
  HttpHeaders headers;
  headers.Add("Location", location);
  fake.EnqueueResponse(status, "", headers);
  fake.EnqueueResponse(200, "ok");
  HttpRequest request;
  request.method = method;
  request.url = "https://api.example/a/b?x=1";
  request.body = "payload";
  request.headers.Add("Authorization", "secret");
  request.headers.Add("Cookie", "c=1");
  request.redirect_policy = [](const HttpRequest&, const std::vector<HttpRequest>& via) {
    EXPECT_EQ(via.size(), 1u);
    return Ok();
  };
  auto response = fake.Do(Context::Background(), request);
  if (!response) return Fail(response.error());
  const auto requests = fake.Requests();
  if (requests.size() != 2) return Fail("expected two requests");
  const HttpRequest& next = requests[1];
  EXPECT_EQ(response->url, next.url);
  EXPECT_EQ(next.headers.Has("Cookie"), next.headers.Has("Authorization"));
  return Hop{next.method, next.url, next.body, next.headers.Get("Authorization")};
}

TEST(RedirectTest, MethodBodyAndCredentialsFollowTheRules) {
  struct Case {
    std::string method;
    int status;
    std::string location;
    std::string next_method;
    std::string next_url;
    bool keeps_body;
    bool keeps_credentials;
  };
  const std::vector<Case> cases = {
      {"POST", 301, "/c", "GET", "https://api.example/c", false, true},
      {"POST", 302, "c", "GET", "https://api.example/a/c", false, true},
      {"PUT", 303, "/c", "GET", "https://api.example/c", false, true},
      {"HEAD", 303, "/c", "HEAD", "https://api.example/c", false, true},
      {"POST", 307, "/c?y=2", "POST", "https://api.example/c?y=2", true, true},
      {"DELETE", 308, "/c", "DELETE", "https://api.example/c", true, true},
      {"GET", 302, "https://API.example:8443/c", "GET", "https://API.example:8443/c", false, true},
      {"POST", 307, "https://other.example/c", "POST", "https://other.example/c", true, false},
  };
  for (const auto& c : cases) {
    auto hop = FollowOnce(c.method, c.status, c.location);
    ASSERT_TRUE(hop) << c.status << " " << c.location << ": " << hop.error().Message();
    EXPECT_EQ(hop->method, c.next_method) << c.status << " " << c.method;
    EXPECT_EQ(hop->url, c.next_url);
    EXPECT_EQ(hop->body, c.keeps_body ? "payload" : "") << c.status << " " << c.method;
    EXPECT_EQ(hop->authorization, c.keeps_credentials ? "secret" : "") << c.location;
  }
}

TEST(RedirectTest, NotFollowedWithoutPolicyOrLocationAndCapped) {
  FakeHttpTransport fake;
  HttpHeaders location;
  location.Add("Location", "/next?token=t");
  fake.SetDefault([&](const HttpRequest&) -> Result<HttpResponse> {
    HttpResponse response;
    response.status = 302;
    response.headers = location;
    return response;
  });
  HttpRequest request;
  request.url = "https://api.example/start";
  auto unfollowed = fake.Do(Context::Background(), request);
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);

  std::vector<std::size_t> via_sizes;
  request.redirect_policy = [&](const HttpRequest&, const std::vector<HttpRequest>& via) {
    via_sizes.push_back(via.size());
    return Ok();
  };
  fake.ClearRequests();
  auto endless = fake.Do(Context::Background(), request);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Message(),
            "Get \"https://api.example/next\": stopped after 10 redirects");
  EXPECT_EQ(fake.Requests().size(), 10u);
  EXPECT_THAT(via_sizes, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9));

  // A 3xx without Location is an answer like any other.
  fake.EnqueueResponse(301, "moved");
  auto bare = fake.Do(Context::Background(), request);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);

  // A policy error ends the call with that error.
  request.redirect_policy = [](const HttpRequest&, const std::vector<HttpRequest>&) -> Status {
    return Fail("redirect rejected: HTTPS required");
  };
  auto refused = fake.Do(Context::Background(), request);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("redirect rejected: HTTPS required"));
}

}  // namespace
}  // namespace brivel::platform
