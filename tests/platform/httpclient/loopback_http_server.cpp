#include "platform/httpclient/loopback_http_server.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/strings.hpp"

namespace brivel::platform {

namespace {

constexpr int kReadTimeoutMs = 5000;
constexpr int kDrainTimeoutMs = 1000;
constexpr std::size_t kMaxHead = 4 << 20;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || wake_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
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
  return fmt::format("http://127.0.0.1:{}{}", port_, path_and_query);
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
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::ServeConnection(int fd) {
  std::string data;
  char buf[16384];
  const auto read_more = [&]() {
    if (!WaitReadable(fd, kReadTimeoutMs)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };

  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead || !read_more()) return;
  }
  LoopbackRequest request;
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
    request.headers.Add(std::string(TrimHttpSpace(line.substr(0, colon))),
                        std::string(TrimHttpSpace(line.substr(colon + 1))));
  }
  const std::size_t length =
      std::strtoull(request.headers.Get("Content-Length").c_str(), nullptr, 10);
  const std::size_t body_start = head_end + 4;
  while (data.size() - body_start < length) {
    if (!read_more()) return;
  }
  request.body = data.substr(body_start, length);

  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  const LoopbackReply reply = handler_(request);
  if (reply.hang) {
    // Until the client gives up (end of stream) or the server stops.
    while (WaitReadable(fd, -1) && ::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
    return;
  }
  SendAll(fd, Serialize(reply));
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket closes.
  while (WaitReadable(fd, kDrainTimeoutMs) && ::recv(fd, buf, sizeof(buf), 0) > 0) {
  }
}

}  // namespace brivel::platform
