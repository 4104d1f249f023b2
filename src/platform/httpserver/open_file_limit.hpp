// The process's limit on open files, which bounds how many connections a
// server can hold.
#pragma once

#include <cstdint>

#include "platform/core/error.hpp"

namespace brivel::platform {

// Raises the soft limit on open files (RLIMIT_NOFILE) to the hard limit, so
// that the server's connection limit fits beside the database, logs and
// outgoing requests. Returns the soft limit in force afterwards. Call it once
// at start-up, before threads that open files start.
Result<std::uint64_t> RaiseOpenFileLimit();

}  // namespace brivel::platform
