// The pieces the loggers are built from: record handlers, the rotating file
// writer and the redaction rules. Used by logging.cpp and by tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/url.hpp"
#include "platform/log/log.hpp"

namespace brivel::logging {

// True when the lowered key contains one of the secret words ("token",
// "password", "signature", ...).
bool IsSecretKey(std::string_view key);

// The human-readable console line:
//   2026-08-28 07:22:43 INFO  message key=value key="quoted value"
std::shared_ptr<platform::LogHandler> NewConsoleHandler(std::shared_ptr<platform::Writer> out,
                                                        int level);

// Replaces the values of secret attributes with "[REDACTED]" and an "error"
// attribute holding an error with its sanitised detail text, then forwards.
std::shared_ptr<platform::LogHandler> NewRedactionHandler(
    std::shared_ptr<platform::LogHandler> next);

// Writes to `path`, moving it aside to a time-stamped backup before a write
// that would make it larger than `max_bytes`, and deleting backups beyond
// `max_backups` or older than `max_age_days`. The file is opened at the
// first write (mode 0600); its directory is created with mode 0750.
class RotatingFileWriter final : public platform::Writer {
 public:
  static platform::Result<std::shared_ptr<RotatingFileWriter>> Create(std::string path,
                                                                      std::int64_t max_bytes,
                                                                      std::int64_t max_backups,
                                                                      std::int64_t max_age_days,
                                                                      const platform::Clock& clock);

  platform::Status Write(std::string_view data) override;
  // Closes the open file, if any; a later write reopens it.
  platform::Status Close();

  RotatingFileWriter(std::string path, std::int64_t max_bytes, std::int64_t max_backups,
                     std::int64_t max_age_days, const platform::Clock& clock);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

 private:
  platform::Status OpenLocked();
  platform::Status RotateLocked();
  void PruneLocked();

  std::mutex mu_;  // guards the file, the size, rotation and pruning
  const std::string path_;
  const std::int64_t max_bytes_;
  const std::int64_t max_backups_;
  const std::int64_t max_age_days_;
  const platform::Clock& clock_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// Forwards records to `inner`; Close closes `writer`.
std::shared_ptr<platform::LogHandler> NewRotatingCloserHandler(
    std::shared_ptr<platform::LogHandler> inner, std::shared_ptr<RotatingFileWriter> writer);

// Sends each record to every member that takes its level; errors are joined.
std::shared_ptr<platform::LogHandler> NewFanOutHandler(
    std::vector<std::shared_ptr<platform::LogHandler>> members);

// As New, with the console side writing to `console` instead of standard error.
Result<platform::Logger> NewWithConsole(const Options& options,
                                        std::shared_ptr<platform::Writer> console,
                                        const platform::Clock& clock);

// Query parameters with secret names keep their name and get the single value
// "[REDACTED]"; the result is form-encoded with names in sorted order.
std::string RedactQuery(const platform::QueryValues& values);
// The URL with the values of secret query parameters (and any password in its
// user information) masked.
std::string RedactUrl(std::string_view url);
// A request body for a log line: form bodies redacted like a query, other text
// (typically JSON) with the string values of known secret members masked.
std::string RedactFormBody(std::string_view body);

}  // namespace brivel::logging
