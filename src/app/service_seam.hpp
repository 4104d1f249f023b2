// The service-manager seam of the entry point: the `service` sub-command and
// the question whether systemd started the process.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace brivel::app {

// Runs `brivel service <command> ...` on this machine; `args` are the words
// after "service".
[[nodiscard]] platform::Status RunServiceCommand(const platform::Context& ctx,
                                                 const std::vector<std::string>& args);

// True when systemd started this process as a service: it sets INVOCATION_ID
// for every service process and NOTIFY_SOCKET for one that reports readiness.
[[nodiscard]] bool StartedByServiceManager(const config::EnvLookup& env);

}  // namespace brivel::app
