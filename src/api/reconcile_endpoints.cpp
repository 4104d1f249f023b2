// Reconcile preview and apply: a preview shows every zone's plan with its
// digest and is stored for the session that asked for it; an apply names
// that stored preview and runs only if the fresh plans still have its digest.
#include <algorithm>
#include <chrono>

#include "api/server.hpp"
#include "apperror/apperror.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/time_text.hpp"
#include "service/reconcile/engine.hpp"
#include "store/repository/reconcile_preview_store.hpp"

namespace brivel::api {
namespace {

// A preview can be applied for this long after it was computed.
constexpr std::chrono::minutes kPreviewLifetime{10};

platform::Time Now(const Server& s) {
  return (s.Deps().clock ? *s.Deps().clock : platform::RealClock()).Now();
}

// Binds a preview to the session that asked for it: the SHA-256 of the raw
// session token, so the token itself is never stored.
std::string OwnerHash(const Context& ctx) {
  const std::string* token = ctx.Value<SessionKey>();
  return platform::HexEncode(platform::Sha256(token ? *token : std::string()));
}

bool HasDelete(const std::vector<reconcile::ZonePreview>& zones) {
  return std::ranges::any_of(zones, [](const reconcile::ZonePreview& z) {
    return std::ranges::any_of(z.plan.actions, [](const reconcile::Action& a) {
      return a.kind == reconcile::ActionKind::kDelete;
    });
  });
}

}  // namespace

ServerResponse ReconcilePreview(const Server& s, const Context& ctx, const ServerRequest&,
                                const PathIds&) {
  const Dependencies& d = s.Deps();
  if (!d.engine || !d.reconcile_previews) return s.NotReady(ctx);
  auto zones = d.engine->Preview(ctx);
  if (!zones) return s.ApplicationError(ctx, zones.error());

  repository::ReconcilePreview preview;
  preview.id = platform::NewID();
  preview.owner_hash = OwnerHash(ctx);
  preview.digest = reconcile::PreviewDigest(*zones);
  preview.requires_delete_confirmation = HasDelete(*zones);
  preview.created_at = Now(s);
  preview.expires_at = *preview.created_at + kPreviewLifetime;
  if (auto st = d.reconcile_previews->Create(ctx, preview); !st) {
    return s.ApplicationError(ctx, st.error());
  }

  nlohmann::ordered_json body;
  body["preview_id"] = preview.id;
  body["created_at"] = platform::FormatTime(*preview.created_at);
  body["expires_at"] = platform::FormatTime(*preview.expires_at);
  body["requires_delete_confirmation"] = preview.requires_delete_confirmation;
  body["digest"] = preview.digest;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const reconcile::ZonePreview& zone : *zones) {
    nlohmann::ordered_json item;
    reconcile::ToJson(item, zone);
    list.push_back(std::move(item));
  }
  body["zones"] = std::move(list);
  return s.JSON(200, body);
}

ServerResponse ReconcileApply(const Server& s, const Context& ctx, const ServerRequest& request,
                              const PathIds&) {
  const Dependencies& d = s.Deps();
  if (!d.engine || !d.reconcile_previews) return s.NotReady(ctx);
  std::string preview_id;
  bool confirm_deletes = false;
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.String("preview_id", preview_id);
                               r.Bool("confirm_deletes", confirm_deletes);
                             });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  preview_id = std::string(platform::TrimSpace(preview_id));
  if (preview_id.empty()) return s.Error(ctx, 400, "PREVIEW_REQUIRED", "preview_id is required");

  const std::string owner = OwnerHash(ctx);
  auto preview = d.reconcile_previews->Get(ctx, preview_id, owner, Now(s));
  if (!preview) {
    if (apperror::IsKind(preview.error(), apperror::kNotFound)) {
      return s.Error(ctx, 404, "PREVIEW_NOT_FOUND",
                     "preview not found or does not belong to this session");
    }
    if (apperror::IsKind(preview.error(), apperror::kConflict)) {
      return s.Error(ctx, 409, "PREVIEW_UNAVAILABLE",
                     "preview expired or has already been applied");
    }
    return s.ApplicationError(ctx, preview.error());
  }
  if (preview->requires_delete_confirmation && !confirm_deletes) {
    return s.Error(ctx, 400, "DELETE_CONFIRMATION_REQUIRED",
                   "confirm_deletes must be true for a plan containing deletions");
  }

  // The engine consumes the preview only once every check has passed, so a
  // refused apply leaves it usable.
  const auto consume = [&](const Context& c) {
    return d.reconcile_previews->Consume(c, preview_id, owner, Now(s));
  };
  reconcile::RunOutcome outcome =
      d.engine->ApplyPreview(ctx, preview->digest, confirm_deletes, consume);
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
  nlohmann::ordered_json body;
  reconcile::ToJson(body, outcome.result);
  return s.JSON(200, body);
}

}  // namespace brivel::api
