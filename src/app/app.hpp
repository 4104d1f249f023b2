// The program's spine: the entry point, the start-up sequence that builds
// every component in a fixed order, serving, and the reverse clean-up.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/httpserver/http_server.hpp"

namespace brivel::app {

using platform::Context;
using platform::Result;
using platform::Status;

// The program's version: "v<project version>", with "+<git describe>" when
// built from a checkout; "dev" for a build without a project version.
std::string_view Version();

// How the process was started; decides, for example, whether a browser opens.
struct RunEnvironment {
  bool running_as_service = false;
  // Called once the listener accepts connections (tells systemd the service
  // is ready); a failure is logged and serving goes on.
  std::function<Status()> notify_ready;
};

// Builds everything, serves until `ctx` is cancelled, then takes everything
// down in reverse order. Returns the first error.
Status Run(const Context& ctx, std::vector<std::string> args, const config::EnvLookup& env,
           const RunEnvironment& environment);

// Takes "--workdir DIR" and "--workdir=DIR" out of `args` (the last one wins)
// and changes to that directory when it is not empty.
Result<std::vector<std::string>> ApplyWorkingDirectory(std::vector<std::string> args);

// Serves HTTP on `listener` until `ctx` is cancelled or serving fails, then
// shuts the server down gracefully within 10 s.
Status Serve(const Context& ctx, platform::HttpServer& server,
             std::shared_ptr<platform::HttpListener> listener);

void PrintStartupBanner(std::ostream& out, std::string_view local_url, bool setup_needed);

// The process entry point: picks the mode, runs, and returns the exit code.
int Main(int argc, char** argv);

}  // namespace brivel::app
