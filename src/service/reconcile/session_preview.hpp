// Reconcile previews bound to a session: a preview shows every zone's plan
// with its digest and is stored for the session that asked for it; an apply
// names that stored preview and runs only if the fresh plans still have its
// digest.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "service/reconcile/engine.hpp"
#include "service/reconcile/preview.hpp"
#include "store/repository/reconcile_preview_store.hpp"

namespace brivel::reconcile {

// A stored preview and the plans it showed.
struct SessionPreview {
  repository::ReconcilePreview stored;
  std::vector<ZonePreview> zones;
};

// How an apply ended: refused before the engine ran, or the engine's run.
struct SessionApply {
  enum class Refusal {
    kNone,
    kPreviewNotFound,     // no such preview for this session
    kPreviewUnavailable,  // expired or applied already
    kDeleteConfirmationRequired,
  };
  Refusal refusal = Refusal::kNone;
  // The run (kNone only); a failure to read the preview is its error, with
  // no run ID.
  RunOutcome run{};
};

class SessionPreviews {
 public:
  // Fails with an error without the engine or the store. `clock` must outlive the result.
  static platform::Result<std::shared_ptr<SessionPreviews>> New(
      std::shared_ptr<Engine> engine, std::shared_ptr<repository::ReconcilePreviewStore> store,
      const platform::Clock& clock);

  // Plans every zone and stores the preview for the session of
  // `session_token` (bound by its SHA-256, never the token itself).
  platform::Result<SessionPreview> Preview(const platform::Context& ctx,
                                           std::string_view session_token) const;

  // Applies the session's stored preview; the engine consumes it only once
  // every check has passed, so a refused apply leaves it usable.
  SessionApply Apply(const platform::Context& ctx, std::string_view session_token,
                     std::string_view preview_id, bool confirm_deletes) const;

 private:
  SessionPreviews(std::shared_ptr<Engine> engine,
                  std::shared_ptr<repository::ReconcilePreviewStore> store,
                  const platform::Clock& clock)
      : engine_(std::move(engine)), store_(std::move(store)), clock_(clock) {}

  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<repository::ReconcilePreviewStore> store_;
  const platform::Clock& clock_;
};

}  // namespace brivel::reconcile
