// The schema's history: SQL scripts embedded at build time from
// migrations/*.sql and applied in ascending byte order of their file names,
// each once and in its own transaction together with its row in
// schema_migrations. A file name, once released, never changes; a new schema
// change is a new file whose name sorts after the last one.
//
// A script whose first line is "-- batched" holds one statement that changes
// a bounded number of rows and may be repeated (a DELETE of at most N rows
// that still match, for example): it runs again and again, each run in its
// own transaction, until a run changes no row; only that last run records
// the script. A large table is then never locked for long, and a process
// stopped half-way goes on with the rest at its next start.
#pragma once

#include <span>
#include <string_view>

#include "store/database/database.hpp"

namespace brivel::database {

// One embedded script.
struct Migration {
  std::string_view name;  // the file name, for example "0001_initial.sql"
  std::string_view sql;   // the whole script
};

// The embedded scripts, sorted by the byte order of their names.
std::span<const Migration> EmbeddedMigrations();

// Brings the schema up to date with the embedded scripts. It fails before
// any script runs when `db` is absent, when the migration table cannot be
// created or when there are no scripts. A script's failure names the step
// that failed (reading it, when it is empty; checking whether it ran;
// beginning, applying, recording, committing or rolling back) and the
// script's quoted name, and carries the cause. The first failure stops; a
// failed script leaves the database as it was before it.
Status Migrate(const Context& ctx, Database* db);

// As Migrate with the given scripts (sorted by name before use).
Status Migrate(const Context& ctx, Database* db, std::span<const Migration> migrations);

}  // namespace brivel::database
