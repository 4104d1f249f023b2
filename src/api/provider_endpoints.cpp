// DNS provider accounts, zones, and the records this system manages in a
// zone: forced deletion of one, and restoring its owner.
#include <cstdint>
#include <span>
#include <utility>

#include "api/params.hpp"
#include "api/response/response.hpp"
#include "api/server.hpp"
#include "apperror/apperror.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/time_text.hpp"
#include "service/ddns/service.hpp"
#include "service/dnszone/service.hpp"
#include "service/nodepublication/service.hpp"
#include "service/provider/service.hpp"
#include "service/reconcile/engine.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/provider_store.hpp"
#include "store/repository/reconcile_store.hpp"
#include "upstream/dns/registry.hpp"

namespace brivel::api {
namespace {

using nlohmann::ordered_json;

template <typename T>
ordered_json ViewJson(const T& view) {
  ordered_json out;
  ToJson(out, view);
  return out;
}

template <typename T>
ordered_json ListJson(const std::vector<T>& views) {
  ordered_json out = ordered_json::array();
  for (const T& view : views) out.push_back(ViewJson(view));
  return out;
}

ordered_json TimeOrNull(const std::optional<platform::Time>& t) {
  return t ? ordered_json(platform::FormatTime(*t)) : ordered_json(nullptr);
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

// Clears the terminal-failure gates of the owners in a provider's zones
// after a change that was stored already; a failure is answered as such.
std::optional<ServerResponse> ClearProviderGates(const Server& s, const Context& ctx,
                                                 std::string_view provider_id,
                                                 std::string_view stored) {
  if (!s.Deps().reconcile) return std::nullopt;
  if (auto st = s.Deps().reconcile->ClearTerminalFailuresForProvider(ctx, provider_id); !st) {
    return StoredChangeIncomplete(s, ctx, stored, st.error());
  }
  return std::nullopt;
}

}  // namespace

// ---- Providers ----

ServerResponse ListProviders(const Server& s, const Context& ctx, const ServerRequest&,
                             const PathIds&) {
  if (!s.Deps().providers) return s.NotReady(ctx);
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
  if (!d.providers) return s.NotReady(ctx);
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
  auto created = d.providers->Create(ctx, create);
  if (!created) return s.ApplicationError(ctx, created.error());
  if (d.audit) {
    s.Audit(ctx, d.audit->ProviderCreate(ctx, created->id));
    if (created->created_zone) s.Audit(ctx, d.audit->ZoneChange(ctx, created->created_zone->id));
  }
  return s.JSON(201, ViewJson(*created));
}

ServerResponse GetProvider(const Server& s, const Context& ctx, const ServerRequest&,
                           const PathIds& ids) {
  if (!s.Deps().providers) return s.NotReady(ctx);
  auto view = s.Deps().providers->Get(ctx, ids.at(0));
  if (!view) return s.ApplicationError(ctx, view.error());
  return s.JSON(200, ViewJson(*view));
}

ServerResponse UpdateProvider(const Server& s, const Context& ctx, const ServerRequest& request,
                              const PathIds& ids) {
  const Dependencies& d = s.Deps();
  if (!d.providers) return s.NotReady(ctx);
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
  const bool credential_changed = update.access_id.has_value() || update.secret.has_value();
  auto view = d.providers->Update(ctx, ids.at(0), update);
  wipe();
  if (!view) return s.ApplicationError(ctx, view.error());
  if (d.audit) s.Audit(ctx, d.audit->ProviderUpdate(ctx, view->id, credential_changed));
  if (auto failed = ClearProviderGates(
          s, ctx, view->id,
          "DNS provider was updated, but its reconcile failure gates were not cleared")) {
    return *failed;
  }
  return s.JSON(200, ViewJson(*view));
}

ServerResponse DeleteProvider(const Server& s, const Context& ctx, const ServerRequest& request,
                              const PathIds& ids) {
  const Dependencies& d = s.Deps();
  if (!d.providers) return s.NotReady(ctx);
  auto query = QueryParams::Parse(request.raw_query);
  if (!query) return s.ApplicationError(ctx, query.error());
  const std::string& id = ids.at(0);
  const bool cascade = query->Get("cascade") == "true";
  platform::Status deleted =
      cascade ? d.providers->DeleteCascade(ctx, id) : d.providers->Delete(ctx, id);
  if (!deleted) return s.ApplicationError(ctx, deleted.error());
  if (d.audit) s.Audit(ctx, d.audit->ProviderDelete(ctx, id));
  if (auto failed = ClearProviderGates(
          s, ctx, id,
          "DNS provider was deleted, but its reconcile failure gates were not cleared")) {
    return *failed;
  }
  return Deleted(s);
}

ServerResponse TestProvider(const Server& s, const Context& ctx, const ServerRequest&,
                            const PathIds& ids) {
  if (!s.Deps().providers) return s.NotReady(ctx);
  if (auto st = s.Deps().providers->Test(ctx, ids.at(0)); !st) {
    return s.ApplicationError(ctx, st.error());
  }
  return s.JSON(200, {{"status", "ok"}});
}

ServerResponse GetProviderDeletePreview(const Server& s, const Context& ctx, const ServerRequest&,
                                        const PathIds& ids) {
  if (!s.Deps().providers) return s.NotReady(ctx);
  auto plan = s.Deps().providers->DeletePreview(ctx, ids.at(0));
  if (!plan) return s.ApplicationError(ctx, plan.error());
  ordered_json out;
  repository::ToJson(out, *plan);
  return s.JSON(200, out);
}

// ---- Zones ----

ServerResponse ListZones(const Server& s, const Context& ctx, const ServerRequest&,
                         const PathIds&) {
  if (!s.Deps().zones) return s.NotReady(ctx);
  auto zones = s.Deps().zones->List(ctx);
  if (!zones) return s.ApplicationError(ctx, zones.error());
  return s.JSON(200, {{"zones", ListJson(*zones)}});
}

ServerResponse CreateZone(const Server& s, const Context& ctx, const ServerRequest& request,
                          const PathIds&) {
  const Dependencies& d = s.Deps();
  if (!d.zones) return s.NotReady(ctx);
  std::string provider_id, name, prefix;
  std::int64_t default_ttl = 0;
  bool enabled = false;
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.String("provider_id", provider_id);
                               r.String("name", name);
                               r.String("record_prefix", prefix);
                               r.Int("default_ttl", default_ttl);
                               r.Bool("enabled", enabled);
                             });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  auto zone = d.zones->Create(ctx, provider_id, name, prefix, default_ttl, enabled);
  if (!zone) return s.ApplicationError(ctx, zone.error());
  if (d.audit) s.Audit(ctx, d.audit->ZoneChange(ctx, zone->id));
  return s.JSON(201, ViewJson(*zone));
}

ServerResponse GetZone(const Server& s, const Context& ctx, const ServerRequest&,
                       const PathIds& ids) {
  if (!s.Deps().zones) return s.NotReady(ctx);
  auto zone = s.Deps().zones->Get(ctx, ids.at(0));
  if (!zone) return s.ApplicationError(ctx, zone.error());
  return s.JSON(200, ViewJson(*zone));
}

ServerResponse UpdateZone(const Server& s, const Context& ctx, const ServerRequest& request,
                          const PathIds& ids) {
  const Dependencies& d = s.Deps();
  if (!d.zones) return s.NotReady(ctx);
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
  auto zone = d.zones->Update(ctx, ids.at(0), update);
  if (!zone) return s.ApplicationError(ctx, zone.error());
  if (d.audit) s.Audit(ctx, d.audit->ZoneChange(ctx, ids.at(0)));
  return s.JSON(200, ViewJson(*zone));
}

ServerResponse DeleteZone(const Server& s, const Context& ctx, const ServerRequest&,
                          const PathIds& ids) {
  const Dependencies& d = s.Deps();
  if (!d.zones) return s.NotReady(ctx);
  const std::string& id = ids.at(0);
  // The provider whose gates are cleared afterwards, read while the zone
  // still exists; when it cannot be read, no gates are cleared.
  std::string provider_id;
  if (auto zone = d.zones->Get(ctx, id)) provider_id = zone->provider_id;
  if (auto st = d.zones->Delete(ctx, id); !st) return s.ApplicationError(ctx, st.error());
  if (d.audit) s.Audit(ctx, d.audit->ZoneChange(ctx, id));
  if (!provider_id.empty()) {
    if (auto failed = ClearProviderGates(
            s, ctx, provider_id,
            "DNS zone was deleted, but its provider's reconcile failure gates were not cleared")) {
      return *failed;
    }
  }
  return Deleted(s);
}

// ---- Managed records ----

ServerResponse ListManagedRecords(const Server& s, const Context& ctx, const ServerRequest&,
                                  const PathIds& ids) {
  const Dependencies& d = s.Deps();
  if (!d.zones || !d.managed_records) return s.NotReady(ctx);
  if (auto zone = d.zones->Get(ctx, ids.at(0)); !zone) {
    return s.ApplicationError(ctx, zone.error());
  }
  auto records = d.managed_records->ListByZone(ctx, ids.at(0));
  if (!records) return s.ApplicationError(ctx, records.error());
  ordered_json list = ordered_json::array();
  for (const auto& record : *records) {
    list.push_back(ManagedRecordView(record, d.safe_delete_grace));
  }
  return s.JSON(200, {{"records", std::move(list)}});
}

ServerResponse ForceDeleteManagedRecord(const Server& s, const Context& ctx,
                                        const ServerRequest& request, const PathIds& ids) {
  const Dependencies& d = s.Deps();
  if (!d.managed_records || !d.engine) return s.NotReady(ctx);
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  const std::string& zone_id = ids.at(0);
  const std::string& record_id = ids.at(1);
  if (auto record = d.managed_records->GetByZone(ctx, zone_id, record_id); !record) {
    return s.ApplicationError(ctx, record.error());
  }
  reconcile::RunOutcome outcome = d.engine->ForceDeleteManagedRecord(ctx, zone_id, record_id);
  if (!outcome.ok()) return s.ApplicationError(ctx, *outcome.error);
  return s.JSON(200, ViewJson(outcome.result));
}

ServerResponse RestoreManagedRecord(const Server& s, const Context& ctx,
                                    const ServerRequest& request, const PathIds& ids) {
  const Dependencies& d = s.Deps();
  if (!d.managed_records || !d.engine) return s.NotReady(ctx);
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  auto record = d.managed_records->GetByZone(ctx, ids.at(0), ids.at(1));
  if (!record) return s.ApplicationError(ctx, record.error());
  const dnsrecord::OwnerRef& owner = record->owner;
  if (owner.kind == dnsrecord::kOwnerKindDDNSRecord) {
    if (!d.ddns) return s.NotReady(ctx);
    if (auto restored = d.ddns->Restore(ctx, owner.id); !restored) {
      return s.ApplicationError(ctx, restored.error());
    }
    if (d.audit) s.Audit(ctx, d.audit->DDNSRecordChange(ctx, owner.id));
  } else if (owner.kind == dnsrecord::kOwnerKindNodePublication) {
    if (!d.publications) return s.NotReady(ctx);
    if (auto restored = d.publications->Restore(ctx, owner.id); !restored) {
      return s.ApplicationError(ctx, restored.error());
    }
    if (d.audit) s.Audit(ctx, d.audit->NodePublicationChange(ctx, owner.id));
  } else {
    return s.ApplicationError(
        ctx, apperror::New(apperror::kConflict, "managed DNS record owner cannot be restored"));
  }
  // The owner is back; its records leave the Safe Delete lifecycle and its
  // gate opens.
  constexpr std::string_view kRestored =
      "DNS record owner was restored, but its records' deletion state was not cleared";
  if (auto st = d.managed_records->ClearSafeDeleteStateByOwner(ctx, owner); !st) {
    return StoredChangeIncomplete(s, ctx, kRestored, st.error());
  }
  if (d.reconcile) {
    if (auto st = d.reconcile->ClearTerminalFailures(ctx, owner); !st) {
      return StoredChangeIncomplete(
          s, ctx, "DNS record owner was restored, but its reconcile failure gate was not cleared",
          st.error());
    }
  }
  return s.JSON(200, {{"status", "restored"}, {"id", record->id}});
}

}  // namespace brivel::api
