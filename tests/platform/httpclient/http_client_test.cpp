// The libcurl client against a loopback server (the redirect rules are in
// redirect_test.cpp, shared with the fake transport).
#include "platform/httpclient/http_client.hpp"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_http_server.hpp"

namespace brivel::platform {
namespace {

using testsupport::LoopbackHttpServer;
using testsupport::LoopbackReply;
using testsupport::LoopbackRequest;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

LoopbackReply Reply(int status, std::string body = {}) {
  LoopbackReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

LoopbackReply Redirect(int status, std::string location) {
  LoopbackReply reply = Reply(status);
  reply.headers.Add("Location", std::move(location));
  return reply;
}

class CurlHttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client_ = NewCurlHttpClient();
};

TEST_F(CurlHttpClientTest, SendsHeadersAsGivenAndReadsTheAnswer) {
  LoopbackHttpServer server([](const LoopbackRequest&) {
    LoopbackReply reply = Reply(201, "hello");
    reply.headers.Add("X-Multi", "a");
    reply.headers.Add("x-multi", "b");
    reply.headers.Add("Content-Type", "text/plain");
    return reply;
  });
  HttpRequest request;
  request.url = server.Url("/path?x=1");
  request.headers.Add("X-Token", "  abc ");
  request.headers.Add("X-Empty", "");
  request.headers.Add("X-Dup", "1");
  request.headers.Add("X-Dup", "2");

  auto response = client_->Do(Context::Background(), request);

  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "hello");
  EXPECT_FALSE(response->body_truncated);
  EXPECT_EQ(response->url, request.url);
  EXPECT_THAT(response->headers.Values("X-MULTI"), ElementsAre("a", "b"));
  EXPECT_EQ(response->headers.Get("content-type"), "text/plain");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/path?x=1");
  EXPECT_EQ(seen[0].headers.Get("X-Token"), "abc");
  EXPECT_TRUE(seen[0].headers.Has("X-Empty"));
  EXPECT_EQ(seen[0].headers.Get("X-Empty"), "");
  EXPECT_THAT(seen[0].headers.Values("X-Dup"), ElementsAre("1", "2"));
  // Nothing the caller did not ask for.
  EXPECT_FALSE(seen[0].headers.Has("Accept"));
  EXPECT_FALSE(seen[0].headers.Has("Expect"));
  EXPECT_FALSE(seen[0].headers.Has("Content-Type"));
}

TEST_F(CurlHttpClientTest, SendsMethodAndBody) {
  LoopbackHttpServer server([](const LoopbackRequest&) { return Reply(200); });
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"POST", std::string(2 << 20, 'x') + "end", ""},  // large enough for curl's Expect
      {"POST", "", ""},
      {"PUT", R"({"a":1})", "application/json"},
      {"DELETE", "", ""},
      {"PATCH", "a=1", "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = server.Url("/m");
    request.body = c.body;
    if (!c.content_type.empty()) request.headers.Add("Content-Type", c.content_type);
    auto response = client_->Do(Context::Background(), request);
    ASSERT_TRUE(response) << c.method << ": " << response.error().Message();
    const auto seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body) << c.method;
    EXPECT_EQ(seen.headers.Get("Content-Type"), c.content_type) << c.method;
    EXPECT_FALSE(seen.headers.Has("Expect")) << c.method;
  }
}

TEST_F(CurlHttpClientTest, BodyBeyondTheLimitIsCutAndMarked) {
  const std::string body(1000, 'b');
  LoopbackHttpServer server([&](const LoopbackRequest&) { return Reply(200, body); });
  struct Case {
    std::size_t limit;
    bool truncated;
  };
  for (const Case c : {Case{0, true}, Case{10, true}, Case{999, true}, Case{1000, false}}) {
    HttpRequest request;
    request.url = server.Url("/big");
    request.max_response_bytes = c.limit;
    auto response = client_->Do(Context::Background(), request);
    ASSERT_TRUE(response) << c.limit << ": " << response.error().Message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, body.substr(0, c.limit));
    EXPECT_EQ(response->body_truncated, c.truncated) << c.limit;
  }
}

TEST_F(CurlHttpClientTest, RedirectIsReturnedAsItIsWithoutPolicy) {
  LoopbackHttpServer server([](const LoopbackRequest& r) {
    return r.target == "/from" ? Redirect(302, "/to") : Reply(200);
  });
  HttpRequest request;
  request.url = server.Url("/from");
  auto response = client_->Do(Context::Background(), request);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->headers.Get("Location"), "/to");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(CurlHttpClientTest, RedirectRefusedOrEndless) {
  LoopbackHttpServer server([](const LoopbackRequest&) { return Redirect(301, "/loop?n=1"); });
  HttpRequest request;
  request.url = server.Url("/start");
  request.redirect_policy = [](const HttpRequest&, const std::vector<HttpRequest>&) -> Status {
    return Fail("redirect rejected: cross-host redirect");
  };
  auto refused = client_->Do(Context::Background(), request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "Get \"" + server.Url("/loop") + "\": redirect rejected: cross-host redirect");
  EXPECT_EQ(server.Requests().size(), 1u);

  request.redirect_policy = [](const HttpRequest&, const std::vector<HttpRequest>&) {
    return Ok();
  };
  auto endless = client_->Do(Context::Background(), request);
  ASSERT_FALSE(endless);
  EXPECT_THAT(endless.error().Message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(server.Requests().size(), 1u + 10u);
}

TEST_F(CurlHttpClientTest, CancellationEndsAWaitingCallWithTheContextError) {
  std::promise<void> arrived;
  LoopbackHttpServer server([&](const LoopbackRequest&) {
    arrived.set_value();
    LoopbackReply reply;
    reply.hang = true;
    return reply;
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    arrived.get_future().wait();
    cancel.Cancel();
  });
  HttpRequest request;
  request.url = server.Url("/slow?key=secret");
  request.timeout = 10min;  // only the cancellation can end the call in time
  auto response = client_->Do(ctx, request);
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(Cancelled()));
  EXPECT_EQ(response.error().Message(), "Get \"" + server.Url("/slow") + "\": context canceled");

  // An ended context sends nothing at all.
  response = client_->Do(ctx, request);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(Cancelled()));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(CurlHttpClientTest, TimeOutsOfTheCallAndOfTheContextAreTold) {
  LoopbackHttpServer server([](const LoopbackRequest&) {
    LoopbackReply reply;
    reply.hang = true;
    return reply;
  });
  HttpRequest request;
  request.url = server.Url("/slow");
  request.timeout = 200ms;
  auto own = client_->Do(Context::Background(), request);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Is(HttpTimeout()));
  EXPECT_FALSE(own.error().Is(DeadlineExceeded()));
  EXPECT_THAT(own.error().Message(),
              StartsWith("Get \"" + server.Url("/slow") + "\": request timed out"));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  CancelOnExit release(cancel);
  request.timeout = 10min;
  auto context = client_->Do(ctx, request);
  ASSERT_FALSE(context);
  EXPECT_TRUE(context.error().Is(DeadlineExceeded()));
  EXPECT_FALSE(context.error().Is(HttpTimeout()));
}

TEST_F(CurlHttpClientTest, TransportErrorsNameMethodAndUrlWithoutSecrets) {
  // A bound socket that does not listen refuses connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  HttpRequest request;
  request.method = "POST";
  request.url = "http://user:pw@127.0.0.1:" + port + "/path?token=secret#frag";
  auto response = client_->Do(Context::Background(), request);
  ::close(fd);
  ASSERT_FALSE(response);
  const std::string& message = response.error().Message();
  EXPECT_THAT(message, StartsWith("Post \"http://user:***@127.0.0.1:" + port + "/path\": "));
  EXPECT_THAT(message, Not(HasSubstr("secret")));
  EXPECT_THAT(message, Not(HasSubstr("pw")));
}

TEST_F(CurlHttpClientTest, RefusesWhatCannotBeSentSafely) {
  LoopbackHttpServer server([](const LoopbackRequest&) { return Reply(200); });
  struct Case {
    std::string method;
    std::string url;
    std::string header_name;
    std::string header_value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "ftp://127.0.0.1/x", "X", "1",
       "Get \"ftp://127.0.0.1/x\": unsupported protocol "
       "scheme \"ftp\""},
      {"GET", "127.0.0.1/x", "X", "1", "unsupported protocol scheme \"\""},
      {"GET", server.Url("/x"), "X-Injected", "a\r\nEvil: 1", "invalid header field value"},
      {"GET", server.Url("/x"), "Bad Name", "1", "invalid header field name"},
      {"GE T", server.Url("/x"), "X", "1", "invalid method"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = c.url;
    request.headers.Add(c.header_name, c.header_value);
    auto response = client_->Do(Context::Background(), request);
    ASSERT_FALSE(response) << c.error;
    EXPECT_THAT(response.error().Message(), HasSubstr(c.error));
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CurlHttpClientTest, OversizedResponseHeadersAreAnError) {
  std::string raw = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 280; ++i) raw += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  raw += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  LoopbackHttpServer server([&](const LoopbackRequest&) {
    LoopbackReply reply;
    reply.raw = raw;
    return reply;
  });
  HttpRequest request;
  request.url = server.Url("/headers");
  auto response = client_->Do(Context::Background(), request);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().Message(), HasSubstr("headers exceeded 262144 bytes"));
}

TEST_F(CurlHttpClientTest, ConcurrentCallsShareOneClient) {
  LoopbackHttpServer server([](const LoopbackRequest& r) { return Reply(200, r.target); });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        HttpRequest request;
        request.url = server.Url("/t" + std::to_string(t) + "/" + std::to_string(i));
        auto response = client_->Do(Context::Background(), request);
        if (response && response->body == "/t" + std::to_string(t) + "/" + std::to_string(i)) {
          ++ok;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 20);
}

}  // namespace
}  // namespace brivel::platform
