/*
 * Stores reconcile previews and lets each be used once. Create inserts the row with consumed_at
 * NULL, Get returns it while it is still usable at the caller's time, and Consume tests and marks
 * it in a single UPDATE. Get reserves nothing: a preview it returned may be consumed by someone
 * else a moment later, so only the result of Consume settles who may apply it.
 */
#include "store/repository/reconcile_preview_store.hpp"

#include <utility>

#include "apperror/apperror.hpp"
#include "platform/core/try.hpp"

namespace brivel::repository {

namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Time;

constexpr std::string_view kCreatePreview =
    "INSERT INTO reconcile_previews (id, owner_hash, digest, requires_delete_confirmation, "
    "created_at, expires_at, consumed_at) VALUES (?, ?, ?, ?, ?, ?, NULL)";
// The last column is a computed flag: COALESCE makes NULL and an empty text both mean unconsumed,
// the same test that kConsumePreview applies.
constexpr std::string_view kGetPreview =
    "SELECT id, owner_hash, digest, requires_delete_confirmation, created_at, expires_at, "
    "COALESCE(consumed_at, '') <> '' FROM reconcile_previews WHERE id = ? AND owner_hash = ?";
// Because the test and the write are one statement, a second consumer finds consumed_at already
// set and changes no row. An expiry that converts to NULL makes the comparison NULL, so that row
// is not consumed either.
constexpr std::string_view kConsumePreview =
    "UPDATE reconcile_previews SET consumed_at = ?1 "
    "WHERE id = ?2 AND owner_hash = ?3 AND COALESCE(consumed_at, '') = '' "
    "AND brivel_time_ns(expires_at) > brivel_time_ns(?1)";

Error NotFound() { return apperror::New(apperror::kNotFound, "reconcile preview not found"); }

Error Unusable() {
  return apperror::New(apperror::kConflict, "reconcile preview expired or already applied");
}

}  // namespace

Result<std::shared_ptr<ReconcilePreviewStore>> ReconcilePreviewStore::New(
    std::shared_ptr<database::Database> db) {
  if (!db) return Fail("reconcile preview store database is missing");
  return std::shared_ptr<ReconcilePreviewStore>(new ReconcilePreviewStore(std::move(db)));
}

Status ReconcilePreviewStore::Create(const Context& ctx, const ReconcilePreview& preview) const {
  if (preview.id.empty() || preview.owner_hash.empty() || preview.digest.empty() ||
      !preview.created_at || !preview.expires_at) {
    return Fail("invalid reconcile preview");
  }
  auto inserted =
      db_->Exec(ctx, kCreatePreview,
                {preview.id, preview.owner_hash, preview.digest,
                 preview.requires_delete_confirmation, *preview.created_at, *preview.expires_at});
  if (!inserted) {
    return Fail(
        apperror::New(apperror::kConflict, inserted.error().Wrap("create reconcile preview")));
  }
  return Ok();
}

Result<ReconcilePreview> ReconcilePreviewStore::Get(const Context& ctx, std::string_view id,
                                                    std::string_view owner_hash, Time now) const {
  if (id.empty() || owner_hash.empty()) return Fail(NotFound());
  auto row = db_->QueryOne(ctx, kGetPreview, {id, owner_hash});
  if (!row) {
    if (row.error().Is(database::NoRows())) return Fail(NotFound());
    return Fail(row.error().Wrap("get reconcile preview"));
  }
  ReconcilePreview preview;
  preview.id = row->Text(0);
  preview.owner_hash = row->Text(1);
  preview.digest = row->Text(2);
  preview.requires_delete_confirmation = row->Bool(3);
  BRIVEL_TRY(auto created, row->OptionalTime(4), "parse reconcile preview creation time");
  preview.created_at = created;
  BRIVEL_TRY(auto expires, row->OptionalTime(5), "parse reconcile preview expiry");
  preview.expires_at = expires;
  const bool consumed = row->Bool(6);
  // A missing expiry counts as expired. The limit itself is excluded, as in kConsumePreview: a
  // preview that expires at 12:00 is refused when now is 12:00.
  if (consumed || !preview.expires_at || *preview.expires_at <= now) return Fail(Unusable());
  return preview;
}

Status ReconcilePreviewStore::Consume(const Context& ctx, std::string_view id,
                                      std::string_view owner_hash, Time now) const {
  // The arguments follow the numbers ?1 to ?3, so the time comes first here, unlike in Get.
  BRIVEL_TRY(auto changed, db_->Exec(ctx, kConsumePreview, {now, id, owner_hash}),
             "consume reconcile preview");
  // Zero rows can also mean an unknown ID or another session's preview. Consume reports these as a
  // conflict too; only Get tells them apart as not found.
  if (changed != 1) return Fail(Unusable());
  return Ok();
}

}  // namespace brivel::repository
