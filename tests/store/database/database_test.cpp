#include "store/database/database.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/core/time_text.hpp"
#include "support/temp_dir.hpp"

namespace brivel::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

const Context kCtx = Context::Background();

std::shared_ptr<Database> MustOpen(const std::string& path) {
  auto db = Open(kCtx, path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  return db ? *db : nullptr;
}

std::int64_t Count(Executor& ex, std::string_view sql) {
  auto row = ex.QueryOne(kCtx, sql);
  EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().Message());
  return row ? row->Int64(0) : -1;
}

fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

Time At(std::string_view text) { return *platform::ParseTime(text); }

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("test.db"));
    ASSERT_TRUE(db_);
  }
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST(OpenTest, CreatesMissingDirectoriesAndPrivateFiles) {
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "brivel.db";
  auto db = MustOpen(path.string());
  ::umask(old_mask);
  ASSERT_TRUE(db);

  const auto dir_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  EXPECT_EQ(Mode(dir.path() / "a"), dir_mode);
  EXPECT_EQ(Mode(dir.path() / "a" / "b"), dir_mode);
  EXPECT_EQ(Mode(path), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Count(*db, "PRAGMA foreign_keys"), 1);

  // Write-ahead logging with a sync at every commit; the log and its index
  // take the database file's mode.
  auto mode = db->QueryOne(kCtx, "PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->Text(0), "wal");
  EXPECT_EQ(Count(*db, "PRAGMA synchronous"), 2);  // FULL
  auto tx = db->Begin(kCtx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(kCtx, "CREATE TABLE t (x)"));
  ASSERT_TRUE(tx->Exec(kCtx, "INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(tx->Commit());
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path file = path.string() + suffix;
    ASSERT_TRUE(fs::exists(file)) << suffix;
    EXPECT_EQ(Mode(file), fs::perms::owner_read | fs::perms::owner_write) << suffix;
  }
  EXPECT_TRUE(db->Close());
}

TEST(OpenTest, Failures) {
  TempDir dir;
  {
    std::ofstream(dir.path() / "plain") << "x";
    std::ofstream garbage(dir.path() / "garbage.db");
    garbage << std::string(4096, 'x');
  }
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {dir.File("plain") + "/brivel.db",
       "create database directory: mkdir " + dir.File("plain") + ": not a directory"},
      {dir.File("garbage.db"), "ping database: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto db = Open(kCtx, c.path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), c.want);
  }
}

TEST_F(DatabaseTest, ValuesRoundTrip) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE v (x)"));
  struct Case {
    std::string name;
    Arg arg;
    std::string type;  // SQLite's typeof()
    Value want;
  };
  const Time t = At("2026-08-28T07:22:43.5+02:00");
  const Case cases[] = {
      {"text", Arg("héllo"), "text", std::string("héllo")},
      {"std::string", Arg(std::string("a\0b", 3)), "text", std::string("a\0b", 3)},
      {"int", Arg(42), "integer", std::int64_t{42}},
      {"int64 min", Arg(std::numeric_limits<std::int64_t>::min()), "integer",
       std::numeric_limits<std::int64_t>::min()},
      {"true", Arg(true), "integer", std::int64_t{1}},
      {"false", Arg(false), "integer", std::int64_t{0}},
      {"double", Arg(1.5), "real", 1.5},
      {"null", Arg(nullptr), "null", std::monostate{}},
      {"empty optional", Arg(std::optional<std::string>()), "null", std::monostate{}},
      {"optional int", Arg(std::optional<std::int64_t>(7)), "integer", std::int64_t{7}},
      {"blob", Arg::Blob(Bytes{0, 1, 255}), "blob", Bytes{0, 1, 255}},
      {"empty blob", Arg(Bytes{}), "blob", Bytes{}},
      {"time", Arg(t), "text", std::string("2026-08-28T05:22:43.5Z")},
      {"optional time", Arg(std::optional<Time>(t)), "text", std::string("2026-08-28T05:22:43.5Z")},
      {"empty optional time", Arg(std::optional<Time>()), "null", std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec(kCtx, "DELETE FROM v"));
    auto inserted = db_->Exec(kCtx, "INSERT INTO v (x) VALUES (?)", {c.arg});
    ASSERT_TRUE(inserted) << inserted.error().Message();
    EXPECT_EQ(*inserted, 1);
    auto row = db_->QueryOne(kCtx, "SELECT x, typeof(x) FROM v");
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Text(1), c.type);
    EXPECT_TRUE(row->At(0) == c.want);
  }
}

TEST_F(DatabaseTest, RowGettersHandleNullAndTimes) {
  auto row = db_->QueryOne(
      kCtx, "SELECT NULL, '', 'not a time', '2026-08-28T07:22:43.25+08:00', 12, '34x', 2.9");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_TRUE(row->IsNull(0));
  EXPECT_EQ(row->Text(0), "");
  EXPECT_EQ(row->OptionalText(0), std::nullopt);
  EXPECT_EQ(row->Int64(0), 0);
  EXPECT_EQ(row->OptionalInt64(0), std::nullopt);
  EXPECT_EQ(row->OptionalText(1), std::optional<std::string>(""));
  EXPECT_TRUE(row->IsNull(99));  // out of range reads as NULL

  // NULL and "" are unset; anything else must parse.
  EXPECT_EQ(*row->OptionalTime(0), std::nullopt);
  EXPECT_EQ(*row->OptionalTime(1), std::nullopt);
  EXPECT_FALSE(row->OptionalTime(2));
  EXPECT_EQ(*row->OptionalTime(3), At("2026-08-27T23:22:43.25Z"));

  EXPECT_EQ(row->Int64(4), 12);
  EXPECT_EQ(row->OptionalInt64(4), 12);
  EXPECT_TRUE(row->Bool(4));
  EXPECT_EQ(row->Int64(5), 34);
  EXPECT_EQ(row->Int64(6), 2);
  EXPECT_EQ(row->Text(4), "12");
}

TEST(StoredTimeTest, ParsesStoredAndSpaceSeparatedForms) {
  struct Case {
    std::string text;
    bool strict_ok;
    bool lenient_ok;
    std::optional<std::string> want;  // stored form of the result
  };
  const Case cases[] = {
      {"", true, true, std::nullopt},
      {"2026-08-28T07:22:43Z", true, true, "2026-08-28T07:22:43Z"},
      {"2026-08-28T07:22:43.120Z", true, true, "2026-08-28T07:22:43.12Z"},
      {"2026-08-28T09:22:43.5+02:00", true, true, "2026-08-28T07:22:43.5Z"},
      {"2026-08-28 07:22:43.123456789", false, true, "2026-08-28T07:22:43.123456789Z"},
      {"2026-08-28 07:22:43", false, true, "2026-08-28T07:22:43Z"},
      {"2026-08-28 07:22:43.", false, false, std::nullopt},
      {"2026-08-28 07:22:43+02:00", false, false, std::nullopt},
      {"yesterday", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto strict = ParseStoredTime(c.text);
    auto lenient = ParseStoredTimeLenient(c.text);
    EXPECT_EQ(strict.has_value(), c.strict_ok);
    ASSERT_EQ(lenient.has_value(), c.lenient_ok);
    if (!lenient) {
      EXPECT_TRUE(lenient.error().Message().starts_with("parsing time "));
      continue;
    }
    std::optional<std::string> got;
    if (*lenient) got = platform::FormatTime(**lenient);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(DatabaseTest, TimeFunctionComparesInstants) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:01.5Z", 1'500'000'000},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01 00:00:02", 2'000'000'000},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto row = db_->QueryOne(kCtx, "SELECT brivel_time_ns(?)", {c.text});
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->OptionalInt64(0), c.want);
  }
  auto null_row = db_->QueryOne(kCtx, "SELECT brivel_time_ns(NULL), brivel_time_ns(5)");
  ASSERT_TRUE(null_row);
  EXPECT_TRUE(null_row->IsNull(0));
  EXPECT_TRUE(null_row->IsNull(1));

  // As text, "…:43Z" sorts after "…:43.5Z" and "+02:00" is ignored; as
  // instants the order is the one below.
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE t (at TEXT)"));
  const std::vector<std::string> ordered = {
      "2026-08-28T09:22:42.9+02:00", "2026-08-28T07:22:43Z",           "2026-08-28T07:22:43.45Z",
      "2026-08-28T07:22:43.5Z",      "2026-08-28T07:22:43.500000001Z", "2026-08-28T07:22:44Z",
  };
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO t (at) VALUES (?)", {*it}));
  }
  auto rows = db_->Query(kCtx, "SELECT at FROM t ORDER BY brivel_time_ns(at)");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.Text(0));
  EXPECT_EQ(got, ordered);

  auto later =
      db_->QueryOne(kCtx, "SELECT count(*) FROM t WHERE brivel_time_ns(at) > brivel_time_ns(?)",
                    {At("2026-08-28T07:22:43Z")});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Int64(0), 4);
}

TEST_F(DatabaseTest, ExecCountsChangedRowsAndQueryOneReportsNoRows) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
  for (const char* name : {"a", "b", "c"}) {
    auto n = db_->Exec(kCtx, "INSERT INTO t (name) VALUES (?)", {name});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
  }
  EXPECT_EQ(db_->Exec(kCtx, "UPDATE t SET name = name WHERE id <= ?", {2}), 2);
  EXPECT_EQ(db_->Exec(kCtx, "UPDATE t SET name = 'x' WHERE id = ?", {99}), 0);
  // Statements that change no rows never report the previous count.
  EXPECT_EQ(db_->Exec(kCtx, "UPDATE t SET name = name WHERE id = 1"), 1);
  EXPECT_EQ(db_->Exec(kCtx, "CREATE TABLE u (x)"), 0);
  EXPECT_EQ(db_->Exec(kCtx, "SELECT * FROM t"), 0);

  auto rows = db_->Query(kCtx, "SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].Text(0), "c");

  auto first = db_->QueryOne(kCtx, "SELECT name FROM t ORDER BY id DESC");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text(0), "c");

  auto none = db_->QueryOne(kCtx, "SELECT name FROM t WHERE id = ?", {42});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(NoRows()));
  EXPECT_EQ(none.error().Message(), "sql: no rows in result set");
  EXPECT_TRUE(none.error().Wrap("get thing").Is(NoRows()));
}

TEST_F(DatabaseTest, QueryEachHandsOverRowsOneByOne) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO t (name) VALUES (?)", {name}));
  }
  std::string seen;
  ASSERT_TRUE(db_->QueryEach(kCtx, "SELECT name FROM t WHERE id >= ? ORDER BY id", {1},
                             [&](const Row& row) -> Status {
                               seen += row.Text(0);
                               return platform::Ok();
                             }));
  EXPECT_EQ(seen, "abc");

  // The visitor's first error stops the statement and comes back as it is.
  const platform::Error stop("stop here");
  seen.clear();
  Status stopped =
      db_->QueryEach(kCtx, "SELECT name FROM t ORDER BY id", {}, [&](const Row& row) -> Status {
        seen += row.Text(0);
        if (row.Text(0) == "b") return platform::Fail(stop);
        return platform::Ok();
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), stop);
  EXPECT_EQ(seen, "ab");
  // The connection is free again.
  EXPECT_EQ(db_->Exec(kCtx, "DELETE FROM t"), 3);

  Status bad = db_->QueryEach(kCtx, "SELECT nope FROM t", {},
                              [](const Row&) -> Status { return platform::Ok(); });
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::HasSubstr("no such column"));
}

TEST_F(DatabaseTest, RefusesMisuse) {
  struct Case {
    std::string sql;
    std::vector<Arg> args;
    std::string want;
  };
  const Case cases[] = {
      {"SELECT ?, ?", {Arg(1)}, "sql: expected 2 arguments, got 1"},
      {"SELECT 1", {Arg(1)}, "sql: expected 0 arguments, got 1"},
      {"SELECT 1; SELECT 2", {}, "sql: the text holds more than one statement"},
      {"  -- nothing", {}, "sql: empty statement"},
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", {}, "no such table: missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = db_->Exec(kCtx, c.sql, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A trailing comment is not a second statement.
  EXPECT_TRUE(db_->Exec(kCtx, "SELECT 1; -- done"));
}

TEST_F(DatabaseTest, ConstraintViolationsAreRecognisable) {
  ASSERT_TRUE(db_->ExecScript(kCtx, R"(
      CREATE TABLE parent (id TEXT PRIMARY KEY);
      CREATE TABLE child (
        id INTEGER PRIMARY KEY,
        parent_id TEXT REFERENCES parent (id),
        name TEXT NOT NULL UNIQUE,
        n INTEGER CHECK (n >= 0));
      INSERT INTO parent VALUES ('p');
      INSERT INTO child (id, parent_id, name, n) VALUES (1, 'p', 'taken', 0);
  )"));
  enum Sort { kUnique, kForeignKey, kCheck, kNotNull };
  struct Case {
    std::string sql;
    Sort sort;
    std::string want;
  };
  const Case cases[] = {
      {"INSERT INTO parent VALUES ('p')", kUnique, "UNIQUE constraint failed: parent.id"},
      {"INSERT INTO child (parent_id, name) VALUES ('p', 'taken')", kUnique,
       "UNIQUE constraint failed: child.name"},
      {"INSERT INTO child (parent_id, name) VALUES ('nope', 'x')", kForeignKey,
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO child (name, n) VALUES ('y', -1)", kCheck, "CHECK constraint failed: n >= 0"},
      {"INSERT INTO child (name) VALUES (NULL)", kNotNull,
       "NOT NULL constraint failed: child.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = db_->Exec(kCtx, c.sql);
    ASSERT_FALSE(r);
    const Error err = r.error().Wrap("create thing");
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(IsUniqueViolation(err), c.sort == kUnique);
    EXPECT_EQ(IsForeignKeyViolation(err), c.sort == kForeignKey);
    EXPECT_EQ(IsCheckViolation(err), c.sort == kCheck);
    EXPECT_EQ(IsNotNullViolation(err), c.sort == kNotNull);
    EXPECT_TRUE(IsConstraintViolation(err));
    EXPECT_EQ(err.Kind(), std::nullopt);
  }
  auto other = db_->Exec(kCtx, "SELECT * FROM missing");
  ASSERT_FALSE(other);
  EXPECT_FALSE(IsConstraintViolation(other.error()));
}

TEST_F(DatabaseTest, TransactionsCommitOrRollBack) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE t (x)"));
  {
    auto tx = db_->Begin(kCtx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(kCtx, "INSERT INTO t VALUES (1)"));
    EXPECT_EQ(Count(*tx, "SELECT count(*) FROM t"), 1);
  }  // destroyed without commit: rolled back
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), 0);

  {
    auto tx = db_->Begin(kCtx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(kCtx, "INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->Rollback());
    EXPECT_TRUE(tx->Done());
    EXPECT_TRUE(tx->Rollback().error().Is(TxDone()));
    EXPECT_TRUE(tx->Commit().error().Is(TxDone()));
  }
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), 0);

  {
    auto begun = db_->Begin(kCtx);
    ASSERT_TRUE(begun);
    Transaction tx = std::move(*begun);  // moving keeps the one transaction
    EXPECT_TRUE(begun->Done());
    ASSERT_TRUE(tx.Exec(kCtx, "INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(tx.Commit());
    EXPECT_TRUE(tx.Rollback().error().Is(TxDone()));
    auto late = tx.Exec(kCtx, "INSERT INTO t VALUES (4)");
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(TxDone()));
  }
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), 1);
}

TEST_F(DatabaseTest, TransactionHoldsTheConnection) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE t (x)"));
  auto tx = db_->Begin(kCtx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(kCtx, "INSERT INTO t VALUES (1)"));

  // On the same thread, a statement outside the transaction fails instead of
  // waiting for itself.
  auto same_thread = db_->Exec(kCtx, "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(same_thread);
  EXPECT_NE(same_thread.error().Message().find("open transaction"), std::string::npos);

  // Another thread waits, giving up when its context ends...
  std::optional<Error> waited;
  std::thread([&] {
    auto [ctx, cancel] = platform::WithTimeout(kCtx, 30ms);
    platform::CancelOnExit guard(cancel);
    auto r = db_->Exec(ctx, "INSERT INTO t VALUES (3)");
    if (!r) waited = r.error();
  }).join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->Is(platform::DeadlineExceeded()));

  // ...or runs once the transaction ends.
  std::atomic<bool> done = false;
  std::thread other([&] {
    EXPECT_TRUE(db_->Exec(kCtx, "INSERT INTO t VALUES (4)"));
    done = true;
  });
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(tx->Commit());
  other.join();
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), 2);
}

TEST_F(DatabaseTest, QueriesReadCommittedStateBesideAnOpenTransaction) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE t (x)"));
  ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO t VALUES (1)"));
  auto tx = db_->Begin(kCtx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(kCtx, "INSERT INTO t VALUES (2)"));

  // The transaction's own thread must still ask the transaction.
  auto same_thread = db_->QueryOne(kCtx, "SELECT count(*) FROM t");
  ASSERT_FALSE(same_thread);
  EXPECT_NE(same_thread.error().Message().find("open transaction"), std::string::npos);

  // Another thread's queries, however written, do not wait for the
  // transaction and see what was committed before it.
  auto count_elsewhere = [&](std::string_view sql) {
    std::int64_t n = -1;
    std::thread([&] {
      auto [ctx, cancel] = platform::WithTimeout(kCtx, 5s);
      platform::CancelOnExit guard(cancel);
      auto row = db_->QueryOne(ctx, sql);
      EXPECT_TRUE(row) << (row ? "" : row.error().Message());
      if (row) n = row->Int64(0);
    }).join();
    return n;
  };
  for (std::string_view sql :
       {"SELECT count(*) FROM t", "  select count(*) FROM t", "\n\tSelect\ncount(*) FROM t"}) {
    EXPECT_EQ(count_elsewhere(sql), 1) << sql;
  }
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(count_elsewhere("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), 2);

  // Settings of the writing connection are read from it, not from a reader.
  EXPECT_EQ(Count(*db_, "PRAGMA foreign_keys"), 1);
}

TEST_F(DatabaseTest, BusyDatabaseIsTemporary) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE t (x)"));
  auto second = MustOpen(dir_.File("test.db"));
  ASSERT_TRUE(second);
  auto tx = db_->Begin(kCtx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(kCtx, "INSERT INTO t VALUES (1)"));

  auto busy = second->Exec(kCtx, "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Kind(), "temporary");
  EXPECT_EQ(busy.error().Message(), "temporary error: database is locked");
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(second->Exec(kCtx, "INSERT INTO t VALUES (2)"));
}

TEST_F(DatabaseTest, ContextStopsWork) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE t (x)"));
  auto [cancelled, cancel] = platform::WithCancel(kCtx);
  cancel.Cancel();
  auto r = db_->Exec(cancelled, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::Cancelled()));
  EXPECT_TRUE(db_->Begin(cancelled).error().Is(platform::Cancelled()));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), 0);

  // A statement that would never end stops at the deadline.
  auto [ctx, stop] = platform::WithTimeout(kCtx, 50ms);
  platform::CancelOnExit guard(stop);
  auto endless = db_->QueryOne(
      ctx,
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().Is(platform::DeadlineExceeded()));
  // The connection is usable afterwards.
  EXPECT_EQ(Count(*db_, "SELECT 7"), 7);
}

TEST_F(DatabaseTest, CloseFinalisesStatementsAndEndsUse) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE t (x)"));
  ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO t VALUES (?)", {1}));  // cached statements
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM t"), 1);
  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE(db_->Close());
  for (std::string_view sql : {"SELECT 1", "INSERT INTO t VALUES (2)"}) {
    auto r = db_->Exec(kCtx, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_TRUE(r.error().Is(Closed())) << sql;
  }
  EXPECT_TRUE(db_->Begin(kCtx).error().Is(Closed()));
}

}  // namespace
}  // namespace brivel::database
