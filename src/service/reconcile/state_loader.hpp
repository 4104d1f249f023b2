// What a run reads before it changes anything: the plans (desired state
// against the zones' actual state), a zone, and the zone's provider with its
// current records.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "domain/dnszone/dnszone.hpp"
#include "domain/provider/provider.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "service/factory/factory.hpp"
#include "service/reconcile/preview.hpp"
#include "store/repository/zone_store.hpp"

namespace brivel::reconcile {

// A zone's provider and the records it lists now.
struct ProviderState {
  std::unique_ptr<provider::Provider> adapter;
  std::vector<provider::Record> records;
};

class StateLoader {
 public:
  // The collaborators must outlive the loader.
  StateLoader(PreviewLoader& preview, repository::ZoneGetter& zones,
              provider::factory::ProviderFactory& adapters)
      : preview_(preview), zones_(zones), adapters_(adapters) {}

  // The plans of every reconcilable zone, or with `owner` only that owner's
  // (PreviewForOwner). Errors unchanged.
  platform::Result<std::vector<ZonePreview>> Plans(
      const platform::Context& ctx, const std::optional<dnsrecord::OwnerRef>& owner) const;

  // The zone; an error is wrapped in a text that quotes the zone ID and
  // names `purpose`, or is unchanged when `purpose` is empty.
  platform::Result<dnszone::Zone> Zone(const platform::Context& ctx, std::string_view zone_id,
                                       std::string_view purpose) const;

  // The zone's provider; an error is wrapped in a text that names
  // `purpose`, or is unchanged when `purpose` is empty.
  platform::Result<std::unique_ptr<provider::Provider>> Adapter(const platform::Context& ctx,
                                                                const dnszone::Zone& zone,
                                                                std::string_view purpose) const;

  // The zone's provider and its records; a failure to list is wrapped in a
  // text that names `purpose` (unchanged when `purpose` is empty).
  platform::Result<ProviderState> Records(const platform::Context& ctx, const dnszone::Zone& zone,
                                          std::string_view purpose) const;

 private:
  PreviewLoader& preview_;
  repository::ZoneGetter& zones_;
  provider::factory::ProviderFactory& adapters_;
};

}  // namespace brivel::reconcile
