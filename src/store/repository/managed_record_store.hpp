// The managed record store: the only code that reads and writes
// managed_dns_records, one row per provider record this system created or
// adopted and therefore owns. Reads also derive, from the owner's row, what
// the planner and Safe Delete need to know about the owner.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"

namespace brivel::repository {

// What the reconcile engine reads of managed records.
class ManagedRecordReader {
 public:
  virtual ~ManagedRecordReader() = default;

  // The row of this zone with this ID, with DeletionRequestedAt derived (the
  // other derived fields stay empty). Both IDs are required (kind
  // validation); no row is kind not_found.
  virtual platform::Result<dnsrecord::ManagedRecord> GetByZone(
      const platform::Context& ctx, std::string_view zone_id, std::string_view record_id) const = 0;
};

// What the reconcile engine writes. Every write is one statement; a failing
// statement is kind conflict; a write that must change exactly one row and
// changed none is kind not_found.
class ManagedRecordWriter {
 public:
  virtual ~ManagedRecordWriter() = default;

  // Inserts the row with both Safe Delete marks cleared or, when a row with
  // its ID already exists for the same owner and zone, rewrites its applied
  // record and clears the marks. A row of that ID held by another owner or
  // zone is left alone and reported as not found, as is a record whose owner
  // does not live in its zone (or no longer exists).
  virtual platform::Status Ensure(const platform::Context& ctx,
                                  const dnsrecord::ManagedRecord& record) const = 0;

  // Rewrites the applied record of the row with this ID and owner and clears
  // both Safe Delete marks.
  virtual platform::Status Update(const platform::Context& ctx,
                                  const dnsrecord::ManagedRecord& record) const = 0;

  // Sets both marks; no pending-delete time stores NULL.
  virtual platform::Status SetSafeDeleteState(
      const platform::Context& ctx, std::string_view record_id, platform::Time stale_at,
      std::optional<platform::Time> pending_delete_at) const = 0;

  // Clears both marks of one row.
  virtual platform::Status ClearSafeDeleteState(const platform::Context& ctx,
                                                std::string_view record_id) const = 0;

  // Deletes a row that must exist.
  virtual platform::Status Delete(const platform::Context& ctx,
                                  std::string_view record_id) const = 0;

  // Deletes the row if there is one.
  virtual platform::Status DeleteIfExists(const platform::Context& ctx,
                                          std::string_view record_id) const = 0;
};

class ManagedRecordStore final : public ManagedRecordReader, public ManagedRecordWriter {
 public:
  // Fails, without a kind, when the database is missing.
  static platform::Result<std::shared_ptr<ManagedRecordStore>> New(
      std::shared_ptr<database::Database> db);

  platform::Status Ensure(const platform::Context& ctx,
                          const dnsrecord::ManagedRecord& record) const override;
  platform::Status Update(const platform::Context& ctx,
                          const dnsrecord::ManagedRecord& record) const override;
  platform::Status SetSafeDeleteState(
      const platform::Context& ctx, std::string_view record_id, platform::Time stale_at,
      std::optional<platform::Time> pending_delete_at) const override;
  platform::Status ClearSafeDeleteState(const platform::Context& ctx,
                                        std::string_view record_id) const override;
  platform::Status Delete(const platform::Context& ctx, std::string_view record_id) const override;
  platform::Status DeleteIfExists(const platform::Context& ctx,
                                  std::string_view record_id) const override;

  // Clears both marks of every row of the owner; none is not an error. An
  // invalid owner is kind validation.
  platform::Status ClearSafeDeleteStateByOwner(const platform::Context& ctx,
                                               const dnsrecord::OwnerRef& owner) const;

  platform::Result<dnsrecord::ManagedRecord> GetByZone(const platform::Context& ctx,
                                                       std::string_view zone_id,
                                                       std::string_view record_id) const override;

  // Every row of the zone, ordered by name, type and ID, with every derived
  // field. A row whose owner is gone or lives in another zone fails the whole
  // call with kind conflict.
  platform::Result<std::vector<dnsrecord::ManagedRecord>> ListByZone(
      const platform::Context& ctx, std::string_view zone_id) const;

 private:
  explicit ManagedRecordStore(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  std::shared_ptr<database::Database> db_;
};

}  // namespace brivel::repository
