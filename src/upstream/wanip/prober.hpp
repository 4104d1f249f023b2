// The WAN address prober: finds the machine's public IPv4 and IPv6 address by
// asking the HTTPS echo endpoints of a source's configuration, in order, until
// one answers with an address of the asked family.
//
// Each family's requests are restricted to that family on the wire (a field
// of the request, so every wrapping client passes it down to the transport):
// the IPv4 probe never connects over IPv6 and the other way round. A redirect
// is followed only within the same host and port, over HTTPS, under the
// configuration's URL rules, for at most kMaxRedirects hops.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "domain/wanip/config.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/netaddr.hpp"
#include "platform/httpclient/http_client.hpp"

namespace brivel::source::wanip {

// Bytes of an answer's body read at most; one more byte is an error.
inline constexpr std::size_t kMaxResponseBytes = 4096;
// Redirect hops followed at most per endpoint.
inline constexpr std::size_t kMaxRedirects = 3;

struct ProbeResult {
  std::optional<platform::IpAddress> ipv4{};
  std::optional<platform::IpAddress> ipv6{};

  bool operator==(const ProbeResult&) const = default;
};

class Prober {
 public:
  // Normalises `config` (its errors as NormalizeConfig's). Without a client,
  // a libcurl client with a 15-second overall time-out is used.
  static platform::Result<Prober> New(const Config& config,
                                      std::shared_ptr<platform::HttpClient> client);

  // Probes IPv4, then IPv6, each enabled family's endpoints strictly in
  // order. Succeeds when at least one family found its address (the other's
  // failure is dropped); otherwise an error saying that no public address
  // was found, followed by every failure, one per line. A cancelled or
  // expired `ctx` always wins: its own error is returned.
  [[nodiscard]] platform::Result<ProbeResult> Probe(const platform::Context& ctx) const;

 private:
  Prober(Config config, std::shared_ptr<platform::HttpClient> client)
      : config_(std::move(config)), client_(std::move(client)) {}

  Config config_;  // normalised
  std::shared_ptr<platform::HttpClient> client_;
};

// The redirect rule of a probe: the hop `next` (with the requests before it
// in `via`, the first being the origin) must stay on the origin's host and
// port (an absent port counts as 443), over HTTPS, without user information
// or credentials in the query, satisfy NormalizeApiUrl, keep the origin's
// address family, and be at most the kMaxRedirects-th hop. An error says
// that the redirect was refused and which rule it broke.
platform::Status ValidateRedirect(const platform::HttpRequest& next,
                                  const std::vector<platform::HttpRequest>& via);

}  // namespace brivel::source::wanip
