// Applying plans: zone by zone and action by action a journal entry stored
// before the provider is called, the provider call, the managed-record write
// after it and an action row (none for a noop, which is only counted); or,
// when a plan is blocked, a skipped row for every action but the noops and
// nothing sent. Each zone ends with a summary log line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "domain/dnszone/dnszone.hpp"
#include "domain/provider/provider.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "service/reconcile/preview.hpp"
#include "service/reconcile/run.hpp"
#include "service/reconcile/state_loader.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/reconcile_store.hpp"

namespace brivel::reconcile {

class Applier {
 public:
  // The collaborators must outlive the applier.
  Applier(const StateLoader& state, repository::RunStore& runs,
          repository::ManagedRecordWriter& managed, const platform::Clock& clock,
          const RunRecorder& recorder)
      : state_(state), runs_(runs), managed_(managed), clock_(clock), recorder_(recorder) {}

  // Records every action of `zones` as skipped (an unauthorised delete with
  // its own reason; a noop only counted) and the run as blocked; nothing is
  // sent.
  platform::Status Block(const platform::Context& ctx, const std::vector<ZonePreview>& zones,
                         RunState& run) const;

  // Applies the zone's actions in order, renewing the lease as it goes; the
  // first failed action stops the zone. Creates of slots recovery holds back
  // are skipped.
  platform::Status ApplyZone(const platform::Context& ctx, const ZonePreview& zone,
                             RunState& run) const;

  // One action: journal entry, provider call, managed record, audit event,
  // log line, action row and counters.
  platform::Status ApplyAction(const platform::Context& ctx, const dnszone::Zone& zone,
                               provider::Provider& adapter, const Action& action,
                               RunState& run) const;

 private:
  // The provider record the action dealt with, and its error: both are set
  // when the provider changed the record but a later step failed.
  struct Mutated {
    std::string provider_record_id;
    std::optional<platform::Error> error;
  };
  // What the action changes: for a change, the provider call and the
  // managed-record write after it (under `bookkeeping`).
  Mutated Mutate(const platform::Context& ctx, const platform::Context& bookkeeping,
                 const dnszone::Zone& zone, provider::Provider& adapter, const Action& action,
                 const repository::ReconcileMutation* mutation, RunState& run) const;
  // `now` is when the change started: the managed record's applied and
  // seen times.
  Mutated Create(const platform::Context& ctx, const platform::Context& bookkeeping,
                 const dnszone::Zone& zone, provider::Provider& adapter,
                 const repository::ReconcileMutation* mutation, platform::Time now,
                 RunState& run) const;
  Mutated Update(const platform::Context& ctx, const platform::Context& bookkeeping,
                 const dnszone::Zone& zone, provider::Provider& adapter, const Action& action,
                 platform::Time now, RunState& run) const;
  Mutated Delete(const platform::Context& ctx, const platform::Context& bookkeeping,
                 const dnszone::Zone& zone, provider::Provider& adapter, const Action& action,
                 RunState& run) const;
  Mutated Keep(const platform::Context& ctx, const Action& action) const;

  // The bookkeeping of a failed action; returns the action's error.
  platform::Status Failed(const platform::Context& bookkeeping, const dnszone::Zone& zone,
                          const Action& action, const repository::ReconcileMutation* mutation,
                          const Mutated& mutated, std::chrono::nanoseconds duration,
                          RunState& run) const;
  // The bookkeeping of a successful action.
  platform::Status Succeeded(const platform::Context& bookkeeping, const dnszone::Zone& zone,
                             const Action& action, const repository::ReconcileMutation* mutation,
                             const Mutated& mutated, std::chrono::nanoseconds duration,
                             RunState& run) const;

  const StateLoader& state_;
  repository::RunStore& runs_;
  repository::ManagedRecordWriter& managed_;
  const platform::Clock& clock_;
  const RunRecorder& recorder_;
};

}  // namespace brivel::reconcile
