// The administrator's changes to sources, DNS providers and zones, each a
// whole workflow: the stored change, its audit events, then the opening of
// the terminal-failure gates of the owners the change may have settled.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "service/audit/audit.hpp"
#include "service/dnszone/service.hpp"
#include "service/provider/service.hpp"
#include "service/source/manager.hpp"
#include "store/repository/reconcile_store.hpp"

namespace brivel::admin {

// A new source as requested: "wan-ip" takes `config` (required), an empty
// type or "tailscale" takes the tailnet and API key.
struct NewSource {
  std::string type;
  std::string name;
  std::string tailnet;
  std::optional<std::string> api_key;  // the caller wipes it
  bool enabled = false;
};

// A source's update as requested: the stored type decides which members
// count; a type given must be the stored one.
struct SourceChange {
  std::optional<std::string> type;
  source::TailscaleUpdate fields;  // the caller wipes the API key
};

// A zone as requested.
struct NewZone {
  std::string provider_id;
  std::string name;
  std::string record_prefix;
  std::int64_t default_ttl = 0;
  bool enabled = false;
};

struct Deps {
  std::shared_ptr<source::Manager> sources;
  std::shared_ptr<provider::service::Manager> providers;
  std::shared_ptr<dnszone::service::Manager> zones;
  // The reconcile run store, whose terminal-failure gates a change opens.
  std::shared_ptr<repository::ReconcileStore> gates;
  std::shared_ptr<audit::Recorder> audit;
};

class Service {
 public:
  // Fails with an error when a dependency is missing.
  static platform::Result<std::shared_ptr<Service>> New(Deps deps);

  // `config` is the wan-ip prober configuration as the request carried it,
  // read leniently.
  audit::Changed<source::SourceView> CreateSource(
      const platform::Context& ctx, const NewSource& request,
      const std::optional<nlohmann::json>& config) const;
  audit::Changed<source::SourceView> UpdateSource(
      const platform::Context& ctx, const std::string& id, const SourceChange& change,
      const std::optional<nlohmann::json>& config) const;
  audit::Changed<void> DeleteSource(const platform::Context& ctx, const std::string& id) const;

  audit::Changed<provider::service::View> CreateProvider(
      const platform::Context& ctx, const provider::service::CreateRequest& request) const;
  audit::Changed<provider::service::View> UpdateProvider(
      const platform::Context& ctx, std::string_view id,
      const provider::service::UpdateRequest& request) const;
  // `cascade` removes the provider's zones and owners with it.
  audit::Changed<void> DeleteProvider(const platform::Context& ctx, std::string_view id,
                                      bool cascade) const;

  audit::Changed<dnszone::service::View> CreateZone(const platform::Context& ctx,
                                                    const NewZone& request) const;
  audit::Changed<dnszone::service::View> UpdateZone(
      const platform::Context& ctx, std::string_view id,
      const dnszone::service::UpdateRequest& request) const;
  // Opens the gates of the zone's provider, read before the zone goes; when
  // it cannot be read, no gates are opened.
  audit::Changed<void> DeleteZone(const platform::Context& ctx, std::string_view id) const;

 private:
  explicit Service(Deps deps) : deps_(std::move(deps)) {}

  const Deps deps_;
};

}  // namespace brivel::admin
