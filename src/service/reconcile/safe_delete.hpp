// Safe Delete: the planner never deletes; a managed record that no owner
// wants any more is retained, and this pass turns it into a delete only
// after it has been unwanted for a whole grace period, in three recorded
// steps (stale, pending deletion, delete). A record whose node vanished from
// its source advances only in runs that follow a successful sync of that
// source.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "service/reconcile/preview.hpp"
#include "store/repository/managed_record_store.hpp"

namespace brivel::reconcile {

class SafeDelete {
 public:
  // `managed` receives the stale and pending-deletion marks; `clock` says
  // when now is; `grace_period` (positive; the engine checks it) is how long
  // a record stays stale before it may be deleted.
  SafeDelete(const repository::ManagedRecordWriter& managed, const platform::Clock& clock,
             std::chrono::nanoseconds grace_period)
      : managed_(managed), clock_(clock), grace_period_(grace_period) {}

  // The plans with every retained managed record advanced one step: the
  // action's reason tells the step, and a record past its grace period that
  // was already pending deletion becomes an eligible delete. The sources
  // named in `verified` count as synced. With `write_marks` the stale and
  // pending-deletion times are stored and `marked` tells whether any was.
  struct Advanced {
    std::vector<ZonePreview> zones;
    bool marked = false;
  };
  [[nodiscard]] platform::Result<Advanced> Advance(const platform::Context& ctx,
                                                   std::vector<ZonePreview> zones,
                                                   const std::vector<std::string>& verified,
                                                   bool write_marks) const;

 private:
  const repository::ManagedRecordWriter& managed_;
  const platform::Clock& clock_;
  const std::chrono::nanoseconds grace_period_;
};

}  // namespace brivel::reconcile
