/*
 * Turns NOTIFY_SOCKET into a socket address once, then sends each state to it as a datagram.
 * FromEnvironment makes all the checks, so Notify uses the stored address and length as they
 * stand. Notify opens and closes a socket per call; the notifier holds no descriptor between
 * calls.
 */
#include "app/service_notify.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/file_system.hpp"
#include "platform/core/quote.hpp"

namespace brivel::app {

platform::Result<std::optional<ServiceNotifier>> ServiceNotifier::FromEnvironment(
    const config::EnvLookup& env) {
  const std::optional<std::string> name = env ? env("NOTIFY_SOCKET") : std::nullopt;
  if (!name || name->empty()) return std::optional<ServiceNotifier>();
  const auto invalid = [&](std::string_view why) {
    return platform::Fail("invalid NOTIFY_SOCKET " + platform::Quote(*name) + ": " +
                          std::string(why));
  };
  if (name->front() != '@' && name->front() != '/') {
    return invalid("not an absolute path or an abstract socket name");
  }
  ServiceNotifier notifier;
  // On Linux sun_path holds 108 bytes: an abstract name may fill all 108, a path only 107, because
  // its closing NUL must fit too.
  if (name->size() > sizeof notifier.address_.sun_path ||
      (name->front() == '/' && name->size() == sizeof notifier.address_.sun_path)) {
    return invalid("name too long");
  }
  notifier.address_.sun_family = AF_UNIX;
  std::memcpy(notifier.address_.sun_path, name->data(), name->size());
  // An abstract name starts with a NUL byte and is as long as it is, without a terminator.
  if (name->front() == '@') notifier.address_.sun_path[0] = '\0';
  // "/run/x" gives the offset + 6 + 1, the NUL coming from the zero-initialised address_. In an
  // abstract name each counted byte is significant, so one more would name another socket.
  notifier.length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name->size() +
                                            (name->front() == '/' ? 1 : 0));
  return std::optional<ServiceNotifier>(notifier);
}

platform::Status ServiceNotifier::Notify(std::string_view state) const {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Fail("notify service manager: " + platform::ErrnoText(errno));
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address_), length_);
  } while (sent < 0 && errno == EINTR);
  // close() may overwrite errno, so the send's error is kept first.
  const int err = errno;
  ::close(fd);
  if (sent < 0) return platform::Fail("notify service manager: " + platform::ErrnoText(err));
  return platform::Ok();
}

}  // namespace brivel::app
