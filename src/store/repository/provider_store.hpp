// The DNS provider store: the only code that reads and writes dns_providers.
// It validates provider rows, refuses to delete a provider that zones still
// use, and can count and carry out the removal of a provider together with
// everything that hangs off its zones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"

namespace brivel::repository {

using platform::Context;
using platform::Result;
using platform::Status;

// One dns_providers row.
struct DNSProvider {
  std::string id{};
  std::string name{};           // unique
  std::string type{};           // one of the provider type keys
  std::string credential_id{};  // empty: no credential (NULL in the table)
  std::string config{};         // JSON object: "id", "contact_email" (provider_config.hpp)
  bool enabled = false;

  bool operator==(const DNSProvider&) const = default;
};

// What a cascade delete of a provider would remove.
struct ProviderDeletePlan {
  std::int64_t zones = 0;
  std::int64_t node_publications = 0;
  std::int64_t ddns_records = 0;
  std::int64_t managed_records = 0;
  std::int64_t reconcile_actions = 0;
  std::int64_t reconcile_mutations = 0;
  std::int64_t terminal_failures = 0;

  bool operator==(const ProviderDeletePlan&) const = default;
};

class ProviderStore {
 public:
  // Fails, without a kind, when the database is missing.
  static Result<std::shared_ptr<ProviderStore>> New(std::shared_ptr<database::Database> db);

  // Validates the provider and inserts it. Validation, in this order (kind
  // validation unless said): ID and name present; one of the thirteen type
  // keys; the config a JSON object with no member but "id" and
  // "contact_email", each a string; a credential for an enabled provider; the
  // named credential exists (kind not_found). A failing statement (a
  // duplicate name above all) is kind conflict and carries the database
  // error.
  Status Create(const Context& ctx, database::Executor& ex, const DNSProvider& provider) const;

  // Validates the provider and updates name, credential, config and enabled
  // flag of its row (the type never changes). A failing statement is kind
  // conflict and carries the database error; no such row is kind not_found.
  Status Update(const Context& ctx, database::Executor& ex, const DNSProvider& provider) const;

  // The row with that ID, on the database or in `tx`; no row is kind
  // not_found. GetTx without a transaction fails without a kind.
  Result<DNSProvider> Get(const Context& ctx, std::string_view id) const;
  Result<DNSProvider> GetTx(const Context& ctx, database::Transaction* tx,
                            std::string_view id) const;

  // Every row, ordered by name, then ID.
  Result<std::vector<DNSProvider>> List(const Context& ctx) const;

  // Deletes a provider that no zone uses; otherwise kind conflict, naming how
  // many zones use it.
  Status DeleteTx(const Context& ctx, database::Transaction* tx, std::string_view id) const;

  // Counts what DeleteProviderCascade would remove (all zeros for a provider
  // without zones; the provider's existence is not checked).
  Result<ProviderDeletePlan> DeleteProviderPlan(const Context& ctx, std::string_view id) const;

  // Removes the provider with its zones and everything under them (terminal
  // failures, reconcile mutations, managed records, reconcile actions, node
  // publications, DDNS records), inside the caller's transaction. Refused
  // with kind conflict while a mutation of its zones is unfinished. Runs,
  // previews, audit events and the credential stay.
  Status DeleteProviderCascade(const Context& ctx, database::Transaction* tx,
                               std::string_view id) const;

  // Runs `fn` in one transaction on the database: committed when `fn`
  // succeeds, rolled back (and `fn`'s error returned unchanged) when it fails.
  using TransactionFunc = std::function<Status(database::Transaction&)>;
  Status Transaction(const Context& ctx, const TransactionFunc& fn) const;

 private:
  explicit ProviderStore(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  std::shared_ptr<database::Database> db_;
};

}  // namespace brivel::repository
