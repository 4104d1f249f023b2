/*
 * Binds the service sub-command to the real machine through SystemServiceHost(), and detects a
 * start by systemd from the environment.
 */
#include "app/service_seam.hpp"

#include "app/service_command.hpp"

namespace brivel::app {

platform::Status RunServiceCommand(const platform::Context& ctx,
                                   const std::vector<std::string>& args) {
  return RunServiceCommand(ctx, args, SystemServiceHost());
}

bool StartedByServiceManager(const config::EnvLookup& env) {
  if (!env) return false;
  // Either variable is enough; one set but empty counts as absent.
  for (const std::string_view name : {"INVOCATION_ID", "NOTIFY_SOCKET"}) {
    if (const auto value = env(name); value && !value->empty()) return true;
  }
  return false;
}

}  // namespace brivel::app
