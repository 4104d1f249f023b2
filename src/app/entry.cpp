#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/service_seam.hpp"
#include "app/signals.hpp"
#include "platform/log/log.hpp"

namespace brivel::app {

namespace {

// The fatal lines use a fresh JSON writer on standard error, not the
// configured loggers, which may not exist or may be closed already.
void LogFatal(std::string_view message, const platform::Error& err) {
  const platform::Logger fatal(
      platform::NewJsonLogHandler(platform::StderrWriter(), static_cast<int>(platform::LogLevel::Info)));
  fatal.Error(message, {{"error", err}});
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

}  // namespace

int Main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the signal watcher sees them.
  BlockTerminationSignals();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (!args.empty() && args.front() == "service") {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (Status st = RunServiceCommand(rest); !st) {
      LogFatal("Brivel service command failed", st.error());
      return 1;
    }
    return 0;
  }

  RunEnvironment environment;
  // A failing question counts as console mode. Under the service manager the
  // process is stopped with SIGTERM, which the console mode handles too.
  environment.running_as_service = StartedByServiceManager().value_or(false);

  Status result = platform::Ok();
  {
    // A second signal while shutting down means the user does not want to
    // wait: end at once, skipping the clean-ups that may be what hangs.
    SignalContext signals(platform::Context::Background(), [](int signal_number) {
      LogFatal("brivel stopped",
               platform::Error("received signal " + std::string(SignalName(signal_number)) +
                               " again while shutting down"));
      std::_Exit(1);
    });
    result = Run(signals.context(), std::move(args), config::ProcessEnvironment(), environment);
  }
  if (!result) {
    LogFatal("brivel stopped", result.error());
    return 1;
  }
  return 0;
}

}  // namespace brivel::app
