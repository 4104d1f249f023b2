// Load layers the settings: built-in defaults, then the YAML file, then the
// environment, then the command line, then the checks.
#include "config/config.hpp"

#include <optional>
#include <string>
#include <utility>

#include "config/command_line.hpp"
#include "config/environment.hpp"
#include "config/file.hpp"
#include "platform/core/strings.hpp"

namespace brivel::config {

using platform::Fail;

namespace {

using namespace std::chrono_literals;

// Update channel and feed URL are compared and used without surrounding
// white space, the channel in lower case.
void NormalizeUpdateConfig(Config& cfg) {
  cfg.update_channel = platform::ToLowerAscii(platform::TrimSpace(cfg.update_channel));
  cfg.update_feed_url = std::string(platform::TrimSpace(cfg.update_feed_url));
}

}  // namespace

Config Defaults() {
  Config cfg;
  cfg.config_file = std::string(kImplicitConfigFile);
  cfg.listen = "127.0.0.1:8080";
  cfg.open_browser = true;
  cfg.database_path = "data/brivel.db";
  cfg.log_level = "info";
  cfg.log_format = "text";
  cfg.log_file_enabled = true;
  cfg.log_file_path = "data/logs/brivel.log";
  cfg.log_file_max_size_mb = 50;
  cfg.log_file_max_backups = 7;
  cfg.log_file_max_age_days = 28;
  cfg.access_log_file = "data/logs/brivel-access.log";
  cfg.session_duration = 90min;
  cfg.cookie_secure = true;
  cfg.trusted_proxy_cidrs = {};
  cfg.scheduler_interval = 5min;
  cfg.scheduler_concurrency = 4;
  cfg.safe_delete_grace_period = 168h;
  cfg.update_enabled = false;
  cfg.update_channel = "stable";
  cfg.update_feed_url = std::string(kDefaultUpdateFeedUrl);
  cfg.update_interval = 24h;
  cfg.update_startup_delay = 2min;
  return cfg;
}

Result<Config> Load(const std::vector<std::string>& args, const EnvLookup& env) {
  Result<CommandLine> cli = ParseCommandLine(args);
  if (!cli) return Fail(cli.error());

  std::string path;
  bool explicit_file = false;
  const std::optional<std::string> from_env =
      env ? env("BRIVEL_CONFIG_FILE") : std::optional<std::string>();
  if (cli->Has("config")) {
    path = cli->config;
    explicit_file = true;
  } else if (from_env) {
    path = *from_env;
    explicit_file = true;
  } else {
    path = std::string(kImplicitConfigFile);
  }

  Result<std::optional<std::string>> text = ReadFile(path, explicit_file);
  if (!text) return Fail(text.error());

  Config cfg = Defaults();
  cfg.config_file = path;

  if (!text->has_value()) {
    if (Status s = WriteDefaultFile(path, cfg); !s) return Fail(s.error());
  } else if (Status s = DecodeFile(**text, cfg); !s) {
    return Fail(s.error());
  }
  if (Status s = ApplyEnvironment(cfg, env); !s) return Fail(s.error());
  ApplyCommandLine(cfg, *cli);
  NormalizeUpdateConfig(cfg);

  if (Status s = cfg.Validate(); !s) return Fail(s.error());
  return cfg;
}

}  // namespace brivel::config
