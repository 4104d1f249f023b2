/*
 * Keeps the last known public IPv4 and IPv6 address of a source in one table row. Upsert checks
 * the address families before it writes, so rows written through it hold each address in its own
 * column, and Get rebuilds the snapshot and tells a missing row from a failed query. The database
 * handle is shared, but the clock is held as a plain pointer and must outlive the store.
 */
#include "store/repository/public_address_store.hpp"

#include <utility>

#include "apperror/apperror.hpp"
#include "store/repository/node_store.hpp"

namespace brivel::repository {

namespace {

using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// Both address columns are overwritten on conflict, not merged: a source stored with two addresses
// and then upserted with IPv4 alone loses its IPv6 one.
constexpr std::string_view kUpsertSnapshot =
    "INSERT INTO public_address_snapshots (source_id, ipv4, ipv6, captured_at) "
    "VALUES (?, ?, ?, ?) ON CONFLICT (source_id) DO UPDATE SET "
    "ipv4 = excluded.ipv4, ipv6 = excluded.ipv6, captured_at = excluded.captured_at";
constexpr std::string_view kSelectSnapshot =
    "SELECT source_id, ipv4, ipv6, captured_at FROM public_address_snapshots WHERE source_id = ?";

}  // namespace

Result<std::shared_ptr<PublicAddressSnapshotStore>> PublicAddressSnapshotStore::New(
    std::shared_ptr<database::Database> db, const platform::Clock& clock) {
  if (!db) return Fail("public address snapshot store database is missing");
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<PublicAddressSnapshotStore>(
      new PublicAddressSnapshotStore(std::move(db), clock));
}

Status PublicAddressSnapshotStore::Upsert(const Context& ctx,
                                          const PublicAddressSnapshot& snapshot) const {
  if (snapshot.source_id.empty() || (!snapshot.ipv4 && !snapshot.ipv6)) {
    return Fail(apperror::New(apperror::kValidation, "public address snapshot is incomplete"));
  }
  if (snapshot.ipv4 && !snapshot.ipv4->Is4()) {
    return Fail(apperror::New(apperror::kValidation, "public IPv4 snapshot is invalid"));
  }
  if (snapshot.ipv6 && (snapshot.ipv6->Is4() || snapshot.ipv6->Is4In6())) {
    return Fail(apperror::New(apperror::kValidation, "public IPv6 snapshot is invalid"));
  }
  // The caller's snapshot is const and does not receive the stamped time; reading it back takes a
  // Get.
  const platform::Time captured_at = snapshot.captured_at.value_or(clock_->Now());
  auto written = db_->Exec(ctx, kUpsertSnapshot,
                           {snapshot.source_id, internal::AddressArg(snapshot.ipv4),
                            internal::AddressArg(snapshot.ipv6), captured_at});
  if (!written) return Fail(written.error().Wrap("upsert public address snapshot"));
  return Ok();
}

Result<PublicAddressSnapshot> PublicAddressSnapshotStore::Get(const Context& ctx,
                                                              std::string_view source_id) const {
  auto row = db_->QueryOne(ctx, kSelectSnapshot, {source_id});
  if (!row) {
    if (row.error().Is(database::NoRows())) {
      return Fail(apperror::New(apperror::kNotFound, "public address snapshot not found"));
    }
    return Fail(row.error().Wrap("get public address snapshot"));
  }
  PublicAddressSnapshot snapshot{.source_id = row->Text(0)};
  // The column numbers follow the SELECT list of kSelectSnapshot, so the two must change together.
  auto ipv4 = internal::ReadIPv4(*row, 1);
  if (!ipv4) return Fail(ipv4.error());
  auto ipv6 = internal::ReadIPv6(*row, 2);
  if (!ipv6) return Fail(ipv6.error());
  auto captured_at = database::ParseStoredTimeLenient(row->Text(3));
  if (!captured_at) return Fail(captured_at.error().Wrap("parse public address snapshot time"));
  // Parsing can succeed and still yield no time, so the result is tested twice: above for an
  // error, here for an unset value.
  if (!*captured_at) return Fail("parse public address snapshot time: time is empty");
  snapshot.ipv4 = *ipv4;
  snapshot.ipv6 = *ipv6;
  snapshot.captured_at = *captured_at;
  return snapshot;
}

}  // namespace brivel::repository
