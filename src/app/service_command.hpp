// `brivel service <word>`: installs, controls and reports the systemd service
// through `systemctl`. Texts are bilingual, Chinese first, and go to the
// host's output; failures are returned as errors.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace brivel::app {

// What the service commands take from the machine. Programs (systemctl,
// getent, useradd, chown) are found on PATH.
struct ServiceHost {
  std::ostream* out = nullptr;
  // The process environment as "NAME=value" entries.
  std::vector<std::string> environment;
  // Where the installer writes the unit file.
  std::string unit_directory = "/etc/systemd/system";
  std::function<bool()> is_root;
  // The absolute path of the running program.
  std::function<platform::Result<std::string>()> executable_path;
  // A backstop for each program run; systemd bounds its own jobs.
  std::chrono::seconds command_timeout{180};
};

// The real machine: standard output, the process environment, the effective user.
ServiceHost SystemServiceHost();

// Runs the sub-command named by the first of `args` (the words after
// "service"); without one, prints the usage.
[[nodiscard]] platform::Status RunServiceCommand(const platform::Context& ctx,
                                                 const std::vector<std::string>& args,
                                                 const ServiceHost& host);

// The label of systemd's ActiveState: "运行中 | running", "已停止 | stopped",
// "启动中 | starting", "停止中 | stopping", else "unknown(<state>)".
std::string ServiceStateLabel(std::string_view active_state);

// The label of systemd's UnitFileState: "开机自启 | automatic" (enabled),
// "手动 | manual" (disabled), "已禁用 | disabled" (masked), else "unknown(<state>)".
std::string StartTypeLabel(std::string_view unit_file_state);

}  // namespace brivel::app
