/*
 * Lists, creates, updates and deletes DNS record sets through Huawei Cloud's REST API. Each record
 * operation first turns the zone name into a zone ID with FindZone, then sends its request through
 * Call, which signs it and turns a failed answer into a classified error. Update and delete also
 * pass CheckSingleValue in between, because a record set may hold several values while a Record
 * holds one. Answers are parsed, read field by field and then confirmed with Finish before their
 * values are used. Zone IDs are looked up again for every operation.
 */
#include "upstream/dns/huawei/huawei.hpp"

#include <chrono>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/json.hpp"
#include "upstream/dns/huawei/descriptor.hpp"
#include "upstream/dns/huawei/signature.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/answer_reader.hpp"

namespace brivel::provider::huawei {

namespace {

using nlohmann::ordered_json;
using platform::Error;
using platform::Fail;
using platform::HttpResponse;

constexpr std::string_view kService = "huawei";
constexpr std::string_view kLabel = "huawei";
constexpr std::int64_t kDefaultTtl = kDescriptor.default_ttl;

std::unexpected<Error> Permanent(std::string message) {
  return Fail(apperror::New(apperror::kPermanentProvider, std::move(message)));
}

// Built on the first call and shared afterwards; C++ makes the initialisation of a local static
// thread-safe.
const MutationRules& Rules() {
  static const MutationRules rules = DefaultMutationRules(kService);
  return rules;
}

// The name as the service writes it (lower case, no trailing dot).
std::string Normalized(std::string_view name) { return NormalizeZone(name); }

// The error code and message of an answer: the gateway writes
// error_code/error_msg, the DNS service code/message.
struct Fault {
  std::string code;
  std::string message;
};

// The gateway's pair is tried first and the DNS service's pair only when that code is empty. A
// body that cannot be parsed gives an empty Fault, which leaves the classification to the HTTP
// status.
Fault ReadFault(std::string_view body) {
  Fault fault;
  auto answer = Answer::Parse(body);
  if (!answer) return fault;
  const AnswerObject root = answer->Object();
  root.String("error_code", fault.code);
  root.String("error_msg", fault.message);
  if (fault.code.empty()) {
    root.String("code", fault.code);
    root.String("message", fault.message);
  }
  // A body that fails this final check yields no code at all, so Classify does not act on
  // half-read fields.
  if (!answer->Finish()) return {};
  return fault;
}

// The code's number after a gateway prefix ("APIGW.0301" -> "0301").
std::string_view GatewayNumber(std::string_view code) {
  // "APIGW.0301" does not start with "APIG.", since its fifth character is W, so the order of the
  // two prefixes does not matter. The result is a view into `code` and must not outlive it.
  for (std::string_view prefix : {"APIGW.", "APIG."}) {
    if (code.starts_with(prefix)) return code.substr(prefix.size());
  }
  // A code without a gateway prefix, such as "DNS.0014", gives an empty view, which matches none
  // of the numbers Classify compares.
  return {};
}

// The code in the body is judged before the HTTP status, so a rate-limit code on a 404 delete is
// still a rate limit. `deleting` makes an otherwise unrecognised 404 mean that the record is gone.
Error Classify(const HttpResponse& response, bool deleting) {
  const Fault fault = ReadFault(response.body);
  const std::string_view number = GatewayNumber(fault.code);
  apperror::Kind kind = apperror::kPermanentProvider;
  std::string message;
  if (number == "0308" || fault.code == "DNS.0014") {
    kind = apperror::kRateLimit;
    message = fmt::format("huawei rate limit exceeded: {}", fault.message);
  } else if (number == "0301" || number == "0303") {
    // Keeps the kPermanentProvider kind set above; only the access-denied codes below become
    // kAuthorization.
    message = fmt::format("huawei authentication failed: {}", fault.message);
  } else if (number == "0302" || number == "0304") {
    kind = apperror::kAuthorization;
    message = fmt::format("huawei access denied: {}", fault.message);
  } else if (deleting && response.status == 404) {
    kind = apperror::kNotFound;
    message = fmt::format("huawei DNS record not found: {}", fault.message);
  } else {
    // Without a known code the shared HTTP classification decides, and the message parsed here is
    // not used.
    return ClassifyHttpError(response, kService);
  }
  return UpstreamError(kind, std::move(message), kService, response);
}

// "20191115T033655Z".
std::string SdkDate(const platform::Clock& clock) {
  // Dropping the fraction first keeps the time of day in whole seconds: 03:36:55.9 UTC is written
  // as 033655.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.Now());
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> time{now - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// One entry of the service: a name and type with a list of values, all under a single ID and TTL.
struct RecordSet {
  std::string id, name, type, description;
  std::int64_t ttl = 0;
  std::vector<std::string> records;
};

// Reports no failure itself; the caller must check Finish on the same answer before relying on
// `out`.
void Read(const AnswerObject& item, RecordSet& out) {
  item.String("id", out.id);
  item.String("name", out.name);
  item.String("type", out.type);
  item.String("description", out.description);
  item.Int("ttl", out.ttl);
  item.Strings("records", out.records);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

platform::Result<std::unique_ptr<HuaweiProvider>> HuaweiProvider::New(
    std::string_view api_base, std::string_view access_key, std::string_view secret_key,
    std::shared_ptr<platform::HttpClient> client, Options options) {
  auto base =
      CheckNewAdapter(api_base, {access_key, secret_key}, client,
                      {.service = kService,
                       .display_name = "Huawei Cloud DNS",
                       .blank_credentials = "huawei AccessKey and SecretKey must not be empty"});
  if (!base) return Fail(base.error());
  // Call dereferences the clock without a test, so an adapter without one must not be constructed.
  if (options.clock == nullptr) return Fail("huawei adapter clock is missing");
  return std::unique_ptr<HuaweiProvider>(
      new HuaweiProvider(std::move(*base), access_key, secret_key, std::move(client), options));
}

HuaweiProvider::HuaweiProvider(platform::Url api_base, std::string_view access_key,
                               std::string_view secret_key,
                               std::shared_ptr<platform::HttpClient> client, Options options)
    : api_base_(std::move(api_base)),
      access_key_(access_key),
      secret_key_(secret_key),
      client_(std::move(client)),
      options_(options) {}

// Runs before the members are destroyed, while the secret's buffer still belongs to the string.
HuaweiProvider::~HuaweiProvider() { WipeString(secret_key_); }

platform::Result<std::int64_t> HuaweiProvider::EffectiveTTL(std::int64_t ttl) const {
  if (ttl < 0)
    return Fail(apperror::New(apperror::kValidation, "huawei DNS record TTL is invalid"));
  // The leading :: and full path are needed because this method's own name hides the namespace
  // function of the same name.
  return ::brivel::provider::EffectiveTTL(ttl, kDefaultTtl);
}

// ---------------------------------------------------------------------------
// Request layer

platform::Result<HttpResponse> HuaweiProvider::Call(const platform::Context& ctx,
                                                    std::string_view method,
                                                    const std::vector<std::string>& segments,
                                                    std::vector<signing::Param> query,
                                                    std::optional<std::string> body) const {
  const platform::Clock& clock = *options_.clock;
  // Read once, because the signature and the X-Sdk-Date header must carry the same second; two
  // clock readings could differ.
  const std::string date = SdkDate(clock);
  const std::string host = api_base_.HostPort();
  // A request without a body is signed over the empty string. This is a copy, so `body` can still
  // be moved into the request below.
  const std::string payload = body.value_or("");

  // Trailing slashes of the base go first because every segment brings its own: a base path of
  // "/api/" with v2 and zones gives "/api/v2/zones", and "/" gives "/v2/zones".
  std::string path = api_base_.path;
  while (path.ends_with('/')) path.pop_back();
  for (const std::string& segment : segments) {
    path += '/';
    path += segment;
  }
  // Host is given to the signer but not set on the request below; both it and the request URL come
  // from `api_base_`, so they agree.
  const std::vector<signing::Header> headers = {
      {"Content-Type", "application/json"}, {"Host", host}, {"X-Sdk-Date", date}};
  const std::string authorization = HwsAuthorization(access_key_, secret_key_,
                                                     {.method = method,
                                                      .path = path,
                                                      .query = query,
                                                      .headers = headers,
                                                      .payload = payload,
                                                      .date = date});

  platform::Url url = api_base_;
  url.path = path;
  // Path and query are written with the signing helpers' own encoding, so that the URL sent agrees
  // with what the signature covers. Another encoding of the same text could make the service
  // reject the signature.
  url.raw_path = signing::EncodePath(path);
  url.raw_query = signing::CanonicalQuery(query);
  url.force_query = false;
  url.fragment.clear();
  url.has_fragment = false;
  platform::HttpRequest request = NewApiRequest(std::string(method), url.String());
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("X-Sdk-Date", date);
  request.headers.Set("Authorization", authorization);
  if (body) request.body = std::move(*body);

  // A request that got no answer returns its error as it is; an answer with a non-success status
  // goes through Classify instead.
  auto response = SendApiRequest(ctx, *client_, request, {.label = kLabel, .service = kService});
  if (!response) return Fail(response.error());
  if (!IsSuccessStatus(response->status)) return Fail(Classify(*response, method == "DELETE"));
  return std::move(*response);
}

// `zone` must already be normalized, as the callers ensure, because it is compared directly with
// the normalized name from the answer.
platform::Result<std::string> HuaweiProvider::FindZone(const platform::Context& ctx,
                                                       const std::string& zone) const {
  auto response = Call(ctx, "GET", {"v2", "zones"}, {{"name", zone}});
  if (!response) return Fail(response.error());
  auto answer = Answer::Parse(response->body);
  if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
  std::string found;
  for (const AnswerObject& item : answer->Object().Objects("zones")) {
    std::string id, name;
    item.String("id", id);
    item.String("name", name);
    // The first entry with an ID and an equal name wins. A listed "Example.COM." becomes
    // "example.com" and matches, while zones with other names in the answer are passed over.
    if (found.empty() && !id.empty() && Normalized(name) == zone) found = std::move(id);
  }
  // Checked before the empty test, so a malformed answer is not mistaken for a missing zone.
  if (auto read = answer->Finish(); !read) {
    return Fail(InvalidApiResponse(kService, *response, read.error()));
  }
  if (found.empty()) {
    return Fail(apperror::New(apperror::kNotFound,
                              fmt::format("huawei zone {} not found", platform::Quote(zone))));
  }
  return found;
}

// Guards writes that act on the whole set: replacing or deleting it on behalf of one Record would
// also take away its other values.
platform::Status HuaweiProvider::CheckSingleValue(const platform::Context& ctx,
                                                  const std::string& zone_id,
                                                  const std::string& id) const {
  auto response = Call(ctx, "GET", {"v2.1", "zones", zone_id, "recordsets", id});
  if (!response) {
    // A record set the service does not hold is reported as absent.
    const auto upstream = response.error().FindUpstream();
    // Classify turns a bare 404 into kNotFound only for DELETE, so this GET does it here, passing
    // the original error on inside the new one.
    if (upstream && upstream->detail.http_status == 404) {
      return Fail(apperror::New(apperror::kNotFound, response.error()));
    }
    return Fail(response.error());
  }
  auto answer = Answer::Parse(response->body);
  if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
  RecordSet set;
  Read(answer->Object(), set);
  if (auto read = answer->Finish(); !read) {
    return Fail(InvalidApiResponse(kService, *response, read.error()));
  }
  if (set.records.size() > 1) {
    return Fail(apperror::New(
        apperror::kConflict,
        fmt::format("huawei record set {} holds {} values; it is not replaced by one value",
                    platform::Quote(Normalized(set.name)), set.records.size())));
  }
  return platform::Ok();
}

// ---------------------------------------------------------------------------
// Operations

platform::Status HuaweiProvider::TestConnection(const platform::Context& ctx) {
  // A success status is the whole test, so one zone is enough to ask for and the body is not
  // parsed. An account without zones passes too.
  auto response = Call(ctx, "GET", {"v2", "zones"}, {{"limit", "1"}});
  if (!response) return Fail(response.error());
  return platform::Ok();
}

platform::Result<std::vector<Record>> HuaweiProvider::ListRecords(const platform::Context& ctx,
                                                                  std::string_view zone) {
  auto name = RequireZone(zone, kService);
  if (!name) return Fail(name.error());
  auto zone_id = FindZone(ctx, *name);
  if (!zone_id) return Fail(zone_id.error());

  std::vector<Record> records;
  // IDs already returned, so that a set appearing on two pages, for instance when the zone changes
  // during the listing, is added once.
  std::unordered_set<std::string> seen_ids;
  std::int64_t offset = 0;
  for (int page = 1;; ++page) {
    // Tested before the request, so at most kMaxPages pages are fetched; reaching the limit is an
    // error and no partial list is returned.
    if (page > kMaxPages) return Permanent("huawei record page limit exceeded");
    auto response =
        Call(ctx, "GET", {"v2.1", "zones", *zone_id, "recordsets"},
             {{"limit", std::to_string(kPageSize)}, {"offset", std::to_string(offset)}});
    if (!response) return Fail(response.error());
    auto answer = Answer::Parse(response->body);
    if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
    const AnswerObject root = answer->Object();
    // Stays 0 when the answer gives no count; the loop then ends on an empty page instead.
    std::int64_t total = 0;
    root.Object("metadata").Int("total_count", total);
    std::vector<RecordSet> sets;
    for (const AnswerObject& item : root.Objects("recordsets")) Read(item, sets.emplace_back());
    if (auto read = answer->Finish(); !read) {
      return Fail(InvalidApiResponse(kService, *response, read.error()));
    }
    if (sets.empty()) return records;

    bool brought_new = false;
    for (RecordSet& set : sets) {
      // One entry without a type or first value fails the whole listing, so a caller does not take
      // an incomplete list for the full zone.
      if (set.type.empty() || set.records.empty() || set.records.front().empty()) {
        return Fail(InvalidListedRecord(kService));
      }
      if (!seen_ids.insert(set.id).second) continue;
      brought_new = true;
      std::string full = std::move(set.name);
      // Removes a single trailing dot and keeps the letter case, unlike Normalized.
      if (full.ends_with('.')) full.pop_back();
      // Only the first value of a set is kept, so a set with several values shows up as one
      // record, which update and delete then refuse. A TTL of 0 is listed as the default.
      records.push_back({.id = std::move(set.id),
                         .name = std::move(full),
                         .type = std::move(set.type),
                         .value = std::move(set.records.front()),
                         .ttl = set.ttl == 0 ? kDefaultTtl : set.ttl,
                         .marker = MarkerFromComment(set.description)});
    }
    // Advances by all sets received, repeated ones included, since the service counts positions
    // and not new records. Pages of 100, 100 and 50 move it to 100, 200 and 250, and a total of
    // 250 ends the loop there.
    offset += static_cast<std::int64_t>(sets.size());
    if (total > 0 && offset >= total) return records;
    // Stops a listing that would otherwise repeat, for example if the service kept answering with
    // the same page whatever the offset.
    if (!brought_new) return Permanent("huawei returned a record page without new records");
  }
}

platform::Result<Record> HuaweiProvider::CreateRecord(const platform::Context& ctx,
                                                      std::string_view zone, const Record& record) {
  // Comes before the zone lookup, so a record refused here causes no request.
  auto ttl = CheckedTTL(*this, record, MutationOp::kCreate, Rules());
  if (!ttl) return Fail(ttl.error());
  auto zone_id = FindZone(ctx, NormalizeZone(zone));
  if (!zone_id) return Fail(zone_id.error());

  ordered_json body = {{"name", std::string(platform::TrimSpace(record.name)) + "."}};
  if (!record.marker.empty()) body["description"] = MarkerComment(record.marker);
  body["type"] = record.type;
  body["ttl"] = *ttl;
  // The braces make a JSON array with one element, not a plain string.
  body["records"] = {record.value};
  body["weight"] = 1;
  auto response =
      Call(ctx, "POST", {"v2.1", "zones", *zone_id, "recordsets"}, {}, platform::EncodeJson(body));
  if (!response) return Fail(response.error());
  auto answer = Answer::Parse(response->body);
  if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
  std::string id;
  answer->Object().String("id", id);
  if (auto read = answer->Finish(); !read) {
    return Fail(InvalidApiResponse(kService, *response, read.error()));
  }
  // Later updates and deletes address the set by its ID, so a create that returns none is reported
  // as a failure even though the service accepted it.
  if (IsBlank(id)) {
    return Fail(NoRecordID(kService, *response));
  }
  // Apart from the ID, the result repeats the request, with the effective TTL in place of a
  // requested 0.
  return Record{.id = std::move(id),
                .name = record.name,
                .type = record.type,
                .value = record.value,
                .ttl = *ttl,
                .marker = record.marker};
}

platform::Result<Record> HuaweiProvider::UpdateRecord(const platform::Context& ctx,
                                                      std::string_view zone, const Record& record) {
  auto ttl = CheckedTTL(*this, record, MutationOp::kUpdate, Rules());
  if (!ttl) return Fail(ttl.error());
  // Trimmed once and used for both the check and the PUT path, so both address the same set.
  const std::string id(platform::TrimSpace(record.id));
  auto zone_id = FindZone(ctx, NormalizeZone(zone));
  if (!zone_id) return Fail(zone_id.error());
  // Must come before the PUT, whose `records` array holds just the one new value.
  if (auto single = CheckSingleValue(ctx, *zone_id, id); !single) return Fail(single.error());

  ordered_json body = {{"name", std::string(platform::TrimSpace(record.name)) + "."},
                       {"type", record.type},
                       {"ttl", *ttl},
                       {"records", {record.value}}};
  auto response = Call(ctx, "PUT", {"v2.1", "zones", *zone_id, "recordsets", id}, {},
                       platform::EncodeJson(body));
  if (!response) return Fail(response.error());
  // Built from the request; the body of a successful answer is not read.
  return Record{.id = id,
                .name = record.name,
                .type = record.type,
                .value = record.value,
                .ttl = *ttl,
                .marker = record.marker};
}

platform::Status HuaweiProvider::DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                              const Record& record) {
  // A record without an ID fails here, before the zone lookup sends anything.
  auto id = RequireRecordID(record, DeletionIDRequiredMessage(kService));
  if (!id) return Fail(id.error());
  auto zone_id = FindZone(ctx, NormalizeZone(zone));
  if (!zone_id) return Fail(zone_id.error());
  // An already absent set normally ends here as kNotFound. If it disappears between this check and
  // the DELETE, Classify gives the 404 the same kind, so the caller sees one result for both.
  if (auto single = CheckSingleValue(ctx, *zone_id, *id); !single) return Fail(single.error());
  auto response = Call(ctx, "DELETE", {"v2.1", "zones", *zone_id, "recordsets", *id});
  if (!response) return Fail(response.error());
  return platform::Ok();
}

}  // namespace brivel::provider::huawei
