#include "store/database/migrate.hpp"

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/clock.hpp"
#include "store/database/database.hpp"
#include "support/temp_dir.hpp"

namespace brivel::database {
namespace {

using testsupport::TempDir;

const Context kCtx = Context::Background();

const std::vector<std::string> kMigrationNames = {
    "0001_initial.sql",
    "0002_authentication.sql",
    "0003_sources_nodes.sql",
    "0004_dns_providers.sql",
    "0005_dns_zones.sql",
    "0006_node_publications.sql",
    "0007_managed_dns_records.sql",
    "0008_reconcile_runs.sql",
    "0009_ddns_records.sql",
    "0010_reconcile_mutations.sql",
    "0011_audit_events.sql",
    "0012_recovery_gates.sql",
    "0013_provider_indexes.sql",
    "0014_reconcile_indexes.sql",
    "0015_source_indexes.sql",
    "0016_record_indexes.sql",
    "0017_terminal_failure_error.sql",
    "0018_reconcile_previews.sql",
    "0019_zone_record_prefix.sql",
    "0020_audit_events_order.sql",
    "0021_noop_actions_dropped.sql",
};

std::shared_ptr<Database> MustOpen(const std::string& path) {
  auto db = Open(kCtx, path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  return db ? *db : nullptr;
}

std::vector<std::string> Column(Executor& ex, std::string_view sql,
                                std::initializer_list<Arg> args = {}) {
  auto rows = ex.Query(kCtx, sql, args);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().Message());
  std::vector<std::string> out;
  if (rows) {
    for (const auto& r : *rows) out.push_back(r.Text(0));
  }
  return out;
}

std::int64_t Count(Executor& ex, std::string_view sql) {
  auto row = ex.QueryOne(kCtx, sql);
  EXPECT_TRUE(row) << (row ? "" : row.error().Message());
  return row ? row->Int64(0) : -1;
}

// Every schema object's SQL and every table's columns, for comparing schemas.
std::vector<std::string> SchemaDump(Executor& ex) {
  std::vector<std::string> out;
  auto objects =
      ex.Query(kCtx, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(objects);
  for (const auto& o : *objects) {
    out.push_back(o.Text(0) + " " + o.Text(1) + " " + o.Text(2) + ": " + o.Text(3));
    if (o.Text(0) != "table") continue;
    auto cols = ex.Query(kCtx,
                         "SELECT cid, name, type, \"notnull\", dflt_value, pk "
                         "FROM pragma_table_info(?)",
                         {o.Text(1)});
    EXPECT_TRUE(cols);
    for (const auto& c : *cols) {
      out.push_back("  " + c.Text(0) + " " + c.Text(1) + " " + c.Text(2) + " " + c.Text(3) + " " +
                    c.OptionalText(4).value_or("<none>") + " " + c.Text(5));
    }
  }
  return out;
}

class MigratedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("brivel.db"));
    ASSERT_TRUE(db_);
    Status migrated = Migrate(kCtx, db_.get());
    ASSERT_TRUE(migrated) << migrated.error().Message();
  }
  // Runs each statement, stopping at the first failure.
  void Seed(const std::vector<std::string>& statements) {
    for (const auto& sql : statements) {
      auto r = db_->Exec(kCtx, sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().Message();
    }
  }
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST(EmbeddedMigrationsTest, HoldEveryFileInByteOrder) {
  std::vector<std::string> names;
  for (const auto& m : EmbeddedMigrations()) {
    names.emplace_back(m.name);
    EXPECT_FALSE(m.sql.empty()) << m.name;
  }
  EXPECT_EQ(names, kMigrationNames);
}

TEST_F(MigratedTest, FreshDatabaseRecordsEveryScriptOnce) {
  const std::string recorded_sql =
      "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version";
  const auto recorded = Column(*db_, recorded_sql);
  ASSERT_EQ(recorded.size(), kMigrationNames.size());
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_TRUE(recorded[i].starts_with(kMigrationNames[i] + " 20")) << recorded[i];
  }

  const auto schema = SchemaDump(*db_);
  Status again = Migrate(kCtx, db_.get());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Column(*db_, recorded_sql), recorded);
  EXPECT_EQ(SchemaDump(*db_), schema);
}

TEST_F(MigratedTest, SchemaHasEveryTableColumnAndIndex) {
  // "!" marks NOT NULL.
  const std::map<std::string, std::vector<std::string>> tables = {
      {"application_metadata", {"key TEXT!", "value TEXT!", "updated_at TEXT!"}},
      {"administrators", {"id TEXT!", "password_hash BLOB!", "created_at TEXT!"}},
      {"auth_sessions",
       {"token_hash BLOB!", "administrator_id TEXT!", "csrf_token_hash BLOB!", "expires_at TEXT!",
        "created_at TEXT!"}},
      {"credentials",
       {"id TEXT!", "encrypted_secret BLOB!", "created_at TEXT!", "updated_at TEXT!"}},
      {"sources",
       {"id TEXT!", "name TEXT!", "type TEXT!", "credential_id TEXT", "config TEXT!",
        "enabled INTEGER!", "last_sync_at TEXT", "last_sync_status TEXT", "last_error TEXT"}},
      {"nodes",
       {"id TEXT!", "source_id TEXT!", "external_id TEXT!", "hostname TEXT!", "display_name TEXT!",
        "ipv4 TEXT", "ipv6 TEXT", "online INTEGER!", "active INTEGER!", "tags_json TEXT!",
        "last_seen TEXT", "missing_since TEXT", "first_seen_at TEXT!", "updated_at TEXT!"}},
      {"public_address_snapshots",
       {"source_id TEXT!", "ipv4 TEXT", "ipv6 TEXT", "captured_at TEXT!"}},
      {"dns_providers",
       {"id TEXT!", "name TEXT!", "type TEXT!", "credential_id TEXT", "config TEXT!",
        "enabled INTEGER!"}},
      {"dns_zones",
       {"id TEXT!", "provider_id TEXT!", "zone_name TEXT!", "default_ttl INTEGER!",
        "enabled INTEGER!", "record_prefix TEXT!"}},
      {"node_publications",
       {"id TEXT!", "node_id TEXT!", "zone_id TEXT!", "mode TEXT!", "record_name TEXT!",
        "record_type TEXT!", "ttl INTEGER!", "enabled INTEGER!", "retired_at TEXT",
        "created_at TEXT!", "updated_at TEXT!"}},
      {"managed_dns_records",
       {"id TEXT!", "owner_kind TEXT!", "owner_id TEXT!", "zone_id TEXT!",
        "provider_record_id TEXT!", "name TEXT!", "type TEXT!", "value TEXT!",
        "last_applied_at TEXT", "last_seen_at TEXT", "stale_at TEXT", "pending_delete_at TEXT"}},
      {"reconcile_runs",
       {"id TEXT!", "started_at TEXT!", "lease_until TEXT", "finished_at TEXT", "status TEXT!",
        "created_count INTEGER!", "updated_count INTEGER!", "deleted_count INTEGER!",
        "noop_count INTEGER!", "conflict_count INTEGER!", "error_count INTEGER!"}},
      {"reconcile_actions",
       {"id TEXT!", "run_id TEXT!", "zone_id TEXT!", "owner_kind TEXT", "owner_id TEXT",
        "action TEXT!", "record_name TEXT!", "record_type TEXT!", "record_value TEXT",
        "provider_record_id TEXT", "result TEXT!", "error TEXT", "duration_ms INTEGER!"}},
      {"ddns_records",
       {"id TEXT!", "source_id TEXT!", "zone_id TEXT!", "record_name TEXT!", "record_type TEXT!",
        "ttl INTEGER!", "enabled INTEGER!", "retired_at TEXT", "created_at TEXT!",
        "updated_at TEXT!"}},
      {"reconcile_mutations",
       {"id TEXT!",           "run_id TEXT!",        "zone_id TEXT!",
        "owner_kind TEXT!",   "owner_id TEXT!",      "managed_record_id TEXT!",
        "action TEXT!",       "record_name TEXT!",   "record_type TEXT!",
        "record_value TEXT!", "record_ttl INTEGER!", "provider_record_id TEXT",
        "marker TEXT",        "source_id TEXT",      "requires_source_verification INTEGER!",
        "status TEXT!",       "attempts INTEGER!",   "created_at TEXT!",
        "started_at TEXT",    "finished_at TEXT",    "error TEXT",
        "recovery_owner TEXT"}},
      {"audit_events",
       {"id TEXT!", "occurred_at TEXT!", "action TEXT!", "resource TEXT!", "resource_id TEXT",
        "result TEXT!", "detail TEXT", "actor TEXT", "metadata TEXT", "run_id TEXT",
        "action_id TEXT", "occurred_ns INTEGER!"}},
      {"mutation_terminal_failures",
       {"owner_kind TEXT!", "owner_id TEXT!", "record_type TEXT!", "record_name TEXT!",
        "created_at TEXT!", "last_error TEXT"}},
      {"reconcile_previews",
       {"id TEXT!", "owner_hash TEXT!", "digest TEXT!", "requires_delete_confirmation INTEGER!",
        "created_at TEXT!", "expires_at TEXT!", "consumed_at TEXT"}},
      {"schema_migrations", {"version TEXT!", "applied_at TEXT!"}},
  };
  std::vector<std::string> want_tables;
  for (const auto& [table, columns] : tables) {
    want_tables.push_back(table);
    SCOPED_TRACE(table);
    EXPECT_EQ(Column(*db_,
                     "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN '!' ELSE '' END "
                     "FROM pragma_table_info(?) ORDER BY cid",
                     {table}),
              columns);
  }
  EXPECT_EQ(Column(*db_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            want_tables);

  // Named indexes: table, columns, and whether unique.
  const std::map<std::string, std::string> indexes = {
      {"auth_sessions_expires_at_idx", "auth_sessions(expires_at)"},
      {"dns_zones_provider_id_idx", "dns_zones(provider_id)"},
      {"reconcile_actions_run_id_idx", "reconcile_actions(run_id)"},
      {"reconcile_mutations_status_idx", "reconcile_mutations(status,created_at)"},
      {"reconcile_mutations_active_owner_slot_idx",
       "reconcile_mutations(owner_kind,owner_id,record_type) unique partial"},
      {"nodes_source_id_idx", "nodes(source_id)"},
      {"nodes_source_active_idx", "nodes(source_id,active)"},
      {"public_address_snapshots_captured_at_idx", "public_address_snapshots(captured_at)"},
      {"node_publications_node_id_idx", "node_publications(node_id)"},
      {"node_publications_zone_id_idx", "node_publications(zone_id)"},
      {"ddns_records_source_id_idx", "ddns_records(source_id)"},
      {"ddns_records_zone_id_idx", "ddns_records(zone_id)"},
      {"managed_dns_records_owner_idx", "managed_dns_records(owner_kind,owner_id)"},
      {"mutation_terminal_failures_owner_idx", "mutation_terminal_failures(owner_kind,owner_id)"},
      {"idx_reconcile_previews_owner", "reconcile_previews(owner_hash,expires_at)"},
      {"audit_events_occurred_idx", "audit_events(occurred_ns,id)"},
      {"audit_events_action_occurred_idx", "audit_events(action,occurred_ns,id)"},
  };
  std::map<std::string, std::string> got;
  auto rows = db_->Query(
      kCtx, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    std::string shape = r.Text(1) + "(";
    const auto columns =
        Column(*db_, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {r.Text(0)});
    for (std::size_t i = 0; i < columns.size(); ++i) shape += (i ? "," : "") + columns[i];
    shape += ")";
    auto flags =
        db_->QueryOne(kCtx, "SELECT \"unique\", partial FROM pragma_index_list(?) WHERE name = ?",
                      {r.Text(1), r.Text(0)});
    ASSERT_TRUE(flags);
    if (flags->Bool(0)) shape += " unique";
    if (flags->Bool(1)) shape += " partial";
    got[r.Text(0)] = shape;
  }
  EXPECT_EQ(got, indexes);
}

// A database migrated with the first `scripts` scripts, seeded with `seed`,
// then brought up to date; its schema must equal a fresh database's.
std::shared_ptr<Database> Upgraded(const TempDir& dir, std::size_t scripts, std::string_view seed) {
  const auto all = EmbeddedMigrations();
  EXPECT_EQ(all.size(), kMigrationNames.size());
  auto old_db = MustOpen(dir.File("old.db"));
  if (!old_db) return nullptr;
  Status partial = Migrate(kCtx, old_db.get(), all.first(scripts));
  EXPECT_TRUE(partial) << (partial ? "" : partial.error().Message());
  Status seeded = old_db->ExecScript(kCtx, seed);
  EXPECT_TRUE(seeded) << (seeded ? "" : seeded.error().Message());
  Status upgraded = Migrate(kCtx, old_db.get());
  EXPECT_TRUE(upgraded) << (upgraded ? "" : upgraded.error().Message());
  EXPECT_EQ(Column(*old_db, "SELECT version FROM schema_migrations ORDER BY version"),
            kMigrationNames);

  auto fresh_db = MustOpen(dir.File("fresh.db"));
  if (!fresh_db) return nullptr;
  EXPECT_TRUE(Migrate(kCtx, fresh_db.get()));
  EXPECT_EQ(SchemaDump(*old_db), SchemaDump(*fresh_db));
  return old_db;
}

TEST(MigrateTest, UpgradeFromEighteenScriptsAddsRecordPrefix) {
  TempDir dir;
  auto db = Upgraded(dir, 18, R"(
      INSERT INTO dns_providers (id, name, type) VALUES ('p1', 'one', 'cloudflare');
      INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl) VALUES
        ('z1', 'p1', 'example.com', 300), ('z2', 'p1', 'example.org', 0);
  )");
  ASSERT_TRUE(db);
  EXPECT_EQ(Column(*db, "SELECT id || '=' || quote(record_prefix) FROM dns_zones ORDER BY id"),
            (std::vector<std::string>{"z1=''", "z2=''"}));
}

TEST(MigrateTest, UpgradeFromNineteenScriptsGivesAuditEventsTheirInstant) {
  // Time texts with offsets and fractions, whose text order is not their
  // time order.
  TempDir dir;
  auto db = Upgraded(dir, 19, R"(
      INSERT INTO audit_events (id, occurred_at, action, resource, result) VALUES
        ('a', '2026-05-01T12:00:00.5Z', 'login', 'credential', 'succeeded'),
        ('b', '2026-05-01T13:00:00+02:00', 'login', 'credential', 'succeeded'),
        ('c', '2026-05-01T12:00:00Z', 'login', 'credential', 'succeeded');
  )");
  ASSERT_TRUE(db);
  EXPECT_EQ(Column(*db,
                   "SELECT id || '=' || occurred_ns FROM audit_events "
                   "ORDER BY occurred_ns DESC, id DESC"),
            (std::vector<std::string>{"a=1777636800500000000", "c=1777636800000000000",
                                      "b=1777633200000000000"}));
}

// Noop rows of finished runs go; a failed noop, every other action and every
// row of a run still pending or running stay.
TEST(MigrateTest, UpgradeFromTwentyScriptsDropsNoopRowsOfFinishedRuns) {
  TempDir dir;
  auto db = Upgraded(dir, 20, R"(
      INSERT INTO dns_providers (id, name, type) VALUES ('p1', 'one', 'cloudflare');
      INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl) VALUES
        ('z1', 'p1', 'example.com', 300);
      INSERT INTO reconcile_runs (id, started_at, status, noop_count) VALUES
        ('done', '2026-05-01T12:00:00Z', 'succeeded', 2),
        ('partial', '2026-05-01T12:00:00Z', 'partial', 1),
        ('blocked', '2026-05-01T12:00:00Z', 'blocked', 0),
        ('running', '2026-05-01T12:00:00Z', 'running', 0),
        ('pending', '2026-05-01T12:00:00Z', 'pending', 0);
      INSERT INTO reconcile_actions (id, run_id, zone_id, action, record_name, record_type,
                                     result, duration_ms) VALUES
        ('done-noop1', 'done', 'z1', 'noop', 'a', 'A', 'succeeded', 0),
        ('done-noop2', 'done', 'z1', 'noop', 'b', 'A', 'succeeded', 0),
        ('done-create', 'done', 'z1', 'create', 'c', 'A', 'succeeded', 0),
        ('partial-noop', 'partial', 'z1', 'noop', 'a', 'A', 'succeeded', 0),
        ('partial-noop-failed', 'partial', 'z1', 'noop', 'b', 'A', 'failed', 0),
        ('partial-update', 'partial', 'z1', 'update', 'c', 'A', 'failed', 0),
        ('blocked-noop', 'blocked', 'z1', 'noop', 'a', 'A', 'skipped', 0),
        ('blocked-conflict', 'blocked', 'z1', 'conflict', 'b', 'A', 'skipped', 0),
        ('running-noop', 'running', 'z1', 'noop', 'a', 'A', 'succeeded', 0),
        ('pending-noop', 'pending', 'z1', 'noop', 'a', 'A', 'succeeded', 0);
  )");
  ASSERT_TRUE(db);
  EXPECT_EQ(Column(*db, "SELECT id FROM reconcile_actions ORDER BY id"),
            (std::vector<std::string>{"blocked-conflict", "done-create", "partial-noop-failed",
                                      "partial-update", "pending-noop", "running-noop"}));
  EXPECT_EQ(
      Column(*db, "SELECT id || '=' || noop_count FROM reconcile_runs ORDER BY id"),
      (std::vector<std::string>{"blocked=0", "done=2", "partial=1", "pending=0", "running=0"}));
}

// A batched script commits batch by batch: a failure keeps the batches before
// it and leaves the script unrecorded, and the next start finishes it.
TEST(MigrateTest, BatchedScriptCommitsEachBatchAndResumes) {
  TempDir dir;
  auto db = MustOpen(dir.File("brivel.db"));
  ASSERT_TRUE(db);
  const std::vector<Migration> list = {
      {"0001_rows.sql",
       "CREATE TABLE t (x INTEGER);\n"
       "INSERT INTO t VALUES (1), (2), (3), (4), (5);\n"
       "CREATE TABLE stop (x INTEGER);\n"
       "INSERT INTO stop VALUES (5);\n"
       "CREATE TRIGGER t_stop BEFORE DELETE ON t WHEN old.x IN (SELECT x FROM stop)\n"
       "BEGIN SELECT RAISE(ABORT, 'stopped'); END;\n"},
      {"0002_drop.sql",
       "-- batched\n"
       "DELETE FROM t WHERE rowid IN (SELECT rowid FROM t ORDER BY x LIMIT 2);\n"},
  };

  Status stopped = Migrate(kCtx, db.get(), list);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "apply migration \"0002_drop.sql\": stopped");
  EXPECT_EQ(Column(*db, "SELECT x FROM t"), std::vector<std::string>{"5"});
  EXPECT_EQ(Column(*db, "SELECT version FROM schema_migrations"),
            std::vector<std::string>{"0001_rows.sql"});

  ASSERT_TRUE(db->Exec(kCtx, "DELETE FROM stop"));
  Status finished = Migrate(kCtx, db.get(), list);
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 0);
  EXPECT_EQ(Column(*db, "SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"0001_rows.sql", "0002_drop.sql"}));
}

TEST(MigrateTest, FailingScriptLeavesDatabaseAsItWas) {
  TempDir dir;
  auto db = MustOpen(dir.File("brivel.db"));
  ASSERT_TRUE(db);
  const auto all = EmbeddedMigrations();
  std::vector<Migration> list(all.begin(), all.begin() + 2);
  list.push_back({"0003_broken.sql",
                  "CREATE TABLE half_done (x INTEGER);\nINSERT INTO missing_table VALUES (1);\n"});
  list.push_back({"0004_never.sql", "CREATE TABLE never (x INTEGER);"});

  Status failed = Migrate(kCtx, db.get(), list);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "apply migration \"0003_broken.sql\": no such table: missing_table");
  EXPECT_EQ(Column(*db, "SELECT name FROM sqlite_master WHERE name IN ('half_done', 'never')"),
            std::vector<std::string>{});
  EXPECT_EQ(Column(*db, "SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"0001_initial.sql", "0002_authentication.sql"}));

  // A corrected script applies on the next start.
  list[2].sql = "CREATE TABLE half_done (x INTEGER);";
  ASSERT_TRUE(Migrate(kCtx, db.get(), list));
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM schema_migrations"), 4);
}

TEST(MigrateTest, RefusesMissingDatabaseAndScripts) {
  TempDir dir;
  auto db = MustOpen(dir.File("brivel.db"));
  ASSERT_TRUE(db);
  const std::vector<Migration> blank = {{"0001_blank.sql", " \n\t"}};
  struct Case {
    std::string name;
    Database* db;
    std::span<const Migration> list;
    std::string want;
  };
  const Case cases[] = {
      {"no database", nullptr, EmbeddedMigrations(), "migrate database: database is missing"},
      {"no files", db.get(), {}, "find migrations: no migration files"},
      {"blank", db.get(), blank, "read migration \"0001_blank.sql\": migration is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = Migrate(kCtx, c.db, c.list);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // The bookkeeping table exists even when nothing could be applied.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM schema_migrations"), 0);

  ASSERT_TRUE(db->Close());
  Status closed = Migrate(kCtx, db.get());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "create migration table: sql: database is closed");
}

TEST_F(MigratedTest, ForeignKeyRules) {
  struct Case {
    std::string name;
    std::vector<std::string> seed;
    std::string del;
    bool refused;
    std::string check;  // a count that must be 0 after an allowed delete
  };
  const std::string credential =
      "INSERT INTO credentials VALUES ('c1', x'00', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z')";
  const std::string source = "INSERT INTO sources (id, name, type) VALUES ('s1', 'wan', 'wan-ip')";
  const std::string provider =
      "INSERT INTO dns_providers (id, name, type) VALUES ('p1', 'cf', 'cloudflare')";
  const std::string zone =
      "INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl) "
      "VALUES ('z1', 'p1', 'example.com', 0)";
  const std::string admin =
      "INSERT INTO administrators VALUES ('local-admin', x'00', '2026-01-01T00:00:00Z')";
  const Case cases[] = {
      {"credential used by a source",
       {credential,
        "INSERT INTO sources (id, name, type, credential_id) VALUES ('s1', 'ts', 'tailscale', "
        "'c1')"},
       "DELETE FROM credentials",
       true,
       ""},
      {"credential used by a provider",
       {credential,
        "INSERT INTO dns_providers (id, name, type, credential_id) VALUES ('p1', 'cf', "
        "'cloudflare', 'c1')"},
       "DELETE FROM credentials",
       true,
       ""},
      {"source with a snapshot",
       {source,
        "INSERT INTO public_address_snapshots (source_id, ipv4, captured_at) "
        "VALUES ('s1', '192.0.2.1', '2026-01-01T00:00:00Z')"},
       "DELETE FROM sources",
       false,
       "SELECT count(*) FROM public_address_snapshots"},
      {"source with a node",
       {source,
        "INSERT INTO nodes (id, source_id, external_id, hostname, display_name, online, "
        "tags_json, first_seen_at, updated_at) VALUES ('n1', 's1', 'e1', 'h', 'H', 1, '[]', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"},
       "DELETE FROM sources",
       true,
       ""},
      {"source with a DDNS record",
       {source, provider, zone,
        "INSERT INTO ddns_records (id, source_id, zone_id, record_name, record_type, created_at, "
        "updated_at) VALUES ('d1', 's1', 'z1', 'home', 'A', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z')"},
       "DELETE FROM sources",
       true,
       ""},
      {"provider with a zone", {provider, zone}, "DELETE FROM dns_providers", true, ""},
      {"administrator with sessions",
       {admin,
        "INSERT INTO auth_sessions VALUES (zeroblob(32), 'local-admin', zeroblob(32), "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        "INSERT INTO auth_sessions VALUES (randomblob(32), 'local-admin', zeroblob(32), "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"},
       "DELETE FROM administrators",
       false,
       "SELECT count(*) FROM auth_sessions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = db_->Begin(kCtx);  // each case is rolled back afterwards
    ASSERT_TRUE(tx);
    for (const auto& sql : c.seed) {
      auto seeded = tx->Exec(kCtx, sql);
      ASSERT_TRUE(seeded) << sql << ": " << seeded.error().Message();
    }
    auto deleted = tx->Exec(kCtx, c.del);
    if (c.refused) {
      ASSERT_FALSE(deleted);
      EXPECT_TRUE(IsForeignKeyViolation(deleted.error())) << deleted.error().Message();
    } else {
      ASSERT_TRUE(deleted) << deleted.error().Message();
      EXPECT_EQ(Count(*tx, c.check), 0);
    }
  }
}

TEST_F(MigratedTest, CheckConstraints) {
  Seed({"INSERT INTO sources (id, name, type) VALUES ('s0', 'base', 'tailscale')",
        "INSERT INTO administrators VALUES ('local-admin', x'00', '2026-01-01T00:00:00Z')"});
  const std::string node =
      "INSERT INTO nodes (id, source_id, external_id, hostname, display_name, online, tags_json, "
      "first_seen_at, updated_at) VALUES (?, 's0', ?, 'h', 'H', 1, ?, 't', 't')";
  const std::string src = "INSERT INTO sources (id, name, type, config) VALUES (?, ?, 'wan-ip', ?)";
  const std::string prov =
      "INSERT INTO dns_providers (id, name, type, config) VALUES (?, ?, 'x', ?)";
  const std::string session =
      "INSERT INTO auth_sessions VALUES (?, 'local-admin', zeroblob(32), 't', 't')";
  struct Case {
    std::string name;
    std::string sql;
    std::vector<Arg> args;
    bool ok;
  };
  const Case cases[] = {
      {"tags array", node, {"n1", "e1", R"(["a"])"}, true},
      {"tags object", node, {"n2", "e2", R"({"a":1})"}, false},
      {"source config object", src, {"s1", "one", R"({"url":"x"})"}, true},
      {"source config array", src, {"s2", "two", "[]"}, false},
      {"provider id text", prov, {"p1", "one", R"({"id":"abc"})"}, true},
      {"provider id absent", prov, {"p2", "two", R"({"other":1})"}, true},
      {"provider id null", prov, {"p3", "three", R"({"id":null})"}, true},
      {"provider id number", prov, {"p4", "four", R"({"id":5})"}, false},
      {"provider config array", prov, {"p5", "five", "[]"}, false},
      {"second administrator", "INSERT INTO administrators VALUES ('root', x'00', 't')", {}, false},
      {"session hash of 32 bytes", session, {Arg(Bytes(32, 1))}, true},
      {"session hash of 31 bytes", session, {Arg(Bytes(31, 2))}, false},
      {"snapshot without address",
       "INSERT INTO public_address_snapshots (source_id, captured_at) VALUES ('s0', 't')",
       {},
       false},
      {"enabled 2",
       "INSERT INTO sources (id, name, type, enabled) VALUES ('s3', 'three', 'x', 2)",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db_->Exec(kCtx, c.sql, c.args);
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsCheckViolation(r.error())) << r.error().Message();
    }
  }
  // The default config is an empty object.
  Seed({"INSERT INTO dns_providers (id, name, type) VALUES ('p9', 'nine', 'x')"});
  EXPECT_EQ(Column(*db_, "SELECT config FROM dns_providers WHERE id = 'p9'"),
            std::vector<std::string>{"{}"});
}

TEST_F(MigratedTest, OneUnfinishedMutationPerOwnerSlot) {
  Seed({"INSERT INTO dns_providers (id, name, type) VALUES ('p1', 'cf', 'cloudflare')",
        "INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl) "
        "VALUES ('z1', 'p1', 'example.com', 0)",
        "INSERT INTO reconcile_runs (id, started_at, status) VALUES ('r1', 't', 'running')"});
  const std::string insert =
      "INSERT INTO reconcile_mutations (id, run_id, zone_id, owner_kind, owner_id, "
      "managed_record_id, action, record_name, record_type, record_value, record_ttl, status, "
      "created_at) VALUES (?, 'r1', 'z1', 'ddns_record', 'o1', 'm', 'create', 'home', ?, "
      "'192.0.2.1', 0, ?, 't')";
  ASSERT_TRUE(db_->Exec(kCtx, insert, {"m1", "A", "pending"}));
  struct Case {
    std::string status;
    std::string type;
    bool ok;
  };
  const Case cases[] = {
      {"pending", "A", false},   {"running", "A", false}, {"recovering", "A", false},
      {"succeeded", "A", true},  {"failed", "A", true},   {"skipped", "A", true},
      {"pending", "AAAA", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.type);
    auto r = db_->Exec(kCtx, insert, {"x" + std::to_string(n++), c.type, c.status});
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsUniqueViolation(r.error())) << r.error().Message();
    }
  }
  // Once the first one finishes, the slot is free again.
  ASSERT_EQ(db_->Exec(kCtx, "UPDATE reconcile_mutations SET status = 'succeeded' WHERE id = 'm1'"),
            1);
  EXPECT_TRUE(db_->Exec(kCtx, insert, {"m2", "A", "running"}));
}

TEST_F(MigratedTest, PublicationTimeDefaultsReadAsStoredTimes) {
  Seed({"INSERT INTO sources (id, name, type) VALUES ('s1', 'ts', 'tailscale')",
        "INSERT INTO nodes (id, source_id, external_id, hostname, display_name, online, "
        "tags_json, first_seen_at, updated_at) VALUES ('n1', 's1', 'e1', 'h', 'H', 1, '[]', 't', "
        "'t')",
        "INSERT INTO dns_providers (id, name, type) VALUES ('p1', 'cf', 'cloudflare')",
        "INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl) "
        "VALUES ('z1', 'p1', 'example.com', 0)",
        "INSERT INTO node_publications (id, node_id, zone_id, mode) "
        "VALUES ('np1', 'n1', 'z1', 'automatic')"});
  auto row =
      db_->QueryOne(kCtx, "SELECT created_at, updated_at, record_type, ttl FROM node_publications");
  ASSERT_TRUE(row);
  auto created = row->OptionalTime(0);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(*created);
  const auto age = platform::RealClock().Now() - **created;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1));
  EXPECT_TRUE(row->OptionalTime(1));
  EXPECT_EQ(row->Text(2), "auto");
  EXPECT_EQ(row->Int64(3), 0);
}

}  // namespace
}  // namespace brivel::database
