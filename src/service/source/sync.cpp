/*
 * Runs one sync of a source in fixed stages: load and check the source row, fetch its data from
 * outside, write that data, then record the outcome. The two source kinds share the recording step
 * but differ in the middle: a wan-ip sync finishes here on its own, while a tailscale sync
 * decrypts a key, builds an adapter and passes it to the generic node sync. Data is written before
 * success is recorded, so a recorded success means the write went through. The code holds no state
 * between calls; keeping two syncs of one source apart is the caller's job.
 */
#include "service/source/sync.hpp"

#include <utility>

#include "apperror/apperror.hpp"
#include "platform/core/try.hpp"
#include "upstream/tailscale/tailscale.hpp"
#include "upstream/wanip/prober.hpp"

namespace brivel::source {

namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using repository::Source;

// Records `failure` as the source's last sync; a failing record joins the
// two, headed by `context` when there is one. The record is written even when `ctx` has ended
// (a cancelled sync is recorded as such).
Error RecordFailure(const Context& ctx, SyncResultStore* results, std::string_view id,
                    Error failure, std::string_view context) {
  // The bare failure is stored, without the context the caller adds afterwards. Detaching from ctx
  // matters most for a cancelled sync, whose own context might make this write fail too.
  Status recorded = results->RecordSyncResult(platform::Detached(ctx), id, failure);
  if (recorded) return failure;
  Error both = Error::Join({std::move(failure), recorded.error().Wrap("record source failure")});
  return context.empty() ? both : both.Wrap(context);
}

// The view borrows the key's bytes, so it must not be used once the buffer is wiped or freed.
std::string_view KeyText(const platform::Bytes& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

class TailscaleSourceAdapter final : public TailscaleAdapter {
 public:
  explicit TailscaleSourceAdapter(std::unique_ptr<tailscale::Source> source)
      : source_(std::move(source)) {}
  Status TestConnection(const Context& ctx) override { return source_->TestConnection(ctx); }
  Result<std::vector<node::Node>> ListNodes(const Context& ctx) override {
    return source_->ListNodes(ctx);
  }

 private:
  std::unique_ptr<tailscale::Source> source_;
};

}  // namespace

TailscaleAdapterFactory NewTailscaleAdapterFactory(std::string api_base,
                                                   std::shared_ptr<platform::HttpClient> client) {
  if (api_base.empty()) api_base = tailscale::kDefaultApiBase;
  // The base URL and client are held by value, so the factory can outlive this call and be called
  // repeatedly; each adapter gets its own reference to the client.
  return [api_base = std::move(api_base), client = std::move(client)](
             std::string_view tailnet,
             std::string_view api_key) -> Result<std::unique_ptr<TailscaleAdapter>> {
    BRIVEL_TRY(auto source, tailscale::Source::New(api_base, tailnet, api_key, client));
    return std::unique_ptr<TailscaleAdapter>(
        std::make_unique<TailscaleSourceAdapter>(std::move(source)));
  };
}

Status SyncWanIPSource(const Context& ctx, std::string_view id, SourceLoader* loader,
                       PublicAddressSnapshotWriter* snapshots, SyncResultStore* results,
                       std::shared_ptr<platform::HttpClient> client) {
  // Returned without a record, since the result store may be the missing one.
  if (loader == nullptr || snapshots == nullptr || results == nullptr) {
    return Fail("wan-ip sync dependencies are missing");
  }
  const auto fail = [&](Error err) {
    return Fail(RecordFailure(ctx, results, id, std::move(err), "wan-ip source sync"));
  };
  auto source = loader->Get(ctx, id);
  if (!source) return fail(source.error().Wrap("load source"));
  if (!source->enabled || source->type != repository::kSourceTypeWanIP) {
    return fail(apperror::New(apperror::kConflict, "source is not an enabled wan-ip source"));
  }
  // Decoding comes after the type check, as the stored config is only read as wan-ip settings for
  // that type.
  auto config = wanip::DecodeConfig(source->config);
  if (!config) {
    return fail(
        apperror::New(apperror::kValidation, config.error().Wrap("decode wan-ip source config")));
  }
  auto prober = wanip::Prober::New(*config, std::move(client));
  if (!prober) {
    return fail(apperror::New(apperror::kValidation, prober.error().Wrap("create wan-ip prober")));
  }
  auto probed = prober->Probe(ctx);
  if (!probed) {
    // Checked first because a cancelled probe also fails; without this line a cancellation would
    // be reported as a temporary upstream error.
    if (auto ended = ctx.Err()) return fail(*ended);
    return fail(apperror::New(apperror::kTemporary, probed.error().Wrap("probe public IP")));
  }
  const repository::PublicAddressSnapshot snapshot{
      .source_id = std::string(id), .ipv4 = probed->ipv4, .ipv6 = probed->ipv6};
  if (Status written = snapshots->Upsert(ctx, snapshot); !written) {
    return fail(written.error().Wrap("persist public address snapshot"));
  }
  // If only this write fails, the new snapshot stays stored and the error goes straight back, with
  // no second attempt through the store that just failed.
  if (Status recorded = results->RecordSyncResult(ctx, id, std::nullopt); !recorded) {
    return Fail(recorded.error().Wrap("record wan-ip source success"));
  }
  return Ok();
}

Status SyncTailscaleSource(const Context& ctx, std::string_view id, SourceLoader* loader,
                           CredentialLoader* credentials, const TailscaleAdapterFactory& factory,
                           NodeSnapshotStore* nodes, SyncResultStore* results) {
  if (loader == nullptr || credentials == nullptr || !factory || nodes == nullptr ||
      results == nullptr) {
    return Fail("source sync dependencies are missing");
  }
  const auto fail = [&](Error err) {
    return Fail(RecordFailure(ctx, results, id, std::move(err), "source sync"));
  };
  auto source = loader->Get(ctx, id);
  if (!source) return fail(source.error().Wrap("load source"));
  if (!source->enabled || source->type != repository::kSourceTypeTailscale) {
    return fail(apperror::New(apperror::kConflict, "source is not an enabled tailscale source"));
  }
  auto tailnet = repository::DecodeTailscaleConfig(source->config);
  if (!tailnet) return fail(tailnet.error().Wrap("decode source config"));
  auto key = credentials->Load(ctx, source->credential_id);
  if (!key) return fail(key.error().Wrap("load source credential"));
  // Declared after the key and before the adapter, so on every return the adapter is destroyed
  // first, then the bytes are zeroed, then the buffer is freed.
  platform::ZeroOnExit wipe(*key);
  auto adapter = factory(*tailnet, KeyText(*key));
  if (!adapter) return fail(adapter.error().Wrap("create tailscale source"));
  return Sync(ctx, id, adapter->get(), nodes, results);
}

Status Sync(const Context& ctx, std::string_view id, NodeLister* lister, NodeSnapshotStore* nodes,
            SyncResultStore* results) {
  // With no ID there is no source to record the failure on, so it is only returned.
  if (id.empty()) return Fail("source ID must not be empty");
  if (lister == nullptr || nodes == nullptr || results == nullptr) {
    return Fail("source sync dependencies are missing");
  }
  auto listed = lister->ListNodes(ctx);
  // Returning here leaves the nodes of the previous sync in place. A listing that succeeds with no
  // devices does go on, and stores an empty set.
  if (!listed) {
    return Fail(RecordFailure(ctx, results, id, listed.error(), "").Wrap("list source nodes"));
  }
  if (Status stored = nodes->UpsertSnapshot(ctx, id, *listed); !stored) {
    return Fail(
        RecordFailure(ctx, results, id, stored.error(), "").Wrap("persist source snapshot"));
  }
  if (Status recorded = results->RecordSyncResult(ctx, id, std::nullopt); !recorded) {
    return Fail(recorded.error().Wrap("record source success"));
  }
  return Ok();
}

}  // namespace brivel::source
