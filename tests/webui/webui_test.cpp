#include "webui/webui.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "platform/httpclient/http_client.hpp"

namespace brivel::webui {
namespace {

const platform::Context kCtx = platform::Context::Background();

// A tree with everything the name rules must keep apart, sorted by name.
constexpr File kFiles[] = {
    {".env", "SECRET=1"},
    {"assets/.hidden.js", "hidden"},
    {"assets/app-1a2b.js", "console.log(1)"},
    {"assets/app-1a2b.css", "body{}"},
    {"favicon.svg", "<svg/>"},
    {"index.html", "<!doctype html><title>Brivel</title>"},
    {"notes", "plain words"},
};

class WebuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<File> sorted(std::begin(kFiles), std::end(kFiles));
    std::ranges::sort(sorted, {}, &File::name);
    files_ = std::move(sorted);
    platform::HttpHandler api = [](const platform::Context&, const platform::ServerRequest& r) {
      platform::ServerResponse out;
      out.status = 404;
      out.headers.Set("Content-Type", "application/json; charset=utf-8");
      out.body = "api " + r.method + " " + r.raw_path;
      return out;
    };
    server_ = std::make_unique<platform::HttpServer>(New(api, files_));
    auto listener = platform::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener);
    base_ = "http://" + (*listener)->Address();
    serving_ = std::thread([this, l = *listener] { (void)server_->Serve(l); });
  }
  void TearDown() override {
    auto [ctx, cancel] = platform::WithTimeout(kCtx, std::chrono::seconds(5));
    platform::CancelOnExit release(cancel);
    (void)server_->Shutdown(ctx);
    serving_.join();
  }
  platform::HttpResponse Call(std::string method, std::string path, std::string range = "") {
    platform::HttpRequest request;
    request.method = std::move(method);
    request.url = base_ + path;
    if (!range.empty()) request.headers.Set("Range", range);
    auto answer = client_->Do(kCtx, request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().Message());
    return answer ? *answer : platform::HttpResponse{};
  }

  std::vector<File> files_;
  std::unique_ptr<platform::HttpServer> server_;
  std::thread serving_;
  std::string base_;
  std::shared_ptr<platform::HttpClient> client_ = platform::NewCurlHttpClient();
};

TEST_F(WebuiTest, ServesFilesWithTypesAndCaching) {
  struct Case {
    std::string method, path;
    int status;
    std::string body, type, cache;
  };
  const Case cases[] = {
      {"GET", "/", 200, "<!doctype html><title>Brivel</title>", "text/html; charset=utf-8",
       "no-store"},
      {"GET", "/index.html", 200, "<!doctype html><title>Brivel</title>",
       "text/html; charset=utf-8", "no-store"},
      {"GET", "/favicon.svg", 200, "<svg/>", "image/svg+xml", "public, max-age=3600"},
      {"GET", "/assets/app-1a2b.js", 200, "console.log(1)", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"GET", "/assets/app-1a2b.css", 200, "body{}", "text/css; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"GET", "/notes", 200, "plain words", "text/plain; charset=utf-8", "public, max-age=3600"},
      {"GET", "/nodes", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/assets", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/assets/", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/.env", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/assets/.hidden.js", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/assets/../index.html", 404, "404 page not found\n", "text/plain; charset=utf-8",
       ""},
      {"GET", "/assets%2Fapp-1a2b.js", 404, "404 page not found\n", "text/plain; charset=utf-8",
       ""},
      {"GET", "//index.html", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"POST", "/", 405, "method not allowed\n", "text/plain; charset=utf-8", ""},
      {"GET", "/api", 404, "api GET /api", "application/json; charset=utf-8", ""},
      {"GET", "/health", 404, "api GET /health", "application/json; charset=utf-8", ""},
      {"POST", "/api/v1/auth/login", 404, "api POST /api/v1/auth/login",
       "application/json; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = Call(c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(a.headers.Get("Cache-Control"), c.cache);
    EXPECT_FALSE(a.headers.Has("Last-Modified"));
    const bool api = c.path.starts_with("/api") || c.path.starts_with("/health");
    EXPECT_EQ(a.headers.Get("X-Frame-Options"), api ? "" : "DENY");
    EXPECT_EQ(a.headers.Get("Referrer-Policy"), api ? "" : "no-referrer");
    EXPECT_EQ(a.headers.Get("Allow"), c.status == 405 ? "GET, HEAD" : "");
  }
}

TEST_F(WebuiTest, RangesAndHead) {
  auto part = Call("GET", "/notes", "bytes=6-");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "words");
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 6-10/11");
  EXPECT_EQ(Call("GET", "/notes", "bytes=-5").body, "words");
  EXPECT_EQ(Call("GET", "/notes", "bytes=0-4").body, "plain");
  auto beyond = Call("GET", "/notes", "bytes=50-");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */11");

  // HEAD: the server sends the headers of the GET answer without its body.
  platform::ServerRequest head;
  head.method = "HEAD";
  head.raw_path = "/notes";
  head.segments = {"notes"};
  auto handler = New(nullptr, files_);
  auto answer = handler(kCtx, head);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

// Holds for the built front end and for the placeholder page alike: the page
// and its icons are there, and every file the page names is embedded too.
TEST(EmbeddedFilesTest, FrontEnd) {
  std::vector<std::string_view> names;
  for (const File& f : EmbeddedFiles()) names.push_back(f.name);
  EXPECT_TRUE(std::ranges::is_sorted(names));
  for (std::string_view want : {"favicon.svg", "icons.svg", "index.html"}) {
    EXPECT_NE(std::ranges::find(names, want), names.end()) << want;
  }
  const auto index =
      std::ranges::find(EmbeddedFiles(), std::string_view("index.html"), &File::name);
  ASSERT_NE(index, EmbeddedFiles().end());
  const std::string_view page = index->content;
  EXPECT_NE(page.find("<title>Brivel</title>"), std::string_view::npos);
  int referenced = 0;
  for (std::size_t at = page.find("=\"/"); at != std::string_view::npos;
       at = page.find("=\"/", at + 1)) {
    const std::size_t start = at + 3;
    const std::size_t end = page.find('"', start);
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view name = page.substr(start, end - start);
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
    ++referenced;
  }
  EXPECT_GE(referenced, 1);
}

TEST(MediaTypeTest, BuiltInTable) {
  EXPECT_EQ(MediaTypeFor(".SVG").value_or(""), "image/svg+xml");
  EXPECT_EQ(MediaTypeFor(".woff2").value_or(""), "font/woff2");
  EXPECT_FALSE(MediaTypeFor(".unknown-ext"));
  EXPECT_FALSE(MediaTypeFor(""));
}

}  // namespace
}  // namespace brivel::webui
