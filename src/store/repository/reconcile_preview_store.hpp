// The reconcile preview store: issued previews (reconcile_previews), so that
// an apply can be tied to exactly one earlier preview of the same session,
// once, before it expires.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"

namespace brivel::repository {

// One reconcile_previews row (consumed_at is only ever tested, never read out).
struct ReconcilePreview {
  std::string id{};
  std::string owner_hash{};  // identifies the session that asked for the preview
  std::string digest{};      // the plan digest the preview showed
  bool requires_delete_confirmation = false;
  std::optional<platform::Time> created_at{};
  std::optional<platform::Time> expires_at{};

  bool operator==(const ReconcilePreview&) const = default;
};

class ReconcilePreviewStore {
 public:
  // Fails, without a kind, when the database is missing.
  static platform::Result<std::shared_ptr<ReconcilePreviewStore>> New(
      std::shared_ptr<database::Database> db);

  // Inserts an unconsumed preview; a plain error unless ID, owner hash,
  // digest and both times are set; a failing statement is kind conflict and
  // carries the database error.
  platform::Status Create(const platform::Context& ctx, const ReconcilePreview& preview) const;

  // The preview of this ID and owner hash; none (or another session's) is
  // kind not_found; one consumed or expired at `now` is kind conflict.
  platform::Result<ReconcilePreview> Get(const platform::Context& ctx, std::string_view id,
                                         std::string_view owner_hash, platform::Time now) const;

  // Marks the preview used, once: only an unconsumed preview of this session
  // that expires after `now` changes; otherwise kind conflict, as Get for a
  // consumed or expired preview. Of two concurrent consumers exactly
  // one wins.
  platform::Status Consume(const platform::Context& ctx, std::string_view id,
                           std::string_view owner_hash, platform::Time now) const;

 private:
  explicit ReconcilePreviewStore(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  std::shared_ptr<database::Database> db_;
};

}  // namespace brivel::repository
