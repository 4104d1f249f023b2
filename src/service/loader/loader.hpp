// The actual state of one zone: what the zone's provider holds, joined with
// the zone's managed records.
#pragma once

#include <memory>
#include <string_view>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "service/factory/factory.hpp"
#include "service/reconcile/preview.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/zone_store.hpp"

namespace brivel::dnsrecord::loader {

class Loader final : public reconcile::ActualStateLoader {
 public:
  // Fails, without a kind, when any collaborator is missing.
  static platform::Result<std::shared_ptr<Loader>> New(
      std::shared_ptr<provider::factory::ProviderFactory> adapters,
      std::shared_ptr<repository::ManagedRecordStore> records,
      std::shared_ptr<repository::ZoneGetter> zones);

  // Reads the zone (errors unchanged; a disabled zone is kind conflict and
  // no provider is asked), lists the records of the zone's apex name at its
  // provider (a failure is wrapped in a text that quotes the zone name),
  // reads the zone's managed records and joins the two.
  platform::Result<ActualState> LoadZone(const platform::Context& ctx,
                                         std::string_view zone_id) override;

 private:
  Loader(std::shared_ptr<provider::factory::ProviderFactory> adapters,
         std::shared_ptr<repository::ManagedRecordStore> records,
         std::shared_ptr<repository::ZoneGetter> zones)
      : adapters_(std::move(adapters)), records_(std::move(records)), zones_(std::move(zones)) {}

  const std::shared_ptr<provider::factory::ProviderFactory> adapters_;
  const std::shared_ptr<repository::ManagedRecordStore> records_;
  const std::shared_ptr<repository::ZoneGetter> zones_;
};

}  // namespace brivel::dnsrecord::loader
