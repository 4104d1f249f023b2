#include "service/reconcile/plan_preview.hpp"

#include <utility>

#include "platform/core/try.hpp"
#include "service/reconcile/engine.hpp"

namespace brivel::reconcile {

namespace {

using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

bool HasDelete(const std::vector<ZonePreview>& zones) {
  for (const ZonePreview& z : zones) {
    for (const Action& a : z.plan.actions) {
      if (a.kind == ActionKind::kDelete) return true;
    }
  }
  return false;
}

}  // namespace

bool AnyBlocked(const std::vector<ZonePreview>& zones) {
  for (const ZonePreview& z : zones) {
    if (z.plan.blocked) return true;
    for (const Action& a : z.plan.actions) {
      if (a.kind == ActionKind::kDelete && !a.delete_eligible) return true;
    }
  }
  return false;
}

Result<std::vector<ZonePreview>> PlanPreview::Show(const Context& ctx) const {
  BRIVEL_TRY(auto plans, state_.Plans(ctx, std::nullopt));
  auto marked = safe_delete_.Advance(ctx, std::move(plans), {}, /*write_marks=*/true);
  if (!marked) return Fail(marked.error());
  std::vector<ZonePreview> zones = std::move(marked->zones);
  if (marked->marked) {
    BRIVEL_TRY(auto reloaded, state_.Plans(ctx, std::nullopt));
    zones = std::move(reloaded);
  }
  BRIVEL_TRY(auto shown, safe_delete_.Advance(ctx, std::move(zones), {}, /*write_marks=*/false));
  return std::move(shown.zones);
}

Status PlanPreview::Check(const Context& ctx, std::vector<ZonePreview>& plans,
                          std::string_view expected_digest, bool delete_confirmed) const {
  BRIVEL_TRY(auto checked, safe_delete_.Advance(ctx, std::move(plans), {}, /*write_marks=*/false));
  plans = std::move(checked.zones);
  if (AnyBlocked(plans)) return Fail(PlanBlockedError());
  if (PreviewDigest(plans) != expected_digest) return Fail(PlanChangedError());
  if (HasDelete(plans) && !delete_confirmed) return Fail(DeleteConfirmationError());
  return Ok();
}

}  // namespace brivel::reconcile
