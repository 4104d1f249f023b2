// Reconcile preview and apply: a preview shows every zone's plan with its
// digest and is stored for the session that asked for it; an apply names
// that stored preview and runs only if the fresh plans still have its digest.
#include <algorithm>
#include <chrono>

#include "api/json/reconcile.hpp"
#include "api/server.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/time_text.hpp"
#include "service/reconcile/session_preview.hpp"

namespace brivel::api {
namespace {

// The raw session token the authentication guard passed on.
std::string_view SessionToken(const Context& ctx) {
  // The returned view copies nothing: it points into the string that Value found, so it may be
  // used only while that string lives. A context without a SessionKey yields an empty view.
  const std::string* token = ctx.Value<SessionKey>();
  return token ? std::string_view(*token) : std::string_view();
}

}  // namespace

// The request itself is unused; the session token alone ties the stored preview to its caller. The
// body joins two parts of the service's answer: the stored row, whose id and digest identify the
// preview, and the zone plans.
ServerResponse ReconcilePreview(const Server& s, const Context& ctx, const ServerRequest&,
                                const PathIds&) {
  auto preview = s.Deps().previews->Preview(ctx, SessionToken(ctx));
  if (!preview) return s.ApplicationError(ctx, preview.error());
  const repository::ReconcilePreview& stored = preview->stored;
  nlohmann::ordered_json body;
  body["preview_id"] = stored.id;
  body["created_at"] = platform::FormatTime(*stored.created_at);
  body["expires_at"] = platform::FormatTime(*stored.expires_at);
  // Tells the client in advance whether the apply call will need confirm_deletes set to true.
  body["requires_delete_confirmation"] = stored.requires_delete_confirmation;
  body["digest"] = stored.digest;
  // Starting from an explicit array makes a preview without zones answer "zones": [] instead of
  // null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const reconcile::ZonePreview& zone : preview->zones) {
    nlohmann::ordered_json item;
    json::ToJson(item, zone);
    list.push_back(std::move(item));
  }
  body["zones"] = std::move(list);
  return s.JSON(200, body);
}

// Answers in two stages: first the refusals that Apply reports before a run, then the errors of
// the run itself. Only when neither stage returns does the run's result become the body.
ServerResponse ReconcileApply(const Server& s, const Context& ctx, const ServerRequest& request,
                              const PathIds&) {
  std::string preview_id;
  // Starts as false, so deletions need a deliberate yes from the client.
  bool confirm_deletes = false;
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.String("preview_id", preview_id);
                               r.Bool("confirm_deletes", confirm_deletes);
                             });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  // Trimming comes before the emptiness test, so an id of blanks gets PREVIEW_REQUIRED instead of
  // a lookup. The new string is complete before the assignment replaces the buffer that the
  // trimmed view points into.
  preview_id = std::string(platform::TrimSpace(preview_id));
  if (preview_id.empty()) return s.Error(ctx, 400, "PREVIEW_REQUIRED", "preview_id is required");

  using Refusal = reconcile::SessionApply::Refusal;
  const reconcile::SessionApply applied =
      s.Deps().previews->Apply(ctx, SessionToken(ctx), preview_id, confirm_deletes);
  // Each refusal returns here, so `applied.run` is read only for kNone.
  switch (applied.refusal) {
    case Refusal::kPreviewNotFound:
      return s.Error(ctx, 404, "PREVIEW_NOT_FOUND",
                     "preview not found or does not belong to this session");
    case Refusal::kPreviewUnavailable:
      return s.Error(ctx, 409, "PREVIEW_UNAVAILABLE",
                     "preview expired or has already been applied");
    case Refusal::kDeleteConfirmationRequired:
      return s.Error(ctx, 400, "DELETE_CONFIRMATION_REQUIRED",
                     "confirm_deletes must be true for a plan containing deletions");
    case Refusal::kNone:
      break;
  }
  const reconcile::RunOutcome& outcome = applied.run;
  // These specific errors are tested before the result id, so they keep their own status and code
  // even if the result already has an id.
  if (outcome.error) {
    const platform::Error& err = *outcome.error;
    if (err.Is(reconcile::PlanChangedError())) {
      return s.Error(ctx, 409, "PREVIEW_STALE", "the DNS state changed; generate a new preview");
    }
    if (err.Is(reconcile::PlanBlockedError())) {
      return s.Error(ctx, 409, "PREVIEW_BLOCKED",
                     "resolve the blocked DNS plan before applying it");
    }
    // Only reachable when the stored flag and the fresh plans disagree.
    if (err.Is(reconcile::DeleteConfirmationError())) {
      return s.Error(ctx, 400, "DELETE_CONFIRMATION_REQUIRED",
                     "confirm_deletes must be true for a plan containing deletions");
    }
    if (reconcile::IsPersistError(err)) {
      return s.Error(ctx, 500, "RECONCILE_RESULT_NOT_PERSISTED",
                     "reconcile run result could not be persisted");
    }
    // A run that started reports its failure in its own result.
    if (outcome.result.id.empty()) return s.ApplicationError(ctx, err);
  }
  // Also reached when `outcome.error` is set but the result has an id, so a 200 does not mean that
  // the run succeeded; the client has to read the result.
  nlohmann::ordered_json body;
  json::ToJson(body, outcome.result);
  return s.JSON(200, body);
}

}  // namespace brivel::api
