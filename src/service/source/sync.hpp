// One synchronisation of one source, written against narrow interfaces so
// that each step can be driven by the stores or by test doubles:
//   - SyncWanIPSource probes the public address and writes the snapshot;
//   - SyncTailscaleSource builds the device-list adapter and hands over to
//   - Sync, which replaces the source's node set with the listed nodes.
// Every failure after the collaborator check is recorded on the source as
// its last sync failure; success is recorded too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "domain/node/node.hpp"
#include "platform/core/context.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/error.hpp"
#include "platform/httpclient/http_client.hpp"
#include "store/repository/public_address_store.hpp"
#include "store/repository/source_store.hpp"

namespace brivel::source {

class SourceLoader {
 public:
  virtual ~SourceLoader() = default;
  virtual platform::Result<repository::Source> Get(const platform::Context& ctx,
                                                   std::string_view id) = 0;
};

class CredentialLoader {
 public:
  virtual ~CredentialLoader() = default;
  // The decrypted secret; the caller wipes it.
  virtual platform::Result<platform::Bytes> Load(const platform::Context& ctx,
                                                 std::string_view id) = 0;
};

class SyncResultStore {
 public:
  virtual ~SyncResultStore() = default;
  virtual platform::Status RecordSyncResult(const platform::Context& ctx, std::string_view id,
                                            const std::optional<platform::Error>& failure) = 0;
};

class PublicAddressSnapshotWriter {
 public:
  virtual ~PublicAddressSnapshotWriter() = default;
  virtual platform::Status Upsert(const platform::Context& ctx,
                                  const repository::PublicAddressSnapshot& snapshot) = 0;
};

class NodeSnapshotStore {
 public:
  virtual ~NodeSnapshotStore() = default;
  virtual platform::Status UpsertSnapshot(const platform::Context& ctx, std::string_view source_id,
                                          std::span<const node::Node> nodes) = 0;
};

class NodeLister {
 public:
  virtual ~NodeLister() = default;
  virtual platform::Result<std::vector<node::Node>> ListNodes(const platform::Context& ctx) = 0;
};

// The device-list adapter of one "tailscale" source.
class TailscaleAdapter : public NodeLister {
 public:
  virtual platform::Status TestConnection(const platform::Context& ctx) = 0;
};

// Makes the adapter for a tailnet and its API key (the key is copied; the
// caller wipes its own buffer).
using TailscaleAdapterFactory = std::function<platform::Result<std::unique_ptr<TailscaleAdapter>>(
    std::string_view tailnet, std::string_view api_key)>;

// Adapters of the Tailscale device source on `api_base` (Tailscale's public
// API when empty), sending through `client`.
TailscaleAdapterFactory NewTailscaleAdapterFactory(std::string api_base,
                                                   std::shared_ptr<platform::HttpClient> client);

// Probes the public address of an enabled "wan-ip" source and writes its
// snapshot (also when nothing changed). Without a client the prober uses its
// own. A cancelled `ctx` returns (and records) its own error; other probe
// failures are kind temporary and carry the prober's error as cause.
platform::Status SyncWanIPSource(const platform::Context& ctx, std::string_view id,
                                 SourceLoader* loader, PublicAddressSnapshotWriter* snapshots,
                                 SyncResultStore* results,
                                 std::shared_ptr<platform::HttpClient> client);

// Lists the devices of an enabled "tailscale" source with its stored key and
// replaces its nodes.
platform::Status SyncTailscaleSource(const platform::Context& ctx, std::string_view id,
                                     SourceLoader* loader, CredentialLoader* credentials,
                                     const TailscaleAdapterFactory& factory,
                                     NodeSnapshotStore* nodes, SyncResultStore* results);

// Lists the nodes and stores them as the source's whole node set.
platform::Status Sync(const platform::Context& ctx, std::string_view id, NodeLister* lister,
                      NodeSnapshotStore* nodes, SyncResultStore* results);

}  // namespace brivel::source
