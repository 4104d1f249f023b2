/*
 * Turns provider structs into dns_providers rows and back, and removes a provider either alone or
 * with all that hangs off its zones. The SQL sits in constants at the top; small helpers validate,
 * scan, count and delete, and the store's methods choose the executor they run on: the database
 * itself, the caller's executor or the caller's transaction. Writes go through ValidateProvider
 * first, on the same executor as the statement that follows. The delete plan and the cascade share
 * their row conditions through two macros, so what is counted and what is deleted are selected
 * alike. The cascade must lock, check for active mutations and then delete in a fixed order,
 * inside a transaction that the caller rolls back on failure.
 */
#include "store/repository/provider_store.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "domain/provider/provider_config.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/try.hpp"
#include "platform/encoding/json.hpp"
#include "store/repository/transaction_scope.hpp"
#include "upstream/dns/registry.hpp"

namespace brivel::repository {

namespace {

using database::Executor;
using database::Row;
using platform::Error;
using platform::Fail;
using platform::Ok;

// Configs are a few bytes; anything near this is not a provider config.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

constexpr std::string_view kInsertProvider =
    "INSERT INTO dns_providers (id, name, type, credential_id, config, enabled) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// The type is absent from the SET list, so an update leaves it as it was inserted. The ID is the
// last placeholder here but the first in the insert.
constexpr std::string_view kUpdateProvider =
    "UPDATE dns_providers SET name = ?, credential_id = ?, config = ?, enabled = ? WHERE id = ?";
// ScanProvider reads these columns by position. A change to their order must be made here, in
// kListProviders and in ScanProvider together.
constexpr std::string_view kSelectProvider =
    "SELECT id, name, type, credential_id, config, enabled FROM dns_providers WHERE id = ?";
constexpr std::string_view kListProviders =
    "SELECT id, name, type, credential_id, config, enabled FROM dns_providers ORDER BY name, id";
// EXISTS yields one row holding 0 or 1, so an unknown credential is read as false and does not
// surface as a missing row.
constexpr std::string_view kCredentialExists =
    "SELECT EXISTS(SELECT 1 FROM credentials WHERE id = ?)";
constexpr std::string_view kCountProviderZones =
    "SELECT COUNT(*) FROM dns_zones WHERE provider_id = ?";
constexpr std::string_view kDeleteProvider = "DELETE FROM dns_providers WHERE id = ?";
// Assigning the column to itself keeps the row's value but still makes this a write statement, and
// the number of changed rows tells whether the provider exists.
constexpr std::string_view kLockProvider =
    "UPDATE dns_providers SET enabled = enabled WHERE id = ?";
constexpr std::string_view kDeleteProviderZones = "DELETE FROM dns_zones WHERE provider_id = ?";

// The provider's zones, as a sub-select with one placeholder (the provider ID).
#define BRIVEL_PROVIDER_ZONES "(SELECT id FROM dns_zones WHERE provider_id = ?)"
// The mutation_terminal_failures rows of owners in the provider's zones; binds
// the provider ID twice.
#define BRIVEL_PROVIDER_TERMINAL_FAILURES                                     \
  "(owner_kind = 'node_publication' AND owner_id IN "                         \
  "(SELECT id FROM node_publications WHERE zone_id IN " BRIVEL_PROVIDER_ZONES \
  ")) OR (owner_kind = 'ddns_record' AND owner_id IN "                        \
  "(SELECT id FROM ddns_records WHERE zone_id IN " BRIVEL_PROVIDER_ZONES "))"

// The macro is a string literal, joined to this text at compile time. It brings the statement's
// only placeholder, so the callers bind the ID once.
constexpr std::string_view kCountPublications =
    "SELECT COUNT(*) FROM node_publications WHERE zone_id IN " BRIVEL_PROVIDER_ZONES;
constexpr std::string_view kCountDDNSRecords =
    "SELECT COUNT(*) FROM ddns_records WHERE zone_id IN " BRIVEL_PROVIDER_ZONES;
constexpr std::string_view kCountManagedRecords =
    "SELECT COUNT(*) FROM managed_dns_records WHERE zone_id IN " BRIVEL_PROVIDER_ZONES;
constexpr std::string_view kCountActions =
    "SELECT COUNT(*) FROM reconcile_actions WHERE zone_id IN " BRIVEL_PROVIDER_ZONES;
constexpr std::string_view kCountMutations =
    "SELECT COUNT(*) FROM reconcile_mutations WHERE zone_id IN " BRIVEL_PROVIDER_ZONES;
// The condition holds the zone sub-select twice, once for each owner kind, which is why this
// statement and its delete twin are run with two binds.
constexpr std::string_view kCountTerminalFailures =
    "SELECT COUNT(*) FROM mutation_terminal_failures WHERE " BRIVEL_PROVIDER_TERMINAL_FAILURES;

// Only these three statuses hold up a cascade. Mutations in another status do not block it and are
// deleted along with the rest.
constexpr std::string_view kActiveMutations =
    "SELECT EXISTS(SELECT 1 FROM reconcile_mutations WHERE zone_id IN " BRIVEL_PROVIDER_ZONES
    " AND status IN ('pending', 'running', 'recovering'))";

constexpr std::string_view kDeleteTerminalFailures =
    "DELETE FROM mutation_terminal_failures WHERE " BRIVEL_PROVIDER_TERMINAL_FAILURES;
constexpr std::string_view kDeleteMutations =
    "DELETE FROM reconcile_mutations WHERE zone_id IN " BRIVEL_PROVIDER_ZONES;
constexpr std::string_view kDeleteManagedRecords =
    "DELETE FROM managed_dns_records WHERE zone_id IN " BRIVEL_PROVIDER_ZONES;
constexpr std::string_view kDeleteActions =
    "DELETE FROM reconcile_actions WHERE zone_id IN " BRIVEL_PROVIDER_ZONES;
constexpr std::string_view kDeletePublications =
    "DELETE FROM node_publications WHERE zone_id IN " BRIVEL_PROVIDER_ZONES;
constexpr std::string_view kDeleteDDNSRecords =
    "DELETE FROM ddns_records WHERE zone_id IN " BRIVEL_PROVIDER_ZONES;

#undef BRIVEL_PROVIDER_TERMINAL_FAILURES
#undef BRIVEL_PROVIDER_ZONES

Error ProviderNotFound() { return apperror::New(apperror::kNotFound, "DNS provider not found"); }

// Takes the message by value so that literals and built strings can both be moved into the error.
Error Validation(std::string message) {
  return apperror::New(apperror::kValidation, std::move(message));
}

// The config must be a JSON object whose members may be "id" and
// "contact_email", each text (or null).
Status ValidateConfig(std::string_view config) {
  // The limit is 1 << 20, that is 1,048,576 bytes, and is handed to the decoder, so an oversized
  // config is refused with the same message as malformed JSON.
  auto decoded = platform::DecodeJsonStrict(config, kMaxConfigBytes);
  // Valid JSON that is not an object must stop here: an empty array has no items, so the key loop
  // below would let it through.
  if (!decoded || !decoded->is_object()) {
    return Fail(Validation("provider config must be a JSON object"));
  }
  // An empty object passes, as both members are optional. With {"id":"a","region":"b"} the first
  // key is accepted and "region" is refused.
  for (const auto& [key, value] : decoded->items()) {
    if (key != "id" && key != "contact_email") {
      return Fail(Validation("provider config only supports the id and contact_email fields"));
    }
  }
  // The loop above looked at keys only; this second decoding checks the values. Just its success
  // matters, and the decoded config is dropped.
  if (!provider::DecodeProviderConfig(config)) {
    return Fail(Validation("provider config members must be strings"));
  }
  return Ok();
}

// Checks a provider row before it is written, in this order: ID and name,
// type key, config shape, a credential for an enabled provider, and the
// existence of the named credential.
Status ValidateProvider(const Context& ctx, Executor& ex, const DNSProvider& provider) {
  if (provider.id.empty() || provider.name.empty()) {
    return Fail(Validation("provider ID and name are required"));
  }
  if (!provider::IsSupportedType(provider.type)) {
    return Fail(Validation("unsupported DNS provider type"));
  }
  if (Status st = ValidateConfig(provider.config); !st) return st;
  // Decided from the struct alone, before any query. A disabled provider may be stored without a
  // credential.
  if (provider.enabled && provider.credential_id.empty()) {
    return Fail(Validation("enabled provider requires a credential"));
  }
  // A named credential is looked up even for a disabled provider. The lookup uses the caller's
  // executor, so within a transaction it also sees a credential inserted earlier in that
  // transaction.
  if (!provider.credential_id.empty()) {
    BRIVEL_TRY(auto row, ex.QueryOne(ctx, kCredentialExists, {provider.credential_id}),
               "check provider credential");
    if (!row.Bool(0)) {
      return Fail(apperror::New(apperror::kNotFound, "provider credential not found"));
    }
  }
  return Ok();
}

// NULL for an empty credential ID.
database::Arg CredentialArg(const std::string& credential_id) {
  // Binds SQL NULL instead of an empty string, so the column never holds '' as if it were an ID.
  // ScanProvider turns the NULL back into an empty string.
  if (credential_id.empty()) return database::Arg(nullptr);
  return database::Arg(credential_id);
}

// Expects a row from kSelectProvider or kListProviders, whose columns come in the order of the
// struct's fields.
DNSProvider ScanProvider(const Row& row) {
  return DNSProvider{
      .id = row.Text(0),
      .name = row.Text(1),
      .type = row.Text(2),
      .credential_id = row.Text(3),  // NULL reads as empty
      .config = row.Text(4),
      .enabled = row.Bool(5),
  };
}

// Shared by Get and GetTx, which differ only in the executor they pass.
Result<DNSProvider> GetProvider(const Context& ctx, Executor& ex, std::string_view id) {
  auto row = ex.QueryOne(ctx, kSelectProvider, {id});
  if (!row) {
    // An absent row is told apart from a failing query: the first becomes not_found, the second
    // keeps its own error with context added.
    if (row.error().Is(database::NoRows())) return Fail(ProviderNotFound());
    return Fail(row.error().Wrap("get DNS provider"));
  }
  return ScanProvider(*row);
}

// One COUNT(*) of the delete plan, binding the provider ID `binds` times.
Result<std::int64_t> CountForProvider(const Context& ctx, Executor& ex, std::string_view sql,
                                      std::string_view id, int binds, std::string_view context) {
  // `binds` must equal the number of placeholders in `sql`. One binds the ID once; any other value
  // binds it twice.
  BRIVEL_TRY(auto row, binds == 1 ? ex.QueryOne(ctx, sql, {id}) : ex.QueryOne(ctx, sql, {id, id}),
             context);
  return row.Int64(0);
}

// One delete step of the cascade, binding the provider ID `binds` times.
Status DeleteForProvider(const Context& ctx, Executor& ex, std::string_view sql,
                         std::string_view id, int binds, std::string_view context) {
  // The number of deleted rows is ignored on purpose: a provider without, say, DDNS records is
  // normal, so zero rows counts as success.
  auto changed = binds == 1 ? ex.Exec(ctx, sql, {id}) : ex.Exec(ctx, sql, {id, id});
  if (!changed) return Fail(changed.error().Wrap(context));
  return Ok();
}

}  // namespace

Result<std::shared_ptr<ProviderStore>> ProviderStore::New(std::shared_ptr<database::Database> db) {
  if (!db) return Fail("provider store database is missing");
  // The constructor is private, which rules out std::make_shared; the pointer is built from a
  // plain new inside this member.
  return std::shared_ptr<ProviderStore>(new ProviderStore(std::move(db)));
}

Status ProviderStore::Create(const Context& ctx, Executor& ex, const DNSProvider& provider) const {
  // Validation comes first so that bad input gets its specific error, since any failure of the
  // insert itself is reported as a conflict.
  if (Status st = ValidateProvider(ctx, ex, provider); !st) return st;
  auto inserted =
      ex.Exec(ctx, kInsertProvider,
              {provider.id, provider.name, provider.type, CredentialArg(provider.credential_id),
               provider.config, provider.enabled});
  if (!inserted) {
    return Fail(apperror::New(apperror::kConflict, inserted.error().Wrap("create DNS provider")));
  }
  return Ok();
}

Status ProviderStore::Update(const Context& ctx, Executor& ex, const DNSProvider& provider) const {
  if (Status st = ValidateProvider(ctx, ex, provider); !st) return st;
  auto changed = ex.Exec(ctx, kUpdateProvider,
                         {provider.name, CredentialArg(provider.credential_id), provider.config,
                          provider.enabled, provider.id});
  if (!changed) {
    return Fail(apperror::New(apperror::kConflict, changed.error().Wrap("update DNS provider")));
  }
  // The row is matched by its ID, so a count of 0 means that no provider has it. Validation does
  // not look for the provider, which makes this the only existence check.
  if (*changed != 1) return Fail(ProviderNotFound());
  return Ok();
}

Result<DNSProvider> ProviderStore::Get(const Context& ctx, std::string_view id) const {
  return GetProvider(ctx, *db_, id);
}

Result<DNSProvider> ProviderStore::GetTx(const Context& ctx, database::Transaction* tx,
                                         std::string_view id) const {
  if (tx == nullptr) return Fail("provider transaction is missing");
  return GetProvider(ctx, *tx, id);
}

Result<std::vector<DNSProvider>> ProviderStore::List(const Context& ctx) const {
  BRIVEL_TRY(auto rows, db_->Query(ctx, kListProviders), "list DNS providers");
  std::vector<DNSProvider> providers;
  providers.reserve(rows.size());
  for (const Row& row : rows) providers.push_back(ScanProvider(row));
  return providers;
}

Status ProviderStore::DeleteTx(const Context& ctx, database::Transaction* tx,
                               std::string_view id) const {
  if (tx == nullptr) return Fail("provider transaction is missing");
  // COUNT gives 0 for an unknown provider too, so such an ID passes this check and is reported as
  // not found by the delete below.
  BRIVEL_TRY(auto zones, tx->QueryOne(ctx, kCountProviderZones, {id}),
             "check DNS provider zone references");
  if (const std::int64_t count = zones.Int64(0); count > 0) {
    return Fail(
        apperror::New(apperror::kConflict,
                      fmt::format("DNS provider is still referenced by {} DNS zone(s)", count)));
  }
  auto deleted = tx->Exec(ctx, kDeleteProvider, {id});
  if (!deleted) {
    return Fail(apperror::New(apperror::kConflict, deleted.error().Wrap("delete DNS provider")));
  }
  if (*deleted != 1) return Fail(ProviderNotFound());
  return Ok();
}

Result<ProviderDeletePlan> ProviderStore::DeleteProviderPlan(const Context& ctx,
                                                             std::string_view id) const {
  // Trimming serves only to detect a blank ID; the queries bind the ID as it was passed.
  if (platform::TrimSpace(id).empty()) return Fail("provider ID must not be empty");
  Executor& ex = *db_;
  ProviderDeletePlan plan;
  auto zones = CountForProvider(ctx, ex, kCountProviderZones, id, 1, "count provider zones");
  if (!zones) return Fail(zones.error());
  // Every other count selects through the provider's zones, so without zones they are all zero and
  // six queries are saved.
  if (*zones == 0) return plan;
  plan.zones = *zones;

  struct Step {
    // Points into the local `plan`, so running a step fills in its field directly. If the provider
    // has 5 node publications, the first step writes 5 to plan.node_publications.
    std::int64_t* count;
    std::string_view sql;
    int binds;
    std::string_view context;
  };
  const Step steps[] = {
      {&plan.node_publications, kCountPublications, 1, "count provider node publications"},
      {&plan.ddns_records, kCountDDNSRecords, 1, "count provider DDNS records"},
      {&plan.managed_records, kCountManagedRecords, 1, "count provider managed records"},
      {&plan.reconcile_actions, kCountActions, 1, "count provider reconcile actions"},
      {&plan.reconcile_mutations, kCountMutations, 1, "count provider reconcile mutations"},
      {&plan.terminal_failures, kCountTerminalFailures, 2, "count provider terminal failures"},
  };
  // The first failing count ends the plan with an error, so callers never get a partly filled one.
  // DeleteProviderCascade does not take the plan; it runs its own statements.
  for (const Step& step : steps) {
    auto count = CountForProvider(ctx, ex, step.sql, id, step.binds, step.context);
    if (!count) return Fail(count.error());
    *step.count = *count;
  }
  return plan;
}

Status ProviderStore::DeleteProviderCascade(const Context& ctx, database::Transaction* tx,
                                            std::string_view id) const {
  if (tx == nullptr) return Fail("provider cascade transaction is missing");

  // The no-op update takes the write lock before the active-mutation check,
  // so no run can start a mutation on these zones until the deletes commit.
  BRIVEL_TRY(auto locked, tx->Exec(ctx, kLockProvider, {id}),
             "lock DNS provider for cascade deletion");
  // An unknown provider is caught here, before the mutation check and the deletes, all of which
  // would just match nothing for it.
  if (locked != 1) return Fail(ProviderNotFound());

  BRIVEL_TRY(auto active, tx->QueryOne(ctx, kActiveMutations, {id}),
             "check active provider reconcile mutations");
  if (active.Bool(0)) {
    return Fail(apperror::New(apperror::kConflict,
                              "cannot delete DNS provider while reconciliation mutations are "
                              "active"));
  }

  // Terminal failures are found through their owners, so they go first;
  // owners go before zones and zones before the provider because the
  // foreign keys restrict deletion.
  struct Step {
    std::string_view sql;
    int binds;
    std::string_view context;
  };
  // Each step but the last finds its rows through dns_zones. Were the zones deleted earlier, the
  // sub-selects would come up empty and the later steps would succeed without deleting anything.
  const Step steps[] = {
      {kDeleteTerminalFailures, 2, "delete provider terminal failures"},
      {kDeleteMutations, 1, "delete provider reconcile mutations"},
      {kDeleteManagedRecords, 1, "delete provider managed DNS records"},
      {kDeleteActions, 1, "delete provider reconcile actions"},
      {kDeletePublications, 1, "delete provider node publications"},
      {kDeleteDDNSRecords, 1, "delete provider DDNS records"},
      {kDeleteProviderZones, 1, "delete provider DNS zones"},
  };
  for (const Step& step : steps) {
    // Stops at the first failure without undoing the steps before it. The caller must pass the
    // error on so that the transaction is rolled back, as Transaction does when its function
    // fails.
    if (Status st = DeleteForProvider(ctx, *tx, step.sql, id, step.binds, step.context); !st) {
      return st;
    }
  }
  // By now the zones that referred to the provider are gone. Exactly one row must go, the one that
  // the lock statement matched.
  BRIVEL_TRY(auto deleted, tx->Exec(ctx, kDeleteProvider, {id}), "delete provider");
  if (deleted != 1) return Fail(ProviderNotFound());
  return Ok();
}

// The function gets the open transaction and can hand its address to GetTx, DeleteTx and
// DeleteProviderCascade, which makes several store calls commit or roll back as one.
Status ProviderStore::Transaction(const Context& ctx, const TransactionFunc& fn) const {
  return internal::InTransaction(*db_, ctx, fn, "DNS provider");
}

}  // namespace brivel::repository
