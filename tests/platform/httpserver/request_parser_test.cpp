#include "platform/httpserver/request_parser.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

constexpr std::size_t kHeaderBytes = 4096;
constexpr std::size_t kBodyBytes = 64;
constexpr std::size_t kFields = 100;

TEST(ParseHttpRequestTest, ParsesTheFirstRequest) {
  auto request = ParseHttpRequest(
      "POST http://example.test/a%2Fb/%7Ec/?x=%41 HTTP/1.1\r\nHost: example.test\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /next HTTP/1.1\r\n",
      kHeaderBytes, kBodyBytes, kFields);
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->raw_path, "/a%2Fb/%7Ec/");
  EXPECT_EQ(request->segments, (std::vector<std::string>{"a/b", "~c", ""}));
  EXPECT_EQ(request->path, "/a/b/~c/");
  EXPECT_EQ(request->raw_query, "x=%41");
  EXPECT_EQ(request->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(request->body, "abcde");
  EXPECT_EQ(request->version, 11);
}

TEST(ParseHttpRequestTest, RefusesWhatTheServerRefusesAndIncompleteInput) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n", "parse HTTP request: incomplete request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabc",
       "parse HTTP request: incomplete request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "parse HTTP request: incomplete request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "parse HTTP request: unsupported transfer coding \"gzip\" (status 501)"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked;x=1\r\n\r\n0\r\n\r\n",
       "parse HTTP request: malformed Transfer-Encoding (status 400)"},
      {"GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n",
       "parse HTTP request: invalid URL escape \"%2\" (status 400)"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n",
       "parse HTTP request: request body too large (status 413)"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kHeaderBytes, 'x') + "\r\n\r\n",
       "parse HTTP request: request header too large (status 431)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 80));
    auto request = ParseHttpRequest(c.bytes, kHeaderBytes, kBodyBytes, kFields);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace brivel::platform
