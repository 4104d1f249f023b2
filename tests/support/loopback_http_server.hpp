// A tiny HTTP/1.1 server on the loopback address for tests of HTTP clients:
// one thread, one connection at a time, one request per connection, answers
// scripted by a handler. It listens on 127.0.0.1 or ::1, on a free or a given
// port, and speaks plain HTTP or TLS with a certificate of the test
// certificate authority.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/encoding/http.hpp"
#include "support/test_certificate_authority.hpp"

namespace brivel::testsupport {

struct LoopbackRequest {
  std::string method;
  std::string target;  // path and query as sent
  platform::HttpHeaders headers;
  std::string body;
  std::string peer;  // the client's address as the server saw it ("127.0.0.1", "::1")
};

struct LoopbackReply {
  int status = 200;
  platform::HttpHeaders headers;  // Content-Length and "Connection: close" are added
  std::string body;
  // Sent as it stands instead of status, headers and body.
  std::optional<std::string> raw;
  // Send nothing and hold the connection until the client closes it or the
  // server stops (a server that never answers).
  bool hang = false;
};

enum class LoopbackFamily { kIPv4, kIPv6 };

struct LoopbackServerOptions {
  LoopbackFamily family = LoopbackFamily::kIPv4;  // 127.0.0.1 or ::1
  int port = 0;                                   // 0: any free port
  // TLS with the authority's server certificate; plain HTTP when null.
  const TestCertificateAuthority* tls = nullptr;
};

class LoopbackHttpServer {
 public:
  // Runs on the server's thread for every request.
  using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

  // Throws std::runtime_error when it cannot listen (the port is taken).
  explicit LoopbackHttpServer(Handler handler, LoopbackServerOptions options = {});
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer();

  [[nodiscard]] int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https, [::1] as configured) followed by
  // `path_and_query`.
  [[nodiscard]] std::string Url(std::string_view path_and_query) const;
  // The same with "localhost" as the host.
  [[nodiscard]] std::string LocalhostUrl(std::string_view path_and_query) const;
  // Every request received so far, in order.
  [[nodiscard]] std::vector<LoopbackRequest> Requests() const;

 private:
  struct Tls;
  class Connection;

  void Serve();
  void ServeConnection(int fd, const std::string& peer);
  // Waits until `fd` is readable; false when the server stops or on time-out.
  bool WaitReadable(int fd, int timeout_ms) const;

  Handler handler_;
  LoopbackServerOptions options_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd written to stop the thread
  int port_ = 0;
  mutable std::mutex mu_;  // guards requests_
  std::vector<LoopbackRequest> requests_;
  std::thread thread_;
};

// Two servers on one port number, one on 127.0.0.1 and one on ::1, so that a
// URL naming "localhost" can reach either: for tests of the address family a
// client connects with.
std::pair<std::unique_ptr<LoopbackHttpServer>, std::unique_ptr<LoopbackHttpServer>>
ListenOnBothLoopbacks(LoopbackHttpServer::Handler ipv4, LoopbackHttpServer::Handler ipv6,
                      const TestCertificateAuthority* tls);

}  // namespace brivel::testsupport
