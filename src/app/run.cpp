#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "api/api.hpp"
#include "api/middleware/middleware.hpp"
#include "app/browser.hpp"
#include "audit/audit.hpp"
#include "auth/auth.hpp"
#include "credential/credential.hpp"
#include "database/database.hpp"
#include "database/migrate.hpp"
#include "ddns/service/service.hpp"
#include "dnsrecord/loader/loader.hpp"
#include "dnszone/service/service.hpp"
#include "logging/logging.hpp"
#include "nodepublication/service/service.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/httpserver/open_file_limit.hpp"
#include "platform/log/log.hpp"
#include "provider/factory/factory.hpp"
#include "provider/service/service.hpp"
#include "reconcile/engine.hpp"
#include "reconcile/preview.hpp"
#include "repository/audit_store.hpp"
#include "repository/ddns_record_store.hpp"
#include "repository/managed_record_store.hpp"
#include "repository/node_publication_store.hpp"
#include "repository/node_store.hpp"
#include "repository/provider_store.hpp"
#include "repository/public_address_store.hpp"
#include "repository/reconcile_store.hpp"
#include "repository/source_store.hpp"
#include "repository/zone_store.hpp"
#include "scheduler/scheduler.hpp"
#include "source/manager.hpp"
#include "update/update.hpp"
#include "webui/webui.hpp"

namespace brivel::app {

namespace {

using namespace std::chrono_literals;
using platform::Error;

// Clean-ups registered as each resource comes into being and run in reverse
// order. The first error wins: a clean-up error is reported only when
// nothing failed before.
class Cleanups {
 public:
  // `context` wraps the clean-up's error ("close database: <cause>"); empty
  // means the error is reported as it is.
  void Add(std::string context, std::function<Status()> cleanup) {
    steps_.push_back({std::move(context), std::move(cleanup)});
  }

  Status RunAll(Status result) {
    while (!steps_.empty()) {
      Step step = std::move(steps_.back());
      steps_.pop_back();
      Status st = step.cleanup();
      if (!st && result) {
        result = platform::Fail(step.context.empty() ? st.error() : st.error().Wrap(step.context));
      }
    }
    return result;
  }

 private:
  struct Step {
    std::string context;
    std::function<Status()> cleanup;
  };
  std::vector<Step> steps_;
};

// One process per database: an exclusive lock on "<database>.lock", held
// until the process ends (the kernel releases it however the process ends).
// Returns the descriptor that holds it, or -1 for an in-memory database.
platform::Result<int> LockDatabase(const std::string& database_path) {
  if (database_path.empty() || database_path == ":memory:") return -1;
  const std::string path = database_path + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return platform::Fail(platform::Error(
        std::string("open database lock file: ") + std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return platform::Fail(platform::Error("database is in use by another Brivel process"));
    }
    return platform::Fail(
        platform::Error(std::string("lock database: ") + std::strerror(err)));
  }
  return fd;
}

Error WrapStep(const Error& err, std::string_view context) {
  return context.empty() ? err : err.Wrap(context);
}

#define BRIVEL_CONCAT_INNER(a, b) a##b
#define BRIVEL_CONCAT(a, b) BRIVEL_CONCAT_INNER(a, b)
// One start-up step: evaluate `expr` (a Result), return its error wrapped in
// `context` (empty: unwrapped), or bind the value to `lhs`.
#define BRIVEL_STEP(lhs, expr, context)                                                      \
  auto BRIVEL_CONCAT(step_result_, __LINE__) = (expr);                                       \
  if (!BRIVEL_CONCAT(step_result_, __LINE__)) {                                              \
    return platform::Fail(WrapStep(BRIVEL_CONCAT(step_result_, __LINE__).error(), context)); \
  }                                                                                          \
  lhs = std::move(*BRIVEL_CONCAT(step_result_, __LINE__))

// A start-up step that yields nothing but success or an error.
#define BRIVEL_CHECK_STEP(expr, context)                                                     \
  if (Status BRIVEL_CONCAT(step_status_, __LINE__) = (expr);                                 \
      !BRIVEL_CONCAT(step_status_, __LINE__)) {                                              \
    return platform::Fail(WrapStep(BRIVEL_CONCAT(step_status_, __LINE__).error(), context)); \
  }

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
  BRIVEL_STEP(auto rest, ApplyWorkingDirectory(std::move(args)), "");
  BRIVEL_STEP(const config::Config cfg, config::Load(rest, env), "load configuration");

  BRIVEL_STEP(const platform::Logger logger, logging::New(LoggerOptions(cfg)), "create logger");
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

  BRIVEL_STEP(const std::optional<platform::Logger> access_logger,
              logging::NewAccessLogger(AccessLoggerOptions(cfg)), "create access logger");
  if (access_logger) {
    cleanups.Add("close access logger", [l = *access_logger] { return logging::Close(l); });
  }

  platform::CurlHttpClientOptions client_options;
  client_options.default_timeout = 15s;
  const std::shared_ptr<platform::HttpClient> http_client =
      logging::NewDebugRoundTripper(platform::NewCurlHttpClient(client_options), logger);

  BRIVEL_STEP(const int database_lock, LockDatabase(cfg.database_path), "");
  if (database_lock >= 0) {
    cleanups.Add("", [database_lock] {
      ::close(database_lock);
      return platform::Ok();
    });
  }
  BRIVEL_STEP(const std::shared_ptr<database::Database> db, database::Open(ctx, cfg.database_path),
              "");
  cleanups.Add("close database", [db] { return db->Close(); });
  BRIVEL_CHECK_STEP(database::Migrate(ctx, db.get()), "");

  // The master key lives in `master_key` (and the store's own copy) until
  // start-up returns; both wipe their bytes when destroyed.
  BRIVEL_STEP(const bool has_credentials, credential::HasStoredCredentials(ctx, db.get()), "");
  BRIVEL_STEP(const credential::MasterKey master_key,
              credential::LoadMasterKey(cfg.database_path, has_credentials, env),
              "load credential master key");
  BRIVEL_STEP(const std::shared_ptr<credential::Store> credentials,
              credential::NewStore(db, master_key.bytes, &platform::RealClock()),
              "create credential store");
  BRIVEL_CHECK_STEP(credentials->ValidateStoredCredentials(ctx), "validate credential master key");

  BRIVEL_STEP(const std::shared_ptr<repository::NodeStore> node_store,
              repository::NodeStore::New(db, platform::RealClock()), "create node store");
  BRIVEL_STEP(const std::shared_ptr<repository::SourceStore> source_store,
              repository::SourceStore::New(db), "create source store");
  BRIVEL_STEP(const std::shared_ptr<repository::PublicAddressSnapshotStore> snapshot_store,
              repository::PublicAddressSnapshotStore::New(db, platform::RealClock()),
              "create public address snapshot store");
  BRIVEL_STEP(const std::shared_ptr<source::Manager> source_manager,
              source::Manager::New(source_store, credentials, node_store, snapshot_store,
                                   http_client, cfg.tailscale_endpoint.value_or("")),
              "create source manager");
  source_manager->SetLogger(logger);
  // Background first syncs end (cancelled) before the database closes.
  cleanups.Add("", [source_manager] {
    source_manager->Shutdown();
    return platform::Ok();
  });

  BRIVEL_STEP(const std::shared_ptr<repository::ProviderStore> provider_store,
              repository::ProviderStore::New(db), "create provider store");

  provider::factory::Options factory_options;
  factory_options.endpoints = cfg.provider_endpoints;
  BRIVEL_STEP(const std::shared_ptr<provider::factory::Factory> provider_factory,
              provider::factory::Factory::New(credentials, provider_store, http_client,
                                              std::move(factory_options)),
              "create provider factory");
  provider_factory->SetLogger(logger);

  BRIVEL_STEP(const std::shared_ptr<provider::service::Manager> provider_manager,
              provider::service::Manager::New(provider_factory, credentials, provider_store),
              "create provider manager");
  provider_manager->SetLogger(logger);
  BRIVEL_CHECK_STEP(provider_manager->MigrateCredentials(ctx), "migrate provider credentials");

  BRIVEL_STEP(const std::shared_ptr<repository::ZoneStore> zone_store,
              repository::ZoneStore::New(db), "create zone store");
  provider_manager->SetZoneStore(zone_store);
  BRIVEL_STEP(const std::shared_ptr<dnszone::service::Manager> zone_manager,
              dnszone::service::Manager::New(provider_factory, zone_store), "create zone manager");
  zone_manager->SetLogger(logger);
  BRIVEL_STEP(const std::shared_ptr<repository::NodePublicationStore> publication_store,
              repository::NodePublicationStore::New(db), "create node publication store");
  BRIVEL_STEP(
      const std::shared_ptr<nodepublication::service::Manager> publication_manager,
      nodepublication::service::Manager::New(node_store, publication_store, zone_store,
                                             &platform::RealClock(), cfg.safe_delete_grace_period),
      "create node publication manager");

  BRIVEL_STEP(const std::shared_ptr<repository::ManagedRecordStore> managed_record_store,
              repository::ManagedRecordStore::New(db), "create managed record store");
  BRIVEL_STEP(const std::shared_ptr<repository::DDNSRecordStore> ddns_store,
              repository::DDNSRecordStore::New(db), "create DDNS record store");
  BRIVEL_STEP(const std::shared_ptr<ddns::service::Manager> ddns_manager,
              ddns::service::Manager::New(ddns::service::Deps{
                  .records = ddns_store,
                  .snapshots = snapshot_store,
                  .sources = source_store,
                  .zones = zone_store,
                  .clock = &platform::RealClock(),
                  .providers = provider_factory,
                  .managed = managed_record_store,
                  .grace = cfg.safe_delete_grace_period,
              }),
              "create DDNS manager");
  // Node publications first, then DDNS records.
  BRIVEL_STEP(const std::shared_ptr<reconcile::DesiredStateService> desired_state,
              reconcile::DesiredStateService::New({publication_manager, ddns_manager}),
              "create desired state service");
  BRIVEL_STEP(const std::shared_ptr<dnsrecord::loader::Loader> actual_state,
              dnsrecord::loader::Loader::New(provider_factory, managed_record_store, zone_store),
              "create actual state loader");
  BRIVEL_STEP(const std::shared_ptr<repository::ReconcileStore> run_store,
              repository::ReconcileStore::New(db), "create reconcile run store");
  // Holding the database lock, nothing an earlier process left running can
  // still be alive: its runs fail now and its unfinished changes are
  // recovered by the very first run.
  BRIVEL_STEP(const std::int64_t abandoned_runs,
              run_store->AbandonEarlierProcessRuns(ctx, platform::RealClock().Now()), "");
  if (abandoned_runs > 0) {
    logger.Warn("failed reconcile runs of an earlier process",
                {{"runs", abandoned_runs}, {"error", std::string("process ended during the run")}});
  }
  BRIVEL_STEP(const std::shared_ptr<reconcile::PreviewService> preview_service,
              reconcile::PreviewService::New(actual_state, desired_state, zone_store), "");
  BRIVEL_STEP(const std::shared_ptr<repository::AuditStore> audit_store,
              repository::AuditStore::New(db), "create audit store");
  BRIVEL_STEP(
      const std::shared_ptr<audit::Recorder> audit_recorder,
      audit::Recorder::New(audit_store, std::string(audit::kLocalAdmin), platform::RealClock()),
      "create audit recorder");
  reconcile::EngineOptions engine_options;
  engine_options.grace_period = cfg.safe_delete_grace_period;
  BRIVEL_STEP(const std::shared_ptr<reconcile::Engine> engine,
              reconcile::Engine::New(
                  reconcile::EngineDeps{provider_factory, managed_record_store, preview_service,
                                        run_store, zone_store, &platform::RealClock(),
                                        audit_recorder, managed_record_store},
                  engine_options),
              "create reconcile engine");
  engine->SetLogger(logger);
  // A run in progress ends (and records its end) before the database closes.
  cleanups.Add("", [engine] {
    engine->Shutdown();
    return platform::Ok();
  });

  BRIVEL_STEP(const std::shared_ptr<scheduler::Scheduler> reconcile_scheduler,
              scheduler::Scheduler::New(scheduler::EngineReconciler(engine),
                                        scheduler::ManagerSources(source_manager),
                                        scheduler::Options{
                                            .concurrency = cfg.scheduler_concurrency,
                                            .interval = cfg.scheduler_interval,
                                            .logger = logger,
                                        }),
              "create reconcile scheduler");

  update::Options update_options;
  update_options.logger = logger;
  BRIVEL_STEP(const std::shared_ptr<update::Checker> update_checker,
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

  BRIVEL_STEP(const std::shared_ptr<auth::Service> authentication,
              auth::Service::New(db, platform::RealClock(), cfg.session_duration),
              "create authentication service");
  // A restart signs everyone out.
  BRIVEL_CHECK_STEP(authentication->InvalidateAllSessions(ctx), "invalidate sessions on startup");
  const auto limiter = std::make_shared<auth::RateLimiter>(platform::RealClock());
  BRIVEL_STEP(const std::shared_ptr<const api::middleware::ClientIPResolver> client_ip,
              api::middleware::ClientIPResolver::New(cfg.trusted_proxy_cidrs),
              "create client IP resolver");
  BRIVEL_STEP(const bool has_administrator, authentication->HasAdministrator(ctx), "");
  const bool setup_needed = !has_administrator;

  // The server ends (and its handlers with it) before `master_key` goes.
  platform::HttpHandler api_handler = api::New(api::Dependencies{
      .logger = logger,
      .access_logger = access_logger,
      .database = db,
      .version = std::string(Version()),
      .authentication = authentication,
      .limiter = limiter,
      .audit = audit_recorder,
      .client_ip = client_ip,
      .cookie_secure = cfg.cookie_secure,
      .credential_key_readable = [&master_key] { return master_key.CheckReadable(); },
      .providers = provider_manager,
      .zones = zone_manager,
      .managed_records = managed_record_store,
      .engine = engine,
      .reconcile = run_store,
      .ddns = ddns_manager,
      .publications = publication_manager,
      .safe_delete_grace = cfg.safe_delete_grace_period,
      .audit_store = audit_store,
      .next_dns_sync_at = [reconcile_scheduler] { return reconcile_scheduler->NextScheduledAt(); },
      .updates = update_checker,
  });
  auto server = std::make_shared<platform::HttpServer>(webui::New(std::move(api_handler)),
                                                       server_options);

  BRIVEL_STEP(const std::shared_ptr<platform::HttpListener> listener,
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

  BRIVEL_STEP(const std::string local_url, browser::LocalURL(cfg.listen), "derive local URL");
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
