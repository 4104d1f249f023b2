#include "apperror/apperror.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "platform/json.hpp"

namespace brivel::apperror {

namespace {

constexpr std::size_t kMaxDetailBytes = 4096;

// Decodes one UTF-8 character at the start of `s`: its code point and length,
// or length 0 for an invalid sequence (overlong forms, surrogates and values
// above U+10FFFF included).
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Every run of bytes that is not valid UTF-8 becomes one "?".
std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  while (!s.empty()) {
    const auto [cp, len] = DecodeUtf8(s);
    if (len == 0) {
      if (!in_invalid) out += '?';
      in_invalid = true;
      s.remove_prefix(1);
      continue;
    }
    in_invalid = false;
    out.append(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

// Unicode white space, as in the White_Space property.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character at the start of valid UTF-8 `s`, or 0.
std::size_t SpaceAt(std::string_view s) {
  const auto [cp, len] = DecodeUtf8(s);
  return len != 0 && IsSpace(cp) ? len : 0;
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = SpaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    if (SpaceAt(s.substr(start)) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Splits valid UTF-8 text on runs of white space and joins the pieces with
// single blanks.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  while (!s.empty()) {
    if (const std::size_t n = SpaceAt(s); n != 0) {
      pending_blank = true;
      s.remove_prefix(n);
      continue;
    }
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    const auto [cp, len] = DecodeUtf8(s);
    const std::size_t take = len == 0 ? 1 : len;
    out.append(s.substr(0, take));
    s.remove_prefix(take);
  }
  return out;
}

std::string UpstreamMessage(const std::optional<Error>& cause, const UpstreamDetail& up) {
  std::string out;
  auto add = [&out](std::string_view piece) {
    if (!out.empty()) out += "; ";
    out += piece;
  };
  if (cause) add(cause->Message());
  add("upstream " + up.service);
  if (up.http_status != 0) add(fmt::format("HTTP {}", up.http_status));
  if (!up.request_id.empty()) add("request_id=" + up.request_id);
  if (!up.response.empty()) add("response=" + up.response);
  return out;
}

Error BuildUpstream(std::optional<Error> cause, std::string_view service, int http_status,
                    std::string_view request_id, std::string_view body) {
  UpstreamDetail up;
  up.service = std::string(TrimSpace(ToValidUtf8(service)));
  up.http_status = http_status;
  up.request_id = std::string(TrimSpace(ToValidUtf8(request_id)));
  up.response = SanitizeDetailText(body);
  std::string message = UpstreamMessage(cause, up);
  return Error::WithUpstream(std::move(message), std::move(up), std::move(cause));
}

std::string DetailTextWithoutUpstream(const Error& err) {
  if (auto kinded = err.FindKinded()) {
    if (auto cause = kinded->Cause()) return SanitizeDetailText(cause->Message());
  }
  return SanitizeDetailText(err.Message());
}

}  // namespace

Error New(Kind kind, Error cause) { return Error::WithKind(std::string(kind), std::move(cause)); }

Error New(Kind kind, std::string message) { return New(kind, Error(std::move(message))); }

Error New(Kind kind, std::optional<Error> cause) {
  if (!cause) return Error(fmt::format("create {} error: cause must not be nil", kind));
  return New(kind, std::move(*cause));
}

std::string KindOf(const Error& err) { return err.Kind().value_or(std::string(kInternal)); }

bool IsKind(const Error& err, Kind kind) { return KindOf(err) == kind; }

Error WithUpstream(const Error& err, std::string_view service, int http_status,
                   std::string_view request_id, std::string_view body) {
  return BuildUpstream(err, service, http_status, request_id, body);
}

std::optional<Error> WithUpstream(const std::optional<Error>& err, std::string_view service,
                                  int http_status, std::string_view request_id,
                                  std::string_view body) {
  if (!err) return std::nullopt;
  return WithUpstream(*err, service, http_status, request_id, body);
}

Error WithUpstreamResponse(const Error& err, std::string_view service, std::optional<int> status,
                           const platform::HttpHeaders* headers, std::string_view body) {
  if (!status) return WithUpstream(err, service, 0, "", body);
  return WithUpstream(err, service, *status, headers ? UpstreamRequestId(*headers) : "", body);
}

Error WithUpstreamResponse(const Error& err, std::string_view service,
                           const platform::HttpResponse* response, std::string_view body) {
  if (response == nullptr) return WithUpstream(err, service, 0, "", body);
  return WithUpstream(err, service, response->status, UpstreamRequestId(response->headers), body);
}

std::string UpstreamRequestId(const platform::HttpHeaders& headers) {
  // Header names compare case-insensitively, so X-Request-Id is X-Request-ID.
  static constexpr std::array<std::string_view, 5> kNames = {
      "X-Request-ID", "X-Amzn-RequestId", "X-TC-RequestId", "X-Correlation-ID", "CF-RAY"};
  for (std::string_view name : kNames) {
    std::string value = headers.Get(name);
    if (!value.empty()) return value;
  }
  return "";
}

std::optional<Detail> DetailOf(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  Detail detail;
  detail.kind = KindOf(*err);
  if (auto up = err->FindUpstream()) {
    UpstreamDetail copy = up->detail;
    copy.response = SanitizeDetailText(copy.response);
    detail.upstream = std::move(copy);
    if (up->cause) detail.cause = DetailTextWithoutUpstream(*up->cause);
    return detail;
  }
  detail.cause = DetailText(err);
  if (detail.cause.empty()) return std::nullopt;
  return detail;
}

std::string DetailText(const std::optional<Error>& err) {
  if (!err) return "";
  if (auto up = err->FindUpstream()) {
    // The annotation's message is made from its cause and detail alone, so
    // it is rebuilt here rather than searched for.
    return SanitizeDetailText(UpstreamMessage(up->cause, up->detail));
  }
  return DetailTextWithoutUpstream(*err);
}

std::string SanitizeDetailText(std::string_view text) {
  static const RE2 kAuthorizationHeader(R"((?i)(?:proxy-)?authorization\s*[:=]\s*[^\r\n,]+)");
  static const RE2 kKeyValueSecret(
      R"re((?i)["']?(api[_-]?(?:key|token|secret)|access[_-]?key(?:id)?|auth[_-]?key|client[_-]?secret|credential|password|secret|authorization|signature|session[_-]?token|token)["']?\s*[=:]\s*(?:"[^"]*"|'[^']*'|[^&\s,]+))re");
  static const RE2 kProseSecret(
      R"re((?i)(api_key|api_token|token|password|secret|authorization|credential)\s+is\s+[^\s",]+)re");
  static const RE2 kBearer(R"((?i)bearer\s+[-_.a-z0-9]+)");
  static const RE2 kTailscaleKey(R"(tskey-[a-z0-9-]+)");
  static const RE2 kUrlQuery(R"re(([a-z][a-z0-9+.-]*://[^\s"?]+)\?[^\s"]*)re");

  std::string out(TrimSpace(ToValidUtf8(text)));
  RE2::GlobalReplace(&out, kAuthorizationHeader, "Authorization=[REDACTED]");
  RE2::GlobalReplace(&out, kKeyValueSecret, R"(\1=[REDACTED])");
  RE2::GlobalReplace(&out, kProseSecret, R"(\1 is [REDACTED])");
  RE2::GlobalReplace(&out, kBearer, "Bearer [REDACTED]");
  RE2::GlobalReplace(&out, kTailscaleKey, "[REDACTED]");
  RE2::GlobalReplace(&out, kUrlQuery, R"(\1?...)");
  out = CollapseSpace(out);
  if (out.size() > kMaxDetailBytes) out = std::string(platform::CutUtf8(out, kMaxDetailBytes));
  return std::string(TrimSpace(out));
}

void ToJson(nlohmann::ordered_json& out, const UpstreamDetail& upstream) {
  out = nlohmann::ordered_json::object();
  out["service"] = upstream.service;
  if (upstream.http_status != 0) out["http_status"] = upstream.http_status;
  if (!upstream.request_id.empty()) out["request_id"] = upstream.request_id;
  if (!upstream.response.empty()) out["response"] = upstream.response;
}

void ToJson(nlohmann::ordered_json& out, const Detail& detail) {
  out = nlohmann::ordered_json::object();
  out["kind"] = detail.kind;
  if (!detail.cause.empty()) out["cause"] = detail.cause;
  if (detail.upstream) ToJson(out["upstream"], *detail.upstream);
}

}  // namespace brivel::apperror
