#include "app/wiring.hpp"

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/app.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/try.hpp"
#include "service/loader/loader.hpp"
#include "store/database/migrate.hpp"
#include "store/repository/reconcile_preview_store.hpp"

namespace brivel::app {

namespace {

using platform::Context;
using platform::Result;
using platform::Status;

// One process per database: an exclusive lock on "<database>.lock", held
// until the process ends (the kernel releases it however the process ends).
// The database's directory is made first (0750), since the lock file is the
// first file opened beside the database. Returns the descriptor that holds
// the lock, or -1 for an in-memory database.
platform::Result<int> LockDatabase(const std::string& database_path) {
  if (database_path.empty() || database_path == ":memory:") return -1;
  if (Status made = platform::MakeDirectories(platform::DirName(database_path), 0750); !made) {
    return platform::Fail(made.error());
  }
  const std::string path = database_path + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Fail(platform::PathError("open database lock file", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return platform::Fail(platform::Error("database is in use by another Brivel process"));
    }
    return platform::Fail(platform::PathError("lock database", path, err));
  }
  return fd;
}

}  // namespace

void Cleanups::Add(std::string context, std::function<Status()> cleanup) {
  steps_.push_back({std::move(context), std::move(cleanup)});
}

Status Cleanups::RunAll(Status result) {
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

const platform::Env& RealEnv() {
  static const platform::SystemRandom random;
  static const platform::ContextSleeper sleeper;
  static const platform::Env env{platform::RealClock(), random, sleeper};
  return env;
}

Result<Components> Wire(const Context& ctx, const config::Config& cfg, const config::EnvLookup& env,
                        const platform::Logger& logger, const WireOptions& options,
                        Cleanups& cleanups) {
  const platform::Env& runtime = options.env;
  const platform::Clock& clock = runtime.clock;
  Components c;
  c.env = &runtime;
  BRIVEL_TRY(const int database_lock, LockDatabase(cfg.database_path));
  if (database_lock >= 0) {
    cleanups.Add("", [database_lock] {
      ::close(database_lock);
      return platform::Ok();
    });
  }
  BRIVEL_TRY(c.db, database::Open(ctx, cfg.database_path));
  cleanups.Add("close database", [db = c.db] { return db->Close(); });
  BRIVEL_TRY_STATUS(database::Migrate(ctx, c.db.get()));

  // The master key lives in `c.master_key` (and the store's own copy); both
  // wipe their bytes when destroyed.
  BRIVEL_TRY(const bool has_credentials, credential::HasStoredCredentials(ctx, c.db.get()));
  BRIVEL_TRY(c.master_key, credential::LoadMasterKey(cfg.database_path, has_credentials, env),
             "load credential master key");
  BRIVEL_TRY(c.credentials, credential::NewStore(c.db, c.master_key.bytes, &clock),
             "create credential store");
  BRIVEL_TRY_STATUS(c.credentials->ValidateStoredCredentials(ctx),
                    "validate credential master key");

  BRIVEL_TRY(c.node_store, repository::NodeStore::New(c.db, clock), "create node store");
  BRIVEL_TRY(c.source_store, repository::SourceStore::New(c.db, clock), "create source store");
  BRIVEL_TRY(c.snapshot_store, repository::PublicAddressSnapshotStore::New(c.db, clock),
             "create public address snapshot store");
  BRIVEL_TRY(c.source_manager,
             source::Manager::New(c.source_store, c.credentials, c.node_store, c.snapshot_store,
                                  options.http_client, runtime, cfg.tailscale_endpoint.value_or(""),
                                  logger),
             "create source manager");
  // Background first syncs end (cancelled) before the database closes.
  cleanups.Add("", [manager = c.source_manager] {
    manager->Shutdown();
    return platform::Ok();
  });

  BRIVEL_TRY(c.provider_store, repository::ProviderStore::New(c.db), "create provider store");

  provider::factory::Options factory_options;
  factory_options.endpoints = cfg.provider_endpoints;
  factory_options.version = std::string(Version());
  factory_options.logger = logger;
  BRIVEL_TRY(c.provider_factory,
             provider::factory::Factory::New(c.credentials, c.provider_store, clock,
                                             options.http_client, std::move(factory_options)),
             "create provider factory");

  BRIVEL_TRY(c.zone_store, repository::ZoneStore::New(c.db), "create zone store");
  BRIVEL_TRY(c.provider_manager,
             provider::service::Manager::New(c.provider_factory, c.credentials, c.provider_store,
                                             c.zone_store, runtime, logger),
             "create provider manager");
  BRIVEL_TRY_STATUS(c.provider_manager->MigrateCredentials(ctx), "migrate provider credentials");

  BRIVEL_TRY(c.zone_manager,
             dnszone::service::Manager::New(c.provider_factory, c.zone_store, runtime, logger),
             "create zone manager");
  BRIVEL_TRY(c.publication_store, repository::NodePublicationStore::New(c.db, clock),
             "create node publication store");
  BRIVEL_TRY(c.publication_manager,
             nodepublication::service::Manager::New(c.node_store, c.publication_store, c.zone_store,
                                                    runtime, cfg.safe_delete_grace_period),
             "create node publication manager");

  BRIVEL_TRY(c.managed_record_store, repository::ManagedRecordStore::New(c.db),
             "create managed record store");
  BRIVEL_TRY(c.ddns_store, repository::DDNSRecordStore::New(c.db, clock),
             "create DDNS record store");
  BRIVEL_TRY(c.ddns_manager,
             ddns::service::Manager::New(ddns::service::Deps{
                 .records = c.ddns_store,
                 .snapshots = c.snapshot_store,
                 .sources = c.source_store,
                 .zones = c.zone_store,
                 .env = &runtime,
                 .providers = c.provider_factory,
                 .managed = c.managed_record_store,
                 .grace = cfg.safe_delete_grace_period,
             }),
             "create DDNS manager");
  // Node publications first, then DDNS records.
  BRIVEL_TRY(const std::shared_ptr<reconcile::DesiredStateService> desired_state,
             reconcile::DesiredStateService::New({c.publication_manager, c.ddns_manager}),
             "create desired state service");
  BRIVEL_TRY(
      const std::shared_ptr<dnsrecord::loader::Loader> actual_state,
      dnsrecord::loader::Loader::New(c.provider_factory, c.managed_record_store, c.zone_store),
      "create actual state loader");
  BRIVEL_TRY(c.run_store, repository::ReconcileStore::New(c.db), "create reconcile run store");
  // Holding the database lock, nothing an earlier process left running can
  // still be alive: its runs fail now and its unfinished changes are
  // recovered by the very first run.
  BRIVEL_TRY(const std::int64_t abandoned_runs,
             c.run_store->AbandonEarlierProcessRuns(ctx, clock.Now()));
  if (abandoned_runs > 0) {
    logger.Warn("failed reconcile runs of an earlier process",
                {{"runs", abandoned_runs}, {"error", std::string("process ended during the run")}});
  }
  BRIVEL_TRY(c.preview_service,
             reconcile::PreviewService::New(actual_state, desired_state, c.zone_store));
  BRIVEL_TRY(c.audit_store, repository::AuditStore::New(c.db), "create audit store");
  BRIVEL_TRY(c.audit_recorder,
             audit::Recorder::New(c.audit_store, std::string(audit::kLocalAdmin), clock),
             "create audit recorder");
  reconcile::EngineOptions engine_options;
  engine_options.grace_period = cfg.safe_delete_grace_period;
  engine_options.logger = logger;
  BRIVEL_TRY(c.engine,
             reconcile::Engine::New(
                 reconcile::EngineDeps{c.provider_factory, c.managed_record_store,
                                       c.preview_service, c.run_store, c.zone_store, &clock,
                                       c.audit_recorder, c.managed_record_store},
                 engine_options),
             "create reconcile engine");
  // A run in progress ends (and records its end) before the database closes.
  cleanups.Add("", [engine = c.engine] {
    engine->Shutdown();
    return platform::Ok();
  });

  BRIVEL_TRY(c.scheduler,
             scheduler::Scheduler::New(scheduler::EngineReconciler(c.engine),
                                       scheduler::ManagerSources(c.source_manager),
                                       scheduler::Options{
                                           .concurrency = cfg.scheduler_concurrency,
                                           .interval = cfg.scheduler_interval,
                                           .logger = logger,
                                           .new_ticker = options.new_ticker,
                                           .clock = &clock,
                                       }),
             "create reconcile scheduler");

  BRIVEL_TRY(const std::shared_ptr<repository::ReconcilePreviewStore> preview_store,
             repository::ReconcilePreviewStore::New(c.db), "create reconcile preview store");
  BRIVEL_TRY(c.previews, reconcile::SessionPreviews::New(c.engine, preview_store, clock),
             "create reconcile previews");
  BRIVEL_TRY(c.owners,
             owner::Service::New(owner::Deps{
                 .publications = c.publication_manager,
                 .ddns = c.ddns_manager,
                 .sources = c.source_manager,
                 .zones = c.zone_manager,
                 .managed_records = c.managed_record_store,
                 .gates = c.run_store,
                 .engine = c.engine,
                 .audit = c.audit_recorder,
             }),
             "create owner service");
  BRIVEL_TRY(c.admin,
             admin::Service::New(admin::Deps{
                 .sources = c.source_manager,
                 .providers = c.provider_manager,
                 .zones = c.zone_manager,
                 .gates = c.run_store,
                 .audit = c.audit_recorder,
             }),
             "create admin service");
  BRIVEL_TRY(c.authentication, auth::Service::New(c.db, clock, cfg.session_duration),
             "create authentication service");
  c.limiter = std::make_shared<auth::RateLimiter>(clock);

  return c;
}

}  // namespace brivel::app
