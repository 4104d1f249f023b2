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
    SignalContext signals(platform::Context::Background());
    result = Run(signals.context(), std::move(args), config::ProcessEnvironment(), environment);
  }
  if (!result) {
    LogFatal("brivel stopped", result.error());
    return 1;
  }
  return 0;
}

}  // namespace brivel::app
