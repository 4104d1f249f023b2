// The command-line options that override settings.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace brivel::config {

// The command line as parsed: one field per option, plus the names of the
// options that were actually given.
struct CommandLine {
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

// Parses the options: "-name" or "--name", the value after "=" or (except for
// booleans) in the next argument, up to "--" or the first argument that is no
// option; a malformed or unknown option, a missing or bad value and -h or
// -help fail with an error saying that the command line did not parse, and
// why. Nothing is ever printed.
// Left-over arguments are refused.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// Applies the options that were given to `config`; an option that was not
// given never overrides with its own default.
void ApplyCommandLine(Config& config, const CommandLine& cli);

}  // namespace brivel::config
