#include "config/command_line.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/values.hpp"
#include "platform/core/duration.hpp"
#include "platform/core/quote.hpp"

namespace brivel::config {

namespace {

using platform::Error;
using platform::Fail;
using platform::Quote;

enum class OptionKind { kText, kBool, kDuration, kInt };

struct OptionSpec {
  std::string_view name;
  OptionKind kind;
  std::string_view help;
  std::string CommandLine::*text = nullptr;
  bool CommandLine::*boolean = nullptr;
  Duration CommandLine::*duration = nullptr;
  std::int64_t CommandLine::*integer = nullptr;
};

using C = CommandLine;

const OptionSpec kOptions[] = {
    {"config", OptionKind::kText, "path to configuration file", &C::config},
    {"listen", OptionKind::kText, "HTTP listen address", &C::listen},
    {"open-browser", OptionKind::kBool, "open the web UI in the default browser on startup",
     nullptr, &C::open_browser},
    {"database", OptionKind::kText, "SQLite database path", &C::database},
    {"log-level", OptionKind::kText, "log level", &C::log_level},
    {"log-format", OptionKind::kText, "log format (text or json)", &C::log_format},
    {"session-duration", OptionKind::kDuration, "session duration", nullptr, nullptr,
     &C::session_duration},
    {"cookie-secure", OptionKind::kBool, "require secure session cookies", nullptr,
     &C::cookie_secure},
    {"trusted-proxy-cidrs", OptionKind::kText, "comma-separated trusted proxy CIDRs",
     &C::trusted_proxy_cidrs},
    {"scheduler-interval", OptionKind::kDuration,
     "source synchronization and reconciliation interval", nullptr, nullptr,
     &C::scheduler_interval},
    {"scheduler-concurrency", OptionKind::kInt, "maximum concurrent source synchronizations",
     nullptr, nullptr, nullptr, &C::scheduler_concurrency},
    {"safe-delete-grace-period", OptionKind::kDuration,
     "minimum stale duration before DNS deletion", nullptr, nullptr, &C::safe_delete_grace_period},
};

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Sets a non-boolean option from its text; the error is the parser's short
// reason ("parse error", "value out of range").
std::optional<std::string> SetOption(const OptionSpec& option, std::string_view value, C& out) {
  switch (option.kind) {
    case OptionKind::kText:
      out.*option.text = std::string(value);
      return std::nullopt;
    case OptionKind::kDuration: {
      Result<Duration> d = platform::ParseDuration(value);
      if (!d) return "parse error";
      out.*option.duration = *d;
      return std::nullopt;
    }
    case OptionKind::kInt: {
      const ParsedInt parsed = ParseInt64(value, /*base_prefixes=*/true);
      if (parsed.error == NumError::kSyntax) return "parse error";
      if (parsed.error == NumError::kRange) return "value out of range";
      out.*option.integer = parsed.value;
      return std::nullopt;
    }
    case OptionKind::kBool:
      break;
  }
  return "parse error";
}

Error ParserError(std::string message) {
  return Error(std::move(message)).Wrap("parse command line");
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ("-" included)
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(ParserError(fmt::format("bad flag syntax: {}", arg)));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionSpec* option = FindOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") return Fail(ParserError("flag: help requested"));
      return Fail(ParserError(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (option->kind == OptionKind::kBool) {
      bool parsed = true;
      if (has_value) {
        const std::optional<bool> word = ParseBoolWord(value);
        if (!word) {
          return Fail(ParserError(
              fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name)));
        }
        parsed = *word;
      }
      out.*option->boolean = parsed;
    } else {
      if (!has_value && i < args.size()) {
        value = args[i];
        has_value = true;
        ++i;
      }
      if (!has_value) {
        return Fail(ParserError(fmt::format("flag needs an argument: -{}", name)));
      }
      if (std::optional<std::string> reason = SetOption(*option, value, out)) {
        return Fail(ParserError(
            fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, *reason)));
      }
    }
    out.given.emplace(option->name);
  }
  if (i < args.size()) {
    return Fail(fmt::format("unexpected command line argument {}", Quote(args[i])));
  }
  return out;
}

void ApplyCommandLine(Config& cfg, const CommandLine& cli) {
  if (cli.Has("listen")) cfg.listen = cli.listen;
  if (cli.Has("open-browser")) cfg.open_browser = cli.open_browser;
  if (cli.Has("database")) cfg.database_path = cli.database;
  if (cli.Has("log-level")) cfg.log_level = cli.log_level;
  if (cli.Has("log-format")) cfg.log_format = cli.log_format;
  if (cli.Has("session-duration")) cfg.session_duration = cli.session_duration;
  if (cli.Has("cookie-secure")) cfg.cookie_secure = cli.cookie_secure;
  if (cli.Has("trusted-proxy-cidrs")) cfg.trusted_proxy_cidrs = SplitCidrs(cli.trusted_proxy_cidrs);
  if (cli.Has("scheduler-interval")) cfg.scheduler_interval = cli.scheduler_interval;
  if (cli.Has("scheduler-concurrency")) cfg.scheduler_concurrency = cli.scheduler_concurrency;
  if (cli.Has("safe-delete-grace-period")) {
    cfg.safe_delete_grace_period = cli.safe_delete_grace_period;
  }
}

}  // namespace brivel::config
