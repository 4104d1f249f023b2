#include "platform/httpserver/http_server.hpp"

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>: the standard headers, <utility> among them, come before Boost's.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/strings.hpp"
#include "platform/encoding/netaddr.hpp"

namespace brivel::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Error& ServerClosed() {
  static const Error kServerClosed = Error::Sentinel("http: Server closed");
  return kServerClosed;
}

namespace {

// An answer to a request the server refuses is followed by a short wait in
// which whatever the client still sends is read and dropped, so that closing
// the socket does not reset the connection before the client reads the answer.
constexpr milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 4 << 20;
// The first read of a request (also the idle wait on a kept-alive connection).
constexpr std::size_t kFirstReadBytes = 4096;
// Pauses of the accept loop when the process runs out of descriptors.
constexpr milliseconds kMinAcceptBackoff{5};
constexpr milliseconds kMaxAcceptBackoff{1000};

// Beast (1.74) speaks boost::string_view.
std::string_view Std(beast::string_view text) { return {text.data(), text.size()}; }

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The system's text for an errno value, lower-cased like Go's.
std::string SystemText(int err) {
  return LowerFirst(std::error_code(err, std::system_category()).message());
}

std::string FormatEndpoint(const asio::ip::address& address, unsigned port) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return JoinHostPort(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string(),
                        std::to_string(port));
  }
  return JoinHostPort(address.to_string(), std::to_string(port));
}

std::string FormatSockaddr(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return JoinHostPort(text, std::to_string(ntohs(in.sin_port)));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
  inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  std::string host = text;
  if (in6.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    host += '%';
    host += if_indextoname(in6.sin6_scope_id, name) != nullptr ? std::string(name)
                                                               : std::to_string(in6.sin6_scope_id);
  }
  return JoinHostPort(host, std::to_string(ntohs(in6.sin6_port)));
}

Result<std::uint16_t> ParsePort(const std::string& port) {
  if (port.empty()) return std::uint16_t{0};
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return Fail(fmt::format("address {}: invalid port", port));
    }
    return static_cast<std::uint16_t>(value);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(nullptr, port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return Fail(fmt::format("lookup tcp/{}: unknown port", port));
  }
  std::uint16_t value = found->ai_family == AF_INET
                            ? ntohs(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port)
                            : ntohs(reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_port);
  freeaddrinfo(found);
  return value;
}

struct BindTarget {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool dual_stack = false;  // the IPv6 any-address, which also takes IPv4
};

BindTarget V4Target(in_addr ip, std::uint16_t port) {
  BindTarget target;
  auto& in = reinterpret_cast<sockaddr_in&>(target.address);
  in.sin_family = AF_INET;
  in.sin_addr = ip;
  in.sin_port = htons(port);
  target.length = sizeof(sockaddr_in);
  return target;
}

BindTarget V6Target(const in6_addr& ip, std::uint32_t scope, std::uint16_t port) {
  BindTarget target;
  auto& in6 = reinterpret_cast<sockaddr_in6&>(target.address);
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = ip;
  in6.sin6_scope_id = scope;
  in6.sin6_port = htons(port);
  target.length = sizeof(sockaddr_in6);
  target.dual_stack = IN6_IS_ADDR_UNSPECIFIED(&ip);
  return target;
}

// The addresses to try, in order, for `host`.
Result<std::vector<BindTarget>> ResolveListenHost(const std::string& host, std::uint16_t port) {
  if (host.empty()) {
    return std::vector<BindTarget>{V6Target(in6addr_any, 0, port),
                                   V4Target(in_addr{htonl(INADDR_ANY)}, port)};
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return std::vector<BindTarget>{V4Target(v4, port)};
  const std::size_t percent = host.find('%');
  const std::string bare = host.substr(0, percent);
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    std::uint32_t scope = 0;
    if (percent != std::string::npos) {
      const std::string zone = host.substr(percent + 1);
      scope = if_nametoindex(zone.c_str());
      if (scope == 0) {
        char* end = nullptr;
        const unsigned long numeric = std::strtoul(zone.c_str(), &end, 10);
        if (zone.empty() || *end != '\0') {
          return Fail(fmt::format("lookup {}: no such network interface", host));
        }
        scope = static_cast<std::uint32_t>(numeric);
      }
    }
    return std::vector<BindTarget>{V6Target(v6, scope, port)};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    const std::string why =
        (rc == EAI_NONAME || rc == EAI_NODATA || rc == 0)
            ? std::string("no such host")
            : (rc == EAI_SYSTEM ? SystemText(errno) : LowerFirst(gai_strerror(rc)));
    if (found != nullptr) freeaddrinfo(found);
    return Fail(fmt::format("lookup {}: {}", host, why));
  }
  // Like Go, a name listens on one of its addresses, an IPv4 one first.
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && chosen == nullptr) chosen = ai;
  }
  std::vector<BindTarget> targets;
  if (chosen != nullptr && chosen->ai_family == AF_INET) {
    targets.push_back(
        V4Target(reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr, port));
  } else if (chosen != nullptr) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
    targets.push_back(V6Target(in6->sin6_addr, in6->sin6_scope_id, port));
  }
  freeaddrinfo(found);
  if (targets.empty()) return Fail(fmt::format("lookup {}: no suitable address found", host));
  return targets;
}

// A listening socket; the server accepts on a duplicate of its descriptor,
// and learns of Close through a hook so that accepting stops with it.
class TcpListener final : public HttpListener {
 public:
  TcpListener(int fd, int family, std::string address)
      : fd_(fd), family_(family), address_(std::move(address)) {}
  ~TcpListener() override { (void)Close(); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  [[nodiscard]] std::string Address() const override { return address_; }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // Hooks only post work, so they may run under the lock; Detach then
    // guarantees that a hook no longer runs once it returns.
    for (auto& [id, hook] : hooks_) hook();
    hooks_.clear();
    return Ok();
  }

  [[nodiscard]] tcp Protocol() const { return family_ == AF_INET6 ? tcp::v6() : tcp::v4(); }

  struct Attachment {
    int fd;
    std::uint64_t hook_id;
  };

  // A duplicate of the descriptor, and `on_close` registered to run at Close.
  Result<Attachment> Attach(std::function<void()> on_close) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
      return Fail(fmt::format("accept tcp {}: use of closed network connection", address_));
    }
    const int dup = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Fail(fmt::format("accept tcp {}: {}", address_, SystemText(errno)));
    const std::uint64_t id = ++next_hook_;
    hooks_.emplace(id, std::move(on_close));
    return Attachment{dup, id};
  }

  void Detach(std::uint64_t hook_id) {
    std::lock_guard lock(mu_);
    hooks_.erase(hook_id);
  }

 private:
  std::mutex mu_;  // guards fd_ and the hooks
  int fd_;
  const int family_;
  const std::string address_;
  std::uint64_t next_hook_ = 0;
  std::map<std::uint64_t, std::function<void()>> hooks_;
};

// Worker threads with a bounded queue. A job that finds every worker busy and
// the queue full is not queued: it runs at once with run == false, so that
// the caller can answer without blocking. Jobs are counted, not idle
// workers, so the bound holds before the threads are up.
class WorkerPool {
 public:
  using Job = std::move_only_function<void(bool run)>;

  WorkerPool(std::size_t threads, std::size_t max_queued)
      : thread_count_(std::max<std::size_t>(threads, 1)), max_queued_(max_queued) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start() {
    std::lock_guard lock(mu_);
    if (!threads_.empty() || stopping_) return;
    for (std::size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { Work(); });
  }

  void Submit(Job job) {
    {
      std::unique_lock lock(mu_);
      if (!stopping_ && outstanding_ < thread_count_ + max_queued_) {
        ++outstanding_;
        queue_.push_back(std::move(job));
        lock.unlock();
        cv_.notify_one();
        return;
      }
    }
    job(false);
  }

  // Lets the workers finish every queued job, then joins them.
  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& thread : threads) thread.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job(true);
      job = nullptr;
      lock.lock();
      --outstanding_;
    }
  }

  const std::size_t thread_count_;
  const std::size_t max_queued_;
  std::mutex mu_;  // guards the queue, the job count and the thread list
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t outstanding_ = 0;  // queued or running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Parses a request straight into a ServerRequest. Beast's own fields
// container cannot hold a field value over 64 KiB (it throws), while the
// header limit allows far longer ones.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(std::uint32_t header_limit, std::uint64_t body_limit) {
    this->header_limit(header_limit);
    this->body_limit(body_limit);
  }

  ServerRequest& Request() { return request_; }
  [[nodiscard]] std::size_t HostFields() const { return host_fields_; }
  [[nodiscard]] const std::optional<std::string>& Expect() const { return expect_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    request_.method = std::string(Std(method));
    request_.target = std::string(Std(target));
    request_.version = version >= 11 ? 11 : 10;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code&) override {
    const std::string_view trimmed = TrimHttpSpace(Std(value));
    if (name == http::field::host) ++host_fields_;
    if (name == http::field::expect && !expect_) expect_ = std::string(trimmed);
    request_.headers.Add(std::string(Std(name_string)), std::string(trimmed));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // The parser has already held a declared length against the body limit.
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  ServerRequest request_;
  std::size_t host_fields_ = 0;
  std::optional<std::string> expect_;
};

// One client connection. Everything but the shared pointer itself is used on
// the connection's strand only.
struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::string remote_address;
  // Waiting for the next request with nothing of it read yet (or lingering
  // after a refusal): Shutdown closes such a connection at once.
  bool idle = true;
};

struct AcceptState {
  explicit AcceptState(const asio::any_io_executor& executor)
      : acceptor(executor), backoff(executor) {}
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::string address;
  bool closed = false;           // on the acceptor's strand
  std::optional<Status> result;  // guarded by HttpServer::Impl::mu_

  void Close() {
    closed = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
  }
};

struct HandlerOutcome {
  ServerResponse response;
  bool close = false;  // close the connection after the answer
};

ServerResponse TextResponse(http::status status) {
  ServerResponse response;
  response.status = static_cast<int>(status);
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.body =
      fmt::format("{} {}", static_cast<int>(status), Std(http::obsolete_reason(status)));
  return response;
}

std::optional<Clock::time_point> AddTimeout(Clock::time_point start, milliseconds timeout) {
  if (timeout <= milliseconds::zero()) return std::nullopt;
  return start + timeout;
}

std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

void SetExpiry(beast::tcp_stream& stream, std::optional<Clock::time_point> deadline) {
  if (deadline) {
    stream.expires_at(*deadline);
  } else {
    stream.expires_never();
  }
}

// Line breaks and NUL in a header value would split the answer: they become
// spaces.
std::string CleanHeaderValue(std::string_view value) {
  std::string clean(value);
  for (char& c : clean) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return clean;
}

bool HasConnectionToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (EqualFoldAscii(TrimHttpSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Splits a request target (origin form "/p?q", absolute form
// "http://host/p?q", or "*") into the decoded path and the raw query.
bool ParseTarget(std::string_view target, ServerRequest& request) {
  if (target == "*") {
    request.path = "*";
    return true;
  }
  std::string_view rest = target;
  bool absolute = false;
  if (!target.starts_with('/')) {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    const std::string_view scheme = target.substr(0, scheme_end);
    const bool scheme_ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '+' || c == '-' || c == '.';
    });
    if (!scheme_ok) return false;
    rest = target.substr(scheme_end + 3);
    const std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    absolute = true;
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    request.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  auto path = PercentDecode(rest);
  if (!path) return false;
  request.path = std::move(*path);
  if (absolute && request.path.empty()) request.path = "/";
  return true;
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// The status for a failed read of a request, or nothing when the connection
// just ends (time-out, client gone).
std::optional<http::status> StatusForReadError(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == beast::error_code(http::error::bad_target).category()) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<HttpListener>> ListenTcp(const std::string& address) {
  auto fail = [&](const std::string& why) {
    return Fail(fmt::format("listen tcp {}: {}", address, why));
  };
  auto split = SplitHostPort(address);
  if (!split) return fail(split.error().Message());
  auto port = ParsePort(split->second);
  if (!port) return fail(port.error().Message());
  auto targets = ResolveListenHost(split->first, *port);
  if (!targets) return fail(targets.error().Message());

  for (std::size_t i = 0; i < targets->size(); ++i) {
    const BindTarget& target = (*targets)[i];
    const int family = target.address.ss_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      const int err = errno;
      // Without IPv6, the any-address falls back to IPv4.
      if (i + 1 < targets->size() && (err == EAFNOSUPPORT || err == EPROTONOSUPPORT)) continue;
      return fail("socket: " + SystemText(err));
    }
    auto close_fail = [&](std::string_view step) {
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("{}: {}", step, SystemText(err)));
    };
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      return close_fail("setsockopt");
    }
    if (target.dual_stack) {
      const int off = 0;
      (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
      // IPv6 switched off in the kernel shows here rather than at socket().
      if (target.dual_stack && i + 1 < targets->size() &&
          (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) {
        ::close(fd);
        continue;
      }
      return close_fail("bind");
    }
    if (::listen(fd, SOMAXCONN) != 0) return close_fail("listen");
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
      return close_fail("getsockname");
    }
    return std::shared_ptr<HttpListener>(
        std::make_shared<TcpListener>(fd, family, FormatSockaddr(bound)));
  }
  return fail("no address to listen on");
}

struct HttpServer::Impl {
  Impl(HttpHandler handler, HttpServerOptions options)
      : handler_(std::move(handler)),
        options_(options),
        ioc_(static_cast<int>(std::max<std::size_t>(options.io_threads, 1))),
        pool_(options.worker_threads, options.max_queued_requests),
        base_(WithCancel(Context::Background())) {}

  Status Serve(std::shared_ptr<HttpListener> listener);
  Status Shutdown(const Context& ctx);
  void Stop();

 private:
  struct Serving {
    std::shared_ptr<AcceptState> state;
    std::shared_ptr<TcpListener> listener;
  };

  void StartLocked();
  void Finish(const std::shared_ptr<AcceptState>& state, Status status);
  void ForceClose();
  void StartConnection(tcp::socket socket);
  void EndConnection(const std::shared_ptr<Conn>& conn);

  asio::awaitable<void> AcceptLoop(std::shared_ptr<AcceptState> state);
  asio::awaitable<void> RunConnection(std::shared_ptr<Conn> conn);
  asio::awaitable<void> ServeConnection(Conn& conn);
  asio::awaitable<void> Refuse(Conn& conn, http::status status);
  asio::awaitable<void> Linger(Conn& conn);

  HandlerOutcome Invoke(const ServerRequest& request);
  http::response<http::string_body> BuildResponse(ServerResponse& response, int version, bool head,
                                                  bool& keep_alive);

  // Runs the handler on a worker; the completion comes back on the
  // connection's strand.
  template <typename Token>
  auto RunHandler(const ServerRequest& request, Token&& token) {
    return asio::async_initiate<Token, void(HandlerOutcome)>(
        [this, &request](auto handler) {
          auto executor = asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked);
          pool_.Submit([this, &request, handler = std::move(handler), executor](bool run) mutable {
            HandlerOutcome outcome =
                run ? Invoke(request)
                    : HandlerOutcome{TextResponse(http::status::service_unavailable), false};
            asio::post(executor,
                       [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                         std::move(handler)(std::move(outcome));
                       });
          });
        },
        token);
  }

  milliseconds HeaderTimeout() const {
    return options_.read_header_timeout > milliseconds::zero() ? options_.read_header_timeout
                                                               : options_.read_timeout;
  }
  milliseconds IdleTimeout() const {
    return options_.idle_timeout > milliseconds::zero() ? options_.idle_timeout
                                                        : options_.read_timeout;
  }
  std::uint32_t HeaderLimit() const {
    if (options_.max_header_bytes == 0) return 1 << 20;
    return static_cast<std::uint32_t>(std::min<std::size_t>(
        options_.max_header_bytes, std::numeric_limits<std::uint32_t>::max()));
  }

  const HttpHandler handler_;
  const HttpServerOptions options_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  WorkerPool pool_;
  // The context handlers run under; cancelled when shut-down runs out of time.
  const std::pair<Context, CancelHandle> base_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> forced_{false};

  std::mutex mu_;  // guards the fields below and AcceptState::result
  std::condition_variable_any cv_;
  bool started_ = false;
  bool stopped_ = false;
  int serve_calls_ = 0;
  std::vector<Serving> serving_;
  std::unordered_set<std::shared_ptr<Conn>> conns_;
};

void HttpServer::Impl::StartLocked() {
  if (started_) return;
  started_ = true;
  work_.emplace(ioc_.get_executor());
  pool_.Start();
  const std::size_t threads = std::max<std::size_t>(options_.io_threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    io_threads_.emplace_back([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          // Handlers catch their own failures; keep the thread serving.
        }
      }
    });
  }
}

Status HttpServer::Impl::Serve(std::shared_ptr<HttpListener> listener) {
  auto tcp_listener = std::dynamic_pointer_cast<TcpListener>(listener);
  if (!tcp_listener) return Fail("http: Serve needs a listener made by ListenTcp");

  std::unique_lock lock(mu_);
  if (shutting_down_.load()) {
    lock.unlock();
    (void)tcp_listener->Close();
    return Fail(ServerClosed());
  }
  StartLocked();
  auto state = std::make_shared<AcceptState>(asio::make_strand(ioc_));
  state->address = tcp_listener->Address();
  auto attachment = tcp_listener->Attach(
      [state] { asio::post(state->acceptor.get_executor(), [state] { state->Close(); }); });
  if (!attachment) return Fail(attachment.error());
  beast::error_code ec;
  state->acceptor.assign(tcp_listener->Protocol(), attachment->fd, ec);
  if (ec) {
    ::close(attachment->fd);
    lock.unlock();
    tcp_listener->Detach(attachment->hook_id);
    return Fail(fmt::format("accept tcp {}: {}", state->address, LowerFirst(ec.message())));
  }
  ++serve_calls_;
  serving_.push_back(Serving{state, tcp_listener});
  asio::co_spawn(state->acceptor.get_executor(), AcceptLoop(state),
                 [this, state](std::exception_ptr error) {
                   if (error) Finish(state, Fail("http: accept loop failed"));
                 });
  cv_.wait(lock, [&] { return state->result.has_value(); });
  Status result = *state->result;
  std::erase_if(serving_, [&](const Serving& s) { return s.state == state; });
  lock.unlock();

  tcp_listener->Detach(attachment->hook_id);
  (void)tcp_listener->Close();

  lock.lock();
  --serve_calls_;
  cv_.notify_all();
  return result;
}

void HttpServer::Impl::Finish(const std::shared_ptr<AcceptState>& state, Status status) {
  {
    std::lock_guard lock(mu_);
    if (!state->result) state->result = std::move(status);
  }
  cv_.notify_all();
}

asio::awaitable<void> HttpServer::Impl::AcceptLoop(std::shared_ptr<AcceptState> state) {
  milliseconds backoff{0};
  Status result = Ok();
  auto closed_result = [&]() -> Status {
    if (shutting_down_.load()) return Fail(ServerClosed());
    return Fail(fmt::format("accept tcp {}: use of closed network connection", state->address));
  };
  for (;;) {
    // The listener may have been closed before the acceptor took over its
    // descriptor; that close found nothing to cancel, so look before waiting.
    if (state->closed) {
      result = closed_result();
      break;
    }
    tcp::socket socket(asio::make_strand(ioc_));
    beast::error_code ec;
    co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      backoff = milliseconds::zero();
      StartConnection(std::move(socket));
      continue;
    }
    if (state->closed || ec == asio::error::operation_aborted) {
      result = closed_result();
      break;
    }
    if (IsTemporaryAcceptError(ec)) {
      // Out of descriptors or similar: wait a little instead of spinning.
      backoff = backoff == milliseconds::zero() ? kMinAcceptBackoff
                                                : std::min(backoff * 2, kMaxAcceptBackoff);
      state->backoff.expires_after(backoff);
      co_await state->backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    result = Fail(fmt::format("accept tcp {}: {}", state->address, LowerFirst(ec.message())));
    break;
  }
  state->Close();
  Finish(state, std::move(result));
}

void HttpServer::Impl::StartConnection(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // the client is already gone
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>(std::move(socket));
  conn->remote_address = FormatEndpoint(peer.address(), peer.port());
  {
    std::lock_guard lock(mu_);
    if (shutting_down_.load()) return;
    conns_.insert(conn);
  }
  asio::co_spawn(conn->stream.get_executor(), RunConnection(conn),
                 [this, conn](std::exception_ptr) { EndConnection(conn); });
}

void HttpServer::Impl::EndConnection(const std::shared_ptr<Conn>& conn) {
  {
    std::lock_guard lock(mu_);
    conns_.erase(conn);
  }
  cv_.notify_all();
}

asio::awaitable<void> HttpServer::Impl::RunConnection(std::shared_ptr<Conn> conn) {
  try {
    co_await ServeConnection(*conn);
  } catch (...) {
    // Nothing is thrown on purpose; whatever was, the connection ends.
  }
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn->stream.close();
}

asio::awaitable<void> HttpServer::Impl::ServeConnection(Conn& conn) {
  beast::tcp_stream& stream = conn.stream;
  beast::flat_buffer buffer;
  const Clock::time_point accepted_at = Clock::now();
  bool first = true;
  for (;;) {
    // Wait for the first bytes of the next request. The header time-out of
    // a connection's first request runs from the accept; a kept-alive
    // connection waits up to the idle time-out instead.
    Clock::time_point start = Clock::now();
    if (buffer.size() == 0) {
      conn.idle = true;
      if (shutting_down_.load()) co_return;
      SetExpiry(stream, first ? AddTimeout(accepted_at, HeaderTimeout())
                              : AddTimeout(start, IdleTimeout()));
      beast::error_code ec;
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(kFirstReadBytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buffer.commit(n);
      start = first ? accepted_at : Clock::now();
    }
    conn.idle = false;
    first = false;

    RequestParser parser(HeaderLimit(), static_cast<std::uint64_t>(options_.max_body_bytes));
    const auto read_deadline = AddTimeout(start, options_.read_timeout);
    SetExpiry(stream, Earlier(AddTimeout(start, HeaderTimeout()), read_deadline));
    beast::error_code ec;
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (auto status = StatusForReadError(ec)) co_await Refuse(conn, *status);
      co_return;
    }

    ServerRequest& request = parser.Request();
    // HTTP/1.1 requires exactly one Host field; HTTP/1.0 allows none.
    const std::size_t hosts = parser.HostFields();
    if (!ParseTarget(request.target, request) || hosts > 1 ||
        (hosts == 0 && request.version == 11)) {
      co_await Refuse(conn, http::status::bad_request);
      co_return;
    }

    if (const auto& expect = parser.Expect()) {
      if (!EqualFoldAscii(*expect, "100-continue") || request.version < 11) {
        co_await Refuse(conn, http::status::expectation_failed);
        co_return;
      }
      if (!parser.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        SetExpiry(stream, AddTimeout(Clock::now(), options_.write_timeout));
        co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    }

    if (!parser.is_done()) {
      SetExpiry(stream, read_deadline);
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (auto status = StatusForReadError(ec)) co_await Refuse(conn, *status);
        co_return;
      }
    }
    stream.expires_never();
    request.remote_address = conn.remote_address;
    const bool head = request.method == "HEAD";

    HandlerOutcome outcome = co_await RunHandler(request, asio::use_awaitable);
    bool keep_alive = parser.keep_alive() && !outcome.close && !shutting_down_.load();
    http::response<http::string_body> response =
        BuildResponse(outcome.response, request.version, head, keep_alive);

    SetExpiry(stream, AddTimeout(Clock::now(), options_.write_timeout));
    if (head) {
      http::response_serializer<http::string_body> serializer(response);
      co_await http::async_write_header(stream, serializer,
                                        asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !keep_alive) co_return;
  }
}

asio::awaitable<void> HttpServer::Impl::Refuse(Conn& conn, http::status status) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() =
      fmt::format("{} {}", static_cast<int>(status), Std(http::obsolete_reason(status)));
  response.content_length(response.body().size());
  response.keep_alive(false);
  SetExpiry(conn.stream, AddTimeout(Clock::now(), options_.write_timeout));
  beast::error_code ec;
  co_await http::async_write(conn.stream, response, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await Linger(conn);
}

asio::awaitable<void> HttpServer::Impl::Linger(Conn& conn) {
  conn.idle = true;
  if (shutting_down_.load()) co_return;
  beast::error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  conn.stream.expires_after(kLingerTime);
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    const std::size_t n = co_await conn.stream.async_read_some(
        asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
}

HandlerOutcome HttpServer::Impl::Invoke(const ServerRequest& request) {
  if (forced_.load()) return {TextResponse(http::status::service_unavailable), true};
  try {
    return {handler_(base_.first, request), false};
  } catch (...) {
    return {TextResponse(http::status::internal_server_error), true};
  }
}

http::response<http::string_body> HttpServer::Impl::BuildResponse(ServerResponse& from, int version,
                                                                  bool head, bool& keep_alive) {
  int status = from.status;
  if (status == 0) status = 200;  // nothing set: a plain success
  if (status < 200 || status > 999) {
    from = TextResponse(http::status::internal_server_error);
    status = from.status;
  }
  http::response<http::string_body> response;
  response.version(static_cast<unsigned>(version));
  response.result(static_cast<unsigned>(status));
  if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
    response.reason(fmt::format("status code {}", status));
  }
  for (const auto& [name, value] : from.headers.Fields()) {
    if (!IsHttpToken(name)) continue;
    if (EqualFoldAscii(name, "Content-Length") ||
        EqualFoldAscii(name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualFoldAscii(name, "Connection")) {
      if (HasConnectionToken(value, "close")) keep_alive = false;
      continue;
    }
    response.insert(name, CleanHeaderValue(value));
  }
  if (status != 204 && status != 304) {
    response.content_length(from.body.size());
    if (!head) response.body() = std::move(from.body);
  }
  response.keep_alive(keep_alive);
  return response;
}

Status HttpServer::Impl::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<TcpListener>> listeners;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    shutting_down_.store(true);
    for (const auto& serving : serving_) listeners.push_back(serving.listener);
    conns.assign(conns_.begin(), conns_.end());
  }
  // Closing a listener stops its accept loop through the close hook.
  for (const auto& listener : listeners) (void)listener->Close();
  for (const auto& conn : conns) {
    asio::post(conn->stream.get_executor(), [conn] {
      if (conn->idle) conn->stream.close();
    });
  }
  conns.clear();
  {
    std::unique_lock lock(mu_);
    if (ctx.WaitUntil(lock, cv_, [this] { return conns_.empty(); })) return Ok();
  }
  ForceClose();
  return Fail(ctx.Err().value_or(DeadlineExceeded()));
}

void HttpServer::Impl::ForceClose() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    shutting_down_.store(true);
    forced_.store(true);
    conns.assign(conns_.begin(), conns_.end());
  }
  base_.second.Cancel();
  for (const auto& conn : conns) {
    asio::post(conn->stream.get_executor(), [conn] { conn->stream.close(); });
  }
}

void HttpServer::Impl::Stop() {
  std::vector<std::shared_ptr<TcpListener>> listeners;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    shutting_down_.store(true);
    for (const auto& serving : serving_) listeners.push_back(serving.listener);
  }
  for (const auto& listener : listeners) (void)listener->Close();
  ForceClose();
  {
    // A Serve still blocked on another thread returns once its accept loop
    // has stopped; it must be gone before the server is.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return serve_calls_ == 0; });
  }
  // Handlers see their context cancelled; queued requests are answered 503.
  pool_.Stop();
  work_.reset();
  for (auto& thread : io_threads_) thread.join();
  io_threads_.clear();
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

HttpServer::~HttpServer() { impl_->Stop(); }

Status HttpServer::Serve(std::shared_ptr<HttpListener> listener) {
  return impl_->Serve(std::move(listener));
}

Status HttpServer::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace brivel::platform
