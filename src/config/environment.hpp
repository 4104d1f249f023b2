// The BRIVEL_* environment variables that override settings.
#pragma once

#include "config/config.hpp"

namespace brivel::config {

// Applies every variable that is set (an empty value counts as set) to
// `config`. BRIVEL_LOG_FILE and BRIVEL_ACCESS_LOG_FILE also enable the log
// file. Values are checked for their type only (an error names the variable
// and carries the cause), in a fixed order, the first failure reported;
// without a lookup function nothing is applied.
Status ApplyEnvironment(Config& config, const EnvLookup& env);

}  // namespace brivel::config
