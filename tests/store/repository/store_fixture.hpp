// A migrated SQLite database in a temporary directory, with helpers that
// insert the rows the stores' tests hang off providers and zones.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "apperror/apperror.hpp"
#include "store/database/database.hpp"
#include "store/database/migrate.hpp"
#include "support/temp_dir.hpp"

namespace brivel::repository::testing {

inline const platform::Context kCtx = platform::Context::Background();

// "<kind>|<message>" of an error, or "ok": one value to compare in tables.
inline std::string Outcome(const platform::Status& st) {
  if (st) return "ok";
  return apperror::KindOf(st.error()) + "|" + st.error().Message();
}
template <typename T>
std::string Outcome(const platform::Result<T>& r) {
  if (r) return "ok";
  return apperror::KindOf(r.error()) + "|" + r.error().Message();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(kCtx, dir_.File("brivel.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto migrated = database::Migrate(kCtx, db_.get());
    ASSERT_TRUE(migrated) << migrated.error().Message();
  }

  void Exec(std::string_view sql, std::initializer_list<database::Arg> args = {}) {
    auto r = db_->Exec(kCtx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  std::int64_t Count(std::string_view sql, std::initializer_list<database::Arg> args = {}) {
    auto row = db_->QueryOne(kCtx, sql, args);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().Message());
    return row ? row->Int64(0) : -1;
  }

  std::string Text(std::string_view sql, std::initializer_list<database::Arg> args = {}) {
    auto row = db_->QueryOne(kCtx, sql, args);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().Message());
    return row ? row->Text(0) : "";
  }

  void AddCredential(std::string_view id) {
    Exec(
        "INSERT INTO credentials (id, encrypted_secret, created_at, updated_at) "
        "VALUES (?, x'00', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        {id});
  }
  void AddProvider(std::string_view id, std::string_view name, bool enabled = false) {
    Exec(
        "INSERT INTO dns_providers (id, name, type, config, enabled) "
        "VALUES (?, ?, 'cloudflare', '{}', ?)",
        {id, name, enabled});
  }
  void AddZone(std::string_view id, std::string_view provider_id, std::string_view name,
               std::string_view prefix = "", bool enabled = true) {
    Exec(
        "INSERT INTO dns_zones (id, provider_id, zone_name, record_prefix, default_ttl, enabled) "
        "VALUES (?, ?, ?, ?, 300, ?)",
        {id, provider_id, name, prefix, enabled});
  }
  // A source with one node, for owners to refer to.
  void AddSourceAndNode() {
    Exec("INSERT INTO sources (id, name, type) VALUES ('src', 'source', 'wan-ip')");
    Exec(
        "INSERT INTO nodes (id, source_id, external_id, hostname, display_name, online, "
        "tags_json, first_seen_at, updated_at) VALUES ('node', 'src', 'ext', 'host', 'Host', 1, "
        "'[]', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
  void AddPublication(std::string_view id, std::string_view zone_id, std::string_view mode,
                      std::string_view record_name) {
    Exec(
        "INSERT INTO node_publications (id, node_id, zone_id, mode, record_name, updated_at) "
        "VALUES (?, 'node', ?, ?, ?, '2026-01-01T00:00:00Z')",
        {id, zone_id, mode, record_name});
  }
  void AddDDNSRecord(std::string_view id, std::string_view zone_id, std::string_view record_name) {
    Exec(
        "INSERT INTO ddns_records (id, source_id, zone_id, record_name, record_type, created_at, "
        "updated_at) VALUES (?, 'src', ?, ?, 'A', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z')",
        {id, zone_id, record_name});
  }
  void AddRun(std::string_view id) {
    Exec(
        "INSERT INTO reconcile_runs (id, started_at, status) "
        "VALUES (?, '2026-01-01T00:00:00Z', 'succeeded')",
        {id});
  }
  void AddAction(std::string_view id, std::string_view run_id, std::string_view zone_id) {
    Exec(
        "INSERT INTO reconcile_actions (id, run_id, zone_id, action, record_name, record_type, "
        "result, duration_ms) VALUES (?, ?, ?, 'create', 'a.example.com', 'A', 'succeeded', 1)",
        {id, run_id, zone_id});
  }
  void AddMutation(std::string_view id, std::string_view run_id, std::string_view zone_id,
                   std::string_view owner_kind, std::string_view owner_id,
                   std::string_view status) {
    Exec(
        "INSERT INTO reconcile_mutations (id, run_id, zone_id, owner_kind, owner_id, "
        "managed_record_id, action, record_name, record_type, record_value, record_ttl, status, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, 'create', 'a.example.com', 'A', '192.0.2.1', 0, "
        "?, '2026-01-01T00:00:00Z')",
        {id, run_id, zone_id, owner_kind, owner_id, id, status});
  }
  void AddManagedRecord(std::string_view id, std::string_view zone_id, std::string_view owner_kind,
                        std::string_view owner_id) {
    Exec(
        "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, "
        "name, type, value) VALUES (?, ?, ?, ?, ?, 'a.example.com', 'A', '192.0.2.1')",
        {id, owner_kind, owner_id, zone_id, id});
  }
  void AddTerminalFailure(std::string_view owner_kind, std::string_view owner_id) {
    Exec(
        "INSERT INTO mutation_terminal_failures (owner_kind, owner_id, record_type, record_name, "
        "created_at) VALUES (?, ?, 'A', 'a.example.com', '2026-01-01T00:00:00Z')",
        {owner_kind, owner_id});
  }

  testsupport::TempDir dir_;
  std::shared_ptr<database::Database> db_;
};

}  // namespace brivel::repository::testing
