#include "apperror/apperror.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/core/strings.hpp"
#include "platform/encoding/json.hpp"

namespace brivel::apperror {

namespace {

using platform::CollapseSpace;
using platform::TrimSpace;

constexpr std::size_t kMaxDetailBytes = 4096;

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
  up.service = std::string(TrimSpace(platform::ToValidUtf8(service, "?")));
  up.http_status = http_status;
  up.request_id = std::string(TrimSpace(platform::ToValidUtf8(request_id, "?")));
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
  if (!cause) return Error(fmt::format("create {} error: cause is missing", kind));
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

  std::string out(TrimSpace(platform::ToValidUtf8(text, "?")));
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

}  // namespace brivel::apperror
