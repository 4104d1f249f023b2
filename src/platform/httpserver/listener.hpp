// Listening TCP sockets (what ListenTcp makes) and the text of socket
// addresses and socket errors. Internal to the HTTP server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include <sys/socket.h>

#include "platform/core/error.hpp"
#include "platform/httpserver/http_server.hpp"

namespace brivel::platform {

// "ip:port", "[ip]:port" or "[ip%zone]:port"; an IPv4-mapped IPv6 address
// is written as the IPv4 address it carries.
std::string FormatSocketAddress(const sockaddr& address);

// The system's text for an error, first letter lowered, as it appears inside
// our error messages.
std::string SystemErrorText(const std::error_code& error);

// A listening socket. The server accepts on a duplicate of its descriptor and
// learns of Close through a hook, so that accepting stops with it.
class TcpListener final : public HttpListener {
 public:
  TcpListener(int fd, int family, std::string address)
      : fd_(fd), family_(family), address_(std::move(address)) {}
  ~TcpListener() override;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  [[nodiscard]] std::string Address() const override { return address_; }
  Status Close() override;

  // AF_INET or AF_INET6.
  [[nodiscard]] int Family() const { return family_; }

  struct Attachment {
    int fd;
    std::uint64_t hook_id;
  };

  // A duplicate of the descriptor, and `on_close` registered to run at Close.
  // Hooks run under the listener's lock: they must only post work.
  Result<Attachment> Attach(std::function<void()> on_close);

  // Once Detach returns, the hook no longer runs.
  void Detach(std::uint64_t hook_id);

 private:
  std::mutex mu_;  // guards fd_ and the hooks
  int fd_;
  const int family_;
  const std::string address_;
  std::uint64_t next_hook_ = 0;
  std::map<std::uint64_t, std::function<void()>> hooks_;
};

}  // namespace brivel::platform
