// Header fields, and the copies of their values (tokens) that requests leave
// behind: none may reach freed memory unwiped.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/encoding/http.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/httpclient/http_curl_headers.hpp"
#include "support/fake_http_transport.hpp"
#include "support/freed_memory_watch.hpp"

namespace brivel::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testsupport::FreedMemoryWatch;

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

// Tokens on both sides of the inline buffer of a string, so that copies kept
// inside the fields' storage are caught as well as separate allocations.
const std::vector<std::string>& Tokens() {
  static const std::vector<std::string> tokens = {"tok-5hX9q",
                                                  "tk_9f8e7d6c5b4a39281706f5e4d3c2b1a0"};
  return tokens;
}

#define SKIP_WITHOUT_WATCH()          \
  if (!FreedMemoryWatch::Available()) \
  GTEST_SKIP() << "watching freed memory needs the AddressSanitizer build"

TEST(HeaderSecretsTest, TheWatchSeesASecretFreedUnwiped) {
  SKIP_WITHOUT_WATCH();
  for (const auto& token : Tokens()) {
    FreedMemoryWatch watch(token);
    { std::vector<char> kept(token.begin(), token.end()); }
    EXPECT_EQ(watch.Hits(), 1u) << token;
  }
}

TEST(HeaderSecretsTest, HeadersWipeValuesBeforeTheirMemoryIsFreed) {
  SKIP_WITHOUT_WATCH();
  struct Case {
    std::string name;
    std::function<void(HttpHeaders&)> change;
  };
  const std::vector<Case> cases = {
      {"destroyed", [](HttpHeaders&) {}},
      {"grown",
       [](HttpHeaders& h) {
         for (int i = 0; i < 40; ++i) h.Add("X-" + std::to_string(i), "v");
       }},
      {"set over", [](HttpHeaders& h) { h.Set("authorization", "other"); }},
      {"set elsewhere", [](HttpHeaders& h) { h.Set("Accept", "text/plain"); }},
      {"removed", [](HttpHeaders& h) { h.Remove("AUTHORIZATION"); }},
      {"removed elsewhere", [](HttpHeaders& h) { h.Remove("Accept"); }},
      {"copy-assigned over",
       [](HttpHeaders& h) {
         const HttpHeaders empty;
         h = empty;
       }},
      {"move-assigned over", [](HttpHeaders& h) { h = HttpHeaders(); }},
      {"copied",
       [](HttpHeaders& h) {
         const HttpHeaders copy = h;
         HttpHeaders assigned;
         assigned.Add("X-Other", "1");
         assigned = h;
       }},
      {"moved", [](HttpHeaders& h) { const HttpHeaders moved = std::move(h); }},
  };
  for (const auto& token : Tokens()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " with a token of " + std::to_string(token.size()) + " bytes");
      FreedMemoryWatch watch(token);
      {
        HttpHeaders headers;
        headers.Add("Accept", "*/*");
        headers.Add("Authorization", token);
        headers.Add("X-Request-Id", "1");
        headers.Add("Content-Type", "application/json");
        c.change(headers);
      }
      EXPECT_EQ(watch.Hits(), 0u);
    }
  }
}

TEST(HeaderSecretsTest, CurlHeaderListIsWipedBeforeItIsFreed) {
  SKIP_WITHOUT_WATCH();
  for (const auto& token : Tokens()) {
    SCOPED_TRACE(token);
    FreedMemoryWatch watch(token);
    {
      HttpRequest request;
      request.method = "PUT";
      request.headers.Add("Authorization", token);
      request.headers.Add("Content-Type", "application/json");
      auto list = http_internal::BuildCurlHeaderList(request, /*sends_body=*/true);
      ASSERT_TRUE(list) << list.error().Message();
      EXPECT_NE(list->get(), nullptr);

      // A field refused after the token's line was built frees the list too.
      request.headers.Add("Bad Name", "1");
      auto refused = http_internal::BuildCurlHeaderList(request, /*sends_body=*/true);
      EXPECT_FALSE(refused);
    }
    EXPECT_EQ(watch.Hits(), 0u);
  }
}

TEST(HeaderSecretsTest, ACallWithRedirectsLeavesNoCopyOfTheToken) {
  SKIP_WITHOUT_WATCH();
  for (const auto& token : Tokens()) {
    SCOPED_TRACE(token);
    FreedMemoryWatch watch(token);
    {
      testsupport::FakeHttpTransport fake;
      HttpHeaders same_host;
      same_host.Add("Location", "/next");
      fake.EnqueueResponse(307, "", same_host);
      HttpHeaders other_host;
      other_host.Add("Location", "https://other.example/last");
      fake.EnqueueResponse(302, "", other_host);
      fake.EnqueueResponse(200, "ok");

      HttpRequest request;
      request.method = "POST";
      request.url = "https://api.example/first";
      request.body = "{}";
      request.headers.Add("Authorization", token);
      request.headers.Add("Content-Type", "application/json");
      request.redirect_policy = [](const HttpRequest&, const std::vector<HttpRequest>&) {
        return Ok();
      };
      auto response = fake.Do(Context::Background(), request);
      ASSERT_TRUE(response) << response.error().Message();
      const auto seen = fake.Requests();
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_TRUE(seen[1].headers.Has("Authorization"));
      EXPECT_FALSE(seen[2].headers.Has("Authorization"));
      fake.ClearRequests();
    }
    EXPECT_EQ(watch.Hits(), 0u);
  }
}

}  // namespace
}  // namespace brivel::platform
