#include "upstream/dns/cloudflare/cloudflare.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/json.hpp"
#include "upstream/dns/cloudflare/descriptor.hpp"
#include "upstream/kit/answer_reader.hpp"
#include "upstream/kit/retry.hpp"

namespace brivel::provider::cloudflare {

namespace {

using platform::Error;
using platform::Fail;
using platform::HttpResponse;

constexpr std::string_view kService = "cloudflare";
constexpr std::string_view kLabel = "Cloudflare";
constexpr std::int64_t kDefaultTtl = kDescriptor.default_ttl;  // 1: automatic
// The shortest TTL the service stores besides the automatic one, and the longest.
constexpr std::int64_t kMinTtl = kDescriptor.ttl.minimum;
constexpr std::int64_t kMaxTtl = kDescriptor.ttl.maximum;

// Error codes of the answer's `errors` list. An invalid, expired or revoked
// token comes back as 403 with 9109 and a malformed one as 400 with 6003;
// 10000 (403) is a valid token without the needed permissions.
constexpr std::int64_t kCodeInvalidToken = 9109;
constexpr std::int64_t kCodeMalformedToken = 6003;
constexpr std::int64_t kCodeNoPermission = 10000;

const HttpStatusRules& StatusRules() {
  static const HttpStatusRules rules = [] {
    HttpStatusRules r = DefaultHttpStatusRules(kService);
    r.unauthorized = "cloudflare authentication failed (invalid API token)";
    r.forbidden = "cloudflare access denied (insufficient token permissions)";
    r.forbidden_kind = apperror::kPermanentProvider;
    return r;
  }();
  return rules;
}

const MutationRules& Rules() {
  static const MutationRules rules = [] {
    MutationRules r = DefaultMutationRules(kService);
    r.name_value_invalid = "cloudflare DNS record name, value, and TTL are invalid";
    r.min_ttl = 0;
    r.max_ttl = 86400;
    r.check_ip_family = true;
    return r;
  }();
  return rules;
}

// The `errors[].code` values of a failure answer; none when the body is not
// the service's JSON envelope.
std::vector<std::int64_t> ErrorCodes(std::string_view body) {
  std::vector<std::int64_t> codes;
  auto answer = Answer::Parse(body);
  if (!answer) return codes;
  for (const AnswerObject& item : answer->Object().Objects("errors")) {
    std::int64_t code = 0;
    item.Int("code", code);
    if (code != 0) codes.push_back(code);
  }
  if (!answer->Finish()) return {};
  return codes;
}

// A non-2xx answer: the token errors by their codes (whatever the status),
// everything else by status.
Error ClassifyFailure(const HttpResponse& response) {
  const HttpStatusRules& rules = StatusRules();
  for (const std::int64_t code : ErrorCodes(response.body)) {
    if (code == kCodeInvalidToken || code == kCodeMalformedToken) {
      return UpstreamError(rules.unauthorized_kind, rules.unauthorized, kService, response);
    }
    if (code == kCodeNoPermission) {
      return UpstreamError(rules.forbidden_kind, rules.forbidden, kService, response);
    }
  }
  return ClassifyHttpError(response, rules);
}

// Statuses worth another attempt (501 is not: the method will stay unknown).
bool IsRetryableStatus(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::unexpected<Error> Permanent(std::string message) {
  return Fail(apperror::New(apperror::kPermanentProvider, std::move(message)));
}

// ---------------------------------------------------------------------------
// Wire structures, read through the shared answer reader: unknown members are
// ignored and absent or null members leave a field at its initial value, but a
// member of the wrong type makes the whole answer invalid.

struct RemoteRecord {
  std::string id, name, type, content;
  std::int64_t ttl = 0;
  std::string comment;
};

struct RemoteZone {
  std::string id, name;
};

struct ResultInfo {
  std::int64_t total_count = 0;
  std::int64_t total_pages = 0;
};

void Read(const AnswerObject& object, RemoteRecord& out) {
  object.String("id", out.id);
  object.String("name", out.name);
  object.String("type", out.type);
  object.String("content", out.content);
  object.Int("ttl", out.ttl);
  object.String("comment", out.comment);
}

void Read(const AnswerObject& object, RemoteZone& out) {
  object.String("id", out.id);
  object.String("name", out.name);
}

void Read(const AnswerObject& object, ResultInfo& out) {
  object.Int("total_count", out.total_count);
  object.Int("total_pages", out.total_pages);
}

// One page of a list answer, usable only with success true, a result list
// (empty or not, but present) and result_info. A failure says what was wrong.
template <typename T>
struct ListPage {
  std::vector<T> result;
  ResultInfo result_info;
};

template <typename T>
platform::Result<ListPage<T>> DecodeListPage(std::string_view body) {
  auto answer = Answer::Parse(body);
  if (!answer) return Fail(answer.error());
  const AnswerObject root = answer->Object();
  bool success = false;
  root.Bool("success", success);
  ListPage<T> page;
  Read(root.Object("result_info"), page.result_info);
  const std::vector<AnswerObject> items = root.Objects("result");
  page.result.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) Read(items[i], page.result[i]);
  if (auto read = answer->Finish(); !read) return Fail(read.error());
  if (!success) return Fail("the answer does not report success");
  if (!root.Has("result") || !root.Has("result_info")) {
    return Fail("the answer lacks result or result_info");
  }
  return page;
}

platform::Result<Record> ToRecord(RemoteRecord remote) {
  if (remote.id.empty() || remote.name.empty() || remote.type.empty() || remote.content.empty() ||
      remote.ttl <= 0) {
    return Fail(InvalidListedRecord(kService));
  }
  Record record;
  record.id = std::move(remote.id);
  record.name = std::move(remote.name);
  record.type = std::move(remote.type);
  record.value = std::move(remote.content);
  record.ttl = remote.ttl;
  record.marker = MarkerFromComment(remote.comment);
  return record;
}

// The single-result envelope of a create.
platform::Result<Record> DecodeRecordEnvelope(const HttpResponse& response) {
  auto answer = Answer::Parse(response.body);
  if (!answer) return Fail(InvalidApiResponse(kService, response, answer.error()));
  const AnswerObject root = answer->Object();
  bool success = false;
  root.Bool("success", success);
  if (auto read = answer->Finish(); !read) {
    return Fail(InvalidApiResponse(kService, response, read.error()));
  }
  if (success && root.Has("result")) {
    RemoteRecord remote;
    Read(root.Object("result"), remote);
    if (auto read = answer->Finish(); !read) {
      return Fail(UpstreamError(apperror::kPermanentProvider, "invalid cloudflare API result",
                                kService, response, read.error()));
    }
    if (remote.id.empty()) {
      return Fail(NoRecordID(kService, response));
    }
    return ToRecord(std::move(remote));
  }
  return Fail(UpstreamError(apperror::kPermanentProvider,
                            "cloudflare API reported an unsuccessful response", kService,
                            response));
}

// The body of a create (with the marker comment) or an update (without);
// `ttl` is the effective TTL.
std::string EncodePayload(const Record& record, std::int64_t ttl, bool with_comment) {
  nlohmann::ordered_json payload;
  payload["type"] = record.type;
  payload["name"] = record.name;
  payload["content"] = record.value;
  payload["ttl"] = ttl;
  if (with_comment && !record.marker.empty()) payload["comment"] = MarkerComment(record.marker);
  return platform::EncodeJson(payload);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

platform::Result<std::unique_ptr<CloudflareProvider>> CloudflareProvider::New(
    std::string_view api_base, std::string_view token, std::shared_ptr<platform::HttpClient> client,
    Options options) {
  auto base = CheckNewAdapter(api_base, {token}, client,
                              {.service = kService,
                               .display_name = kLabel,
                               .blank_credentials = "cloudflare API token must not be empty"});
  if (!base) return Fail(base.error());
  if (options.clock == nullptr) return Fail("cloudflare adapter clock is missing");
  return std::unique_ptr<CloudflareProvider>(
      new CloudflareProvider(std::move(*base), token, std::move(client), std::move(options)));
}

CloudflareProvider::CloudflareProvider(platform::Url api_base, std::string_view token,
                                       std::shared_ptr<platform::HttpClient> client,
                                       Options options)
    : api_base_(std::move(api_base)),
      token_(token),  // copied straight into the buffer that is wiped
      client_(std::move(client)),
      options_(std::move(options)) {}

CloudflareProvider::~CloudflareProvider() { WipeString(token_); }

// ---------------------------------------------------------------------------
// Request layer

std::expected<HttpResponse, CloudflareProvider::CallError> CloudflareProvider::Send(
    const platform::Context& ctx, const Call& call) const {
  const int attempts = call.retryable ? kMaxAttempts : 1;
  for (int attempt = 1;; ++attempt) {
    const bool more = attempt < attempts;
    platform::HttpRequest request = NewApiRequest(call.method, call.url);
    request.headers.Set("Accept", "application/json");
    request.headers.Set("Authorization", "Bearer " + token_);
    if (call.body) {
      request.headers.Set("Content-Type", "application/json");
      request.body = *call.body;
    }
    // The attempt's own deadline lives inside SendApiRequest: when it or the
    // caller's context has ended, that context's error comes back unchanged
    // (and is not retried); an oversize body is permanent.
    auto response = SendApiRequest(
        ctx, *client_, request,
        {.label = kLabel, .service = kService, .attempt_timeout = options_.attempt_timeout});
    if (!response) {
      if (more && IsRetryableTransportError(response.error())) {
        if (auto waited = WaitBeforeRetry(ctx, attempt, {}, *options_.clock, options_.wait);
            !waited) {
          return std::unexpected(CallError{waited.error(), {}});
        }
        continue;
      }
      return std::unexpected(CallError{response.error(), {}});
    }
    if (IsSuccessStatus(response->status)) return std::move(*response);

    std::string retry_after = response->headers.Get("Retry-After");
    if (more && IsRetryableStatus(response->status)) {
      if (auto waited = WaitBeforeRetry(ctx, attempt, retry_after, *options_.clock, options_.wait);
          !waited) {
        return std::unexpected(CallError{waited.error(), {}});
      }
      continue;
    }
    if (response->status == 404 && !call.not_found.empty()) {
      return std::unexpected(
          CallError{UpstreamError(apperror::kNotFound, call.not_found, kService, *response), {}});
    }
    return std::unexpected(CallError{ClassifyFailure(*response), std::move(retry_after)});
  }
}

// ---------------------------------------------------------------------------
// Zones and listing

platform::Result<std::string> CloudflareProvider::ResolveZone(const platform::Context& ctx,
                                                              std::string_view zone) {
  auto name = RequireZone(zone, kService);
  if (!name) return Fail(name.error());
  {
    std::lock_guard lock(zone_ids_mu_);
    if (const auto it = zone_ids_.find(*name); it != zone_ids_.end()) return it->second;
  }

  // Asked without the lock: two tasks may both look a zone up; both store the
  // same answer.
  auto response =
      Send(ctx, {.method = "GET",
                 .url = ApiEndpoint(api_base_, {"zones"}, {{"name", {*name}}, {"page", {"1"}}})});
  if (!response) return Fail(response.error().error);
  auto page = DecodeListPage<RemoteZone>(response->body);
  if (!page) {
    return Fail(UpstreamError(apperror::kPermanentProvider, "invalid cloudflare DNS zone response",
                              kService, *response, page.error()));
  }
  if (page->result_info.total_count == 0) {
    if (!page->result.empty()) return Permanent("cloudflare returned an invalid DNS zone count");
    return Fail(apperror::New(apperror::kNotFound,
                              "cloudflare zone not found (or the API token cannot read it)"));
  }
  if (page->result_info.total_count != 1 || page->result.size() != 1) {
    return Fail(apperror::New(apperror::kConflict, "cloudflare zone name is ambiguous"));
  }
  RemoteZone& found = page->result.front();
  if (platform::ToLowerAscii(found.name) != *name || found.id.empty()) {
    return Permanent("cloudflare returned an unexpected DNS zone");
  }
  std::lock_guard lock(zone_ids_mu_);
  zone_ids_[*name] = found.id;
  return std::move(found.id);
}

platform::Result<std::vector<Record>> CloudflareProvider::ListZone(
    const platform::Context& ctx, const std::string& zone_id,
    const platform::QueryValues& filter) const {
  std::vector<Record> records;
  std::unordered_set<std::string> seen_ids;
  platform::QueryValues query = filter;
  query["per_page"] = {std::to_string(kPageSize)};
  for (int page = 1;; ++page) {
    if (page > kMaxPages) return Permanent("cloudflare DNS record page limit exceeded");
    query["page"] = {std::to_string(page)};
    auto response = Send(
        ctx,
        {.method = "GET", .url = ApiEndpoint(api_base_, {"zones", zone_id, "dns_records"}, query)});
    if (!response) return Fail(response.error().error);
    auto decoded = DecodeListPage<RemoteRecord>(response->body);
    if (!decoded) {
      return Fail(UpstreamError(apperror::kPermanentProvider,
                                "invalid cloudflare DNS record response", kService, *response,
                                decoded.error()));
    }

    const std::int64_t pages = decoded->result_info.total_pages;
    if (pages == 0) {
      if (page == 1 && decoded->result.empty()) return records;
      return Permanent("cloudflare returned an invalid DNS record page");
    }
    if (pages < page) return Permanent("cloudflare returned an invalid DNS record page count");

    bool brought_new = false;
    for (RemoteRecord& remote : decoded->result) {
      auto record = ToRecord(std::move(remote));
      if (!record) return Fail(record.error());
      // A record that moved onto the next page while paging is listed once.
      if (!seen_ids.insert(record->id).second) continue;
      brought_new = true;
      records.push_back(std::move(*record));
    }
    if (page == pages) return records;
    // A page before the last that holds nothing new would only lead the
    // loop on to the page cap.
    if (!brought_new) return Permanent("cloudflare returned an invalid DNS record page");
  }
}

platform::Result<std::optional<Record>> CloudflareProvider::FindRecordByMarker(
    const platform::Context& ctx, const std::string& zone_id, std::string_view marker) const {
  auto records = ListZone(ctx, zone_id, {{"comment.exact", {MarkerComment(marker)}}});
  if (!records) return Fail(records.error());
  std::optional<Record> match;
  for (Record& record : *records) {
    // The service compares comments ignoring letter case; the marker is
    // matched exactly here.
    if (record.marker != marker) continue;
    if (match) {
      return Fail(apperror::New(apperror::kConflict,
                                "multiple cloudflare DNS records have the mutation marker"));
    }
    match = std::move(record);
  }
  return match;
}

// ---------------------------------------------------------------------------
// Operations

platform::Status CloudflareProvider::TestConnection(const platform::Context& ctx) {
  // The zone list takes 5 to 50 per page.
  auto response =
      Send(ctx, {.method = "GET", .url = ApiEndpoint(api_base_, {"zones"}, {{"per_page", {"5"}}})});
  if (!response) return Fail(response.error().error);
  return platform::Ok();
}

platform::Result<std::vector<Record>> CloudflareProvider::ListRecords(const platform::Context& ctx,
                                                                      std::string_view zone) {
  auto zone_id = ResolveZone(ctx, zone);
  if (!zone_id) return Fail(zone_id.error());
  return ListZone(ctx, *zone_id);
}

std::expected<Record, CloudflareProvider::CallError> CloudflareProvider::PostRecord(
    const platform::Context& ctx, const std::string& zone_id, const std::string& payload) const {
  auto response = Send(ctx, {.method = "POST",
                             .url = ApiEndpoint(api_base_, {"zones", zone_id, "dns_records"}),
                             .body = payload,
                             .retryable = false});
  if (!response) return std::unexpected(std::move(response.error()));
  auto record = DecodeRecordEnvelope(*response);
  if (!record) return std::unexpected(CallError{record.error(), {}});
  return std::move(*record);
}

platform::Result<Record> CloudflareProvider::CreateRecord(const platform::Context& ctx,
                                                          std::string_view zone,
                                                          const Record& record) {
  auto ttl = CheckedTTL(*this, record, MutationOp::kCreate, Rules());
  if (!ttl) return Fail(ttl.error());
  auto zone_id = ResolveZone(ctx, zone);
  if (!zone_id) return Fail(zone_id.error());
  const std::string payload = EncodePayload(record, *ttl, /*with_comment=*/true);

  if (record.marker.empty()) {
    auto created = PostRecord(ctx, *zone_id, payload);
    if (!created) return Fail(created.error().error);
    return std::move(*created);
  }

  // With a marker, every attempt first looks for a record that an earlier
  // attempt (or an earlier run whose answer was lost) already created.
  for (int attempt = 1;; ++attempt) {
    auto existing = FindRecordByMarker(ctx, *zone_id, record.marker);
    if (!existing) return Fail(existing.error());
    if (*existing) return std::move(**existing);

    auto created = PostRecord(ctx, *zone_id, payload);
    if (created) return std::move(*created);
    const Error& err = created.error().error;
    const bool retryable =
        apperror::IsKind(err, apperror::kTemporary) || apperror::IsKind(err, apperror::kRateLimit);
    if (!retryable || attempt >= kMaxAttempts) return Fail(err);
    if (auto waited = WaitBeforeRetry(ctx, attempt, created.error().retry_after, *options_.clock,
                                      options_.wait);
        !waited) {
      return Fail(waited.error());
    }
  }
}

platform::Result<Record> CloudflareProvider::UpdateRecord(const platform::Context& ctx,
                                                          std::string_view zone,
                                                          const Record& record) {
  auto ttl = CheckedTTL(*this, record, MutationOp::kUpdate, Rules());
  if (!ttl) return Fail(ttl.error());
  auto zone_id = ResolveZone(ctx, zone);
  if (!zone_id) return Fail(zone_id.error());
  const std::string id(platform::TrimSpace(record.id));
  auto response = Send(ctx, {.method = "PATCH",
                             .url = ApiEndpoint(api_base_, {"zones", *zone_id, "dns_records", id}),
                             .body = EncodePayload(record, *ttl, /*with_comment=*/false)});
  if (!response) return Fail(response.error().error);
  // The answer holds the record as the service now stores it.
  return DecodeRecordEnvelope(*response);
}

platform::Status CloudflareProvider::DeleteRecord(const platform::Context& ctx,
                                                  std::string_view zone, const Record& record) {
  auto id = RequireRecordID(record, DeletionIDRequiredMessage(kService));
  if (!id) return Fail(id.error());
  auto zone_id = ResolveZone(ctx, zone);
  if (!zone_id) return Fail(zone_id.error());
  // The zone is known, so a 404 means the record is not there (any more).
  auto response = Send(ctx, {.method = "DELETE",
                             .url = ApiEndpoint(api_base_, {"zones", *zone_id, "dns_records", *id}),
                             .not_found = "cloudflare DNS record not found"});
  if (!response) return Fail(response.error().error);
  return platform::Ok();
}

platform::Result<std::int64_t> CloudflareProvider::EffectiveTTL(std::int64_t ttl) const {
  if (ttl < 0 || ttl > kMaxTtl) {
    return Fail(apperror::New(
        apperror::kValidation,
        fmt::format("cloudflare DNS record TTL {} is out of range (0 to {})", ttl, kMaxTtl)));
  }
  if (ttl == 0) return kDefaultTtl;
  if (ttl == 1) return ttl;  // automatic
  return std::max(ttl, kMinTtl);
}

}  // namespace brivel::provider::cloudflare
