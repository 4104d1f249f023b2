#include "upstream/wanip/prober.hpp"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apperror/apperror.hpp"
#include "logging/logging.hpp"
#include "logging/test_util.hpp"
#include "support/loopback_http_server.hpp"

namespace brivel::source::wanip {

void PrintTo(const ProbeResult& result, std::ostream* os) {
  *os << "{ipv4: " << (result.ipv4 ? result.ipv4->String() : "unset")
      << ", ipv6: " << (result.ipv6 ? result.ipv6->String() : "unset") << "}";
}

namespace {

using namespace std::chrono_literals;
using platform::IpAddress;
using ::testing::HasSubstr;
using testsupport::LoopbackFamily;
using testsupport::LoopbackHttpServer;
using testsupport::LoopbackReply;
using testsupport::LoopbackRequest;
using testsupport::TestCertificateAuthority;

const platform::Context kCtx = platform::Context::Background();

LoopbackReply Reply(int status, std::string body) {
  LoopbackReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

LoopbackReply Redirect(std::string location) {
  LoopbackReply reply = Reply(302, "");
  reply.headers.Set("Location", std::move(location));
  return reply;
}

IpAddress Ip(std::string_view text) { return *IpAddress::Parse(text); }

std::shared_ptr<platform::HttpClient> TrustingClient() {
  platform::CurlHttpClientOptions options;
  options.default_timeout = 5s;
  options.ca_file = TestCertificateAuthority::Shared().CaFile();
  return platform::NewCurlHttpClient(options);
}

Config IPv4Only(std::vector<std::string> urls) {
  return Config{.ipv4 = {.enabled = true, .api_urls = std::move(urls)}};
}

// An HTTPS endpoint on 127.0.0.1 whose answers the test scripts by path.
class ProberTest : public ::testing::Test {
 protected:
  using Answer = std::function<LoopbackReply(const LoopbackRequest&)>;

  platform::Result<ProbeResult> Probe(const Config& config, const platform::Context& ctx = kCtx) {
    auto prober = Prober::New(config, client_);
    EXPECT_TRUE(prober) << prober.error().Message();
    if (!prober) return platform::Fail(prober.error());
    return prober->Probe(ctx);
  }

  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const LoopbackRequest& r : server_.Requests()) targets.push_back(r.target);
    return targets;
  }

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  LoopbackReply Respond(const LoopbackRequest& request) {
    std::lock_guard lock(mu_);
    return answer_(request);
  }

  std::mutex mu_;  // guards answer_, set by the test and read by the server's thread
  Answer answer_ = [](const LoopbackRequest&) { return Reply(404, ""); };
  std::shared_ptr<platform::HttpClient> client_ = TrustingClient();
  LoopbackHttpServer server_{[this](const LoopbackRequest& r) { return Respond(r); },
                             {.tls = &TestCertificateAuthority::Shared()}};
};

TEST_F(ProberTest, ReadsOneAddressOfTheAskedFamily) {
  std::string exactly_limit = "203.0.113.7";
  exactly_limit.resize(kMaxResponseBytes, ' ');
  LoopbackReply close_delimited;
  close_delimited.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, '1');
  LoopbackReply big_error = Reply(503, std::string(5000, 'x'));
  struct Case {
    const char* name;
    LoopbackReply reply;
    std::string want;  // the address, or a part of the error
    std::string kind = "";
  };
  const Case cases[] = {
      {"address and line break", Reply(200, "203.0.113.7\n"), "203.0.113.7"},
      {"exactly the limit", Reply(200, exactly_limit), "203.0.113.7"},
      {"mapped form of an IPv4 address", Reply(200, "::ffff:203.0.113.7"),
       "API 1: response is not an IPv4 address"},
      {"IPv6 address", Reply(200, "2001:db8::1"), "API 1: response is not an IPv4 address"},
      {"not an address", Reply(200, "<html>hello</html>"),
       "API 1: temporary error: invalid IPv4 address response; upstream wan-ip; HTTP 200; "
       "response=",
       "temporary"},
      {"declared oversize", Reply(200, std::string(5000, '1')),
       "API 1: response body exceeds 4096 bytes"},
      {"undeclared oversize", close_delimited, "API 1: response body exceeds 4096 bytes"},
      {"server error", Reply(500, "down"),
       "API 1: temporary error: HTTP status 500; upstream wan-ip; HTTP 500; response=down",
       "temporary"},
      {"oversize error", big_error,
       "API 1: temporary error: HTTP status 503 with an oversized response", "temporary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetAnswer([&c](const LoopbackRequest&) { return c.reply; });
    auto got = Probe(IPv4Only({server_.Url("/ip")}));
    if (auto ip = IpAddress::Parse(c.want)) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, ProbeResult{.ipv4 = *ip});
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_THAT(
        got.error().Message(),
        HasSubstr("no public IP address could be resolved: IPv4: IPv4 probe failed: " + c.want));
    if (!c.kind.empty()) {
      EXPECT_EQ(apperror::KindOf(got.error()), c.kind);
    }
  }
  const auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers.Get("Accept"), "text/plain");
}

TEST_F(ProberTest, TriesEndpointsInOrderAndForgetsEarlierFailures) {
  SetAnswer([](const LoopbackRequest& r) {
    return r.target == "/ok" ? Reply(200, "198.51.100.4") : Reply(500, "");
  });
  auto got = Probe(IPv4Only({server_.Url("/fail"), server_.Url("/ok"), server_.Url("/never")}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, ProbeResult{.ipv4 = Ip("198.51.100.4")});
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/fail", "/ok"}));

  // Both families fail: each failure on its own line.
  Config both = IPv4Only({server_.Url("/a"), server_.Url("/b")});
  both.ipv6 = {.enabled = true, .api_urls = {server_.Url("/c")}};
  auto failed = Probe(both);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              HasSubstr("no public IP address could be resolved: IPv4: IPv4 probe failed: API 1: "
                        "temporary error: HTTP status 500"));
  EXPECT_THAT(failed.error().Message(), HasSubstr("\nAPI 2: temporary error: HTTP status 500"));
  // The IPv6 probe never reaches a server that listens on IPv4 only.
  EXPECT_THAT(failed.error().Message(),
              HasSubstr("\nIPv6: IPv6 probe failed: API 1: request: Get "));
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/fail", "/ok", "/a", "/b"}));
}

TEST_F(ProberTest, FollowsRedirectsOnlyWithinTheEndpoint) {
  // "/hop/N" redirects N more times before the answer.
  LoopbackHttpServer other{[](const LoopbackRequest&) { return Reply(200, "192.0.2.99"); },
                           {.tls = &TestCertificateAuthority::Shared()}};
  struct Case {
    const char* name;
    std::string location;
    std::string want;  // empty: followed
  };
  const std::string port = std::to_string(server_.Port());
  const Case cases[] = {
      {"same host, other path", "/answer", ""},
      {"three hops", "/hop/1", ""},
      {"four hops", "/hop/2", "redirect rejected: more than 3 redirects"},
      {"another host name", server_.LocalhostUrl("/answer"),
       "redirect rejected: cross-host redirect"},
      {"another port", other.Url("/answer"), "redirect rejected: cross-host redirect"},
      {"plain HTTP", "http://127.0.0.1:" + port + "/answer", "redirect rejected: HTTPS required"},
      {"userinfo", "https://u:p@127.0.0.1:" + port + "/answer",
       "redirect rejected: userinfo is not allowed"},
      {"credentials in query", "/answer?token=1", "redirect rejected: credentials in query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetAnswer([&c](const LoopbackRequest& r) {
      if (r.target == "/start") return Redirect(c.location);
      if (r.target.starts_with("/hop/")) {
        const int left = std::stoi(r.target.substr(5));
        return Redirect(left == 0 ? "/answer" : "/hop/" + std::to_string(left - 1));
      }
      return Reply(200, "192.0.2.1");
    });
    auto got = Probe(IPv4Only({server_.Url("/start")}));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ipv4, Ip("192.0.2.1"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr("API 1: request: Get "));
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    }
  }
  EXPECT_TRUE(other.Requests().empty());
}

// "localhost" resolves to both 127.0.0.1 and ::1, where two echo servers
// listen on one port. Each family's probe, and each hop of its redirect, must
// reach the server of its own family, even beneath the debug-logging
// transport that wraps the shared client in the assembled program.
TEST(ProberFamilyTest, EachFamilyConnectsOnlyOverItsOwnFamily) {
  const auto echo = [](const LoopbackRequest& r) {
    return r.target == "/start" ? Redirect("/echo") : Reply(200, r.peer + "\n");
  };
  auto [v4, v6] =
      testsupport::ListenOnBothLoopbacks(echo, echo, &TestCertificateAuthority::Shared());
  auto writer = std::make_shared<logging::testing::CaptureWriter>();
  platform::Logger logger(
      platform::NewJsonLogHandler(writer, static_cast<int>(platform::LogLevel::Debug)),
      platform::RealClock());
  auto client = logging::NewDebugRoundTripper(TrustingClient(), logger);

  const std::string url = v4->LocalhostUrl("/start");
  auto prober = Prober::New(Config{.ipv4 = {.enabled = true, .api_urls = {url}},
                                   .ipv6 = {.enabled = true, .api_urls = {url}}},
                            client);
  ASSERT_TRUE(prober) << prober.error().Message();
  auto got = prober->Probe(kCtx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (ProbeResult{.ipv4 = Ip("127.0.0.1"), .ipv6 = Ip("::1")}));

  const auto peers = [](const LoopbackHttpServer& server) {
    std::vector<std::string> seen;
    for (const LoopbackRequest& r : server.Requests()) seen.push_back(r.target + " " + r.peer);
    return seen;
  };
  EXPECT_EQ(peers(*v4), (std::vector<std::string>{"/start 127.0.0.1", "/echo 127.0.0.1"}));
  EXPECT_EQ(peers(*v6), (std::vector<std::string>{"/start ::1", "/echo ::1"}));
  EXPECT_THAT(writer->Data(), HasSubstr("\"msg\":\"HTTP request\""));
}

TEST_F(ProberTest, OneFamilyIsEnough) {
  SetAnswer([](const LoopbackRequest& r) {
    return r.target == "/v4" ? Reply(200, "192.0.2.1") : Reply(502, "");
  });
  Config config = IPv4Only({server_.Url("/v4")});
  config.ipv6 = {.enabled = true, .api_urls = {server_.Url("/v6")}};
  auto got = Probe(config);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, ProbeResult{.ipv4 = Ip("192.0.2.1")});
}

TEST_F(ProberTest, CancellationWinsOverEndpointFailures) {
  SetAnswer([](const LoopbackRequest&) {
    LoopbackReply reply;
    reply.hang = true;
    return reply;
  });
  auto [ctx, cancel] = platform::WithCancel(kCtx);
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.Cancel();
  });
  auto got = Probe(IPv4Only({server_.Url("/slow"), server_.Url("/slow2")}), ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), platform::Cancelled());
  EXPECT_EQ(server_.Requests().size(), 1u);  // the second endpoint was never asked
}

}  // namespace
}  // namespace brivel::source::wanip
