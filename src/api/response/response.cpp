/*
 * Fills a ServerResponse with JSON, for plain values and for errors. Both error writers build
 * their body in one shared helper, which hands it to WriteJSON, so status, content type and final
 * newline are set in a single place. For an application error, its kind alone picks the status,
 * code and fixed message, while a separate check on kind and upstream answer decides whether
 * detail may be shown. Nothing is kept between calls; each one works only on its arguments.
 */
#include "api/response/response.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "api/json/errors.hpp"
#include "platform/encoding/json.hpp"

namespace brivel::api::response {
namespace {

// Leaves the "detail" key out altogether when there is none, rather than sending null. The ordered
// JSON type keeps the keys in the order they are added here.
void WriteErrorBody(platform::ServerResponse& out, int status, std::string_view code,
                    std::string_view message, std::string_view request_id,
                    const std::optional<apperror::Detail>& detail) {
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  error["code"] = code;
  error["message"] = message;
  error["request_id"] = request_id;
  if (detail) {
    nlohmann::ordered_json d;
    json::ToJson(d, *detail);
    error["detail"] = std::move(d);
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::move(error);
  WriteJSON(out, status, body);
}

}  // namespace

// Replaces any status and body already in `out`; other headers set earlier are left alone.
void WriteJSON(platform::ServerResponse& out, int status, const nlohmann::ordered_json& value) {
  out.status = status;
  out.headers.Set("Content-Type", "application/json; charset=utf-8");
  out.body = platform::EncodeJson(value);
  out.body.push_back('\n');
}

void WriteError(platform::ServerResponse& out, int status, std::string_view code,
                std::string_view message, std::string_view request_id) {
  WriteErrorBody(out, status, code, message, request_id, std::nullopt);
}

// Internal errors and unknown kinds both fall through to the 500 at the end, so a new kind needs
// its own line here to get another status. The views point at string literals and stay valid after
// `kind` is gone.
KindAnswer AnswerForKind(std::string_view kind) {
  if (kind == apperror::kValidation) return {400, "VALIDATION_ERROR", "invalid request"};
  if (kind == apperror::kAuthentication) {
    return {401, "AUTHENTICATION_ERROR", "authentication required"};
  }
  if (kind == apperror::kAuthorization) return {403, "AUTHORIZATION_ERROR", "permission denied"};
  if (kind == apperror::kNotFound) return {404, "NOT_FOUND", "resource not found"};
  if (kind == apperror::kConflict) {
    return {409, "CONFLICT", "request conflicts with existing state"};
  }
  if (kind == apperror::kRateLimit) return {429, "RATE_LIMITED", "too many requests"};
  if (kind == apperror::kPermanentProvider) {
    return {502, "PROVIDER_ERROR", "provider request failed"};
  }
  if (kind == apperror::kTemporary) {
    return {503, "TEMPORARY_ERROR", "service temporarily unavailable"};
  }
  return {500, "INTERNAL_ERROR", "internal server error"};
}

std::optional<apperror::Detail> BuildDetail(const platform::Error& err) {
  const std::string kind = apperror::KindOf(err);
  // A not-found error, for example, gives no detail by itself, but does once an upstream answer is
  // attached.
  const bool shown = kind == apperror::kValidation || kind == apperror::kConflict ||
                     kind == apperror::kTemporary || kind == apperror::kPermanentProvider ||
                     kind == apperror::kInternal || err.FindUpstream().has_value();
  if (!shown) return std::nullopt;
  return apperror::DetailOf(err);
}

void WriteApplicationErrorWithDetail(platform::ServerResponse& out, const platform::Error& err,
                                     std::string_view request_id, bool include_detail) {
  const KindAnswer answer = AnswerForKind(apperror::KindOf(err));
  WriteErrorBody(out, answer.status, answer.code, answer.message, request_id,
                 include_detail ? BuildDetail(err) : std::nullopt);
}

}  // namespace brivel::api::response
