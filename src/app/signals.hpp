// Interrupt and termination signals as context cancellation.
#pragma once

#include <memory>

#include "platform/core/context.hpp"

namespace brivel::app {

// Blocks SIGINT, SIGQUIT, SIGTERM and SIGHUP in the calling thread (call before any other
// thread starts, so every thread inherits the mask) and ignores SIGPIPE.
void BlockTerminationSignals();

// Cancels a context on the first of those signals. Destroying it releases
// the subscription.
class SignalContext {
 public:
  explicit SignalContext(const platform::Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  [[nodiscard]] const platform::Context& context() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brivel::app
