#include "support/loopback_http_server.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/strings.hpp"

namespace brivel::testsupport {

namespace {

constexpr int kReadTimeoutMs = 5000;
constexpr int kDrainTimeoutMs = 1000;
constexpr std::size_t kMaxHead = 4 << 20;

std::string Serialize(const LoopbackReply& reply) {
  if (reply.raw) return *reply.raw;
  std::string out = fmt::format("HTTP/1.1 {} Status\r\n", reply.status);
  for (const auto& [name, value] : reply.headers.Fields()) {
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  out += reply.body;
  return out;
}

std::string PeerText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  }
  return text;
}

}  // namespace

// The server's TLS settings, made once from the authority's PEM texts.
struct LoopbackHttpServer::Tls {
  SSL_CTX* ctx = nullptr;

  explicit Tls(const TestCertificateAuthority& authority) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error("loopback server: cannot make a TLS context");
    BIO* cert_bio = BIO_new_mem_buf(authority.ServerCertificatePem().data(),
                                    static_cast<int>(authority.ServerCertificatePem().size()));
    BIO* key_bio = BIO_new_mem_buf(authority.ServerKeyPem().data(),
                                   static_cast<int>(authority.ServerKeyPem().size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!ok) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("loopback server: cannot load the server certificate");
    }
  }
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  ~Tls() { SSL_CTX_free(ctx); }
};

// One accepted connection, plain or TLS.
class LoopbackHttpServer::Connection {
 public:
  Connection(const LoopbackHttpServer& server, int fd) : server_(server), fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  // The TLS handshake, when the server speaks TLS.
  bool Start() {
    if (!server_.tls_) return true;
    // Bounded, so that a client that never finishes the handshake cannot
    // hold the server's only thread.
    timeval timeout{.tv_sec = kReadTimeoutMs / 1000, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    ssl_ = SSL_new(server_.tls_->ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      return false;
    }
    return true;
  }

  // Appends what arrives within `timeout_ms` to `data`; false on end of
  // stream, time-out or server stop.
  bool Read(std::string& data, int timeout_ms) {
    char buf[16384];
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      if (!server_.WaitReadable(fd_, timeout_ms)) return false;
    }
    const long n =
        ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof(buf)) : ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void Write(std::string_view data) {
    while (!data.empty()) {
      const long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                     : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ERR_clear_error();
        return;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Ends the sending side and lets the client read everything before the
  // socket closes.
  void Finish() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
    std::string ignored;
    while (Read(ignored, kDrainTimeoutMs)) ignored.clear();
  }

 private:
  const LoopbackHttpServer& server_;
  int fd_;
  SSL* ssl_ = nullptr;
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, LoopbackServerOptions options)
    : handler_(std::move(handler)), options_(options) {
  if (options_.tls != nullptr) tls_ = std::make_unique<Tls>(*options_.tls);
  const bool v6 = options_.family == LoopbackFamily::kIPv6;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<std::uint16_t>(options_.port));
    len = sizeof(sockaddr_in6);
    const int one = 1;
    if (listen_fd_ >= 0) ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<std::uint16_t>(options_.port));
    len = sizeof(sockaddr_in);
  }
  if (listen_fd_ < 0 || wake_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  thread_ = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string LoopbackHttpServer::Url(std::string_view path_and_query) const {
  const char* scheme = tls_ ? "https" : "http";
  const char* host = options_.family == LoopbackFamily::kIPv6 ? "[::1]" : "127.0.0.1";
  return fmt::format("{}://{}:{}{}", scheme, host, port_, path_and_query);
}

std::string LoopbackHttpServer::LocalhostUrl(std::string_view path_and_query) const {
  return fmt::format("{}://localhost:{}{}", tls_ ? "https" : "http", port_, path_and_query);
}

std::vector<LoopbackRequest> LoopbackHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool LoopbackHttpServer::WaitReadable(int fd, int timeout_ms) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  return n > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
}

void LoopbackHttpServer::Serve() {
  while (WaitReadable(listen_fd_, -1)) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(fd, PeerText(peer));
    ::close(fd);
  }
}

void LoopbackHttpServer::ServeConnection(int fd, const std::string& peer) {
  Connection conn(*this, fd);
  if (!conn.Start()) return;
  std::string data;
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead || !conn.Read(data, kReadTimeoutMs)) return;
  }
  LoopbackRequest request;
  request.peer = peer;
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return;
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const auto line =
        head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.Add(std::string(platform::TrimHttpSpace(line.substr(0, colon))),
                        std::string(platform::TrimHttpSpace(line.substr(colon + 1))));
  }
  const std::size_t length =
      std::strtoull(request.headers.Get("Content-Length").c_str(), nullptr, 10);
  const std::size_t body_start = head_end + 4;
  while (data.size() - body_start < length) {
    if (!conn.Read(data, kReadTimeoutMs)) return;
  }
  request.body = data.substr(body_start, length);

  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  const LoopbackReply reply = handler_(request);
  if (reply.hang) {
    // Until the client gives up (end of stream) or the server stops.
    std::string ignored;
    while (conn.Read(ignored, -1)) ignored.clear();
    return;
  }
  conn.Write(Serialize(reply));
  conn.Finish();
}

std::pair<std::unique_ptr<LoopbackHttpServer>, std::unique_ptr<LoopbackHttpServer>>
ListenOnBothLoopbacks(LoopbackHttpServer::Handler ipv4, LoopbackHttpServer::Handler ipv6,
                      const TestCertificateAuthority* tls) {
  // The port the kernel picks for 127.0.0.1 is usually free on ::1 as well;
  // a few tries cover the rare clash.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto v4 = std::make_unique<LoopbackHttpServer>(
        ipv4, LoopbackServerOptions{.family = LoopbackFamily::kIPv4, .tls = tls});
    try {
      auto v6 = std::make_unique<LoopbackHttpServer>(
          ipv6,
          LoopbackServerOptions{.family = LoopbackFamily::kIPv6, .port = v4->Port(), .tls = tls});
      return {std::move(v4), std::move(v6)};
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("loopback server: no port free on both 127.0.0.1 and ::1");
}

}  // namespace brivel::testsupport
