// What the two kinds of record owners (DDNS records, node publications)
// share: what their stores report about the provider records an owner still
// has, so the services can show Safe Delete progress and refuse to delete an
// owner that still owns records; the lifecycle rules both services apply;
// and, in `internal`, the row handling both stores use for their tables.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"

namespace brivel::repository {

struct ManagedState {
  bool managed = false;      // the owner has at least one managed record
  bool safe_delete = false;  // at least one of them is marked stale or pending delete
  std::optional<platform::Time> stale_at{};           // earliest stale mark
  std::optional<platform::Time> pending_delete_at{};  // earliest pending-delete mark

  bool operator==(const ManagedState&) const = default;
};

// When an owner's stale records may be deleted: the earliest stale mark
// plus the grace period; nothing without a mark or a grace period.
std::optional<platform::Time> DeleteEligibleAt(const ManagedState& state,
                                               std::chrono::nanoseconds grace);

// Copies the Safe Delete progress into an owner's view (any struct with
// these five members).
template <typename View>
void ShowManagedState(View& view, const ManagedState& state, std::chrono::nanoseconds grace) {
  view.managed = state.managed;
  view.safe_delete = state.safe_delete;
  view.stale_at = state.stale_at;
  view.pending_delete_at = state.pending_delete_at;
  view.delete_eligible_at = DeleteEligibleAt(state, grace);
}

// Kind conflict, naming `noun`: the owner must be retired before it is
// deleted.
platform::Error OwnerNotRetired(std::string_view noun);
// Kind conflict, naming `noun`: the owner's managed records must be removed
// at the provider before it is deleted.
platform::Error OwnerStillManaged(std::string_view noun);

// Deletes an owner through its store (DDNSRecordStore, NodePublicationStore)
// only when it is retired and owns no managed records; `noun` names the
// owner in the refusals.
template <typename Store>
platform::Status DeleteRetiredOwner(const platform::Context& ctx, const Store& store,
                                    std::string_view id, std::string_view noun) {
  auto owner = store.Get(ctx, id);
  if (!owner) return platform::Fail(owner.error());
  if (!owner->retired_at) return platform::Fail(OwnerNotRetired(noun));
  auto state = store.ManagedState(ctx, owner->id);
  if (!state) return platform::Fail(state.error());
  if (state->managed) return platform::Fail(OwnerStillManaged(noun));
  return store.Delete(ctx, owner->id);
}

// Every owner in the store's order, each shown by `view_of` (a
// Result<View> of one owner); the first failure ends the list.
template <typename View, typename Store, typename ViewOf>
platform::Result<std::vector<View>> ListOwnerViews(const platform::Context& ctx, const Store& store,
                                                   ViewOf view_of) {
  auto owners = store.List(ctx);
  if (!owners) return platform::Fail(owners.error());
  std::vector<View> views;
  views.reserve(owners->size());
  for (const auto& owner : *owners) {
    auto view = view_of(owner);
    if (!view) return platform::Fail(view.error());
    views.push_back(std::move(*view));
  }
  return views;
}

namespace internal {

// Summarises the managed records of one owner. `owner_id` must already be
// trimmed; an invalid owner reference is kind validation. Query failures are
// wrapped in `query_context`, unreadable marks in `parse_context`.
platform::Result<ManagedState> QueryManagedState(
    const platform::Context& ctx, database::Executor& ex, dnsrecord::OwnerKind owner_kind,
    std::string_view owner_id, std::string_view query_context, std::string_view parse_context);

// What tells the two owner tables apart in the statements and texts their
// stores share. Both tables have an id, a parent (source or node), a zone_id
// and the retired_at, created_at and updated_at times.
struct OwnerTable {
  std::string_view noun;               // "DDNS record", "node publication"
  std::string_view parents;            // "source and zone", "node and zone"
  std::string_view exists_sql;         // SELECT 1 ... WHERE id = ?
  std::string_view delete_sql;         // DELETE ... WHERE id = ?
  std::string_view update_target_sql;  // SELECT parent, zone_id, retired_at IS NOT NULL ...
};

// Kind not_found, naming the table's noun.
platform::Error OwnerNotFound(const OwnerTable& table);

// The trimmed ID; kind validation, naming the table's noun, when blank.
platform::Result<std::string> TrimmedOwnerID(const OwnerTable& table, std::string_view id);

// Reads the three times that end an owner row, starting at column `first`:
// retired_at, created_at, updated_at. Unreadable text fails with the parse
// error wrapped in a text that names the table's noun.
platform::Status ScanOwnerTimes(const OwnerTable& table, const database::Row& row,
                                std::size_t first, std::optional<platform::Time>& retired_at,
                                std::optional<platform::Time>& created_at,
                                std::optional<platform::Time>& updated_at);

// Runs a retire or restore statement (?1 now, ?2 the trimmed ID, then
// `extra`); an existing row that was already in the target state is left
// alone. `verb` names the action ("retire"), `noun` its result
// ("retirement").
platform::Status TransitionOwner(const platform::Context& ctx, database::Executor& ex,
                                 const OwnerTable& table, std::string_view sql, std::string_view id,
                                 platform::Time now, std::span<const database::Arg> extra,
                                 std::string_view verb, std::string_view noun);

// Says why an update statement of the row `id` with this parent and zone
// changed nothing: not found, retired, parent and zone differ, or not
// updated at all.
platform::Status ExplainUnchangedOwnerUpdate(const platform::Context& ctx, database::Executor& ex,
                                             const OwnerTable& table, std::string_view id,
                                             std::string_view parent_id, std::string_view zone_id);

// Removes the row; kind not_found when there was none.
platform::Status DeleteOwnerRow(const platform::Context& ctx, database::Executor& ex,
                                const OwnerTable& table, std::string_view id);

// Every row of `sql`, each read by `scan`; a failing query is wrapped in
// `context`.
template <typename Owner>
platform::Result<std::vector<Owner>> ListOwnerRows(
    const platform::Context& ctx, database::Executor& ex, std::string_view sql,
    std::string_view context, platform::Result<Owner> (*scan)(const database::Row&)) {
  auto rows = ex.Query(ctx, sql, {});
  if (!rows) return platform::Fail(rows.error().Wrap(context));
  std::vector<Owner> owners;
  owners.reserve(rows->size());
  for (const database::Row& row : *rows) {
    auto owner = scan(row);
    if (!owner) return platform::Fail(owner.error());
    owners.push_back(std::move(*owner));
  }
  return owners;
}

}  // namespace internal

}  // namespace brivel::repository
