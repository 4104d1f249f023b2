/*
 * Checks, writes, reads and deletes source rows. Create, Update and Get share a helper with their
 * Tx twins, and that helper takes an Executor: the database or the caller's transaction, so both
 * forms follow the same rules. Inserts and updates pass ValidateSource before their statement
 * runs, and reads go through ScanSource, which turns column positions into fields. The cascade
 * deletion locks the source, refuses while mutations are unfinished, clears the dependants in a
 * fixed order and ends in DeleteTx. It relies on the caller's transaction to undo a partial run.
 */
#include "store/repository/source_store.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "domain/wanip/config.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/try.hpp"
#include "platform/encoding/json.hpp"
#include "store/repository/transaction_scope.hpp"

namespace brivel::repository {

namespace {

using database::Executor;
using database::Row;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// Source configurations are a few hundred bytes.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

constexpr std::string_view kInsertSource =
    "INSERT INTO sources (id, name, type, credential_id, config, enabled) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateSource =
    "UPDATE sources SET name = ?, credential_id = ?, config = ?, enabled = ? WHERE id = ?";
// ScanSource reads these columns by position, so this list and the one in kListSources must keep
// the same order.
constexpr std::string_view kSelectSource =
    "SELECT id, name, type, credential_id, config, enabled, last_sync_at, last_sync_status, "
    "last_error FROM sources WHERE id = ?";
constexpr std::string_view kListSources =
    "SELECT id, name, type, credential_id, config, enabled, last_sync_at, last_sync_status, "
    "last_error FROM sources ORDER BY name, id";
// EXISTS yields one row holding 0 or 1, so a missing credential shows up as false and not as a
// missing row.
constexpr std::string_view kCredentialExists =
    "SELECT EXISTS(SELECT 1 FROM credentials WHERE id = ?)";
constexpr std::string_view kDeleteSource = "DELETE FROM sources WHERE id = ?";
// Assigns the column to itself: the row keeps its values, yet the changed-row count still tells
// whether the source exists.
constexpr std::string_view kLockSource = "UPDATE sources SET enabled = enabled WHERE id = ?";
constexpr std::string_view kRecordSyncResult =
    "UPDATE sources SET last_sync_at = ?, last_sync_status = ?, last_error = ? WHERE id = ?";
constexpr std::string_view kCountCredentialReferences =
    "SELECT COUNT(*) FROM sources WHERE credential_id = ?";

// The owners that hang off a source: publications of its nodes and its DDNS
// records. Binds the source ID twice.
#define BRIVEL_SOURCE_OWNERS                                                   \
  "((owner_kind = 'node_publication' AND owner_id IN "                         \
  "(SELECT np.id FROM node_publications np JOIN nodes n ON n.id = np.node_id " \
  "WHERE n.source_id = ?)) OR (owner_kind = 'ddns_record' AND owner_id IN "    \
  "(SELECT id FROM ddns_records WHERE source_id = ?)))"

// The statuses are the stored texts of the unfinished mutation states. The owner condition holds
// two placeholders, so the source ID is bound twice here and in the three deletes that follow.
constexpr std::string_view kActiveMutations =
    "SELECT EXISTS(SELECT 1 FROM reconcile_mutations WHERE status IN "
    "('pending', 'running', 'recovering') AND " BRIVEL_SOURCE_OWNERS ")";
constexpr std::string_view kDeleteTerminalFailures =
    "DELETE FROM mutation_terminal_failures WHERE " BRIVEL_SOURCE_OWNERS;
constexpr std::string_view kDeleteMutations =
    "DELETE FROM reconcile_mutations WHERE " BRIVEL_SOURCE_OWNERS;
constexpr std::string_view kDeleteManagedRecords =
    "DELETE FROM managed_dns_records WHERE " BRIVEL_SOURCE_OWNERS;
// Finds publications through the nodes table, so it has to run while the source's nodes still
// exist.
constexpr std::string_view kDeletePublications =
    "DELETE FROM node_publications WHERE node_id IN (SELECT id FROM nodes WHERE source_id = ?)";
constexpr std::string_view kDeleteDDNSRecords = "DELETE FROM ddns_records WHERE source_id = ?";
constexpr std::string_view kDeleteNodes = "DELETE FROM nodes WHERE source_id = ?";

#undef BRIVEL_SOURCE_OWNERS

Error SourceNotFound() { return apperror::New(apperror::kNotFound, "source not found"); }

// Two forms: this one keeps an existing error as the cause, the other starts from a message.
Error Validation(Error cause) { return apperror::New(apperror::kValidation, std::move(cause)); }
Error Validation(std::string message) {
  return apperror::New(apperror::kValidation, std::move(message));
}

// Checks a source row before it is written.
Status ValidateSource(const Context& ctx, Executor& ex, const Source& source) {
  if (source.id.empty() || source.name.empty()) {
    return Fail(Validation("source ID and name are required"));
  }
  // Both steps only test the configuration. The normalised result is dropped, and the callers
  // store the text exactly as it was given.
  if (source.type == kSourceTypeWanIP) {
    auto config = source::wanip::DecodeConfig(source.config);
    if (!config) return Fail(Validation(config.error().Wrap("invalid wan-ip source config")));
    if (auto normalized = source::wanip::NormalizeConfig(*config); !normalized) {
      return Fail(Validation(normalized.error()));
    }
    if (!source.credential_id.empty()) {
      return Fail(Validation("wan-ip source must not have a credential"));
    }
  } else if (source.type == kSourceTypeTailscale) {
    if (auto tailnet = DecodeTailscaleConfig(source.config); !tailnet) {
      return Fail(Validation(tailnet.error()));
    }
    // A disabled source may be saved without a credential; the same row with enabled set to true
    // is refused until it names one.
    if (source.enabled && source.credential_id.empty()) {
      return Fail(Validation("enabled source requires a credential"));
    }
  } else {
    return Fail(
        Validation(fmt::format("unsupported source type {}", platform::Quote(source.type))));
  }
  // Only a tailscale source can get here with a credential, as wan-ip has refused one above. The
  // lookup uses the caller's executor, so a credential inserted earlier in the same transaction is
  // found.
  if (!source.credential_id.empty()) {
    BRIVEL_TRY(auto row, ex.QueryOne(ctx, kCredentialExists, {source.credential_id}),
               "check source credential");
    if (!row.Bool(0)) {
      return Fail(apperror::New(apperror::kNotFound, "source credential not found"));
    }
  }
  return Ok();
}

// NULL for an empty credential ID.
database::Arg CredentialArg(const std::string& credential_id) {
  if (credential_id.empty()) return database::Arg(nullptr);
  return database::Arg(credential_id);
}

// Relies on the column order shared by kSelectSource and kListSources: 0 is the ID, 6 the sync
// time, 8 the last error.
Result<Source> ScanSource(const Row& row) {
  Source source{
      .id = row.Text(0),
      .name = row.Text(1),
      .type = row.Text(2),
      .credential_id = row.Text(3),  // NULL reads as empty
      .config = row.Text(4),
      .enabled = row.Bool(5),
      .last_sync_at = std::nullopt,
      .last_sync_status = row.Text(7),
      .last_error = row.Text(8),
  };
  const std::string stamp = row.Text(6);
  // A stamp that cannot be parsed fails the whole read with the stored text quoted, so a damaged
  // time is not mistaken for a source that never synced.
  auto synced = database::ParseStoredTimeLenient(stamp);
  if (!synced) {
    return Fail(Error::WithCause(fmt::format("parse source sync time {}", platform::Quote(stamp)),
                                 synced.error()));
  }
  source.last_sync_at = *synced;
  return source;
}

Result<Source> GetSource(const Context& ctx, Executor& ex, std::string_view id) {
  auto row = ex.QueryOne(ctx, kSelectSource, {id});
  if (!row) {
    // QueryOne reports an absent row as the NoRows error. Only that one becomes not_found; any
    // other failure keeps its cause and gains context.
    if (row.error().Is(database::NoRows())) return Fail(SourceNotFound());
    return Fail(row.error().Wrap("get source"));
  }
  return ScanSource(*row);
}

Status InsertSource(const Context& ctx, Executor& ex, const Source& source) {
  if (Status st = ValidateSource(ctx, ex, source); !st) return st;
  auto inserted = ex.Exec(ctx, kInsertSource,
                          {source.id, source.name, source.type, CredentialArg(source.credential_id),
                           source.config, source.enabled});
  if (!inserted) {
    return Fail(apperror::New(apperror::kConflict, inserted.error().Wrap("create source")));
  }
  return Ok();
}

// The statement does not write the type, but validation chooses its configuration rules by
// source.type. Callers should therefore pass the row's stored type, for example by changing a
// Source obtained from Get.
Status UpdateSource(const Context& ctx, Executor& ex, const Source& source) {
  if (Status st = ValidateSource(ctx, ex, source); !st) return st;
  auto changed = ex.Exec(
      ctx, kUpdateSource,
      {source.name, CredentialArg(source.credential_id), source.config, source.enabled, source.id});
  if (!changed) {
    return Fail(apperror::New(apperror::kConflict, changed.error().Wrap("update source")));
  }
  // The ID is matched only by the statement itself, so an unknown one passes validation and is
  // noticed here as zero changed rows.
  if (*changed != 1) return Fail(SourceNotFound());
  return Ok();
}

Error MissingTransaction() { return Error("source transaction is missing"); }

}  // namespace

// Every refusal gives the same message, whatever the cause. {"Tailnet":"example"} yields example,
// while {"tailnet":"example","x":1} has two members and is refused.
Result<std::string> DecodeTailscaleConfig(std::string_view config) {
  const auto refused = [] { return Fail("source config must contain only a tailnet"); };
  // The input limit is 1 << 20, that is 1,048,576 bytes.
  auto decoded = platform::DecodeJsonStrict(config, kMaxConfigBytes);
  if (!decoded || !decoded->is_object() || decoded->size() != 1) return refused();
  // Safe to dereference because the check above has left an object with exactly one member.
  const auto member = decoded->begin();
  if (!platform::EqualFoldAscii(member.key(), "tailnet") || !member->is_string()) return refused();
  std::string tailnet = member->get<std::string>();
  if (tailnet.empty()) return refused();
  return tailnet;
}

// Writes the key in lower case and does not check the value: an empty tailnet gives text that
// DecodeTailscaleConfig refuses.
std::string EncodeTailscaleConfig(std::string_view tailnet) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["tailnet"] = std::string(tailnet);
  return platform::EncodeJson(out);
}

Result<std::shared_ptr<SourceStore>> SourceStore::New(std::shared_ptr<database::Database> db,
                                                      const platform::Clock& clock) {
  if (!db) return Fail("source store database is missing");
  // The constructor is private, which rules out std::make_shared. The store keeps the clock's
  // address, so the clock must outlive it.
  return std::shared_ptr<SourceStore>(new SourceStore(std::move(db), clock));
}

Status SourceStore::Create(const Context& ctx, const Source& source) const {
  return InsertSource(ctx, *db_, source);
}

// Validation and insert both run on tx, so a source can be created together with its credential in
// one transaction.
Status SourceStore::CreateTx(const Context& ctx, database::Transaction* tx,
                             const Source& source) const {
  if (tx == nullptr) return Fail(MissingTransaction());
  return InsertSource(ctx, *tx, source);
}

Status SourceStore::Update(const Context& ctx, const Source& source) const {
  return UpdateSource(ctx, *db_, source);
}

Status SourceStore::UpdateTx(const Context& ctx, database::Transaction* tx,
                             const Source& source) const {
  if (tx == nullptr) return Fail(MissingTransaction());
  return UpdateSource(ctx, *tx, source);
}

Result<Source> SourceStore::Get(const Context& ctx, std::string_view id) const {
  return GetSource(ctx, *db_, id);
}

Result<Source> SourceStore::GetTx(const Context& ctx, database::Transaction* tx,
                                  std::string_view id) const {
  if (tx == nullptr) return Fail(MissingTransaction());
  return GetSource(ctx, *tx, id);
}

// One unreadable row fails the whole list; no partial result is returned.
Result<std::vector<Source>> SourceStore::List(const Context& ctx) const {
  BRIVEL_TRY(auto rows, db_->Query(ctx, kListSources), "list sources");
  std::vector<Source> sources;
  sources.reserve(rows.size());
  for (const Row& row : rows) {
    BRIVEL_TRY(auto source, ScanSource(row));
    sources.push_back(std::move(source));
  }
  return sources;
}

// Removes the source row alone and leaves dependants to the caller. DeleteCascadeTx uses it as its
// last step, once they are gone.
Status SourceStore::DeleteTx(const Context& ctx, database::Transaction* tx,
                             std::string_view id) const {
  if (tx == nullptr) return Fail(MissingTransaction());
  auto deleted = tx->Exec(ctx, kDeleteSource, {id});
  if (!deleted) {
    return Fail(apperror::New(apperror::kConflict, deleted.error().Wrap("delete source")));
  }
  if (*deleted != 1) return Fail(SourceNotFound());
  return Ok();
}

Status SourceStore::DeleteCascadeTx(const Context& ctx, database::Transaction* tx,
                                    std::string_view id) const {
  // Trimming serves only to detect a blank ID; the statements below bind the ID as it was passed.
  if (tx == nullptr || platform::TrimSpace(id).empty()) {
    return Fail("invalid source cascade deletion");
  }
  // The no-op update takes the write lock before the active-mutation check,
  // so no run can start a mutation for these owners until the deletes commit.
  BRIVEL_TRY(auto locked, tx->Exec(ctx, kLockSource, {id}), "lock source for cascade deletion");
  // An unknown source ends here, before anything has been deleted.
  if (locked != 1) return Fail(SourceNotFound());

  BRIVEL_TRY(auto active, tx->QueryOne(ctx, kActiveMutations, {id, id}),
             "check active source reconcile mutations");
  if (active.Bool(0)) {
    return Fail(apperror::New(apperror::kConflict,
                              "cannot delete source while reconciliation mutations are active"));
  }

  // Bookkeeping is found through the owners, so it goes first; owners go
  // before nodes and nodes before the source because the foreign keys
  // restrict deletion.
  struct Step {
    std::string_view sql;
    // The number of placeholders in sql, 1 or 2, each bound to the source ID.
    int binds;
    std::string_view label;
  };
  // If publications went first, the owner subquery would find none of them and their mutations and
  // managed records would stay behind.
  const Step steps[] = {
      {kDeleteTerminalFailures, 2, "terminal failures"},
      {kDeleteMutations, 2, "reconcile mutations"},
      {kDeleteManagedRecords, 2, "managed DNS records"},
      {kDeletePublications, 1, "node publications"},
      {kDeleteDDNSRecords, 1, "DDNS records"},
      {kDeleteNodes, 1, "network nodes"},
  };
  for (const Step& step : steps) {
    auto done = step.binds == 1 ? tx->Exec(ctx, step.sql, {id}) : tx->Exec(ctx, step.sql, {id, id});
    // Rows removed by earlier steps stay removed within tx, so the caller has to roll back on an
    // error, as Transaction does when its function fails.
    if (!done) return Fail(done.error().Wrap(fmt::format("delete source {}", step.label)));
  }
  return DeleteTx(ctx, tx, id);
}

// COUNT gives one row even when nothing matches, so an unused credential yields 0. Sources without
// a credential hold NULL, which equals no bound value, so an empty ID does not count them.
Result<std::int64_t> SourceStore::CountCredentialReferencesTx(
    const Context& ctx, database::Transaction* tx, std::string_view credential_id) const {
  if (tx == nullptr) return Fail(MissingTransaction());
  BRIVEL_TRY(auto row, tx->QueryOne(ctx, kCountCredentialReferences, {credential_id}),
             "count credential references");
  return row.Int64(0);
}

// The time is stamped on success and failure alike, so last_sync_at marks the latest recorded
// attempt, not the latest success.
Status SourceStore::RecordSyncResult(const Context& ctx, std::string_view id,
                                     const std::optional<Error>& failure) const {
  const platform::Time now = clock_->Now();
  database::Arg status(failure ? kSyncFailed : kSyncSucceeded);
  // NULL on success clears the text left by an earlier failure.
  database::Arg error = failure ? database::Arg(failure->Message()) : database::Arg(nullptr);
  BRIVEL_TRY(auto changed, db_->Exec(ctx, kRecordSyncResult, {now, status, error, id}),
             "record source sync result");
  if (changed != 1) {
    return Fail(fmt::format("record source sync result: source {} not found", platform::Quote(id)));
  }
  return Ok();
}

// Inside fn, use the Tx methods with the address of the transaction it receives; the plain ones
// run on the database object instead.
Status SourceStore::Transaction(const Context& ctx, const TransactionFunc& fn) const {
  return internal::InTransaction(*db_, ctx, fn, "source");
}

}  // namespace brivel::repository
