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

// The first line of a script that runs in batches.
constexpr std::string_view kBatchedMarker = "-- batched\n";

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// One transaction of a script: the whole script and its bookkeeping row, or
// one batch of a batched script. True when the script is recorded as applied
// (a batched one with the batch that changes nothing).
Result<bool> ApplyOnce(const Context& ctx, Database& db, const Migration& migration,
                       const std::string& name, bool batched) {
  bool done = true;
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(tx.error().Wrap("begin migration " + name));

  Status result = [&]() -> Status {
    if (batched) {
      auto changed = tx->Exec(ctx, migration.sql);
      if (!changed) return Fail(changed.error().Wrap("apply migration " + name));
      done = *changed == 0;
    } else if (Status st = tx->ExecScript(ctx, migration.sql); !st) {
      return Fail(st.error().Wrap("apply migration " + name));
    }
    if (!done) {
      if (Status st = tx->Commit(); !st) return Fail(st.error().Wrap("commit migration " + name));
      return Ok();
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
  if (!result) return Fail(result.error());
  return done;
}

// Applies one script unless schema_migrations records it already. The script
// and its bookkeeping row commit together or not at all; a batched script
// runs again, each batch committed, until a batch changes nothing, and that
// last batch records it.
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

  const bool batched = migration.sql.starts_with(kBatchedMarker);
  for (;;) {
    auto done = ApplyOnce(ctx, db, migration, name, batched);
    if (!done) return Fail(done.error());
    if (*done) return Ok();
  }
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
