// Hiding secrets in log records, request URLs and request bodies.
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "apperror/apperror.hpp"
#include "logging/handlers.hpp"
#include "platform/core/strings.hpp"

namespace brivel::logging {

namespace {

using platform::Attr;
using platform::LogValue;

constexpr std::string_view kRedacted = "[REDACTED]";

// "apikey" is among them because request bodies that start with "apikey="
// are read as forms, and their key must not reach the log.
constexpr std::array<std::string_view, 11> kSecretWords = {
    "api_key",    "api_token", "token",          "password",  "secret", "authorization",
    "credential", "accesskey", "accessinstance", "signature", "apikey"};

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Attr RedactAttr(const Attr& attr) {
  if (IsSecretKey(attr.key)) return Attr{attr.key, LogValue(kRedacted)};
  if (attr.key == "error" && attr.value.kind() == LogValue::Kind::Error) {
    return Attr{attr.key, LogValue(apperror::DetailText(attr.value.AsError()))};
  }
  if (attr.value.kind() == LogValue::Kind::Group) {
    // Members are checked too, so that a secret cannot hide inside a group.
    std::vector<Attr> members;
    members.reserve(attr.value.AsGroup().size());
    for (const Attr& member : attr.value.AsGroup()) members.push_back(RedactAttr(member));
    return Attr{attr.key, LogValue::Group(std::move(members))};
  }
  return attr;
}

std::vector<Attr> RedactAttrs(const std::vector<Attr>& attrs) {
  std::vector<Attr> out;
  out.reserve(attrs.size());
  for (const Attr& attr : attrs) {
    if (!attr.key.empty()) out.push_back(RedactAttr(attr));
  }
  return out;
}

class RedactionHandler final : public platform::LogHandler {
 public:
  explicit RedactionHandler(std::shared_ptr<platform::LogHandler> next) : next_(std::move(next)) {}

  [[nodiscard]] bool Enabled(int level) const override { return next_->Enabled(level); }

  platform::Status Handle(const platform::LogRecord& record) override {
    platform::LogRecord redacted{record.time, record.level, record.message,
                                 RedactAttrs(record.attrs)};
    return next_->Handle(redacted);
  }

  [[nodiscard]] std::shared_ptr<platform::LogHandler> WithAttrs(std::vector<Attr> attrs) override {
    return std::make_shared<RedactionHandler>(next_->WithAttrs(RedactAttrs(attrs)));
  }

  [[nodiscard]] std::shared_ptr<platform::LogHandler> WithGroup(std::string name) override {
    return std::make_shared<RedactionHandler>(next_->WithGroup(std::move(name)));
  }

  platform::Status Close() override { return next_->Close(); }

 private:
  std::shared_ptr<platform::LogHandler> next_;
};

// Parses a query as leniently as a URL's query is read: pairs that do not
// decode are dropped.
platform::QueryValues ParseQueryLenient(std::string_view query) {
  platform::QueryValues values;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = platform::QueryUnescape(pair.substr(0, eq));
    auto value = platform::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                      : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  return values;
}

// Whether a form field of a request body holds a secret: a secret word by
// the attribute rule, or one of the credential names that the JSON body rules
// mask and that no secret word covers.
bool IsSecretBodyName(std::string_view name) {
  if (IsSecretKey(name)) return true;
  const std::string lowered = LowerAscii(name);
  return lowered.find("access_key") != std::string::npos ||
         lowered.find("access_id") != std::string::npos;
}

// Masks the value of every pair whose name is secret, keeping all other text
// as it stands. Pairs are split on "&" and ";"; a name that does not decode
// is checked as written, so a malformed pair cannot slip through.
std::string RedactFormPairsLenient(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  while (true) {
    const std::size_t end = body.find_first_of("&;");
    const std::string_view pair = body.substr(0, end);
    const std::size_t eq = pair.find('=');
    const std::string_view raw_name = pair.substr(0, eq);
    bool secret = IsSecretBodyName(raw_name);
    if (!secret) {
      if (auto name = platform::QueryUnescape(raw_name)) secret = IsSecretBodyName(*name);
    }
    if (secret && eq != std::string_view::npos) {
      out += raw_name;
      out += "=%5BREDACTED%5D";
    } else {
      out += pair;
    }
    if (end == std::string_view::npos) break;
    out += body[end];
    body.remove_prefix(end + 1);
  }
  return out;
}

// The JSON members whose string values are masked in request bodies.
using SecretPatterns = std::vector<std::pair<std::unique_ptr<RE2>, std::string>>;

const SecretPatterns& JsonSecretPatterns() {
  static const SecretPatterns kPatterns = [] {
    constexpr std::array<std::string_view, 16> kNames = {
        "api_key",   "api_token",  "token",       "password", "secret",       "secret_key",
        "secretid",  "secretkey",  "login_token", "apikey",   "secretapikey", "auth-password",
        "secret_id", "secret_key", "access_key",  "access_id"};
    SecretPatterns patterns;
    for (std::string_view name : kNames) {
      const std::string quoted = fmt::format("\"{}\"", name);
      // A JSON string value, escapes included, so an escaped quote cannot
      // end the match early and leave the rest of the secret in the line; a
      // value cut off by the body limit is masked up to the end.
      patterns.emplace_back(
          std::make_unique<RE2>(RE2::QuoteMeta(quoted) + R"(\s*:\s*"(?:[^"\\]|\\.)*(?:"|\\?$))"),
          quoted + ":\"[REDACTED]\"");
    }
    return patterns;
  }();
  return kPatterns;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  const std::string lowered = LowerAscii(key);
  for (std::string_view word : kSecretWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<platform::LogHandler> NewRedactionHandler(
    std::shared_ptr<platform::LogHandler> next) {
  return std::make_shared<RedactionHandler>(std::move(next));
}

std::string RedactQuery(const platform::QueryValues& values) {
  platform::QueryValues redacted = values;
  for (auto& [name, list] : redacted) {
    if (IsSecretKey(name)) list = {std::string(kRedacted)};
  }
  return platform::EncodeQuery(redacted);
}

std::string RedactUrl(std::string_view url) {
  std::string_view rest = url;
  std::string_view fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }

  std::string out(rest);
  // A password in the user information ("user:password@host") is masked.
  if (const std::size_t scheme_end = out.find("://"); scheme_end != std::string::npos) {
    const std::size_t authority = scheme_end + 3;
    std::size_t authority_end = out.find('/', authority);
    if (authority_end == std::string::npos) authority_end = out.size();
    const std::size_t at = out.rfind('@', authority_end);
    if (at != std::string::npos && at >= authority) {
      const std::size_t colon = out.find(':', authority);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  if (has_query) {
    out += '?';
    if (!query.empty()) out += RedactQuery(ParseQueryLenient(query));
  }
  out += fragment;
  return out;
}

std::string RedactFormBody(std::string_view body) {
  const std::string_view text = platform::TrimAsciiSpace(body);
  if (text.empty()) return "";
  const bool looks_like_form =
      text.find('=') != std::string_view::npos &&
      (text.find('&') != std::string_view::npos || text.starts_with("login_token=") ||
       text.starts_with("apikey=") || text.starts_with("secret"));
  if (looks_like_form) {
    if (auto values = platform::ParseQuery(text)) {
      for (auto& [name, list] : *values) {
        if (IsSecretBodyName(name)) list = {std::string(kRedacted)};
      }
      return platform::EncodeQuery(*values);
    }
  }
  // Anything else with a "=" that is not JSON may still carry form pairs (a
  // lone "password=x", a bad escape, a body cut inside an escape), so its
  // secret pairs are masked before the JSON rules run.
  std::string out =
      text.starts_with('{') || text.starts_with('[') || text.find('=') == std::string_view::npos
          ? std::string(text)
          : RedactFormPairsLenient(text);
  for (const auto& [pattern, replacement] : JsonSecretPatterns()) {
    RE2::GlobalReplace(&out, *pattern, replacement);
  }
  return out;
}

}  // namespace brivel::logging
