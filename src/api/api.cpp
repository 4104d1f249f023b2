/*
 * Shared plumbing for the endpoint handlers: it decodes JSON bodies, finds cookies, builds success
 * and error responses and wraps handlers in guards. RequireAuthentication takes the token from the
 * session cookie and, once the authentication service accepts it, stores it in the context under
 * SessionKey. RequireCSRF and ApplicationError read it back from there, so RequireCSRF has to run
 * inside RequireAuthentication to see a token. Decoding and guard failures travel as platform
 * errors, and ApplicationError logs them and turns them into responses.
 */
#include <utility>

#include "api/response/response.hpp"
#include "api/server.hpp"
#include "apperror/apperror.hpp"
#include "platform/core/strings.hpp"

namespace brivel::api {
namespace {

// 1 << 20 is 1,048,576 bytes (1 MiB), the limit DecodeJSON hands to the strict decoder.
constexpr std::size_t kMaxRequestBody = 1 << 20;

platform::Error Invalid(std::string cause) {
  return apperror::New(apperror::kValidation, std::move(cause));
}

// True when the Content-Type names application/json; parameters (a charset)
// may follow.
bool IsJsonMediaType(std::string_view content_type) {
  // Without a semicolon, find gives npos and substr takes the whole text. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON", which matches because case is ignored.
  const std::string_view type =
      platform::TrimHttpSpace(content_type.substr(0, content_type.find(';')));
  return platform::EqualFoldAscii(type, "application/json");
}

}  // namespace

// Gives the first cookie with exactly this name, searching the Cookie headers in order. With name
// "b", the header `a=1; b="xyz"` gives xyz. A cookie with an empty value gives an empty string, so
// callers can tell it from an absent one.
std::optional<std::string> RequestCookie(const ServerRequest& request, std::string_view name) {
  for (const std::string& header : request.headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view pair = platform::TrimHttpSpace(rest.substr(0, semi));
      // Advance before the checks below, so that their continue moves to the next pair. After the
      // last pair rest is empty and the loop ends.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || platform::TrimHttpSpace(pair.substr(0, eq)) != name) {
        continue;
      }
      std::string_view value = platform::TrimHttpSpace(pair.substr(eq + 1));
      // A lone quote is both front and back; the length test keeps size() - 2 from wrapping
      // around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

ServerResponse Server::JSON(int status, const nlohmann::ordered_json& value) const {
  ServerResponse out;
  response::WriteJSON(out, status, value);
  return out;
}

ServerResponse Server::Error(const Context& ctx, int status, std::string_view code,
                             std::string_view message) const {
  ServerResponse out;
  response::WriteError(out, status, code, message, middleware::RequestIDFromContext(ctx));
  return out;
}

// Internal errors are logged as errors, other kinds at debug level. The final argument to the
// writer tells whether this context carries a session token.
ServerResponse Server::ApplicationError(const Context& ctx, const platform::Error& err) const {
  const std::string kind = apperror::KindOf(err);
  const std::string request_id = middleware::RequestIDFromContext(ctx);
  deps_.logger.Log(
      kind == apperror::kInternal ? platform::LogLevel::Error : platform::LogLevel::Debug,
      "API request failed", {{"request_id", request_id}, {"error_kind", kind}, {"error", err}});
  ServerResponse out;
  response::WriteApplicationErrorWithDetail(out, err, request_id,
                                            ctx.Value<SessionKey>() != nullptr);
  return out;
}

ServerResponse Server::NotReady(const Context& ctx) const {
  return Error(ctx, 503, "SERVICE_UNAVAILABLE", "service is not ready");
}

ServerResponse Server::NotFound(const Context& ctx) const {
  return Error(ctx, 404, "NOT_FOUND", "resource not found");
}

ServerResponse Server::MethodNotAllowed(const Context& ctx, std::string_view allow) const {
  ServerResponse out = Error(ctx, 405, "METHOD_NOT_ALLOWED", "method not allowed");
  out.headers.Set("Allow", std::string(allow));
  return out;
}

// The steps run from cheap to costly: media type, strict decode, then the caller's reads. The read
// callback returns nothing, so problems with the members can only surface through Finish, which
// must come after it.
platform::Status Server::DecodeJSON(
    const ServerRequest& request,
    const std::function<void(platform::JsonObjectReader&)>& read) const {
  if (!IsJsonMediaType(request.headers.Get("Content-Type"))) {
    return platform::Fail(Invalid("Content-Type must be application/json"));
  }
  auto value = platform::DecodeJsonStrict(request.body, kMaxRequestBody);
  if (!value) {
    // Input such as {"a":1}{"b":2} gets its own message; other decode failures share a general one
    // that leaves out the decoder's reason.
    if (value.error().reason == platform::JsonDecodeFailure::kTrailingData) {
      return platform::Fail(Invalid("request body must contain one JSON object"));
    }
    return platform::Fail(Invalid("invalid request body"));
  }
  platform::JsonObjectReader reader(*value);
  read(reader);
  if (auto st = reader.Finish(); !st) return platform::Fail(Invalid("invalid request body"));
  return platform::Ok();
}

platform::Status Server::DecodeConfirm(const ServerRequest& request) const {
  bool confirm = false;
  if (auto st =
          DecodeJSON(request, [&](platform::JsonObjectReader& r) { r.Bool("confirm", confirm); });
      !st) {
    return st;
  }
  if (!confirm) return platform::Fail(Invalid("confirm must be true"));
  return platform::Ok();
}

ServerResponse Server::RequireAuthentication(
    const Context& ctx, const ServerRequest& request,
    const std::function<ServerResponse(const Context&)>& next) const {
  std::optional<std::string> token = RequestCookie(request, kSessionCookie);
  if (!token) {
    return ApplicationError(ctx,
                            apperror::New(apperror::kAuthentication, "session cookie required"));
  }
  // Only success matters here; the value returned by Authenticate is not used.
  if (auto admin = deps_.authentication->Authenticate(ctx, *token); !admin) {
    return ApplicationError(ctx, admin.error());
  }
  // The token lives in a derived context that only next receives. The refusals above use the outer
  // ctx, to which this function has added no session.
  return next(platform::WithValue<SessionKey>(ctx, std::move(*token)));
}

ServerResponse Server::RequireCSRF(
    const Context& ctx, const ServerRequest& request,
    const std::function<ServerResponse(const Context&)>& next) const {
  const std::string* session = ctx.Value<SessionKey>();
  // Without a session in the context an empty token is passed, leaving the refusal to the service.
  if (auto st = deps_.authentication->ValidateCSRF(ctx, session ? *session : std::string(),
                                                   request.headers.Get("X-CSRF-Token"));
      !st) {
    return ApplicationError(ctx, st.error());
  }
  return next(ctx);
}

// Takes the outcome of a write that has already been tried. A failure is logged and not returned,
// so the action being audited still answers with success.
void Server::Audit(const Context& ctx, platform::Status recorded) const {
  if (!recorded) {
    deps_.logger.Error(
        "record audit event failed",
        {{"request_id", middleware::RequestIDFromContext(ctx)}, {"error", recorded.error()}});
  }
}

}  // namespace brivel::api
