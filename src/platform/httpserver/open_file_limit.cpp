#include "platform/httpserver/open_file_limit.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <sys/resource.h>

#include "platform/httpserver/listener.hpp"

namespace brivel::platform {

Result<std::uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Fail("read open-file limit: " +
                SystemErrorText(std::error_code(errno, std::system_category())));
  }
  if (limit.rlim_cur == RLIM_INFINITY ||
      (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur >= limit.rlim_max)) {
    return static_cast<std::uint64_t>(limit.rlim_cur);
  }
  const rlim_t from = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Fail(fmt::format("raise open-file limit from {} to {}: {}", from, limit.rlim_max,
                            SystemErrorText(std::error_code(errno, std::system_category()))));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace brivel::platform
