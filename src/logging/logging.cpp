/*
 * Turns an Options value into a Logger on top of a chain of handlers. The level and format texts
 * are parsed first, and a bad one ends the build with an error before a file writer is created.
 * The console chain is redaction in front of a text or JSON handler; the file chain adds a closer
 * that holds the rotating writer, and a fan-out joins the two when the file is enabled. Close
 * travels down the same chain to reach the writer.
 */
#include "logging/logging.hpp"

#include <limits>

#include <fmt/format.h>

#include "logging/handlers.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"

namespace brivel::logging {

namespace {

constexpr std::int64_t kBytesPerMiB = 1024 * 1024;

std::string TrimLower(std::string_view text) {
  return platform::ToLowerAscii(platform::TrimSpace(text));
}

// Saturates instead of overflowing: 50 gives 52428800, while anything above 8796093022207 gives
// the largest 64-bit value. Zero stays zero, which RotatingFileWriter::Create refuses.
std::int64_t MiBToBytes(std::int64_t mib) {
  if (mib > std::numeric_limits<std::int64_t>::max() / kBytesPerMiB) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return mib * kBytesPerMiB;
}

// JSON to a rotated file: JSON handler -> redaction -> closer.
Result<std::shared_ptr<platform::LogHandler>> FileSide(const Options& options, int level,
                                                       const platform::Clock& clock) {
  auto writer = RotatingFileWriter::Create(options.file_path, MiBToBytes(options.max_size_mb),
                                           options.max_backups, options.max_age_days, clock);
  if (!writer) return platform::Fail(writer.error());
  // Redaction sits in front of the JSON handler so that it sees keys and values before they become
  // text. The writer is handed over twice, as the JSON sink and as the thing to close.
  return NewRotatingCloserHandler(NewRedactionHandler(platform::NewJsonLogHandler(*writer, level)),
                                  *writer);
}

}  // namespace

Result<platform::LogLevel> ParseLevel(std::string_view text) {
  const std::string level = TrimLower(text);
  if (level == "debug") return platform::LogLevel::Debug;
  if (level == "info") return platform::LogLevel::Info;
  if (level == "warn") return platform::LogLevel::Warn;
  if (level == "error") return platform::LogLevel::Error;
  // The message quotes the text as given, before trimming and lowering.
  return platform::Fail(fmt::format("invalid log level {}", platform::Quote(text)));
}

Result<Logger> NewWithConsole(const Options& options, std::shared_ptr<platform::Writer> console,
                              const platform::Clock& clock) {
  auto parsed = ParseLevel(options.level);
  if (!parsed) return platform::Fail(parsed.error());
  const int level = static_cast<int>(*parsed);

  std::shared_ptr<platform::LogHandler> console_side;
  const std::string format = TrimLower(options.format);
  if (format.empty() || format == "text") {
    console_side = NewConsoleHandler(std::move(console), level);
  } else if (format == "json") {
    console_side = platform::NewJsonLogHandler(std::move(console), level);
  } else {
    return platform::Fail(fmt::format("invalid log format {}", platform::Quote(options.format)));
  }
  // Applied after the format is chosen, so text and JSON output are redacted alike.
  console_side = NewRedactionHandler(std::move(console_side));

  if (!options.file_enabled) return Logger(std::move(console_side), clock);
  auto file_side = FileSide(options, level, clock);
  if (!file_side) return platform::Fail(file_side.error());
  return Logger(NewFanOutHandler({std::move(console_side), std::move(*file_side)}), clock);
}

Result<Logger> New(const Options& options, const platform::Clock& clock) {
  return NewWithConsole(options, platform::StderrWriter(), clock);
}

Result<std::optional<Logger>> NewAccessLogger(const Options& options,
                                              const platform::Clock& clock) {
  // Checked before the level is parsed, so a bad level is not reported when the file is disabled.
  if (!options.file_enabled) return std::optional<Logger>();
  auto parsed = ParseLevel(options.level);
  if (!parsed) return platform::Fail(parsed.error());
  auto handler = FileSide(options, static_cast<int>(*parsed), clock);
  if (!handler) return platform::Fail(handler.error());
  return std::optional<Logger>(Logger(std::move(*handler), clock));
}

Status Close(const Logger& logger) {
  if (!logger.Handler()) return platform::Ok();
  return logger.Handler()->Close();
}

}  // namespace brivel::logging
