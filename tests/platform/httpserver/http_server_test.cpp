#include "platform/httpserver/http_server.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/httpserver/open_file_limit.hpp"

namespace brivel::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- A small blocking HTTP/1.1 client over a plain socket ----

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
      if (EqualFoldAscii(field, name)) return value;
    }
    return std::nullopt;
  }
};

class Client {
 public:
  explicit Client(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return;
    fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    freeaddrinfo(found);
    if (fd_ >= 0) {
      timeval timeout{5, 0};  // never hang a test on a silent server
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool Connected() const { return fd_ >= 0; }

  // "ip:port" of this end, as the server sees it.
  [[nodiscard]] std::string LocalAddress() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer; nothing when the connection ends first. A HEAD answer
  // carries no body whatever its Content-Length says.
  std::optional<Answer> Read(bool head = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Answer answer;
    std::string_view header(buffer_.data(), end);
    const std::size_t line_end = header.find("\r\n");
    const std::string_view status_line = header.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    answer.status = std::stoi(std::string(status_line.substr(9, 3)));
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : header.substr(line_end + 2);
    while (!rest.empty()) {
      const std::size_t next = rest.find("\r\n");
      const std::string_view line = rest.substr(0, next);
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
    }
    buffer_.erase(0, end + 4);
    std::size_t length = 0;
    if (auto text = answer.Header("Content-Length"); text && !head) length = std::stoul(*text);
    while (buffer_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return answer;
  }

  // True when the server closes the connection within `within` (bytes that
  // arrive meanwhile are dropped).
  bool WaitClosed(milliseconds within) {
    const auto until = steady_clock::now() + within;
    while (steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<milliseconds>(left, 1ms).count())) <= 0) {
        continue;
      }
      char scratch[4096];
      const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  // Whether the connection is closed now, without waiting.
  bool ClosedNow() { return WaitClosed(1ms); }

  // True while the server has sent nothing and not closed the connection.
  bool Silent(milliseconds within = 0ms) {
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 0;
  }

 private:
  bool Fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// ---- A server serving on an ephemeral loopback port ----

HttpServerOptions QuickOptions() {
  HttpServerOptions options;
  options.read_header_timeout = 2s;
  options.read_timeout = 2s;
  options.write_timeout = 2s;
  options.idle_timeout = 2s;
  options.worker_threads = 2;
  options.io_threads = 2;
  return options;
}

ServerResponse Text(std::string body, int status = 200) {
  ServerResponse response;
  response.status = status;
  response.headers.Set("Content-Type", "text/plain");
  response.body = std::move(body);
  return response;
}

class ServingServer {
 public:
  explicit ServingServer(HttpHandler handler, HttpServerOptions options = QuickOptions(),
                         const std::string& listen = "127.0.0.1:0")
      : server_(std::make_unique<HttpServer>(std::move(handler), options)) {
    auto listener = ListenTcp(listen);
    if (!listener) {
      error_ = listener.error().Message();
      return;
    }
    address_ = (*listener)->Address();
    thread_ = std::thread([this, l = *listener] {
      Status result = server_->Serve(l);
      std::lock_guard lock(mu_);
      result_ = std::move(result);
      cv_.notify_all();
    });
  }
  ~ServingServer() {
    if (server_ && thread_.joinable()) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      CancelOnExit guard(cancel);
      (void)server_->Shutdown(ctx);
    }
    if (thread_.joinable()) thread_.join();
  }
  ServingServer(const ServingServer&) = delete;
  ServingServer& operator=(const ServingServer&) = delete;

  [[nodiscard]] const std::string& Address() const { return address_; }
  [[nodiscard]] const std::string& ListenError() const { return error_; }
  HttpServer& Server() { return *server_; }

  // Destroys the server without Shutdown.
  void Destroy() { server_.reset(); }

  // Serve's result, once it has returned (waits up to 5 s).
  std::optional<Status> ServeResult() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [this] { return result_.has_value(); });
    return result_;
  }

 private:
  std::unique_ptr<HttpServer> server_;
  std::string address_;
  std::string error_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;
};

// A one-shot signal between a handler and the test.
class Signal {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(milliseconds within = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// ---- Requests and answers ----

// A GET with `fields` header fields, Host among them.
std::string ManyFieldsRequest(int fields) {
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 1; i < fields; ++i) request += "X-" + std::to_string(i) + ": v\r\n";
  return request + "\r\n";
}

TEST(HttpServerTest, RequestReachesHandlerAndAnswerComesBack) {
  std::mutex mu;
  std::optional<ServerRequest> seen;
  ServingServer serving([&](const Context&, const ServerRequest& request) {
    {
      std::lock_guard lock(mu);
      seen = request;
    }
    ServerResponse response;
    response.status = 201;
    response.headers.Set("Content-Type", "application/json");
    response.headers.Add("X-Reply", "one");
    response.headers.Add("X-Reply", "two");
    response.headers.Set("X-Split", "a\r\nInjected: yes");
    response.body = R"({"ok":true})";
    return response;
  });
  ASSERT_EQ(serving.ListenError(), "");

  Client client(serving.Address());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(
      client.Send("POST /a%20b/c%2Fd?x=1&y=%41 HTTP/1.1\r\nHost: example.test\r\nX-One: 1\r\n"
                  "X-Multi: a\r\nx-multi: b\r\nContent-Length: 5\r\n\r\nhello"));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  EXPECT_EQ(answer->Header("Content-Length"), "11");
  EXPECT_EQ(answer->Header("Content-Type"), "application/json");
  std::vector<std::string> replies;
  for (const auto& [name, value] : answer->headers) {
    if (name == "X-Reply") replies.push_back(value);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"one", "two"}));
  // A line break in a value cannot start a header field of its own.
  EXPECT_EQ(answer->Header("Injected"), std::nullopt);
  EXPECT_EQ(answer->Header("X-Split"), "a  Injected: yes");

  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/a%20b/c%2Fd?x=1&y=%41");
  EXPECT_EQ(seen->raw_path, "/a%20b/c%2Fd");
  // An escaped "/" stays inside its segment.
  EXPECT_EQ(seen->segments, (std::vector<std::string>{"a b", "c/d"}));
  EXPECT_EQ(seen->path, "/a b/c/d");
  EXPECT_EQ(seen->raw_query, "x=1&y=%41");
  EXPECT_EQ(seen->headers.Get("host"), "example.test");
  EXPECT_EQ(seen->headers.Get("x-one"), "1");
  EXPECT_EQ(seen->headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen->body, "hello");
  EXPECT_EQ(seen->remote_address, client.LocalAddress());
  EXPECT_EQ(seen->version, 11);
}

TEST(HttpServerTest, ChunkedBodyAndExpectContinueReachTheHandler) {
  std::mutex mu;
  std::vector<std::string> bodies;
  ServingServer serving([&](const Context&, const ServerRequest& request) {
    std::lock_guard lock(mu);
    bodies.push_back(request.body);
    return Text("ok");
  });
  Client client(serving.Address());
  ASSERT_TRUE(
      client.Send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto chunked = client.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200);

  // The client waits for "100 Continue" before it sends the body.
  ASSERT_TRUE(client.Send(
      "PUT /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("wxyz"));
  auto final_answer = client.Read();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->status, 200);

  std::lock_guard lock(mu);
  EXPECT_EQ(bodies, (std::vector<std::string>{"abcde", "wxyz"}));
}

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> calls = 0;
  ServingServer serving([&](const Context&, const ServerRequest& request) {
    ++calls;
    ServerResponse response;  // no Content-Type: none goes out
    response.body = "body of " + request.path;
    return response;
  });
  Client client(serving.Address());
  ASSERT_TRUE(client.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "body of /one");
  EXPECT_EQ(first->Header("Content-Type"), std::nullopt);
  EXPECT_EQ(first->Header("Connection"), std::nullopt);

  // HEAD: the length of the body, but no body (else the next answer would
  // start with it).
  ASSERT_TRUE(client.Send("HEAD /two HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "12");

  // Two requests sent at once are answered in order.
  ASSERT_TRUE(
      client.Send("GET /three HTTP/1.1\r\nHost: h\r\n\r\nGET /four HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto third = client.Read();
  auto fourth = client.Read();
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(third->body, "body of /three");
  EXPECT_EQ(fourth->body, "body of /four");
  EXPECT_EQ(calls.load(), 4);
  EXPECT_FALSE(client.ClosedNow());
}

TEST(HttpServerTest, ConnectionClosesWhenTheRequestOrTheHandlerAsksForIt) {
  ServingServer serving([](const Context&, const ServerRequest& request) {
    ServerResponse response = Text("bye");
    if (request.path == "/handler-closes") response.headers.Set("Connection", "close");
    return response;
  });
  struct Case {
    std::string request;
    std::optional<std::string> connection;  // the answer's Connection header
    bool closes;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "close", true},
      {"GET /handler-closes HTTP/1.1\r\nHost: h\r\n\r\n", "close", true},
      {"GET / HTTP/1.0\r\n\r\n", std::nullopt, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(serving.Address());
    ASSERT_TRUE(client.Send(c.request));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "bye");
    EXPECT_EQ(answer->Header("Connection"), c.connection);
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed(2s));
    } else {
      EXPECT_FALSE(client.ClosedNow());
    }
  }
}

TEST(HttpServerTest, HandlerFailureAndInvalidStatusAnswer500) {
  ServingServer serving([](const Context&, const ServerRequest& request) -> ServerResponse {
    if (request.path == "/throw") throw std::runtime_error("boom");
    return Text("odd", 42);
  });
  for (const std::string path : {"/throw", "/odd-status"}) {
    SCOPED_TRACE(path);
    Client client(serving.Address());
    ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
  }
}

// ---- Refused requests ----

TEST(HttpServerTest, BadRequestsAreRefusedAndTheConnectionCloses) {
  std::atomic<int> calls = 0;
  HttpServerOptions options = QuickOptions();
  options.max_header_bytes = 4096;
  options.max_body_bytes = 16;
  ServingServer serving(
      [&](const Context&, const ServerRequest&) {
        ++calls;
        return Text("ok");
      },
      options);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"header too large",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"body too large by length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 413},
      {"body too large in chunks",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       413},
      {"bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"truncated percent escape", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"target not a path", "GET index.html HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"length and chunked together",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      // A body whose framing is in doubt must never be read as the next
      // request: each of these carries one behind it.
      {"unsupported transfer coding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       501},
      {"chunked not the final coding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       400},
      {"chunked twice across fields",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
       "\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       400},
      {"unknown coding with a length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n"
       "helloGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       400},
      {"identity coding then a length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n"
       "helloGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       400},
      {"empty transfer coding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       400},
      {"transfer coding on HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"
       "23\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n\r\n0\r\n\r\n",
       400},
      {"obsolete line folding", "GET / HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n b\r\n\r\n", 400},
      {"folded line holding a field",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n\tTransfer-Encoding: chunked\r\n\r\n", 400},
      {"NUL in the path", "GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"too many header fields", ManyFieldsRequest(101), 431},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(serving.Address());
    ASSERT_TRUE(client.Send(c.request));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed(2s));
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServerTest, HeaderOverTheDefaultLimitsGets431) {
  std::atomic<int> calls = 0;
  ServingServer serving([&](const Context&, const ServerRequest&) {
    ++calls;
    return Text("ok");
  });
  Client client(serving.Address());
  const std::string big(1 << 20, 'x');
  // The server answers before the client has sent everything; sending may
  // then fail, but the answer must arrive.
  (void)client.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n");
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431);
  EXPECT_EQ(calls.load(), 0);

  // A header just under the limit is served.
  Client fits(serving.Address());
  ASSERT_TRUE(
      fits.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1000000, 'x') + "\r\n\r\n"));
  auto served = fits.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  // As many fields as allowed are served (one more is refused: see above).
  Client many(serving.Address());
  ASSERT_TRUE(many.Send(ManyFieldsRequest(100)));
  auto many_answer = many.Read();
  ASSERT_TRUE(many_answer);
  EXPECT_EQ(many_answer->status, 200);
}

// ---- Time-outs ----

// A client that trickles its request byte by byte is cut off when the time
// for the request runs out, however steadily it sends; a normal request on
// another connection is served meanwhile by the only worker.
TEST(HttpServerTest, SlowClientIsCutOffWithoutHoldingAWorker) {
  struct Case {
    std::string name;
    milliseconds header_timeout;
    milliseconds read_timeout;
    std::string start;  // sent at once; then "X: 1\r\n" or "x" is trickled
    std::string trickle;
  };
  const std::vector<Case> cases = {
      {"slow header", 200ms, 10s, "GET /slow HTTP/1.1\r\nHost: h\r\n", "X: 1\r\n"},
      {"slow body", 10s, 300ms, "POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n",
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> slow_calls = 0;
    HttpServerOptions options = QuickOptions();
    options.read_header_timeout = c.header_timeout;
    options.read_timeout = c.read_timeout;
    options.worker_threads = 1;
    options.max_queued_requests = 0;
    ServingServer serving(
        [&](const Context&, const ServerRequest& request) {
          if (request.path == "/slow") ++slow_calls;
          return Text("fast");
        },
        options);

    Client slow(serving.Address());
    const auto started = steady_clock::now();
    ASSERT_TRUE(slow.Send(c.start));
    bool served_meanwhile = false;
    bool cut_off = false;
    while (steady_clock::now() - started < 5s) {
      if (!served_meanwhile) {
        Client fast(serving.Address());
        ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
        auto answer = fast.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        served_meanwhile = true;
      }
      if (!slow.Send(c.trickle) || slow.WaitClosed(20ms)) {
        cut_off = true;
        break;
      }
    }
    const auto elapsed = steady_clock::now() - started;
    EXPECT_TRUE(served_meanwhile);
    EXPECT_TRUE(cut_off);
    EXPECT_GE(elapsed, std::min(c.header_timeout, c.read_timeout) - 50ms);
    EXPECT_EQ(slow_calls.load(), 0);
  }
}

TEST(HttpServerTest, IdleKeepAliveConnectionIsClosedAfterTheIdleTimeout) {
  HttpServerOptions options = QuickOptions();
  options.idle_timeout = 150ms;
  ServingServer serving([](const Context&, const ServerRequest&) { return Text("ok"); }, options);
  Client client(serving.Address());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(client.Read());
  const auto done = steady_clock::now();
  EXPECT_TRUE(client.WaitClosed(3s));
  EXPECT_GE(steady_clock::now() - done, 100ms);
}

TEST(HttpServerTest, FullQueueAnswers503InsteadOfWaiting) {
  Signal entered;
  Signal release;
  HttpServerOptions options = QuickOptions();
  options.worker_threads = 1;
  options.max_queued_requests = 0;
  ServingServer serving(
      [&](const Context&, const ServerRequest& request) {
        if (request.path == "/block") {
          entered.Notify();
          release.Wait();
        }
        return Text("done");
      },
      options);
  Client blocked(serving.Address());
  ASSERT_TRUE(blocked.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());

  Client refused(serving.Address());
  ASSERT_TRUE(refused.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto busy = refused.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);

  release.Notify();
  auto answer = blocked.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
}

TEST(HttpServerTest, ConnectionsOverTheLimitWaitUntilOneEnds) {
  HttpServerOptions options = QuickOptions();
  options.max_connections = 2;
  ServingServer serving([](const Context&, const ServerRequest&) { return Text("ok"); }, options);
  auto first = std::make_unique<Client>(serving.Address());
  Client second(serving.Address());
  for (Client* client : {first.get(), &second}) {
    ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(client->Read());
  }

  // The system completes the handshake, but the server does not take the
  // connection while two are open.
  Client third(serving.Address());
  ASSERT_TRUE(third.Connected());
  ASSERT_TRUE(third.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(third.Silent(200ms));

  first.reset();
  auto answer = third.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// Clients that send their headers a byte at a time each hold a connection
// but no thread: a normal request is answered meanwhile.
TEST(HttpServerTest, ManyConnectionsDribblingHeadersDoNotDelayANormalRequest) {
  constexpr std::size_t kDribblers = 500;
  // Both ends of every connection are descriptors of this process.
  auto open_files = RaiseOpenFileLimit();
  ASSERT_TRUE(open_files) << open_files.error().Message();
  if (*open_files < 2 * kDribblers + 200) {
    GTEST_SKIP() << "open-file limit " << *open_files << " is too low";
  }
  HttpServerOptions options = QuickOptions();
  options.read_header_timeout = 30s;  // the dribblers stay for the whole test
  options.read_timeout = 30s;
  ServingServer serving([](const Context&, const ServerRequest&) { return Text("ok"); }, options);
  // Declared after the server: closed before it shuts down.
  std::vector<std::unique_ptr<Client>> dribblers;
  for (std::size_t i = 0; i < kDribblers; ++i) {
    auto client = std::make_unique<Client>(serving.Address());
    ASSERT_TRUE(client->Connected()) << i;
    ASSERT_TRUE(client->Send("GET /slow HTTP/1.1\r\nHost: h\r\nX-Slow: "));
    dribblers.push_back(std::move(client));
  }
  auto dribble = [&] {
    for (auto& client : dribblers) ASSERT_TRUE(client->Send("a"));
  };
  dribble();

  const auto started = steady_clock::now();
  Client normal(serving.Address());
  ASSERT_TRUE(normal.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = normal.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(steady_clock::now() - started, 3s);

  dribble();
  for (auto& client : dribblers) EXPECT_TRUE(client->Silent());
}

// ---- Request contexts ----

TEST(HttpServerTest, RequestContextIsCancelledWhenTheClientLeavesNotByPipelining) {
  Signal entered;
  Signal finished;
  std::mutex mu;
  std::vector<std::string> outcomes;  // guarded by mu
  ServingServer serving([&](const Context& ctx, const ServerRequest& request) {
    const bool waits = request.path == "/wait";
    if (waits) entered.Notify();
    const Status slept = ctx.Sleep(waits ? 10s : 200ms);
    {
      std::lock_guard lock(mu);
      outcomes.push_back(request.path + ": " + (slept ? "slept" : slept.error().Message()));
    }
    if (waits) finished.Notify();
    return Text("ok");
  });
  {
    Client leaving(serving.Address());
    ASSERT_TRUE(leaving.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(entered.Wait());
  }
  ASSERT_TRUE(finished.Wait(2s));

  // A next request that arrives while the first one's handler runs neither
  // cancels it nor gets lost.
  Client pipelining(serving.Address());
  ASSERT_TRUE(pipelining.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(pipelining.Send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = pipelining.Read();
  auto second = pipelining.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 200);

  std::lock_guard lock(mu);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"/wait: context canceled", "/first: slept",
                                                "/second: slept"}));
}

TEST(HttpServerTest, HandlerTimeoutGivesEachRequestItsOwnDeadline) {
  HttpServerOptions options = QuickOptions();
  options.handler_timeout = 100ms;
  ServingServer serving(
      [](const Context& ctx, const ServerRequest&) {
        const Status slept = ctx.Sleep(10s);
        return Text(slept ? "slept" : slept.error().Message());
      },
      options);
  Client client(serving.Address());
  // The second request on the connection starts with a fresh deadline.
  for (int i = 0; i < 2; ++i) {
    const auto started = steady_clock::now();
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "context deadline exceeded");
    EXPECT_LT(steady_clock::now() - started, 5s);
  }
}

// ---- Shut-down ----

TEST(HttpServerTest, ShutdownLetsInFlightRequestsFinishAndClosesIdleConnections) {
  Signal entered;
  std::atomic<bool> finished = false;
  ServingServer serving([&](const Context&, const ServerRequest& request) {
    if (request.path == "/slow") {
      entered.Notify();
      std::this_thread::sleep_for(200ms);
      finished = true;
    }
    return Text("answer of " + request.path);
  });
  // One connection that never sent anything, one that is idle after a request.
  Client fresh(serving.Address());
  Client kept(serving.Address());
  ASSERT_TRUE(kept.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(kept.Read());

  Client busy(serving.Address());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  CancelOnExit guard(cancel);
  const Status status = serving.Server().Shutdown(ctx);
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(finished.load());

  auto answer = busy.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "answer of /slow");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(1s));
  EXPECT_TRUE(fresh.ClosedNow());
  EXPECT_TRUE(kept.ClosedNow());

  auto served = serving.ServeResult();
  ASSERT_TRUE(served);
  ASSERT_FALSE(*served);
  EXPECT_TRUE(served->error().Is(ServerClosed()));
  EXPECT_EQ(served->error().Message(), "http: Server closed");

  // Nothing listens any more.
  Client late(serving.Address());
  EXPECT_FALSE(late.Connected());
  // Serving again after shut-down is refused the same way.
  auto again = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(again);
  const Status second = serving.Server().Serve(*again);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ServerClosed()));
}

TEST(HttpServerTest, ShutdownPastItsDeadlineClosesEverythingAndCancelsHandlers) {
  Signal entered;
  Signal saw_cancel;
  ServingServer serving([&](const Context& ctx, const ServerRequest&) {
    entered.Notify();
    if (!ctx.Sleep(10s)) saw_cancel.Notify();
    return Text("late");
  });
  Client busy(serving.Address());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());

  auto [ctx, cancel] = WithDeadline(Context::Background(), steady_clock::now() - 1s);
  CancelOnExit guard(cancel);
  const Status status = serving.Server().Shutdown(ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(DeadlineExceeded()));
  EXPECT_TRUE(saw_cancel.Wait(2s));
  EXPECT_TRUE(busy.WaitClosed(2s));

  auto served = serving.ServeResult();
  ASSERT_TRUE(served);
  ASSERT_FALSE(*served);
  EXPECT_TRUE(served->error().Is(ServerClosed()));
}

TEST(HttpServerTest, DestroyingAServingServerStopsEverything) {
  Signal entered;
  Signal saw_cancel;
  ServingServer serving([&](const Context& ctx, const ServerRequest&) {
    entered.Notify();
    if (!ctx.Sleep(10s)) saw_cancel.Notify();
    return Text("late");
  });
  Client idle(serving.Address());
  Client busy(serving.Address());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());

  serving.Destroy();
  EXPECT_TRUE(saw_cancel.Wait(0ms));
  EXPECT_TRUE(idle.WaitClosed(1s));
  EXPECT_TRUE(busy.WaitClosed(1s));
  auto served = serving.ServeResult();
  ASSERT_TRUE(served);
  ASSERT_FALSE(*served);
  EXPECT_TRUE(served->error().Is(ServerClosed()));
}

TEST(HttpServerTest, ClosingTheListenerEndsServe) {
  auto listener = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener);
  HttpServer server([](const Context&, const ServerRequest&) { return Text("ok"); },
                    QuickOptions());
  std::optional<Status> result;
  std::thread serving([&] { result = server.Serve(*listener); });
  // Close races with Serve's start; either way Serve ends with the same error.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE((*listener)->Close());
  serving.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Message(),
            "accept tcp " + (*listener)->Address() + ": use of closed network connection");
}

// ---- Listening ----

TEST(ListenTcpTest, ReportsTheBoundAddressAndRefusesAPortInUse) {
  auto first = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().Message();
  const std::string address = (*first)->Address();
  ASSERT_TRUE(address.starts_with("127.0.0.1:"));
  EXPECT_NE(address, "127.0.0.1:0");

  auto second = ListenTcp(address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen tcp " + address + ": bind: address already in use");

  // Close is idempotent and frees the port.
  EXPECT_TRUE((*first)->Close());
  EXPECT_TRUE((*first)->Close());
  auto third = ListenTcp(address);
  EXPECT_TRUE(third) << third.error().Message();
}

TEST(ListenTcpTest, RefusesMalformedAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost", "listen tcp localhost: address localhost: missing port in address"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
  };
  for (const auto& [address, message] : cases) {
    auto listener = ListenTcp(address);
    ASSERT_FALSE(listener) << address;
    EXPECT_EQ(listener.error().Message(), message);
  }
}

TEST(ListenTcpTest, IPv6LoopbackIsBracketed) {
  ServingServer serving(
      [](const Context&, const ServerRequest& request) { return Text(request.remote_address); },
      QuickOptions(), "[::1]:0");
  if (!serving.ListenError().empty()) GTEST_SKIP() << "no IPv6: " << serving.ListenError();
  ASSERT_TRUE(serving.Address().starts_with("[::1]:"));
  Client client(serving.Address());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, client.LocalAddress());
  EXPECT_TRUE(answer->body.starts_with("[::1]:"));
}

}  // namespace
}  // namespace brivel::platform
