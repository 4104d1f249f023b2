#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "api/api.hpp"
#include "api/middleware/middleware.hpp"
#include "app/app.hpp"
#include "app/browser.hpp"
#include "app/wiring.hpp"
#include "logging/logging.hpp"
#include "platform/core/try.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/httpserver/open_file_limit.hpp"
#include "platform/log/log.hpp"
#include "service/audit/audit.hpp"
#include "service/auth/auth.hpp"
#include "service/ddns/service.hpp"
#include "service/dnszone/service.hpp"
#include "service/factory/factory.hpp"
#include "service/loader/loader.hpp"
#include "service/nodepublication/service.hpp"
#include "service/provider/service.hpp"
#include "service/reconcile/engine.hpp"
#include "service/reconcile/preview.hpp"
#include "service/scheduler/scheduler.hpp"
#include "service/source/manager.hpp"
#include "service/update/update.hpp"
#include "store/credential/credential.hpp"
#include "store/database/database.hpp"
#include "store/database/migrate.hpp"
#include "store/repository/audit_store.hpp"
#include "store/repository/ddns_record_store.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/node_publication_store.hpp"
#include "store/repository/node_store.hpp"
#include "store/repository/provider_store.hpp"
#include "store/repository/public_address_store.hpp"
#include "store/repository/reconcile_store.hpp"
#include "store/repository/source_store.hpp"
#include "store/repository/zone_store.hpp"
#include "webui/webui.hpp"

namespace brivel::app {

namespace {

using namespace std::chrono_literals;
using platform::Error;

logging::Options LoggerOptions(const config::Config& cfg) {
  return logging::Options{cfg.log_level,
                          cfg.log_format,
                          cfg.log_file_enabled,
                          cfg.log_file_path,
                          cfg.log_file_max_size_mb,
                          cfg.log_file_max_backups,
                          cfg.log_file_max_age_days};
}

logging::Options AccessLoggerOptions(const config::Config& cfg) {
  logging::Options options = LoggerOptions(cfg);
  options.format = "json";
  options.file_path = cfg.access_log_file;
  return options;
}

// Descriptors kept free of connections: the database and its journal, log
// files, outgoing requests, the listener.
constexpr std::uint64_t kReservedFiles = 128;

// `open_files` is the process's limit on open files, when known: the
// connection limit stays below it.
platform::HttpServerOptions ServerOptions(std::optional<std::uint64_t> open_files) {
  platform::HttpServerOptions options;
  options.read_header_timeout = 5s;
  options.read_timeout = 15s;
  options.write_timeout = 15s;
  options.idle_timeout = 60s;
  options.max_header_bytes = 1 << 20;
  options.max_header_fields = 100;
  options.max_connections = 1024;
  options.refusal_response = &api::RefusalResponse;
  if (open_files) {
    const std::uint64_t room =
        *open_files > 2 * kReservedFiles ? *open_files - kReservedFiles : *open_files / 2;
    options.max_connections =
        static_cast<std::size_t>(std::min<std::uint64_t>(options.max_connections, room));
  }
  return options;
}

// Runs the start-up sequence and serves. Every resource registers its
// clean-up in `cleanups` as soon as it exists; the caller runs them.
Status StartAndServe(const Context& ctx, std::vector<std::string> args,
                     const config::EnvLookup& env, const RunEnvironment& environment,
                     Cleanups& cleanups) {
  BRIVEL_TRY(auto rest, ApplyWorkingDirectory(std::move(args)));
  BRIVEL_TRY(const config::Config cfg, config::Load(rest, env), "load configuration");

  BRIVEL_TRY(const platform::Logger logger, logging::New(LoggerOptions(cfg), RealEnv().clock),
             "create logger");
  cleanups.Add("close application logger", [logger] { return logging::Close(logger); });

  // Every connection holds a descriptor: raise the soft limit as far as the
  // hard limit allows.
  std::optional<std::uint64_t> open_files;
  if (auto raised = platform::RaiseOpenFileLimit(); raised) {
    open_files = *raised;
  } else {
    logger.Warn("raise open-file limit failed; serving with the current limit",
                {{"error", raised.error()}});
  }
  const platform::HttpServerOptions server_options = ServerOptions(open_files);
  if (server_options.max_connections < platform::HttpServerOptions{}.max_connections) {
    logger.Warn("open-file limit is low; fewer connections are served at once",
                {{"open_files", open_files.value_or(0)},
                 {"max_connections", server_options.max_connections}});
  }

  BRIVEL_TRY(const std::optional<platform::Logger> access_logger,
             logging::NewAccessLogger(AccessLoggerOptions(cfg), RealEnv().clock),
             "create access logger");
  if (access_logger) {
    cleanups.Add("close access logger", [l = *access_logger] { return logging::Close(l); });
  }

  platform::CurlHttpClientOptions client_options;
  client_options.default_timeout = 15s;
  const std::shared_ptr<platform::HttpClient> http_client =
      logging::NewDebugRoundTripper(platform::NewCurlHttpClient(client_options), logger);

  BRIVEL_TRY(const Components components,
             Wire(ctx, cfg, env, logger, WireOptions{.http_client = http_client, .env = RealEnv()},
                  cleanups));
  // The components under the names the steps below use.
  [[maybe_unused]] const auto& db = components.db;
  [[maybe_unused]] const auto& master_key = components.master_key;
  [[maybe_unused]] const auto& credentials = components.credentials;
  [[maybe_unused]] const auto& node_store = components.node_store;
  [[maybe_unused]] const auto& source_store = components.source_store;
  [[maybe_unused]] const auto& snapshot_store = components.snapshot_store;
  [[maybe_unused]] const auto& source_manager = components.source_manager;
  [[maybe_unused]] const auto& provider_store = components.provider_store;
  [[maybe_unused]] const auto& provider_factory = components.provider_factory;
  [[maybe_unused]] const auto& provider_manager = components.provider_manager;
  [[maybe_unused]] const auto& zone_store = components.zone_store;
  [[maybe_unused]] const auto& zone_manager = components.zone_manager;
  [[maybe_unused]] const auto& publication_store = components.publication_store;
  [[maybe_unused]] const auto& publication_manager = components.publication_manager;
  [[maybe_unused]] const auto& managed_record_store = components.managed_record_store;
  [[maybe_unused]] const auto& ddns_store = components.ddns_store;
  [[maybe_unused]] const auto& ddns_manager = components.ddns_manager;
  [[maybe_unused]] const auto& run_store = components.run_store;
  [[maybe_unused]] const auto& preview_service = components.preview_service;
  [[maybe_unused]] const auto& audit_store = components.audit_store;
  [[maybe_unused]] const auto& audit_recorder = components.audit_recorder;
  [[maybe_unused]] const auto& engine = components.engine;
  [[maybe_unused]] const auto& reconcile_scheduler = components.scheduler;

  update::Options update_options;
  update_options.logger = logger;
  update_options.clock = &components.env->clock;
  BRIVEL_TRY(const std::shared_ptr<update::Checker> update_checker,
             update::Checker::New(Version(),
                                  update::Config{
                                      .enabled = cfg.update_enabled,
                                      .channel = cfg.update_channel,
                                      .feed_url = cfg.update_feed_url,
                                      .interval = cfg.update_interval,
                                      .startup_delay = cfg.update_startup_delay,
                                  },
                                  http_client, std::move(update_options)),
             "create update checker");

  const std::shared_ptr<auth::Service>& authentication = components.authentication;
  // A restart signs everyone out.
  BRIVEL_TRY_STATUS(authentication->InvalidateAllSessions(ctx), "invalidate sessions on startup");
  const std::shared_ptr<auth::RateLimiter>& limiter = components.limiter;
  BRIVEL_TRY(const std::shared_ptr<const api::middleware::ClientIPResolver> client_ip,
             api::middleware::ClientIPResolver::New(cfg.trusted_proxy_cidrs),
             "create client IP resolver");
  BRIVEL_TRY(const bool has_administrator, authentication->HasAdministrator(ctx));
  const bool setup_needed = !has_administrator;

  // The server ends (and its handlers with it) before `master_key` goes.
  platform::HttpHandler api_handler = api::New(api::Dependencies{
      .logger = logger,
      .access_logger = access_logger,
      .version = std::string(Version()),
      .authentication = authentication,
      .limiter = limiter,
      .audit = audit_recorder,
      .client_ip = client_ip,
      .cookie_secure = cfg.cookie_secure,
      .database_ready =
          [db](const platform::Context& c) {
            auto ping = db->QueryOne(c, "SELECT 1");
            return ping ? platform::Ok() : platform::Fail(ping.error());
          },
      .credential_key_readable = [&master_key] { return master_key.CheckReadable(); },
      .previews = components.previews,
      .sources = source_manager,
      .owners = components.owners,
      .admin = components.admin,
      .providers = provider_manager,
      .zones = zone_manager,
      .safe_delete_grace = cfg.safe_delete_grace_period,
      .next_dns_sync_at = [reconcile_scheduler] { return reconcile_scheduler->NextScheduledAt(); },
      .updates = update_checker,
  });
  auto server =
      std::make_shared<platform::HttpServer>(webui::New(std::move(api_handler)), server_options);

  BRIVEL_TRY(const std::shared_ptr<platform::HttpListener> listener,
             platform::ListenTcp(cfg.listen), "listen HTTP on " + cfg.listen);
  cleanups.Add("", [listener] {
    (void)listener->Close();  // harmless when the server closed it already
    return platform::Ok();
  });

  // The scheduler runs on its own context until shut-down, which cancels it
  // and waits for the pass in progress before the engine and the database
  // close. It starts once the listen address is held, so that a start that
  // fails leaves no pass behind and writes nothing but its one fatal line.
  {
    auto [scheduler_ctx, cancel_scheduler] = platform::WithCancel(ctx);
    auto task = std::make_shared<std::jthread>(
        [reconcile_scheduler, scheduler_ctx] { reconcile_scheduler->Start(scheduler_ctx); });
    cleanups.Add("", [task, cancel = cancel_scheduler] {
      cancel.Cancel();
      task->join();
      return platform::Ok();
    });
  }
  // The update checker likewise: shut-down cancels it (before the
  // scheduler) and waits, at most for the deadline of a fetch in progress.
  {
    auto [update_ctx, cancel_updates] = platform::WithCancel(ctx);
    auto task = std::make_shared<std::jthread>(
        [update_checker, update_ctx] { update_checker->Start(update_ctx); });
    cleanups.Add("", [task, cancel = cancel_updates] {
      cancel.Cancel();
      task->join();
      return platform::Ok();
    });
  }

  BRIVEL_TRY(const std::string local_url, browser::LocalURL(cfg.listen), "derive local URL");
  PrintStartupBanner(std::cerr, local_url, setup_needed);

  if (cfg.open_browser && !environment.running_as_service) {
    // Not tracked: the launch only starts the desktop's URL handler.
    if (Status opened = browser::Open(local_url); !opened) {
      logger.Warn("open browser failed; open the address manually",
                  {{"url", local_url}, {"error", opened.error()}});
    }
  }

  logger.Info("HTTP server starting", {{"listen", listener->Address()}});
  if (environment.notify_ready) {
    if (Status ready = environment.notify_ready(); !ready) {
      logger.Warn("notify service manager failed", {{"error", ready.error()}});
    }
  }
  return Serve(ctx, *server, listener);
}

}  // namespace

Status Run(const Context& ctx, std::vector<std::string> args, const config::EnvLookup& env,
           const RunEnvironment& environment) {
  Cleanups cleanups;
  Status result = StartAndServe(ctx, std::move(args), env, environment, cleanups);
  return cleanups.RunAll(std::move(result));
}

}  // namespace brivel::app
