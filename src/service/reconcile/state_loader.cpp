/*
 * Fetches plans, zones, provider adapters and current records, going back to the collaborators on
 * each call because nothing is cached here. Records builds on Adapter, and the zone passed in
 * decides which provider is asked. Zone, Adapter and Records share Wrapped, so the caller's
 * purpose ends up in their error texts.
 */
#include "service/reconcile/state_loader.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/core/quote.hpp"

namespace brivel::reconcile {

namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;

// Adds context only when there is a purpose: "load DNS records" with the purpose "cleanup" passes
// "load DNS records for cleanup" to Wrap.
Error Wrapped(const Error& err, std::string_view what, std::string_view purpose) {
  if (purpose.empty()) return err;
  return err.Wrap(fmt::format("{} for {}", what, purpose));
}

}  // namespace

Result<std::vector<ZonePreview>> StateLoader::Plans(
    const Context& ctx, const std::optional<dnsrecord::OwnerRef>& owner) const {
  auto plans = preview_.Preview(ctx);
  if (!plans) return Fail(plans.error());
  // The full preview is loaded first and filtered afterwards, so naming an owner does not shorten
  // the load.
  if (owner) return PreviewForOwner(*plans, *owner);
  return std::move(*plans);
}

Result<dnszone::Zone> StateLoader::Zone(const Context& ctx, std::string_view zone_id,
                                        std::string_view purpose) const {
  auto zone = zones_.Get(ctx, zone_id);
  if (!zone) {
    return Fail(
        Wrapped(zone.error(), fmt::format("load DNS zone {}", platform::Quote(zone_id)), purpose));
  }
  return std::move(*zone);
}

Result<std::unique_ptr<provider::Provider>> StateLoader::Adapter(const Context& ctx,
                                                                 const dnszone::Zone& zone,
                                                                 std::string_view purpose) const {
  auto adapter = adapters_.Provider(ctx, zone.provider_id);
  if (!adapter) return Fail(Wrapped(adapter.error(), "load DNS provider", purpose));
  return std::move(*adapter);
}

Result<ProviderState> StateLoader::Records(const Context& ctx, const dnszone::Zone& zone,
                                           std::string_view purpose) const {
  auto adapter = Adapter(ctx, zone, purpose);
  // Adapter has already added the purpose, so wrapping here would name it twice.
  if (!adapter) return Fail(adapter.error());
  auto records = (*adapter)->ListRecords(ctx, zone.name);
  if (!records) return Fail(Wrapped(records.error(), "load DNS records", purpose));
  return ProviderState{std::move(*adapter), std::move(*records)};
}

}  // namespace brivel::reconcile
