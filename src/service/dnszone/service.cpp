/*
 * Guards zone writes with a fixed sequence: normalise the input, validate the result, probe the
 * provider where the change calls for it, and only then touch the store. A failure at one step
 * returns at once, so nothing is written for a zone that was refused. Reads map stored zones to
 * views, and the writes return a view of the very zone that they handed to the store. The methods
 * change no state of the manager.
 */
#include "service/dnszone/service.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/try.hpp"

namespace brivel::dnszone::service {

namespace {

using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// Uses the monotonic clock, so a change of the system time can't distort a duration. The cast cuts
// off fractions: 1.9 ms is reported as 1.
std::int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Marks an error as the caller's bad input. Only failures of Normalize and Validate go through
// here; store and provider errors keep the kind they came with.
platform::Error Validation(const platform::Error& cause) {
  return apperror::New(apperror::kValidation, cause);
}

}  // namespace

View ViewOf(const Zone& zone) {
  return View{.id = zone.id,
              .provider_id = zone.provider_id,
              .name = zone.name,
              .record_prefix = zone.record_prefix,
              .default_ttl = zone.default_ttl,
              .enabled = zone.enabled};
}

Result<std::shared_ptr<Manager>> Manager::New(
    std::shared_ptr<provider::factory::ProviderFactory> factory,
    std::shared_ptr<repository::ZoneStore> zones, const platform::Env& env,
    platform::Logger logger) {
  // Only the store is checked. A null factory is accepted here and reported by Verify, so listing,
  // reading, deleting and updates that don't enable a zone work without one.
  if (!zones) return Fail("DNS zone manager dependencies are missing");
  return std::shared_ptr<Manager>(
      new Manager(std::move(factory), std::move(zones), env, std::move(logger)));
}

// Success means that the listing call succeeded; the records themselves are only counted for the
// log, so a zone with no records passes.
Status Manager::Verify(const Context& ctx, std::string_view operation, const Zone& zone) const {
  const auto start = std::chrono::steady_clock::now();
  logger_.Debug(
      "DNS zone verification started",
      {{"operation", operation}, {"provider_id", zone.provider_id}, {"zone_name", zone.name}});
  // Every failure below leaves through this lambda, which logs the bare cause and returns it
  // wrapped with the quoted zone name.
  const auto fail = [&](const platform::Error& err) -> Status {
    logger_.Error("DNS zone verification failed", {{"operation", operation},
                                                   {"provider_id", zone.provider_id},
                                                   {"zone_name", zone.name},
                                                   {"duration_ms", ElapsedMs(start)},
                                                   {"error", err}});
    return Fail(err.Wrap(fmt::format("verify DNS zone {}", platform::Quote(zone.name))));
  };
  if (!factory_) return fail(platform::Error("DNS provider factory is not configured"));
  auto adapter = factory_->Provider(ctx, zone.provider_id);
  if (!adapter) return fail(adapter.error());
  auto records = (*adapter)->ListRecords(ctx, zone.name);
  if (!records) return fail(records.error());
  logger_.Debug("DNS zone verification succeeded", {{"operation", operation},
                                                    {"provider_id", zone.provider_id},
                                                    {"zone_name", zone.name},
                                                    {"record_count", records->size()},
                                                    {"duration_ms", ElapsedMs(start)}});
  return Ok();
}

Result<View> Manager::Create(const Context& ctx, std::string_view provider_id,
                             std::string_view zone_name, std::string_view record_prefix,
                             std::int64_t default_ttl, bool enabled) const {
  // The ID is drawn before any check, so a refused request uses one up.
  auto normalized = Normalize(Zone{.id = env_.NewID(),
                                   .provider_id = std::string(provider_id),
                                   .name = std::string(zone_name),
                                   .record_prefix = std::string(record_prefix),
                                   .default_ttl = default_ttl,
                                   .enabled = enabled});
  if (!normalized) return Fail(Validation(normalized.error()));
  if (Status st = normalized->Validate(); !st) return Fail(Validation(st.error()));
  // Probing comes before storing, so an unreachable zone leaves no row behind.
  if (Status st = Verify(ctx, "zone.create", *normalized); !st) return Fail(st.error());
  if (Status st = zones_->Create(ctx, *normalized); !st) return Fail(st.error());
  return ViewOf(*normalized);
}

Result<std::vector<View>> Manager::List(const Context& ctx) const {
  BRIVEL_TRY(auto zones, zones_->List(ctx));
  std::vector<View> views;
  views.reserve(zones.size());
  for (const Zone& zone : zones) views.push_back(ViewOf(zone));
  return views;
}

Result<View> Manager::Get(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto zone, zones_->Get(ctx, id));
  return ViewOf(zone);
}

Result<View> Manager::Update(const Context& ctx, std::string_view id,
                             const UpdateRequest& request) const {
  // Tests presence, not value: a request holding only enabled = false counts as a change and
  // passes.
  if (!request.record_prefix && !request.default_ttl && !request.enabled) {
    return Fail(
        apperror::New(apperror::kValidation, "DNS zone update must include at least one field"));
  }
  BRIVEL_TRY(auto zone, zones_->Get(ctx, id));
  // Must be taken before the request is applied, since zone.enabled is overwritten below.
  const bool was_enabled = zone.enabled;
  if (request.record_prefix) {
    // Normalises a copy and takes back only the prefix, so that changing it can't alter the other
    // stored fields as a side effect.
    Zone with_prefix = zone;
    with_prefix.record_prefix = *request.record_prefix;
    auto normalized = Normalize(std::move(with_prefix));
    if (!normalized) return Fail(Validation(normalized.error()));
    zone.record_prefix = normalized->record_prefix;
  }
  if (request.default_ttl) zone.default_ttl = *request.default_ttl;
  if (request.enabled) zone.enabled = *request.enabled;
  // Checks the whole zone after all changes are merged, so fields the request left alone must be
  // valid too.
  if (Status st = zone.Validate(); !st) return Fail(Validation(st.error()));
  // Only the step from disabled to enabled contacts the provider. A new TTL on a zone that is
  // already enabled, or any change that leaves it disabled, is stored without a probe.
  if (!was_enabled && zone.enabled) {
    if (Status st = Verify(ctx, "zone.enable", zone); !st) return Fail(st.error());
  }
  if (Status st = zones_->Update(ctx, zone, env_.Now()); !st) return Fail(st.error());
  return ViewOf(zone);
}

Status Manager::Delete(const Context& ctx, std::string_view id) const {
  // An ID of " z1 " deletes z1, and one of blanks alone is refused before the store is asked. Get
  // and Update pass the ID on as given.
  const std::string_view trimmed = platform::TrimSpace(id);
  if (trimmed.empty()) {
    return Fail(apperror::New(apperror::kValidation, "DNS zone ID must not be empty"));
  }
  return zones_->Delete(ctx, trimmed);
}

}  // namespace brivel::dnszone::service
