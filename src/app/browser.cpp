#include "app/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "platform/encoding/netaddr.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"

extern char** environ;

namespace brivel::app::browser {

platform::Result<std::string> LocalURL(std::string_view listen_address) {
  const std::string_view address = platform::TrimSpace(listen_address);
  auto split = platform::SplitHostPort(address);
  if (!split) {
    return platform::Fail(split.error().Wrap("split listen address " + platform::Quote(address)));
  }
  auto [host, port] = *split;
  std::string bare = host;
  if (bare.starts_with('[')) bare.erase(0, 1);
  if (bare.ends_with(']')) bare.pop_back();
  const std::string lowered = platform::ToLowerAscii(bare);
  if (lowered.empty() || lowered == "*" || lowered == "::" || lowered == "0.0.0.0" ||
      lowered == "any") {
    host = "127.0.0.1";
  } else if (host.find(':') != std::string::npos && !host.starts_with('[')) {
    host = "[" + host + "]";
  }
  return "http://" + host + ":" + port;
}

platform::Status Open(std::string_view url) {
  if (url.empty()) return platform::Fail("browser URL must not be empty");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The URL handler's chatter must not mix with the server's console.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The child must not inherit the blocked termination signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = "xdg-open";
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return platform::Fail("exec: " + platform::Quote(program) + ": " + std::strerror(rc));
  }
  // Reap the child when it ends so it does not linger as a zombie; nobody waits for it.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return platform::Ok();
}

}  // namespace brivel::app::browser
