/*
 * Manages DNS records through DNSPod's form-based API. Every operation goes through Call, which
 * adds the login token, posts the form, and checks the HTTP status and then the status code inside
 * the JSON answer. It returns the raw response, from which an operation reads what else it needs,
 * or an error paired with the service's code, so that listing and deletion can tell an empty list
 * or an unknown record from a real failure. Creating and updating first check the record and
 * settle its TTL against one shared set of rules, before anything is sent.
 */
#include "upstream/dns/dnspod/dnspod.hpp"

#include <charconv>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "domain/provider/provider_config.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "upstream/dns/dnspod/descriptor.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/answer_reader.hpp"

namespace brivel::provider::dnspod {

namespace {

using platform::Error;
using platform::Fail;
using platform::HttpResponse;

constexpr std::string_view kService = "dnspod";
constexpr std::string_view kLabel = "DNSPod";
constexpr std::string_view kDefaultLine = "\xE9\xBB\x98\xE8\xAE\xA4";  // "默认", the default line
// Taken from the descriptor so that the default shown to the rest of the system and the one
// applied here cannot drift apart.
constexpr std::int64_t kDefaultTtl = kDescriptor.default_ttl;

// Status codes are compared as text, as the answer carries them. The two codes below are each
// tested after one method only: "10" after Record.List and "8" after Record.Remove.
constexpr std::string_view kSuccess = "1";
constexpr std::string_view kEmptyList = "10";    // Record.List: no records
constexpr std::string_view kNoSuchRecord = "8";  // record ID unknown

// For failures found by the adapter's own paging checks, which have no upstream response to
// attach.
std::unexpected<Error> Permanent(std::string message) {
  return Fail(apperror::New(apperror::kPermanentProvider, std::move(message)));
}

// Built once, on first use, from the shared defaults with DNSPod's wording and limits laid over
// them. EffectiveTTL borrows name_value_invalid from here, so a negative TTL reads the same on
// both paths.
const MutationRules& Rules() {
  static const MutationRules rules = [] {
    MutationRules r = DefaultMutationRules(kService);
    r.id_required = "dnspod record ID is required";
    r.name_value_invalid = "dnspod record name, value, and TTL are invalid";
    // Zero has to pass the check because it asks for the default TTL.
    r.min_ttl = 0;
    r.check_ip_family = true;
    r.not_ip_address = "dnspod record value is not an IP address";
    r.a_requires_ipv4 = "dnspod A record requires an IPv4 address";
    r.aaaa_requires_ipv6 = "dnspod AAAA record requires an IPv6 address";
    return r;
  }();
  return rules;
}

// Turns a status code other than success into an error kind and a text. Code "-2" becomes a
// rate-limit error; the others are permanent, with "-1" and "-8" worded as failed authentication.
// Code "8" gives "dnspod API error 8: ..." here, and only DeleteRecord gives it a narrower
// meaning.
Error ClassifyStatus(std::string_view code, std::string_view message,
                     const HttpResponse& response) {
  apperror::Kind kind = apperror::kPermanentProvider;
  std::string text;
  if (code == "-1" || code == "-8") {
    text = fmt::format("dnspod authentication failed: {}", message);
  } else if (code == "-2") {
    kind = apperror::kRateLimit;
    text = fmt::format("dnspod rate limit exceeded: {}", message);
  } else {
    text = fmt::format("dnspod API error {}: {}", code, message);
  }
  return UpstreamError(kind, std::move(text), kService, response);
}

// A decimal number the service writes as text; 0 when it is not one.
std::int64_t ParseNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits with at most a leading minus: "600" gives 600, while "600s", an
  // empty text and a number too large for 64 bits give 0.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The `id` member of the created record, written by the service either as
// text or as a number.
platform::Result<std::string> ReadCreatedID(std::string_view body) {
  {
    // The text form is tried first. A mismatch shows up only at Finish, so the number form below
    // starts again from a fresh parse instead of reusing an answer that has already failed.
    auto answer = Answer::Parse(body);
    if (!answer) return Fail(answer.error());
    std::string id;
    answer->Object().Object("record").String("id", id);
    if (answer->Finish()) return id;
  }
  auto answer = Answer::Parse(body);
  if (!answer) return Fail(answer.error());
  std::int64_t id = 0;
  answer->Object().Object("record").Int("id", id);
  if (auto read = answer->Finish(); !read) return Fail(read.error());
  // A number that is zero or negative is no usable ID and becomes an empty string, which
  // CreateRecord refuses as a missing ID.
  return id > 0 ? std::to_string(id) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

platform::Result<std::unique_ptr<DnspodProvider>> DnspodProvider::New(
    std::string_view api_base, std::string_view user_id, std::string_view token,
    std::shared_ptr<platform::HttpClient> client, Options options) {
  std::string_view base = api_base;
  if (base.ends_with('/')) base.remove_suffix(1);
  auto parsed = CheckNewAdapter(
      base, {user_id, token}, client,
      {.service = kService,
       .display_name = kLabel,
       .blank_credentials = "dnspod login user id and API token must not be empty"});
  if (!parsed) return Fail(parsed.error());
  // The version becomes part of the User-Agent header, where spaces or control characters would
  // break the product token.
  if (!platform::IsHttpToken(options.version)) {
    return Fail(fmt::format("invalid dnspod client version {}", platform::Quote(options.version)));
  }
  // The contact e-mail goes into the same header, so it is validated when set. An empty one is
  // accepted because the constructor falls back to the default contact.
  if (!options.contact_email.empty()) {
    if (platform::Status valid = ValidateContactEmail(options.contact_email); !valid) {
      return Fail(valid.error());
    }
  }
  return std::unique_ptr<DnspodProvider>(new DnspodProvider(std::move(*parsed), user_id, token,
                                                            std::move(client), std::move(options)));
}

// The user agent is built from options_ and not from the parameter, which has been moved from by
// then. This needs options_ to be declared before user_agent_ in the class, since members are
// initialised in declaration order.
DnspodProvider::DnspodProvider(platform::Url api_base, std::string_view user_id,
                               std::string_view token, std::shared_ptr<platform::HttpClient> client,
                               Options options)
    : api_base_(std::move(api_base)),
      client_(std::move(client)),
      options_(std::move(options)),
      user_agent_(fmt::format("Brivel/{} ({})", options_.version,
                              options_.contact_email.empty()
                                  ? kDefaultContactEmail
                                  : std::string_view(options_.contact_email))) {
  // Reserving the full length first keeps the appends from reallocating, which would leave part of
  // the token in freed memory that the destructor cannot wipe. User ID "12345" and token "abc"
  // need 5 + 1 + 3 = 9 characters for "12345,abc".
  login_token_.reserve(user_id.size() + 1 + token.size());
  login_token_ += user_id;
  login_token_ += ',';
  login_token_ += token;
}

DnspodProvider::~DnspodProvider() { WipeString(login_token_); }

platform::Result<std::int64_t> DnspodProvider::EffectiveTTL(std::int64_t ttl) const {
  // Negative values are turned away before the shared function runs; a TTL of 0 is resolved there
  // with the default of 600.
  if (ttl < 0) return Fail(apperror::New(apperror::kValidation, Rules().name_value_invalid));
  return ::brivel::provider::EffectiveTTL(ttl, kDefaultTtl);
}

// ---------------------------------------------------------------------------
// Request layer

std::expected<HttpResponse, DnspodProvider::CallError> DnspodProvider::Call(
    const platform::Context& ctx, std::string_view method, platform::QueryValues fields) const {
  // `fields` is the call's own copy, so adding the common parameters leaves the caller's values
  // alone.
  fields["login_token"] = {login_token_};
  fields["format"] = {"json"};
  // Asks the service to answer an empty list as a success. ListRecords still copes with both
  // forms, an empty page and code "10".
  fields["error_on_empty"] = {"no"};
  std::string body = platform::EncodeQuery(fields);
  // The encoded body now carries the token, so the copy in the map is wiped at once; the body
  // itself is wiped after sending.
  platform::SecureZero(fields["login_token"].front());

  platform::Url url = api_base_;
  url.path += '/';
  url.path += method;
  url.raw_path.clear();
  url.raw_query.clear();
  url.force_query = false;
  url.fragment.clear();
  url.has_fragment = false;
  platform::HttpRequest request = NewApiRequest("POST", url.String());
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  request.headers.Set("Accept", "application/json");
  request.headers.Set("User-Agent", user_agent_);
  request.body = std::move(body);

  auto response =
      SendApiRequest(ctx, *client_, request,
                     {.label = kLabel, .service = kService, .attempt_timeout = kAttemptTimeout});
  // Done before the response is examined, so that the early returns below leave no token in the
  // request body either.
  platform::SecureZero(request.body);
  // The empty code marks a failure without a usable service status. It equals none of the known
  // codes, so callers never mistake a transport failure for an empty list or an unknown record.
  if (!response) return std::unexpected(CallError{response.error(), {}});
  if (!IsSuccessStatus(response->status)) {
    return std::unexpected(CallError{ClassifyHttpError(*response, kService), {}});
  }
  auto answer = Answer::Parse(response->body);
  if (!answer) {
    return std::unexpected(
        CallError{UpstreamError(apperror::kPermanentProvider, "invalid DNSPod API response",
                                kService, *response, answer.error()),
                  {}});
  }
  const AnswerObject status = answer->Object().Object("status");
  std::string code, message;
  status.String("code", code);
  status.String("message", message);
  // A missing code leaves the string empty and counts as an invalid answer, even when the JSON
  // itself was read without an error.
  if (auto read = answer->Finish(); !read || code.empty()) {
    return std::unexpected(CallError{
        UpstreamError(apperror::kPermanentProvider, "invalid DNSPod API response", kService,
                      *response, read ? std::nullopt : std::optional<Error>(read.error())),
        {}});
  }
  if (code != kSuccess) {
    // The braces evaluate left to right, so ClassifyStatus has finished reading `code` before it
    // is moved into the error.
    return std::unexpected(CallError{ClassifyStatus(code, message, *response), std::move(code)});
  }
  return std::move(*response);
}

// ---------------------------------------------------------------------------
// Operations

platform::Status DnspodProvider::TestConnection(const platform::Context& ctx) {
  // Needs valid credentials but no zone, which lets a provider be tested before it has a domain.
  // Only success or failure matters; the account details are not read.
  auto response = Call(ctx, "User.Detail", {});
  if (!response) return Fail(response.error().error);
  return platform::Ok();
}

platform::Result<std::vector<Record>> DnspodProvider::ListRecords(const platform::Context& ctx,
                                                                  std::string_view zone) {
  const std::string domain = NormalizeZoneKeepCase(zone);
  if (domain.empty()) {
    return Fail(apperror::New(apperror::kValidation, "dnspod zone name is required"));
  }
  std::vector<Record> records;
  // Offsets shift when records are added or removed while the listing runs, so a record can turn
  // up on two pages. The IDs seen so far keep it from being listed twice.
  std::unordered_set<std::string> seen_ids;
  for (int page = 1;; ++page) {
    if (page > kMaxPages) return Permanent("dnspod record list page limit exceeded");
    // The offset counts records, not pages: 0 for page 1, kPageSize for page 2, twice kPageSize
    // for page 3.
    auto response = Call(ctx, "Record.List",
                         {{"domain", {domain}},
                          {"offset", {std::to_string((page - 1) * kPageSize)}},
                          {"length", {std::to_string(kPageSize)}}});
    if (!response) {
      // On the first page this returns an empty list; on a later one it ends the listing with what
      // was collected.
      if (response.error().code == kEmptyList) return records;
      return Fail(response.error().error);
    }

    auto answer = Answer::Parse(response->body);
    if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
    const AnswerObject root = answer->Object();
    std::string total_text;
    root.Object("info").String("record_total", total_text);
    bool brought_new = false;
    std::size_t received = 0;
    for (const AnswerObject& item : root.Objects("records")) {
      // Counts repeated records too, so that an empty page can be told from a page of nothing but
      // repeats.
      ++received;
      std::string host, ttl, remark;
      Record record;
      item.String("id", record.id);
      item.String("name", host);
      item.String("type", record.type);
      item.String("value", record.value);
      item.String("ttl", ttl);
      item.String("remark", remark);
      if (!seen_ids.insert(record.id).second) continue;
      brought_new = true;
      record.name = JoinRecordName(host, domain);
      // A TTL that is not a plain number is listed as 0 and does not fail the whole listing.
      record.ttl = ParseNumber(ttl);
      record.marker = MarkerFromComment(remark);
      records.push_back(std::move(record));
    }
    // Errors of the reads above surface only here, so this check must come before any return that
    // hands out records of this page.
    if (auto read = answer->Finish(); !read) {
      return Fail(
          apperror::New(apperror::kPermanentProvider,
                        Error::WithCause("invalid DNSPod record list response", read.error())));
    }
    if (received == 0) return records;
    const std::int64_t total = ParseNumber(total_text);
    // Compares distinct records with the service's total. With a total of 250 and pages of 100,
    // the listing goes on after 100 and 200 records and ends at 250.
    if (total <= 0 || static_cast<std::int64_t>(records.size()) >= total) return records;
    // More records are due, yet this page held only known ones. Stopping here avoids asking for
    // repeats until the page limit.
    if (!brought_new) return Permanent("dnspod returned a record page without new records");
  }
}

platform::Result<Record> DnspodProvider::CreateRecord(const platform::Context& ctx,
                                                      std::string_view zone, const Record& record) {
  // Runs before any request, so a refused record costs no call. The adapter passes itself along,
  // which lets the check use its own EffectiveTTL.
  auto ttl = CheckedTTL(*this, record, MutationOp::kCreate, Rules());
  if (!ttl) return Fail(ttl.error());
  const std::string domain = NormalizeZoneKeepCase(zone);
  auto response = Call(ctx, "Record.Create",
                       {{"domain", {domain}},
                        {"sub_domain", {SplitRecordName(record.name, domain, LetterCase::kKeep)}},
                        {"record_type", {record.type}},
                        {"record_line", {std::string(kDefaultLine)}},
                        {"value", {record.value}},
                        {"ttl", {std::to_string(*ttl)}}});
  if (!response) return Fail(response.error().error);

  // The answer names only the new record's id, name and status.
  auto id = ReadCreatedID(response->body);
  if (!id) {
    return Fail(UpstreamError(apperror::kPermanentProvider, "invalid DNSPod create response",
                              kService, *response, id.error()));
  }
  // Covers the empty string from ReadCreatedID as well as an ID of spaces. Without an ID the
  // record could not be updated or deleted later.
  if (IsBlank(*id)) {
    return Fail(NoRecordID(kService, *response));
  }
  // Carries the TTL that was sent, not the one asked for: a request for 0 comes back as 600. The
  // marker stays empty until the service has accepted it.
  Record created{.id = std::move(*id),
                 .name = record.name,
                 .type = record.type,
                 .value = record.value,
                 .ttl = *ttl,
                 .marker = {}};
  // Creation takes no remark, so a marker costs a second request, which is skipped when there is
  // none to set.
  if (record.marker.empty()) return created;

  // The record exists and is ours by its ID; the marker only helps a later
  // recovery find it. When setting it fails the record is returned without
  // one, as the service will list it.
  auto remarked = Call(ctx, "Record.Remark",
                       {{"domain", {domain}},
                        {"record_id", {created.id}},
                        {"remark", {MarkerComment(record.marker)}}});
  if (!remarked) {
    options_.logger.Warn("dnspod created a record but could not set its marker",
                         {{"record_id", created.id}, {"error", remarked.error().error}});
    return created;
  }
  created.marker = record.marker;
  return created;
}

platform::Result<Record> DnspodProvider::UpdateRecord(const platform::Context& ctx,
                                                      std::string_view zone, const Record& record) {
  auto ttl = CheckedTTL(*this, record, MutationOp::kUpdate, Rules());
  if (!ttl) return Fail(ttl.error());
  const std::string domain = NormalizeZoneKeepCase(zone);
  // The trimmed ID is used both in the request and in the returned record, so the caller gets back
  // the form that was sent.
  const std::string id(platform::TrimSpace(record.id));
  auto response = Call(ctx, "Record.Modify",
                       {{"domain", {domain}},
                        {"record_id", {id}},
                        {"sub_domain", {SplitRecordName(record.name, domain, LetterCase::kKeep)}},
                        {"record_type", {record.type}},
                        {"record_line", {std::string(kDefaultLine)}},
                        {"value", {record.value}},
                        {"ttl", {std::to_string(*ttl)}}});
  if (!response) return Fail(response.error().error);
  // Built from the request with the effective TTL; the answer's body is not read beyond the status
  // that Call checked.
  return Record{.id = id,
                .name = record.name,
                .type = record.type,
                .value = record.value,
                .ttl = *ttl,
                .marker = record.marker};
}

platform::Status DnspodProvider::DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                              const Record& record) {
  // Deletion goes by ID alone: the record's name, type and value are not compared with what the
  // service holds.
  auto id = RequireRecordID(record, "dnspod record ID is required for deletion");
  if (!id) return Fail(id.error());
  auto response =
      Call(ctx, "Record.Remove", {{"domain", {NormalizeZoneKeepCase(zone)}}, {"record_id", {*id}}});
  if (!response) {
    // An unknown ID gets its own kind, so a caller can tell a record that is already gone from a
    // deletion that failed. The classified error is passed on inside it.
    if (response.error().code == kNoSuchRecord) {
      return Fail(apperror::New(apperror::kNotFound, response.error().error));
    }
    return Fail(response.error().error);
  }
  return platform::Ok();
}

}  // namespace brivel::provider::dnspod
