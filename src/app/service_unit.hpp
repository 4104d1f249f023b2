// The systemd unit that runs Brivel as a system service: its text, written by
// `brivel service install` and shipped in the Debian package, and the quoting
// of values inside it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"

namespace brivel::app {

inline constexpr std::string_view kServiceUnitName = "brivel.service";
inline constexpr std::string_view kServiceDescription =
    "Brivel 动态 DNS 控制器 | Brivel dynamic DNS controller";
// The system user the service runs as unless the installer names another.
inline constexpr std::string_view kServiceUser = "brivel";

// Delay before systemd restarts the service after a failure.
inline constexpr std::chrono::seconds kServiceRestartDelay{10};

// How long systemd waits for an orderly stop before it kills the process. The
// shut-down's own waits may follow one another: the HTTP drain (10 s), an
// update-feed fetch in flight (10 s), a provider request in flight during a
// scheduler pass (15 s); the rest is room for closing the database and logs.
inline constexpr std::chrono::seconds kServiceStopTimeout{45};

struct UnitSettings {
  // The comment at the top of the file, one line, without "# ".
  std::string comment;
  // The absolute path of the program and its arguments.
  std::string executable;
  std::vector<std::string> arguments;
  // The account the service runs as.
  std::string user;
  // Environment= assignments, in this order.
  std::vector<std::pair<std::string, std::string>> environment;
  // StateDirectory= (a directory under /var/lib that systemd creates for the
  // user and keeps writable); empty for none.
  std::string state_directory;
  // Absolute directories that stay writable under ProtectSystem=strict.
  std::vector<std::string> read_write_paths;
  // ProtectHome=read-only; off when the service's own files live in a home directory.
  bool protect_home = true;
  // PrivateTmp=yes; off when they live in /tmp or /var/tmp, which it would hide.
  bool private_tmp = true;
};

// The unit file's text. Fails when a value cannot be written into a unit
// (see QuoteUnitWord).
[[nodiscard]] platform::Result<std::string> UnitText(const UnitSettings& settings);

// How a word in a unit file is read back.
enum class UnitWord {
  // A path or an assignment: specifiers (%) are expanded.
  kValue,
  // An argument of a command line: specifiers and environment variables ($)
  // are expanded.
  kCommandArgument,
};

// One word as systemd reads it back exactly: kept as it is when it consists
// of letters, digits and -_./:=,@+ only, otherwise double-quoted with \\ and
// \" escapes, % written %% and, in command arguments, $ written $$. A word
// with a control character (a line break would end the setting) is refused
// with an error quoting the word.
[[nodiscard]] platform::Result<std::string> QuoteUnitWord(std::string_view word, UnitWord kind);

// Whether the absolute path lies in a directory that ProtectHome= hides
// (/home, /root, /run/user).
[[nodiscard]] bool InHomeDirectory(std::string_view absolute_path);

// Whether the absolute path lies in a directory that PrivateTmp= replaces
// (/tmp, /var/tmp).
[[nodiscard]] bool InTemporaryDirectory(std::string_view absolute_path);

// The unit the Debian package ships: state in /var/lib/brivel, configuration
// in /etc/brivel/config.yaml, user brivel.
[[nodiscard]] UnitSettings PackagedUnitSettings();

}  // namespace brivel::app
