// A tiny HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: one thread,
// one connection at a time, one request per connection, answers scripted by
// a handler.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/encoding/http.hpp"

namespace brivel::platform {

struct LoopbackRequest {
  std::string method;
  std::string target;  // path and query as sent
  HttpHeaders headers;
  std::string body;
};

struct LoopbackReply {
  int status = 200;
  HttpHeaders headers;  // Content-Length and "Connection: close" are added
  std::string body;
  // Sent as it stands instead of status, headers and body.
  std::optional<std::string> raw;
  // Send nothing and hold the connection until the client closes it or the
  // server stops (a server that never answers).
  bool hang = false;
};

class LoopbackHttpServer {
 public:
  // Runs on the server's thread for every request.
  using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

  explicit LoopbackHttpServer(Handler handler);
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer();

  [[nodiscard]] int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path_and_query`.
  [[nodiscard]] std::string Url(std::string_view path_and_query) const;
  // Every request received so far, in order.
  [[nodiscard]] std::vector<LoopbackRequest> Requests() const;

 private:
  void Serve();
  void ServeConnection(int fd);
  // Waits until `fd` is readable; false when the server stops or on time-out.
  bool WaitReadable(int fd, int timeout_ms) const;

  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd written to stop the thread
  int port_ = 0;
  mutable std::mutex mu_;  // guards requests_
  std::vector<LoopbackRequest> requests_;
  std::thread thread_;
};

}  // namespace brivel::platform
