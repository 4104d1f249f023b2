// The service-manager seam: the `service` sub-command and the question whether
// the process was started by the service manager. The commands and the
// service runner are not built yet; until then the sub-command reports that.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.hpp"

namespace brivel::app {

// Runs `brivel service <command> ...`; `args` are the words after "service".
platform::Status RunServiceCommand(const std::vector<std::string>& args);

// True when the service manager started this process. Errors count as "no".
platform::Result<bool> StartedByServiceManager();

}  // namespace brivel::app
