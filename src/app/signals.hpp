// Interrupt and termination signals as context cancellation.
#pragma once

#include <functional>
#include <memory>

#include "platform/core/context.hpp"

namespace brivel::app {

// Blocks SIGINT, SIGQUIT, SIGTERM and SIGHUP in the calling thread (call before any other
// thread starts, so every thread inherits the mask) and ignores SIGPIPE.
void BlockTerminationSignals();

// Cancels a context on the first of those signals. A further signal while
// the context is already cancelled (a shut-down that hangs) calls
// `on_repeat` with the signal's number; the entry point ends the process
// there. The watcher sleeps in the kernel until a signal or its own
// destruction, without polling. Destroying it releases the subscription.
class SignalContext {
 public:
  using RepeatHandler = std::function<void(int signal_number)>;

  SignalContext(const platform::Context& parent, RepeatHandler on_repeat);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  [[nodiscard]] const platform::Context& context() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brivel::app
