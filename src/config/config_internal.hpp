// The steps that Load is built from, exposed for the package's tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace brivel::config::detail {

// The YAML file as decoded: every leaf is optional so that an absent key and
// a present one are told apart; durations stay texts until applyFile.
struct fileConfig {
  struct Server {
    std::optional<std::string> listen;
    std::optional<bool> open_browser;
  };
  struct Database {
    std::optional<std::string> path;
  };
  struct LogFile {
    std::optional<bool> enabled;
    std::optional<std::string> path;
    std::optional<std::int64_t> max_size_mb;
    std::optional<std::int64_t> max_backups;
    std::optional<std::int64_t> max_age_days;
  };
  struct Log {
    std::optional<std::string> level;
    std::optional<std::string> format;
    std::optional<std::string> access_file;
    std::optional<LogFile> file;
  };
  struct Security {
    std::optional<std::string> session_duration;
    std::optional<bool> cookie_secure;
    std::optional<std::vector<std::string>> trusted_proxy_cidrs;
  };
  struct Scheduler {
    std::optional<std::string> interval;
    std::optional<std::int64_t> concurrency;
  };
  struct SafeDelete {
    std::optional<std::string> grace_period;
  };
  struct Updates {
    std::optional<bool> enabled;
    std::optional<std::string> channel;
    std::optional<std::string> feed_url;
    std::optional<std::string> interval;
    std::optional<std::string> startup_delay;
  };

  struct Providers {
    // Type key -> API base URL; entries with an empty value are left out.
    std::optional<std::map<std::string, std::string>> endpoints;
  };

  Server server;
  Database database;
  Log log;
  Security security;
  Scheduler scheduler;
  SafeDelete safe_delete;
  Updates updates;
  Providers providers;
};

// The command line as parsed: one field per option, plus the names of the
// options that were actually given.
struct commandLineConfig {
  std::string config;
  std::string listen;
  bool open_browser = false;
  std::string database;
  std::string log_level;
  std::string log_format;
  Duration session_duration{};
  bool cookie_secure = false;
  std::string trusted_proxy_cidrs;
  Duration scheduler_interval{};
  std::int64_t scheduler_concurrency = 0;
  Duration safe_delete_grace_period{};

  std::set<std::string, std::less<>> given;

  [[nodiscard]] bool Has(std::string_view name) const { return given.contains(name); }
};

// Parses the options with the rules of a conventional Go-style flag set named
// "brivel"; nothing is ever printed. Left-over arguments are refused.
Result<commandLineConfig> parseCommandLine(const std::vector<std::string>& args);

// The decoded file, or nothing when an implicit file does not exist.
Result<std::optional<fileConfig>> loadFile(std::string_view path, bool explicit_file);

// Creates `path` exclusively with the given settings; an existing file is
// left alone and counts as success.
Status writeDefaultFile(const std::string& path, const Config& defaults);

Status applyFile(Config& cfg, const fileConfig& file);
// Without a lookup function nothing is applied.
Status applyEnvironment(Config& cfg, const EnvLookup& env);
void applyCommandLine(Config& cfg, const commandLineConfig& cli);
void normalizeUpdateConfig(Config& cfg);
std::vector<std::string> splitCIDRs(std::string_view text);
Status validateListenAddress(std::string_view address);
// Checks the endpoint overrides: known type keys only, each URL absolute
// HTTPS (plain HTTP only for a loopback host) without user information,
// query or fragment.
Status validateProviderEndpoints(const std::map<std::string, std::string>& endpoints);

// Lexical path cleaning: repeated separators collapsed, "." segments and
// ".." segments after a name removed, ".." at the root dropped; "" becomes ".".
std::string cleanPath(std::string_view path);

// The default file's content for the given settings.
std::string defaultFileContent(const Config& defaults);

}  // namespace brivel::config::detail
