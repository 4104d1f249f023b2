#include "app/process.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <stop_token>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/core/file_system.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"

extern char** environ;

namespace brivel::app::process {

namespace {

using namespace std::chrono_literals;
using platform::Fail;
using platform::Result;
using platform::Status;

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The file actions and attributes of one child: an empty signal mask (this
// process blocks the termination signals in every thread, and a child would
// inherit that) and SIGPIPE back to its default (ignored here).
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  void NullInput() {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  void NullOutput(int fd) {
    posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0);
  }
  void Redirect(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }

  // Starts the program, looked up on PATH.
  Result<pid_t> Spawn(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return Fail("exec: no program given");
    std::vector<std::string> store = argv;
    std::vector<char*> args;
    args.reserve(store.size() + 1);
    for (std::string& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    if (rc != 0) {
      return Fail("exec: " + platform::Quote(argv.front()) + ": " + platform::ErrnoText(rc));
    }
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ExitCode(status);
}

// Reads what `fd` holds now into `into` (up to the limit; the rest is
// dropped). Returns false at end of file or on an error.
bool ReadAvailable(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = kMaxOutputBytes - std::min(kMaxOutputBytes, into.size());
      into.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Milliseconds until the context's deadline for poll(), -1 without one.
int PollTimeout(const platform::Context& ctx) {
  const auto remaining = ctx.Remaining();
  if (!remaining) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*remaining).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

// An argument as it reads in a message: quoted when it is empty or holds
// anything but plain characters.
std::string ArgText(std::string_view arg) {
  const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=,@+").find(c) != std::string_view::npos;
  });
  return plain ? std::string(arg) : platform::Quote(arg);
}

}  // namespace

Status Start(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  // The program's chatter must not mix with this process's output.
  setup.NullInput();
  setup.NullOutput(STDOUT_FILENO);
  setup.NullOutput(STDERR_FILENO);
  Result<pid_t> pid = setup.Spawn(argv);
  if (!pid) return Fail(pid.error());
  // Nobody waits for the program; reap it when it ends so it does not linger as a zombie.
  std::thread([pid = *pid] { (void)Reap(pid); }).detach();
  return platform::Ok();
}

Result<Output> Run(const platform::Context& ctx, const std::vector<std::string>& argv) {
  if (auto err = ctx.Err()) return Fail(*err);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail("pipe: " + platform::ErrnoText(errno));
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail("pipe: " + platform::ErrnoText(errno));
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  pid_t pid = 0;
  {
    SpawnSetup setup;
    setup.NullInput();
    setup.Redirect(out_write.get(), STDOUT_FILENO);
    setup.Redirect(err_write.get(), STDERR_FILENO);
    Result<pid_t> spawned = setup.Spawn(argv);
    if (!spawned) return Fail(spawned.error());
    pid = *spawned;
  }
  out_write.Close();
  err_write.Close();
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  // The child's end shows as a readable pidfd; cancellation as a readable
  // eventfd. Without pidfds (kernels before 5.3) the wait falls back to
  // looking every 50 ms.
  // (glibc 2.36 declares pidfd_open without C linkage: the system call is made directly.)
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_cancel(ctx.StopToken(), [fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  Output output;
  bool out_open = true;
  bool err_open = true;
  bool exited = false;
  while (!exited) {
    if (ctx.Done()) {
      ::kill(pid, SIGKILL);
      (void)Reap(pid);
      return Fail(*ctx.Err());
    }
    std::vector<pollfd> fds;
    if (pidfd.get() >= 0) fds.push_back({pidfd.get(), POLLIN, 0});
    if (wake.get() >= 0) fds.push_back({wake.get(), POLLIN, 0});
    if (out_open) fds.push_back({out_read.get(), POLLIN, 0});
    if (err_open) fds.push_back({err_read.get(), POLLIN, 0});
    int timeout = PollTimeout(ctx);
    if (pidfd.get() < 0) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL);
      (void)Reap(pid);
      return Fail("poll: " + platform::ErrnoText(errno));
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == out_read.get()) out_open = ReadAvailable(p.fd, output.out);
      if (p.fd == err_read.get()) err_open = ReadAvailable(p.fd, output.err);
      if (p.fd == pidfd.get()) exited = true;
    }
    if (pidfd.get() < 0) {
      siginfo_t info{};
      exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    }
  }
  // What the program wrote before it ended; a descendant that keeps the pipe
  // open is not waited for.
  if (out_open) (void)ReadAvailable(out_read.get(), output.out);
  if (err_open) (void)ReadAvailable(err_read.get(), output.err);
  output.exit_code = Reap(pid);
  return output;
}

platform::Error ExitError(const std::vector<std::string>& argv, const Output& output) {
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    text += ArgText(arg);
  }
  text += ": exit status " + std::to_string(output.exit_code);

  constexpr std::size_t kMaxDetail = 1024;
  std::string detail(platform::TrimSpace(output.err).substr(0, kMaxDetail));
  detail = platform::ToValidUtf8(detail, "");  // a cut may split a character
  std::string flat;
  for (const char c : detail) {
    if (c == '\n') {
      flat += "; ";
    } else if (c != '\r') {
      flat += c;
    }
  }
  if (!flat.empty()) text += ": " + flat;
  return platform::Error(text);
}

}  // namespace brivel::app::process
