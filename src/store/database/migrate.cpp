#include "store/database/migrate.hpp"

#include <algorithm>
#include <vector>

#include "platform/core/quote.hpp"

namespace brivel::database {

namespace {

using platform::Fail;
using platform::Ok;
using platform::Quote;

constexpr std::string_view kCreateMigrationTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version TEXT PRIMARY KEY NOT NULL, "
    "applied_at TEXT NOT NULL)";

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// Applies one script unless schema_migrations records it already. The script
// and its bookkeeping row commit together or not at all.
Status ApplyMigration(const Context& ctx, Database& db, const Migration& migration) {
  const std::string name = Quote(migration.name);
  if (IsBlank(migration.sql)) {
    return Fail("read migration " + name + ": migration is empty");
  }

  auto applied =
      db.QueryOne(ctx, "SELECT 1 FROM schema_migrations WHERE version = ?", {migration.name});
  if (applied) return Ok();
  if (!applied.error().Is(NoRows())) {
    return Fail(applied.error().Wrap("check migration " + name));
  }

  auto tx = db.Begin(ctx);
  if (!tx) return Fail(tx.error().Wrap("begin migration " + name));

  Status result = [&]() -> Status {
    if (Status st = tx->ExecScript(ctx, migration.sql); !st) {
      return Fail(st.error().Wrap("apply migration " + name));
    }
    if (auto st = tx->Exec(ctx,
                           "INSERT INTO schema_migrations (version, applied_at) "
                           "VALUES (?, CURRENT_TIMESTAMP)",
                           {migration.name});
        !st) {
      return Fail(st.error().Wrap("record migration " + name));
    }
    if (Status st = tx->Commit(); !st) return Fail(st.error().Wrap("commit migration " + name));
    return Ok();
  }();

  // Every way out rolls back; after a commit that is the "already done" answer.
  if (Status rolled_back = tx->Rollback(); !rolled_back && !rolled_back.error().Is(TxDone())) {
    if (result) return Fail(rolled_back.error().Wrap("rollback migration " + name));
  }
  return result;
}

}  // namespace

Status Migrate(const Context& ctx, Database* db) { return Migrate(ctx, db, EmbeddedMigrations()); }

Status Migrate(const Context& ctx, Database* db, std::span<const Migration> migrations) {
  if (db == nullptr) return Fail("migrate database: database is missing");
  if (auto created = db->Exec(ctx, kCreateMigrationTable); !created) {
    return Fail(created.error().Wrap("create migration table"));
  }
  if (migrations.empty()) return Fail("find migrations: no migration files");

  std::vector<Migration> ordered(migrations.begin(), migrations.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Migration& a, const Migration& b) { return a.name < b.name; });
  for (const Migration& migration : ordered) {
    if (Status st = ApplyMigration(ctx, *db, migration); !st) return st;
  }
  return Ok();
}

}  // namespace brivel::database
