/*
 * Creates, edits, deletes, tests and syncs sources of two types, Tailscale and WAN IP. A source
 * row holds an encoded config and, for Tailscale, the ID of a credential in a separate store;
 * operations that write both use one transaction. SyncSource admits one sync per source at a time
 * and RunSync picks the work by type, both for outside callers and for the background thread that
 * CreateTailscale starts. StoredView builds an answer from the row alone, and RuntimeView adds
 * what syncs have left in the other stores.
 */
#include "service/source/manager.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/try.hpp"
#include "upstream/tailscale/tailscale.hpp"
#include "upstream/wanip/prober.hpp"

namespace brivel::source {

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using repository::Source;

constexpr std::string_view kSyncOperation = "source.sync";

Error Validation(std::string message) {
  return apperror::New(apperror::kValidation, std::move(message));
}
Error Conflict(std::string message) {
  return apperror::New(apperror::kConflict, std::move(message));
}

std::string Trimmed(std::string_view text) { return std::string(platform::TrimSpace(text)); }

// Returns a view into the buffer of key, not a copy, so it must not be used once key is changed,
// wiped or destroyed.
std::string_view KeyText(const platform::Bytes& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// The stores behind the narrow interfaces of a sync.
class StoreSourceLoader final : public SourceLoader {
 public:
  // Holds a plain reference, as the adapters below do. RunSync builds them on its stack for a
  // single sync, while the manager's shared pointers keep the stores alive.
  explicit StoreSourceLoader(const repository::SourceStore& store) : store_(store) {}
  Result<Source> Get(const Context& ctx, std::string_view id) override {
    return store_.Get(ctx, id);
  }

 private:
  const repository::SourceStore& store_;
};

class StoreSyncResults final : public SyncResultStore {
 public:
  explicit StoreSyncResults(const repository::SourceStore& store) : store_(store) {}
  Status RecordSyncResult(const Context& ctx, std::string_view id,
                          const std::optional<Error>& failure) override {
    return store_.RecordSyncResult(ctx, id, failure);
  }

 private:
  const repository::SourceStore& store_;
};

class VaultCredentialLoader final : public CredentialLoader {
 public:
  explicit VaultCredentialLoader(const credential::Store& vault) : vault_(vault) {}
  Result<platform::Bytes> Load(const Context& ctx, std::string_view id) override {
    return vault_.Load(ctx, id);
  }

 private:
  const credential::Store& vault_;
};

class StoreSnapshotWriter final : public PublicAddressSnapshotWriter {
 public:
  explicit StoreSnapshotWriter(const repository::PublicAddressSnapshotStore& store)
      : store_(store) {}
  Status Upsert(const Context& ctx, const repository::PublicAddressSnapshot& snapshot) override {
    return store_.Upsert(ctx, snapshot);
  }

 private:
  const repository::PublicAddressSnapshotStore& store_;
};

class StoreNodeSnapshots final : public NodeSnapshotStore {
 public:
  explicit StoreNodeSnapshots(const repository::NodeStore& store) : store_(store) {}
  Status UpsertSnapshot(const Context& ctx, std::string_view source_id,
                        std::span<const node::Node> nodes) override {
    return store_.UpsertSnapshot(ctx, source_id, nodes);
  }

 private:
  const repository::NodeStore& store_;
};

// Another type gives an empty list and no error; StoredView, which calls this, rejects such a type
// itself.
std::vector<std::string> Capabilities(std::string_view type) {
  if (type == repository::kSourceTypeWanIP) return {std::string(kCapabilityPublicAddress)};
  if (type == repository::kSourceTypeTailscale) return {std::string(kCapabilityNodeInventory)};
  return {};
}

// Replaces the decoder's error with a fixed text without a kind, so a row that cannot be read is
// not reported as a validation error of the caller.
Result<std::string> PersistedTailnet(const Source& source) {
  auto tailnet = repository::DecodeTailscaleConfig(source.config);
  if (!tailnet) return Fail("invalid persisted source config");
  return tailnet;
}

// The stored config must decode and must also still pass NormalizeConfig; the first failure has no
// kind, the second is a validation error. The decoded form is returned, not the normalized one, so
// an update that keeps the config writes back what was entered.
Result<wanip::Config> PersistedWanIPConfig(const Source& source) {
  auto config = wanip::DecodeConfig(source.config);
  if (!config) return Fail("invalid persisted wan-ip source config");
  if (auto normalized = wanip::NormalizeConfig(*config); !normalized) {
    return Fail(apperror::New(apperror::kValidation, normalized.error()));
  }
  return config;
}

// The configuration as it is stored: URLs trimmed, otherwise as entered,
// after the prober's checks.
Result<std::string> EncodeWanIPConfig(const wanip::Config& config) {
  if (auto normalized = wanip::NormalizeConfig(config); !normalized) {
    return Fail(apperror::New(apperror::kValidation, normalized.error()));
  }
  return wanip::EncodeConfig(wanip::TrimUrls(config));
}

}  // namespace

Result<std::shared_ptr<Manager>> Manager::New(
    std::shared_ptr<repository::SourceStore> sources,
    std::shared_ptr<credential::Store> credentials, std::shared_ptr<repository::NodeStore> nodes,
    std::shared_ptr<repository::PublicAddressSnapshotStore> snapshots,
    std::shared_ptr<platform::HttpClient> client, const platform::Env& env,
    std::string tailscale_api_base, platform::Logger logger) {
  if (!sources || !credentials || !nodes || !snapshots) {
    return Fail("source manager dependencies are missing");
  }
  // A client from the caller is used with its own settings; the 15-second default applies only to
  // the one built here.
  if (!client) {
    platform::CurlHttpClientOptions options;
    options.default_timeout = 15s;
    client = platform::NewCurlHttpClient(options);
  }
  // The factory gets its own copy of the pointer before client is moved into the constructor
  // below, so Tailscale calls and WAN IP probes share one client. After the move, client would be
  // empty.
  TailscaleAdapterFactory factory =
      NewTailscaleAdapterFactory(std::move(tailscale_api_base), client);
  return std::shared_ptr<Manager>(new Manager(
      std::move(sources), std::move(credentials), std::move(nodes), std::move(snapshots),
      std::move(client), env, std::move(factory), std::move(logger)));
}

Manager::Manager(std::shared_ptr<repository::SourceStore> sources,
                 std::shared_ptr<credential::Store> credentials,
                 std::shared_ptr<repository::NodeStore> nodes,
                 std::shared_ptr<repository::PublicAddressSnapshotStore> snapshots,
                 std::shared_ptr<platform::HttpClient> client, const platform::Env& env,
                 TailscaleAdapterFactory factory, platform::Logger logger)
    : sources_(std::move(sources)),
      credentials_(std::move(credentials)),
      nodes_(std::move(nodes)),
      snapshots_(std::move(snapshots)),
      client_(std::move(client)),
      env_(env),
      logger_(std::move(logger)),
      factory_(std::move(factory)),
      background_(platform::WithCancel(Context::Background())) {}

// Background threads use this object, so they must be joined before the first member is destroyed.
// Destroying a std::thread that is still joinable would also terminate the process.
Manager::~Manager() { Shutdown(); }

void Manager::SetTailscaleFactory(TailscaleAdapterFactory factory) {
  std::lock_guard lock(settings_mu_);
  factory_ = std::move(factory);
}

// Returns a copy, so callers run the factory without holding settings_mu_. A factory set in the
// meantime takes effect from the next call of this method.
TailscaleAdapterFactory Manager::Factory() const {
  std::lock_guard lock(settings_mu_);
  return factory_;
}

platform::Logger Manager::Log() const { return logger_; }

// Checks the input, then tries the key against the service, and only then stores anything, so a
// key that fails the test leaves neither a credential nor a source behind.
Result<SourceView> Manager::CreateTailscale(const Context& ctx, std::string_view name,
                                            std::string_view tailnet, std::string_view api_key,
                                            bool enabled) {
  const std::string trimmed_name = Trimmed(name);
  auto normalized_tailnet = tailscale::NormalizeTailnet(tailnet);
  if (trimmed_name.empty() || !normalized_tailnet || api_key.empty()) {
    return Fail(Validation("name, tailnet, and API key are required"));
  }
  const std::string source_id = env_.NewID();
  const std::string credential_id = env_.NewID();
  platform::Bytes key(api_key.begin(), api_key.end());
  // Declared after key and so destroyed before it: the buffer is cleared on each return path while
  // it still exists. The factory and Save get no more than access to this buffer, so what they
  // need later they must copy.
  platform::ZeroOnExit wipe(key);

  auto adapter = Factory()(*normalized_tailnet, KeyText(key));
  if (!adapter) return Fail(apperror::New(apperror::kValidation, adapter.error()));
  if (Status verified = (*adapter)->TestConnection(ctx); !verified) {
    return Fail(verified.error().Wrap("verify tailscale credential"));
  }

  const Source source{.id = source_id,
                      .name = trimmed_name,
                      .type = std::string(repository::kSourceTypeTailscale),
                      .credential_id = credential_id,
                      .config = repository::EncodeTailscaleConfig(*normalized_tailnet),
                      .enabled = enabled};
  // The credential and the row that names it are written in one transaction, so that a failure of
  // either leaves no source without its key and no key without its source.
  Status stored = sources_->Transaction(ctx, [&](database::Transaction& tx) -> Status {
    if (Status saved = credentials_->Save(ctx, tx, credential_id, key); !saved) {
      return Fail(saved.error().Wrap("save source credential"));
    }
    return sources_->CreateTx(ctx, &tx, source);
  });
  if (!stored) return Fail(stored.error());

  // The first sync can take as long as a listing may (15 s): the answer does
  // not wait for it.
  if (enabled) StartInitialSync(source_id);
  // Read back so that the view shows what the store holds. The background sync may or may not have
  // recorded its result by now.
  BRIVEL_TRY(auto created, sources_->Get(ctx, source_id));
  return StoredView(created);
}

// There is no credential to save, so a plain Create is enough. No first sync is started either:
// the source has no address until something calls SyncSource, as the scheduler does for enabled
// sources.
Result<SourceView> Manager::CreateWanIP(const Context& ctx, std::string_view name,
                                        const wanip::Config& config, bool enabled) {
  const std::string trimmed_name = Trimmed(name);
  if (trimmed_name.empty()) return Fail(Validation("name is required"));
  BRIVEL_TRY(auto encoded, EncodeWanIPConfig(config));
  const Source source{.id = env_.NewID(),
                      .name = trimmed_name,
                      .type = std::string(repository::kSourceTypeWanIP),
                      .config = std::move(encoded),
                      .enabled = enabled};
  if (Status created = sources_->Create(ctx, source); !created) return Fail(created.error());
  return StoredView(source);
}

Result<repository::NodePage> Manager::ListNodes(const Context& ctx,
                                                const repository::NodeQuery& query) const {
  return nodes_->List(ctx, query);
}

Result<repository::InventoryNode> Manager::GetNode(const Context& ctx, std::string_view id) const {
  return nodes_->Get(ctx, id);
}

// One source whose view cannot be built fails the whole list. The scheduler reads its sources
// through this method, so in such a pass it syncs none of them.
Result<std::vector<SourceView>> Manager::List(const Context& ctx) const {
  BRIVEL_TRY(auto sources, sources_->List(ctx));
  std::vector<SourceView> views;
  views.reserve(sources.size());
  for (const Source& source : sources) {
    auto view = RuntimeView(ctx, source);
    if (!view) {
      return Fail(view.error().Wrap(fmt::format("read source {}", platform::Quote(source.id))));
    }
    views.push_back(std::move(*view));
  }
  return views;
}

Result<SourceView> Manager::Get(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto source, sources_->Get(ctx, id));
  return RuntimeView(ctx, source);
}

// Works on a copy of the stored row, so fields missing from the update keep their values. Without
// a new key only the row is written; with one, the credential and the row change together.
Result<SourceView> Manager::UpdateTailscale(const Context& ctx, std::string_view id,
                                            const TailscaleUpdate& update) {
  if (!update.name && !update.tailnet && !update.api_key && !update.enabled) {
    return Fail(Validation("source update must include at least one field"));
  }
  BRIVEL_TRY(auto current, sources_->Get(ctx, id));
  if (current.type != repository::kSourceTypeTailscale) {
    return Fail(Conflict("source is not a tailscale source"));
  }
  BRIVEL_TRY(auto stored_tailnet, PersistedTailnet(current));

  Source next = current;
  if (update.name) next.name = Trimmed(*update.name);
  if (update.enabled) next.enabled = *update.enabled;
  // The stored tailnet goes through the same normalization as a new one, so the config is
  // rewritten in normalized form either way.
  auto tailnet = tailscale::NormalizeTailnet(update.tailnet ? *update.tailnet : stored_tailnet);
  if (!tailnet) return Fail(Validation("invalid tailnet"));
  next.config = repository::EncodeTailscaleConfig(*tailnet);

  if (!update.api_key) {
    if (Status updated = sources_->Update(ctx, next); !updated) return Fail(updated.error());
    return StoredView(next);
  }
  const std::string_view trimmed_key = platform::TrimSpace(*update.api_key);
  if (trimmed_key.empty()) return Fail(Validation("tailscale API key must not be empty"));
  platform::Bytes key(trimmed_key.begin(), trimmed_key.end());
  platform::ZeroOnExit wipe(key);
  // A row that already has a credential keeps its ID, and the new key is saved under it. A new ID
  // is made only for a row without one.
  if (next.credential_id.empty()) next.credential_id = env_.NewID();
  Status stored = sources_->Transaction(ctx, [&](database::Transaction& tx) -> Status {
    if (Status saved = credentials_->Save(ctx, tx, next.credential_id, key); !saved) {
      return Fail(saved.error().Wrap("save source credential"));
    }
    return sources_->UpdateTx(ctx, &tx, next);
  });
  if (!stored) return Fail(stored.error());
  return StoredView(next);
}

Result<SourceView> Manager::UpdateWanIP(const Context& ctx, std::string_view id,
                                        const WanIPUpdate& update) {
  if (!update.name && !update.config && !update.enabled) {
    return Fail(Validation("source update must include at least one field"));
  }
  BRIVEL_TRY(auto current, sources_->Get(ctx, id));
  if (current.type != repository::kSourceTypeWanIP) {
    return Fail(Conflict("source is not a wan-ip source"));
  }
  auto config = PersistedWanIPConfig(current);
  if (!config) return Fail(config.error());

  Source next = current;
  if (update.name) {
    next.name = Trimmed(*update.name);
    if (next.name.empty()) return Fail(Validation("source name must not be empty"));
  }
  // A new config replaces the stored one as a whole; fields are not merged. Without one, the
  // stored config is checked and encoded again.
  if (update.config) config = *update.config;
  if (update.enabled) next.enabled = *update.enabled;
  BRIVEL_TRY(auto encoded, EncodeWanIPConfig(*config));
  next.config = std::move(encoded);
  if (Status updated = sources_->Update(ctx, next); !updated) return Fail(updated.error());
  return StoredView(next);
}

// Removes the source and, when no other source uses it, its credential. All steps share one
// transaction, so a failure on the way does not leave the source half deleted.
Status Manager::Delete(const Context& ctx, std::string_view id) {
  if (platform::TrimSpace(id).empty()) return Fail(Validation("source ID must not be empty"));
  return sources_->Transaction(ctx, [&](database::Transaction& tx) -> Status {
    // Must come before the cascade: once the row is gone, its credential ID can no longer be read.
    BRIVEL_TRY(auto source, sources_->GetTx(ctx, &tx, id));
    if (Status removed = sources_->DeleteCascadeTx(ctx, &tx, id); !removed) return removed;
    if (source.credential_id.empty()) return Ok();
    // Counted after the row is deleted, so this source is no longer included. A credential shared
    // by two sources gives 1 and stays; one used only here gives 0 and is deleted below.
    BRIVEL_TRY(auto references,
               sources_->CountCredentialReferencesTx(ctx, &tx, source.credential_id));
    if (references > 0) return Ok();
    return credentials_->DeleteTx(ctx, &tx, source.credential_id);
  });
}

// Tries the source without writing a snapshot or a sync result. It does not enter syncing_, so it
// can run beside a sync of the same source. Both types must be enabled; for Tailscale, AdapterFor
// makes that check.
Status Manager::TestSource(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto source, sources_->Get(ctx, id));
  if (source.type == repository::kSourceTypeWanIP) {
    if (!source.enabled) return Fail(Conflict("source is not enabled"));
    BRIVEL_TRY(auto config, PersistedWanIPConfig(source));
    auto prober = wanip::Prober::New(config, client_);
    if (!prober) return Fail(apperror::New(apperror::kValidation, prober.error()));
    auto probed = prober->Probe(ctx);
    if (!probed) {
      // A probe also fails when ctx ends. That error is passed on as it is, so a cancelled call is
      // not reported as a temporary failure of the probe.
      if (auto ended = ctx.Err()) return Fail(*ended);
      return Fail(apperror::New(apperror::kTemporary, probed.error()));
    }
    return Ok();
  }
  if (source.type == repository::kSourceTypeTailscale) {
    BRIVEL_TRY(auto adapter, AdapterFor(ctx, id));
    return (adapter)->TestConnection(ctx);
  }
  return Fail(Conflict(fmt::format("unsupported source type {}", platform::Quote(source.type))));
}

// The type and the enabled flag are checked before the credential is loaded, so a source that may
// not be used never has its key read here. The key bytes are wiped on return, and the factory sees
// only a view of them, so the adapter must hold its own copy of whatever it needs.
Result<std::unique_ptr<TailscaleAdapter>> Manager::AdapterFor(const Context& ctx,
                                                              std::string_view id) const {
  BRIVEL_TRY(auto source, sources_->Get(ctx, id));
  if (!source.enabled || source.type != repository::kSourceTypeTailscale) {
    return Fail(Conflict("source is not an enabled tailscale source"));
  }
  BRIVEL_TRY(auto tailnet, PersistedTailnet(source));
  BRIVEL_TRY(auto key, credentials_->Load(ctx, source.credential_id));
  platform::ZeroOnExit wipe(key);
  auto adapter = Factory()(tailnet, KeyText(key));
  if (!adapter) return Fail(adapter.error().Wrap("create tailscale source"));
  return adapter;
}

// A second call for an ID that is still syncing fails with a conflict at once and does not wait;
// the scheduler then counts that source as failed for the pass. syncing_mu_ covers the set and not
// the sync, so different sources can sync in parallel.
Status Manager::SyncSource(const Context& ctx, std::string_view id) {
  {
    std::lock_guard lock(syncing_mu_);
    if (!syncing_.emplace(id).second) return Fail(Conflict("source sync is already running"));
  }
  Status result = RunSync(ctx, id);
  {
    std::lock_guard lock(syncing_mu_);
    // The entry is still there, because only the call that inserted an ID removes it. That
    // matters, since erasing the end iterator is undefined.
    syncing_.erase(syncing_.find(id));
  }
  return result;
}

// Must be reached through SyncSource, which keeps two runs for one source apart. It reads the row
// to learn the type and then hands over to the sync function for that type, which gets a loader of
// its own, the stores it writes to and the place for its result.
Status Manager::RunSync(const Context& ctx, std::string_view id) {
  const platform::Logger logger = Log();
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  logger.Debug("source sync started", {{"source_id", id}, {"operation", kSyncOperation}});

  StoreSourceLoader loader(*sources_);
  StoreSyncResults results(*sources_);
  Status synced = [&]() -> Status {
    auto source = sources_->Get(ctx, id);
    if (!source) {
      // The load may have failed because ctx ended, so the result is recorded under a detached
      // context. An error from recording is ignored, and the caller gets the load failure, which
      // is the cause.
      Error failure = source.error().Wrap("load source");
      (void)results.RecordSyncResult(platform::Detached(ctx), id, failure);
      return Fail(failure);
    }
    if (source->type == repository::kSourceTypeWanIP) {
      StoreSnapshotWriter snapshots(*snapshots_);
      return SyncWanIPSource(ctx, id, &loader, &snapshots, &results, client_);
    }
    if (source->type == repository::kSourceTypeTailscale) {
      VaultCredentialLoader credentials(*credentials_);
      StoreNodeSnapshots nodes(*nodes_);
      return SyncTailscaleSource(ctx, id, &loader, &credentials, Factory(), &nodes, &results);
    }
    return Fail(Conflict(fmt::format("unsupported source type {}", platform::Quote(source->type))));
  }();

  if (synced) {
    logger.Debug("source sync succeeded",
                 {{"source_id", id}, {"operation", kSyncOperation}, {"duration_ms", elapsed_ms()}});
  } else {
    logger.Error("source sync failed", {{"source_id", id},
                                        {"operation", kSyncOperation},
                                        {"duration_ms", elapsed_ms()},
                                        {"error", synced.error()}});
  }
  return synced;
}

// Runs the first sync of a new source in its own thread. The lock is held from the check of
// stopped_ until the thread is in the list, so Shutdown either sees the thread and joins it or
// keeps it from starting.
void Manager::StartInitialSync(std::string id) {
  std::lock_guard lock(background_mu_);
  if (stopped_) return;
  // Threads whose sync has ended are joined here, so the list stays short.
  std::erase_if(threads_, [](BackgroundSync& sync) {
    // Setting done is the last thing the thread does, so once it is true the join returns almost
    // at once. Threads still at work are left in the list, since joining them would block the
    // caller.
    if (!sync.done->load()) return false;
    sync.thread.join();
    return true;
  });
  // Owned by both the thread and its list entry, so the flag stays valid whichever of them lets go
  // first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, id = std::move(id), done] {
    // Uses the manager's own context, because the one of the creating call may end as soon as that
    // call is answered. For the same reason a failure can only be logged here, next to the result
    // that RunSync has recorded or returned.
    if (Status synced = SyncSource(background_.first, id); !synced) {
      Log().Warn("initial source sync failed", {{"source_id", id}, {"error", synced.error()}});
    }
    done->store(true);
  });
  threads_.push_back({std::move(thread), std::move(done)});
}

// Stops new background syncs, cancels the running ones and waits for them. It may be called before
// the destructor, which calls it again and then finds no threads left to join.
void Manager::Shutdown() {
  std::vector<BackgroundSync> threads;
  {
    std::lock_guard lock(background_mu_);
    stopped_ = true;
    // Taken out under the lock but joined outside it, so a concurrent StartInitialSync sees
    // stopped_ at once and need not wait for the syncs to end.
    threads = std::move(threads_);
    threads_.clear();
  }
  // Comes before the joins, so that a sync in progress can end early and does not hold up the
  // shutdown for its full length.
  background_.second.Cancel();
  for (BackgroundSync& sync : threads) sync.thread.join();
}

// Uses only the row, with no store access, so it also serves right after a write.
// credential_configured says that the row names a credential, not that the key exists or works. A
// config that does not decode or an unknown type is an error, so no half-filled view is returned.
Result<SourceView> Manager::StoredView(const Source& source) const {
  SourceView view{.id = source.id,
                  .name = source.name,
                  .type = source.type,
                  .capabilities = Capabilities(source.type),
                  .enabled = source.enabled,
                  .credential_configured = !source.credential_id.empty(),
                  .last_sync_at = source.last_sync_at,
                  .last_sync_status = source.last_sync_status,
                  .last_error = source.last_error};
  if (source.type == repository::kSourceTypeWanIP) {
    auto config = wanip::DecodeConfig(source.config);
    if (!config) return Fail("invalid persisted wan-ip source config");
    view.config = std::move(*config);
  } else if (source.type == repository::kSourceTypeTailscale) {
    auto tailnet = PersistedTailnet(source);
    if (!tailnet) return Fail(tailnet.error());
    view.tailnet = std::move(*tailnet);
  } else {
    return Fail(fmt::format("unsupported source type {}", platform::Quote(source.type)));
  }
  return view;
}

// Starts from StoredView and adds live data by type: the last captured address for WAN IP, the
// number of active nodes for Tailscale. List and Get use it, while the create and update methods
// answer with the stored view.
Result<SourceView> Manager::RuntimeView(const Context& ctx, const Source& source) const {
  auto view = StoredView(source);
  if (!view) return view;
  if (source.type == repository::kSourceTypeWanIP) {
    auto snapshot = snapshots_->Get(ctx, source.id);
    // A missing snapshot is normal for a source that has not captured an address yet: the view is
    // returned without public_address. Other errors fail the call, so a store problem does not
    // look like a missing address.
    if (snapshot) {
      view->public_address = PublicAddressSummary{
          .ipv4 = snapshot->ipv4, .ipv6 = snapshot->ipv6, .captured_at = *snapshot->captured_at};
    } else if (!apperror::IsKind(snapshot.error(), apperror::kNotFound)) {
      return Fail(snapshot.error().Wrap(
          fmt::format("read source {} public address", platform::Quote(source.id))));
    }
  } else if (source.last_sync_at && source.last_sync_status == repository::kSyncSucceeded) {
    // StoredView has already rejected other types, so this branch is reached for Tailscale only.
    // The count is read only when the last sync succeeded; after a failed sync, or before the
    // first one, node_count is left as StoredView made it.
    auto count = nodes_->CountActiveBySource(ctx, source.id);
    if (!count) {
      return Fail(
          count.error().Wrap(fmt::format("count source {} nodes", platform::Quote(source.id))));
    }
    view->node_count = *count;
  }
  return view;
}

}  // namespace brivel::source
