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
#include "service/audit/audit.hpp"
#include "service/auth/auth.hpp"
#include "store/database/database.hpp"

namespace brivel::repository {
class AuditStore;
class NodeStore;
class ManagedRecordStore;
class ReconcileStore;
class ReconcilePreviewStore;
}  // namespace brivel::repository
namespace brivel::source {
class Manager;
}  // namespace brivel::source
namespace brivel::nodepublication::service {
class Manager;
}  // namespace brivel::nodepublication::service
namespace brivel::ddns::service {
class Manager;
}  // namespace brivel::ddns::service
namespace brivel::reconcile {
class Engine;
}  // namespace brivel::reconcile
namespace brivel::provider::service {
class Manager;
}  // namespace brivel::provider::service
namespace brivel::dnszone::service {
class Manager;
}  // namespace brivel::dnszone::service
namespace brivel::update {
class UpdateChecker;
}  // namespace brivel::update

namespace brivel::api {

// What the endpoints use. A missing service makes the endpoints that need it
// answer 503 "service is not ready".
struct Dependencies {
  platform::Logger logger;
  std::optional<platform::Logger> access_logger;
  std::shared_ptr<database::Database> database;
  std::string version;
  std::shared_ptr<auth::Service> authentication;
  std::shared_ptr<auth::RateLimiter> limiter;
  std::shared_ptr<audit::Recorder> audit;
  std::shared_ptr<const middleware::ClientIPResolver> client_ip;
  // Whether the session cookie carries the Secure attribute.
  bool cookie_secure = true;
  // The readiness probe's check of the credential key; absent: not ready.
  std::function<platform::Status()> credential_key_readable;
  // Reconcile preview and apply. The preview store is built over `database`
  // when not given; `clock` (default the system clock) times the previews.
  std::shared_ptr<reconcile::Engine> engine{};
  std::shared_ptr<repository::ReconcilePreviewStore> reconcile_previews{};
  const platform::Clock* clock = nullptr;

  // Sources, the node inventory and the two kinds of record owners.
  std::shared_ptr<repository::NodeStore> nodes{};
  std::shared_ptr<source::Manager> sources{};
  std::shared_ptr<nodepublication::service::Manager> publications{};
  std::shared_ptr<ddns::service::Manager> ddns{};
  std::shared_ptr<repository::ManagedRecordStore> managed_records{};
  // The reconcile run store: changes that may settle an owner's failure
  // clear its terminal-failure gate here.
  std::shared_ptr<repository::ReconcileStore> reconcile{};

  // Providers and zones; `safe_delete_grace` is the grace period shown with
  // managed records.
  std::shared_ptr<provider::service::Manager> providers{};
  std::shared_ptr<dnszone::service::Manager> zones{};
  std::chrono::nanoseconds safe_delete_grace{};

  // The audit trail's read side, the scheduler's next planned run (nothing
  // when unknown) and the update checker (absent: not configured).
  std::shared_ptr<repository::AuditStore> audit_store{};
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
