// The fake transport, and the redirect handling it shares with the libcurl
// client (the redirect rules themselves are in redirect_test.cpp).
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/httpclient/http_client.hpp"
#include "support/fake_http_transport.hpp"

namespace brivel::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::FakeHttpTransport;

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
