// Structured logging: a message, a level and key/value attributes of typed
// values, with groups. Every component logs through Logger; handlers decide
// how records are filtered, redacted, formatted and stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"

namespace brivel::platform {

// Levels; a handler passes records at or above its level.
enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; other values relative to the nearest
// level below, such as "DEBUG+2" or "ERROR+1" ("DEBUG-1" below DEBUG).
std::string LogLevelName(int level);

struct Attr;

// One attribute value.
class LogValue {
 public:
  enum class Kind { String, Int, Uint, Double, Bool, Time, Duration, Error, Group };

  // clang-format off
  LogValue() : v_(std::string()) {}
  LogValue(const char* s) : v_(std::string(s)) {}  // NOLINT: implicit by design
  LogValue(std::string s) : v_(std::move(s)) {}    // NOLINT
  LogValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  LogValue(bool b) : v_(b) {}                            // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  LogValue(T i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  LogValue(T u) : v_(static_cast<std::uint64_t>(u)) {}  // NOLINT
  LogValue(double d) : v_(d) {}                         // NOLINT
  LogValue(Time t) : v_(t) {}                           // NOLINT
  LogValue(std::chrono::nanoseconds d) : v_(d) {}       // NOLINT
  LogValue(Error e) : v_(std::move(e)) {}               // NOLINT
  // clang-format on
  static LogValue Group(std::vector<Attr> attrs);

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const std::string& AsString() const { return std::get<std::string>(v_); }
  [[nodiscard]] std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] std::uint64_t AsUint() const { return std::get<std::uint64_t>(v_); }
  [[nodiscard]] double AsDouble() const { return std::get<double>(v_); }
  [[nodiscard]] bool AsBool() const { return std::get<bool>(v_); }
  [[nodiscard]] Time AsTime() const { return std::get<Time>(v_); }
  [[nodiscard]] std::chrono::nanoseconds AsDuration() const {
    return std::get<std::chrono::nanoseconds>(v_);
  }
  [[nodiscard]] const Error& AsError() const { return std::get<Error>(v_); }
  [[nodiscard]] const std::vector<Attr>& AsGroup() const;

  // The plain text form: strings as they are, integers in decimal, floats in
  // the shortest form (exponent from 1e+06 and below 1e-04), booleans as
  // true/false, times in RFC 3339 with the local offset, durations as
  // 1h30m0s, errors as their message, groups as [k=v ...].
  [[nodiscard]] std::string Text() const;

 private:
  using GroupPtr = std::shared_ptr<const std::vector<Attr>>;
  // The order matches Kind.
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Time,
               std::chrono::nanoseconds, Error, GroupPtr>
      v_;
};

struct Attr {
  std::string key;
  LogValue value;
};

inline Attr LogGroup(std::string key, std::vector<Attr> attrs) {
  return Attr{std::move(key), LogValue::Group(std::move(attrs))};
}

struct LogRecord {
  Time time;
  int level = 0;
  std::string message;
  std::vector<Attr> attrs;
};

// A record sink.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  [[nodiscard]] virtual bool Enabled(int level) const = 0;
  virtual Status Handle(const LogRecord& record) = 0;
  // A handler whose records carry these attributes first.
  [[nodiscard]] virtual std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr> attrs) = 0;
  // A handler that puts every later attribute inside the named group.
  [[nodiscard]] virtual std::shared_ptr<LogHandler> WithGroup(std::string name) = 0;
  // Releases files the handler holds; handlers without files do nothing.
  virtual Status Close() { return Ok(); }
};

// The logger every component receives. A default-constructed logger has no
// handler and drops everything; one with a handler stamps records with its
// clock. Write errors of handlers are dropped: logging
// never stops the program.
class Logger {
 public:
  Logger() = default;
  Logger(std::shared_ptr<LogHandler> handler, const Clock& clock)
      : handler_(std::move(handler)), clock_(&clock) {}

  [[nodiscard]] bool Enabled(LogLevel level) const {
    return handler_ && handler_->Enabled(static_cast<int>(level));
  }
  void Log(LogLevel level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Log(LogLevel level, std::string_view message, std::vector<Attr> attrs) const;

  void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Debug, message, attrs);
  }
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Info, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Warn, message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Error, message, attrs);
  }

  [[nodiscard]] Logger With(std::vector<Attr> attrs) const;
  [[nodiscard]] Logger WithGroup(std::string name) const;

  [[nodiscard]] const std::shared_ptr<LogHandler>& Handler() const { return handler_; }
  [[nodiscard]] explicit operator bool() const { return handler_ != nullptr; }

 private:
  std::shared_ptr<LogHandler> handler_;
  const Clock* clock_ = nullptr;  // read only with a handler
};

// Where handlers write. Implementations serialise their own writes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own (standard error).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // Writes all of `data`, retrying after interruptions and short writes.
  Status Write(std::string_view data) override;

 private:
  int fd_;
  std::mutex mu_;  // guards writes to fd_, so lines never interleave
};

// The shared writer for standard error.
std::shared_ptr<Writer> StderrWriter();

// One JSON object per line: "time" (RFC 3339 with up to nine fraction
// digits and the local offset), "level", "msg", then the attributes in order.
// Strings, errors (their message) and times are JSON strings; integers,
// floats and durations (integer nanoseconds) are numbers; groups are nested
// objects, an empty group is left out and a group with an empty key is
// inlined; attributes with an empty key are skipped. <, > and & are escaped
// as \u003c, \u003e, \u0026. Serialises its own writes.
std::shared_ptr<LogHandler> NewJsonLogHandler(std::shared_ptr<Writer> out, int level);

}  // namespace brivel::platform
