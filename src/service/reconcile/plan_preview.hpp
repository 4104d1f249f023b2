// The plans a run would apply, as shown before it runs: the operator's
// preview (Safe Delete advanced one step, its marks stored first so a record
// whose grace period is over shows as an eligible delete) and the checks an
// apply of a previewed plan passes before anything is sent.
#pragma once

#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "service/reconcile/preview.hpp"
#include "service/reconcile/safe_delete.hpp"
#include "service/reconcile/state_loader.hpp"

namespace brivel::reconcile {

// A plan is blocked when it says so or holds a delete that Safe Delete has
// not authorised; one blocked zone blocks the whole run.
[[nodiscard]] bool AnyBlocked(const std::vector<ZonePreview>& zones);

class PlanPreview {
 public:
  // The collaborators must outlive this one.
  PlanPreview(const StateLoader& state, const SafeDelete& safe_delete)
      : state_(state), safe_delete_(safe_delete) {}

  // Every zone's plan with Safe Delete advanced one step. The stale and
  // pending-deletion marks are stored (then the plans are loaded again), so
  // the next run sees the same steps.
  platform::Result<std::vector<ZonePreview>> Show(const platform::Context& ctx) const;

  // The checks of an apply, writing nothing: `plans` get the Safe Delete
  // step the preview showed, then PlanBlockedError when one is blocked,
  // PlanChangedError when their digest is not `expected_digest`,
  // DeleteConfirmationError for deletes without `delete_confirmed`.
  platform::Status Check(const platform::Context& ctx, std::vector<ZonePreview>& plans,
                         std::string_view expected_digest, bool delete_confirmed) const;

 private:
  const StateLoader& state_;
  const SafeDelete& safe_delete_;
};

}  // namespace brivel::reconcile
