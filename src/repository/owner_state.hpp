// What the owner stores (DDNS records, node publications) report about the
// provider records an owner still has, so the services can show Safe Delete
// progress and refuse to delete an owner that still owns records.
#pragma once

#include <optional>
#include <string_view>

#include "database/database.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace brivel::repository {

struct ManagedState {
  bool managed = false;      // the owner has at least one managed record
  bool safe_delete = false;  // at least one of them is marked stale or pending delete
  std::optional<platform::Time> stale_at{};           // earliest stale mark
  std::optional<platform::Time> pending_delete_at{};  // earliest pending-delete mark

  bool operator==(const ManagedState&) const = default;
};

namespace internal {

// Summarises the managed records of one owner. `owner_id` must already be
// trimmed; an invalid owner reference is kind validation. Query failures are
// wrapped in `query_context`, unreadable marks in `parse_context`.
platform::Result<ManagedState> QueryManagedState(
    const platform::Context& ctx, database::Executor& ex, std::string_view owner_kind,
    std::string_view owner_id, std::string_view query_context, std::string_view parse_context);

}  // namespace internal

}  // namespace brivel::repository
