// Conventions every DNS provider adapter shares: zone and record names,
// mutation checks, default TTLs, the outgoing request and its limits, and the
// application errors of transport failures, oversize bodies and HTTP statuses.
// An adapter calls these and writes only what its service does differently.
//
// Texts: `service` is the adapter's type key in the letter case its messages
// use ("porkbun", "kitrel"); it is also the upstream service name. `label` is
// the name as written in transport texts ("porkbun", "Cloudflare", "AliDNS").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperror/apperror.hpp"
#include "domain/provider/provider.hpp"
#include "domain/provider/record.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/url.hpp"
#include "platform/httpclient/http_client.hpp"
#include "upstream/kit/pacing.hpp"
#include "upstream/kit/retry.hpp"

namespace brivel::provider {

class AnswerObject;

// ---------------------------------------------------------------------------
// Limits

// Largest response body accepted; one byte more is an error.
inline constexpr std::size_t kMaxResponseBytes = 10 * 1024 * 1024;  // 10485760
// Deadline of each attempt for the adapters that bound attempts themselves
// (Cloudflare, Alibaba Cloud DNS, DNSPod).
inline constexpr std::chrono::seconds kAttemptTimeout{15};

// ---------------------------------------------------------------------------
// Construction

// True when `text` is empty after trimming white space.
bool IsBlank(std::string_view text);

// Parses an adapter's API base; it must have a scheme and a host. Otherwise
// an error without a kind that names `display_name` and quotes `base`.
platform::Result<platform::Url> ParseApiBase(std::string_view base, std::string_view display_name);

// What CheckNewAdapter names in its errors.
struct NewAdapterTexts {
  std::string_view service = {};            // named when no HTTP client is given
  std::string_view display_name = {};       // passed to ParseApiBase
  std::string_view blank_credentials = {};  // when a credential is blank
};

// The checks every adapter's constructor makes before it keeps anything, in
// this order: no credential blank (else the plain error
// `texts.blank_credentials`), `api_base` a URL with scheme and host
// (ParseApiBase), a client given. Returns the parsed base.
platform::Result<platform::Url> CheckNewAdapter(std::string_view api_base,
                                                std::initializer_list<std::string_view> credentials,
                                                const std::shared_ptr<platform::HttpClient>& client,
                                                const NewAdapterTexts& texts);

// ---------------------------------------------------------------------------
// Zones and record names

// Trimmed, lower-cased, one trailing dot removed.
std::string NormalizeZone(std::string_view zone);
// Trimmed, one trailing dot removed, letter case kept (DNSPod).
std::string NormalizeZoneKeepCase(std::string_view zone);

// NormalizeZone(zone), or kind validation naming `service` when that is
// empty (ListRecords of every adapter).
platform::Result<std::string> RequireZone(std::string_view zone, std::string_view service);

enum class LetterCase { kLower, kKeep };

// Lenient relative name ("host"): name and zone normalised as zones are (in
// `letter_case`); "@" when either is empty or they are equal; the part before
// ".<zone>" when the name ends with it; else the whole normalised name.
std::string SplitRecordName(std::string_view name, std::string_view zone,
                            LetterCase letter_case = LetterCase::kLower);

// Strict relative name (Alibaba Cloud DNS): the name is only trimmed and
// stripped of one trailing dot, so the host keeps its letter case; "@" for
// the apex (compared ignoring ASCII case); nothing when the name does not end,
// ignoring case, in "." and the zone (the caller then fails with its own
// error saying that the name lies outside the zone).
std::optional<std::string> SplitRecordNameStrict(std::string_view name, std::string_view zone);

// The full name of a listed record: the zone for host "@" or an empty host,
// else "<host>.<zone>".
std::string JoinRecordName(std::string_view host, std::string_view zone);

// ---------------------------------------------------------------------------
// Mutation checks (all failures kind validation, nothing sent)

enum class MutationOp { kCreate, kUpdate };

// The texts and optional checks of one adapter. DefaultMutationRules gives
// the common ones; adapters change what differs.
struct MutationRules {
  std::string id_required = {};         // update: trimmed ID empty (checked first)
  std::string name_value_invalid = {};  // trimmed name or value empty, or TTL out of range
  std::string unsupported_type = {};    // type other than exactly "A" or "AAAA"
  // TTL range checked with name and value (Cloudflare 0..86400, DNSPod >= 0).
  std::optional<std::int64_t> min_ttl = {};
  std::optional<std::int64_t> max_ttl = {};
  // Cloudflare, Alibaba Cloud DNS, DNSPod: the value must parse as an IP
  // address of the type's family (IPv4-mapped IPv6 refused for AAAA); these
  // checks come after name and value, in place of the plain type check.
  bool check_ip_family = false;
  std::string not_ip_address = {};
  std::string a_requires_ipv4 = {};
  std::string aaaa_requires_ipv6 = {};
};

// The common texts, each naming `service`: the ID is missing, the name or
// value is invalid, only A and AAAA can be written, and for the IP checks
// (off) the value is not an IP address, or not one of the family that an A
// or AAAA record needs.
MutationRules DefaultMutationRules(std::string_view service);

// Checks a create or update before anything is sent, in this order: ID
// (update only), name/value/TTL, then IP family or type.
platform::Status ValidateMutationRecord(const Record& record, MutationOp op,
                                        const MutationRules& rules);

// The TTL a create or update writes: ValidateMutationRecord first, then
// `adapter`'s EffectiveTTL of the record's TTL (its error returned as is).
platform::Result<std::int64_t> CheckedTTL(const Provider& adapter, const Record& record,
                                          MutationOp op, const MutationRules& rules);

// The trimmed ID of `record`, or kind validation with `message` when empty.
platform::Result<std::string> RequireRecordID(const Record& record, std::string_view message);

// The message, naming `service`, of a deletion without a record ID.
std::string DeletionIDRequiredMessage(std::string_view service);

// ---------------------------------------------------------------------------
// TTL

// `ttl`, or `default_ttl` when it is 0.
constexpr std::int64_t EffectiveTTL(std::int64_t ttl, std::int64_t default_ttl) {
  return ttl == 0 ? default_ttl : ttl;
}

// ---------------------------------------------------------------------------
// Requests and transport

// The URL of a call: `base` with `segments` appended to its path (trailing
// slashes of the base path dropped; each segment escaped as one path
// segment, so a "/" in a zone name stays inside its segment) and `query` as
// the whole query; the base's own query and fragment are dropped.
std::string ApiEndpoint(const platform::Url& base, const std::vector<std::string>& segments,
                        const platform::QueryValues& query = {});

// The URL of a call to the API's root, for services that name the action in
// a header or in the query: `base` with the path "/" when it has none,
// `raw_query` as the whole query and no fragment.
std::string ApiRootUrl(const platform::Url& base, std::string raw_query = {});

// A request with the limits every provider call uses: at most
// kMaxResponseBytes of body kept (more marks the response body_truncated),
// no redirect followed (no policy: a 3xx comes back as a response), the HTTP
// client's own time-out. The caller adds headers and body.
platform::HttpRequest NewApiRequest(std::string method, std::string url);

// How SendApiRequest names and bounds one call.
struct SendOptions {
  std::string_view label = {};    // names the API in transport failures
  std::string_view service = {};  // names the service in ResponseTooLarge()
  // Replaces the message of the size error when not empty, for a service whose
  // text differs.
  std::string_view size_message = {};
  // Deadline of this attempt on top of the caller's (kAttemptTimeout for the
  // adapters that bound attempts); when it or the caller's context has ended
  // after the answer arrived, that context's error is returned.
  std::optional<std::chrono::nanoseconds> attempt_timeout = {};
};

// Sends once and returns the response whatever its status. A sending failure
// is SendFailure(); a body over kMaxResponseBytes is ResponseTooLarge().
platform::Result<platform::HttpResponse> SendApiRequest(const platform::Context& ctx,
                                                        platform::HttpClient& client,
                                                        const platform::HttpRequest& request,
                                                        const SendOptions& options);

// How SendWithAdvisedRetry tries again.
struct AdvisedRetry {
  int max_attempts = 1;  // attempts in all
  // Reads Retry-After dates; required.
  const platform::Clock* clock = nullptr;
  RetryWait wait = {};  // empty: ctx.Sleep
  // The Retry-After value of a 429 answer; empty function: its Retry-After
  // header.
  std::function<std::string(const platform::HttpResponse&)> advice = {};
};

// For services that ask to be called at a pace and say when to come back:
// each attempt waits for a slot of `pacer`, then sends as SendApiRequest. A
// 429 whose advice asks for a wait within kMaxRetryAfter is tried again after
// WaitBeforeRetry, up to `retry.max_attempts`; a 429 without usable advice, or
// one asking for longer, is not. Returns the last answer whatever its status.
platform::Result<platform::HttpResponse> SendWithAdvisedRetry(const platform::Context& ctx,
                                                              platform::HttpClient& client,
                                                              const platform::HttpRequest& request,
                                                              const SendOptions& options,
                                                              RequestPacer& pacer,
                                                              const AdvisedRetry& retry);

// A failed send: when `ctx` (the context the request was sent with) has
// ended, its own error unchanged (platform::Cancelled() or
// DeadlineExceeded()); otherwise kind temporary, saying that the request to
// `label`'s API failed, the cause kept in the chain (platform::HttpTimeout()
// etc. stay recognisable).
platform::Error SendFailure(const platform::Context& ctx, std::string_view label,
                            const platform::Error& cause);
// Kind temporary: the answer of `label`'s API could not be read; carries
// `cause`.
platform::Error ReadFailure(std::string_view label, const platform::Error& cause);
// No kind: the request to `label` could not be built; carries `cause`.
platform::Error BuildFailure(std::string_view label, const platform::Error& cause);
// Kind internal: the body of the request to `label` could not be encoded;
// carries `cause`.
platform::Error EncodeFailure(std::string_view label, const platform::Error& cause);

// True for failures worth another attempt: an unexpected end of the answer, a
// connection reset by the peer, or a time-out of the call (not the end of the
// caller's context).
bool IsRetryableTransportError(const platform::Error& err);

// ---------------------------------------------------------------------------
// Response size

// Kind permanent_provider, naming `service`: the answer was longer than
// kMaxResponseBytes.
platform::Error ResponseTooLarge(std::string_view service);
// ResponseTooLarge(service) (or `message` when not empty) when the body was
// cut at the limit; success otherwise.
platform::Status CheckResponseSize(const platform::HttpResponse& response, std::string_view service,
                                   std::string_view message = {});

// ---------------------------------------------------------------------------
// HTTP status and upstream detail

bool IsSuccessStatus(int status);  // 2xx

// The classification of a non-2xx status. An empty text turns its row off
// (the status then falls to the generic rows).
struct HttpStatusRules {
  std::string service = {};       // upstream service name; prefix of the generic texts
  std::string unauthorized = {};  // 401
  apperror::Kind unauthorized_kind = apperror::kPermanentProvider;
  std::string forbidden = {};  // 403
  apperror::Kind forbidden_kind = apperror::kAuthorization;
  std::string not_found = {};     // 404, kind not_found (GoDaddy only; empty by default)
  std::string rate_limited = {};  // 429, kind rate_limit
  // Other statuses: an error naming the service and the status code,
  // permanent_provider below 500, temporary from 500.
};

// Texts naming `service` for 401 (permanent_provider: authentication
// failed), 403 (authorization: access denied) and 429 (rate_limit); no 404
// row.
HttpStatusRules DefaultHttpStatusRules(std::string_view service);

// The application error of a non-2xx `status`, without upstream detail.
platform::Error ClassifyHttpStatus(int status, const HttpStatusRules& rules);

// ClassifyHttpStatus with upstream detail (service, status, request ID from
// the headers, sanitised body) from `response`.
platform::Error ClassifyHttpError(const platform::HttpResponse& response,
                                  const HttpStatusRules& rules);
platform::Error ClassifyHttpError(const platform::HttpResponse& response, std::string_view service);

// Success for 2xx, else ClassifyHttpError.
platform::Status CheckHttpStatus(const platform::HttpResponse& response,
                                 const HttpStatusRules& rules);
platform::Status CheckHttpStatus(const platform::HttpResponse& response, std::string_view service);

// `err` annotated with what `service` answered in `response`.
platform::Error AnnotateUpstream(const platform::Error& err, std::string_view service,
                                 const platform::HttpResponse& response);

// An application error of `kind` with `message`, annotated with `response`:
// for service-level errors that a body reports. A `cause` (what the answer
// reader found) is kept in the chain without changing the message.
platform::Error UpstreamError(apperror::Kind kind, std::string message, std::string_view service,
                              const platform::HttpResponse& response,
                              std::optional<platform::Error> cause = std::nullopt);

// Kind permanent_provider with upstream detail, naming `service`: a 2xx body
// that is not the expected JSON (`cause` as above).
platform::Error InvalidApiResponse(std::string_view service, const platform::HttpResponse& response,
                                   std::optional<platform::Error> cause = std::nullopt);

// Kind permanent_provider with upstream detail, naming `service`: a create
// answered without the new record's ID.
platform::Error NoRecordID(std::string_view service, const platform::HttpResponse& response);

// Kind permanent_provider, naming `service`: a listed record without type or
// value.
platform::Error InvalidListedRecord(std::string_view service);

// ---------------------------------------------------------------------------
// Values of listed records

// A listed record's data written as a zone file writes it: `parts` in the
// order given, joined by single spaces ("10 mail.example.com"). Empty when a
// part is empty: a record that lacks a member its type needs has no value,
// and the listing reports it as InvalidListedRecord.
std::string PresentationValue(std::initializer_list<std::string_view> parts);

// `text` as a zone file writes a character string: in double quotes, `"` and
// `\` escaped (the value of a CAA record, `"ca.example"`). Empty stays empty.
std::string QuotedText(std::string_view text);

// The value of a listed record of a type the adapter does not model: its
// members other than `skip`, as "key=value" in the order of the keys
// (AnswerObject::MemberTexts), joined by spaces. Opaque, but the same on
// every listing, so such a record still shows in the zone. Empty when no
// member is left.
std::string OpaqueValue(const AnswerObject& record, std::initializer_list<std::string_view> skip);

}  // namespace brivel::provider
