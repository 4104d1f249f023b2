#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/service_notify.hpp"
#include "app/service_seam.hpp"
#include "app/signals.hpp"
#include "app/wiring.hpp"
#include "platform/log/log.hpp"

namespace brivel::app {

namespace {

// The fatal lines use a fresh JSON writer on standard error, not the
// configured loggers, which may not exist or may be closed already.
void LogFatal(std::string_view message, const platform::Error& err) {
  const platform::Logger fatal(
      platform::NewJsonLogHandler(platform::StderrWriter(),
                                  static_cast<int>(platform::LogLevel::Info)),
      RealEnv().clock);
  fatal.Error(message, {{"error", err}});
}

void LogWarn(std::string_view message, const platform::Error& err) {
  const platform::Logger warn(
      platform::NewJsonLogHandler(platform::StderrWriter(),
                                  static_cast<int>(platform::LogLevel::Info)),
      RealEnv().clock);
  warn.Warn(message, {{"error", err}});
}

// "SIGINT", "SIGTERM", ... for the fatal line.
std::string_view SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "unknown";
  }
}

// Ends the process on a signal that arrives while shutting down already.
SignalContext::RepeatHandler RepeatSignalHandler(std::string_view message) {
  return [message](int signal_number) {
    LogFatal(message, platform::Error("received signal " + std::string(SignalName(signal_number)) +
                                      " again while shutting down"));
    std::_Exit(1);
  };
}

}  // namespace

int Main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the signal watcher sees them.
  BlockTerminationSignals();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const config::EnvLookup env = config::ProcessEnvironment();

  if (!args.empty() && args.front() == "service") {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    Status st = platform::Ok();
    {
      // The first interrupt cancels the command (and kills a program it
      // waits for); a second one ends the process at once.
      SignalContext signals(platform::Context::Background(),
                            RepeatSignalHandler("Brivel service command failed"));
      st = RunServiceCommand(signals.context(), rest);
    }
    if (!st) {
      LogFatal("Brivel service command failed", st.error());
      return 1;
    }
    return 0;
  }

  // Under systemd the process runs as a service: no browser, readiness and
  // shut-down reported over NOTIFY_SOCKET, stopped with SIGTERM like a console
  // run.
  RunEnvironment environment;
  environment.running_as_service = StartedByServiceManager(env);
  std::optional<ServiceNotifier> notifier;
  if (environment.running_as_service) {
    if (auto found = ServiceNotifier::FromEnvironment(env); found) {
      notifier = *found;
    } else {
      LogWarn("service manager notifications are off", found.error());
    }
  }
  if (notifier) {
    environment.notify_ready = [&notifier] { return notifier->Notify("READY=1"); };
  }
  const std::string_view stopped =
      environment.running_as_service ? "Brivel service stopped" : "brivel stopped";

  Status result = platform::Ok();
  {
    // A second signal while shutting down means the user does not want to
    // wait: end at once, skipping the clean-ups that may be what hangs.
    SignalContext signals(platform::Context::Background(), RepeatSignalHandler(stopped));
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (notifier) {
      // Told from the signal watcher's thread as soon as shut-down begins;
      // systemd learns of the end from the exit anyway, so a failure is ignored.
      on_stop.emplace(signals.context().StopToken(),
                      std::function<void()>([&notifier] { (void)notifier->Notify("STOPPING=1"); }));
    }
    result = Run(signals.context(), std::move(args), env, environment);
  }
  if (!result) {
    LogFatal(stopped, result.error());
    return 1;
  }
  return 0;
}

}  // namespace brivel::app
