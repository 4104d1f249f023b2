// DNS provider accounts, zones, and the records this system manages in a
// zone: forced deletion of one, and restoring its owner.
#include <cstdint>
#include <span>
#include <utility>

#include "api/json/owners.hpp"
#include "api/json/providers.hpp"
#include "api/json/reconcile.hpp"
#include "api/params.hpp"
#include "api/response/response.hpp"
#include "api/server.hpp"
#include "apperror/apperror.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/time_text.hpp"
#include "service/admin/admin.hpp"
#include "service/owner/owner.hpp"
#include "upstream/dns/registry.hpp"

namespace brivel::api {
namespace {

using json::TimeOrNull;
using nlohmann::ordered_json;

template <typename T>
ordered_json ViewJson(const T& view) {
  ordered_json out;
  json::ToJson(out, view);
  return out;
}

template <typename T>
ordered_json ListJson(const std::vector<T>& views) {
  ordered_json out = ordered_json::array();
  for (const T& view : views) out.push_back(ViewJson(view));
  return out;
}

ordered_json ManagedRecordView(const dnsrecord::ManagedRecord& r, std::chrono::nanoseconds grace) {
  std::optional<platform::Time> eligible;
  if (r.stale_at && grace > std::chrono::nanoseconds::zero()) {
    eligible = *r.stale_at + std::chrono::duration_cast<platform::Time::duration>(grace);
  }
  ordered_json out;
  out["id"] = r.id;
  out["name"] = r.name;
  out["type"] = r.type;
  out["value"] = r.value;
  out["last_applied_at"] = TimeOrNull(r.last_applied_at);
  out["last_seen_at"] = TimeOrNull(r.last_seen_at);
  out["stale_at"] = TimeOrNull(r.stale_at);
  out["pending_delete_at"] = TimeOrNull(r.pending_delete_at);
  out["delete_eligible_at"] = TimeOrNull(eligible);
  out["deletion_requested_at"] = TimeOrNull(r.deletion_requested_at);
  out["can_restore"] = r.deletion_requested_at.has_value();
  out["can_force_delete"] = r.deletion_requested_at.has_value() || r.stale_at.has_value() ||
                            r.pending_delete_at.has_value();
  return out;
}

ServerResponse Deleted(const Server& s) { return s.JSON(200, {{"deleted", true}}); }

}  // namespace

// ---- Providers ----

ServerResponse ListProviders(const Server& s, const Context& ctx, const ServerRequest&,
                             const PathIds&) {
  auto providers = s.Deps().providers->List(ctx);
  if (!providers) return s.ApplicationError(ctx, providers.error());
  return s.JSON(200, {{"providers", ListJson(*providers)}});
}

namespace {

ordered_json FieldsJson(std::span<const provider::FieldDescriptor> fields) {
  ordered_json out = ordered_json::array();
  for (const provider::FieldDescriptor& f : fields) {
    out.push_back({{"name", f.name},
                   {"label_key", f.label_key},
                   {"secret", f.secret},
                   {"required", f.required}});
  }
  return out;
}

// What a TTL request becomes: 0 becomes the type's default_ttl, a negative
// one is refused; the bounds are null where the type has none.
ordered_json TtlRuleJson(const provider::ProviderDescriptor& d) {
  const auto bound = [](std::int64_t v) {
    return v == 0 ? ordered_json(nullptr) : ordered_json(v);
  };
  ordered_json steps = ordered_json::array();
  for (const std::int64_t step : d.ttl.steps) steps.push_back(step);
  return {{"zero_becomes", d.default_ttl},
          {"minimum", bound(d.ttl.minimum)},
          {"maximum", bound(d.ttl.maximum)},
          {"above_maximum", d.ttl.maximum == 0            ? ordered_json(nullptr)
                            : d.ttl.refuses_above_maximum ? ordered_json("refused")
                                                          : ordered_json("lowered")},
          {"steps", std::move(steps)},
          {"kept_below_minimum", bound(d.ttl.kept_below_minimum)}};
}

}  // namespace

// The registered provider types, in the order the provider form offers them.
// Static: the descriptors hold no secret and need no dependency.
ServerResponse ListProviderTypes(const Server& s, const Context&, const ServerRequest&,
                                 const PathIds&) {
  ordered_json types = ordered_json::array();
  for (const provider::ProviderDescriptor& d : provider::kProviderDescriptors) {
    types.push_back({{"key", d.key},
                     {"display_name", d.display_name},
                     {"credential_fields", FieldsJson(d.credential_fields)},
                     {"provider_fields", FieldsJson(d.provider_fields)},
                     {"default_ttl", d.default_ttl},
                     {"ttl_rule", TtlRuleJson(d)},
                     {"stores_marker", !d.marker_field.empty()},
                     {"default_api_base", d.default_api_base},
                     {"requires_zone", d.requires_zone}});
  }
  return s.JSON(200, {{"provider_types", std::move(types)}});
}

ServerResponse CreateProvider(const Server& s, const Context& ctx, const ServerRequest& request,
                              const PathIds&) {
  const Dependencies& d = s.Deps();
  provider::service::CreateRequest create;
  platform::ZeroOnExit wipe_token(create.secret);
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.String("name", create.name);
                               r.String("type", create.type);
                               r.String("id", create.access_id);
                               r.String("api_token", create.secret);
                               r.String("domain", create.domain);
                               r.String("record_prefix", create.record_prefix);
                               r.String("contact_email", create.contact_email);
                               r.Bool("enabled", create.enabled);
                             });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  return AnswerChange(s, ctx, d.admin->CreateProvider(ctx, create),
                      [&](const auto& view) { return s.JSON(201, ViewJson(view)); });
}

ServerResponse GetProvider(const Server& s, const Context& ctx, const ServerRequest&,
                           const PathIds& ids) {
  auto view = s.Deps().providers->Get(ctx, ids.at(0));
  if (!view) return s.ApplicationError(ctx, view.error());
  return s.JSON(200, ViewJson(*view));
}

ServerResponse UpdateProvider(const Server& s, const Context& ctx, const ServerRequest& request,
                              const PathIds& ids) {
  const Dependencies& d = s.Deps();
  provider::service::UpdateRequest update;
  const auto wipe = [&] {
    if (update.secret) platform::SecureZero(*update.secret);
  };
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.OptionalString("name", update.name);
                               r.OptionalString("id", update.access_id);
                               r.OptionalString("api_token", update.secret);
                               r.OptionalBool("enabled", update.enabled);
                               r.OptionalString("contact_email", update.contact_email);
                             });
      !st) {
    wipe();
    return s.ApplicationError(ctx, st.error());
  }
  auto updated = d.admin->UpdateProvider(ctx, ids.at(0), update);
  wipe();
  return AnswerChange(s, ctx, updated,
                      [&](const auto& view) { return s.JSON(200, ViewJson(view)); });
}

ServerResponse DeleteProvider(const Server& s, const Context& ctx, const ServerRequest& request,
                              const PathIds& ids) {
  const Dependencies& d = s.Deps();
  auto query = QueryParams::Parse(request.raw_query);
  if (!query) return s.ApplicationError(ctx, query.error());
  const bool cascade = query->Get("cascade") == "true";
  return AnswerChange(s, ctx, d.admin->DeleteProvider(ctx, ids.at(0), cascade),
                      [&] { return Deleted(s); });
}

ServerResponse TestProvider(const Server& s, const Context& ctx, const ServerRequest&,
                            const PathIds& ids) {
  if (auto st = s.Deps().providers->Test(ctx, ids.at(0)); !st) {
    return s.ApplicationError(ctx, st.error());
  }
  return s.JSON(200, {{"status", "ok"}});
}

ServerResponse GetProviderDeletePreview(const Server& s, const Context& ctx, const ServerRequest&,
                                        const PathIds& ids) {
  auto plan = s.Deps().providers->DeletePreview(ctx, ids.at(0));
  if (!plan) return s.ApplicationError(ctx, plan.error());
  ordered_json out;
  json::ToJson(out, *plan);
  return s.JSON(200, out);
}

// ---- Zones ----

ServerResponse ListZones(const Server& s, const Context& ctx, const ServerRequest&,
                         const PathIds&) {
  auto zones = s.Deps().zones->List(ctx);
  if (!zones) return s.ApplicationError(ctx, zones.error());
  return s.JSON(200, {{"zones", ListJson(*zones)}});
}

ServerResponse CreateZone(const Server& s, const Context& ctx, const ServerRequest& request,
                          const PathIds&) {
  const Dependencies& d = s.Deps();
  admin::NewZone zone;
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.String("provider_id", zone.provider_id);
                               r.String("name", zone.name);
                               r.String("record_prefix", zone.record_prefix);
                               r.Int("default_ttl", zone.default_ttl);
                               r.Bool("enabled", zone.enabled);
                             });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  return AnswerChange(s, ctx, d.admin->CreateZone(ctx, zone),
                      [&](const auto& view) { return s.JSON(201, ViewJson(view)); });
}

ServerResponse GetZone(const Server& s, const Context& ctx, const ServerRequest&,
                       const PathIds& ids) {
  auto zone = s.Deps().zones->Get(ctx, ids.at(0));
  if (!zone) return s.ApplicationError(ctx, zone.error());
  return s.JSON(200, ViewJson(*zone));
}

ServerResponse UpdateZone(const Server& s, const Context& ctx, const ServerRequest& request,
                          const PathIds& ids) {
  const Dependencies& d = s.Deps();
  dnszone::service::UpdateRequest update;
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.OptionalString("record_prefix", update.record_prefix);
                               r.OptionalInt("default_ttl", update.default_ttl);
                               r.OptionalBool("enabled", update.enabled);
                             });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  return AnswerChange(s, ctx, d.admin->UpdateZone(ctx, ids.at(0), update),
                      [&](const auto& view) { return s.JSON(200, ViewJson(view)); });
}

ServerResponse DeleteZone(const Server& s, const Context& ctx, const ServerRequest&,
                          const PathIds& ids) {
  const Dependencies& d = s.Deps();
  return AnswerChange(s, ctx, d.admin->DeleteZone(ctx, ids.at(0)), [&] { return Deleted(s); });
}

// ---- Managed records ----

ServerResponse ListManagedRecords(const Server& s, const Context& ctx, const ServerRequest&,
                                  const PathIds& ids) {
  const Dependencies& d = s.Deps();
  auto records = d.owners->ListManagedRecords(ctx, ids.at(0));
  if (!records) return s.ApplicationError(ctx, records.error());
  ordered_json list = ordered_json::array();
  for (const auto& record : *records) {
    list.push_back(ManagedRecordView(record, d.safe_delete_grace));
  }
  return s.JSON(200, {{"records", std::move(list)}});
}

ServerResponse ForceDeleteManagedRecord(const Server& s, const Context& ctx,
                                        const ServerRequest& request, const PathIds& ids) {
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  auto run = s.Deps().owners->ForceDeleteManagedRecord(ctx, ids.at(0), ids.at(1));
  if (!run) return s.ApplicationError(ctx, run.error());
  return s.JSON(200, ViewJson(*run));
}

ServerResponse RestoreManagedRecord(const Server& s, const Context& ctx,
                                    const ServerRequest& request, const PathIds& ids) {
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  return AnswerChange(s, ctx, s.Deps().owners->RestoreManagedRecordOwner(ctx, ids.at(0), ids.at(1)),
                      [&](const std::string& id) {
                        return s.JSON(200, {{"status", "restored"}, {"id", id}});
                      });
}

}  // namespace brivel::api
