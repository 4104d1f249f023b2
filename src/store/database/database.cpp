#include "store/database/database.hpp"

#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/core/file_system.hpp"
#include "platform/core/time_text.hpp"

namespace brivel::database {

namespace detail {

// One SQLite connection and the statements prepared on it.
struct Handle {
  sqlite3* db = nullptr;
  // Prepared statements kept for reuse, by SQL text.
  std::map<std::string, sqlite3_stmt*, std::less<>> statements;
};

// Read-only connections beside the writer. With write-ahead logging a reader
// sees the last committed state without waiting for the writer, so queries
// neither queue behind a long transaction nor behind each other.
struct ReaderPool {
  std::mutex mu;
  std::condition_variable returned;
  std::vector<std::unique_ptr<Handle>> all;
  std::vector<Handle*> idle;
};

struct Connection {
  std::string path;
  // Held by each statement on the writer, and by a transaction from Begin
  // to its end; guards `writer`.
  std::timed_mutex mu;
  // The thread whose open transaction holds `mu` (none when no transaction).
  std::atomic<std::thread::id> tx_thread{};
  Handle writer;
  ReaderPool readers;
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;
using detail::Connection;
using detail::Handle;
using detail::ReaderPool;
using platform::Fail;
using platform::Ok;

// SQL texts are constants, so the set is small; past this size a statement
// is prepared afresh each time.
constexpr std::size_t kMaxCachedStatements = 256;
// How many virtual-machine steps run between two looks at the context.
constexpr int kProgressSteps = 1000;
// How long one wait for the connection lasts before the context is checked.
constexpr auto kLockSlice = 50ms;
// Read-only connections opened beside the writer for a database file.
constexpr std::size_t kReaders = 2;
// How long a reader retries while the write-ahead log's index is being
// rebuilt or reset (rare; without it such a read fails as "temporary").
constexpr int kReaderBusyMillis = 1000;

const Error& UniqueSentinel() {
  static const Error e = Error::Sentinel("UNIQUE constraint failed");
  return e;
}
const Error& ForeignKeySentinel() {
  static const Error e = Error::Sentinel("FOREIGN KEY constraint failed");
  return e;
}
const Error& CheckSentinel() {
  static const Error e = Error::Sentinel("CHECK constraint failed");
  return e;
}
const Error& NotNullSentinel() {
  static const Error e = Error::Sentinel("NOT NULL constraint failed");
  return e;
}
const Error& ConstraintSentinel() {
  static const Error e = Error::Sentinel("constraint failed");
  return e;
}

// An SQLite failure (`rc` an extended result code) as an error with SQLite's
// message: busy and locked carry the kind "temporary"; constraint failures
// keep a sentinel of their sort in the chain.
Error SqliteError(int rc, std::string message) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::WithKind("temporary", Error(std::move(message)));
    case SQLITE_CONSTRAINT:
      switch (rc) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
          return Error::WithCause(std::move(message), UniqueSentinel());
        case SQLITE_CONSTRAINT_FOREIGNKEY:
          return Error::WithCause(std::move(message), ForeignKeySentinel());
        case SQLITE_CONSTRAINT_TRIGGER:
          // ON DELETE RESTRICT is enforced by an internal trigger that
          // raises this very message.
          if (message == "FOREIGN KEY constraint failed") {
            return Error::WithCause(std::move(message), ForeignKeySentinel());
          }
          return Error::WithCause(std::move(message), ConstraintSentinel());
        case SQLITE_CONSTRAINT_CHECK:
          return Error::WithCause(std::move(message), CheckSentinel());
        case SQLITE_CONSTRAINT_NOTNULL:
          return Error::WithCause(std::move(message), NotNullSentinel());
        default:
          return Error::WithCause(std::move(message), ConstraintSentinel());
      }
    default:
      return Error(std::move(message));
  }
}

// The failure of a statement that ran under `ctx`: the context's own error
// when it stopped the statement.
Error StatementError(sqlite3* db, int rc, const Context& ctx) {
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto err = ctx.Err()) return *err;
  }
  return SqliteError(rc, sqlite3_errmsg(db));
}

// Stops the running statement once `ctx` is done.
class InterruptWhenDone {
 public:
  InterruptWhenDone(sqlite3* db, const Context& ctx) : db_(db) {
    if (!ctx.StopToken().stop_possible() && !ctx.Deadline()) return;
    installed_ = true;
    sqlite3_progress_handler(db_, kProgressSteps, &Check,
                             const_cast<void*>(static_cast<const void*>(&ctx)));
  }
  InterruptWhenDone(const InterruptWhenDone&) = delete;
  InterruptWhenDone& operator=(const InterruptWhenDone&) = delete;
  ~InterruptWhenDone() {
    if (installed_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }

 private:
  static int Check(void* ctx) { return static_cast<const Context*>(ctx)->Done() ? 1 : 0; }
  sqlite3* db_;
  bool installed_ = false;
};

// A prepared statement for one run: a cached one is reset and its bindings
// cleared afterwards (so no bound pointer outlives the run), any other one
// finalised.
class StatementUse {
 public:
  StatementUse(sqlite3_stmt* stmt, bool cached) : stmt_(stmt), cached_(cached) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() {
    if (cached_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  bool cached_;
};

Result<std::pair<sqlite3_stmt*, bool>> Prepare(Handle& c, std::string_view sql) {
  if (auto it = c.statements.find(sql); it != c.statements.end()) {
    return std::pair{it->second, true};
  }
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Fail("sql: statement too long");
  }
  const bool keep = c.statements.size() < kMaxCachedStatements;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()),
                              keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(SqliteError(rc, sqlite3_errmsg(c.db)));
  if (stmt == nullptr) return Fail("sql: empty statement");
  // Only white space and comments may follow: a second statement would be
  // silently ignored.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(c.db, tail, static_cast<int>(end - tail), &extra, nullptr);
    sqlite3_finalize(extra);
    if (rc != SQLITE_OK || extra != nullptr) {
      sqlite3_finalize(stmt);
      return Fail("sql: the text holds more than one statement");
    }
  }
  if (keep) c.statements.emplace(std::string(sql), stmt);
  return std::pair{stmt, keep};
}

int Bind(sqlite3_stmt* stmt, int index, const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    return sqlite3_bind_int64(stmt, index, *i);
  }
  if (const auto* d = std::get_if<double>(&value)) return sqlite3_bind_double(stmt, index, *d);
  if (const auto* s = std::get_if<std::string>(&value)) {
    return sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  if (const auto* b = std::get_if<Bytes>(&value)) {
    // A null pointer would bind NULL; an empty blob stays a blob.
    if (b->empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
    return sqlite3_bind_blob64(stmt, index, b->data(), b->size(), SQLITE_STATIC);
  }
  return sqlite3_bind_null(stmt, index);
}

Row ReadRow(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt, i));
        break;
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        values.emplace_back(text == nullptr ? std::string() : std::string(text, size));
        break;
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        values.emplace_back(data == nullptr ? Bytes() : Bytes(data, data + size));
        break;
      }
      default:
        values.emplace_back(std::monostate{});
    }
  }
  return Row(std::move(values));
}

// Runs one statement; the caller holds the connection lock.
Result<detail::Outcome> RunLocked(Handle& c, const Context& ctx, std::string_view sql,
                                  std::span<const Arg> args, std::size_t max_rows,
                                  const RowVisitor* each = nullptr) {
  if (Status st = ctx.Check(); !st) return Fail(st.error());
  if (c.db == nullptr) return Fail(Closed());
  auto prepared = Prepare(c, sql);
  if (!prepared) return Fail(prepared.error());
  const StatementUse stmt(prepared->first, prepared->second);

  const int want = sqlite3_bind_parameter_count(stmt.get());
  if (static_cast<std::size_t>(want) != args.size()) {
    return Fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int rc = Bind(stmt.get(), static_cast<int>(i + 1), args[i].value());
    if (rc != SQLITE_OK) return Fail(SqliteError(rc, sqlite3_errmsg(c.db)));
  }

  const InterruptWhenDone interrupt(c.db, ctx);
  const sqlite3_int64 total_before = sqlite3_total_changes64(c.db);
  detail::Outcome out;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(StatementError(c.db, rc, ctx));
    if (each != nullptr) {
      if (Status st = (*each)(ReadRow(stmt.get())); !st) return Fail(st.error());
      continue;
    }
    if (max_rows == 0) continue;
    out.rows.push_back(ReadRow(stmt.get()));
    if (out.rows.size() >= max_rows) break;
  }
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE;
  // a statement that changed nothing must not report that one.
  if (sqlite3_total_changes64(c.db) != total_before) out.changes = sqlite3_changes64(c.db);
  return out;
}

Status RunScriptLocked(Handle& c, const Context& ctx, std::string_view script) {
  if (Status st = ctx.Check(); !st) return st;
  if (c.db == nullptr) return Fail(Closed());
  const std::string text(script);  // sqlite3_exec reads up to a NUL byte
  const InterruptWhenDone interrupt(c.db, ctx);
  char* message = nullptr;
  const int rc = sqlite3_exec(c.db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Ok();
  std::string text_of_error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return Fail(SqliteError(rc, std::move(text_of_error)));
}

// A statement from a thread whose own transaction holds the writer would wait
// for itself forever; it fails at once instead.
Status CheckNotInOwnTransaction(const Connection& c) {
  if (c.tx_thread.load() == std::this_thread::get_id()) {
    return Fail(
        "sql: the connection is held by this thread's open transaction; run the statement "
        "through the transaction");
  }
  return Ok();
}

// Waits for the writer's lock, giving up when `ctx` ends.
Result<std::unique_lock<std::timed_mutex>> Acquire(Connection& c, const Context& ctx) {
  if (Status st = CheckNotInOwnTransaction(c); !st) return Fail(st.error());
  std::unique_lock lock(c.mu, std::defer_lock);
  while (!lock.try_lock_for(kLockSlice)) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return lock;
}

// A reader taken from the pool for one statement, handed back on destruction.
class ReaderLease {
 public:
  ReaderLease(ReaderPool& pool, Handle& handle) : pool_(&pool), handle_(&handle) {}
  ReaderLease(ReaderLease&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), handle_(other.handle_) {}
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  ReaderLease& operator=(ReaderLease&&) = delete;
  ~ReaderLease() {
    if (pool_ == nullptr) return;
    {
      const std::lock_guard lock(pool_->mu);
      pool_->idle.push_back(handle_);
    }
    pool_->returned.notify_all();
  }
  Handle& handle() const { return *handle_; }

 private:
  ReaderPool* pool_;
  Handle* handle_;
};

// Waits for an idle reader, giving up when `ctx` ends; nothing when the
// database has no readers (in memory, or closed), so the writer serves.
Result<std::optional<ReaderLease>> AcquireReader(ReaderPool& pool, const Context& ctx) {
  std::unique_lock lock(pool.mu);
  for (;;) {
    if (pool.all.empty()) return std::optional<ReaderLease>();
    if (!pool.idle.empty()) break;
    if (auto err = ctx.Err()) return Fail(*err);
    pool.returned.wait_for(lock, kLockSlice);
  }
  Handle* handle = pool.idle.back();
  pool.idle.pop_back();
  return std::optional<ReaderLease>(std::in_place, pool, *handle);
}

// Whether `sql` runs on a reader: a statement that begins with the keyword
// SELECT. Everything else stays on the writer, including PRAGMAs and
// transaction control (read-only to SQLite, but they act on the connection
// that runs them) and WITH, which may lead into a write. A reader is opened
// read-only, so a write sent to one could only fail, never change data.
bool IsQueryText(std::string_view sql) {
  constexpr std::string_view kSelect = "SELECT";
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i])) != 0) ++i;
  if (sql.size() - i < kSelect.size()) return false;
  for (std::size_t k = 0; k < kSelect.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != kSelect[k]) return false;
  }
  const std::size_t end = i + kSelect.size();
  return end == sql.size() || std::isalnum(static_cast<unsigned char>(sql[end])) == 0;
}

void FinalizeAll(Handle& c) {
  for (auto& [sql, stmt] : c.statements) sqlite3_finalize(stmt);
  c.statements.clear();
}

Status CloseLocked(Handle& c) {
  if (c.db == nullptr) return Ok();
  FinalizeAll(c);
  const int rc = sqlite3_close(c.db);
  if (rc != SQLITE_OK) return Fail(SqliteError(rc, sqlite3_errmsg(c.db)));
  c.db = nullptr;
  return Ok();
}

// brivel_time_ns(text): the instant as nanoseconds since the epoch, NULL when
// the argument is not readable time text.
void TimeNanos(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  if (text == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  auto parsed = ParseStoredTimeLenient(std::string_view(text, size));
  if (!parsed || !*parsed) {
    sqlite3_result_null(context);
    return;
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>((*parsed)->time_since_epoch()).count();
  sqlite3_result_int64(context, static_cast<sqlite3_int64>(ns));
}

// Creates a missing database file with mode 0600, so that SQLite (and its
// journal, which copies the file's mode) never widens it. An existing file is
// left as it is.
Status CreateFileIfMissing(const std::string& path) {
  auto created = platform::PublishFile(path, "", {.mode = 0600});
  if (!created) return Fail(created.error());
  return Ok();
}

// Opens `path` on `c` with the given open flags and registers the time
// function. SQLite's own per-call locking is off: a handle is only ever used
// under the writer's lock or a reader lease, by one thread at a time.
Status OpenHandle(Handle& c, const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail(SqliteError(rc, std::move(message)));
  }
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_create_function_v2(db, "brivel_time_ns", 1,
                                  SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                  &TimeNanos, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    return Fail(SqliteError(rc, std::move(message)));
  }
  c.db = db;
  return Ok();
}

Status OpenConnection(Connection& c) {
  if (c.path.find('\0') != std::string::npos) return Fail("path contains a NUL byte");
  if (c.path != ":memory:") {
    if (Status created = CreateFileIfMissing(c.path); !created) return created;
  }
  return OpenHandle(c.writer, c.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// Opens the read-only connections; the file is in write-ahead-log mode.
Status OpenReaders(Connection& c) {
  ReaderPool& pool = c.readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    auto handle = std::make_unique<Handle>();
    if (Status opened = OpenHandle(*handle, c.path, SQLITE_OPEN_READONLY); !opened) {
      return opened;
    }
    sqlite3_busy_timeout(handle->db, kReaderBusyMillis);
    const std::lock_guard lock(pool.mu);
    pool.idle.push_back(handle.get());
    pool.all.push_back(std::move(handle));
  }
  return Ok();
}

// Waits for every reader to come back, then closes them all; later
// statements go to the writer (which then reports Closed()).
Status CloseReaders(ReaderPool& pool) {
  std::unique_lock lock(pool.mu);
  pool.returned.wait(lock, [&] { return pool.idle.size() == pool.all.size(); });
  Status result = Ok();
  for (auto& handle : pool.all) {
    if (Status closed = CloseLocked(*handle); !closed && result) result = closed;
  }
  pool.idle.clear();
  pool.all.clear();
  lock.unlock();
  pool.returned.notify_all();  // waiting queries go on to the writer
  return result;
}

// "2006-01-02 15:04:05" with an optional fraction and no zone, rewritten as
// RFC 3339 in UTC; nothing when `text` has another shape.
std::optional<std::string> SpaceFormAsRfc3339(std::string_view text) {
  if (text.size() < 19 || text[10] != ' ') return std::nullopt;
  const std::string_view rest = text.substr(19);
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '.') return std::nullopt;
    for (char ch : rest.substr(1)) {
      if (ch < '0' || ch > '9') return std::nullopt;
    }
  }
  std::string out(text);
  out[10] = 'T';
  out += 'Z';
  return out;
}

}  // namespace

// ---- errors ----

const Error& NoRows() {
  static const Error e = Error::Sentinel("sql: no rows in result set");
  return e;
}
const Error& TxDone() {
  static const Error e =
      Error::Sentinel("sql: transaction has already been committed or rolled back");
  return e;
}
const Error& Closed() {
  static const Error e = Error::Sentinel("sql: database is closed");
  return e;
}

bool IsUniqueViolation(const Error& err) { return err.Is(UniqueSentinel()); }
bool IsForeignKeyViolation(const Error& err) { return err.Is(ForeignKeySentinel()); }
bool IsCheckViolation(const Error& err) { return err.Is(CheckSentinel()); }
bool IsNotNullViolation(const Error& err) { return err.Is(NotNullSentinel()); }
bool IsConstraintViolation(const Error& err) {
  return IsUniqueViolation(err) || IsForeignKeyViolation(err) || IsCheckViolation(err) ||
         IsNotNullViolation(err) || err.Is(ConstraintSentinel());
}

// ---- values ----

void Where::Add(std::string_view condition, std::initializer_list<Arg> values) {
  sql_ += sql_.empty() ? " WHERE " : " AND ";
  sql_ += condition;
  args_.insert(args_.end(), values.begin(), values.end());
}

Arg::Arg(Time t) : value_(platform::FormatTime(t)) {}

const Value& Row::At(std::size_t i) const {
  static const Value kNull;
  return i < values_.size() ? values_[i] : kNull;
}

bool Row::IsNull(std::size_t i) const { return std::holds_alternative<std::monostate>(At(i)); }

std::string Row::Text(std::size_t i) const {
  const Value& v = At(i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (const auto* b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
  return {};
}

std::optional<std::string> Row::OptionalText(std::size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

std::int64_t Row::Int64(std::size_t i) const {
  const Value& v = At(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::int64_t out = 0;
    std::from_chars(s->data(), s->data() + s->size(), out);
    return out;
  }
  return 0;
}

std::optional<std::int64_t> Row::OptionalInt64(std::size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int64(i);
}

bool Row::Bool(std::size_t i) const { return Int64(i) != 0; }

double Row::Double(std::size_t i) const {
  const Value& v = At(i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
  if (const auto* s = std::get_if<std::string>(&v)) {
    double out = 0;
    std::from_chars(s->data(), s->data() + s->size(), out);
    return out;
  }
  return 0;
}

Bytes Row::Blob(std::size_t i) const {
  const Value& v = At(i);
  if (const auto* b = std::get_if<Bytes>(&v)) return *b;
  if (const auto* s = std::get_if<std::string>(&v)) return Bytes(s->begin(), s->end());
  return {};
}

Result<std::optional<Time>> Row::OptionalTime(std::size_t i) const {
  if (IsNull(i)) return std::optional<Time>();
  return ParseStoredTime(Text(i));
}

Result<std::optional<Time>> ParseStoredTime(std::string_view text) {
  if (text.empty()) return std::optional<Time>();
  auto parsed = platform::ParseTime(text);
  if (!parsed) return Fail(parsed.error());
  return std::optional<Time>(*parsed);
}

Result<std::optional<Time>> ParseStoredTimeLenient(std::string_view text) {
  auto strict = ParseStoredTime(text);
  if (strict) return strict;
  if (auto rewritten = SpaceFormAsRfc3339(text)) {
    if (auto parsed = platform::ParseTime(*rewritten)) return std::optional<Time>(*parsed);
  }
  return strict;
}

// ---- executor ----

Result<std::int64_t> Executor::Exec(const Context& ctx, std::string_view sql,
                                    std::initializer_list<Arg> args) {
  return Exec(ctx, sql, std::span<const Arg>(args.begin(), args.size()));
}

Result<std::int64_t> Executor::Exec(const Context& ctx, std::string_view sql,
                                    std::span<const Arg> args) {
  auto out = Run(ctx, sql, args, 0, nullptr);
  if (!out) return Fail(out.error());
  return out->changes;
}

Result<std::vector<Row>> Executor::Query(const Context& ctx, std::string_view sql,
                                         std::initializer_list<Arg> args) {
  return Query(ctx, sql, std::span<const Arg>(args.begin(), args.size()));
}

Result<std::vector<Row>> Executor::Query(const Context& ctx, std::string_view sql,
                                         std::span<const Arg> args) {
  auto out = Run(ctx, sql, args, std::numeric_limits<std::size_t>::max(), nullptr);
  if (!out) return Fail(out.error());
  return std::move(out->rows);
}

Result<Row> Executor::QueryOne(const Context& ctx, std::string_view sql,
                               std::initializer_list<Arg> args) {
  return QueryOne(ctx, sql, std::span<const Arg>(args.begin(), args.size()));
}

Result<Row> Executor::QueryOne(const Context& ctx, std::string_view sql,
                               std::span<const Arg> args) {
  auto out = Run(ctx, sql, args, 1, nullptr);
  if (!out) return Fail(out.error());
  if (out->rows.empty()) return Fail(NoRows());
  return std::move(out->rows.front());
}

Status Executor::QueryEach(const Context& ctx, std::string_view sql,
                           std::initializer_list<Arg> args, const RowVisitor& each) {
  auto out = Run(ctx, sql, std::span<const Arg>(args.begin(), args.size()), 0, &each);
  if (!out) return Fail(out.error());
  return Ok();
}

Status Executor::ExecScript(const Context& ctx, std::string_view script) {
  return RunScript(ctx, script);
}

// ---- database ----

Database::Database(std::unique_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}

Database::~Database() {
  if (!conn_) return;
  for (auto& reader : conn_->readers.all) {
    FinalizeAll(*reader);
    sqlite3_close_v2(reader->db);
  }
  conn_->readers.all.clear();
  conn_->readers.idle.clear();
  if (conn_->writer.db != nullptr) {
    FinalizeAll(conn_->writer);
    sqlite3_close_v2(conn_->writer.db);
    conn_->writer.db = nullptr;
  }
}

const std::string& Database::Path() const { return conn_->path; }

Result<detail::Outcome> Database::Run(const Context& ctx, std::string_view sql,
                                      std::span<const Arg> args, std::size_t max_rows,
                                      const RowVisitor* each) {
  if (IsQueryText(sql)) {
    if (Status st = CheckNotInOwnTransaction(*conn_); !st) return Fail(st.error());
    auto reader = AcquireReader(conn_->readers, ctx);
    if (!reader) return Fail(reader.error());
    if (*reader) return RunLocked((*reader)->handle(), ctx, sql, args, max_rows, each);
  }
  auto lock = Acquire(*conn_, ctx);
  if (!lock) return Fail(lock.error());
  return RunLocked(conn_->writer, ctx, sql, args, max_rows, each);
}

Status Database::RunScript(const Context& ctx, std::string_view script) {
  auto lock = Acquire(*conn_, ctx);
  if (!lock) return Fail(lock.error());
  return RunScriptLocked(conn_->writer, ctx, script);
}

Result<Transaction> Database::Begin(const Context& ctx) {
  auto lock = Acquire(*conn_, ctx);
  if (!lock) return Fail(lock.error());
  auto begun = RunLocked(conn_->writer, ctx, "BEGIN", {}, 0);
  if (!begun) return Fail(begun.error());
  conn_->tx_thread.store(std::this_thread::get_id());
  return Transaction(conn_.get(), std::move(*lock));
}

Status Database::Close() {
  auto lock = Acquire(*conn_, Context::Background());
  if (!lock) return Fail(lock.error());
  Status readers = CloseReaders(conn_->readers);
  Status writer = CloseLocked(conn_->writer);
  if (!writer) return writer;
  return readers;
}

// ---- transaction ----

Transaction::Transaction(detail::Connection* conn, std::unique_lock<std::timed_mutex> lock)
    : conn_(conn), lock_(std::move(lock)) {}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), lock_(std::move(other.lock_)) {}

Transaction::~Transaction() {
  if (!Done()) (void)Rollback();
}

void Transaction::Release() {
  conn_->tx_thread.store(std::thread::id());
  lock_.unlock();
}

Result<detail::Outcome> Transaction::Run(const Context& ctx, std::string_view sql,
                                         std::span<const Arg> args, std::size_t max_rows,
                                         const RowVisitor* each) {
  if (Done()) return Fail(TxDone());
  return RunLocked(conn_->writer, ctx, sql, args, max_rows, each);
}

Status Transaction::RunScript(const Context& ctx, std::string_view script) {
  if (Done()) return Fail(TxDone());
  return RunScriptLocked(conn_->writer, ctx, script);
}

Status Transaction::Commit() {
  if (Done()) return Fail(TxDone());
  // COMMIT and ROLLBACK are never cut short by a caller's context.
  const Context background = Context::Background();
  Handle& writer = conn_->writer;
  auto committed = RunLocked(writer, background, "COMMIT", {}, 0);
  if (!committed && writer.db != nullptr && sqlite3_get_autocommit(writer.db) == 0) {
    // Still open (for example busy): end it here, so the connection is
    // never handed on inside a transaction.
    (void)RunLocked(writer, background, "ROLLBACK", {}, 0);
  }
  Release();
  if (!committed) return Fail(committed.error());
  return Ok();
}

Status Transaction::Rollback() {
  if (Done()) return Fail(TxDone());
  Handle& writer = conn_->writer;
  if (writer.db == nullptr || sqlite3_get_autocommit(writer.db) != 0) {
    // SQLite already rolled back after an error.
    Release();
    return Fail(TxDone());
  }
  auto rolled_back = RunLocked(writer, Context::Background(), "ROLLBACK", {}, 0);
  Release();
  if (!rolled_back) return Fail(rolled_back.error());
  return Ok();
}

// ---- open ----

Result<std::shared_ptr<Database>> Open(const Context& ctx, const std::string& path) {
  if (Status made = platform::MakeDirectories(platform::DirName(path), 0750); !made) {
    return Fail(made.error().Wrap("create database directory"));
  }

  auto conn = std::make_unique<detail::Connection>();
  conn->path = path;
  if (Status opened = OpenConnection(*conn); !opened) {
    return Fail(opened.error().Wrap("open database"));
  }
  std::shared_ptr<Database> db(new Database(std::move(conn)));

  // Closes the connection after a failed step; the close error, if any, is
  // added to the message.
  auto fail = [&db](const Error& err, std::string_view context) {
    Status closed = db->Close();
    if (closed) return Fail(err.Wrap(context));
    return Fail(Error::WithCause(fmt::format("{}: {} (close database: {})", context, err.Message(),
                                             closed.error().Message()),
                                 err));
  };
  // Reading the schema proves that the file is an SQLite database.
  if (auto pinged = db->QueryOne(ctx, "SELECT count(*) FROM sqlite_master"); !pinged) {
    return fail(pinged.error(), "ping database");
  }
  if (auto enabled = db->Exec(ctx, "PRAGMA foreign_keys = ON"); !enabled) {
    return fail(enabled.error(), "enable foreign keys");
  }
  // Write-ahead logging with full synchronisation: every commit is durable
  // when it returns (one sync of the log, where a rollback journal needs
  // several), so a journal entry is on disk before the provider is called.
  if (path != ":memory:") {
    auto mode = db->QueryOne(ctx, "PRAGMA journal_mode = WAL");
    if (!mode) return fail(mode.error(), "enable write-ahead logging");
    if (mode->Text(0) != "wal") {
      return fail(Error(fmt::format("journal mode is {}", mode->Text(0))),
                  "enable write-ahead logging");
    }
  }
  if (auto synced = db->Exec(ctx, "PRAGMA synchronous = FULL"); !synced) {
    return fail(synced.error(), "enable full synchronisation");
  }
  if (path != ":memory:") {
    if (Status opened = OpenReaders(*db->conn_); !opened) {
      return fail(opened.error(), "open database readers");
    }
  }
  return db;
}

}  // namespace brivel::database
