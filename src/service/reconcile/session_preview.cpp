/*
 * Ties an apply to the plans a session was shown. Preview returns the plans but stores only their
 * digest, a delete flag and an expiry time under the hash of the session token. Apply looks that
 * entry up by ID and hash, then hands the engine the digest together with a callback that uses the
 * entry up.
 */
#include "service/reconcile/session_preview.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "apperror/apperror.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/ids.hpp"

namespace brivel::reconcile {
namespace {

// A preview can be applied for this long after it was computed.
constexpr std::chrono::minutes kPreviewLifetime{10};

// The same token always gives the same hash, which is how Apply finds what Preview stored.
std::string OwnerHash(std::string_view session_token) {
  return platform::HexEncode(platform::Sha256(std::string(session_token)));
}

bool HasDelete(const std::vector<ZonePreview>& zones) {
  return std::ranges::any_of(zones, [](const ZonePreview& z) {
    return std::ranges::any_of(z.plan.actions,
                               [](const Action& a) { return a.kind == ActionKind::kDelete; });
  });
}

}  // namespace

platform::Result<std::shared_ptr<SessionPreviews>> SessionPreviews::New(
    std::shared_ptr<Engine> engine, std::shared_ptr<repository::ReconcilePreviewStore> store,
    const platform::Clock& clock) {
  // Checked once here, so the methods can use both pointers without testing them.
  if (!engine || !store) return platform::Fail("session preview dependencies are missing");
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<SessionPreviews>(
      new SessionPreviews(std::move(engine), std::move(store), clock));
}

platform::Result<SessionPreview> SessionPreviews::Preview(const platform::Context& ctx,
                                                          std::string_view session_token) const {
  auto zones = engine_->Preview(ctx);
  if (!zones) return platform::Fail(zones.error());
  SessionPreview out;
  repository::ReconcilePreview& preview = out.stored;
  preview.id = platform::NewID();
  preview.owner_hash = OwnerHash(session_token);
  preview.digest = PreviewDigest(*zones);
  preview.requires_delete_confirmation = HasDelete(*zones);
  preview.created_at = clock_.Now();
  // A preview made at 12:00 expires at 12:10.
  preview.expires_at = *preview.created_at + kPreviewLifetime;
  // If storing fails, the plans are not returned either, since no apply could name them.
  if (auto st = store_->Create(ctx, preview); !st) return platform::Fail(st.error());
  out.zones = std::move(*zones);
  return out;
}

// A caller must look at both `refusal` and `run.error`: a store error other than not found or
// conflict leaves the refusal at kNone.
SessionApply SessionPreviews::Apply(const platform::Context& ctx, std::string_view session_token,
                                    std::string_view preview_id, bool confirm_deletes) const {
  SessionApply out;
  const std::string owner = OwnerHash(session_token);
  auto preview = store_->Get(ctx, preview_id, owner, clock_.Now());
  if (!preview) {
    if (apperror::IsKind(preview.error(), apperror::kNotFound)) {
      out.refusal = SessionApply::Refusal::kPreviewNotFound;
    } else if (apperror::IsKind(preview.error(), apperror::kConflict)) {
      out.refusal = SessionApply::Refusal::kPreviewUnavailable;
    } else {
      out.run.error = preview.error();
    }
    return out;
  }
  // Returns before the engine is called, so the same preview can be applied again with the
  // confirmation.
  if (preview->requires_delete_confirmation && !confirm_deletes) {
    out.refusal = SessionApply::Refusal::kDeleteConfirmationRequired;
    return out;
  }
  // Reads the clock again when called, so the store gets the time of use, not that of the lookup.
  // It captures locals by reference and must not be called after Apply returns.
  const auto consume = [&](const platform::Context& c) {
    return store_->Consume(c, preview_id, owner, clock_.Now());
  };
  out.run = engine_->ApplyPreview(ctx, preview->digest, confirm_deletes, consume);
  return out;
}

}  // namespace brivel::reconcile
