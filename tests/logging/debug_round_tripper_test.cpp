#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/handlers.hpp"
#include "logging/logging.hpp"
#include "logging/test_util.hpp"
#include "platform/core/context.hpp"

namespace brivel::logging {
namespace {

using platform::Attr;
using platform::LogLevel;

// Records what the debug transport logs.
class RecordingHandler final : public platform::LogHandler {
 public:
  explicit RecordingHandler(int level) : level_(level) {}
  [[nodiscard]] bool Enabled(int level) const override { return level >= level_; }
  platform::Status Handle(const platform::LogRecord& record) override {
    records.push_back(record);
    return platform::Ok();
  }
  std::shared_ptr<platform::LogHandler> WithAttrs(std::vector<Attr>) override { return nullptr; }
  std::shared_ptr<platform::LogHandler> WithGroup(std::string) override { return nullptr; }
  std::vector<platform::LogRecord> records;

 private:
  int level_;
};

class ScriptedClient final : public platform::HttpClient {
 public:
  platform::Result<platform::HttpResponse> Do(const platform::Context&,
                                              const platform::HttpRequest& request) override {
    seen.push_back(request);
    if (fail) return platform::Fail("dial tcp: connection refused");
    platform::HttpResponse response;
    response.status = 204;
    return response;
  }
  bool fail = false;
  std::vector<platform::HttpRequest> seen;
};

std::string AttrText(const platform::LogRecord& r) {
  std::string out;
  for (const Attr& a : r.attrs) out += a.key + "=" + a.value.Text() + ";";
  return out;
}

TEST(DebugRoundTripperTest, DoesNothingUnlessDebug) {
  auto base = std::make_shared<ScriptedClient>();
  auto handler = std::make_shared<RecordingHandler>(static_cast<int>(LogLevel::Info));
  auto client = NewDebugRoundTripper(base, platform::Logger(handler, platform::RealClock()));
  platform::HttpRequest req;
  req.url = "https://api.example.com/x?token=abc";
  auto res = client->Do(platform::Context::Background(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(handler->records.empty());
  ASSERT_EQ(base->seen.size(), 1u);
  EXPECT_EQ(base->seen[0].url, req.url);  // the real request is untouched

  auto without_logger = NewDebugRoundTripper(base, platform::Logger());
  EXPECT_TRUE(without_logger->Do(platform::Context::Background(), req));
}

TEST(DebugRoundTripperTest, LogsRedactedRequestAndOutcome) {
  auto base = std::make_shared<ScriptedClient>();
  auto handler = std::make_shared<RecordingHandler>(static_cast<int>(LogLevel::Debug));
  auto client = NewDebugRoundTripper(base, platform::Logger(handler, platform::RealClock()));
  platform::HttpRequest req;
  req.method = "POST";
  req.url = "https://dns.example.com/?Signature=s1&AccessKeyId=ak&Action=List&PageSize=2";
  req.body = R"({"apikey": "k", "secretapikey":"s", "signature":"v"})";
  req.headers.Add("Authorization", "Bearer secret");
  ASSERT_TRUE(client->Do(platform::Context::Background(), req));
  base->fail = true;
  req.body.clear();
  EXPECT_FALSE(client->Do(platform::Context::Background(), req));

  const std::string url =
      "https://dns.example.com/?AccessKeyId=%5BREDACTED%5D&Action=List&PageSize=2&"
      "Signature=%5BREDACTED%5D";
  ASSERT_EQ(handler->records.size(), 4u);
  EXPECT_EQ(handler->records[0].message, "HTTP request");
  EXPECT_EQ(handler->records[0].level, static_cast<int>(LogLevel::Debug));
  EXPECT_EQ(AttrText(handler->records[0]),
            "operation=http.request;method=POST;url=" + url +
                R"(;body={"apikey":"[REDACTED]", "secretapikey":"[REDACTED]", "signature":"v"};)");
  EXPECT_EQ(handler->records[1].message, "HTTP response");
  EXPECT_EQ(AttrText(handler->records[1]),
            "operation=http.response;method=POST;url=" + url + ";status=204;");
  EXPECT_EQ(AttrText(handler->records[2]),
            "operation=http.request;method=POST;url=" + url + ";body=;");
  EXPECT_EQ(AttrText(handler->records[3]), "operation=http.response;method=POST;url=" + url +
                                               ";error=dial tcp: connection refused;");
  EXPECT_EQ(handler->records[3].attrs.back().value.kind(), platform::LogValue::Kind::Error);
  EXPECT_EQ(base->seen[0].body, R"({"apikey": "k", "secretapikey":"s", "signature":"v"})");
}

TEST(RedactUrlTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a.example/p", "https://a.example/p"},
      {"https://a.example/p?", "https://a.example/p?"},
      {"https://a.example/p?b=2&a=1&a=0", "https://a.example/p?a=1&a=0&b=2"},
      {"https://a.example/p?x_token=1&bad=%zz#frag",
       "https://a.example/p?x_token=%5BREDACTED%5D#frag"},
      {"https://user:pw@a.example/p?q=1", "https://user:xxxxx@a.example/p?q=1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactUrl(in), want) << in;
}

TEST(RedactFormBodyTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \n ", ""},
      {"name=www&password=p+w", "name=www&password=%5BREDACTED%5D"},
      {"login_token=123,abc", "login_token=%5BREDACTED%5D"},
      {"apikey=k", "apikey=%5BREDACTED%5D"},
      {"secretapikey=s", "secretapikey=%5BREDACTED%5D"},
      {"x=1", "x=1"},  // a lone pair is not taken for a form
      {R"({"token" : "a\"b", "Token": "kept", "ttl": 300})",
       R"({"token":"[REDACTED]", "Token": "kept", "ttl": 300})"},
      {R"({"password": 12, "auth-password":"pw", "access_id":"id"})",
       R"({"password": 12, "auth-password":"[REDACTED]", "access_id":"[REDACTED]"})"},
      {R"({"secret_key":"cut off by the limit)", R"({"secret_key":"[REDACTED]")"},
      // Bodies that the strict form parser refuses, or lone pairs, are still
      // masked pair by pair; other text stays as written.
      {"a=b&c=%zz&password=x", "a=b&c=%zz&password=%5BREDACTED%5D"},
      {"password=x", "password=%5BREDACTED%5D"},
      {"auth-password=pw", "auth-password=%5BREDACTED%5D"},
      {"x=1&access_key=AK", "access_key=%5BREDACTED%5D&x=1"},
      {"access_key=AK", "access_key=%5BREDACTED%5D"},
      {"a=1;password=x&b=2", "a=1;password=%5BREDACTED%5D&b=2"},
      {"x=1&token=abc%2", "x=1&token=%5BREDACTED%5D"},  // cut inside an escape
      {"pass%77ord=x&bad=%zz", "pass%77ord=%5BREDACTED%5D&bad=%zz"},
      {"token%zz=x&a=b;c", "token%zz=%5BREDACTED%5D&a=b;c"},
      {"note=a b", "note=a b"},
      {R"({"note":"password=x"})", R"({"note":"password=x"})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactFormBody(in), want) << in;
}

}  // namespace
}  // namespace brivel::logging
