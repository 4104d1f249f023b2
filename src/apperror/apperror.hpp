// Application errors: every failure that can reach an API client, a log line
// or a stored run summary gets one of nine kinds, keeps its cause, and may
// record what an outside HTTP service answered. Details are sanitised and
// size-bounded so that no credential, token or query string leaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/encoding/http.hpp"
#include "platform/httpclient/http_client.hpp"

namespace brivel::apperror {

using platform::Error;
using platform::UpstreamDetail;

using Kind = std::string_view;
inline constexpr Kind kValidation = "validation";
inline constexpr Kind kConflict = "conflict";
inline constexpr Kind kNotFound = "not_found";
inline constexpr Kind kTemporary = "temporary";
inline constexpr Kind kRateLimit = "rate_limit";
inline constexpr Kind kAuthentication = "authentication";
inline constexpr Kind kAuthorization = "authorization";
inline constexpr Kind kPermanentProvider = "permanent_provider";
inline constexpr Kind kInternal = "internal";

// An error of `kind` around `cause`: "<kind> error: <cause>".
Error New(Kind kind, Error cause);
// Shorthand for New(kind, Error(message)).
Error New(Kind kind, std::string message);
// As New; without a cause, a plain error (no kind) naming the kind it could
// not create.
Error New(Kind kind, std::optional<Error> cause);

// The kind of the first kinded error in the chain, else "internal".
std::string KindOf(const Error& err);
// True when KindOf(err) is `kind` (the first kinded error in the chain decides).
bool IsKind(const Error& err, Kind kind);

// Annotates `err` with what `service` answered. The message joins, with
// "; ", the cause's message, "upstream <service>", "HTTP <status>" (when not
// 0), "request_id=<id>" (when not empty) and "response=<sanitised body>"
// (when not empty). Service and request identifier are trimmed.
Error WithUpstream(const Error& err, std::string_view service, int http_status,
                   std::string_view request_id, std::string_view body);
// As above; nothing for no error.
std::optional<Error> WithUpstream(const std::optional<Error>& err, std::string_view service,
                                  int http_status, std::string_view request_id,
                                  std::string_view body);

// As WithUpstream, taking status and request identifier from a response's
// status and headers (absent response: status 0, no identifier).
Error WithUpstreamResponse(const Error& err, std::string_view service, std::optional<int> status,
                           const platform::HttpHeaders* headers, std::string_view body);
// The same with the response itself (nullptr when there was no answer).
Error WithUpstreamResponse(const Error& err, std::string_view service,
                           const platform::HttpResponse* response, std::string_view body);

// The outside service's request identifier: the first non-empty value of
// X-Request-ID, X-Amzn-RequestId, X-TC-RequestId, X-Correlation-ID, CF-RAY.
std::string UpstreamRequestId(const platform::HttpHeaders& headers);

// The client-facing description of a failure.
struct Detail {
  std::string kind;
  std::string cause;                       // omitted from JSON when empty
  std::optional<UpstreamDetail> upstream;  // omitted from JSON when absent

  bool operator==(const Detail&) const = default;
};

// The detail of an error; nothing for no error, and nothing for an error
// without kind, upstream answer or message.
std::optional<Detail> DetailOf(const std::optional<Error>& err);
// The sanitised one-line text of an error (for log attributes and stored
// failures): the upstream annotation's message when the chain holds one, else
// the message of the kinded error's cause, else the error's own message.
std::string DetailText(const std::optional<Error>& err);
// Masks credentials, tokens and query strings; one line; at most 4096 bytes
// (cut on a character boundary).
std::string SanitizeDetailText(std::string_view text);

}  // namespace brivel::apperror
