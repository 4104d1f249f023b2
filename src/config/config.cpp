#include "config/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/yaml.h>

#include "config/config_internal.hpp"
#include "platform/core/duration.hpp"
#include "platform/encoding/netaddr.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/url.hpp"

namespace brivel::config {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Quote;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kImplicitConfigFile = "config.yaml";

// ---------------------------------------------------------------------------
// Text helpers

using platform::ToLowerAscii;
using platform::TrimSpace;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "<op> <path>: <system message>", the way file-system failures read.
Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty()) text[0] = LowerAscii(text[0]);
  return Error(fmt::format("{} {}: {}", op, path, text));
}

// ---------------------------------------------------------------------------
// Number and boolean texts

enum class NumError { kNone, kSyntax, kRange };

struct ParsedInt {
  std::int64_t value = 0;
  NumError error = NumError::kNone;
};

// Underscores are accepted only between digits (or after a base prefix).
bool UnderscoreOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer. With `base_prefixes` the text may carry a 0x, 0o
// or 0b prefix, a leading 0 means octal and underscores may separate digits
// (the rules of a base-0 integer parse); otherwise only decimal digits.
ParsedInt ParseInt64(std::string_view s, bool base_prefixes) {
  if (s.empty()) return {0, NumError::kSyntax};
  const std::string_view whole = s;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, NumError::kSyntax};
  unsigned base = 10;
  if (base_prefixes && s[0] == '0') {
    if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_' && base_prefixes) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      d = static_cast<unsigned>(LowerAscii(c) - 'a') + 10;
    } else {
      return {0, NumError::kSyntax};
    }
    if (d >= base) return {0, NumError::kSyntax};
    if (n >= cutoff) return {0, NumError::kRange};
    n *= base;
    const std::uint64_t n1 = n + d;
    if (n1 < n) return {0, NumError::kRange};
    n = n1;
  }
  if (underscores && !UnderscoreOk(whole)) return {0, NumError::kSyntax};
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && n >= kLimit) return {0, NumError::kRange};
  if (negative && n > kLimit) return {0, NumError::kRange};
  if (negative) {
    return {n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n),
            NumError::kNone};
  }
  return {static_cast<std::int64_t>(n), NumError::kNone};
}

// The words a boolean setting accepts.
std::optional<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// YAML decoding

// Where a YAML node sits, for messages.
std::string Line(const YAML::Node& node) { return fmt::format("line {}", node.Mark().line + 1); }

std::string_view KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

constexpr std::string_view kPlainTag = "?";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

// A decoder for one key: it receives the key node (for its line) and the
// value node.
using FieldDecoder = std::function<Status(const YAML::Node& key, const YAML::Node& value)>;
using FieldTable = std::vector<std::pair<std::string_view, FieldDecoder>>;

std::string Join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Decodes a mapping whose keys must all be in `fields`; a key that is not
// there, or one that appears twice, is refused.
Status DecodeMapping(const YAML::Node& node, std::string_view path, const FieldTable& fields) {
  if (!node.IsMap()) {
    return Fail(fmt::format("{}: {}: expected a mapping, found {}", Line(node),
                            path.empty() ? std::string_view("document") : path, KindName(node)));
  }
  std::map<std::string, int, std::less<>> seen;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) {
      return Fail(fmt::format("{}: {}: mapping keys must be texts, found {}", Line(key),
                              path.empty() ? std::string_view("document") : path, KindName(key)));
    }
    const std::string& name = key.Scalar();
    const std::string full = Join(path, name);
    const int line = key.Mark().line + 1;
    if (auto [pos, inserted] = seen.emplace(name, line); !inserted) {
      return Fail(fmt::format("{}: key {} already defined at line {}", Line(key), Quote(full),
                              pos->second));
    }
    const FieldDecoder* decoder = nullptr;
    for (const auto& [field, fn] : fields) {
      if (field == name) decoder = &fn;
    }
    if (decoder == nullptr) {
      return Fail(fmt::format("{}: unknown key {}", Line(key), Quote(full)));
    }
    if (Status s = (*decoder)(key, value); !s) return s;
  }
  return Ok();
}

FieldDecoder Text(std::optional<std::string>& out, std::string full) {
  return [&out, full = std::move(full)](const YAML::Node& key, const YAML::Node& value) -> Status {
    if (value.IsNull()) return Ok();  // an empty value leaves the setting absent
    if (!value.IsScalar()) {
      return Fail(
          fmt::format("{}: {}: expected a text, found {}", Line(key), full, KindName(value)));
    }
    out = value.Scalar();
    return Ok();
  };
}

// Booleans and integers must be plain (unquoted) scalars or carry their own
// tag, so a quoted "true" is a text, not a boolean.
bool PlainOrTagged(const YAML::Node& value, std::string_view tag) {
  return value.Tag() == kPlainTag || value.Tag() == tag;
}

FieldDecoder Bool(std::optional<bool>& out, std::string full) {
  return [&out, full = std::move(full)](const YAML::Node& key, const YAML::Node& value) -> Status {
    if (value.IsNull()) return Ok();
    if (!value.IsScalar()) {
      return Fail(
          fmt::format("{}: {}: expected a boolean, found {}", Line(key), full, KindName(value)));
    }
    // yaml-cpp's own boolean words: true/false, yes/no, on/off, y/n in
    // lower, capitalised or upper case.
    bool parsed = false;
    if (!PlainOrTagged(value, kBoolTag) || !YAML::convert<bool>::decode(value, parsed)) {
      return Fail(fmt::format("{}: {}: cannot decode {} as a boolean", Line(key), full,
                              Quote(value.Scalar())));
    }
    out = parsed;
    return Ok();
  };
}

FieldDecoder Int(std::optional<std::int64_t>& out, std::string full) {
  return [&out, full = std::move(full)](const YAML::Node& key, const YAML::Node& value) -> Status {
    if (value.IsNull()) return Ok();
    if (!value.IsScalar()) {
      return Fail(
          fmt::format("{}: {}: expected an integer, found {}", Line(key), full, KindName(value)));
    }
    const ParsedInt parsed = ParseInt64(value.Scalar(), /*base_prefixes=*/false);
    if (!PlainOrTagged(value, kIntTag) || parsed.error == NumError::kSyntax) {
      return Fail(fmt::format("{}: {}: cannot decode {} as an integer", Line(key), full,
                              Quote(value.Scalar())));
    }
    if (parsed.error == NumError::kRange) {
      return Fail(
          fmt::format("{}: {}: integer {} out of range", Line(key), full, Quote(value.Scalar())));
    }
    out = parsed.value;
    return Ok();
  };
}

FieldDecoder TextList(std::optional<std::vector<std::string>>& out, std::string full) {
  return [&out, full = std::move(full)](const YAML::Node& key, const YAML::Node& value) -> Status {
    if (value.IsNull()) return Ok();
    if (!value.IsSequence()) {
      return Fail(fmt::format("{}: {}: expected a sequence of texts, found {}", Line(key), full,
                              KindName(value)));
    }
    std::vector<std::string> items;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const YAML::Node item = *it;
      if (item.IsNull()) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        items.push_back(item.Scalar());
      } else {
        return Fail(fmt::format("{}: {}: expected a text entry, found {}", Line(item), full,
                                KindName(item)));
      }
    }
    out = std::move(items);
    return Ok();
  };
}

// A mapping of texts to texts (keys are checked later, by Validate). A key
// given twice is refused; an empty value leaves its entry absent.
FieldDecoder TextMap(std::optional<std::map<std::string, std::string>>& out, std::string full) {
  return [&out, full = std::move(full)](const YAML::Node& key, const YAML::Node& value) -> Status {
    if (value.IsNull()) return Ok();
    if (!value.IsMap()) {
      return Fail(fmt::format("{}: {}: expected a mapping of texts, found {}", Line(key), full,
                              KindName(value)));
    }
    std::map<std::string, std::string> entries;
    std::map<std::string, int, std::less<>> seen;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const YAML::Node entry_key = it->first;
      const YAML::Node entry_value = it->second;
      if (!entry_key.IsScalar()) {
        return Fail(fmt::format("{}: {}: mapping keys must be texts, found {}", Line(entry_key),
                                full, KindName(entry_key)));
      }
      const std::string& name = entry_key.Scalar();
      if (auto [pos, inserted] = seen.emplace(name, entry_key.Mark().line + 1); !inserted) {
        return Fail(fmt::format("{}: key {} already defined at line {}", Line(entry_key),
                                Quote(Join(full, name)), pos->second));
      }
      if (entry_value.IsNull()) continue;
      if (!entry_value.IsScalar()) {
        return Fail(fmt::format("{}: {}: expected a text, found {}", Line(entry_key),
                                Join(full, name), KindName(entry_value)));
      }
      entries[name] = entry_value.Scalar();
    }
    out = std::move(entries);
    return Ok();
  };
}

template <typename T>
using SectionFields = FieldTable (*)(T&);

// A nested mapping; an empty value leaves it absent.
template <typename T>
FieldDecoder Section(std::optional<T>& out, std::string full, SectionFields<T> fields) {
  return
      [&out, full = std::move(full), fields](const YAML::Node&, const YAML::Node& value) -> Status {
        if (value.IsNull()) return Ok();
        T decoded;
        if (Status s = DecodeMapping(value, full, fields(decoded)); !s) return s;
        out = std::move(decoded);
        return Ok();
      };
}

// A top-level mapping that is always there in the decoded form.
template <typename T>
FieldDecoder Section(T& out, std::string full, SectionFields<T> fields) {
  return
      [&out, full = std::move(full), fields](const YAML::Node&, const YAML::Node& value) -> Status {
        if (value.IsNull()) return Ok();
        return DecodeMapping(value, full, fields(out));
      };
}

using F = detail::fileConfig;

FieldTable ServerFields(F::Server& s) {
  return {
      {"listen", Text(s.listen, "server.listen")},
      {"open_browser", Bool(s.open_browser, "server.open_browser")},
  };
}

FieldTable DatabaseFields(F::Database& d) { return {{"path", Text(d.path, "database.path")}}; }

FieldTable LogFileFields(F::LogFile& f) {
  return {
      {"enabled", Bool(f.enabled, "log.file.enabled")},
      {"path", Text(f.path, "log.file.path")},
      {"max_size_mb", Int(f.max_size_mb, "log.file.max_size_mb")},
      {"max_backups", Int(f.max_backups, "log.file.max_backups")},
      {"max_age_days", Int(f.max_age_days, "log.file.max_age_days")},
  };
}

FieldTable LogFields(F::Log& l) {
  return {
      {"level", Text(l.level, "log.level")},
      {"format", Text(l.format, "log.format")},
      {"access_file", Text(l.access_file, "log.access_file")},
      {"file", Section(l.file, "log.file", &LogFileFields)},
  };
}

FieldTable SecurityFields(F::Security& s) {
  return {
      {"session_duration", Text(s.session_duration, "security.session_duration")},
      {"cookie_secure", Bool(s.cookie_secure, "security.cookie_secure")},
      {"trusted_proxy_cidrs", TextList(s.trusted_proxy_cidrs, "security.trusted_proxy_cidrs")},
  };
}

FieldTable SchedulerFields(F::Scheduler& s) {
  return {
      {"interval", Text(s.interval, "scheduler.interval")},
      {"concurrency", Int(s.concurrency, "scheduler.concurrency")},
  };
}

FieldTable SafeDeleteFields(F::SafeDelete& s) {
  return {{"grace_period", Text(s.grace_period, "safe_delete.grace_period")}};
}

FieldTable UpdatesFields(F::Updates& u) {
  return {
      {"enabled", Bool(u.enabled, "updates.enabled")},
      {"channel", Text(u.channel, "updates.channel")},
      {"feed_url", Text(u.feed_url, "updates.feed_url")},
      {"interval", Text(u.interval, "updates.interval")},
      {"startup_delay", Text(u.startup_delay, "updates.startup_delay")},
  };
}

FieldTable ProvidersFields(F::Providers& p) {
  return {{"endpoints", TextMap(p.endpoints, "providers.endpoints")}};
}

Status DecodeFileConfig(const YAML::Node& root, F& file) {
  if (root.IsNull()) return Ok();  // a document without content sets nothing
  const FieldTable top = {
      {"server", Section(file.server, "server", &ServerFields)},
      {"database", Section(file.database, "database", &DatabaseFields)},
      {"log", Section(file.log, "log", &LogFields)},
      {"security", Section(file.security, "security", &SecurityFields)},
      {"scheduler", Section(file.scheduler, "scheduler", &SchedulerFields)},
      {"safe_delete", Section(file.safe_delete, "safe_delete", &SafeDeleteFields)},
      {"updates", Section(file.updates, "updates", &UpdatesFields)},
      {"providers", Section(file.providers, "providers", &ProvidersFields)},
  };
  return DecodeMapping(root, "", top);
}

// ---------------------------------------------------------------------------
// Files

enum class ReadOutcome { kRead, kNotFound };

// Reads a whole file; ENOENT on open is reported apart so that the caller can
// treat a missing implicit file as absent.
Result<ReadOutcome> ReadWholeFile(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return ReadOutcome::kNotFound;
    return Fail(PathError("open", path, err));
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::kRead;
}

// The directory part of a path, as Go's filepath.Dir gives it.
std::string DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  return detail::cleanPath(dir);
}

// Creates `dir` and every missing parent with the given permission bits.
Status MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  std::size_t parent_end = end;
  while (parent_end > 0 && dir[parent_end - 1] != '/') --parent_end;
  while (parent_end > 0 && dir[parent_end - 1] == '/') --parent_end;
  if (parent_end > 0) {
    if (Status s = MakeDirectories(dir.substr(0, parent_end), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have created it in between.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir, err));
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Command-line options

enum class OptionKind { kText, kBool, kDuration, kInt };

struct OptionSpec {
  std::string_view name;
  OptionKind kind;
  std::string_view help;
  std::string detail::commandLineConfig::*text = nullptr;
  bool detail::commandLineConfig::*boolean = nullptr;
  Duration detail::commandLineConfig::*duration = nullptr;
  std::int64_t detail::commandLineConfig::*integer = nullptr;
};

using C = detail::commandLineConfig;

const OptionSpec kOptions[] = {
    {"config", OptionKind::kText, "path to configuration file", &C::config},
    {"listen", OptionKind::kText, "HTTP listen address", &C::listen},
    {"open-browser", OptionKind::kBool, "open the web UI in the default browser on startup",
     nullptr, &C::open_browser},
    {"database", OptionKind::kText, "SQLite database path", &C::database},
    {"log-level", OptionKind::kText, "log level", &C::log_level},
    {"log-format", OptionKind::kText, "log format (text or json)", &C::log_format},
    {"session-duration", OptionKind::kDuration, "session duration", nullptr, nullptr,
     &C::session_duration},
    {"cookie-secure", OptionKind::kBool, "require secure session cookies", nullptr,
     &C::cookie_secure},
    {"trusted-proxy-cidrs", OptionKind::kText, "comma-separated trusted proxy CIDRs",
     &C::trusted_proxy_cidrs},
    {"scheduler-interval", OptionKind::kDuration,
     "source synchronization and reconciliation interval", nullptr, nullptr,
     &C::scheduler_interval},
    {"scheduler-concurrency", OptionKind::kInt, "maximum concurrent source synchronizations",
     nullptr, nullptr, nullptr, &C::scheduler_concurrency},
    {"safe-delete-grace-period", OptionKind::kDuration,
     "minimum stale duration before DNS deletion", nullptr, nullptr, &C::safe_delete_grace_period},
};

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Sets a non-boolean option from its text; the error is the parser's short
// reason ("parse error", "value out of range").
std::optional<std::string> SetOption(const OptionSpec& option, std::string_view value, C& out) {
  switch (option.kind) {
    case OptionKind::kText:
      out.*option.text = std::string(value);
      return std::nullopt;
    case OptionKind::kDuration: {
      Result<Duration> d = platform::ParseDuration(value);
      if (!d) return "parse error";
      out.*option.duration = *d;
      return std::nullopt;
    }
    case OptionKind::kInt: {
      const ParsedInt parsed = ParseInt64(value, /*base_prefixes=*/true);
      if (parsed.error == NumError::kSyntax) return "parse error";
      if (parsed.error == NumError::kRange) return "value out of range";
      out.*option.integer = parsed.value;
      return std::nullopt;
    }
    case OptionKind::kBool:
      break;
  }
  return "parse error";
}

Error ParserError(std::string message) {
  return Error(std::move(message)).Wrap("parse command line");
}

// ---------------------------------------------------------------------------
// YAML documents

// Takes the parse events of one document and keeps only where it starts.
class DocumentStartProbe final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  [[nodiscard]] const YAML::Mark& start() const { return start_; }

 private:
  YAML::Mark start_;
};

// The most documents CountDocuments asks the parser for: the first one, a
// second one (perhaps no more than a "---" line) that makes the file
// invalid, a third, and one more to tell whether that third one is stuck.
constexpr int kMaxProbedDocuments = 4;

// Counts the YAML documents of `content`, asking the parser for no more
// than kMaxProbedDocuments of them. A document that begins with a token no
// node can start with (a stray ",") is reported by the parser without
// consuming any input, so the next document is that same one again, without
// end; it is a syntax error here. Parser failures are thrown as yaml-cpp
// throws them.
Result<int> CountDocuments(const std::string& content) {
  std::istringstream input(content);
  YAML::Parser parser(input);
  std::optional<YAML::Mark> previous;
  int count = 0;
  for (int i = 0; i < kMaxProbedDocuments; ++i) {
    DocumentStartProbe probe;
    if (!parser.HandleNextDocument(probe)) break;
    const YAML::Mark& start = probe.start();
    if (previous && start.pos == previous->pos) {
      // The position counts bytes of the stream after a UTF-8 byte order
      // mark; the offending character is named only when the text is UTF-8
      // (no NUL bytes, which UTF-16 and UTF-32 have) and it is printable.
      std::string what = "content";
      std::string_view text = content;
      if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
      if (start.pos >= 0 && static_cast<std::size_t>(start.pos) < text.size() &&
          text.find('\0') == std::string_view::npos) {
        const char c = text[static_cast<std::size_t>(start.pos)];
        if (c > ' ' && c < 0x7f) what = fmt::format("'{}'", c);
      }
      return Fail(fmt::format("line {}: unexpected {}", start.line + 1, what));
    }
    previous = start;
    ++count;
  }
  return count;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public surface

std::string ProviderEndpointVariable(std::string_view type_key) {
  std::string name = "BRIVEL_PROVIDER_ENDPOINT_";
  for (const char c : type_key) {
    name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return name;
}

EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str()); value != nullptr) return std::string(value);
    return std::nullopt;
  };
}

Config Defaults() {
  Config cfg;
  cfg.config_file = std::string(kImplicitConfigFile);
  cfg.listen = "127.0.0.1:8080";
  cfg.open_browser = true;
  cfg.database_path = "data/brivel.db";
  cfg.log_level = "info";
  cfg.log_format = "text";
  cfg.log_file_enabled = true;
  cfg.log_file_path = "data/logs/brivel.log";
  cfg.log_file_max_size_mb = 50;
  cfg.log_file_max_backups = 7;
  cfg.log_file_max_age_days = 28;
  cfg.access_log_file = "data/logs/brivel-access.log";
  cfg.session_duration = 90min;
  cfg.cookie_secure = true;
  cfg.trusted_proxy_cidrs = {};
  cfg.scheduler_interval = 5min;
  cfg.scheduler_concurrency = 4;
  cfg.safe_delete_grace_period = 168h;
  cfg.update_enabled = false;
  cfg.update_channel = "stable";
  cfg.update_feed_url = std::string(kDefaultUpdateFeedUrl);
  cfg.update_interval = 24h;
  cfg.update_startup_delay = 2min;
  return cfg;
}

Result<Config> Load(const std::vector<std::string>& args, const EnvLookup& env) {
  Result<detail::commandLineConfig> cli = detail::parseCommandLine(args);
  if (!cli) return Fail(cli.error());

  std::string path;
  bool explicit_file = false;
  std::optional<std::string> from_env;
  if (cli->Has("config")) {
    path = cli->config;
    explicit_file = true;
  } else if (env && (from_env = env("BRIVEL_CONFIG_FILE"))) {
    path = *from_env;
    explicit_file = true;
  } else {
    path = std::string(kImplicitConfigFile);
  }

  Result<std::optional<detail::fileConfig>> file = detail::loadFile(path, explicit_file);
  if (!file) return Fail(file.error());

  Config cfg = Defaults();
  cfg.config_file = path;

  if (!file->has_value()) {
    if (Status s = detail::writeDefaultFile(path, cfg); !s) return Fail(s.error());
  } else if (Status s = detail::applyFile(cfg, **file); !s) {
    return Fail(s.error());
  }
  if (Status s = detail::applyEnvironment(cfg, env); !s) return Fail(s.error());
  detail::applyCommandLine(cfg, *cli);
  detail::normalizeUpdateConfig(cfg);

  if (Status s = cfg.Validate(); !s) return Fail(s.error());
  return cfg;
}

Status Config::Validate() const {
  if (Status s = detail::validateListenAddress(listen); !s) return s;
  if (TrimSpace(database_path).empty()) return Fail("database path must not be empty");
  if (session_duration <= Duration::zero()) return Fail("session duration must be positive");
  if (scheduler_interval <= Duration::zero()) return Fail("scheduler interval must be positive");
  if (scheduler_concurrency <= 0) return Fail("scheduler concurrency must be positive");
  if (safe_delete_grace_period <= Duration::zero()) {
    return Fail("safe delete grace period must be positive");
  }

  if (update_enabled) {
    const std::string channel = ToLowerAscii(TrimSpace(update_channel));
    if (channel != "stable" && channel != "beta") {
      return Fail(fmt::format("invalid update channel {}", Quote(channel)));
    }
    const Result<platform::Url> feed = platform::ParseUrl(TrimSpace(update_feed_url));
    if (!feed || ToLowerAscii(feed->scheme) != "https" || feed->host.empty() ||
        feed->user_info.has_value() || !feed->fragment.empty()) {
      return Fail("update feed_url must be an absolute HTTPS URL without credentials or fragments");
    }
    if (update_interval < 1h || update_interval > 168h) {
      return Fail("update interval must be between 1h and 168h");
    }
    if (update_startup_delay < Duration::zero() || update_startup_delay > 1h) {
      return Fail("update startup_delay must be between 0 and 1h");
    }
  }

  const std::string level = ToLowerAscii(TrimSpace(log_level));
  if (level != "debug" && level != "info" && level != "warn" && level != "error") {
    return Fail(fmt::format("invalid log level {}", Quote(log_level)));
  }
  const std::string format = ToLowerAscii(TrimSpace(log_format));
  if (format != "json" && format != "text") {
    return Fail(fmt::format("invalid log format {}", Quote(log_format)));
  }

  if (log_file_enabled) {
    if (TrimSpace(log_file_path).empty()) {
      return Fail("log file path must not be empty when the log file is enabled");
    }
    if (log_file_max_size_mb <= 0) return Fail("log file max_size_mb must be positive");
    if (log_file_max_backups <= 0) return Fail("log file max_backups must be positive");
    if (log_file_max_age_days <= 0) return Fail("log file max_age_days must be positive");
    if (TrimSpace(access_log_file).empty()) {
      return Fail("log access_file path must not be empty when the log file is enabled");
    }
    if (detail::cleanPath(access_log_file) == detail::cleanPath(log_file_path)) {
      return Fail("log access_file path must differ from the application log file path");
    }
  }
  return detail::validateProviderEndpoints(provider_endpoints);
}

// ---------------------------------------------------------------------------
// Steps

namespace detail {

Result<commandLineConfig> parseCommandLine(const std::vector<std::string>& args) {
  commandLineConfig out;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ("-" included)
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(ParserError(fmt::format("bad flag syntax: {}", arg)));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionSpec* option = FindOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") return Fail(ParserError("flag: help requested"));
      return Fail(ParserError(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (option->kind == OptionKind::kBool) {
      bool parsed = true;
      if (has_value) {
        const std::optional<bool> word = ParseBoolWord(value);
        if (!word) {
          return Fail(ParserError(
              fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name)));
        }
        parsed = *word;
      }
      out.*option->boolean = parsed;
    } else {
      if (!has_value && i < args.size()) {
        value = args[i];
        has_value = true;
        ++i;
      }
      if (!has_value) {
        return Fail(ParserError(fmt::format("flag needs an argument: -{}", name)));
      }
      if (std::optional<std::string> reason = SetOption(*option, value, out)) {
        return Fail(ParserError(
            fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, *reason)));
      }
    }
    out.given.emplace(option->name);
  }
  if (i < args.size()) {
    return Fail(fmt::format("unexpected command line argument {}", Quote(args[i])));
  }
  return out;
}

Result<std::optional<fileConfig>> loadFile(std::string_view path, bool explicit_file) {
  if (TrimSpace(path).empty()) return Fail("configuration file path must not be empty");

  std::string content;
  Result<ReadOutcome> read = ReadWholeFile(std::string(path), content);
  if (!read) return Fail(read.error().Wrap("read configuration file"));
  if (*read == ReadOutcome::kNotFound) {
    if (!explicit_file) return std::optional<fileConfig>();
    return Fail(PathError("open", path, ENOENT).Wrap("read configuration file"));
  }

  // yaml-cpp's LoadAll never ends on a document that starts with ",", so the
  // documents are counted with a bounded number of parser steps and only
  // the first one is built.
  int documents = 0;
  YAML::Node root;
  try {
    Result<int> counted = CountDocuments(content);
    if (!counted) return Fail(counted.error().Wrap("decode configuration file"));
    documents = *counted;
    if (documents > 0) root = YAML::Load(content);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()).Wrap("decode configuration file"));
  }
  if (documents == 0) return Fail(Error("EOF").Wrap("decode configuration file"));

  fileConfig file;
  try {
    if (Status s = DecodeFileConfig(root, file); !s) {
      return Fail(s.error().Wrap("decode configuration file"));
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what()).Wrap("decode configuration file"));
  }
  if (documents > 1) return Fail("configuration file must contain one YAML document");
  return std::optional<fileConfig>(std::move(file));
}

std::string defaultFileContent(const Config& d) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  using platform::FormatDuration;
  std::string out;
  out += "server:\n";
  out += fmt::format("  listen: {}\n", d.listen);
  out += fmt::format("  open_browser: {}\n", b(d.open_browser));
  out += "database:\n";
  out += fmt::format("  path: {}\n", d.database_path);
  out += "log:\n";
  out += fmt::format("  level: {}\n", d.log_level);
  out += fmt::format("  format: {}\n", d.log_format);
  out += fmt::format("  access_file: {}\n", d.access_log_file);
  out += "  file:\n";
  out += fmt::format("    enabled: {}\n", b(d.log_file_enabled));
  out += fmt::format("    path: {}\n", d.log_file_path);
  out += fmt::format("    max_size_mb: {}\n", d.log_file_max_size_mb);
  out += fmt::format("    max_backups: {}\n", d.log_file_max_backups);
  out += fmt::format("    max_age_days: {}\n", d.log_file_max_age_days);
  out += "security:\n";
  out += fmt::format("  session_duration: {}\n", FormatDuration(d.session_duration));
  out += fmt::format("  cookie_secure: {}\n", b(d.cookie_secure));
  out += "  trusted_proxy_cidrs: []\n";
  out += "scheduler:\n";
  out += fmt::format("  interval: {}\n", FormatDuration(d.scheduler_interval));
  out += fmt::format("  concurrency: {}\n", d.scheduler_concurrency);
  out += "safe_delete:\n";
  out += fmt::format("  grace_period: {}\n", FormatDuration(d.safe_delete_grace_period));
  out += "updates:\n";
  out += fmt::format("  enabled: {}\n", b(d.update_enabled));
  out += fmt::format("  channel: {}\n", d.update_channel);
  out += fmt::format("  feed_url: {}\n", d.update_feed_url);
  out += fmt::format("  interval: {}\n", FormatDuration(d.update_interval));
  out += fmt::format("  startup_delay: {}\n", FormatDuration(d.update_startup_delay));
  return out;
}

Status writeDefaultFile(const std::string& path, const Config& defaults) {
  const std::string dir = DirName(path);
  if (!dir.empty() && dir != ".") {
    if (Status s = MakeDirectories(dir, 0750); !s) {
      return Fail(s.error().Wrap("create configuration directory"));
    }
  }

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return Ok();  // another start wrote it in between
    return Fail(PathError("open", path, err).Wrap("create default configuration file"));
  }

  const std::string content = defaultFileContent(defaults);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      // A cut-off file would be read as a configuration on the next start
      // (a value cut mid-way still parses); remove it so that start writes
      // a complete one. The file is ours: it was created exclusively above.
      ::unlink(path.c_str());
      return Fail(PathError("write", path, err).Wrap("write default configuration file"));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(PathError("close", path, err).Wrap("close default configuration file"));
  }
  return Ok();
}

Status applyFile(Config& cfg, const fileConfig& file) {
  const auto duration = [](Duration& out, const std::optional<std::string>& text,
                           std::string_view key) -> Status {
    if (!text) return Ok();
    Result<Duration> parsed = platform::ParseDuration(*text);
    if (!parsed) return Fail(parsed.error().Wrap(fmt::format("parse {}", key)));
    out = *parsed;
    return Ok();
  };

  if (file.server.listen) cfg.listen = *file.server.listen;
  if (file.server.open_browser) cfg.open_browser = *file.server.open_browser;
  if (file.database.path) cfg.database_path = *file.database.path;
  if (file.log.level) cfg.log_level = *file.log.level;
  if (file.log.format) cfg.log_format = *file.log.format;
  if (const auto& f = file.log.file) {
    if (f->enabled) cfg.log_file_enabled = *f->enabled;
    if (f->path) cfg.log_file_path = *f->path;
    if (f->max_size_mb) cfg.log_file_max_size_mb = *f->max_size_mb;
    if (f->max_backups) cfg.log_file_max_backups = *f->max_backups;
    if (f->max_age_days) cfg.log_file_max_age_days = *f->max_age_days;
  }
  if (file.log.access_file) cfg.access_log_file = *file.log.access_file;
  if (Status s = duration(cfg.session_duration, file.security.session_duration,
                          "security.session_duration");
      !s) {
    return s;
  }
  if (file.security.cookie_secure) cfg.cookie_secure = *file.security.cookie_secure;
  if (file.security.trusted_proxy_cidrs) {
    cfg.trusted_proxy_cidrs = *file.security.trusted_proxy_cidrs;
  }
  if (Status s = duration(cfg.scheduler_interval, file.scheduler.interval, "scheduler.interval");
      !s) {
    return s;
  }
  if (file.scheduler.concurrency) cfg.scheduler_concurrency = *file.scheduler.concurrency;
  if (Status s = duration(cfg.safe_delete_grace_period, file.safe_delete.grace_period,
                          "safe_delete.grace_period");
      !s) {
    return s;
  }
  if (file.updates.enabled) cfg.update_enabled = *file.updates.enabled;
  if (file.updates.channel) cfg.update_channel = *file.updates.channel;
  if (file.updates.feed_url) cfg.update_feed_url = *file.updates.feed_url;
  if (Status s = duration(cfg.update_interval, file.updates.interval, "updates.interval"); !s) {
    return s;
  }
  if (Status s =
          duration(cfg.update_startup_delay, file.updates.startup_delay, "updates.startup_delay");
      !s) {
    return s;
  }
  if (file.providers.endpoints) {
    for (const auto& [type, url] : *file.providers.endpoints) cfg.provider_endpoints[type] = url;
  }
  return Ok();
}

Status applyEnvironment(Config& cfg, const EnvLookup& env) {
  if (!env) return Ok();

  const auto text = [&](std::string_view name, std::string& out) {
    if (std::optional<std::string> v = env(name)) out = std::move(*v);
  };
  const auto boolean = [&](std::string_view name, bool& out) -> Status {
    const std::optional<std::string> v = env(name);
    if (!v) return Ok();
    const std::optional<bool> parsed = ParseBoolWord(*v);
    if (!parsed) {
      return Fail(Error(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(*v)))
                      .Wrap(fmt::format("parse {}", name)));
    }
    out = *parsed;
    return Ok();
  };
  const auto integer = [&](std::string_view name, std::int64_t& out) -> Status {
    const std::optional<std::string> v = env(name);
    if (!v) return Ok();
    const ParsedInt parsed = ParseInt64(*v, /*base_prefixes=*/false);
    if (parsed.error != NumError::kNone) {
      const std::string_view reason =
          parsed.error == NumError::kRange ? "value out of range" : "invalid syntax";
      return Fail(Error(fmt::format("strconv.Atoi: parsing {}: {}", Quote(*v), reason))
                      .Wrap(fmt::format("parse {}", name)));
    }
    out = parsed.value;
    return Ok();
  };
  const auto duration = [&](std::string_view name, Duration& out) -> Status {
    const std::optional<std::string> v = env(name);
    if (!v) return Ok();
    Result<Duration> parsed = platform::ParseDuration(*v);
    if (!parsed) return Fail(parsed.error().Wrap(fmt::format("parse {}", name)));
    out = *parsed;
    return Ok();
  };

  text("BRIVEL_LISTEN_ADDR", cfg.listen);
  if (Status s = boolean("BRIVEL_OPEN_BROWSER", cfg.open_browser); !s) return s;
  text("BRIVEL_DATABASE_PATH", cfg.database_path);
  text("BRIVEL_LOG_LEVEL", cfg.log_level);
  text("BRIVEL_LOG_FORMAT", cfg.log_format);
  if (std::optional<std::string> v = env("BRIVEL_LOG_FILE")) {
    cfg.log_file_path = std::move(*v);
    cfg.log_file_enabled = true;
  }
  if (std::optional<std::string> v = env("BRIVEL_ACCESS_LOG_FILE")) {
    cfg.access_log_file = std::move(*v);
    cfg.log_file_enabled = true;
  }
  if (Status s = duration("BRIVEL_SESSION_DURATION", cfg.session_duration); !s) return s;
  if (Status s = boolean("BRIVEL_COOKIE_SECURE", cfg.cookie_secure); !s) return s;
  if (std::optional<std::string> v = env("BRIVEL_TRUSTED_PROXY_CIDRS")) {
    cfg.trusted_proxy_cidrs = splitCIDRs(*v);
  }
  if (Status s = duration("BRIVEL_SCHEDULER_INTERVAL", cfg.scheduler_interval); !s) return s;
  if (Status s = integer("BRIVEL_SCHEDULER_CONCURRENCY", cfg.scheduler_concurrency); !s) return s;
  if (Status s = duration("BRIVEL_SAFE_DELETE_GRACE_PERIOD", cfg.safe_delete_grace_period); !s) {
    return s;
  }
  if (Status s = boolean("BRIVEL_UPDATE_CHECK_ENABLED", cfg.update_enabled); !s) return s;
  text("BRIVEL_UPDATE_CHANNEL", cfg.update_channel);
  text("BRIVEL_UPDATE_FEED_URL", cfg.update_feed_url);
  if (Status s = duration("BRIVEL_UPDATE_CHECK_INTERVAL", cfg.update_interval); !s) return s;
  if (Status s = duration("BRIVEL_UPDATE_STARTUP_DELAY", cfg.update_startup_delay); !s) return s;
  for (const std::string_view type : kProviderTypeKeys) {
    if (std::optional<std::string> v = env(ProviderEndpointVariable(type))) {
      cfg.provider_endpoints[std::string(type)] = std::move(*v);
    }
  }
  return Ok();
}

void applyCommandLine(Config& cfg, const commandLineConfig& cli) {
  if (cli.Has("listen")) cfg.listen = cli.listen;
  if (cli.Has("open-browser")) cfg.open_browser = cli.open_browser;
  if (cli.Has("database")) cfg.database_path = cli.database;
  if (cli.Has("log-level")) cfg.log_level = cli.log_level;
  if (cli.Has("log-format")) cfg.log_format = cli.log_format;
  if (cli.Has("session-duration")) cfg.session_duration = cli.session_duration;
  if (cli.Has("cookie-secure")) cfg.cookie_secure = cli.cookie_secure;
  if (cli.Has("trusted-proxy-cidrs")) cfg.trusted_proxy_cidrs = splitCIDRs(cli.trusted_proxy_cidrs);
  if (cli.Has("scheduler-interval")) cfg.scheduler_interval = cli.scheduler_interval;
  if (cli.Has("scheduler-concurrency")) cfg.scheduler_concurrency = cli.scheduler_concurrency;
  if (cli.Has("safe-delete-grace-period")) {
    cfg.safe_delete_grace_period = cli.safe_delete_grace_period;
  }
}

void normalizeUpdateConfig(Config& cfg) {
  cfg.update_channel = ToLowerAscii(TrimSpace(cfg.update_channel));
  cfg.update_feed_url = std::string(TrimSpace(cfg.update_feed_url));
}

std::vector<std::string> splitCIDRs(std::string_view text) {
  std::vector<std::string> out;
  if (TrimSpace(text).empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

Status validateListenAddress(std::string_view address) {
  Result<std::pair<std::string, std::string>> split = platform::SplitHostPort(address);
  if (!split) {
    return Fail(split.error().Wrap(fmt::format("invalid listen address {}", Quote(address))));
  }
  const auto& [host, port] = *split;
  if (host.empty()) {
    return Fail(fmt::format("invalid listen address {}: host must not be empty", Quote(address)));
  }
  bool valid = !port.empty() && port.size() <= 5;
  std::uint32_t number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!valid || number < 1 || number > 65535) {
    return Fail(
        fmt::format("invalid listen address {}: port must be between 1 and 65535", Quote(address)));
  }
  return Ok();
}

Status validateProviderEndpoints(const std::map<std::string, std::string>& endpoints) {
  for (const auto& [type, url] : endpoints) {
    if (std::find(kProviderTypeKeys.begin(), kProviderTypeKeys.end(), type) ==
        kProviderTypeKeys.end()) {
      return Fail(fmt::format("unknown provider type {} in providers.endpoints", Quote(type)));
    }
    // Provider requests carry credentials: they go over TLS, except to this
    // machine itself (a local gateway or a test double).
    const Result<platform::Url> parsed = platform::ParseUrl(url);
    bool valid = parsed.has_value() && !parsed->host.empty() && parsed->opaque.empty() &&
                 !parsed->user_info.has_value() && parsed->raw_query.empty() &&
                 !parsed->force_query && !parsed->has_fragment;
    if (valid && parsed->scheme != "https") {
      const std::string host = ToLowerAscii(parsed->host);
      const Result<platform::IpAddress> ip = platform::IpAddress::Parse(host);
      valid = parsed->scheme == "http" && (host == "localhost" || (ip && ip->IsLoopback()));
    }
    if (!valid) {
      return Fail(fmt::format(
          "provider endpoint for {} must be an absolute HTTPS URL without credentials, query or "
          "fragment",
          Quote(type)));
    }
  }
  return Ok();
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where a ".." may no longer backtrack past
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drop the separator that led to the removed name too.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace detail

}  // namespace brivel::config
