// The HTTP server: Boost.Beast inside, a small request/response model outside.
//
// I/O runs on its own threads and never blocks; each request's handler runs
// on a bounded worker pool. Per-connection deadlines bound how long a client
// may take, so a slow client costs a socket, not a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/http.hpp"

namespace brivel::platform {

struct ServerRequest {
  std::string method;  // as sent ("GET")
  std::string target;  // as sent: path and query
  // The path as sent, not decoded ("/a%2Fb/c"); "/" for an absolute target
  // without a path, "*" for the asterisk form.
  std::string raw_path;
  // raw_path split on "/" after its leading "/", then each piece
  // percent-decoded: "/a%2Fb/c" gives {"a/b", "c"}, "/" gives {""}, "/a/"
  // gives {"a", ""}; empty for "*". Routes match these, so an escaped "/"
  // never splits a segment.
  std::vector<std::string> segments;
  // The whole path percent-decoded ("/a/b/c" for the example above). "%2F"
  // and "/" look alike here: route on `segments`, not on this.
  std::string path;
  std::string raw_query;  // after the first "?", not decoded
  HttpHeaders headers;    // in the order sent, "Host" included
  std::string body;
  std::string remote_address;  // "ip:port" of the peer
  int version = 11;            // 10 or 11
};

// The server sets "Content-Length" (and "Connection" as keep-alive allows);
// handlers set "Content-Type". A HEAD answer goes out without its body; a
// 204 or 304 answer never has one. A "Connection: close" from the handler
// closes the connection after the answer.
struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
};

// The handler runs on a worker thread. `ctx` is the request's own context, a
// child of the server's: it is cancelled when the client disconnects while
// the handler runs, when the server shuts down past its grace time, and once
// the handler returns; it has a deadline when handler_timeout is set.
// Request-scoped values (WithValue) hang off it. Work that must outlive the
// request (a reconcile run, a first source sync) runs under a context owned by
// its component, never under this one.
using HttpHandler = std::function<ServerResponse(const Context& ctx, const ServerRequest& request)>;

// Time-outs are measured per connection. A zero time-out means none, except
// that a zero read_header_timeout or idle_timeout falls back to read_timeout.
struct HttpServerOptions {
  // Request line and header fields, from the first byte of the request (from
  // the accept for a connection's first request).
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds read_timeout{15000};   // the whole request
  std::chrono::milliseconds write_timeout{15000};  // the whole response
  std::chrono::milliseconds idle_timeout{60000};   // between keep-alive requests
  // The deadline of each request's context, from the moment the request has
  // been read; zero: none. The handler still decides when to return.
  std::chrono::milliseconds handler_timeout{0};
  std::size_t max_header_bytes = 1 << 20;  // larger: 431, connection closed (zero: 1 MiB)
  std::size_t max_header_fields = 100;     // more: 431, connection closed (zero: 100)
  std::size_t max_body_bytes = 1 << 20;    // larger: 413; routes check tighter limits themselves
  // Connections open at once; further clients wait in the listen backlog
  // until one ends (zero: 1024). Each costs a descriptor: see
  // RaiseOpenFileLimit.
  std::size_t max_connections = 1024;
  std::size_t worker_threads = 8;
  std::size_t io_threads = 1;
  // Requests that may wait for a free worker; beyond that the answer is 503.
  std::size_t max_queued_requests = 64;
  // Shapes the answer to a request refused while it was being read (a body
  // over max_body_bytes: 413; bad framing: 400 ...), so that an application
  // can answer in its own error format. It gets the refusal's status and the
  // request as far as it was read (method, path and fields once the request
  // line is in). Returns the answer to send, whose status is always the
  // refusal's, or nullopt for the plain-text one; the connection closes
  // after it either way. Runs on an I/O thread: it must not block.
  std::function<std::optional<ServerResponse>(int status, const ServerRequest& request)>
      refusal_response;
};

// A bound, listening TCP socket.
class HttpListener {
 public:
  virtual ~HttpListener() = default;
  // The bound address, "127.0.0.1:8080" or "[::1]:8080".
  [[nodiscard]] virtual std::string Address() const = 0;
  virtual Status Close() = 0;
};

// Binds `address` ("host:port"; port 0 picks a free one). An empty host
// listens on every address (IPv6 and IPv4 where the system allows), an IPv6
// host is written in brackets, and a host name listens on one of its
// addresses (IPv4 first). An error names the address and the system's
// reason.
Result<std::shared_ptr<HttpListener>> ListenTcp(const std::string& address);

// The error Serve returns after Shutdown.
const Error& ServerClosed();

class HttpServer {
 public:
  HttpServer(HttpHandler handler, const HttpServerOptions& options = {});
  // Closes everything, cancels running handlers' contexts, waits for them to
  // return and joins the server's threads; a Serve still blocked elsewhere
  // returns ServerClosed() first.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves on `listener` (made by ListenTcp) until Shutdown, blocking the
  // calling thread; then returns ServerClosed(). A fatal accept error, or the
  // listener being closed, ends serving early with an error. The listener is
  // closed when Serve returns.
  Status Serve(std::shared_ptr<HttpListener> listener);

  // Stops accepting, closes idle connections, and waits for in-flight
  // requests to finish (their answers go out with "Connection: close"),
  // until `ctx` ends (then the error is ctx's error, the remaining
  // connections are closed and the handlers' contexts are cancelled).
  Status Shutdown(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brivel::platform
