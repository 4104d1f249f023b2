// The validated configuration, built from defaults, a YAML file, BRIVEL_*
// environment variables and command-line options, each later layer
// overriding the earlier one setting by setting.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.hpp"
#include "platform/core/error.hpp"

namespace brivel::config {

using platform::Duration;
using platform::Result;
using platform::Status;

// Returns a variable's value, or nothing when it is not set at all.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup ProcessEnvironment();

struct Config {
  std::string config_file;
  std::string listen;
  bool open_browser = true;
  std::string database_path;
  std::string log_level;
  std::string log_format;
  bool log_file_enabled = true;
  std::string log_file_path;
  std::int64_t log_file_max_size_mb = 50;
  std::int64_t log_file_max_backups = 7;
  std::int64_t log_file_max_age_days = 28;
  std::string access_log_file;
  Duration session_duration{};
  bool cookie_secure = true;
  std::vector<std::string> trusted_proxy_cidrs;
  Duration scheduler_interval{};
  std::int64_t scheduler_concurrency = 4;
  Duration safe_delete_grace_period{};
  bool update_enabled = false;
  std::string update_channel;
  std::string update_feed_url;
  Duration update_interval{};
  Duration update_startup_delay{};
  // API base URLs of DNS provider types that replace the built-in ones, by
  // type key (`providers.endpoints`, BRIVEL_PROVIDER_ENDPOINT_<TYPE>). Empty
  // by default: every provider uses its built-in endpoint.
  std::map<std::string, std::string> provider_endpoints;
  // API base URL of the Tailscale device source that replaces the built-in
  // one (`sources.endpoints.tailscale`, BRIVEL_SOURCE_ENDPOINT_TAILSCALE).
  // Absent by default: Tailscale's public API.
  std::optional<std::string> tailscale_endpoint;

  // The first failed check, or success.
  [[nodiscard]] Status Validate() const;

  bool operator==(const Config&) const = default;
};

// The built-in defaults.
Config Defaults();

// The default release feed.
inline constexpr std::string_view kDefaultUpdateFeedUrl =
    "https://releases.brivel.dev/download/brivel/manifest.json";

// The environment variable that overrides the endpoint of `type_key`:
// BRIVEL_PROVIDER_ENDPOINT_ and the key in upper case.
std::string ProviderEndpointVariable(std::string_view type_key);

// The environment variable that overrides the Tailscale API base.
inline constexpr std::string_view kTailscaleEndpointVariable = "BRIVEL_SOURCE_ENDPOINT_TAILSCALE";

// `args` are the program arguments after the program name (and after
// --workdir was taken out). Without `env` no variable is consulted.
Result<Config> Load(const std::vector<std::string>& args, const EnvLookup& env);

}  // namespace brivel::config
