#include "app/signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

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

// A file descriptor closed on scope exit.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

struct SignalContext::Impl {
  platform::Context ctx = platform::Context::Background();
  platform::CancelHandle cancel;
  RepeatHandler on_repeat;
  OwnedFd signals;  // signalfd for the termination signals
  OwnedFd wake;     // eventfd written by the destructor
  std::thread watcher;

  // Sleeps until a termination signal or the wake-up. The signals stay
  // blocked in every thread for the life of the process, so a second one is
  // read here too instead of taking its default action or being lost.
  void Watch() {
    bool cancelled = false;
    for (;;) {
      pollfd fds[2] = {{signals.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info{};
      const ssize_t n = ::read(signals.get(), &info, sizeof info);
      if (n != static_cast<ssize_t>(sizeof info)) continue;
      if (!cancelled) {
        cancelled = true;
        cancel.Cancel();
      } else if (on_repeat) {
        on_repeat(static_cast<int>(info.ssi_signo));
      }
    }
  }
};

SignalContext::SignalContext(const platform::Context& parent, RepeatHandler on_repeat)
    : impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = platform::WithCancel(parent);
  impl_->ctx = ctx;
  impl_->cancel = cancel;
  impl_->on_repeat = std::move(on_repeat);
  const sigset_t set = TerminationSignals();
  // Signals that are not blocked in this thread would take their default
  // action instead of reaching the descriptor.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  impl_->signals = OwnedFd(::signalfd(-1, &set, SFD_CLOEXEC));
  impl_->wake = OwnedFd(::eventfd(0, EFD_CLOEXEC));
  if (impl_->signals.get() < 0 || impl_->wake.get() < 0) {
    // Without a watcher the process still stops on a signal, by its default action.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  impl_->watcher = std::thread([impl = impl_.get()] { impl->Watch(); });
}

SignalContext::~SignalContext() {
  if (impl_->watcher.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake.get(), &one, sizeof one);
    impl_->watcher.join();
  }
}

const platform::Context& SignalContext::context() const { return impl_->ctx; }

}  // namespace brivel::app
