// The source manager: creates, reads, updates, tests, deletes and syncs the
// sources of addresses. API keys live in the credential vault, rows in the
// source store; a sync writes the public-address snapshot ("wan-ip") or the
// node set ("tailscale") and records its outcome on the source.
//
// One source never syncs twice at the same time: a second SyncSource of a
// source whose sync is running fails at once with kind conflict. Creating an
// enabled Tailscale source stores it and answers at once; its first sync runs
// in the background under the manager's own context, which Shutdown cancels
// before it waits for every background sync to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "domain/wanip/config.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/netaddr.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/log/log.hpp"
#include "service/source/sync.hpp"
#include "store/credential/credential.hpp"
#include "store/repository/node_store.hpp"
#include "store/repository/public_address_store.hpp"
#include "store/repository/source_store.hpp"

namespace brivel::source {

// What a source offers, by type.
inline constexpr std::string_view kCapabilityPublicAddress = "public_address";  // "wan-ip"
inline constexpr std::string_view kCapabilityNodeInventory = "node_inventory";  // "tailscale"

struct PublicAddressSummary {
  std::optional<platform::IpAddress> ipv4{};
  std::optional<platform::IpAddress> ipv6{};
  platform::Time captured_at{};

  bool operator==(const PublicAddressSummary&) const = default;
};

// A source as the API shows it. The secret is never part of it.
struct SourceView {
  std::string id{};
  std::string name{};
  std::string type{};
  std::vector<std::string> capabilities{};
  std::string tailnet{};                  // "tailscale" only
  std::optional<wanip::Config> config{};  // "wan-ip" only, as stored
  bool enabled = false;
  bool credential_configured = false;
  std::optional<platform::Time> last_sync_at{};  // absent until the first recorded sync
  std::string last_sync_status{};
  std::string last_error{};
  // Runtime details (Get and List only).
  std::optional<PublicAddressSummary> public_address{};
  std::optional<std::int64_t> node_count{};

  bool operator==(const SourceView&) const = default;
};

// Fields of an update; absent ones stay as they are.
struct TailscaleUpdate {
  std::optional<std::string> name{};
  std::optional<std::string> tailnet{};
  std::optional<std::string> api_key{};  // the caller wipes its own copy
  std::optional<bool> enabled{};
};

struct WanIPUpdate {
  std::optional<std::string> name{};
  std::optional<wanip::Config> config{};
  std::optional<bool> enabled{};
};

class Manager {
 public:
  // Fails, without a kind, when any store is missing.
  // Without a client, a libcurl client with a 15-second overall time-out is
  // used. Tailscale sources talk to `tailscale_api_base` (Tailscale's public
  // API when empty) through the client. New sources and credentials take
  // their IDs from `env`.
  static platform::Result<std::shared_ptr<Manager>> New(
      std::shared_ptr<repository::SourceStore> sources,
      std::shared_ptr<credential::Store> credentials, std::shared_ptr<repository::NodeStore> nodes,
      std::shared_ptr<repository::PublicAddressSnapshotStore> snapshots,
      std::shared_ptr<platform::HttpClient> client, const platform::Env& env,
      std::string tailscale_api_base = {}, platform::Logger logger = {});

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Shuts down (see Shutdown).
  ~Manager();

  // Replaces how Tailscale adapters are made (tests of the manager alone).
  void SetTailscaleFactory(TailscaleAdapterFactory factory);

  // Checks the API key against the Tailscale API, then stores the key and
  // the source in one transaction; an enabled source's first sync starts in
  // the background. Returns the view of the new source.
  platform::Result<SourceView> CreateTailscale(const platform::Context& ctx, std::string_view name,
                                               std::string_view tailnet, std::string_view api_key,
                                               bool enabled);
  // Stores a "wan-ip" source with its configuration as entered (URLs
  // trimmed); no first sync is started.
  platform::Result<SourceView> CreateWanIP(const platform::Context& ctx, std::string_view name,
                                           const wanip::Config& config, bool enabled);

  // The node inventory the sources produced: one page, and one node.
  platform::Result<repository::NodePage> ListNodes(const platform::Context& ctx,
                                                   const repository::NodeQuery& query) const;
  platform::Result<repository::InventoryNode> GetNode(const platform::Context& ctx,
                                                      std::string_view id) const;

  // Every source, by name, with runtime details.
  platform::Result<std::vector<SourceView>> List(const platform::Context& ctx) const;
  // One source with runtime details.
  platform::Result<SourceView> Get(const platform::Context& ctx, std::string_view id) const;

  platform::Result<SourceView> UpdateTailscale(const platform::Context& ctx, std::string_view id,
                                               const TailscaleUpdate& update);
  platform::Result<SourceView> UpdateWanIP(const platform::Context& ctx, std::string_view id,
                                           const WanIPUpdate& update);

  // Removes the source with everything that hangs off it, and its credential
  // when no other source uses it, in one transaction. DNS providers are not
  // called.
  platform::Status Delete(const platform::Context& ctx, std::string_view id);

  // Checks that the source works (one probe, or one device listing) without
  // storing anything.
  platform::Status TestSource(const platform::Context& ctx, std::string_view id) const;

  // One synchronisation, logged when it starts and when it succeeds (at
  // DEBUG) or fails (at ERROR), and recorded on the source.
  platform::Status SyncSource(const platform::Context& ctx, std::string_view id);

  // Cancels the background syncs and waits until each has ended. Later
  // creations start none. Idempotent.
  void Shutdown();

 private:
  Manager(std::shared_ptr<repository::SourceStore> sources,
          std::shared_ptr<credential::Store> credentials,
          std::shared_ptr<repository::NodeStore> nodes,
          std::shared_ptr<repository::PublicAddressSnapshotStore> snapshots,
          std::shared_ptr<platform::HttpClient> client, const platform::Env& env,
          TailscaleAdapterFactory factory, platform::Logger logger);

  platform::Result<SourceView> StoredView(const repository::Source& source) const;
  platform::Result<SourceView> RuntimeView(const platform::Context& ctx,
                                           const repository::Source& source) const;
  platform::Result<std::unique_ptr<TailscaleAdapter>> AdapterFor(const platform::Context& ctx,
                                                                 std::string_view id) const;
  platform::Status RunSync(const platform::Context& ctx, std::string_view id);
  // Starts the first sync of a new source on its own thread.
  void StartInitialSync(std::string id);
  [[nodiscard]] TailscaleAdapterFactory Factory() const;
  [[nodiscard]] platform::Logger Log() const;

  const std::shared_ptr<repository::SourceStore> sources_;
  const std::shared_ptr<credential::Store> credentials_;
  const std::shared_ptr<repository::NodeStore> nodes_;
  const std::shared_ptr<repository::PublicAddressSnapshotStore> snapshots_;
  const std::shared_ptr<platform::HttpClient> client_;
  const platform::Env env_;

  const platform::Logger logger_;
  mutable std::mutex settings_mu_;  // guards factory_
  TailscaleAdapterFactory factory_;

  std::mutex syncing_mu_;  // guards syncing_
  std::set<std::string, std::less<>> syncing_;

  // Background syncs outlive the request that started them: they run under
  // this context, cancelled only by Shutdown.
  const std::pair<platform::Context, platform::CancelHandle> background_;
  std::mutex background_mu_;  // guards threads_ and stopped_
  struct BackgroundSync {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<BackgroundSync> threads_;
  bool stopped_ = false;
};

}  // namespace brivel::source
