/*
 * Applies changes to the two kinds of record owner, node publications and DDNS records, and
 * deletes or restores the managed records that belong to them. The public methods pick a kind, and
 * one template per operation does the shared work with the manager, label and audit call of that
 * kind. A change is stored first, then audited, and where old failure state could matter
 * AfterChange clears it. What happens after the store write goes into a report beside the value,
 * because the write is not undone. Forced deletes take another path: they run through the engine,
 * record by record, and return a plain Result.
 */
#include "service/owner/owner.hpp"

#include <utility>

#include "apperror/apperror.hpp"
#include "platform/core/quote.hpp"

namespace brivel::owner {

// What differs between the two owner kinds.
struct PublicationKind {
  using Manager = nodepublication::service::Manager;
  using View = nodepublication::service::View;
  using CreateRequest = nodepublication::service::CreateRequest;
  using UpdateRequest = nodepublication::service::UpdateRequest;
  // Joined with an id in OwnerOf to name the owner. The kind is needed because managed records and
  // failure gates are looked up by kind and id together.
  static constexpr dnsrecord::OwnerKind kKind = dnsrecord::OwnerKind::kNodePublication;
  static constexpr std::string_view kLabel = "node publication";
  // Dereferenced without a check, which holds because Service::New refuses a null manager.
  static const Manager& Of(const Deps& d) { return *d.publications; }
  static platform::Status Audit(const audit::Recorder& audit, const platform::Context& ctx,
                                std::string_view id) {
    return audit.NodePublicationChange(ctx, id);
  }
};

// Must offer the same member names as PublicationKind, since the templates below find them by
// name. An operation added to the templates needs its counterpart in both structs, or the
// instantiation for the other kind does not compile.
struct DDNSKind {
  using Manager = ddns::service::Manager;
  using View = ddns::service::View;
  using CreateRequest = ddns::service::CreateRequest;
  using UpdateRequest = ddns::service::UpdateRequest;
  static constexpr dnsrecord::OwnerKind kKind = dnsrecord::OwnerKind::kDDNSRecord;
  static constexpr std::string_view kLabel = "DDNS record";
  static const Manager& Of(const Deps& d) { return *d.ddns; }
  static platform::Status Audit(const audit::Recorder& audit, const platform::Context& ctx,
                                std::string_view id) {
    return audit.DDNSRecordChange(ctx, id);
  }
};

namespace {

template <typename Kind>
dnsrecord::OwnerRef OwnerOf(std::string_view id) {
  return dnsrecord::OwnerRef{Kind::kKind, std::string(id)};
}

// "<label> "<id>" was <change>, but clearing ".
template <typename Kind>
std::string StoredPrefix(std::string_view id, std::string_view change) {
  // AfterChange appends the rest of the sentence. For the id p1 and the change "updated", a failed
  // gate step reads: node publication "p1" was updated, but clearing its terminal-failure gate
  // failed.
  return std::string(Kind::kLabel) + " " + platform::Quote(id) + " was " + std::string(change) +
         ", but clearing ";
}

}  // namespace

platform::Result<std::shared_ptr<Service>> Service::New(Deps deps) {
  // Every pointer is tested once here, and the methods below rely on that when they use deps_
  // without checks. A new dependency has to join this condition.
  if (!deps.publications || !deps.ddns || !deps.sources || !deps.zones || !deps.managed_records ||
      !deps.gates || !deps.engine || !deps.audit) {
    return platform::Fail("owner service dependencies are missing");
  }
  return std::shared_ptr<Service>(new Service(std::move(deps)));
}

// Runs after the owner's change is stored, so it returns nothing and leaves failures in the
// report. The order matters: when the Safe Delete marks cannot be cleared, it stops and the
// failure gate stays as it was, so the gate is not opened while old deletion marks remain.
void Service::AfterChange(const platform::Context& ctx, const dnsrecord::OwnerRef& owner,
                          const std::string& stored, bool clear_safe_delete,
                          audit::ChangeReport& report) const {
  if (clear_safe_delete &&
      !report.Step(deps_.managed_records->ClearSafeDeleteStateByOwner(ctx, owner),
                   stored + "the Safe Delete state of its managed records failed")) {
    return;
  }
  report.Step(deps_.gates->ClearTerminalFailures(ctx, owner),
              stored + "its terminal-failure gate failed");
}

template <typename Kind>
audit::Changed<typename Kind::View> Service::Create(
    const platform::Context& ctx, const typename Kind::CreateRequest& request) const {
  audit::Changed<typename Kind::View> out{Kind::Of(deps_).Create(ctx, request)};
  // The id comes from the returned view, because the manager assigns it and the request has none.
  // AfterChange is not called, as an owner with a new id has no earlier failures or deletion marks
  // to clear.
  if (out.value) out.report.Audited(Kind::Audit(*deps_.audit, ctx, out.value->id));
  return out;
}

template <typename Kind>
audit::Changed<typename Kind::View> Service::Update(
    const platform::Context& ctx, const std::string& id,
    const typename Kind::UpdateRequest& request) const {
  audit::Changed<typename Kind::View> out{Kind::Of(deps_).Update(ctx, id, request)};
  // A refused change leaves at once: no audit entry is written and the gate keeps its state.
  if (!out.value) return out;
  out.report.Audited(Kind::Audit(*deps_.audit, ctx, id));
  // Called whatever the audit step gave, so a failed audit does not keep the gate shut. The false
  // leaves Safe Delete marks alone; among these templates just Restore passes true.
  AfterChange(ctx, OwnerOf<Kind>(id), StoredPrefix<Kind>(id, "updated"), false, out.report);
  return out;
}

template <typename Kind>
audit::Changed<void> Service::Delete(const platform::Context& ctx, const std::string& id) const {
  audit::Changed<void> out{Kind::Of(deps_).Delete(ctx, id)};
  if (!out.value) return out;
  out.report.Audited(Kind::Audit(*deps_.audit, ctx, id));
  // The owner is no longer in the store, but the gate can still be found, since the reference is
  // built from the kind and the id rather than from a stored row.
  AfterChange(ctx, OwnerOf<Kind>(id), StoredPrefix<Kind>(id, "deleted"), false, out.report);
  return out;
}

template <typename Kind>
audit::Changed<void> Service::Retire(const platform::Context& ctx, const std::string& id) const {
  audit::Changed<void> out{Kind::Of(deps_).Retire(ctx, id)};
  if (!out.value) return out;
  out.report.Audited(Kind::Audit(*deps_.audit, ctx, id));
  // Safe Delete marks must survive here: a retired owner wants no records, and clearing the marks
  // would set back the removal of those it has.
  AfterChange(ctx, OwnerOf<Kind>(id), StoredPrefix<Kind>(id, "retired"), false, out.report);
  return out;
}

template <typename Kind>
audit::Changed<typename Kind::View> Service::Restore(const platform::Context& ctx,
                                                     const std::string& id) const {
  audit::Changed<typename Kind::View> out{Kind::Of(deps_).Restore(ctx, id)};
  if (!out.value) return out;
  out.report.Audited(Kind::Audit(*deps_.audit, ctx, id));
  AfterChange(ctx, OwnerOf<Kind>(id), StoredPrefix<Kind>(id, "restored"), true, out.report);
  // With an incomplete report the first view is kept, since the marks it shows may still be in
  // place.
  if (out.report.incomplete) return out;
  // The view was read before the marks were cleared.
  out.value = Kind::Of(deps_).Get(ctx, id);
  return out;
}

template <typename Kind>
platform::Result<ForceDeleted> Service::ForceDelete(const platform::Context& ctx,
                                                    std::string_view id) const {
  // Supplies the zone to search and also the stored id. The publication manager trims its input,
  // so " p1 " finds "p1", and only the trimmed form equals the owner id held in the managed
  // records.
  auto view = Kind::Of(deps_).Get(ctx, id);
  if (!view) return platform::Fail(view.error());
  return ForceDeleteOwnerRecords(ctx, OwnerOf<Kind>(view->id), view->zone_id);
}

// Lists the zone once and starts a separate engine run for each record of the owner. If two of
// five records match and each run deletes one, the result has matched set, a deleted_count of 2
// and two run ids. An owner without records in the zone is no error; the loop then leaves out
// untouched.
platform::Result<ForceDeleted> Service::ForceDeleteOwnerRecords(const platform::Context& ctx,
                                                                const dnsrecord::OwnerRef& owner,
                                                                std::string_view zone_id) const {
  if (auto st = owner.Validate(); !st) {
    return platform::Fail(apperror::New(apperror::kValidation, st.error()));
  }
  auto records = deps_.managed_records->ListByZone(ctx, zone_id);
  if (!records) return platform::Fail(records.error());
  ForceDeleted out;
  for (const dnsrecord::ManagedRecord& record : *records) {
    if (record.owner != owner) continue;
    // Set before the run and apart from the count, so a caller can tell an owner with no records
    // from one whose runs deleted nothing.
    out.matched = true;
    reconcile::RunOutcome run = deps_.engine->ForceDeleteManagedRecord(ctx, zone_id, record.id);
    // Records deleted before a failure stay deleted.
    if (!run.ok()) return platform::Fail(*run.error);
    out.deleted_count += run.result.deleted_count;
    out.run_ids.push_back(run.result.id);
  }
  return out;
}

// Node publications.

platform::Result<std::vector<PublicationView>> Service::ListPublications(
    const platform::Context& ctx, const PublicationFilter& filter) const {
  auto views = deps_.publications->List(ctx);
  if (!views) return views;
  // An empty filter field matches everything, and both fields must match. With node_id "n1" and an
  // empty zone_id, the publications of n1 in all zones remain; an empty filter removes none.
  std::erase_if(*views, [&](const PublicationView& v) {
    return !((filter.node_id.empty() || v.node_id == filter.node_id) &&
             (filter.zone_id.empty() || v.zone_id == filter.zone_id));
  });
  return views;
}

platform::Result<PublicationView> Service::GetPublication(const platform::Context& ctx,
                                                          std::string_view id) const {
  return deps_.publications->Get(ctx, id);
}

audit::Changed<PublicationView> Service::CreatePublication(
    const platform::Context& ctx, const nodepublication::service::CreateRequest& request) const {
  return Create<PublicationKind>(ctx, request);
}

audit::Changed<PublicationView> Service::UpdatePublication(
    const platform::Context& ctx, const std::string& id,
    const nodepublication::service::UpdateRequest& request) const {
  return Update<PublicationKind>(ctx, id, request);
}

audit::Changed<void> Service::DeletePublication(const platform::Context& ctx,
                                                const std::string& id) const {
  return Delete<PublicationKind>(ctx, id);
}

audit::Changed<void> Service::RetirePublication(const platform::Context& ctx,
                                                const std::string& id) const {
  return Retire<PublicationKind>(ctx, id);
}

audit::Changed<PublicationView> Service::RestorePublication(const platform::Context& ctx,
                                                            const std::string& id) const {
  return Restore<PublicationKind>(ctx, id);
}

platform::Result<ForceDeleted> Service::ForceDeletePublication(const platform::Context& ctx,
                                                               std::string_view id) const {
  return ForceDelete<PublicationKind>(ctx, id);
}

// DDNS records.

platform::Result<std::vector<DDNSView>> Service::ListDDNSRecords(
    const platform::Context& ctx) const {
  return deps_.ddns->List(ctx);
}

platform::Result<DDNSView> Service::GetDDNSRecord(const platform::Context& ctx,
                                                  std::string_view id) const {
  return deps_.ddns->Get(ctx, id);
}

audit::Changed<DDNSView> Service::CreateDDNSRecord(
    const platform::Context& ctx, const ddns::service::CreateRequest& request) const {
  return Create<DDNSKind>(ctx, request);
}

audit::Changed<DDNSView> Service::UpdateDDNSRecord(
    const platform::Context& ctx, const std::string& id,
    const ddns::service::UpdateRequest& request) const {
  return Update<DDNSKind>(ctx, id, request);
}

audit::Changed<void> Service::DeleteDDNSRecord(const platform::Context& ctx,
                                               const std::string& id) const {
  return Delete<DDNSKind>(ctx, id);
}

audit::Changed<void> Service::RetireDDNSRecord(const platform::Context& ctx,
                                               const std::string& id) const {
  return Retire<DDNSKind>(ctx, id);
}

audit::Changed<DDNSView> Service::RestoreDDNSRecord(const platform::Context& ctx,
                                                    const std::string& id) const {
  return Restore<DDNSKind>(ctx, id);
}

platform::Result<ForceDeleted> Service::ForceDeleteDDNSRecord(const platform::Context& ctx,
                                                              std::string_view id) const {
  return ForceDelete<DDNSKind>(ctx, id);
}

audit::Changed<void> Service::AdoptDDNSRecord(const platform::Context& ctx,
                                              const std::string& id) const {
  // Only the audit follows a successful adoption. Unlike an update, it does not call AfterChange,
  // so the failure gate keeps its state.
  audit::Changed<void> out{deps_.ddns->Adopt(ctx, id)};
  if (out.value) out.report.Audited(deps_.audit->DDNSRecordChange(ctx, id));
  return out;
}

// Brings one DDNS record up to date at once instead of waiting for a general run. Each step guards
// the next: the record must exist and be in force, its source must sync, and then a run limited to
// this owner is made. The audit comes last, so an attempt that fails earlier leaves no entry from
// this method.
audit::Changed<reconcile::RunResult> Service::UpdateDDNSRecordNow(const platform::Context& ctx,
                                                                  std::string_view id) const {
  using Out = audit::Changed<reconcile::RunResult>;
  auto record = deps_.ddns->Get(ctx, id);
  if (!record) return Out{platform::Fail(record.error())};
  if (!record->enabled || record->retired_at) {
    return Out{platform::Fail(
        apperror::New(apperror::kConflict, "DDNS record must be enabled before updating it"))};
  }
  // Must come before the run, which would otherwise work from whatever the source gave last time.
  // A failed sync ends the call with DNS untouched.
  if (auto st = deps_.sources->SyncSource(ctx, record->source_id); !st) {
    return Out{platform::Fail(st.error())};
  }
  reconcile::RunOutcome run = deps_.engine->RunOwner(ctx, OwnerOf<DDNSKind>(record->id));
  if (!run.ok()) return Out{platform::Fail(*run.error)};
  // A blocked run counts as ok, because it ended without an error, so its status needs its own
  // test. Without it the caller would be told of success although a conflict held the update back.
  if (run.result.status == repository::RunStatus::kBlocked) {
    return Out{platform::Fail(
        apperror::New(apperror::kConflict, "DDNS record update is blocked by a DNS conflict"))};
  }
  Out out{std::move(run.result)};
  out.report.Audited(deps_.audit->DDNSRecordChange(ctx, record->id));
  return out;
}

// Managed records.

platform::Result<std::vector<dnsrecord::ManagedRecord>> Service::ListManagedRecords(
    const platform::Context& ctx, std::string_view zone_id) const {
  // The zone itself is not used. The lookup makes an unknown zone an error here, whatever the
  // listing would do with such an id.
  if (auto zone = deps_.zones->Get(ctx, zone_id); !zone) return platform::Fail(zone.error());
  return deps_.managed_records->ListByZone(ctx, zone_id);
}

platform::Result<reconcile::RunResult> Service::ForceDeleteManagedRecord(
    const platform::Context& ctx, std::string_view zone_id, std::string_view record_id) const {
  // Confirms that the record belongs to the given zone before an engine run is started. A wrong
  // pair of ids ends here with the store's error.
  if (auto record = deps_.managed_records->GetByZone(ctx, zone_id, record_id); !record) {
    return platform::Fail(record.error());
  }
  reconcile::RunOutcome outcome = deps_.engine->ForceDeleteManagedRecord(ctx, zone_id, record_id);
  if (!outcome.ok()) return platform::Fail(*outcome.error);
  // The move is written out because result is a member of outcome; a plain return would copy it.
  return std::move(outcome.result);
}

// Starts from a managed record and restores the owner behind it, for callers that know the record
// but not its owner. It takes the same steps as the Restore template, in the same order, but the
// value on success is the record's id rather than a view of the owner.
audit::Changed<std::string> Service::RestoreManagedRecordOwner(const platform::Context& ctx,
                                                               std::string_view zone_id,
                                                               std::string_view record_id) const {
  using Out = audit::Changed<std::string>;
  auto record = deps_.managed_records->GetByZone(ctx, zone_id, record_id);
  if (!record) return Out{platform::Fail(record.error())};
  // Refers into record, so record has to stay alive and unchanged until the last step below.
  const dnsrecord::OwnerRef& owner = record->owner;
  // Filled in advance with the success value. The failing branches below return a fresh Out, so
  // this id is not handed out when the restore did not happen.
  Out out{record->id};
  switch (owner.kind) {
    case dnsrecord::OwnerKind::kDDNSRecord:
      if (auto restored = deps_.ddns->Restore(ctx, owner.id); !restored) {
        return Out{platform::Fail(restored.error())};
      }
      out.report.Audited(deps_.audit->DDNSRecordChange(ctx, owner.id));
      break;
    case dnsrecord::OwnerKind::kNodePublication:
      if (auto restored = deps_.publications->Restore(ctx, owner.id); !restored) {
        return Out{platform::Fail(restored.error())};
      }
      out.report.Audited(deps_.audit->NodePublicationChange(ctx, owner.id));
      break;
    case dnsrecord::OwnerKind::kNone:
      // A record without an owner has nothing to bring back. The call ends before any change or
      // audit entry is made.
      return Out{platform::Fail(
          apperror::New(apperror::kConflict, "managed DNS record owner cannot be restored"))};
  }
  // The owner is back; its records leave the Safe Delete lifecycle and its
  // gate opens.
  if (!out.report.Step(
          deps_.managed_records->ClearSafeDeleteStateByOwner(ctx, owner),
          "DNS record owner was restored, but its records' deletion state was not cleared")) {
    return out;
  }
  // Reached only when the deletion marks are cleared. If this step fails, the owner stays restored
  // and the value is still the record's id, with the failure noted in the report.
  out.report.Step(deps_.gates->ClearTerminalFailures(ctx, owner),
                  "DNS record owner was restored, but its reconcile failure gate was not cleared");
  return out;
}

}  // namespace brivel::owner
