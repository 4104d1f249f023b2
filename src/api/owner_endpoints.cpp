// The two kinds of record owners: node publications (a node's addresses
// under a name in a zone) and DDNS records (a source's public address under
// a name in a zone). The owner service runs each change with its audit
// event, Safe Delete marks and failure gate; the endpoints decode the
// request and encode the answer.
#include <utility>

#include "api/json/owners.hpp"
#include "api/json/reconcile.hpp"
#include "api/params.hpp"
#include "api/server.hpp"
#include "apperror/apperror.hpp"
#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/strings.hpp"
#include "service/owner/owner.hpp"

namespace brivel::api {
namespace {

template <typename View>
nlohmann::ordered_json ViewJson(const View& view) {
  nlohmann::ordered_json out;
  json::ToJson(out, view);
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

nlohmann::ordered_json ForceDeletedJson(const owner::ForceDeleted& deleted) {
  nlohmann::ordered_json body;
  body["status"] = deleted.matched ? "deleted" : "already_absent";
  body["deleted_count"] = deleted.deleted_count;
  body["run_ids"] = nlohmann::ordered_json::array();
  for (const std::string& id : deleted.run_ids) body["run_ids"].push_back(id);
  return body;
}

void ReadCreate(platform::JsonObjectReader& r, nodepublication::service::CreateRequest& create) {
  r.String("node_id", create.node_id);
  r.String("zone_id", create.zone_id);
  r.String("mode", create.mode);
  r.String("record_name", create.record_name);
  r.String("record_type", create.record_type);
  r.Int("ttl", create.ttl);
  r.Bool("enabled", create.enabled);
}

void ReadUpdate(platform::JsonObjectReader& r, nodepublication::service::UpdateRequest& update) {
  r.OptionalString("mode", update.mode);
  r.OptionalString("record_name", update.record_name);
  r.OptionalString("record_type", update.record_type);
  r.OptionalInt("ttl", update.ttl);
  r.OptionalBool("enabled", update.enabled);
}

void ReadCreate(platform::JsonObjectReader& r, ddns::service::CreateRequest& create) {
  r.String("source_id", create.source_id);
  r.String("zone_id", create.zone_id);
  r.String("record_name", create.record_name);
  r.String("record_type", create.record_type);
  r.Int("ttl", create.ttl);
  r.Bool("enabled", create.enabled);
}

void ReadUpdate(platform::JsonObjectReader& r, ddns::service::UpdateRequest& update) {
  r.OptionalString("record_name", update.record_name);
  r.OptionalString("record_type", update.record_type);
  r.OptionalInt("ttl", update.ttl);
  r.OptionalBool("enabled", update.enabled);
}

// The request body of a create or update, read by the matching reader.
template <typename Request>
platform::Result<Request> DecodeRequest(const Server& s, const ServerRequest& request) {
  Request out;
  if (auto st = s.DecodeJSON(request, [&](platform::JsonObjectReader& r) { ReadCreate(r, out); });
      !st) {
    return platform::Fail(st.error());
  }
  return out;
}

template <typename Request>
platform::Result<Request> DecodeUpdate(const Server& s, const ServerRequest& request) {
  Request out;
  if (auto st = s.DecodeJSON(request, [&](platform::JsonObjectReader& r) { ReadUpdate(r, out); });
      !st) {
    return platform::Fail(st.error());
  }
  return out;
}

template <typename View>
ServerResponse AnswerView(const Server& s, const Context& ctx, int status,
                          const audit::Changed<View>& changed) {
  return AnswerChange(s, ctx, changed, [&](const View& v) { return s.JSON(status, ViewJson(v)); });
}

ServerResponse AnswerStatus(const Server& s, const Context& ctx,
                            const audit::Changed<void>& changed, std::string_view status,
                            std::string_view id) {
  return AnswerChange(s, ctx, changed, [&] { return s.JSON(200, StatusJson(status, id)); });
}

}  // namespace

ServerResponse ForceDeleteOwnerManagedRecords(const Server& s, const Context& ctx,
                                              std::string_view owner_kind,
                                              std::string_view owner_id, std::string_view zone_id) {
  const owner::Service& owners = *s.Deps().owners;
  dnsrecord::OwnerRef owner{.id = std::string(owner_id)};
  // An owner without an ID is left to the service, which refuses it for the
  // missing ID before looking at the kind.
  if (!owner.id.empty()) {
    auto kind = dnsrecord::ParseOwnerKind(owner_kind);
    if (!kind) {
      return s.ApplicationError(ctx, apperror::New(apperror::kValidation, kind.error()));
    }
    owner.kind = *kind;
  }
  auto deleted = owners.ForceDeleteOwnerRecords(ctx, owner, zone_id);
  if (!deleted) return s.ApplicationError(ctx, deleted.error());
  return s.JSON(200, ForceDeletedJson(*deleted));
}

// Node publications.

ServerResponse ListNodePublications(const Server& s, const Context& ctx,
                                    const ServerRequest& request, const PathIds&) {
  const owner::Service& owners = *s.Deps().owners;
  // The list may be narrowed to one node and one zone (?node_id=, ?zone_id=).
  auto query = QueryParams::Parse(request.raw_query);
  if (!query) return s.ApplicationError(ctx, query.error());
  const owner::PublicationFilter filter{
      .node_id = std::string(platform::TrimSpace(query->Get("node_id").value_or(""))),
      .zone_id = std::string(platform::TrimSpace(query->Get("zone_id").value_or("")))};
  auto views = owners.ListPublications(ctx, filter);
  if (!views) return s.ApplicationError(ctx, views.error());
  return s.JSON(200, ListJson(*views));
}

ServerResponse CreateNodePublication(const Server& s, const Context& ctx,
                                     const ServerRequest& request, const PathIds&) {
  const owner::Service& owners = *s.Deps().owners;
  auto create = DecodeRequest<nodepublication::service::CreateRequest>(s, request);
  if (!create) return s.ApplicationError(ctx, create.error());
  return AnswerView(s, ctx, 201, owners.CreatePublication(ctx, *create));
}

ServerResponse GetNodePublication(const Server& s, const Context& ctx, const ServerRequest&,
                                  const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  auto view = owners.GetPublication(ctx, ids.at(0));
  if (!view) return s.ApplicationError(ctx, view.error());
  return s.JSON(200, ViewJson(*view));
}

ServerResponse UpdateNodePublication(const Server& s, const Context& ctx,
                                     const ServerRequest& request, const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  auto update = DecodeUpdate<nodepublication::service::UpdateRequest>(s, request);
  if (!update) return s.ApplicationError(ctx, update.error());
  return AnswerView(s, ctx, 200, owners.UpdatePublication(ctx, ids.at(0), *update));
}

ServerResponse DeleteNodePublication(const Server& s, const Context& ctx, const ServerRequest&,
                                     const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  return AnswerStatus(s, ctx, owners.DeletePublication(ctx, ids.at(0)), "deleted", ids.at(0));
}

ServerResponse RetireNodePublication(const Server& s, const Context& ctx,
                                     const ServerRequest& request, const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  return AnswerStatus(s, ctx, owners.RetirePublication(ctx, ids.at(0)), "retired", ids.at(0));
}

ServerResponse RestoreNodePublication(const Server& s, const Context& ctx,
                                      const ServerRequest& request, const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  return AnswerView(s, ctx, 200, owners.RestorePublication(ctx, ids.at(0)));
}

ServerResponse ForceDeleteNodePublication(const Server& s, const Context& ctx,
                                          const ServerRequest& request, const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  auto deleted = owners.ForceDeletePublication(ctx, ids.at(0));
  if (!deleted) return s.ApplicationError(ctx, deleted.error());
  return s.JSON(200, ForceDeletedJson(*deleted));
}

// DDNS records.

ServerResponse ListDDNSRecords(const Server& s, const Context& ctx, const ServerRequest&,
                               const PathIds&) {
  const owner::Service& owners = *s.Deps().owners;
  // The list is never narrowed; the query is not read.
  auto views = owners.ListDDNSRecords(ctx);
  if (!views) return s.ApplicationError(ctx, views.error());
  return s.JSON(200, ListJson(*views));
}

ServerResponse CreateDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                                const PathIds&) {
  const owner::Service& owners = *s.Deps().owners;
  auto create = DecodeRequest<ddns::service::CreateRequest>(s, request);
  if (!create) return s.ApplicationError(ctx, create.error());
  return AnswerView(s, ctx, 201, owners.CreateDDNSRecord(ctx, *create));
}

ServerResponse GetDDNSRecord(const Server& s, const Context& ctx, const ServerRequest&,
                             const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  auto view = owners.GetDDNSRecord(ctx, ids.at(0));
  if (!view) return s.ApplicationError(ctx, view.error());
  return s.JSON(200, ViewJson(*view));
}

ServerResponse UpdateDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                                const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  auto update = DecodeUpdate<ddns::service::UpdateRequest>(s, request);
  if (!update) return s.ApplicationError(ctx, update.error());
  return AnswerView(s, ctx, 200, owners.UpdateDDNSRecord(ctx, ids.at(0), *update));
}

ServerResponse DeleteDDNSRecord(const Server& s, const Context& ctx, const ServerRequest&,
                                const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  return AnswerStatus(s, ctx, owners.DeleteDDNSRecord(ctx, ids.at(0)), "deleted", ids.at(0));
}

ServerResponse TriggerDDNSRecordUpdate(const Server& s, const Context& ctx, const ServerRequest&,
                                       const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  return AnswerView(s, ctx, 200, owners.UpdateDDNSRecordNow(ctx, ids.at(0)));
}

ServerResponse AdoptDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                               const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  return AnswerStatus(s, ctx, owners.AdoptDDNSRecord(ctx, ids.at(0)), "adopted", ids.at(0));
}

ServerResponse RetireDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                                const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  return AnswerStatus(s, ctx, owners.RetireDDNSRecord(ctx, ids.at(0)), "retired", ids.at(0));
}

ServerResponse RestoreDDNSRecord(const Server& s, const Context& ctx, const ServerRequest& request,
                                 const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  return AnswerView(s, ctx, 200, owners.RestoreDDNSRecord(ctx, ids.at(0)));
}

ServerResponse ForceDeleteDDNSRecord(const Server& s, const Context& ctx,
                                     const ServerRequest& request, const PathIds& ids) {
  const owner::Service& owners = *s.Deps().owners;
  if (auto st = s.DecodeConfirm(request); !st) return s.ApplicationError(ctx, st.error());
  auto deleted = owners.ForceDeleteDDNSRecord(ctx, ids.at(0));
  if (!deleted) return s.ApplicationError(ctx, deleted.error());
  return s.JSON(200, ForceDeletedJson(*deleted));
}

}  // namespace brivel::api
