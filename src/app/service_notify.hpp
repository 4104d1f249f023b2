// Telling systemd how the service is doing: one datagram per state change to
// the socket that systemd names in NOTIFY_SOCKET ("READY=1" once the listener
// accepts connections, "STOPPING=1" when shut-down begins).
#pragma once

#include <optional>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

#include "config/config.hpp"
#include "platform/core/error.hpp"

namespace brivel::app {

class ServiceNotifier {
 public:
  // The notifier for the socket in NOTIFY_SOCKET: nothing when the variable
  // is unset or empty. A name starting with "@" is an abstract socket, one
  // starting with "/" a path; anything else, or a name too long for a socket
  // address, fails with an error that quotes the value and says why.
  static platform::Result<std::optional<ServiceNotifier>> FromEnvironment(
      const config::EnvLookup& env);

  // Sends `state` ("READY=1") as one datagram. Fails with the system's reason
  // when the socket cannot be opened or the datagram cannot be sent.
  [[nodiscard]] platform::Status Notify(std::string_view state) const;

 private:
  ServiceNotifier() = default;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

}  // namespace brivel::app
