// The checks every loaded configuration passes before it is used.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/netaddr.hpp"
#include "platform/encoding/url.hpp"
#include "upstream/dns/registry.hpp"

namespace brivel::config {

namespace {

using namespace std::chrono_literals;
using platform::Fail;
using platform::Ok;
using platform::Quote;
using platform::ToLowerAscii;
using platform::TrimSpace;

// A host (not empty) and a decimal port from 1 to 65535.
Status ValidateListenAddress(std::string_view address) {
  Result<std::pair<std::string, std::string>> split = platform::SplitHostPort(address);
  if (!split) {
    return Fail(split.error().Wrap(fmt::format("invalid listen address {}", Quote(address))));
  }
  const auto& [host, port] = *split;
  if (host.empty()) {
    return Fail(fmt::format("invalid listen address {}: host must not be empty", Quote(address)));
  }
  bool valid = !port.empty() && port.size() <= 5;
  std::uint32_t number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!valid || number < 1 || number > 65535) {
    return Fail(
        fmt::format("invalid listen address {}: port must be between 1 and 65535", Quote(address)));
  }
  return Ok();
}

// An absolute HTTPS URL (plain HTTP only for a loopback host) without user
// information, query or fragment. Requests to API endpoints carry
// credentials: they go over TLS, except to this machine itself (a local
// gateway or a test double).
bool IsValidEndpointUrl(std::string_view url) {
  const Result<platform::Url> parsed = platform::ParseUrl(url);
  bool valid = parsed.has_value() && !parsed->host.empty() && parsed->opaque.empty() &&
               !parsed->user_info.has_value() && parsed->raw_query.empty() &&
               !parsed->force_query && !parsed->has_fragment;
  if (valid && parsed->scheme != "https") {
    const std::string host = ToLowerAscii(parsed->host);
    const Result<platform::IpAddress> ip = platform::IpAddress::Parse(host);
    valid = parsed->scheme == "http" && (host == "localhost" || (ip && ip->IsLoopback()));
  }
  return valid;
}

// Known type keys only, each URL a valid endpoint URL.
Status ValidateProviderEndpoints(const std::map<std::string, std::string>& endpoints) {
  for (const auto& [type, url] : endpoints) {
    if (!provider::IsSupportedType(type)) {
      return Fail(fmt::format("unknown provider type {} in providers.endpoints", Quote(type)));
    }
    if (!IsValidEndpointUrl(url)) {
      return Fail(fmt::format(
          "provider endpoint for {} must be an absolute HTTPS URL without credentials, query or "
          "fragment",
          Quote(type)));
    }
  }
  return Ok();
}

}  // namespace

Status Config::Validate() const {
  if (Status s = ValidateListenAddress(listen); !s) return s;
  if (TrimSpace(database_path).empty()) return Fail("database path must not be empty");
  if (session_duration <= Duration::zero()) return Fail("session duration must be positive");
  if (scheduler_interval <= Duration::zero()) return Fail("scheduler interval must be positive");
  if (scheduler_concurrency <= 0) return Fail("scheduler concurrency must be positive");
  if (safe_delete_grace_period <= Duration::zero()) {
    return Fail("safe delete grace period must be positive");
  }

  if (update_enabled) {
    const std::string channel = ToLowerAscii(TrimSpace(update_channel));
    if (channel != "stable" && channel != "beta") {
      return Fail(fmt::format("invalid update channel {}", Quote(channel)));
    }
    const Result<platform::Url> feed = platform::ParseUrl(TrimSpace(update_feed_url));
    if (!feed || ToLowerAscii(feed->scheme) != "https" || feed->host.empty() ||
        feed->user_info.has_value() || !feed->fragment.empty()) {
      return Fail("update feed_url must be an absolute HTTPS URL without credentials or fragments");
    }
    if (update_interval < 1h || update_interval > 168h) {
      return Fail("update interval must be between 1h and 168h");
    }
    if (update_startup_delay < Duration::zero() || update_startup_delay > 1h) {
      return Fail("update startup_delay must be between 0 and 1h");
    }
  }

  const std::string level = ToLowerAscii(TrimSpace(log_level));
  if (level != "debug" && level != "info" && level != "warn" && level != "error") {
    return Fail(fmt::format("invalid log level {}", Quote(log_level)));
  }
  const std::string format = ToLowerAscii(TrimSpace(log_format));
  if (format != "json" && format != "text") {
    return Fail(fmt::format("invalid log format {}", Quote(log_format)));
  }

  if (log_file_enabled) {
    if (TrimSpace(log_file_path).empty()) {
      return Fail("log file path must not be empty when the log file is enabled");
    }
    if (log_file_max_size_mb <= 0) return Fail("log file max_size_mb must be positive");
    if (log_file_max_backups <= 0) return Fail("log file max_backups must be positive");
    if (log_file_max_age_days <= 0) return Fail("log file max_age_days must be positive");
    if (TrimSpace(access_log_file).empty()) {
      return Fail("log access_file path must not be empty when the log file is enabled");
    }
    if (platform::CleanPath(access_log_file) == platform::CleanPath(log_file_path)) {
      return Fail("log access_file path must differ from the application log file path");
    }
  }
  if (Status s = ValidateProviderEndpoints(provider_endpoints); !s) return s;
  if (tailscale_endpoint && !IsValidEndpointUrl(*tailscale_endpoint)) {
    return Fail(
        "source endpoint for \"tailscale\" must be an absolute HTTPS URL without credentials, "
        "query or fragment");
  }
  return Ok();
}

}  // namespace brivel::config
