// The two kinds of record owners: node publications (a node's addresses
// under a name in a zone) and DDNS records (a source's public address under
// a name in a zone). Besides reading and changing them, an owner can be
// retired, restored and have its provider records force-deleted; a DDNS
// record can also adopt an existing provider record and be updated at once.
#include <utility>

#include "api/params.hpp"
#include "api/server.hpp"
#include "apperror/apperror.hpp"
#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "service/audit/audit.hpp"
#include "service/ddns/service.hpp"
#include "service/nodepublication/service.hpp"
#include "service/reconcile/engine.hpp"
#include "service/source/manager.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/reconcile_store.hpp"

namespace brivel::api {
namespace {

using PublicationManager = nodepublication::service::Manager;
using DDNSManager = ddns::service::Manager;

// What differs between the two owner kinds.
template <typename Manager>
struct Owners;

template <>
struct Owners<PublicationManager> {
  static constexpr std::string_view kKind = dnsrecord::kOwnerKindNodePublication;
  static constexpr std::string_view kLabel = "node publication";
  static const std::shared_ptr<PublicationManager>& Of(const Dependencies& d) {
    return d.publications;
  }
  static platform::Status RecordChange(const audit::Recorder& audit, const Context& ctx,
                                       std::string_view id) {
    return audit.NodePublicationChange(ctx, id);
  }

  using View = nodepublication::service::View;
  using CreateRequest = nodepublication::service::CreateRequest;
  using UpdateRequest = nodepublication::service::UpdateRequest;

  static void ReadCreate(platform::JsonObjectReader& r, CreateRequest& create) {
    r.String("node_id", create.node_id);
    r.String("zone_id", create.zone_id);
    r.String("mode", create.mode);
    r.String("record_name", create.record_name);
    r.String("record_type", create.record_type);
    r.Int("ttl", create.ttl);
    r.Bool("enabled", create.enabled);
  }
  static void ReadUpdate(platform::JsonObjectReader& r, UpdateRequest& update) {
    r.OptionalString("mode", update.mode);
    r.OptionalString("record_name", update.record_name);
    r.OptionalString("record_type", update.record_type);
    r.OptionalInt("ttl", update.ttl);
    r.OptionalBool("enabled", update.enabled);
  }

  // The list may be narrowed to one node and one zone (?node_id=, ?zone_id=).
  struct ListFilter {
    std::string node_id;
    std::string zone_id;
    [[nodiscard]] bool Keeps(const View& v) const {
      return (node_id.empty() || v.node_id == node_id) && (zone_id.empty() || v.zone_id == zone_id);
    }
  };
  static platform::Result<ListFilter> ReadListFilter(const ServerRequest& request) {
    auto query = QueryParams::Parse(request.raw_query);
    if (!query) return platform::Fail(query.error());
    return ListFilter{
        .node_id = std::string(platform::TrimSpace(query->Get("node_id").value_or(""))),
        .zone_id = std::string(platform::TrimSpace(query->Get("zone_id").value_or("")))};
  }
};

template <>
struct Owners<DDNSManager> {
  static constexpr std::string_view kKind = dnsrecord::kOwnerKindDDNSRecord;
  static constexpr std::string_view kLabel = "DDNS record";
  static const std::shared_ptr<DDNSManager>& Of(const Dependencies& d) { return d.ddns; }
  static platform::Status RecordChange(const audit::Recorder& audit, const Context& ctx,
                                       std::string_view id) {
    return audit.DDNSRecordChange(ctx, id);
  }

  using View = ddns::service::View;
  using CreateRequest = ddns::service::CreateRequest;
  using UpdateRequest = ddns::service::UpdateRequest;

  static void ReadCreate(platform::JsonObjectReader& r, CreateRequest& create) {
    r.String("source_id", create.source_id);
    r.String("zone_id", create.zone_id);
    r.String("record_name", create.record_name);
    r.String("record_type", create.record_type);
    r.Int("ttl", create.ttl);
    r.Bool("enabled", create.enabled);
  }
  static void ReadUpdate(platform::JsonObjectReader& r, UpdateRequest& update) {
    r.OptionalString("record_name", update.record_name);
    r.OptionalString("record_type", update.record_type);
    r.OptionalInt("ttl", update.ttl);
    r.OptionalBool("enabled", update.enabled);
  }

  // The list is never narrowed; the query is not read.
  struct ListFilter {
    [[nodiscard]] bool Keeps(const View&) const { return true; }
  };
  static platform::Result<ListFilter> ReadListFilter(const ServerRequest&) { return ListFilter{}; }
};

template <typename Manager>
void RecordChange(const Server& s, const Context& ctx, std::string_view id) {
  if (s.Deps().audit) s.Audit(ctx, Owners<Manager>::RecordChange(*s.Deps().audit, ctx, id));
}

template <typename View>
nlohmann::ordered_json ViewJson(const View& view) {
  nlohmann::ordered_json out;
  ToJson(out, view);
  return out;
}

template <typename View>
nlohmann::ordered_json ListJson(const std::vector<View>& views) {
  nlohmann::ordered_json out;
  out["records"] = nlohmann::ordered_json::array();
  for (const View& view : views) out["records"].push_back(ViewJson(view));
  return out;
}

nlohmann::ordered_json StatusJson(std::string_view status, std::string_view id) {
  nlohmann::ordered_json out;
  out["status"] = status;
  out["id"] = id;
  return out;
}

// The steps after an owner's change was stored, in order: clear the Safe
// Delete marks of its managed records (restore only), then its
// terminal-failure gate. Nothing when all went well, else the answer that
// says what was stored.
template <typename Manager>
std::optional<ServerResponse> AfterOwnerChange(const Server& s, const Context& ctx,
                                               const std::string& id, std::string_view change,
                                               bool clear_safe_delete) {
  const dnsrecord::OwnerRef owner{std::string(Owners<Manager>::kKind), id};
  const std::string stored = std::string(Owners<Manager>::kLabel) + " " + platform::Quote(id) +
                             " was " + std::string(change) + ", but clearing ";
  if (clear_safe_delete && s.Deps().managed_records) {
    if (auto failed = AfterStoredChange(
            s, ctx, s.Deps().managed_records->ClearSafeDeleteStateByOwner(ctx, owner),
            stored + "the Safe Delete state of its managed records failed")) {
      return failed;
    }
  }
  if (s.Deps().reconcile) {
    return AfterStoredChange(s, ctx, s.Deps().reconcile->ClearTerminalFailures(ctx, owner),
                             stored + "its terminal-failure gate failed");
  }
  return std::nullopt;
}

template <typename Manager>
ServerResponse GetOwner(const Server& s, const Context& ctx, const ServerRequest&,
                        const PathIds& ids) {
  const auto& manager = Owners<Manager>::Of(s.Deps());
  if (!manager) return s.NotReady(ctx);
  auto view = manager->Get(ctx, ids.at(0));
  if (!view) return s.ApplicationError(ctx, view.error());
  return s.JSON(200, ViewJson(*view));
}

template <typename Manager>
ServerResponse ListOwners(const Server& s, const Context& ctx, const ServerRequest& request,
                          const PathIds&) {
  const auto& manager = Owners<Manager>::Of(s.Deps());
  if (!manager) return s.NotReady(ctx);
  auto filter = Owners<Manager>::ReadListFilter(request);
  if (!filter) return s.ApplicationError(ctx, filter.error());
  auto views = manager->List(ctx);
  if (!views) return s.ApplicationError(ctx, views.error());
  std::erase_if(*views, [&](const typename Owners<Manager>::View& v) { return !filter->Keeps(v); });
  return s.JSON(200, ListJson(*views));
}

template <typename Manager>
ServerResponse CreateOwner(const Server& s, const Context& ctx, const ServerRequest& request,
                           const PathIds&) {
  const auto& manager = Owners<Manager>::Of(s.Deps());
  if (!manager) return s.NotReady(ctx);
  typename Owners<Manager>::CreateRequest create;
  if (auto st = s.DecodeJSON(
          request, [&](platform::JsonObjectReader& r) { Owners<Manager>::ReadCreate(r, create); });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  auto created = manager->Create(ctx, create);
  if (!created) return s.ApplicationError(ctx, created.error());
  RecordChange<Manager>(s, ctx, created->id);
  return s.JSON(201, ViewJson(*created));
}

template <typename Manager>
ServerResponse UpdateOwner(const Server& s, const Context& ctx, const ServerRequest& request,
                           const PathIds& ids) {
  const auto& manager = Owners<Manager>::Of(s.Deps());
  if (!manager) return s.NotReady(ctx);
  typename Owners<Manager>::UpdateRequest update;
  if (auto st = s.DecodeJSON(
          request, [&](platform::JsonObjectReader& r) { Owners<Manager>::ReadUpdate(r, update); });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  const std::string& id = ids.at(0);
  auto updated = manager->Update(ctx, id, update);
  if (!updated) return s.ApplicationError(ctx, updated.error());
  RecordChange<Manager>(s, ctx, id);
  if (auto failed = AfterOwnerChange<Manager>(s, ctx, id, "updated", false)) return *failed;
  return s.JSON(200, ViewJson(*updated));
}

template <typename Manager>
ServerResponse DeleteOwner(const Server& s, const Context& ctx, const ServerRequest&,
                           const PathIds& ids) {
  const auto& manager = Owners<Manager>::Of(s.Deps());
  if (!manager) return s.NotReady(ctx);
  const std::string& id = ids.at(0);
  if (auto st = manager->Delete(ctx, id); !st) return s.ApplicationError(ctx, st.error());
  RecordChange<Manager>(s, ctx, id);
  if (auto failed = AfterOwnerChange<Manager>(s, ctx, id, "deleted", false)) return *failed;
  return s.JSON(200, StatusJson("deleted", id));
}

template <typename Manager>
ServerResponse RetireOwner(const Server& s, const Context& ctx, const ServerRequest& request,
                           const PathIds& ids) {
  const auto& manager = Owners<Manager>::Of(s.Deps());
  if (!manager) return s.NotReady(ctx);
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  const std::string& id = ids.at(0);
  if (auto st = manager->Retire(ctx, id); !st) return s.ApplicationError(ctx, st.error());
  RecordChange<Manager>(s, ctx, id);
  if (auto failed = AfterOwnerChange<Manager>(s, ctx, id, "retired", false)) return *failed;
  return s.JSON(200, StatusJson("retired", id));
}

template <typename Manager>
ServerResponse RestoreOwner(const Server& s, const Context& ctx, const ServerRequest& request,
                            const PathIds& ids) {
  const auto& manager = Owners<Manager>::Of(s.Deps());
  if (!manager) return s.NotReady(ctx);
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  const std::string& id = ids.at(0);
  auto restored = manager->Restore(ctx, id);
  if (!restored) return s.ApplicationError(ctx, restored.error());
  RecordChange<Manager>(s, ctx, id);
  if (auto failed = AfterOwnerChange<Manager>(s, ctx, id, "restored", true)) return *failed;
  // The view was read before the marks were cleared.
  auto view = manager->Get(ctx, id);
  if (!view) return s.ApplicationError(ctx, view.error());
  return s.JSON(200, ViewJson(*view));
}

template <typename Manager>
ServerResponse ForceDeleteOwner(const Server& s, const Context& ctx, const ServerRequest& request,
                                const PathIds& ids) {
  const auto& manager = Owners<Manager>::Of(s.Deps());
  if (!manager) return s.NotReady(ctx);
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  auto view = manager->Get(ctx, ids.at(0));
  if (!view) return s.ApplicationError(ctx, view.error());
  return ForceDeleteOwnerManagedRecords(s, ctx, Owners<Manager>::kKind, view->id, view->zone_id);
}

}  // namespace

ServerResponse ForceDeleteOwnerManagedRecords(const Server& s, const Context& ctx,
                                              std::string_view owner_kind,
                                              std::string_view owner_id, std::string_view zone_id) {
  const dnsrecord::OwnerRef owner{std::string(owner_kind), std::string(owner_id)};
  const auto& managed = s.Deps().managed_records;
  const auto& engine = s.Deps().engine;
  if (!managed || !engine) return s.NotReady(ctx);
  if (auto st = owner.Validate(); !st) {
    return s.ApplicationError(ctx, apperror::New(apperror::kValidation, st.error()));
  }
  auto records = managed->ListByZone(ctx, zone_id);
  if (!records) return s.ApplicationError(ctx, records.error());
  bool matched = false;
  std::int64_t deleted = 0;
  nlohmann::ordered_json run_ids = nlohmann::ordered_json::array();
  for (const dnsrecord::ManagedRecord& record : *records) {
    if (record.owner != owner) continue;
    matched = true;
    reconcile::RunOutcome run = engine->ForceDeleteManagedRecord(ctx, zone_id, record.id);
    // Records deleted before a failure stay deleted.
    if (!run.ok()) return s.ApplicationError(ctx, *run.error);
    deleted += run.result.deleted_count;
    run_ids.push_back(run.result.id);
  }
  nlohmann::ordered_json body;
  body["status"] = matched ? "deleted" : "already_absent";
  body["deleted_count"] = deleted;
  body["run_ids"] = std::move(run_ids);
  return s.JSON(200, body);
}

// Node publications.

ServerResponse ListNodePublications(const Server& s, const Context& ctx,
                                    const ServerRequest& request, const PathIds& ids) {
  return ListOwners<PublicationManager>(s, ctx, request, ids);
}

ServerResponse CreateNodePublication(const Server& s, const Context& ctx,
                                     const ServerRequest& request, const PathIds& ids) {
  return CreateOwner<PublicationManager>(s, ctx, request, ids);
}

ServerResponse GetNodePublication(const Server& s, const Context& ctx, const ServerRequest& request,
                                  const PathIds& ids) {
  return GetOwner<PublicationManager>(s, ctx, request, ids);
}

ServerResponse UpdateNodePublication(const Server& s, const Context& ctx,
                                     const ServerRequest& request, const PathIds& ids) {
  return UpdateOwner<PublicationManager>(s, ctx, request, ids);
}

ServerResponse DeleteNodePublication(const Server& s, const Context& ctx,
                                     const ServerRequest& request, const PathIds& ids) {
  return DeleteOwner<PublicationManager>(s, ctx, request, ids);
}

ServerResponse RetireNodePublication(const Server& s, const Context& ctx,
                                     const ServerRequest& request, const PathIds& ids) {
  return RetireOwner<PublicationManager>(s, ctx, request, ids);
}

ServerResponse RestoreNodePublication(const Server& s, const Context& ctx,
                                      const ServerRequest& request, const PathIds& ids) {
  return RestoreOwner<PublicationManager>(s, ctx, request, ids);
}

ServerResponse ForceDeleteNodePublication(const Server& s, const Context& ctx,
                                          const ServerRequest& request, const PathIds& ids) {
  return ForceDeleteOwner<PublicationManager>(s, ctx, request, ids);
}

// DDNS records.

ServerResponse ListDDNSRecords(const Server& s, const Context& ctx, const ServerRequest& request,
                               const PathIds& ids) {
  return ListOwners<DDNSManager>(s, ctx, request, ids);
}

ServerResponse CreateDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                                const PathIds& ids) {
  return CreateOwner<DDNSManager>(s, ctx, request, ids);
}

ServerResponse GetDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                             const PathIds& ids) {
  return GetOwner<DDNSManager>(s, ctx, request, ids);
}

ServerResponse UpdateDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                                const PathIds& ids) {
  return UpdateOwner<DDNSManager>(s, ctx, request, ids);
}

ServerResponse DeleteDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                                const PathIds& ids) {
  return DeleteOwner<DDNSManager>(s, ctx, request, ids);
}

ServerResponse TriggerDDNSRecordUpdate(const Server& s, const Context& ctx, const ServerRequest&,
                                       const PathIds& ids) {
  const Dependencies& d = s.Deps();
  if (!d.ddns || !d.sources || !d.engine) return s.NotReady(ctx);
  auto record = d.ddns->Get(ctx, ids.at(0));
  if (!record) return s.ApplicationError(ctx, record.error());
  if (!record->enabled || record->retired_at) {
    return s.ApplicationError(
        ctx, apperror::New(apperror::kConflict, "DDNS record must be enabled before updating it"));
  }
  if (auto st = d.sources->SyncSource(ctx, record->source_id); !st) {
    return s.ApplicationError(ctx, st.error());
  }
  reconcile::RunOutcome run = d.engine->RunOwner(
      ctx, dnsrecord::OwnerRef{std::string(dnsrecord::kOwnerKindDDNSRecord), record->id});
  if (!run.ok()) return s.ApplicationError(ctx, *run.error);
  if (run.result.status == repository::RunStatus::kBlocked) {
    return s.ApplicationError(
        ctx, apperror::New(apperror::kConflict, "DDNS record update is blocked by a DNS conflict"));
  }
  RecordChange<DDNSManager>(s, ctx, record->id);
  nlohmann::ordered_json body;
  ToJson(body, run.result);
  return s.JSON(200, body);
}

ServerResponse AdoptDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                               const PathIds& ids) {
  const auto& manager = s.Deps().ddns;
  if (!manager) return s.NotReady(ctx);
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  const std::string& id = ids.at(0);
  if (auto st = manager->Adopt(ctx, id); !st) return s.ApplicationError(ctx, st.error());
  RecordChange<DDNSManager>(s, ctx, id);
  return s.JSON(200, StatusJson("adopted", id));
}

ServerResponse RetireDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                                const PathIds& ids) {
  return RetireOwner<DDNSManager>(s, ctx, request, ids);
}

ServerResponse RestoreDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                                 const PathIds& ids) {
  return RestoreOwner<DDNSManager>(s, ctx, request, ids);
}

ServerResponse ForceDeleteDDNSRecord(const Server& s, const Context& ctx,
                                     const ServerRequest& request, const PathIds& ids) {
  return ForceDeleteOwner<DDNSManager>(s, ctx, request, ids);
}

}  // namespace brivel::api
