/*
 * Shared steps for DNS provider adapters: checking constructor arguments, converting between full
 * record names and host parts, validating records before a mutation, building URLs, sending
 * requests and turning failures into classified errors. The request helpers fit in sequence:
 * ApiEndpoint or ApiRootUrl builds the URL, NewApiRequest wraps it, and SendApiRequest or
 * SendWithAdvisedRetry sends it. Sending fails for transport errors, an ended context or an
 * oversized body, while a non-2xx answer comes back as an ordinary response, so CheckHttpStatus
 * has to follow. No state is kept here between calls; what paces requests lives in the
 * RequestPacer the caller passes in.
 */
#include "upstream/kit/adapter.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/http.hpp"
#include "platform/encoding/netaddr.hpp"
#include "upstream/kit/answer_reader.hpp"

namespace brivel::provider {

namespace {

using platform::Error;
using platform::Fail;

// Takes off at most one dot, so "example.com.." keeps one. The result is a view into the caller's
// text and must not outlive it.
std::string_view StripOneTrailingDot(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

// The part of `name` before ".<zone>", when `name` ends that way (with a
// non-empty zone); `equal` compares the suffix with the zone.
template <typename Equal>
std::optional<std::string_view> HostBeforeZone(std::string_view name, std::string_view zone,
                                               Equal equal) {
  if (zone.empty() || name.size() <= zone.size()) return std::nullopt;
  const std::size_t dot = name.size() - zone.size() - 1;
  if (name[dot] != '.' || !equal(name.substr(dot + 1), zone)) return std::nullopt;
  return name.substr(0, dot);
}

std::unexpected<Error> Invalid(const std::string& message) {
  return Fail(apperror::New(apperror::kValidation, message));
}

// `url` with `raw_query` as its whole query and no fragment, as text.
std::string WithQueryOnly(platform::Url url, std::string raw_query) {
  // The query is replaced even when `raw_query` is empty, and the two flags are reset with the
  // texts, so no query or fragment state of the base URL carries over.
  url.raw_query = std::move(raw_query);
  url.force_query = false;
  url.fragment.clear();
  url.has_fragment = false;
  return url.String();
}

// Checks run in the order transport, context, size, and the first failure is returned. The HTTP
// status is not looked at.
platform::Result<platform::HttpResponse> SendWith(const platform::Context& ctx,
                                                  platform::HttpClient& client,
                                                  const platform::HttpRequest& request,
                                                  const SendOptions& options,
                                                  bool context_ends_call) {
  auto response = client.Do(ctx, request);
  if (!response) return Fail(SendFailure(ctx, options.label, response.error()));
  if (context_ends_call) {
    // `ctx` is the timed context of the attempt here, so an answer that arrives as the deadline
    // passes is still reported as a failed call.
    if (auto err = ctx.Err()) return Fail(*err);
  }
  if (auto status = CheckResponseSize(*response, options.service, options.size_message); !status) {
    return Fail(status.error());
  }
  return response;
}

}  // namespace

bool IsBlank(std::string_view text) { return platform::TrimSpace(text).empty(); }

// A successful parse is not enough, since a relative reference can be well formed yet name no
// server to call. The error carries no apperror kind and quotes the input in full.
platform::Result<platform::Url> ParseApiBase(std::string_view base, std::string_view display_name) {
  auto url = platform::ParseUrl(base);
  if (!url || url->scheme.empty() || url->host.empty()) {
    return Fail(fmt::format("invalid {} API URL {}", display_name, platform::Quote(base)));
  }
  return url;
}

// Credentials are checked before the URL and the URL before the client, so with several faults the
// first in that order is reported. All credentials share one text, which does not tell which of
// them was blank. On success the parsed base URL is handed back for the adapter to use.
platform::Result<platform::Url> CheckNewAdapter(std::string_view api_base,
                                                std::initializer_list<std::string_view> credentials,
                                                const std::shared_ptr<platform::HttpClient>& client,
                                                const NewAdapterTexts& texts) {
  for (std::string_view credential : credentials) {
    if (IsBlank(credential)) return Fail(std::string(texts.blank_credentials));
  }
  auto base = ParseApiBase(api_base, texts.display_name);
  if (!base) return Fail(base.error());
  if (!client) return Fail(fmt::format("{} provider HTTP client is missing", texts.service));
  return base;
}

// Trimming comes before the dot is removed, so " Example.COM. " becomes "example.com"; the other
// way round, the trailing space would hide the dot.
std::string NormalizeZone(std::string_view zone) {
  return platform::ToLowerAscii(StripOneTrailingDot(platform::TrimSpace(zone)));
}

std::string NormalizeZoneKeepCase(std::string_view zone) {
  return std::string(StripOneTrailingDot(platform::TrimSpace(zone)));
}

// A zone of "." is refused as well, because it normalizes to an empty string.
platform::Result<std::string> RequireZone(std::string_view zone, std::string_view service) {
  std::string normalized = NormalizeZone(zone);
  if (normalized.empty()) {
    return Fail(
        apperror::New(apperror::kValidation, fmt::format("{} zone name is required", service)));
  }
  return normalized;
}

std::string SplitRecordName(std::string_view name, std::string_view zone, LetterCase letter_case) {
  const auto normalize = letter_case == LetterCase::kLower ? NormalizeZone : NormalizeZoneKeepCase;
  const std::string full = normalize(name);
  const std::string apex = normalize(zone);
  if (full.empty() || apex.empty() || full == apex) return "@";
  const auto host =
      HostBeforeZone(full, apex, [](std::string_view a, std::string_view b) { return a == b; });
  return host ? std::string(*host) : full;
}

std::optional<std::string> SplitRecordNameStrict(std::string_view name, std::string_view zone) {
  const std::string_view full = StripOneTrailingDot(platform::TrimSpace(name));
  const std::string apex = NormalizeZone(zone);
  if (platform::EqualFoldAscii(full, apex)) return "@";
  const auto host = HostBeforeZone(full, apex, platform::EqualFoldAscii);
  if (!host) return std::nullopt;
  return std::string(*host);
}

// Neither part is normalized, so a trailing dot or capitals in `zone` show up in the result.
std::string JoinRecordName(std::string_view host, std::string_view zone) {
  if (host.empty() || host == "@") return std::string(zone);
  return fmt::format("{}.{}", host, zone);
}

// Fills in the messages only. TTL bounds and the address family switch keep the defaults of
// MutationRules, and an adapter that needs others sets them on the returned value.
MutationRules DefaultMutationRules(std::string_view service) {
  MutationRules rules;
  rules.id_required = fmt::format("{} DNS record ID is required", service);
  rules.name_value_invalid = fmt::format("{} DNS record name and value are invalid", service);
  rules.unsupported_type = fmt::format("{} only supports A and AAAA mutations", service);
  rules.not_ip_address = fmt::format("{} DNS record value is not an IP address", service);
  rules.a_requires_ipv4 = fmt::format("{} A record requires an IPv4 address", service);
  rules.aaaa_requires_ipv6 = fmt::format("{} AAAA record requires an IPv6 address", service);
  return rules;
}

// The record ID is demanded for updates only. After that come name, value and TTL, then type and
// address; the first rule broken decides the message.
platform::Status ValidateMutationRecord(const Record& record, MutationOp op,
                                        const MutationRules& rules) {
  if (op == MutationOp::kUpdate && IsBlank(record.id)) return Invalid(rules.id_required);
  // Both bounds are inclusive and an unset bound is not checked: with a minimum of 60, 60 passes
  // and 59 fails. A TTL out of range is reported with the same message as a blank name or value.
  if (IsBlank(record.name) || IsBlank(record.value) ||
      (rules.min_ttl && record.ttl < *rules.min_ttl) ||
      (rules.max_ttl && record.ttl > *rules.max_ttl)) {
    return Invalid(rules.name_value_invalid);
  }
  if (rules.check_ip_family) {
    // The value goes to the service as it stands, so it is parsed untrimmed.
    const auto ip = platform::IpAddress::Parse(record.value);
    // The address is judged before the type, so a TXT record with ordinary text reports the
    // address message, not the unsupported type.
    if (!ip) return Invalid(rules.not_ip_address);
    if (record.type == "A") {
      if (!ip->Is4()) return Invalid(rules.a_requires_ipv4);
      return platform::Ok();
    }
    if (record.type == "AAAA") {
      if (!ip->Is6() || ip->Is4In6()) return Invalid(rules.aaaa_requires_ipv6);
      return platform::Ok();
    }
    return Invalid(rules.unsupported_type);
  }
  // Without the family check the value may be any text that is not blank; only the type is
  // restricted.
  if (record.type != "A" && record.type != "AAAA") return Invalid(rules.unsupported_type);
  return platform::Ok();
}

// The bounds in `rules` apply to the TTL as the record states it, before EffectiveTTL maps it.
// With a minimum of 60, a TTL of 0 is therefore refused here even if the adapter would turn 0 into
// a default.
platform::Result<std::int64_t> CheckedTTL(const Provider& adapter, const Record& record,
                                          MutationOp op, const MutationRules& rules) {
  if (auto valid = ValidateMutationRecord(record, op, rules); !valid) return Fail(valid.error());
  return adapter.EffectiveTTL(record.ttl);
}

// Returns the trimmed ID, so callers should use the result and not `record.id`.
platform::Result<std::string> RequireRecordID(const Record& record, std::string_view message) {
  const std::string_view id = platform::TrimSpace(record.id);
  if (id.empty()) return Invalid(std::string(message));
  return std::string(id);
}

std::string DeletionIDRequiredMessage(std::string_view service) {
  return fmt::format("{} DNS record ID is required for deletion", service);
}

// The cap set here is the same constant CheckResponseSize compares against; the two must stay in
// step.
platform::HttpRequest NewApiRequest(std::string method, std::string url) {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.max_response_bytes = kMaxResponseBytes;
  return request;
}

platform::Result<platform::HttpResponse> SendApiRequest(const platform::Context& ctx,
                                                        platform::HttpClient& client,
                                                        const platform::HttpRequest& request,
                                                        const SendOptions& options) {
  // With no attempt timeout the caller's context is used directly, and an answer already received
  // is not dropped because that context has ended.
  if (!options.attempt_timeout) return SendWith(ctx, client, request, options, false);
  // SendWith gets the derived context, so when the attempt times out SendFailure returns that
  // context's own error instead of a wrapped temporary one.
  auto [attempt, cancel] = platform::WithTimeout(ctx, *options.attempt_timeout);
  platform::CancelOnExit release(std::move(cancel));
  return SendWith(attempt, client, request, options, true);
}

// Appends the segments to the base path and replaces the base query: "/v1/" with "zones" and "42"
// gives "/v1/zones/42". Segments are passed unescaped, since escaping happens here.
std::string ApiEndpoint(const platform::Url& base, const std::vector<std::string>& segments,
                        const platform::QueryValues& query) {
  platform::Url url = base;
  std::string path = base.path;
  std::string raw_path = base.EscapedPath();
  while (path.ends_with('/')) path.pop_back();
  while (raw_path.ends_with('/')) raw_path.pop_back();
  // The plain and the escaped path grow side by side and must remain two spellings of one path;
  // only the raw form receives the escaped segment.
  for (const std::string& segment : segments) {
    path += '/';
    path += segment;
    raw_path += '/';
    raw_path += platform::PathEscape(segment);
  }
  url.path = std::move(path);
  url.raw_path = std::move(raw_path);
  return WithQueryOnly(std::move(url), platform::EncodeQuery(query));
}

// `raw_query` is used as given, so the caller must have encoded it. An empty path becomes "/",
// while a base path that is present stays unchanged.
std::string ApiRootUrl(const platform::Url& base, std::string raw_query) {
  platform::Url url = base;
  if (url.path.empty()) url.path.push_back('/');
  return WithQueryOnly(std::move(url), std::move(raw_query));
}

// Repeats a request only after a 429 with usable wait advice. When it gives up, the last 429 is
// returned as a normal response for the caller to classify. `retry.clock` must be set, as it is
// read whenever a 429 still has attempts left.
platform::Result<platform::HttpResponse> SendWithAdvisedRetry(const platform::Context& ctx,
                                                              platform::HttpClient& client,
                                                              const platform::HttpRequest& request,
                                                              const SendOptions& options,
                                                              RequestPacer& pacer,
                                                              const AdvisedRetry& retry) {
  for (int attempt = 1;; ++attempt) {
    // Pacing sits inside the loop so that repeats count against the request rate just as first
    // attempts do.
    if (auto paced = pacer.Wait(ctx); !paced) return Fail(paced.error());
    auto response = SendApiRequest(ctx, client, request, options);
    // With `max_attempts` of 3, the first and second 429 may lead to a repeat and the third is
    // returned. A value of 1 or less means a single send.
    if (!response || response->status != 429 || attempt >= retry.max_attempts) return response;
    // An adapter's own advice function replaces the header entirely; Retry-After is not consulted
    // as a fallback.
    const std::string advice =
        retry.advice ? retry.advice(*response) : response->headers.Get("Retry-After");
    const auto wait = ParseRetryAfter(advice, retry.clock->Now());
    // Advice that cannot be read, or that asks for more than kMaxRetryAfter, ends the loop at once
    // instead of blocking the caller or guessing a delay.
    if (!wait || *wait > kMaxRetryAfter) return response;
    if (auto waited = WaitBeforeRetry(ctx, attempt, advice, *retry.clock, retry.wait); !waited) {
      return Fail(waited.error());
    }
  }
}

// An ended context takes precedence over the transport error it probably caused, so cancellation
// is not mistaken for a temporary provider fault.
Error SendFailure(const platform::Context& ctx, std::string_view label, const Error& cause) {
  if (auto err = ctx.Err()) return *err;
  return apperror::New(apperror::kTemporary, cause.Wrap(fmt::format("request {} API", label)));
}

Error ReadFailure(std::string_view label, const Error& cause) {
  return apperror::New(apperror::kTemporary,
                       cause.Wrap(fmt::format("read {} API response", label)));
}

// Adds text but no kind of its own, unlike EncodeFailure, which marks the error as internal.
Error BuildFailure(std::string_view label, const Error& cause) {
  return cause.Wrap(fmt::format("build {} request", label));
}

Error EncodeFailure(std::string_view label, const Error& cause) {
  return apperror::New(apperror::kInternal, cause.Wrap(fmt::format("encode {} request", label)));
}

// Says only that the failure is of a passing sort. A reset or timeout can strike after the service
// has acted on the request, so the caller must still decide whether repeating it is harmless.
bool IsRetryableTransportError(const Error& err) {
  return err.Is(platform::HttpUnexpectedEof()) || err.Is(platform::HttpConnectionReset()) ||
         err.Is(platform::HttpTimeout());
}

Error ResponseTooLarge(std::string_view service) {
  return apperror::New(apperror::kPermanentProvider,
                       fmt::format("{} API response exceeds maximum size", service));
}

platform::Status CheckResponseSize(const platform::HttpResponse& response, std::string_view service,
                                   std::string_view message) {
  // The flag covers a body the client cut short, the size test one it delivered beyond the limit.
  // A body of exactly kMaxResponseBytes passes.
  if (!response.body_truncated && response.body.size() <= kMaxResponseBytes) {
    return platform::Ok();
  }
  if (message.empty()) return Fail(ResponseTooLarge(service));
  return Fail(apperror::New(apperror::kPermanentProvider, std::string(message)));
}

bool IsSuccessStatus(int status) { return status >= 200 && status <= 299; }

// `not_found` is not filled in, so an adapter that wants its own text for 404 must set it.
HttpStatusRules DefaultHttpStatusRules(std::string_view service) {
  HttpStatusRules rules;
  rules.service = std::string(service);
  rules.unauthorized = fmt::format("{} authentication failed", service);
  rules.forbidden = fmt::format("{} access denied", service);
  rules.rate_limited = fmt::format("{} rate limit exceeded", service);
  return rules;
}

// An empty text switches its special case off and the status falls through to the generic result.
// There 503 is temporary, whereas 429 without a text becomes a permanent provider error. The kinds
// for 401 and 403 come from the rules; those for 404 and 429 are fixed.
Error ClassifyHttpStatus(int status, const HttpStatusRules& rules) {
  if (status == 401 && !rules.unauthorized.empty()) {
    return apperror::New(rules.unauthorized_kind, rules.unauthorized);
  }
  if (status == 403 && !rules.forbidden.empty()) {
    return apperror::New(rules.forbidden_kind, rules.forbidden);
  }
  if (status == 404 && !rules.not_found.empty()) {
    return apperror::New(apperror::kNotFound, rules.not_found);
  }
  if (status == 429 && !rules.rate_limited.empty()) {
    return apperror::New(apperror::kRateLimit, rules.rate_limited);
  }
  return apperror::New(status >= 500 ? apperror::kTemporary : apperror::kPermanentProvider,
                       fmt::format("{} service returned HTTP {}", rules.service, status));
}

Error ClassifyHttpError(const platform::HttpResponse& response, const HttpStatusRules& rules) {
  return AnnotateUpstream(ClassifyHttpStatus(response.status, rules), rules.service, response);
}

Error ClassifyHttpError(const platform::HttpResponse& response, std::string_view service) {
  return ClassifyHttpError(response, DefaultHttpStatusRules(service));
}

platform::Status CheckHttpStatus(const platform::HttpResponse& response,
                                 const HttpStatusRules& rules) {
  if (IsSuccessStatus(response.status)) return platform::Ok();
  return Fail(ClassifyHttpError(response, rules));
}

platform::Status CheckHttpStatus(const platform::HttpResponse& response, std::string_view service) {
  if (IsSuccessStatus(response.status)) return platform::Ok();
  return Fail(ClassifyHttpError(response, service));
}

Error AnnotateUpstream(const Error& err, std::string_view service,
                       const platform::HttpResponse& response) {
  return apperror::WithUpstreamResponse(err, service, &response, response.body);
}

// The kind is put around the message and optional cause first, and the upstream response is
// attached last, to the finished error.
Error UpstreamError(apperror::Kind kind, std::string message, std::string_view service,
                    const platform::HttpResponse& response, std::optional<Error> cause) {
  Error error =
      cause ? Error::WithCause(std::move(message), std::move(*cause)) : Error(std::move(message));
  return AnnotateUpstream(apperror::New(kind, std::move(error)), service, response);
}

Error InvalidApiResponse(std::string_view service, const platform::HttpResponse& response,
                         std::optional<Error> cause) {
  return UpstreamError(apperror::kPermanentProvider,
                       fmt::format("invalid {} API response", service), service, response,
                       std::move(cause));
}

Error NoRecordID(std::string_view service, const platform::HttpResponse& response) {
  return UpstreamError(apperror::kPermanentProvider,
                       fmt::format("{} returned no record ID", service), service, response);
}

Error InvalidListedRecord(std::string_view service) {
  return apperror::New(apperror::kPermanentProvider,
                       fmt::format("{} returned an invalid DNS record", service));
}

// One empty part empties the whole result, so an incomplete record never yields a shortened value:
// "10" and "mail.example.com" give "10 mail.example.com", but "10" and "" give "".
std::string PresentationValue(std::initializer_list<std::string_view> parts) {
  std::string value;
  for (std::string_view part : parts) {
    if (part.empty()) return {};
    if (!value.empty()) value += ' ';
    value += part;
  }
  return value;
}

// Quotes and backslashes each get a backslash in front, so a\b becomes "a\\b" with its surrounding
// quotes. Empty text stays empty and does not become a pair of quotes.
std::string QuotedText(std::string_view text) {
  if (text.empty()) return {};
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Joins the remaining members as "port=80 weight=5", in the order MemberTexts yields them. Texts
// are not escaped, so a space or "=" inside one makes the result ambiguous to split again. If
// every member is skipped, the result is empty.
std::string OpaqueValue(const AnswerObject& record, std::initializer_list<std::string_view> skip) {
  std::string value;
  for (const auto& [key, text] : record.MemberTexts()) {
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    if (!value.empty()) value += ' ';
    value += key;
    value += '=';
    value += text;
  }
  return value;
}

}  // namespace brivel::provider
