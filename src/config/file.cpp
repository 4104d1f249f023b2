#include "config/file.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/yaml.h>

#include "config/values.hpp"
#include "platform/core/duration.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"

namespace brivel::config {

namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Quote;

// The YAML file as decoded: every leaf is optional so that an absent key and
// a present one are told apart; durations stay texts until ApplyFile.
struct FileConfig {
  struct Server {
    std::optional<std::string> listen;
    std::optional<bool> open_browser;
  };
  struct Database {
    std::optional<std::string> path;
  };
  struct LogFile {
    std::optional<bool> enabled;
    std::optional<std::string> path;
    std::optional<std::int64_t> max_size_mb;
    std::optional<std::int64_t> max_backups;
    std::optional<std::int64_t> max_age_days;
  };
  struct Log {
    std::optional<std::string> level;
    std::optional<std::string> format;
    std::optional<std::string> access_file;
    std::optional<LogFile> file;
  };
  struct Security {
    std::optional<std::string> session_duration;
    std::optional<bool> cookie_secure;
    std::optional<std::vector<std::string>> trusted_proxy_cidrs;
  };
  struct Scheduler {
    std::optional<std::string> interval;
    std::optional<std::int64_t> concurrency;
  };
  struct SafeDelete {
    std::optional<std::string> grace_period;
  };
  struct Updates {
    std::optional<bool> enabled;
    std::optional<std::string> channel;
    std::optional<std::string> feed_url;
    std::optional<std::string> interval;
    std::optional<std::string> startup_delay;
  };

  struct Providers {
    // Type key -> API base URL; entries with an empty value are left out.
    std::optional<std::map<std::string, std::string>> endpoints;
  };

  struct SourceEndpoints {
    std::optional<std::string> tailscale;
  };
  struct Sources {
    std::optional<SourceEndpoints> endpoints;
  };

  Server server;
  Database database;
  Log log;
  Security security;
  Scheduler scheduler;
  SafeDelete safe_delete;
  Updates updates;
  Providers providers;
  Sources sources;
};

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

using F = FileConfig;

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

FieldTable SourceEndpointsFields(F::SourceEndpoints& e) {
  return {{"tailscale", Text(e.tailscale, "sources.endpoints.tailscale")}};
}

FieldTable SourcesFields(F::Sources& s) {
  return {{"endpoints", Section(s.endpoints, "sources.endpoints", &SourceEndpointsFields)}};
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
      {"sources", Section(file.sources, "sources", &SourcesFields)},
  };
  return DecodeMapping(root, "", top);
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

Status ApplyFile(Config& cfg, const FileConfig& file) {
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
  if (file.sources.endpoints && file.sources.endpoints->tailscale) {
    cfg.tailscale_endpoint = *file.sources.endpoints->tailscale;
  }
  return Ok();
}

}  // namespace

Result<std::optional<std::string>> ReadFile(std::string_view path, bool explicit_file) {
  if (platform::TrimSpace(path).empty()) return Fail("configuration file path must not be empty");
  Result<std::string> text = platform::ReadFileLimited(path, kMaxFileBytes);
  if (!text) {
    if (!explicit_file && text.error().Is(platform::ErrNotExist())) {
      return std::optional<std::string>();
    }
    return Fail(text.error().Wrap("read configuration file"));
  }
  return std::optional<std::string>(std::move(*text));
}

Status DecodeFile(std::string_view yaml_text, Config& config) {
  const std::string content(yaml_text);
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

  FileConfig file;
  try {
    if (Status s = DecodeFileConfig(root, file); !s) {
      return Fail(s.error().Wrap("decode configuration file"));
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what()).Wrap("decode configuration file"));
  }
  if (documents > 1) return Fail("configuration file must contain one YAML document");

  Config applied = config;
  if (Status s = ApplyFile(applied, file); !s) return s;
  config = std::move(applied);
  return Ok();
}

std::string DefaultFileContent(const Config& d) {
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

Status WriteDefaultFile(const std::string& path, const Config& defaults) {
  if (Status s = platform::MakeDirectories(platform::DirName(path), 0750); !s) {
    return Fail(s.error().Wrap("create configuration directory"));
  }
  // An existing file (another start wrote it in between) is left alone.
  auto published = platform::PublishFile(path, DefaultFileContent(defaults), {.mode = 0600});
  if (!published) return Fail(published.error().Wrap("create default configuration file"));
  return Ok();
}

}  // namespace brivel::config
