// The components start-up builds over one database, in their fixed order:
// the database with its lock, the credential store, the stores, the source,
// provider, zone, node publication and DDNS managers, the reconcile engine
// and the scheduler. Start-up serves them over HTTP; tests of the whole
// product drive them directly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/log/log.hpp"
#include "service/admin/admin.hpp"
#include "service/auth/auth.hpp"
#include "service/ddns/service.hpp"
#include "service/dnszone/service.hpp"
#include "service/factory/factory.hpp"
#include "service/nodepublication/service.hpp"
#include "service/owner/owner.hpp"
#include "service/provider/service.hpp"
#include "service/reconcile/engine.hpp"
#include "service/reconcile/preview.hpp"
#include "service/reconcile/session_preview.hpp"
#include "service/scheduler/scheduler.hpp"
#include "service/source/manager.hpp"
#include "store/credential/credential.hpp"
#include "store/database/database.hpp"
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

namespace brivel::app {

// Clean-ups registered as each resource comes into being and run in reverse
// order. The first error wins: a clean-up error is reported only when
// nothing failed before.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;

  // `context` says what the clean-up did (closing the database, say) and
  // comes before its error; empty means the error is reported as it is.
  void Add(std::string context, std::function<platform::Status()> cleanup);
  platform::Status RunAll(platform::Status result);

 private:
  struct Step {
    std::string context;
    std::function<platform::Status()> cleanup;
  };
  std::vector<Step> steps_;
};

// The real Env: the system clock, the cryptographic random source and real
// waits. Made once, for the life of the process.
const platform::Env& RealEnv();

// What the process shares with every component.
struct WireOptions {
  std::shared_ptr<platform::HttpClient> http_client;
  // The clock, identifiers and waits of every component (RealEnv() in the
  // program); it must outlive the components.
  const platform::Env& env;
  scheduler::TickerFactory new_ticker = {};  // periodic ticks when empty
};

struct Components {
  // The options' Env, which every component reads.
  const platform::Env* env = nullptr;
  std::shared_ptr<database::Database> db;
  // Lives (and wipes its bytes) with the components; the credential store
  // keeps its own copy.
  credential::MasterKey master_key;
  std::shared_ptr<credential::Store> credentials;
  std::shared_ptr<repository::NodeStore> node_store;
  std::shared_ptr<repository::SourceStore> source_store;
  std::shared_ptr<repository::PublicAddressSnapshotStore> snapshot_store;
  std::shared_ptr<source::Manager> source_manager;
  std::shared_ptr<repository::ProviderStore> provider_store;
  std::shared_ptr<provider::factory::Factory> provider_factory;
  std::shared_ptr<provider::service::Manager> provider_manager;
  std::shared_ptr<repository::ZoneStore> zone_store;
  std::shared_ptr<dnszone::service::Manager> zone_manager;
  std::shared_ptr<repository::NodePublicationStore> publication_store;
  std::shared_ptr<nodepublication::service::Manager> publication_manager;
  std::shared_ptr<repository::ManagedRecordStore> managed_record_store;
  std::shared_ptr<repository::DDNSRecordStore> ddns_store;
  std::shared_ptr<ddns::service::Manager> ddns_manager;
  std::shared_ptr<repository::ReconcileStore> run_store;
  std::shared_ptr<reconcile::PreviewService> preview_service;
  std::shared_ptr<repository::AuditStore> audit_store;
  std::shared_ptr<audit::Recorder> audit_recorder;
  std::shared_ptr<reconcile::Engine> engine;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  // The workflows the API runs over the components above.
  std::shared_ptr<reconcile::SessionPreviews> previews;
  std::shared_ptr<owner::Service> owners;
  std::shared_ptr<admin::Service> admin;
  // Sign-in and its limiter.
  std::shared_ptr<auth::Service> authentication;
  std::shared_ptr<auth::RateLimiter> limiter;
};

// Builds the components in start-up order. Each resource registers its
// clean-up in `cleanups` as soon as it exists (the database closes last, the
// engine and the source manager's background syncs stop before it); the
// caller runs them. The scheduler is built, not started.
platform::Result<Components> Wire(const platform::Context& ctx, const config::Config& cfg,
                                  const config::EnvLookup& env, const platform::Logger& logger,
                                  const WireOptions& options, Cleanups& cleanups);

}  // namespace brivel::app
