/*
 * Builds the text of a systemd unit from settings. UnitText passes the executable, arguments,
 * user, environment, state directory and writable paths through QuoteUnitWord and returns the
 * first error, so a caller gets a whole unit or none. PackagedUnitSettings supplies one fixed set
 * of settings, and two path tests tell whether a path lies in a home or temporary directory.
 */
#include "app/service_unit.hpp"

#include <algorithm>
#include <initializer_list>

#include "platform/core/file_system.hpp"
#include "platform/core/quote.hpp"

namespace brivel::app {

namespace {

// Leaves out '%', '$', quotes, backslash and space, so a word holding one of them takes the
// quoting route.
bool PlainUnitChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:=,@+").find(c) != std::string_view::npos;
}

// Whether the absolute path is one of `dirs` or lies below one of them.
bool InAnyOf(std::string_view absolute_path, std::initializer_list<std::string_view> dirs) {
  const std::string path = platform::CleanPath(absolute_path);
  return std::ranges::any_of(dirs, [&](std::string_view dir) {
    // The '/' test keeps "/homework" from matching "/home"; the index is in range because path is
    // longer than dir once equality has failed.
    return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
  });
}

}  // namespace

platform::Result<std::string> QuoteUnitWord(std::string_view word, UnitWord kind) {
  // A line break would end the setting, so control characters are refused, not escaped. The cast
  // keeps UTF-8 bytes, negative where char is signed, from counting as below 0x20.
  if (std::any_of(word.begin(), word.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return platform::Fail(platform::Quote(word) + " cannot be written into a systemd unit");
  }
  // An empty word goes on to be written as "", since bare it would vanish from the line.
  if (!word.empty() && std::all_of(word.begin(), word.end(), PlainUnitChar)) {
    return std::string(word);
  }
  std::string quoted = "\"";
  for (const char c : word) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '%':
        // A single '%' would start a specifier: "50%" is written as "50%%".
        quoted += "%%";
        break;
      case '$':
        // systemd expands variables in command arguments, where "$$" stands for one dollar: "a$b"
        // becomes "a$$b" there and stays "a$b" in a plain value.
        quoted += kind == UnitWord::kCommandArgument ? "$$" : "$";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

bool InHomeDirectory(std::string_view absolute_path) {
  return InAnyOf(absolute_path, {"/home", "/root", "/run/user"});
}

bool InTemporaryDirectory(std::string_view absolute_path) {
  return InAnyOf(absolute_path, {"/tmp", "/var/tmp"});
}

platform::Result<std::string> UnitText(const UnitSettings& settings) {
  // The program's path is not searched for environment variables, only for specifiers.
  auto exec = QuoteUnitWord(settings.executable, UnitWord::kValue);
  if (!exec) return platform::Fail(exec.error());
  std::string exec_line = *exec;
  for (const std::string& arg : settings.arguments) {
    auto quoted = QuoteUnitWord(arg, UnitWord::kCommandArgument);
    if (!quoted) return platform::Fail(quoted.error());
    exec_line += ' ' + *quoted;
  }
  auto user = QuoteUnitWord(settings.user, UnitWord::kValue);
  if (!user) return platform::Fail(user.error());

  std::string text;
  text += "# " + settings.comment + "\n";
  text += "[Unit]\n";
  text += "Description=" + std::string(kServiceDescription) + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "# Restart after every failure, however many there are.\n";
  text += "StartLimitIntervalSec=0\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  text += "User=" + *user + "\n";
  text += "ExecStart=" + exec_line + "\n";
  for (const auto& [name, value] : settings.environment) {
    std::string setting = name;
    setting += '=';
    setting += value;
    // Name and value are quoted as one word: A with the value "b c" gives Environment="A=b c".
    auto assignment = QuoteUnitWord(setting, UnitWord::kValue);
    if (!assignment) return platform::Fail(assignment.error());
    text += "Environment=" + *assignment + "\n";
  }
  if (!settings.state_directory.empty()) {
    auto dir = QuoteUnitWord(settings.state_directory, UnitWord::kValue);
    if (!dir) return platform::Fail(dir.error());
    text += "StateDirectory=" + *dir + "\n";
    text += "StateDirectoryMode=0750\n";
  }
  text += "Restart=on-failure\n";
  text += "RestartSec=" + std::to_string(kServiceRestartDelay.count()) + "\n";
  text += "# Long enough for every wait of an orderly shut-down.\n";
  text += "TimeoutStopSec=" + std::to_string(kServiceStopTimeout.count()) + "\n";
  text += "NoNewPrivileges=yes\n";
  text += "ProtectSystem=strict\n";
  // ProtectSystem=strict makes the file system read-only for the service, so each further path it
  // writes to needs its own line.
  for (const std::string& path : settings.read_write_paths) {
    auto quoted = QuoteUnitWord(path, UnitWord::kValue);
    if (!quoted) return platform::Fail(quoted.error());
    text += "ReadWritePaths=" + *quoted + "\n";
  }
  if (settings.protect_home) text += "ProtectHome=read-only\n";
  if (settings.private_tmp) text += "PrivateTmp=yes\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

UnitSettings PackagedUnitSettings() {
  UnitSettings settings;
  settings.comment =
      "Installed by the brivel package; override settings with \"systemctl edit brivel\".";
  settings.executable = "/usr/bin/brivel";
  settings.arguments = {"--workdir", "/var/lib/brivel", "--config", "/etc/brivel/config.yaml"};
  settings.user = std::string(kServiceUser);
  // A relative name, which systemd creates under /var/lib; this yields the --workdir given above.
  settings.state_directory = "brivel";
  return settings;
}

}  // namespace brivel::app
