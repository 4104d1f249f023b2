#include "config/environment.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/values.hpp"
#include "platform/core/duration.hpp"
#include "platform/core/quote.hpp"
#include "upstream/dns/registry.hpp"

namespace brivel::config {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Quote;

std::string ProviderEndpointVariable(std::string_view type_key) {
  std::string name = "BRIVEL_PROVIDER_ENDPOINT_";
  for (const char c : type_key) {
    name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return name;
}

EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str()); value != nullptr) return std::string(value);
    return std::nullopt;
  };
}

Status ApplyEnvironment(Config& cfg, const EnvLookup& env) {
  if (!env) return Ok();

  const auto text = [&](std::string_view name, std::string& out) {
    if (std::optional<std::string> v = env(name)) out = std::move(*v);
  };
  const auto boolean = [&](std::string_view name, bool& out) -> Status {
    const std::optional<std::string> v = env(name);
    if (!v) return Ok();
    const std::optional<bool> parsed = ParseBoolWord(*v);
    if (!parsed) {
      return Fail(Error(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(*v)))
                      .Wrap(fmt::format("parse {}", name)));
    }
    out = *parsed;
    return Ok();
  };
  const auto integer = [&](std::string_view name, std::int64_t& out) -> Status {
    const std::optional<std::string> v = env(name);
    if (!v) return Ok();
    const ParsedInt parsed = ParseInt64(*v, /*base_prefixes=*/false);
    if (parsed.error != NumError::kNone) {
      const std::string_view reason =
          parsed.error == NumError::kRange ? "value out of range" : "invalid syntax";
      return Fail(Error(fmt::format("strconv.Atoi: parsing {}: {}", Quote(*v), reason))
                      .Wrap(fmt::format("parse {}", name)));
    }
    out = parsed.value;
    return Ok();
  };
  const auto duration = [&](std::string_view name, Duration& out) -> Status {
    const std::optional<std::string> v = env(name);
    if (!v) return Ok();
    Result<Duration> parsed = platform::ParseDuration(*v);
    if (!parsed) return Fail(parsed.error().Wrap(fmt::format("parse {}", name)));
    out = *parsed;
    return Ok();
  };

  text("BRIVEL_LISTEN_ADDR", cfg.listen);
  if (Status s = boolean("BRIVEL_OPEN_BROWSER", cfg.open_browser); !s) return s;
  text("BRIVEL_DATABASE_PATH", cfg.database_path);
  text("BRIVEL_LOG_LEVEL", cfg.log_level);
  text("BRIVEL_LOG_FORMAT", cfg.log_format);
  if (std::optional<std::string> v = env("BRIVEL_LOG_FILE")) {
    cfg.log_file_path = std::move(*v);
    cfg.log_file_enabled = true;
  }
  if (std::optional<std::string> v = env("BRIVEL_ACCESS_LOG_FILE")) {
    cfg.access_log_file = std::move(*v);
    cfg.log_file_enabled = true;
  }
  if (Status s = duration("BRIVEL_SESSION_DURATION", cfg.session_duration); !s) return s;
  if (Status s = boolean("BRIVEL_COOKIE_SECURE", cfg.cookie_secure); !s) return s;
  if (std::optional<std::string> v = env("BRIVEL_TRUSTED_PROXY_CIDRS")) {
    cfg.trusted_proxy_cidrs = SplitCidrs(*v);
  }
  if (Status s = duration("BRIVEL_SCHEDULER_INTERVAL", cfg.scheduler_interval); !s) return s;
  if (Status s = integer("BRIVEL_SCHEDULER_CONCURRENCY", cfg.scheduler_concurrency); !s) return s;
  if (Status s = duration("BRIVEL_SAFE_DELETE_GRACE_PERIOD", cfg.safe_delete_grace_period); !s) {
    return s;
  }
  if (Status s = boolean("BRIVEL_UPDATE_CHECK_ENABLED", cfg.update_enabled); !s) return s;
  text("BRIVEL_UPDATE_CHANNEL", cfg.update_channel);
  text("BRIVEL_UPDATE_FEED_URL", cfg.update_feed_url);
  if (Status s = duration("BRIVEL_UPDATE_CHECK_INTERVAL", cfg.update_interval); !s) return s;
  if (Status s = duration("BRIVEL_UPDATE_STARTUP_DELAY", cfg.update_startup_delay); !s) return s;
  for (const provider::ProviderDescriptor& type : provider::kProviderDescriptors) {
    if (std::optional<std::string> v = env(ProviderEndpointVariable(type.key))) {
      cfg.provider_endpoints[std::string(type.key)] = std::move(*v);
    }
  }
  if (std::optional<std::string> v = env(kTailscaleEndpointVariable)) {
    cfg.tailscale_endpoint = std::move(*v);
  }
  return Ok();
}

}  // namespace brivel::config
