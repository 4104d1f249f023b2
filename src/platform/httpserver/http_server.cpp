#include "platform/httpserver/http_server.hpp"

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>: the standard headers, <utility> among them, come before Boost's.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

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
#include <sys/socket.h>

#include "platform/core/strings.hpp"
#include "platform/httpserver/listener.hpp"
#include "platform/httpserver/request_reader.hpp"
#include "platform/httpserver/worker_pool.hpp"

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
// Each further read of a request's header or body.
constexpr std::size_t kReadBytes = 64 << 10;
// Pauses of the accept loop when the process runs out of descriptors.
constexpr milliseconds kMinAcceptBackoff{5};
constexpr milliseconds kMaxAcceptBackoff{1000};
constexpr std::size_t kDefaultMaxConnections = 1024;

// Beast (1.74) speaks boost::string_view.
std::string_view Std(beast::string_view text) { return {text.data(), text.size()}; }

std::string ErrorText(const beast::error_code& ec) { return SystemErrorText(std::error_code(ec)); }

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
      : acceptor(executor), backoff(executor), room(executor) {}
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  // Waited on while the server holds as many connections as it may; a
  // connection that ends cancels the wait.
  asio::steady_timer room;
  std::string address;
  bool closed = false;           // on the acceptor's strand
  std::optional<Status> result;  // guarded by HttpServer::Impl::mu_

  void Close() {
    closed = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    room.cancel();
  }
};

struct HandlerOutcome {
  ServerResponse response;
  bool close = false;  // close the connection after the answer
};

// The link between a running handler and its connection's socket.
struct DisconnectWatch {
  bool active = true;  // on the connection's strand
  CancelHandle cancel;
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

// Cancels the request's context when the client goes away while its handler
// runs: the socket turns readable and a peek finds the end of the stream or a
// reset. A peek consumes nothing, so bytes of a next request (pipelining)
// stay for after the answer; the watch ends there, the client being plainly
// still there.
void WatchForDisconnect(const std::shared_ptr<Conn>& conn,
                        const std::shared_ptr<DisconnectWatch>& watch) {
  conn->stream.socket().async_wait(
      tcp::socket::wait_read, [conn, watch](const beast::error_code& ec) {
        if (ec || !watch->active) return;
        char byte = 0;
        const ssize_t n =
            ::recv(conn->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          WatchForDisconnect(conn, watch);
          return;
        }
        watch->cancel.Cancel();
      });
}

}  // namespace

struct HttpServer::Impl {
  Impl(HttpHandler handler, const HttpServerOptions& options)
      : handler_(std::move(handler)),
        options_(options),
        ioc_(static_cast<int>(std::max<std::size_t>(options.io_threads, 1))),
        pool_(options.worker_threads, options.max_queued_requests),
        limits_{options.max_header_bytes, options.max_body_bytes, options.max_header_fields},
        base_(WithCancel(Context::Background())) {}

  Status Serve(const std::shared_ptr<HttpListener>& listener);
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
  bool HasRoomForConnection();
  void StartConnection(tcp::socket socket);
  void EndConnection(const std::shared_ptr<Conn>& conn);

  asio::awaitable<void> AcceptLoop(std::shared_ptr<AcceptState> state);
  asio::awaitable<void> RunConnection(std::shared_ptr<Conn> conn);
  asio::awaitable<void> ServeConnection(const std::shared_ptr<Conn>& conn);
  // Answers a request refused while it was read and closes the connection;
  // `request` is what was read of it, if anything.
  asio::awaitable<void> Refuse(Conn& conn, http::status status,
                               const ServerRequest* request = nullptr);
  asio::awaitable<void> Linger(Conn& conn);

  HandlerOutcome Invoke(const Context& ctx, const ServerRequest& request);
  http::response<http::string_body> BuildResponse(ServerResponse& response, int version, bool head,
                                                  bool& keep_alive);

  // Runs the handler on a worker; the completion comes back on the
  // connection's strand.
  template <typename Token>
  auto RunHandler(const Context& ctx, const ServerRequest& request, Token&& token) {
    return asio::async_initiate<Token, void(HandlerOutcome)>(
        [this, ctx, &request](auto handler) {
          auto executor = asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked);
          pool_.Submit(
              [this, ctx, &request, handler = std::move(handler), executor](bool run) mutable {
                HandlerOutcome outcome =
                    run ? Invoke(ctx, request)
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
  std::size_t MaxConnections() const {
    return options_.max_connections > 0 ? options_.max_connections : kDefaultMaxConnections;
  }

  const HttpHandler handler_;
  const HttpServerOptions options_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  WorkerPool pool_;
  const RequestLimits limits_;
  // The parent of every request's context; cancelled when shut-down runs out
  // of time.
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

Status HttpServer::Impl::Serve(const std::shared_ptr<HttpListener>& listener) {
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
  state->acceptor.assign(tcp_listener->Family() == AF_INET6 ? tcp::v6() : tcp::v4(), attachment->fd,
                         ec);
  if (ec) {
    ::close(attachment->fd);
    lock.unlock();
    tcp_listener->Detach(attachment->hook_id);
    return Fail(fmt::format("accept tcp {}: {}", state->address, ErrorText(ec)));
  }
  ++serve_calls_;
  serving_.push_back(Serving{state, tcp_listener});
  asio::co_spawn(state->acceptor.get_executor(), AcceptLoop(state),
                 [this, state](const std::exception_ptr& error) {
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
    beast::error_code ec;
    if (!HasRoomForConnection()) {
      // Not accepting leaves further clients in the listen backlog until a
      // connection ends, instead of taking descriptors without bound.
      state->room.expires_at(asio::steady_timer::time_point::max());
      co_await state->room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    tcp::socket socket(asio::make_strand(ioc_));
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
    result = Fail(fmt::format("accept tcp {}: {}", state->address, ErrorText(ec)));
    break;
  }
  state->Close();
  Finish(state, std::move(result));
}

bool HttpServer::Impl::HasRoomForConnection() {
  // Checked on the acceptor's strand right before accepting, so with several
  // listeners the count may pass the limit by at most one per listener.
  std::lock_guard lock(mu_);
  return conns_.size() < MaxConnections();
}

void HttpServer::Impl::StartConnection(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // the client is already gone
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>(std::move(socket));
  conn->remote_address = FormatSocketAddress(*peer.data());
  {
    std::lock_guard lock(mu_);
    if (shutting_down_.load()) return;
    conns_.insert(conn);
  }
  asio::co_spawn(conn->stream.get_executor(), RunConnection(conn),
                 [this, conn](const std::exception_ptr&) { EndConnection(conn); });
}

void HttpServer::Impl::EndConnection(const std::shared_ptr<Conn>& conn) {
  std::vector<std::shared_ptr<AcceptState>> waiting;
  {
    std::lock_guard lock(mu_);
    const bool was_full = conns_.size() >= MaxConnections();
    conns_.erase(conn);
    if (was_full) {
      for (const auto& serving : serving_) waiting.push_back(serving.state);
    }
  }
  cv_.notify_all();
  // An accept loop that found no room waits on its strand; the count fell
  // before this runs there, so the wake-up cannot be missed.
  for (const auto& state : waiting) {
    asio::post(state->acceptor.get_executor(), [state] { state->room.cancel(); });
  }
}

asio::awaitable<void> HttpServer::Impl::RunConnection(std::shared_ptr<Conn> conn) {
  try {
    co_await ServeConnection(conn);
  } catch (...) {
    // Nothing is thrown on purpose; whatever was, the connection ends.
  }
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn->stream.close();
}

asio::awaitable<void> HttpServer::Impl::ServeConnection(const std::shared_ptr<Conn>& conn_ptr) {
  Conn& conn = *conn_ptr;
  beast::tcp_stream& stream = conn.stream;
  beast::flat_buffer buffer;
  const Clock::time_point accepted_at = Clock::now();
  bool first = true;
  for (;;) {
    // Wait for the first bytes of the next request. The header time-out of
    // a connection's first request runs from the accept; a kept-alive
    // connection waits up to the idle time-out instead.
    Clock::time_point start = Clock::now();
    beast::error_code ec;
    if (buffer.size() == 0) {
      conn.idle = true;
      if (shutting_down_.load()) co_return;
      SetExpiry(stream, first ? AddTimeout(accepted_at, HeaderTimeout())
                              : AddTimeout(start, IdleTimeout()));
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(kFirstReadBytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buffer.commit(n);
      start = first ? accepted_at : Clock::now();
    }
    conn.idle = false;
    first = false;

    // Read until the request is complete. The reader holds the header
    // section to its size limit and takes body bytes as they come, so the
    // buffer stays bounded; the header has its own, shorter deadline.
    RequestReader reader(limits_);
    const auto read_deadline = AddTimeout(start, options_.read_timeout);
    const auto header_deadline = Earlier(AddTimeout(start, HeaderTimeout()), read_deadline);
    bool continue_sent = false;
    for (;;) {
      const asio::const_buffer data = buffer.cdata();
      buffer.consume(reader.Feed({static_cast<const char*>(data.data()), data.size()}));
      if (reader.RefusalStatus() != 0) {
        co_await Refuse(conn, static_cast<http::status>(reader.RefusalStatus()), &reader.Request());
        co_return;
      }
      if (reader.Done()) break;
      if (reader.ExpectsContinue() && !continue_sent) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        SetExpiry(stream, AddTimeout(Clock::now(), options_.write_timeout));
        co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        continue_sent = true;
      }
      SetExpiry(stream, reader.HeaderDone() ? read_deadline : header_deadline);
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(kReadBytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // time-out, or the client left in mid-request
      buffer.commit(n);
    }
    stream.expires_never();
    ServerRequest request = std::move(reader.Request());
    request.remote_address = conn.remote_address;
    const bool head = request.method == "HEAD";

    // The request's own context: cancelled when the client leaves, at the
    // handler time-out, when shut-down runs out of time, and once the
    // handler has returned.
    const std::pair<Context, CancelHandle> scope =
        options_.handler_timeout > milliseconds::zero()
            ? WithTimeout(base_.first, options_.handler_timeout)
            : WithCancel(base_.first);
    CancelOnExit release(scope.second);
    auto watch = std::make_shared<DisconnectWatch>(DisconnectWatch{true, scope.second});
    WatchForDisconnect(conn_ptr, watch);
    HandlerOutcome outcome = co_await RunHandler(scope.first, request, asio::use_awaitable);
    watch->active = false;
    stream.socket().cancel(ec);
    scope.second.Cancel();

    bool keep_alive = reader.KeepAlive() && !outcome.close && !shutting_down_.load();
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

asio::awaitable<void> HttpServer::Impl::Refuse(Conn& conn, http::status status,
                                               const ServerRequest* request) {
  std::optional<ServerResponse> shaped;
  if (request != nullptr && options_.refusal_response) {
    shaped = options_.refusal_response(static_cast<int>(status), *request);
  }
  ServerResponse from = shaped ? std::move(*shaped) : TextResponse(status);
  from.status = static_cast<int>(status);
  bool keep_alive = false;
  http::response<http::string_body> response = BuildResponse(from, 11, false, keep_alive);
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

HandlerOutcome HttpServer::Impl::Invoke(const Context& ctx, const ServerRequest& request) {
  if (forced_.load()) return {TextResponse(http::status::service_unavailable), true};
  try {
    return {handler_(ctx, request), false};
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
    if (EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Transfer-Encoding")) {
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

HttpServer::HttpServer(HttpHandler handler, const HttpServerOptions& options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

HttpServer::~HttpServer() { impl_->Stop(); }

Status HttpServer::Serve(std::shared_ptr<HttpListener> listener) {
  return impl_->Serve(std::move(listener));
}

Status HttpServer::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace brivel::platform
