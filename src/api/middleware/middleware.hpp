// The stages around the API's router, from the outside in: security headers,
// access log, request identifier. And the client address of a request behind
// trusted reverse proxies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/netaddr.hpp"
#include "platform/httpserver/http_server.hpp"
#include "platform/log/log.hpp"

namespace brivel::api::middleware {

// The request identifier in a request's context.
struct RequestIdKey {
  using Type = std::string;
};

// The request identifier stored in `ctx`, or "".
std::string RequestIDFromContext(const platform::Context& ctx);

// Sets the six security headers of every API answer (Cache-Control no-store,
// CSP, Permissions-Policy, Referrer-Policy, nosniff, DENY) unless the handler
// set one itself.
platform::HttpHandler SecurityHeaders(platform::HttpHandler next);

// An IP network ("10.0.0.0/8", "2001:db8::/32").
class IpNetwork {
 public:
  // Host bits may be set; they are ignored. An IPv4-mapped IPv6 network of
  // at least /96 is the IPv4 network it carries. Errors have no kind and
  // name `text`.
  static platform::Result<IpNetwork> Parse(std::string_view text);
  // Compares after unmapping an IPv4-mapped address.
  [[nodiscard]] bool Contains(const platform::IpAddress& address) const;

 private:
  IpNetwork(platform::IpAddress base, int bits) : base_(base), bits_(bits) {}
  platform::IpAddress base_;
  int bits_;
};

// The client address of a request: the peer, unless the peer is a trusted
// proxy, then the last address of "X-Forwarded-For" outside every trusted
// network. IPv4-mapped IPv6 addresses come out as plain IPv4.
class ClientIPResolver {
 public:
  // Entries are trimmed; empty ones are skipped; the first that is no CIDR
  // network fails the constructor.
  static platform::Result<std::shared_ptr<const ClientIPResolver>> New(
      const std::vector<std::string>& cidrs);
  [[nodiscard]] platform::Result<std::string> Resolve(const platform::ServerRequest& request) const;

 private:
  explicit ClientIPResolver(std::vector<IpNetwork> trusted) : trusted_(std::move(trusted)) {}
  [[nodiscard]] bool Trusted(const platform::IpAddress& address) const;
  std::vector<IpNetwork> trusted_;
};

// Writes one access-log line per request: request_id, method, path, status,
// duration_ms and, when it resolves, client_ip. Without a logger it only
// runs `next`.
platform::HttpHandler AccessLog(std::optional<platform::Logger> logger,
                                std::shared_ptr<const ClientIPResolver> resolver,
                                platform::HttpHandler next);

// Gives each request a fresh identifier (32 lower-case hex digits) in its
// context and the "X-Request-ID" answer header; an incoming one is ignored.
platform::HttpHandler RequestID(platform::HttpHandler next);

}  // namespace brivel::api::middleware
