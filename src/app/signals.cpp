#include "app/signals.hpp"

#include <csignal>
#include <ctime>
#include <thread>

namespace brivel::app {

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  // Interrupt (Ctrl+C), quit (Ctrl+\), termination, and the terminal going
  // away: each asks for an orderly stop.
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

struct SignalContext::Impl {
  platform::Context ctx = platform::Context::Background();
  platform::CancelHandle cancel;
  std::jthread watcher;
};

SignalContext::SignalContext(const platform::Context& parent) : impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = platform::WithCancel(parent);
  impl_->ctx = ctx;
  impl_->cancel = cancel;
  // The signals are blocked in every thread, so only this thread receives them.
  impl_->watcher = std::jthread([cancel = cancel](std::stop_token stop) {
    const sigset_t set = TerminationSignals();
    const timespec poll{0, 100 * 1000 * 1000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &poll) > 0) {
        cancel.Cancel();
        return;
      }
    }
  });
}

SignalContext::~SignalContext() {
  impl_->watcher.request_stop();
  impl_->watcher = {};
}

const platform::Context& SignalContext::context() const { return impl_->ctx; }

}  // namespace brivel::app
