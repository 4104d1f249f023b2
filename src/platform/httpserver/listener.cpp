#include "platform/httpserver/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/encoding/netaddr.hpp"

namespace brivel::platform {

namespace {

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string SystemText(int err) {
  return SystemErrorText(std::error_code(err, std::system_category()));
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
  // A name listens on one of its addresses only: the first IPv4 one, else the
  // first IPv6 one.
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

}  // namespace

std::string SystemErrorText(const std::error_code& error) { return LowerFirst(error.message()); }

std::string FormatSocketAddress(const sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return JoinHostPort(text, std::to_string(ntohs(in.sin_port)));
  }
  sockaddr_in6 in6{};
  std::memcpy(&in6, &address, sizeof in6);
  const std::string port = std::to_string(ntohs(in6.sin6_port));
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    in_addr v4{};
    std::memcpy(&v4, in6.sin6_addr.s6_addr + 12, sizeof v4);
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return JoinHostPort(text, port);
  }
  inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  std::string host = text;
  if (in6.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    host += '%';
    host += if_indextoname(in6.sin6_scope_id, name) != nullptr ? std::string(name)
                                                               : std::to_string(in6.sin6_scope_id);
  }
  return JoinHostPort(host, port);
}

TcpListener::~TcpListener() { (void)Close(); }

Status TcpListener::Close() {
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

Result<TcpListener::Attachment> TcpListener::Attach(std::function<void()> on_close) {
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

void TcpListener::Detach(std::uint64_t hook_id) {
  std::lock_guard lock(mu_);
  hooks_.erase(hook_id);
}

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
    return std::shared_ptr<HttpListener>(std::make_shared<TcpListener>(
        fd, family, FormatSocketAddress(reinterpret_cast<const sockaddr&>(bound))));
  }
  return fail("no address to listen on");
}

}  // namespace brivel::platform
