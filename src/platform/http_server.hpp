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
#include <string>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace brivel::platform {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded path
  std::string raw_query;
  HttpHeaders headers;
  std::string body;
  std::string remote_address;  // "ip:port" of the peer
  int version = 11;            // 10 or 11
};

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
};

// The handler runs on a worker thread; `ctx` is cancelled when the server
// shuts down past its grace time.
using HttpHandler = std::function<ServerResponse(const Context& ctx, const ServerRequest& request)>;

struct HttpServerOptions {
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds read_timeout{15000};   // the whole request
  std::chrono::milliseconds write_timeout{15000};  // the whole response
  std::chrono::milliseconds idle_timeout{60000};   // between keep-alive requests
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 1 << 20;  // routes check tighter limits themselves
  std::size_t worker_threads = 8;
  std::size_t io_threads = 1;
};

// A bound, listening TCP socket.
class HttpListener {
 public:
  virtual ~HttpListener() = default;
  // The bound address, "127.0.0.1:8080" or "[::1]:8080".
  [[nodiscard]] virtual std::string Address() const = 0;
  virtual Status Close() = 0;
};

// Binds `address` ("host:port"; port 0 picks a free one). Errors carry the
// system's text (for example "bind: Address already in use").
Result<std::shared_ptr<HttpListener>> ListenTcp(const std::string& address);

// The error Serve returns after Shutdown: "http: Server closed".
const Error& ServerClosed();

class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves on `listener` until Shutdown; then returns ServerClosed().
  // Other errors end serving early.
  Status Serve(std::shared_ptr<HttpListener> listener);

  // Stops accepting, closes idle connections, and waits for in-flight
  // requests to finish, until `ctx` ends (then the error is ctx's error and
  // the remaining connections are closed).
  Status Shutdown(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brivel::platform
