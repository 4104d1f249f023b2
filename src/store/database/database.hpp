// The SQLite database: one writing connection for the whole process,
// serialised by a lock, and a few read-only connections for queries, reached
// through one executor interface that the database itself and every
// transaction implement.
//
// Writing a store:
//   - A statement on the Database that begins with SELECT runs on an idle
//     read-only connection and sees the last committed state; it does not
//     wait for another thread's open transaction (write-ahead logging keeps
//     readers and the writer apart). Every other statement, and every
//     statement of a transaction, runs on the writing connection. A check
//     that must see its own transaction's writes runs in that transaction.
//     A write decided by such a read repeats what it relies on in its own
//     condition, as another thread's transaction may commit in between; and
//     a query never reads the writer's own state (temporary tables,
//     changes(), last_insert_rowid()), which the readers do not share.
//   - Take an `Executor&` for operations that may run inside a caller's
//     transaction; the same code then runs on the database or in the
//     transaction. While a transaction is open on a thread, every statement of
//     that thread must go through the transaction: a statement sent to the
//     Database instead fails at once (it would otherwise wait for itself).
//   - SQL text is always a constant; values are bound to "?" parameters with
//     Arg (text, integers, booleans as 0/1, NULL, optional values, blobs and
//     points in time as stored time text).
//   - Exec returns the number of rows the statement changed; a conditional
//     write checks that it is exactly one. QueryOne answers NoRows() when
//     nothing matches.
//   - Constraint violations are told apart with IsUniqueViolation,
//     IsForeignKeyViolation, IsCheckViolation, IsNotNullViolation and
//     IsConstraintViolation; a busy or locked database carries the kind
//     "temporary".
//   - Stored times are text (see platform::FormatTime) and must never be
//     compared or ordered as text: the number of fraction digits varies, so
//     "…:43Z" sorts after "…:43.5Z". Every statement that tests or sorts a
//     time column compares through the SQL function brivel_time_ns(text),
//     registered on the connection: the instant as integer nanoseconds since
//     the Unix epoch, NULL for NULL, empty or unreadable text. For example
//       "... WHERE brivel_time_ns(expires_at) > brivel_time_ns(?)" with Arg(now)
//       "... ORDER BY brivel_time_ns(occurred_at) DESC, id DESC"
//     It reads RFC 3339 with any offset and, like ParseStoredTimeLenient, the
//     space-separated forms without a zone (UTC).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace brivel::database {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Time;

// The contents of a BLOB.
using Bytes = std::vector<std::uint8_t>;

// One SQL value as SQLite holds it: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

// QueryOne found nothing. Compare with Is().
const Error& NoRows();
// The transaction was already committed or rolled back.
const Error& TxDone();
// The database was closed.
const Error& Closed();

// Constraint violations, recognised anywhere in a (wrapped) error chain.
// A primary-key violation counts as a unique violation.
bool IsUniqueViolation(const Error& err);
bool IsForeignKeyViolation(const Error& err);
bool IsCheckViolation(const Error& err);
bool IsNotNullViolation(const Error& err);
// Any of the above, or another constraint failure.
bool IsConstraintViolation(const Error& err);

// A value bound to one "?" of a statement. Converts implicitly, so arguments
// read as a list: db.Exec(ctx, "UPDATE t SET a = ? WHERE id = ?", {value, id}).
class Arg {
 public:
  Arg(std::nullptr_t) {}  // NOLINT: NULL
  Arg(std::nullopt_t) {}  // NOLINT: NULL
  // Integers and booleans (true = 1, false = 0) as INTEGER.
  template <std::integral T>
  requires(!std::same_as<T, char>) Arg(T v) : value_(static_cast<std::int64_t>(v)) {}  // NOLINT
  Arg(double v) : value_(v) {}                                                         // NOLINT
  Arg(std::string v) : value_(std::move(v)) {}                                         // NOLINT
  Arg(std::string_view v) : value_(std::string(v)) {}                                  // NOLINT
  Arg(const char* v) : value_(v ? Value(std::string(v)) : Value()) {}                  // NOLINT
  Arg(Bytes v) : value_(std::move(v)) {}  // NOLINT: BLOB
  // A point in time as stored time text (UTC, RFC 3339, "Z").
  Arg(Time t);  // NOLINT
  // NULL when empty, else the value.
  template <typename T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}  // NOLINT

  // A BLOB from raw bytes.
  static Arg Blob(std::span<const std::uint8_t> bytes) {
    return Arg(Bytes(bytes.begin(), bytes.end()));
  }

  [[nodiscard]] const Value& value() const { return value_; }

 private:
  Value value_;
};

// One result row, copied out of the statement. Getters take the zero-based
// column index; an index out of range reads as NULL.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  [[nodiscard]] std::size_t Size() const { return values_.size(); }
  [[nodiscard]] const Value& At(std::size_t i) const;
  [[nodiscard]] bool IsNull(std::size_t i) const;

  // TEXT as it is, BLOB bytes as text, numbers in decimal; NULL reads "".
  [[nodiscard]] std::string Text(std::size_t i) const;
  // As Text; NULL reads as nothing.
  [[nodiscard]] std::optional<std::string> OptionalText(std::size_t i) const;
  // INTEGER as it is, REAL truncated, TEXT as a leading decimal number; NULL reads 0.
  [[nodiscard]] std::int64_t Int64(std::size_t i) const;
  [[nodiscard]] std::optional<std::int64_t> OptionalInt64(std::size_t i) const;
  // Int64(i) != 0.
  [[nodiscard]] bool Bool(std::size_t i) const;
  [[nodiscard]] double Double(std::size_t i) const;
  // BLOB as it is, TEXT as its bytes; NULL reads empty.
  [[nodiscard]] Bytes Blob(std::size_t i) const;
  // Stored time text: NULL or "" read as unset; anything else must be RFC 3339
  // (the parse error is returned as it is, for the store to wrap).
  [[nodiscard]] Result<std::optional<Time>> OptionalTime(std::size_t i) const;

 private:
  std::vector<Value> values_;
};

// Reads stored time text: "" is unset, anything else RFC 3339 with any offset
// (converted to UTC). Errors come from platform::ParseTime.
Result<std::optional<Time>> ParseStoredTime(std::string_view text);
// As ParseStoredTime, then the forms SQLite's own time functions write: a
// blank instead of "T", no zone (read as UTC), with a fraction of up to nine
// digits or none (2026-08-28 07:22:43.5, 2026-08-28 07:22:43). The error is
// the RFC 3339 reader's.
Result<std::optional<Time>> ParseStoredTimeLenient(std::string_view text);

// A WHERE clause for a filtered list, built only from fixed condition
// fragments with only the tests a filter asks for (every value stays a bound
// parameter). Leaving out an unasked test, rather than writing
// "(? = '' OR col = ?)", lets SQLite use an index for the tests that remain.
class Where {
 public:
  // Adds `condition`, fixed SQL with one "?" for each of `values`, joined to
  // the others with AND.
  void Add(std::string_view condition, std::initializer_list<Arg> values);
  // " WHERE <condition> AND …", or "" when nothing was added.
  [[nodiscard]] const std::string& Sql() const { return sql_; }
  // The values in the order of their "?"s; a caller appends those of the
  // text that follows the clause (LIMIT, OFFSET).
  [[nodiscard]] std::vector<Arg>& Args() { return args_; }

 private:
  std::string sql_;
  std::vector<Arg> args_;
};

// Receives the rows of QueryEach one at a time.
using RowVisitor = std::function<Status(const Row&)>;

namespace detail {
struct Connection;
// What one statement produced.
struct Outcome {
  std::vector<Row> rows;
  std::int64_t changes = 0;
};
}  // namespace detail

// What every store runs its statements on: the database or a transaction.
// Each call checks `ctx` first and stops a long statement when `ctx` ends
// (the error is then the context's own, Cancelled() or DeadlineExceeded()).
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs one statement to its end; returns the number of rows it inserted,
  // updated or deleted (0 for every other statement).
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql,
                            std::initializer_list<Arg> args = {});
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args);

  // Every row of one statement.
  Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql,
                                 std::initializer_list<Arg> args = {});
  Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql,
                                 std::span<const Arg> args);

  // The first row of one statement, or NoRows().
  Result<Row> QueryOne(const Context& ctx, std::string_view sql,
                       std::initializer_list<Arg> args = {});
  Result<Row> QueryOne(const Context& ctx, std::string_view sql, std::span<const Arg> args);

  // Runs one statement and hands every row to `each` as it is read, keeping
  // none: for results too large to hold twice. The first error of `each`
  // stops the statement and is returned. `each` runs while the connection is
  // held and must not use the database.
  Status QueryEach(const Context& ctx, std::string_view sql, std::initializer_list<Arg> args,
                   const RowVisitor& each);

  // Runs a script of several statements without parameters (fixed SQL only,
  // such as the embedded migrations).
  Status ExecScript(const Context& ctx, std::string_view script);

 protected:
  using Outcome = detail::Outcome;
  // Prepares `sql` (exactly one statement), binds `args` and steps it to its
  // end, keeping no rows when `max_rows` is 0, else stopping after `max_rows`;
  // with `each`, every row goes to it instead and none is kept.
  virtual Result<Outcome> Run(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                              std::size_t max_rows, const RowVisitor* each) = 0;
  virtual Status RunScript(const Context& ctx, std::string_view script) = 0;
};

class Transaction;

// The process's database. Safe for concurrent use: each writing statement (or
// each whole transaction) holds the writer's lock while it runs, each query
// holds one reader; others wait their turn, giving up when their context ends.
class Database final : public Executor {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes the connection if Close was not called (errors are lost).
  ~Database() override;

  // Begins a transaction ("BEGIN") that holds the connection until it is
  // committed or rolled back. It must end on the thread that began it, and
  // before the Database is destroyed.
  [[nodiscard]] Result<Transaction> Begin(const Context& ctx);

  // Finalises every statement and closes the connections; waits for an open
  // transaction of another thread and for running queries to end. Later calls fail with Closed();
  // closing twice succeeds.
  [[nodiscard]] Status Close();

  [[nodiscard]] const std::string& Path() const;

 protected:
  Result<Outcome> Run(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                      std::size_t max_rows, const RowVisitor* each) override;
  Status RunScript(const Context& ctx, std::string_view script) override;

 private:
  friend Result<std::shared_ptr<Database>> Open(const Context& ctx, const std::string& path);
  explicit Database(std::unique_ptr<detail::Connection> conn);
  std::unique_ptr<detail::Connection> conn_;
};

// A transaction on the Database's connection. Holds the connection lock from
// Begin until Commit or Rollback; the destructor rolls back a transaction that
// is still open. Statements after the end fail with TxDone().
class Transaction final : public Executor {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() override;

  // Commits and releases the connection. A failed commit is rolled back, so
  // the transaction has ended either way. TxDone() when already ended.
  [[nodiscard]] Status Commit();
  // Rolls back and releases the connection. TxDone() when already ended
  // (also when SQLite itself already rolled the transaction back).
  [[nodiscard]] Status Rollback();

  [[nodiscard]] bool Done() const { return !lock_.owns_lock(); }

 protected:
  Result<Outcome> Run(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                      std::size_t max_rows, const RowVisitor* each) override;
  Status RunScript(const Context& ctx, std::string_view script) override;

 private:
  friend class Database;
  Transaction(detail::Connection* conn, std::unique_lock<std::timed_mutex> lock);
  void Release();

  detail::Connection* conn_ = nullptr;
  std::unique_lock<std::timed_mutex> lock_;
};

// Opens (creating when missing) the database file at `path`:
//   1. creates the path's directory with missing parents, mode 0750;
//   2. creates a missing file with mode 0600 (SQLite's write-ahead log and
//      its index take the same mode) and opens it;
//   3. reads the schema under `ctx`;
//   4. runs "PRAGMA foreign_keys = ON";
//   5. switches to write-ahead logging (not for ":memory:") with a sync of the
//      log at every commit: a committed statement is on disk when it returns,
//      at the cost of one sync rather than a rollback journal's several;
//   6. opens two read-only connections for queries (not for ":memory:", where
//      queries share the writer). They retry for up to a second while SQLite
//      resets its write-ahead log.
// The busy time-out stays at SQLite's default.
// A failure names the step that failed and carries its cause. A failure after
// opening closes the connection again; when that close fails as well, the
// error adds the close's failure to its message.
Result<std::shared_ptr<Database>> Open(const Context& ctx, const std::string& path);

}  // namespace brivel::database
