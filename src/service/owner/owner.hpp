// The two kinds of record owners, node publications (a node's addresses
// under a name in a zone) and DDNS records (a source's public address under
// a name in a zone), changed as whole workflows: each stored change records
// its audit event, then a restore clears the Safe Delete marks of the
// owner's managed records, then a change that may settle the owner's
// failure opens its terminal-failure gate. Besides, an owner's provider
// records can be force-deleted, a DDNS record can adopt an existing provider
// record and be updated at once, and a managed record can be force-deleted
// or have its owner restored.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "service/audit/audit.hpp"
#include "service/ddns/service.hpp"
#include "service/dnszone/service.hpp"
#include "service/nodepublication/service.hpp"
#include "service/reconcile/engine.hpp"
#include "service/source/manager.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/reconcile_store.hpp"

namespace brivel::owner {

using PublicationView = nodepublication::service::View;
using DDNSView = ddns::service::View;

// The node publications kept by a listing: an empty member keeps all.
struct PublicationFilter {
  std::string node_id;
  std::string zone_id;
};

// The end of a force-delete of an owner's managed records: whether it had
// any, how many provider records went, and the runs that deleted them.
struct ForceDeleted {
  bool matched = false;
  std::int64_t deleted_count = 0;
  std::vector<std::string> run_ids;
};

struct Deps {
  std::shared_ptr<nodepublication::service::Manager> publications;
  std::shared_ptr<ddns::service::Manager> ddns;
  std::shared_ptr<source::Manager> sources;
  std::shared_ptr<dnszone::service::Manager> zones;
  std::shared_ptr<repository::ManagedRecordStore> managed_records;
  // The reconcile run store, whose terminal-failure gates a change opens.
  std::shared_ptr<repository::ReconcileStore> gates;
  std::shared_ptr<reconcile::Engine> engine;
  std::shared_ptr<audit::Recorder> audit;
};

class Service {
 public:
  // Fails with an error when a dependency is missing.
  static platform::Result<std::shared_ptr<Service>> New(Deps deps);

  platform::Result<std::vector<PublicationView>> ListPublications(
      const platform::Context& ctx, const PublicationFilter& filter) const;
  platform::Result<PublicationView> GetPublication(const platform::Context& ctx,
                                                   std::string_view id) const;
  audit::Changed<PublicationView> CreatePublication(
      const platform::Context& ctx, const nodepublication::service::CreateRequest& request) const;
  audit::Changed<PublicationView> UpdatePublication(
      const platform::Context& ctx, const std::string& id,
      const nodepublication::service::UpdateRequest& request) const;
  audit::Changed<void> DeletePublication(const platform::Context& ctx, const std::string& id) const;
  audit::Changed<void> RetirePublication(const platform::Context& ctx, const std::string& id) const;
  // The view is read again once the marks and the gate are cleared.
  audit::Changed<PublicationView> RestorePublication(const platform::Context& ctx,
                                                     const std::string& id) const;
  platform::Result<ForceDeleted> ForceDeletePublication(const platform::Context& ctx,
                                                        std::string_view id) const;

  platform::Result<std::vector<DDNSView>> ListDDNSRecords(const platform::Context& ctx) const;
  platform::Result<DDNSView> GetDDNSRecord(const platform::Context& ctx, std::string_view id) const;
  audit::Changed<DDNSView> CreateDDNSRecord(const platform::Context& ctx,
                                            const ddns::service::CreateRequest& request) const;
  audit::Changed<DDNSView> UpdateDDNSRecord(const platform::Context& ctx, const std::string& id,
                                            const ddns::service::UpdateRequest& request) const;
  audit::Changed<void> DeleteDDNSRecord(const platform::Context& ctx, const std::string& id) const;
  audit::Changed<void> RetireDDNSRecord(const platform::Context& ctx, const std::string& id) const;
  audit::Changed<DDNSView> RestoreDDNSRecord(const platform::Context& ctx,
                                             const std::string& id) const;
  platform::Result<ForceDeleted> ForceDeleteDDNSRecord(const platform::Context& ctx,
                                                       std::string_view id) const;
  audit::Changed<void> AdoptDDNSRecord(const platform::Context& ctx, const std::string& id) const;
  // Syncs the record's source, then runs the reconcile of this one record;
  // refused (conflict) for a disabled or retired record and for a blocked
  // run.
  audit::Changed<reconcile::RunResult> UpdateDDNSRecordNow(const platform::Context& ctx,
                                                           std::string_view id) const;

  // Force-deletes every managed record of one owner in the zone, one engine
  // run per record; the first failing run is the failure, and records
  // deleted before it stay deleted.
  platform::Result<ForceDeleted> ForceDeleteOwnerRecords(const platform::Context& ctx,
                                                         const dnsrecord::OwnerRef& owner,
                                                         std::string_view zone_id) const;

  // The managed records of a zone that exists.
  platform::Result<std::vector<dnsrecord::ManagedRecord>> ListManagedRecords(
      const platform::Context& ctx, std::string_view zone_id) const;
  platform::Result<reconcile::RunResult> ForceDeleteManagedRecord(const platform::Context& ctx,
                                                                  std::string_view zone_id,
                                                                  std::string_view record_id) const;
  // Restores the record's owner, records its audit event, clears the Safe
  // Delete marks of its records and opens its gate; the value is the
  // managed record's ID.
  audit::Changed<std::string> RestoreManagedRecordOwner(const platform::Context& ctx,
                                                        std::string_view zone_id,
                                                        std::string_view record_id) const;

 private:
  explicit Service(Deps deps) : deps_(std::move(deps)) {}

  template <typename Kind>
  audit::Changed<typename Kind::View> Create(const platform::Context& ctx,
                                             const typename Kind::CreateRequest& request) const;
  template <typename Kind>
  audit::Changed<typename Kind::View> Update(const platform::Context& ctx, const std::string& id,
                                             const typename Kind::UpdateRequest& request) const;
  template <typename Kind>
  audit::Changed<void> Delete(const platform::Context& ctx, const std::string& id) const;
  template <typename Kind>
  audit::Changed<void> Retire(const platform::Context& ctx, const std::string& id) const;
  template <typename Kind>
  audit::Changed<typename Kind::View> Restore(const platform::Context& ctx,
                                              const std::string& id) const;
  template <typename Kind>
  platform::Result<ForceDeleted> ForceDelete(const platform::Context& ctx,
                                             std::string_view id) const;

  // The steps after an owner's change was stored: clear the Safe Delete
  // marks of its managed records (when `clear_safe_delete`), then its
  // terminal-failure gate. `stored` begins the text of a failed step: it
  // names the owner and the change already stored, and the step follows.
  void AfterChange(const platform::Context& ctx, const dnsrecord::OwnerRef& owner,
                   const std::string& stored, bool clear_safe_delete,
                   audit::ChangeReport& report) const;

  const Deps deps_;
};

}  // namespace brivel::owner
