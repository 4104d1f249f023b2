/*
 * Runs administrator changes to sources, providers and zones as a sequence of steps around one
 * stored change. The manager's answer becomes the value of the returned audit::Changed, and when
 * it is a failure nothing is audited and no gate is touched. After a success the audit event is
 * recorded, and updates and deletions of sources and providers, as well as zone deletions, then
 * open terminal-failure gates. Failures in these later steps go into the report and leave the
 * value a success, because the change is already stored.
 */
#include "service/admin/admin.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "store/repository/source_store.hpp"

namespace brivel::admin {
namespace {

platform::Error Invalid(std::string cause) {
  return apperror::New(apperror::kValidation, std::move(cause));
}

// The prober configuration of a wan-ip request.
platform::Result<source::wanip::Config> WanConfig(const nlohmann::json& raw) {
  auto config = source::wanip::DecodeConfigLenient(raw);
  if (!config) return platform::Fail(apperror::New(apperror::kValidation, config.error()));
  return std::move(*config);
}

// After a source changed or went: its dependants' gates open again.
void OpenSourceGates(const Deps& d, const platform::Context& ctx, const std::string& id,
                     std::string_view change, audit::ChangeReport& report) {
  // The text opens with what was stored, since it is kept only when the clearing fails and must
  // tell the reader that the change itself went through.
  report.Step(d.gates->ClearTerminalFailuresForSource(ctx, id),
              "source " + platform::Quote(id) + " was " + std::string(change) +
                  ", but clearing the terminal-failure gates of its owners failed");
}

// After a change to a provider or one of its zones: the gates of the owners
// in the provider's zones open again.
void OpenProviderGates(const Deps& d, const platform::Context& ctx, std::string_view provider_id,
                       std::string_view stored, audit::ChangeReport& report) {
  report.Step(d.gates->ClearTerminalFailuresForProvider(ctx, provider_id), stored);
}

}  // namespace

platform::Result<std::shared_ptr<Service>> Service::New(Deps deps) {
  // Checked once here so that the methods can use the dependencies without testing for null.
  if (!deps.sources || !deps.providers || !deps.zones || !deps.gates || !deps.audit) {
    return platform::Fail("admin service dependencies are missing");
  }
  return std::shared_ptr<Service>(new Service(std::move(deps)));
}

// ---- Sources ----

audit::Changed<source::SourceView> Service::CreateSource(
    const platform::Context& ctx, const NewSource& request,
    const std::optional<nlohmann::json>& config) const {
  using Out = audit::Changed<source::SourceView>;
  const std::string type(platform::TrimSpace(request.type));
  // Stays as the answer when neither branch below matches, so an unknown type fails without
  // reaching the source manager.
  Out out{platform::Fail(Invalid("unsupported source type"))};
  if (type == repository::kSourceTypeWanIP) {
    if (!config) return Out{platform::Fail(Invalid("wan-ip source config is required"))};
    // Decoding comes before the create call, so an unreadable configuration is a validation error
    // and nothing is stored.
    auto wan = WanConfig(*config);
    if (!wan) return Out{platform::Fail(wan.error())};
    out.value = deps_.sources->CreateWanIP(ctx, request.name, *wan, request.enabled);
  } else if (type.empty() || type == repository::kSourceTypeTailscale) {
    // A missing API key is passed on as an empty string; the manager decides what to make of it.
    out.value = deps_.sources->CreateTailscale(ctx, request.name, request.tailnet,
                                               request.api_key.value_or(""), request.enabled);
  }
  if (out.value) out.report.Audited(deps_.audit->SourceCreate(ctx, out.value->id));
  return out;
}

audit::Changed<source::SourceView> Service::UpdateSource(
    const platform::Context& ctx, const std::string& id, const SourceChange& change,
    const std::optional<nlohmann::json>& config) const {
  using Out = audit::Changed<source::SourceView>;
  // Read first because the stored type, not the request, picks the update path below. A failed
  // read ends the call before any change.
  auto stored = deps_.sources->Get(ctx, id);
  if (!stored) return Out{platform::Fail(stored.error())};
  // An absent or empty type means no opinion. For a stored "tailscale" source, "tailscale" passes
  // and "wan-ip" is refused; the comparison is exact, without the trimming that CreateSource does.
  if (change.type && !change.type->empty() && *change.type != stored->type) {
    return Out{platform::Fail(Invalid("source type cannot be changed"))};
  }
  const source::TailscaleUpdate& fields = change.fields;
  // A conflict rather than a validation error, because the type at fault is the one in the store,
  // not one in the request.
  Out out{platform::Fail(apperror::New(apperror::kConflict, "unsupported source type"))};
  if (stored->type == repository::kSourceTypeWanIP) {
    // Only the name and the enabled flag are taken from the shared fields. The configuration stays
    // nullopt unless the request carried one.
    source::WanIPUpdate wan{.name = fields.name, .config = std::nullopt, .enabled = fields.enabled};
    if (config) {
      auto decoded = WanConfig(*config);
      if (!decoded) return Out{platform::Fail(decoded.error())};
      wan.config = std::move(*decoded);
    }
    out.value = deps_.sources->UpdateWanIP(ctx, id, wan);
  } else if (stored->type == repository::kSourceTypeTailscale) {
    out.value = deps_.sources->UpdateTailscale(ctx, id, fields);
  }
  if (!out.value) return out;
  // The flag says that a key was supplied, not that it differs from the stored one.
  out.report.Audited(deps_.audit->SourceUpdate(ctx, id, fields.api_key.has_value()));
  // Runs even if the audit event could not be recorded, since Audited only notes that failure.
  OpenSourceGates(deps_, ctx, id, "updated", out.report);
  return out;
}

audit::Changed<void> Service::DeleteSource(const platform::Context& ctx,
                                           const std::string& id) const {
  audit::Changed<void> out{deps_.sources->Delete(ctx, id)};
  if (!out.value) return out;
  out.report.Audited(deps_.audit->SourceDelete(ctx, id));
  OpenSourceGates(deps_, ctx, id, "deleted", out.report);
  return out;
}

// ---- Providers ----

audit::Changed<provider::service::View> Service::CreateProvider(
    const platform::Context& ctx, const provider::service::CreateRequest& request) const {
  audit::Changed<provider::service::View> out{deps_.providers->Create(ctx, request)};
  if (!out.value) return out;
  out.report.Audited(deps_.audit->ProviderCreate(ctx, out.value->id));
  // Creating a provider can create a zone along with it, which then gets an audit event of its
  // own.
  if (out.value->created_zone) {
    out.report.Audited(deps_.audit->ZoneChange(ctx, out.value->created_zone->id));
  }
  return out;
}

audit::Changed<provider::service::View> Service::UpdateProvider(
    const platform::Context& ctx, std::string_view id,
    const provider::service::UpdateRequest& request) const {
  // Presence counts, not a difference in value: sending the same secret again is still audited as
  // a credential change. Either field alone is enough.
  const bool credential_changed = request.access_id.has_value() || request.secret.has_value();
  audit::Changed<provider::service::View> out{deps_.providers->Update(ctx, id, request)};
  if (!out.value) return out;
  out.report.Audited(deps_.audit->ProviderUpdate(ctx, out.value->id, credential_changed));
  OpenProviderGates(deps_, ctx, out.value->id,
                    "DNS provider was updated, but its reconcile failure gates were not cleared",
                    out.report);
  return out;
}

audit::Changed<void> Service::DeleteProvider(const platform::Context& ctx, std::string_view id,
                                             bool cascade) const {
  // Both deletions share the steps that follow, so the audit event does not show whether the
  // cascade was used.
  audit::Changed<void> out{cascade ? deps_.providers->DeleteCascade(ctx, id)
                                   : deps_.providers->Delete(ctx, id)};
  if (!out.value) return out;
  out.report.Audited(deps_.audit->ProviderDelete(ctx, id));
  OpenProviderGates(deps_, ctx, id,
                    "DNS provider was deleted, but its reconcile failure gates were not cleared",
                    out.report);
  return out;
}

// ---- Zones ----

audit::Changed<dnszone::service::View> Service::CreateZone(const platform::Context& ctx,
                                                           const NewZone& request) const {
  audit::Changed<dnszone::service::View> out{
      deps_.zones->Create(ctx, request.provider_id, request.name, request.record_prefix,
                          request.default_ttl, request.enabled)};
  // Creating a zone opens no gates; the audit event is the only step after the store.
  if (out.value) out.report.Audited(deps_.audit->ZoneChange(ctx, out.value->id));
  return out;
}

audit::Changed<dnszone::service::View> Service::UpdateZone(
    const platform::Context& ctx, std::string_view id,
    const dnszone::service::UpdateRequest& request) const {
  audit::Changed<dnszone::service::View> out{deps_.zones->Update(ctx, id, request)};
  if (out.value) out.report.Audited(deps_.audit->ZoneChange(ctx, id));
  return out;
}

audit::Changed<void> Service::DeleteZone(const platform::Context& ctx, std::string_view id) const {
  std::string provider_id;
  // The zone row holds the link to its provider, so this has to come before the deletion. A failed
  // read does not stop the call: the deletion is still tried, and its own result is what the
  // caller gets.
  if (auto zone = deps_.zones->Get(ctx, id)) provider_id = zone->provider_id;
  audit::Changed<void> out{deps_.zones->Delete(ctx, id)};
  if (!out.value) return out;
  out.report.Audited(deps_.audit->ZoneChange(ctx, id));
  // Empty when the zone could not be read, which leaves no provider to clear gates for.
  if (!provider_id.empty()) {
    OpenProviderGates(
        deps_, ctx, provider_id,
        "DNS zone was deleted, but its provider's reconcile failure gates were not cleared",
        out.report);
  }
  return out;
}

}  // namespace brivel::admin
