/*
 * Joins what a zone's DNS provider holds now with the zone's managed records into one ActualState.
 * The zone is read first, because its enabled flag, provider id and name steer the later steps. An
 * error at any step ends the load, so a caller never gets a half-filled state.
 */
#include "service/loader/loader.hpp"

#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/try.hpp"

namespace brivel::dnsrecord::loader {

using platform::Context;
using platform::Fail;
using platform::Result;

Result<std::shared_ptr<Loader>> Loader::New(
    std::shared_ptr<provider::factory::ProviderFactory> adapters,
    std::shared_ptr<repository::ManagedRecordStore> records,
    std::shared_ptr<repository::ZoneGetter> zones) {
  // Refused here so that LoadZone can use the three pointers without null checks.
  if (!adapters || !records || !zones) {
    return Fail("actual state loader dependencies are missing");
  }
  return std::shared_ptr<Loader>(
      new Loader(std::move(adapters), std::move(records), std::move(zones)));
}

Result<ActualState> Loader::LoadZone(const Context& ctx, std::string_view zone_id) {
  BRIVEL_TRY(auto zone, zones_->Get(ctx, zone_id));
  if (!zone.enabled) return Fail(apperror::New(apperror::kConflict, "DNS zone is not enabled"));
  BRIVEL_TRY(auto made, adapters_->Provider(ctx, zone.provider_id));
  // Shared: the state keeps the provider's TTL rule for the planner.
  const std::shared_ptr<provider::Provider> adapter = std::move(made);
  auto listed = adapter->ListRecords(ctx, zone.name);
  if (!listed) {
    return Fail(listed.error().Wrap(
        fmt::format("load provider records for DNS zone {}", platform::Quote(zone.name))));
  }
  BRIVEL_TRY(auto managed, records_->ListByZone(ctx, zone.id));
  auto state = BuildActualState(zone.id, std::move(*listed), std::move(managed));
  if (!state) return state;
  // The pointer is captured by value, because this function may be called long after LoadZone has
  // returned and its local adapter is gone.
  state->effective_ttl = [adapter](std::int64_t ttl) { return adapter->EffectiveTTL(ttl); };
  return state;
}

}  // namespace brivel::dnsrecord::loader
