// The source store: the only code that reads and writes `sources`. It checks
// each source's type, configuration and credential before writing, records
// the outcome of every sync on the row, and can remove a source together with
// everything that hangs off it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"

namespace brivel::repository {

// Source type keys.
inline constexpr std::string_view kSourceTypeWanIP = "wan-ip";
inline constexpr std::string_view kSourceTypeTailscale = "tailscale";

// Values of last_sync_status.
inline constexpr std::string_view kSyncSucceeded = "succeeded";
inline constexpr std::string_view kSyncFailed = "failed";

// One sources row.
struct Source {
  std::string id{};
  std::string name{};           // unique
  std::string type{};           // kSourceTypeWanIP or kSourceTypeTailscale
  std::string credential_id{};  // empty: no credential (NULL in the table)
  std::string config{};         // JSON object, its shape depends on the type
  bool enabled = false;
  std::optional<platform::Time> last_sync_at{};  // absent until the first recorded sync
  std::string last_sync_status{};                // kSyncSucceeded, kSyncFailed or empty
  std::string last_error{};                      // text of the last failure, or empty

  bool operator==(const Source&) const = default;
};

// The tailnet of a "tailscale" source's configuration: a JSON object whose
// only member is "tailnet" (any letter case) holding a non-empty text.
// Anything else is a plain error.
platform::Result<std::string> DecodeTailscaleConfig(std::string_view config);
// {"tailnet":"<tailnet>"}
std::string EncodeTailscaleConfig(std::string_view tailnet);

class SourceStore {
 public:
  // Fails, without a kind, when the database is missing. Sync times come
  // from `clock`.
  static platform::Result<std::shared_ptr<SourceStore>> New(std::shared_ptr<database::Database> db,
                                                            const platform::Clock& clock);

  // Validates the source and inserts it with empty sync columns, on the
  // database or in `tx`. Validation, in this order (kind validation unless
  // said): ID and name present; for "wan-ip" a configuration that decodes
  // strictly and normalises, and no credential; for "tailscale" a
  // configuration holding only a tailnet, and a credential when enabled; no
  // other type; the named credential exists (kind not_found). A failing
  // insert (a duplicate name above all) is kind conflict and carries the
  // database error. The Tx forms fail without a kind when `tx` is missing.
  platform::Status Create(const platform::Context& ctx, const Source& source) const;
  platform::Status CreateTx(const platform::Context& ctx, database::Transaction* tx,
                            const Source& source) const;

  // Validates the source and updates name, credential, config and enabled
  // flag (the type never changes). A failing statement is kind conflict and
  // carries the database error; no such row is kind not_found.
  platform::Status Update(const platform::Context& ctx, const Source& source) const;
  platform::Status UpdateTx(const platform::Context& ctx, database::Transaction* tx,
                            const Source& source) const;

  // One row; kind not_found when there is none.
  platform::Result<Source> Get(const platform::Context& ctx, std::string_view id) const;
  platform::Result<Source> GetTx(const platform::Context& ctx, database::Transaction* tx,
                                 std::string_view id) const;

  // Every row, ordered by name, then ID.
  platform::Result<std::vector<Source>> List(const platform::Context& ctx) const;

  // Deletes the row; its public-address snapshot goes with it. A failing
  // statement (rows still refer to the source) is kind conflict and carries
  // the database error; no such row is kind not_found.
  platform::Status DeleteTx(const platform::Context& ctx, database::Transaction* tx,
                            std::string_view id) const;

  // Removes the source with its nodes, their publications, its DDNS records
  // and the reconcile bookkeeping of those owners (terminal failures,
  // mutations, managed records), inside the caller's transaction. Refused
  // with kind conflict while a mutation of one of those owners is
  // unfinished. Records at the DNS providers, runs and actions stay.
  platform::Status DeleteCascadeTx(const platform::Context& ctx, database::Transaction* tx,
                                   std::string_view id) const;

  // The number of sources that use the credential, inside `tx`.
  platform::Result<std::int64_t> CountCredentialReferencesTx(const platform::Context& ctx,
                                                             database::Transaction* tx,
                                                             std::string_view credential_id) const;

  // Stamps the row with the clock's now and "succeeded" (no `failure`) or
  // "failed" with the failure's text. A missing row is a plain error that
  // quotes `id`.
  platform::Status RecordSyncResult(const platform::Context& ctx, std::string_view id,
                                    const std::optional<platform::Error>& failure) const;

  // Runs `fn` in one transaction on the database: committed when `fn`
  // succeeds, rolled back (and `fn`'s error returned unchanged) when it fails.
  using TransactionFunc = std::function<platform::Status(database::Transaction&)>;
  platform::Status Transaction(const platform::Context& ctx, const TransactionFunc& fn) const;

 private:
  SourceStore(std::shared_ptr<database::Database> db, const platform::Clock& clock)
      : db_(std::move(db)), clock_(&clock) {}

  std::shared_ptr<database::Database> db_;
  const platform::Clock* clock_;
};

}  // namespace brivel::repository
