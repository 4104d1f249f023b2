/*
 * Folds the stale and pending-delete marks of one owner's managed DNS records into a single
 * summary. The owner reference is validated before the query, then each row updates the summary in
 * turn, and one unreadable mark fails the whole call.
 */
#include "repository/owner_state.hpp"

#include <string>

#include "apperror/apperror.hpp"
#include "dnsrecord/dnsrecord.hpp"

namespace brivel::repository::internal {

namespace {

// An owner holds at most one record per type, so this reads a handful of
// rows at most.
constexpr std::string_view kOwnerMarks =
    "SELECT stale_at, pending_delete_at FROM managed_dns_records "
    "WHERE owner_kind = ? AND owner_id = ?";

// An absent mark changes nothing, and the first one present is taken as it is. With 10:00 held, a
// mark of 09:00 replaces it and one of 11:00 does not.
void KeepEarliest(std::optional<platform::Time>& earliest,
                  const std::optional<platform::Time>& mark) {
  if (mark && (!earliest || *mark < *earliest)) earliest = mark;
}

}  // namespace

platform::Result<ManagedState> QueryManagedState(
    const platform::Context& ctx, database::Executor& ex, std::string_view owner_kind,
    std::string_view owner_id, std::string_view query_context, std::string_view parse_context) {
  const dnsrecord::OwnerRef owner{.kind = std::string(owner_kind), .id = std::string(owner_id)};
  if (platform::Status st = owner.Validate(); !st) {
    return platform::Fail(apperror::New(apperror::kValidation, st.error()));
  }
  auto rows = ex.Query(ctx, kOwnerMarks, {owner_kind, owner_id});
  if (!rows) return platform::Fail(rows.error().Wrap(query_context));
  ManagedState state;
  for (const database::Row& row : *rows) {
    // Set by the row's existence alone, so an owner whose records carry no marks is still managed.
    state.managed = true;
    auto stale = database::ParseStoredTimeLenient(row.OptionalText(0).value_or(""));
    if (!stale) return platform::Fail(stale.error().Wrap(parse_context));
    auto pending = database::ParseStoredTimeLenient(row.OptionalText(1).value_or(""));
    if (!pending) return platform::Fail(pending.error().Wrap(parse_context));
    if (*stale || *pending) state.safe_delete = true;
    // The two minimums are kept apart and may come from different records.
    KeepEarliest(state.stale_at, *stale);
    KeepEarliest(state.pending_delete_at, *pending);
  }
  return state;
}

}  // namespace brivel::repository::internal
