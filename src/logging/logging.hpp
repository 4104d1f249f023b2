// The application and access loggers, and the outgoing-HTTP debug transport.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/log/log.hpp"

namespace brivel::logging {

using platform::Logger;
using platform::Result;
using platform::Status;

struct Options {
  std::string level;
  std::string format;  // "text" (or empty) or "json"; not used by the access logger
  bool file_enabled = true;
  std::string file_path;
  std::int64_t max_size_mb = 50;
  std::int64_t max_backups = 7;
  std::int64_t max_age_days = 28;
};

// The application logger: standard error (text or JSON) and, when the file is
// enabled, a size-rotated JSON file. `clock` stamps records and names backups.
Result<Logger> New(const Options& options, const platform::Clock& clock);

// The access logger: JSON to its own rotated file; no logger (and no error)
// when the file is disabled.
Result<std::optional<Logger>> NewAccessLogger(const Options& options, const platform::Clock& clock);

// Closes the logger's files; a logger without files closes nothing.
Status Close(const Logger& logger);

// Parses "debug", "info", "warn", "error" after trimming and lowering.
Result<platform::LogLevel> ParseLevel(std::string_view text);

// Logs outgoing requests and responses at DEBUG (secrets redacted); does no
// work at all unless DEBUG is enabled.
std::shared_ptr<platform::HttpClient> NewDebugRoundTripper(
    std::shared_ptr<platform::HttpClient> base, Logger logger);

}  // namespace brivel::logging
