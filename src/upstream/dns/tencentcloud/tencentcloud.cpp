#include "upstream/dns/tencentcloud/tencentcloud.hpp"

#include <charconv>
#include <chrono>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/json.hpp"
#include "upstream/dns/tencentcloud/descriptor.hpp"
#include "upstream/dns/tencentcloud/signature.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/answer_reader.hpp"

namespace brivel::provider::tencentcloud {

namespace {

using nlohmann::ordered_json;
using platform::Error;
using platform::Fail;
using platform::HttpResponse;

constexpr std::string_view kService = "tencentcloud";
constexpr std::string_view kLabel = "TencentCloud";
constexpr std::string_view kVersion = "2021-03-23";
constexpr std::string_view kSigningService = "dnspod";
constexpr std::string_view kDefaultLine = "\xE9\xBB\x98\xE8\xAE\xA4";  // "默认", the default line
constexpr std::int64_t kDefaultTtl = kDescriptor.default_ttl;

// Answers a listing reads as "no records" rather than as a failure.
constexpr std::string_view kNoRecords = "ResourceNotFound.NoDataOfRecord";

bool IsAbsentRecordCode(std::string_view code) {
  return code == kNoRecords || code == "InvalidParameter.RecordIdInvalid";
}

std::unexpected<Error> Permanent(std::string message) {
  return Fail(apperror::New(apperror::kPermanentProvider, std::move(message)));
}

const MutationRules& Rules() {
  static const MutationRules rules = DefaultMutationRules(kService);
  return rules;
}

Error ClassifyFault(std::string_view code, std::string_view message, const HttpResponse& response) {
  apperror::Kind kind = apperror::kPermanentProvider;
  std::string text;
  if (code.starts_with("AuthFailure")) {
    text = fmt::format("tencentcloud authentication failed: {}", message);
  } else if (code.starts_with("RequestLimitExceeded")) {
    kind = apperror::kRateLimit;
    text = fmt::format("tencentcloud rate limit exceeded: {}", message);
  } else if (code.starts_with("UnauthorizedOperation") || code.starts_with("OperationDenied")) {
    kind = apperror::kAuthorization;
    text = fmt::format("tencentcloud access denied: {}", message);
  } else {
    text = fmt::format("tencentcloud API error {}: {}", code, message);
  }
  return UpstreamError(kind, std::move(text), kService, response);
}

// The decimal record ID of a mutation, or kind validation.
platform::Result<std::int64_t> ParseRecordID(std::string_view id) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec != std::errc() || end != id.data() + id.size() || value <= 0) {
    return Fail(apperror::New(apperror::kValidation, "tencentcloud DNS record ID is invalid"));
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

platform::Result<std::unique_ptr<TencentCloudProvider>> TencentCloudProvider::New(
    std::string_view api_base, std::string_view secret_id, std::string_view secret_key,
    std::shared_ptr<platform::HttpClient> client, Options options) {
  auto base = CheckNewAdapter(
      api_base, {secret_id, secret_key}, client,
      {.service = kService,
       .display_name = kLabel,
       .blank_credentials = "tencentcloud SecretId and SecretKey must not be empty"});
  if (!base) return Fail(base.error());
  if (options.clock == nullptr) return Fail("tencentcloud adapter clock is missing");
  return std::unique_ptr<TencentCloudProvider>(new TencentCloudProvider(
      std::move(*base), secret_id, secret_key, std::move(client), options));
}

TencentCloudProvider::TencentCloudProvider(platform::Url api_base, std::string_view secret_id,
                                           std::string_view secret_key,
                                           std::shared_ptr<platform::HttpClient> client,
                                           Options options)
    : api_base_(std::move(api_base)),
      secret_id_(secret_id),
      secret_key_(secret_key),
      client_(std::move(client)),
      options_(options) {}

TencentCloudProvider::~TencentCloudProvider() { WipeString(secret_key_); }

platform::Result<std::int64_t> TencentCloudProvider::EffectiveTTL(std::int64_t ttl) const {
  if (ttl < 0) {
    return Fail(apperror::New(apperror::kValidation, "tencentcloud DNS record TTL is invalid"));
  }
  return ::brivel::provider::EffectiveTTL(ttl, kDefaultTtl);
}

// ---------------------------------------------------------------------------
// Request layer

std::expected<HttpResponse, TencentCloudProvider::CallError> TencentCloudProvider::Call(
    const platform::Context& ctx, std::string_view action, const ordered_json& body) const {
  const platform::Clock& clock = *options_.clock;
  const std::int64_t timestamp =
      std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  const std::string payload = platform::EncodeJson(body);
  // The signed host is the one the request goes to.
  const std::string host = api_base_.HostPort();
  const std::vector<signing::Header> signed_headers = {
      {"Content-Type", "application/json"}, {"Host", host}, {"X-TC-Action", std::string(action)}};
  const std::string authorization = Tc3Authorization(secret_id_, secret_key_,
                                                     {.headers = signed_headers,
                                                      .payload = payload,
                                                      .service = kSigningService,
                                                      .timestamp = timestamp});

  platform::HttpRequest request = NewApiRequest("POST", ApiRootUrl(api_base_));
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("X-TC-Action", std::string(action));
  request.headers.Set("X-TC-Version", std::string(kVersion));
  request.headers.Set("X-TC-Timestamp", std::to_string(timestamp));
  request.headers.Set("Authorization", authorization);
  request.body = payload;

  auto response = SendApiRequest(ctx, *client_, request, {.label = kLabel, .service = kService});
  if (!response) return std::unexpected(CallError{response.error(), {}});
  if (!IsSuccessStatus(response->status)) {
    return std::unexpected(CallError{ClassifyHttpError(*response, kService), {}});
  }
  auto answer = Answer::Parse(response->body);
  if (!answer) {
    return std::unexpected(CallError{InvalidApiResponse(kService, *response, answer.error()), {}});
  }
  const AnswerObject fault = answer->Object().Object("Response").Object("Error");
  std::string code, message;
  fault.String("Code", code);
  fault.String("Message", message);
  if (auto read = answer->Finish(); !read) {
    return std::unexpected(CallError{InvalidApiResponse(kService, *response, read.error()), {}});
  }
  if (!code.empty()) {
    return std::unexpected(CallError{ClassifyFault(code, message, *response), std::move(code)});
  }
  return std::move(*response);
}

// ---------------------------------------------------------------------------
// Operations

platform::Status TencentCloudProvider::TestConnection(const platform::Context& ctx) {
  auto response = Call(ctx, "DescribeDomainList", {{"Offset", 0}, {"Limit", 1}});
  if (!response) return Fail(response.error().error);
  return platform::Ok();
}

platform::Result<std::vector<Record>> TencentCloudProvider::ListRecords(
    const platform::Context& ctx, std::string_view zone) {
  auto name = RequireZone(zone, kService);
  if (!name) return Fail(name.error());
  std::vector<Record> records;
  std::unordered_set<std::string> seen_ids;
  std::int64_t offset = 0;
  for (int page = 1;; ++page) {
    if (page > kMaxPages) return Permanent("tencentcloud record page limit exceeded");
    auto response = Call(ctx, "DescribeRecordList",
                         {{"Domain", *name}, {"Offset", offset}, {"Limit", kPageSize}});
    if (!response) {
      if (response.error().code == kNoRecords) return records;
      return Fail(response.error().error);
    }

    auto answer = Answer::Parse(response->body);
    if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
    const AnswerObject result = answer->Object().Object("Response");
    std::int64_t total = 0;
    result.Object("RecordCountInfo").Int("TotalCount", total);
    bool brought_new = false;
    std::size_t received = 0;
    for (const AnswerObject& item : result.Objects("RecordList")) {
      ++received;
      std::int64_t id = 0;
      std::string host, remark;
      Record record;
      item.Int("RecordId", id);
      item.String("Name", host);
      item.String("Type", record.type);
      item.String("Value", record.value);
      item.Int("TTL", record.ttl);
      item.String("Remark", remark);
      if (record.type.empty() || record.value.empty() || id <= 0) {
        if (auto read = answer->Finish(); !read) {
          return Fail(InvalidApiResponse(kService, *response, read.error()));
        }
        return Fail(InvalidListedRecord(kService));
      }
      record.id = std::to_string(id);
      if (!seen_ids.insert(record.id).second) continue;
      brought_new = true;
      record.name = JoinRecordName(host, *name);
      if (record.ttl == 0) record.ttl = kDefaultTtl;
      record.marker = MarkerFromComment(remark);
      records.push_back(std::move(record));
    }
    if (auto read = answer->Finish(); !read) {
      return Fail(InvalidApiResponse(kService, *response, read.error()));
    }
    if (received == 0) return records;
    offset += static_cast<std::int64_t>(received);
    if (total > 0 && offset >= total) return records;
    if (!brought_new) return Permanent("tencentcloud returned a record page without new records");
  }
}

platform::Result<Record> TencentCloudProvider::CreateRecord(const platform::Context& ctx,
                                                            std::string_view zone,
                                                            const Record& record) {
  auto ttl = CheckedTTL(*this, record, MutationOp::kCreate, Rules());
  if (!ttl) return Fail(ttl.error());
  const std::string domain = NormalizeZone(zone);
  ordered_json body = {
      {"Domain", domain},          {"SubDomain", SplitRecordName(record.name, domain)},
      {"RecordType", record.type}, {"RecordLine", kDefaultLine},
      {"Value", record.value},     {"TTL", *ttl}};
  if (!record.marker.empty()) body["Remark"] = MarkerComment(record.marker);
  auto response = Call(ctx, "CreateRecord", body);
  if (!response) return Fail(response.error().error);

  auto answer = Answer::Parse(response->body);
  if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
  std::int64_t id = 0;
  answer->Object().Object("Response").Int("RecordId", id);
  if (auto read = answer->Finish(); !read) {
    return Fail(InvalidApiResponse(kService, *response, read.error()));
  }
  if (id <= 0) {
    return Fail(NoRecordID(kService, *response));
  }
  return Record{.id = std::to_string(id),
                .name = record.name,
                .type = record.type,
                .value = record.value,
                .ttl = *ttl,
                .marker = record.marker};
}

platform::Result<Record> TencentCloudProvider::UpdateRecord(const platform::Context& ctx,
                                                            std::string_view zone,
                                                            const Record& record) {
  if (auto valid = ValidateMutationRecord(record, MutationOp::kUpdate, Rules()); !valid) {
    return Fail(valid.error());
  }
  const std::string id(platform::TrimSpace(record.id));
  auto record_id = ParseRecordID(id);
  if (!record_id) return Fail(record_id.error());
  auto ttl = EffectiveTTL(record.ttl);
  if (!ttl) return Fail(ttl.error());
  const std::string domain = NormalizeZone(zone);
  ordered_json body = {{"RecordId", *record_id},
                       {"Domain", domain},
                       {"SubDomain", SplitRecordName(record.name, domain)},
                       {"RecordType", record.type},
                       {"RecordLine", kDefaultLine},
                       {"Value", record.value},
                       {"TTL", *ttl}};
  if (!record.marker.empty()) body["Remark"] = MarkerComment(record.marker);
  auto response = Call(ctx, "ModifyRecord", body);
  if (!response) return Fail(response.error().error);
  return Record{.id = id,
                .name = record.name,
                .type = record.type,
                .value = record.value,
                .ttl = *ttl,
                .marker = record.marker};
}

platform::Status TencentCloudProvider::DeleteRecord(const platform::Context& ctx,
                                                    std::string_view zone, const Record& record) {
  auto id = RequireRecordID(record, DeletionIDRequiredMessage(kService));
  if (!id) return Fail(id.error());
  auto record_id = ParseRecordID(*id);
  if (!record_id) return Fail(record_id.error());
  auto response =
      Call(ctx, "DeleteRecord", {{"Domain", NormalizeZone(zone)}, {"RecordId", *record_id}});
  if (!response) {
    if (IsAbsentRecordCode(response.error().code)) {
      return Fail(apperror::New(apperror::kNotFound, response.error().error));
    }
    return Fail(response.error().error);
  }
  return platform::Ok();
}

}  // namespace brivel::provider::tencentcloud
