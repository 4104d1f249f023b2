// The engine's private state shared by its source files: what an entry
// point asks of the run procedure and the state of the run in progress.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reconcile/engine.hpp"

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
};

}  // namespace brivel::reconcile
