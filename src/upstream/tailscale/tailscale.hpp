// The Tailscale device source: reads the device list of one tailnet through
// Tailscale's HTTP API (version 2) and turns every device into a node (its
// MagicDNS host label, tailnet addresses, tags, whether it is connected, when
// it was last seen).
//
// One adapter serves one sync or test of one source. The API key goes only
// into the basic-authentication header of each request (never into a log or
// an error) and is wiped when the adapter goes away.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/node/node.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/url.hpp"
#include "platform/httpclient/http_client.hpp"

namespace brivel::source::tailscale {

// Tailscale's public API.
inline constexpr std::string_view kDefaultApiBase = "https://api.tailscale.com";
// Attempts per listing.
inline constexpr int kMaxAttempts = 3;
// Largest device list accepted; one byte more is an error.
inline constexpr std::size_t kMaxResponseBytes = 10 * 1024 * 1024;
// Time for one whole listing, retries and waits included.
inline constexpr std::chrono::seconds kListTimeout{15};

// The tailnet trimmed of white space. Refused, with the error of an empty
// tailnet, when that is empty, "." or "..", or holds a slash or a backslash:
// it becomes one path segment of the API URL and must not leave it.
platform::Result<std::string> NormalizeTailnet(std::string_view tailnet);

// The wait before retrying after failed attempt `attempt` (1-based), without
// jitter: 100 ms doubled per earlier attempt, at most 2 s; or the Retry-After
// header's decimal number of seconds (fractions allowed) when that is longer,
// capped at 30 s. A Retry-After that is not such a number is ignored.
std::chrono::nanoseconds RetryDelay(int attempt, std::string_view retry_after);

namespace detail {
struct RemoteDevice;  // what is read of one device of the answer
}  // namespace detail

class Source {
 public:
  // Fails, without a kind, for a tailnet that NormalizeTailnet refuses, an
  // empty API key (the key is not trimmed) or an API base without a scheme
  // and a host (the error quotes it). Without a client, a libcurl client with
  // a 15-second overall time-out is used.
  static platform::Result<std::unique_ptr<Source>> New(
      std::string_view api_base, std::string_view tailnet, std::string_view api_key,
      std::shared_ptr<platform::HttpClient> client);

  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source();

  // Lists the devices once and reports only whether that worked.
  [[nodiscard]] platform::Status TestConnection(const platform::Context& ctx) const;

  // The tailnet's devices as nodes, in the order of the answer. Errors carry
  // application-error kinds: temporary (transport failures, 5xx that
  // persist), rate_limit (429 that persists), permanent_provider
  // (authentication, access, an invalid or oversize answer, a device that
  // cannot be read), conflict (a device ID twice). A cancelled or expired
  // `ctx` wins over every other error.
  [[nodiscard]] platform::Result<std::vector<node::Node>> ListNodes(
      const platform::Context& ctx) const;

 private:
  Source(platform::Url devices_url, std::string_view api_key,
         std::shared_ptr<platform::HttpClient> client)
      : devices_url_(std::move(devices_url)), api_key_(api_key), client_(std::move(client)) {}

  platform::Result<std::vector<detail::RemoteDevice>> GetDevices(
      const platform::Context& ctx) const;
  platform::HttpRequest DevicesRequest() const;

  platform::Url devices_url_;
  std::string api_key_;
  std::shared_ptr<platform::HttpClient> client_;
};

}  // namespace brivel::source::tailscale
