#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.hpp"

namespace brivel::app {

using namespace std::chrono_literals;

Status Serve(const Context& ctx, platform::HttpServer& server,
             std::shared_ptr<platform::HttpListener> listener) {
  // The serving task reports its result through a one-slot queue.
  std::mutex mu;
  std::condition_variable_any done_cv;
  std::optional<Status> served;  // guarded by mu

  std::jthread serving([&server, &mu, &done_cv, &served, listener = std::move(listener)] {
    Status result = server.Serve(listener);
    std::lock_guard lock(mu);
    served = std::move(result);
    done_cv.notify_all();
  });

  auto wait_for_serving = [&]() -> Status {
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return served.has_value(); });
    return *served;
  };
  auto is_server_closed = [](const Status& s) {
    return !s.has_value() && s.error().Is(platform::ServerClosed());
  };

  {
    std::unique_lock lock(mu);
    ctx.WaitUntil(lock, done_cv, [&] { return served.has_value(); });
    if (served.has_value()) {
      const Status result = *served;
      lock.unlock();
      if (result.has_value() || is_server_closed(result)) return platform::Ok();
      return platform::Fail(result.error().Wrap("serve HTTP"));
    }
  }

  // Cancelled: shut down gracefully with a fresh time-out.
  auto [shutdown_ctx, cancel] = platform::WithTimeout(Context::Background(), 10s);
  platform::CancelOnExit release(cancel);
  if (Status shut = server.Shutdown(shutdown_ctx); !shut) {
    // The serving task still ends: the server closes what remains.
    (void)wait_for_serving();
    return platform::Fail(shut.error().Wrap("gracefully shut down HTTP server"));
  }
  const Status result = wait_for_serving();
  if (result.has_value() || is_server_closed(result)) return platform::Ok();
  return platform::Fail(result.error().Wrap("wait for HTTP server shutdown"));
}

}  // namespace brivel::app
