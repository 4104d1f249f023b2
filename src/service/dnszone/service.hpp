// The zone manager: creates, lists, reads, changes and deletes the DNS zones
// that bind a zone name to a provider account. A zone is checked against the
// live provider (its records must be listable) before it is stored and
// before a disabled zone is enabled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dnszone/dnszone.hpp"
#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"
#include "platform/log/log.hpp"
#include "service/factory/factory.hpp"
#include "store/repository/zone_store.hpp"

namespace brivel::dnszone::service {

// A zone as the endpoints show it.
struct View {
  std::string id{};
  std::string provider_id{};
  std::string name{};
  std::string record_prefix{};
  std::int64_t default_ttl = 0;
  bool enabled = false;

  bool operator==(const View&) const = default;
};

View ViewOf(const Zone& zone);

// What Update may change; an absent member stays as it is.
struct UpdateRequest {
  std::optional<std::string> record_prefix{};
  std::optional<std::int64_t> default_ttl{};
  std::optional<bool> enabled{};
};

class Manager {
 public:
  // Fails, without a kind, when the zone store is missing. New zones take
  // their IDs from `env`, and renamed records their update time. With a
  // default logger nothing is logged.
  static platform::Result<std::shared_ptr<Manager>> New(
      std::shared_ptr<provider::factory::ProviderFactory> factory,
      std::shared_ptr<repository::ZoneStore> zones, const platform::Env& env,
      platform::Logger logger = {});

  // Normalises and validates the zone (kind validation), verifies it against
  // the provider (enabled or not) and stores it.
  platform::Result<View> Create(const platform::Context& ctx, std::string_view provider_id,
                                std::string_view zone_name, std::string_view record_prefix,
                                std::int64_t default_ttl, bool enabled) const;

  // Every zone, ordered by zone name, then ID.
  platform::Result<std::vector<View>> List(const platform::Context& ctx) const;

  // One zone; kind not_found when there is none with `id`.
  platform::Result<View> Get(const platform::Context& ctx, std::string_view id) const;

  // Changes prefix, default TTL and enabled flag; a zone that goes from
  // disabled to enabled is verified first.
  platform::Result<View> Update(const platform::Context& ctx, std::string_view id,
                                const UpdateRequest& request) const;

  // Deletes the zone (with its finished reconcile history); kind conflict
  // while owners, managed records or unfinished mutations refer to it.
  platform::Status Delete(const platform::Context& ctx, std::string_view id) const;

 private:
  Manager(std::shared_ptr<provider::factory::ProviderFactory> factory,
          std::shared_ptr<repository::ZoneStore> zones, const platform::Env& env,
          platform::Logger logger)
      : factory_(std::move(factory)),
        zones_(std::move(zones)),
        env_(env),
        logger_(std::move(logger)) {}

  // The provider's adapter must list the zone's records.
  platform::Status Verify(const platform::Context& ctx, std::string_view operation,
                          const Zone& zone) const;

  std::shared_ptr<provider::factory::ProviderFactory> factory_;
  std::shared_ptr<repository::ZoneStore> zones_;
  const platform::Env env_;
  platform::Logger logger_;
};

}  // namespace brivel::dnszone::service
