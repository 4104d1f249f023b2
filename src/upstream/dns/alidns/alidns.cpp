/*
 * Carries out DNS record operations as signed GET requests and translates the JSON answers into
 * records or errors with a kind. Each operation checks its input, then goes through Call, which
 * adds the common parameters, signs, sends and sorts failures by body code or HTTP status. Create
 * and update first pass through Prepare for the name within the zone and the TTL to send. Listing
 * repeats Call page by page, and creating a marked record takes a second call. The adapter keeps
 * no state between operations beyond what it was built with.
 */
#include "upstream/dns/alidns/alidns.hpp"

#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/time_text.hpp"
#include "upstream/dns/alidns/descriptor.hpp"
#include "upstream/dns/alidns/signature.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/answer_reader.hpp"

namespace brivel::provider::alidns {

namespace {

using platform::Error;
using platform::Fail;
using platform::HttpResponse;

// The machine name handed to the shared helpers and error builders; the label below is the display
// form.
constexpr std::string_view kService = "alidns";
constexpr std::string_view kLabel = "AliDNS";
constexpr std::int64_t kDefaultTtl = kDescriptor.default_ttl;

// Codes of a request whose credentials or signature the service refused.
bool IsAuthenticationCode(std::string_view code) {
  return code == "InvalidAccessKeyId.NotFound" || code == "InvalidAccessKeyId.Inactive" ||
         code == "SignatureDoesNotMatch" || code == "IncompleteSignature" ||
         code == "IllegalTimestamp";
}

// Codes of a delete whose record the service does not hold.
bool IsAbsentRecordCode(std::string_view code) {
  return code == "DomainRecordNotBelongToUser" || code == "InvalidRecordId.NotFound";
}

// Returns the unexpected side alone, so it converts to a Result of whatever type the calling
// function returns.
std::unexpected<Error> Permanent(std::string message) {
  return Fail(apperror::New(apperror::kPermanentProvider, std::move(message)));
}

// Used by Call when the body gave no usable code, or when the status is 429 or 500 and above.
// Built once, on first use.
const HttpStatusRules& StatusRules() {
  // 401 and 403 are judged by the body's code, not by the status.
  static const HttpStatusRules rules = [] {
    HttpStatusRules r = DefaultHttpStatusRules(kService);
    r.unauthorized.clear();
    r.forbidden.clear();
    return r;
  }();
  return rules;
}

// Shared by create and update through Prepare. The address checks tie the value to the type: an A
// record with an IPv6 address is refused before anything is sent.
const MutationRules& Rules() {
  static const MutationRules rules = [] {
    MutationRules r = DefaultMutationRules(kService);
    r.id_required = "alidns record ID is required for update";
    r.name_value_invalid = "alidns record name and value are required";
    r.unsupported_type = "alidns only supports A and AAAA mutations";
    r.check_ip_family = true;
    r.not_ip_address = "alidns record value is not an IP address";
    r.a_requires_ipv4 = "alidns A record requires an IPv4 address";
    r.aaaa_requires_ipv6 = "alidns AAAA record requires an IPv6 address";
    return r;
  }();
  return rules;
}

// The error code and message of an answer body, if it carries a code.
struct ServiceFault {
  // Stays empty when the answer has no code, which ReadFault takes as no fault.
  std::string code;
  std::string message;
};

// Runs on successful answers too, so having no code is the normal case. A body that does not parse
// or cannot be read cleanly also gives nullopt, and the caller then goes by the HTTP status.
std::optional<ServiceFault> ReadFault(std::string_view body) {
  auto answer = Answer::Parse(body);
  if (!answer) return std::nullopt;
  const AnswerObject root = answer->Object();
  ServiceFault fault;
  root.String("Code", fault.code);
  root.String("Message", fault.message);
  if (!answer->Finish() || fault.code.empty()) return std::nullopt;
  return fault;
}

// The branches go from special to general, and the last one keeps the raw code in the text. The
// kind starts as permanent and changes only for absent records, throttling and denied access; a
// refused key or signature stays permanent and differs by its message.
Error ClassifyFault(const ServiceFault& fault, const HttpResponse& response, bool deleting) {
  apperror::Kind kind = apperror::kPermanentProvider;
  std::string message;
  // Only a delete treats an absent record as not found. The same code on an update falls through
  // to the general API error.
  if (deleting && IsAbsentRecordCode(fault.code)) {
    kind = apperror::kNotFound;
    message = fmt::format("alidns DNS record not found: {}", fault.message);
  } else if (fault.code.starts_with("Throttling")) {
    kind = apperror::kRateLimit;
    message = fmt::format("alidns rate limit exceeded: {}", fault.message);
  } else if (IsAuthenticationCode(fault.code)) {
    message = fmt::format("alidns authentication failed: {}", fault.message);
  } else if (fault.code == "Forbidden" || fault.code.starts_with("Forbidden.")) {
    kind = apperror::kAuthorization;
    message = fmt::format("alidns access denied: {}", fault.message);
  } else {
    message = fmt::format("alidns API error {}: {}", fault.code, fault.message);
  }
  return UpstreamError(kind, std::move(message), kService, response);
}

// One record as the service lists it: rr is the name relative to the zone, and remark is the text
// that may hold the marker.
struct RemoteRecord {
  std::string id, rr, type, value, remark;
  std::int64_t ttl = 0;
};

Record ToRecord(RemoteRecord remote, std::string_view zone) {
  Record record;
  record.id = std::move(remote.id);
  record.name = JoinRecordName(remote.rr, zone);
  record.type = std::move(remote.type);
  record.value = std::move(remote.value);
  record.ttl = remote.ttl;
  record.marker = MarkerFromComment(remote.remark);
  return record;
}

// The Timestamp parameter: UTC, whole seconds, "2024-05-01T08:30:00Z".
std::string Timestamp(const platform::Clock& clock) {
  // Rounding down means 08:30:00.900 is sent as 08:30:00, never as a second that has not come yet.
  return platform::FormatTime(std::chrono::floor<std::chrono::seconds>(clock.Now()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

platform::Result<std::unique_ptr<AlidnsProvider>> AlidnsProvider::New(
    std::string_view api_base, std::string_view access_key_id, std::string_view secret,
    std::shared_ptr<platform::HttpClient> client, Options options) {
  // Blank credentials are refused here, at construction, instead of surfacing later as a rejected
  // signature.
  if (IsBlank(access_key_id)) return Fail("alidns access key id must not be empty");
  if (IsBlank(secret)) return Fail("alidns access key secret must not be empty");
  // The client is checked here, before it is moved into the adapter below.
  auto base = CheckNewAdapter(api_base, {}, client, {.service = kService, .display_name = kLabel});
  if (!base) return Fail(base.error());
  // Call dereferences the clock without a test of its own, so a null one must not get past this
  // point.
  if (options.clock == nullptr) return Fail("alidns adapter clock is missing");
  return std::unique_ptr<AlidnsProvider>(new AlidnsProvider(std::move(*base), access_key_id, secret,
                                                            std::move(client), std::move(options)));
}

AlidnsProvider::AlidnsProvider(platform::Url api_base, std::string_view access_key_id,
                               std::string_view secret,
                               std::shared_ptr<platform::HttpClient> client, Options options)
    : api_base_(std::move(api_base)),
      access_key_id_(access_key_id),
      secret_(secret),
      client_(std::move(client)),
      options_(std::move(options)) {}

// Overwrites the secret before the string's memory is released.
AlidnsProvider::~AlidnsProvider() { WipeString(secret_); }

// Negative values are refused before the shared helper sees them.
platform::Result<std::int64_t> AlidnsProvider::EffectiveTTL(std::int64_t ttl) const {
  if (ttl < 0) return Fail(apperror::New(apperror::kValidation, "alidns record TTL is invalid"));
  // The full qualification is needed: inside this class the plain name finds this member, which
  // takes one argument, and hides the shared function.
  return ::brivel::provider::EffectiveTTL(ttl, kDefaultTtl);
}

// ---------------------------------------------------------------------------
// Request layer

platform::Result<HttpResponse> AlidnsProvider::Call(const platform::Context& ctx,
                                                    std::string_view action, Params params,
                                                    CallOptions call) const {
  // The parameters were taken by value, so the common ones can be appended without touching the
  // caller's list.
  const platform::Clock& clock = *options_.clock;
  params.emplace_back("Action", std::string(action));
  params.emplace_back("Format", "JSON");
  params.emplace_back("Version", "2015-01-09");
  params.emplace_back("AccessKeyId", access_key_id_);
  params.emplace_back("SignatureMethod", "HMAC-SHA1");
  params.emplace_back("SignatureVersion", "1.0");
  // A new ID for each call, so two otherwise equal requests within the same second still differ.
  params.emplace_back("SignatureNonce", platform::NewID());
  params.emplace_back("Timestamp", Timestamp(clock));
  // Must be the last parameter. The signature is computed before it is appended, so it covers
  // everything above and not itself; a parameter added later would be sent unsigned. The method
  // named here must match the one of the request below.
  params.emplace_back("Signature", Sign("GET", params, secret_));

  platform::HttpRequest request =
      NewApiRequest("GET", ApiRootUrl(api_base_, signing::CanonicalQuery(params)));
  request.headers.Set("Accept", "application/json");

  auto response = SendApiRequest(ctx, *client_, request,
                                 {.label = kLabel,
                                  .service = kService,
                                  .size_message = "alidns response exceeds maximum size",
                                  .attempt_timeout = kAttemptTimeout});
  if (!response) return Fail(response.error());
  const int status = response->status;
  // The body is consulted for success and for client errors other than 429. A 403 with
  // SignatureDoesNotMatch is thus reported as failed authentication, while a 429 or 503 is judged
  // by its status even if the body has a code.
  if (IsSuccessStatus(status) || (status != 429 && status < 500)) {
    // A code in the body counts as a failure even under a 2xx status.
    if (auto fault = ReadFault(response->body)) {
      // An update that changes nothing is refused as a duplicate: the record
      // already holds what was asked for.
      if (call.duplicate_is_success && fault->code == "DomainRecordDuplicate")
        return HttpResponse{};
      return Fail(ClassifyFault(*fault, *response, call.deleting));
    }
    // A client error without a readable code does not return here and falls through to the status
    // rules.
    if (IsSuccessStatus(status)) return std::move(*response);
  }
  return Fail(ClassifyHttpError(*response, StatusRules()));
}

platform::Result<std::pair<std::string, std::int64_t>> AlidnsProvider::Prepare(
    std::string_view zone, const Record& record) const {
  // Checked as a create even for updates; UpdateRecord tests the record ID itself before it comes
  // here.
  if (auto valid = ValidateMutationRecord(record, MutationOp::kCreate, Rules()); !valid) {
    return Fail(valid.error());
  }
  // A name outside the zone is refused, since the request has room only for a name relative to the
  // zone.
  auto host = SplitRecordNameStrict(record.name, NormalizeZone(zone));
  if (!host) {
    return Fail(apperror::New(apperror::kValidation, "alidns record name is not within the zone"));
  }
  // Applied before sending, so the returned record can report the TTL that was requested of the
  // service instead of 0.
  auto ttl = EffectiveTTL(record.ttl);
  if (!ttl) return Fail(ttl.error());
  return std::pair{std::move(*host), *ttl};
}

// ---------------------------------------------------------------------------
// Operations

platform::Status AlidnsProvider::TestConnection(const platform::Context& ctx) {
  // DescribeDomainRecords needs a domain; the domain list proves the key alone.
  auto response = Call(ctx, "DescribeDomains", {{"PageNumber", "1"}, {"PageSize", "1"}});
  // The domain list itself is not read. An error code in the body has already become a failure in
  // Call.
  if (!response) return Fail(response.error());
  return platform::Ok();
}

platform::Result<std::vector<Record>> AlidnsProvider::ListRecords(const platform::Context& ctx,
                                                                  std::string_view zone) {
  // The name returned here is used both for the requests and for building full record names, so
  // the two agree.
  auto name = RequireZone(zone, kService);
  if (!name) return Fail(name.error());
  std::vector<Record> records;
  // Remembers the IDs across pages. If records are added or removed between two calls, the pages
  // shift and the same record can show up twice.
  std::unordered_set<std::string> seen_ids;
  for (int page = 1;; ++page) {
    // With 500 records a page, the cap of 1000 pages stops at 500000 records. Reaching it is an
    // error, so a caller never takes a partial list for the whole zone.
    if (page > kMaxPages) return Permanent("alidns record page limit exceeded");
    auto response = Call(ctx, "DescribeDomainRecords",
                         {{"DomainName", *name},
                          {"PageNumber", std::to_string(page)},
                          {"PageSize", std::to_string(kPageSize)}});
    if (!response) return Fail(response.error());

    auto answer = Answer::Parse(response->body);
    if (!answer) {
      return Fail(apperror::New(
          apperror::kPermanentProvider,
          Error::WithCause("invalid alidns domain records response", answer.error())));
    }
    const AnswerObject root = answer->Object();
    // Read anew from each page, so the end test uses the latest count.
    std::int64_t total = 0;
    root.Int("TotalCount", total);
    std::vector<RemoteRecord> items;
    for (const AnswerObject& item : root.Object("DomainRecords").Objects("Record")) {
      RemoteRecord& remote = items.emplace_back();
      item.String("RecordId", remote.id);
      item.String("RR", remote.rr);
      item.String("Type", remote.type);
      item.String("Value", remote.value);
      item.Int("TTL", remote.ttl);
      item.String("Remark", remote.remark);
    }
    // Reading problems of the fields above come out here, so no item is turned into a record
    // before this check. One bad page fails the whole listing.
    if (auto read = answer->Finish(); !read) {
      return Fail(
          apperror::New(apperror::kPermanentProvider,
                        Error::WithCause("invalid alidns domain records response", read.error())));
    }

    bool brought_new = false;
    for (RemoteRecord& remote : items) {
      // A known ID is skipped and does not count as progress.
      if (!seen_ids.insert(remote.id).second) continue;
      brought_new = true;
      records.push_back(ToRecord(std::move(remote), *name));
    }
    // With a total of 1200, pages of 500 bring the count to 500, 1000 and 1200, and the third
    // returns. This test must come before the one below: an empty zone has total 0 and no new
    // records, and should give an empty list, not an error.
    if (static_cast<std::int64_t>(records.size()) >= total) return records;
    // A page that adds nothing before the total is reached would only lead
    // the loop on to the page cap.
    if (!brought_new) return Permanent("alidns returned a record page without new records");
  }
}

platform::Result<Record> AlidnsProvider::CreateRecord(const platform::Context& ctx,
                                                      std::string_view zone, const Record& record) {
  // Nothing is sent unless the record passes; the checks need no request.
  auto prepared = Prepare(zone, record);
  if (!prepared) return Fail(prepared.error());
  const auto& [host, ttl] = *prepared;
  auto response = Call(ctx, "AddDomainRecord",
                       {{"DomainName", NormalizeZone(zone)},
                        {"RR", host},
                        {"Type", record.type},
                        {"Value", record.value},
                        {"TTL", std::to_string(ttl)}});
  if (!response) return Fail(response.error());

  auto answer = Answer::Parse(response->body);
  if (!answer) {
    // Unlike the listing errors, this one also carries the HTTP response, because the record may
    // already exist at the service when its answer cannot be read.
    return Fail(UpstreamError(apperror::kPermanentProvider, "invalid alidns add record response",
                              kService, *response, answer.error()));
  }
  // The answer supplies only the ID; the other fields repeat what was sent. The marker stays empty
  // until the second call has succeeded.
  Record created{.id = {},
                 .name = record.name,
                 .type = record.type,
                 .value = record.value,
                 .ttl = ttl,
                 .marker = {}};
  answer->Object().String("RecordId", created.id);
  if (auto read = answer->Finish(); !read) {
    return Fail(UpstreamError(apperror::kPermanentProvider, "invalid alidns add record response",
                              kService, *response, read.error()));
  }
  // Update and delete address a record by its ID, so a record without one could not be managed
  // afterwards.
  if (IsBlank(created.id)) {
    return Fail(NoRecordID(kService, *response));
  }
  // Without a marker the second call is skipped.
  if (record.marker.empty()) return created;

  // The record exists and is ours by its ID; the marker only helps a later
  // recovery find it. When setting it fails the record is returned without
  // one, as the service will list it.
  auto remarked = Call(ctx, "UpdateDomainRecordRemark",
                       {{"RecordId", created.id}, {"Remark", MarkerComment(record.marker)}});
  // Returning an error here would report a failed create although the record exists, and a retry
  // could then meet its own earlier record.
  if (!remarked) {
    options_.logger.Warn("alidns created a record but could not set its marker",
                         {{"record_id", created.id}, {"error", remarked.error()}});
    return created;
  }
  // Set only now, so a returned marker means the service accepted the remark.
  created.marker = record.marker;
  return created;
}

platform::Result<Record> AlidnsProvider::UpdateRecord(const platform::Context& ctx,
                                                      std::string_view zone, const Record& record) {
  // Checked first, so a record without an ID gets that error even when its other fields are
  // invalid too.
  auto id = RequireRecordID(record, Rules().id_required);
  if (!id) return Fail(id.error());
  auto prepared = Prepare(zone, record);
  if (!prepared) return Fail(prepared.error());
  const auto& [host, ttl] = *prepared;
  // The request names the record by ID and carries no domain; the zone serves only to work out the
  // host. For a duplicate answer Call returns an empty response, which is enough because the body
  // is not read here.
  auto response = Call(ctx, "UpdateDomainRecord",
                       {{"RecordId", *id},
                        {"RR", host},
                        {"Type", record.type},
                        {"Value", record.value},
                        {"TTL", std::to_string(ttl)}},
                       {.duplicate_is_success = true});
  if (!response) return Fail(response.error());
  // The ID can be moved because the request parameters took their own copy. The marker is handed
  // back as given; this call sends no remark.
  return Record{.id = std::move(*id),
                .name = record.name,
                .type = record.type,
                .value = record.value,
                .ttl = ttl,
                .marker = record.marker};
}

platform::Status AlidnsProvider::DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                              const Record& record) {
  (void)zone;  // record IDs are unique across the account
  // Has its own message because the one in Rules speaks of an update. Apart from the ID, nothing
  // in the record is checked or sent.
  auto id = RequireRecordID(record, "alidns record ID is required for deletion");
  if (!id) return Fail(id.error());
  // The flag makes an already absent record come back as kind not_found, so the caller can tell it
  // from a delete that was refused.
  auto response = Call(ctx, "DeleteDomainRecord", {{"RecordId", *id}}, {.deleting = true});
  if (!response) return Fail(response.error());
  return platform::Ok();
}

}  // namespace brivel::provider::alidns
