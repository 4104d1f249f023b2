/*
 * Shared work for tables whose rows own managed DNS records: reading an owner's remaining records
 * and their marks, and retiring, restoring or deleting the row an OwnerTable describes. The write
 * helpers run their statement first and judge by the number of changed rows, so the usual case
 * costs one statement. A failed write is a conflict, a missing row is not_found and a blank ID is
 * validation, while a failed read keeps the database error with context added.
 */
#include "store/repository/owner_state.hpp"

#include <string>

#include "apperror/apperror.hpp"
#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/try.hpp"

namespace brivel::repository {

// No result means there is no time to wait for, not that deletion may start at once: either no
// record is stale, or the grace is zero or negative. Stale since 10:00 with a grace of 30 minutes
// gives 10:30.
std::optional<platform::Time> DeleteEligibleAt(const ManagedState& state,
                                               std::chrono::nanoseconds grace) {
  if (!state.stale_at || grace <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return *state.stale_at + grace;
}

// Only builds the error; the caller decides that the owner is not retired. The noun goes into the
// text, as in "stop resolving the node publication before deleting it".
platform::Error OwnerNotRetired(std::string_view noun) {
  return apperror::New(apperror::kConflict,
                       "stop resolving the " + std::string(noun) + " before deleting it");
}

platform::Error OwnerStillManaged(std::string_view noun) {
  return apperror::New(
      apperror::kConflict,
      "remove the managed DNS provider records before deleting the " + std::string(noun));
}

namespace internal {

namespace {

// An owner holds at most one record per type, so this reads a handful of
// rows at most.
constexpr std::string_view kOwnerMarks =
    "SELECT stale_at, pending_delete_at FROM managed_dns_records "
    "WHERE owner_kind = ? AND owner_id = ?";

platform::Error Conflict(std::string message) {
  return apperror::New(apperror::kConflict, std::move(message));
}

// An unset mark never replaces a set one. Marks of none, 12:00 and 09:00 leave the result unset,
// then 12:00, then 09:00.
void KeepEarliest(std::optional<platform::Time>& earliest,
                  const std::optional<platform::Time>& mark) {
  if (mark && (!earliest || *mark < *earliest)) earliest = mark;
}

}  // namespace

platform::Result<ManagedState> QueryManagedState(
    const platform::Context& ctx, database::Executor& ex, dnsrecord::OwnerKind owner_kind,
    std::string_view owner_id, std::string_view query_context, std::string_view parse_context) {
  const dnsrecord::OwnerRef owner{.kind = owner_kind, .id = std::string(owner_id)};
  if (platform::Status st = owner.Validate(); !st) {
    return platform::Fail(apperror::New(apperror::kValidation, st.error()));
  }
  // Kind and ID are matched together, so an owner of another kind with the same ID does not count.
  BRIVEL_TRY(auto rows, ex.Query(ctx, kOwnerMarks, {dnsrecord::ToString(owner_kind), owner_id}),
             query_context);
  ManagedState state;
  for (const database::Row& row : rows) {
    // Any row makes the owner managed, with or without marks. No rows is not an error; the state
    // just keeps its initial values.
    state.managed = true;
    // A NULL mark goes to the parser as empty text. A mark that does not parse fails the whole
    // query, so a damaged time is not taken for an absent one.
    BRIVEL_TRY(auto stale, database::ParseStoredTimeLenient(row.OptionalText(0).value_or("")),
               parse_context);
    BRIVEL_TRY(auto pending, database::ParseStoredTimeLenient(row.OptionalText(1).value_or("")),
               parse_context);
    // One mark on one record is enough.
    if (stale || pending) state.safe_delete = true;
    // The two minimums are independent and may come from different records: stale 08:00 with
    // pending 20:00, and stale 09:00 with pending 18:00, give 08:00 and 18:00.
    KeepEarliest(state.stale_at, stale);
    KeepEarliest(state.pending_delete_at, pending);
  }
  return state;
}

platform::Error OwnerNotFound(const OwnerTable& table) {
  return apperror::New(apperror::kNotFound, std::string(table.noun) + " not found");
}

// Returns its own copy, which callers must bind in place of the ID they were given; otherwise an
// ID with spaces around it would match no row.
platform::Result<std::string> TrimmedOwnerID(const OwnerTable& table, std::string_view id) {
  std::string trimmed(platform::TrimSpace(id));
  if (trimmed.empty()) {
    return platform::Fail(
        apperror::New(apperror::kValidation, std::string(table.noun) + " ID must not be empty"));
  }
  return trimmed;
}

platform::Status ScanOwnerTimes(const OwnerTable& table, const database::Row& row,
                                std::size_t first, std::optional<platform::Time>& retired_at,
                                std::optional<platform::Time>& created_at,
                                std::optional<platform::Time>& updated_at) {
  // The order must match the three columns starting at `first`: with 8, columns 8, 9 and 10 are
  // the retired, created and updated times.
  std::optional<platform::Time>* times[] = {&retired_at, &created_at, &updated_at};
  for (std::size_t i = 0; i < 3; ++i) {
    auto parsed = database::ParseStoredTimeLenient(row.OptionalText(first + i).value_or(""));
    if (!parsed) {
      return platform::Fail(parsed.error().Wrap("parse " + std::string(table.noun) + " timestamp"));
    }
    *times[i] = *parsed;
  }
  return platform::Ok();
}

platform::Status TransitionOwner(const platform::Context& ctx, database::Executor& ex,
                                 const OwnerTable& table, std::string_view sql, std::string_view id,
                                 platform::Time now, std::span<const database::Arg> extra,
                                 std::string_view verb, std::string_view noun) {
  BRIVEL_TRY(auto trimmed, TrimmedOwnerID(table, id));
  // Fixes the numbering for every statement passed in: ?1 is the time, ?2 the ID, and extra
  // arguments start at ?3.
  std::vector<database::Arg> args = {now, trimmed};
  args.insert(args.end(), extra.begin(), extra.end());
  auto changed = ex.Exec(ctx, sql, std::span<const database::Arg>(args));
  if (!changed) {
    return platform::Fail(
        apperror::New(apperror::kConflict,
                      changed.error().Wrap(std::string(verb) + " " + std::string(table.noun))));
  }
  if (*changed == 1) return platform::Ok();
  // No changed row has two causes, an unknown ID or a row already in the wanted state, and only
  // this query can tell them apart.
  auto exists = ex.QueryOne(ctx, table.exists_sql, {trimmed});
  if (!exists) {
    if (exists.error().Is(database::NoRows())) return platform::Fail(OwnerNotFound(table));
    return platform::Fail(exists.error().Wrap("check " + std::string(table.noun) + " " +
                                              std::string(noun) + " target"));
  }
  // The row exists, so the guard in the statement held it back. This makes a repeated call succeed
  // without changing the stored times.
  return platform::Ok();
}

platform::Status ExplainUnchangedOwnerUpdate(const platform::Context& ctx, database::Executor& ex,
                                             const OwnerTable& table, std::string_view id,
                                             std::string_view parent_id, std::string_view zone_id) {
  const std::string noun(table.noun);
  auto target = ex.QueryOne(ctx, table.update_target_sql, {id});
  if (!target) {
    if (target.error().Is(database::NoRows())) return platform::Fail(OwnerNotFound(table));
    return platform::Fail(target.error().Wrap("check " + noun + " update target"));
  }
  // Tested before the parents, so a retired row with a wrong zone is reported as retired.
  if (target->Bool(2)) return platform::Fail(Conflict("cannot update a retired " + noun));
  if (target->Text(0) != parent_id || target->Text(1) != zone_id) {
    return platform::Fail(Conflict(noun + " " + std::string(table.parents) + " are immutable"));
  }
  // Reached when the row exists, is active and has the given parents, for instance because it
  // changed between the update and this query.
  return platform::Fail(Conflict(noun + " was not updated"));
}

platform::Status DeleteOwnerRow(const platform::Context& ctx, database::Executor& ex,
                                const OwnerTable& table, std::string_view id) {
  BRIVEL_TRY(auto trimmed, TrimmedOwnerID(table, id));
  auto deleted = ex.Exec(ctx, table.delete_sql, {trimmed});
  if (!deleted) {
    return platform::Fail(apperror::New(apperror::kConflict,
                                        deleted.error().Wrap("delete " + std::string(table.noun))));
  }
  // Unlike in TransitionOwner, a repeated call fails: the second delete of the same ID finds no
  // row.
  if (*deleted != 1) return platform::Fail(OwnerNotFound(table));
  return platform::Ok();
}

}  // namespace internal

}  // namespace brivel::repository
