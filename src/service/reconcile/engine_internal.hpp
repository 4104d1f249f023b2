// The engine's private state shared by its source files: what an entry
// point asks of the run procedure and the state of the run in progress.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/provider/record.hpp"
#include "service/reconcile/engine.hpp"

namespace brivel::reconcile {

// What one entry point asks of the run procedure.
struct Engine::Inputs {
  std::vector<std::string> verified_sources;   // RunAfterSourceSync
  std::optional<dnsrecord::OwnerRef> owner;    // RunOwner
  std::optional<std::string> expected_digest;  // ApplyPreview
  bool delete_confirmed = false;               // ApplyPreview
  ConsumePreview consume;                      // ApplyPreview, optional
  std::string force_zone_id;                   // ForceDeleteManagedRecord
  std::string force_record_id;                 // ForceDeleteManagedRecord
};

// The state of the run in progress.
struct Engine::Run {
  RunResult result;
  platform::Time last_renewal{};
  std::vector<repository::ReconcileAction> rows;  // noop and skipped rows not yet written
  bool abandoned = false;                         // a test stopped the run as a crash would
  // Creates recovery left unfinished because the provider may not list them
  // yet: their owner slots get no create in this run.
  std::vector<repository::ReconcileMutation> held_creates;
};

// Reason of a create held back behind an earlier create not listed yet.
inline constexpr std::string_view kReasonCreateNotListedYet =
    "an earlier create of this record is not listed by the provider yet";

// The provider record ID after an update: the one the provider returned
// (services that build IDs from the value return a new one), else the ID
// the update was sent to.
inline std::string WrittenID(const provider::Record& written, const std::string& sent_to) {
  return written.id.empty() ? sent_to : written.id;
}

}  // namespace brivel::reconcile
