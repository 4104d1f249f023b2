// The API's handler: the middleware chain (security headers, access log,
// request identifier) around the router of /api/v1 and /health.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/middleware/middleware.hpp"
#include "platform/core/clock.hpp"
#include "platform/httpserver/http_server.hpp"
#include "platform/log/log.hpp"
#include "service/admin/admin.hpp"
#include "service/audit/audit.hpp"
#include "service/auth/auth.hpp"
#include "service/dnszone/service.hpp"
#include "service/owner/owner.hpp"
#include "service/provider/service.hpp"
#include "service/reconcile/session_preview.hpp"
#include "service/source/manager.hpp"

namespace brivel::update {
class UpdateChecker;
}  // namespace brivel::update

namespace brivel::api {

// What the endpoints use; every member is required (the update checker
// aside).
struct Dependencies {
  platform::Logger logger;
  std::optional<platform::Logger> access_logger;
  std::string version;
  std::shared_ptr<auth::Service> authentication;
  std::shared_ptr<auth::RateLimiter> limiter;
  // Records the sign-in events and reads the audit trail.
  std::shared_ptr<audit::Recorder> audit;
  std::shared_ptr<const middleware::ClientIPResolver> client_ip;
  // Whether the session cookie carries the Secure attribute.
  bool cookie_secure = true;
  // The readiness probe's checks: the database answers, the credential key
  // can be read.
  std::function<platform::Status(const platform::Context&)> database_ready;
  std::function<platform::Status()> credential_key_readable;

  // Reconcile preview and apply, bound to the session.
  std::shared_ptr<reconcile::SessionPreviews> previews;
  // Sources and the node inventory they produce.
  std::shared_ptr<source::Manager> sources;
  // Node publications, DDNS records and the managed records they own.
  std::shared_ptr<owner::Service> owners;
  // Changes to sources, providers and zones.
  std::shared_ptr<admin::Service> admin;
  // Providers and zones; `safe_delete_grace` is the grace period shown with
  // managed records.
  std::shared_ptr<provider::service::Manager> providers;
  std::shared_ptr<dnszone::service::Manager> zones;
  std::chrono::nanoseconds safe_delete_grace{};

  // The scheduler's next planned run (nothing when unknown) and the update
  // checker (absent: not configured).
  std::function<std::optional<platform::Time>()> next_dns_sync_at{};
  std::shared_ptr<update::UpdateChecker> updates{};
};

// The complete API handler.
platform::HttpHandler New(Dependencies deps);

// The answer to a request under "/api" that the HTTP server refused while
// reading it (a body over the size limit: 413, bad framing: 400 ...): the
// API's error body with a request ID and the usual headers, so API clients
// read every failure the same way. Nothing for other paths, which keep the
// server's plain-text answer. For HttpServerOptions::refusal_response.
std::optional<platform::ServerResponse> RefusalResponse(int status,
                                                        const platform::ServerRequest& request);

// One row of the route table, for tests that walk every route: an example
// path (identifiers filled in), the method, and the guards it passes.
struct RouteInfo {
  std::string path;
  std::string method;
  bool authenticated;  // needs a session
  bool csrf;           // needs the session's CSRF token
};
std::vector<RouteInfo> RouteTable();

// The name of the session cookie.
inline constexpr std::string_view kSessionCookie = "brivel_session";

}  // namespace brivel::api
