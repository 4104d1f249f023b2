// Recovery of the mutation journal: every provider change is journalled
// before it is sent, so a crash, a cancelled request or an error between the
// provider call and the write that records it leaves an unfinished entry.
// At the start of each run, before anything is planned, every such entry is
// settled against the provider's current records: the change is completed,
// the ownership already achieved is recorded, or the entry is closed as
// skipped or failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/log/log.hpp"
#include "service/reconcile/preview.hpp"
#include "service/reconcile/run.hpp"
#include "service/reconcile/state_loader.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/reconcile_store.hpp"
#include "store/repository/zone_store.hpp"

namespace brivel::reconcile {

// Which unfinished entries a run may settle.
struct RecoveryScope {
  // Only this owner's entries (an owner run); all when unset.
  std::optional<dnsrecord::OwnerRef> owner;
  // Deletes that wait for their source are settled only when it is named here.
  std::vector<std::string> verified_sources;
};

class Recovery {
 public:
  // The collaborators must outlive the recovery.
  Recovery(repository::RunStore& runs, repository::ZoneGetter& zones, const StateLoader& state,
           repository::ManagedRecordWriter& managed, const platform::Clock& clock,
           platform::Logger logger)
      : runs_(runs),
        zones_(zones),
        state_(state),
        managed_(managed),
        clock_(clock),
        logger_(std::move(logger)) {}

  // Settles every unfinished entry in `scope` that `run` can claim, judged
  // against `plans` (the plans loaded before recovery). True when any was
  // handled, so the plans must be loaded again. Creates sent moments ago
  // that the provider does not list yet are left unfinished and added to
  // `run.held_creates`.
  platform::Result<bool> Recover(const platform::Context& ctx,
                                 const std::vector<ZonePreview>& plans, const RecoveryScope& scope,
                                 RunState& run) const;

 private:
  // One entry; true when it was handled.
  platform::Result<bool> RecoverOne(const platform::Context& ctx,
                                    const std::vector<ZonePreview>& plans,
                                    const RecoveryScope& scope,
                                    const repository::ReconcileMutation& m, RunState& run) const;
  // An entry claimed for this run whose zone is enabled and which is still wanted.
  platform::Status Settle(const platform::Context& ctx, const dnszone::Zone& zone,
                          const std::vector<ZonePreview>& plans,
                          const repository::ReconcileMutation& m, RunState& run) const;
  // True when `m` is a create sent moments ago whose record the provider does
  // not list yet: it is left unfinished, and its slot is held back this run.
  platform::Result<bool> CreateNotListedYet(const platform::Context& ctx,
                                            const std::vector<ZonePreview>& plans,
                                            const repository::ReconcileMutation& m,
                                            platform::Time now) const;
  platform::Result<bool> RecoverAppliedStale(const platform::Context& ctx,
                                             const dnszone::Zone& zone,
                                             const std::vector<ZonePreview>& plans,
                                             const repository::ReconcileMutation& m) const;
  platform::Status RecoverCreate(const platform::Context& ctx, const dnszone::Zone& zone,
                                 provider::Provider& adapter,
                                 const std::vector<provider::Record>& records,
                                 const std::vector<ZonePreview>& plans,
                                 const repository::ReconcileMutation& m, RunState& run) const;
  platform::Status RecoverUpdate(const platform::Context& ctx, const dnszone::Zone& zone,
                                 provider::Provider& adapter,
                                 const std::vector<provider::Record>& records,
                                 const std::vector<ZonePreview>& plans,
                                 const repository::ReconcileMutation& m, RunState& run) const;
  platform::Status RecoverDelete(const platform::Context& ctx, const dnszone::Zone& zone,
                                 provider::Provider& adapter,
                                 const std::vector<provider::Record>& records,
                                 const repository::ReconcileMutation& m, RunState& run) const;
  platform::Status FinishMutation(const platform::Context& ctx,
                                  const repository::ReconcileMutation& m,
                                  repository::MutationStatus status,
                                  std::string_view provider_record_id,
                                  std::string_view error) const;
  platform::Status StartMutation(const platform::Context& ctx,
                                 const repository::ReconcileMutation& m) const;
  platform::Error FinishRecoveryProviderError(const platform::Context& ctx,
                                              const repository::ReconcileMutation& m,
                                              const platform::Error& err) const;
  dnsrecord::ManagedRecord ManagedForMutation(const repository::ReconcileMutation& m,
                                              const provider::Record& record) const;

  repository::RunStore& runs_;
  repository::ZoneGetter& zones_;
  const StateLoader& state_;
  repository::ManagedRecordWriter& managed_;
  const platform::Clock& clock_;
  const platform::Logger logger_;
};

}  // namespace brivel::reconcile
