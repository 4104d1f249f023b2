// One table of redirect rules, run against the fake transport and against the
// libcurl client over a loopback server, so that the two cannot drift apart:
// what the next location receives (method, body, credentials) must be the
// same through either.
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/encoding/url.hpp"
#include "platform/httpclient/http_client.hpp"
#include "support/fake_http_transport.hpp"
#include "support/loopback_http_server.hpp"

namespace brivel::platform {
namespace {

using testsupport::LoopbackHttpServer;
using testsupport::LoopbackReply;
using testsupport::LoopbackRequest;

using ::testing::ElementsAreArray;

// A request as it reached a location.
struct Arrival {
  std::string method;
  std::string host;    // host[:port]
  std::string target;  // path and query
  std::string body;
  HttpHeaders headers;
};

// Path and query, as in a request line.
std::string Target(const Url& url) {
  return url.raw_query.empty() ? url.EscapedPath() : url.EscapedPath() + "?" + url.raw_query;
}

// One redirect answer. The location may start with "{origin}" (the first
// request's scheme and authority), "{ORIGIN}" (the same with its host name in
// upper case) or "{other}" (another host name of the same server).
struct Hop {
  int status;
  std::string location;
};

// A transport with a server behind it that answers the scripted redirects in
// turn and every later request with 200.
class Rig {
 public:
  virtual ~Rig() = default;
  [[nodiscard]] virtual std::string Origin() const = 0;
  [[nodiscard]] virtual std::string UpperOrigin() const = 0;
  [[nodiscard]] virtual std::string OtherOrigin() const = 0;
  // Redirects (status, absolute or relative Location) answered in turn.
  virtual void Script(std::vector<std::pair<int, std::string>> redirects) = 0;
  virtual HttpClient& Client() = 0;
  [[nodiscard]] virtual std::vector<Arrival> Arrivals() const = 0;
};

class FakeRig final : public Rig {
 public:
  [[nodiscard]] std::string Origin() const override { return "http://api.example"; }
  [[nodiscard]] std::string UpperOrigin() const override { return "http://API.EXAMPLE"; }
  [[nodiscard]] std::string OtherOrigin() const override { return "http://other.example"; }
  void Script(std::vector<std::pair<int, std::string>> redirects) override {
    for (auto& [status, location] : redirects) {
      HttpHeaders headers;
      headers.Add("Location", location);
      fake_.EnqueueResponse(status, "", std::move(headers));
    }
    fake_.SetDefault([](const HttpRequest&) -> Result<HttpResponse> {
      HttpResponse response;
      response.status = 200;
      response.body = "ok";
      return response;
    });
  }
  HttpClient& Client() override { return fake_; }
  [[nodiscard]] std::vector<Arrival> Arrivals() const override {
    std::vector<Arrival> arrivals;
    for (const auto& request : fake_.Requests()) {
      auto url = ParseUrl(request.url);
      EXPECT_TRUE(url) << request.url;
      if (!url) continue;
      arrivals.push_back({request.method.empty() ? "GET" : request.method, url->HostPort(),
                          Target(*url), request.body, request.headers});
    }
    return arrivals;
  }

 private:
  testsupport::FakeHttpTransport fake_;
};

class CurlRig final : public Rig {
 public:
  [[nodiscard]] std::string Origin() const override {
    return "http://localhost:" + std::to_string(server_.Port());
  }
  [[nodiscard]] std::string UpperOrigin() const override {
    return "http://LOCALHOST:" + std::to_string(server_.Port());
  }
  [[nodiscard]] std::string OtherOrigin() const override { return server_.Url(""); }
  void Script(std::vector<std::pair<int, std::string>> redirects) override {
    std::lock_guard lock(mu_);
    redirects_ = std::move(redirects);
  }
  HttpClient& Client() override { return *client_; }
  [[nodiscard]] std::vector<Arrival> Arrivals() const override {
    std::vector<Arrival> arrivals;
    for (const auto& request : server_.Requests()) {
      arrivals.push_back({request.method, request.headers.Get("Host"), request.target, request.body,
                          request.headers});
    }
    return arrivals;
  }

 private:
  LoopbackReply Answer() {
    std::lock_guard lock(mu_);
    LoopbackReply reply;
    if (next_ < redirects_.size()) {
      reply.status = redirects_[next_].first;
      reply.headers.Add("Location", redirects_[next_].second);
      ++next_;
    } else {
      reply.body = "ok";
    }
    return reply;
  }

  std::mutex mu_;  // guards redirects_ and next_
  std::vector<std::pair<int, std::string>> redirects_;
  std::size_t next_ = 0;
  LoopbackHttpServer server_{[this](const LoopbackRequest&) { return Answer(); }};
  std::shared_ptr<HttpClient> client_ = NewCurlHttpClient();
};

enum class Transport { kFake, kCurl };

void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::kFake ? "fake" : "curl"); }

struct RedirectCase {
  std::string name;
  std::string method;
  std::vector<Hop> hops;
  // At the last location:
  std::string want_method;
  std::string want_target;
  bool want_body;         // the request's body is sent again
  bool want_other_host;   // the request went to the other host name
  bool want_credentials;  // Authorization and Cookie came along
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

const std::vector<RedirectCase>& Cases() {
  // clang-format off
  static const std::vector<RedirectCase> cases = {
      // 301, 302 and 303 turn every method but HEAD into a GET without body.
      {"PostMovedPermanently", "POST", {{301, "/c"}}, "GET", "/c", false, false, true},
      {"PostFoundRelative", "POST", {{302, "c"}}, "GET", "/a/c", false, false, true},
      {"PutFound", "PUT", {{302, "/c"}}, "GET", "/c", false, false, true},
      {"PutSeeOther", "PUT", {{303, "/c"}}, "GET", "/c", false, false, true},
      {"DeleteFound", "DELETE", {{302, "/c"}}, "GET", "/c", false, false, true},
      {"DeleteSeeOther", "DELETE", {{303, "/c"}}, "GET", "/c", false, false, true},
      {"PatchMovedPermanently", "PATCH", {{301, "/c"}}, "GET", "/c", false, false, true},
      {"HeadSeeOther", "HEAD", {{303, "/c"}}, "HEAD", "/c", false, false, true},
      {"GetFoundSameHostInOtherCase", "GET", {{302, "{ORIGIN}/c"}}, "GET", "/c", false, false,
       true},
      // 307 and 308 keep method and body.
      {"PostTemporary", "POST", {{307, "/c?y=2"}}, "POST", "/c?y=2", true, false, true},
      {"PutTemporary", "PUT", {{307, "/c"}}, "PUT", "/c", true, false, true},
      {"DeletePermanent", "DELETE", {{308, "/c"}}, "DELETE", "/c", true, false, true},
      {"PatchPermanent", "PATCH", {{308, "/c"}}, "PATCH", "/c", true, false, true},
      {"HeadTemporary", "HEAD", {{307, "/c"}}, "HEAD", "/c", false, false, true},
      // Another host name gets no credentials.
      {"PostTemporaryToOtherHost", "POST", {{307, "{other}/c"}}, "POST", "/c", true, true, false},
      {"PutFoundToOtherHost", "PUT", {{302, "{other}/c"}}, "GET", "/c", false, true, false},
      // Chains: each hop follows the rules from the request before it.
      {"PutTemporaryThenSeeOther", "PUT", {{307, "/b"}, {303, "/c"}}, "GET", "/c", false, false,
       true},
      {"DeleteTemporaryThenFound", "DELETE", {{307, "/b"}, {302, "/c"}}, "GET", "/c", false, false,
       true},
      {"PostSeeOtherThenPermanent", "POST", {{303, "/b"}, {308, "/c"}}, "GET", "/c", false, false,
       true},
      {"HeadFoundThenTemporary", "HEAD", {{302, "/b"}, {307, "/c"}}, "HEAD", "/c", false, false,
       true},
      {"GetFoundThenTemporary", "GET", {{302, "/b"}, {307, "/c"}}, "GET", "/c", false, false,
       true},
  };
  // clang-format on
  return cases;
}

class RedirectTableTest : public ::testing::TestWithParam<std::tuple<Transport, RedirectCase>> {};

TEST_P(RedirectTableTest, NextLocationGetsWhatTheRulesSay) {
  const auto& [transport, c] = GetParam();
  std::unique_ptr<Rig> rig;
  if (transport == Transport::kFake) {
    rig = std::make_unique<FakeRig>();
  } else {
    rig = std::make_unique<CurlRig>();
  }
  const auto resolve = [&](const std::string& location) {
    for (const auto& [placeholder, origin] :
         {std::pair{"{origin}", rig->Origin()}, std::pair{"{ORIGIN}", rig->UpperOrigin()},
          std::pair{"{other}", rig->OtherOrigin()}}) {
      if (location.starts_with(placeholder)) {
        return origin + location.substr(std::string_view(placeholder).size());
      }
    }
    return location;
  };
  std::vector<std::pair<int, std::string>> redirects;
  for (const auto& hop : c.hops) redirects.emplace_back(hop.status, resolve(hop.location));
  rig->Script(redirects);

  const bool has_body = c.method != "GET" && c.method != "HEAD";
  HttpRequest request;
  request.method = c.method;
  request.url = rig->Origin() + "/a/b?x=1";
  request.body = has_body ? "payload" : "";
  request.headers.Add("Authorization", "Bearer t");
  request.headers.Add("Cookie", "c=1");
  request.ip_family = IpFamily::kV4Only;  // "localhost" is 127.0.0.1, where the server listens
  std::vector<std::string> policy_methods;
  std::vector<std::size_t> policy_via;
  request.redirect_policy = [&](const HttpRequest& next, const std::vector<HttpRequest>& via) {
    policy_methods.push_back(next.method);
    policy_via.push_back(via.size());
    return Ok();
  };

  auto response = rig->Client().Do(Context::Background(), request);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 200);

  const auto arrivals = rig->Arrivals();
  ASSERT_EQ(arrivals.size(), c.hops.size() + 1);
  EXPECT_EQ(arrivals.front().method, c.method);
  EXPECT_EQ(arrivals.front().body, request.body);
  const Arrival& last = arrivals.back();
  EXPECT_EQ(last.method, c.want_method);
  EXPECT_EQ(last.target, c.want_target);
  EXPECT_EQ(last.body, c.want_body ? "payload" : "");
  EXPECT_EQ(EqualFoldAscii(last.host, arrivals.front().host), !c.want_other_host) << last.host;
  EXPECT_EQ(last.headers.Get("Authorization"), c.want_credentials ? "Bearer t" : "");
  EXPECT_EQ(last.headers.Get("Cookie"), c.want_credentials ? "c=1" : "");
  // The response names the URL that answered.
  auto answered = ParseUrl(response->url);
  ASSERT_TRUE(answered) << response->url;
  EXPECT_EQ(Target(*answered), last.target);
  EXPECT_TRUE(EqualFoldAscii(answered->HostPort(), last.host)) << response->url;

  // The policy saw each hop as it then went over the wire.
  std::vector<std::string> sent;
  std::vector<std::size_t> via;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    sent.push_back(arrivals[i].method);
    via.push_back(i);
  }
  EXPECT_THAT(policy_methods, ElementsAreArray(sent));
  EXPECT_THAT(policy_via, ElementsAreArray(via));
}

INSTANTIATE_TEST_SUITE_P(BothTransports, RedirectTableTest,
                         ::testing::Combine(::testing::Values(Transport::kFake, Transport::kCurl),
                                            ::testing::ValuesIn(Cases())),
                         [](const ::testing::TestParamInfo<RedirectTableTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param) == Transport::kFake
                                                  ? "Fake_"
                                                  : "Curl_") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace brivel::platform
