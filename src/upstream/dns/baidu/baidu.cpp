#include "upstream/dns/baidu/baidu.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/time_text.hpp"
#include "platform/encoding/json.hpp"
#include "platform/encoding/netaddr.hpp"
#include "upstream/dns/baidu/descriptor.hpp"
#include "upstream/dns/baidu/signature.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/answer_reader.hpp"

namespace brivel::provider::baidu {

namespace {

using nlohmann::ordered_json;
using platform::Error;
using platform::Fail;
using platform::HttpResponse;

constexpr std::string_view kService = "baidu";
constexpr std::string_view kLabel = "baidu";
constexpr std::string_view kView = "DEFAULT";
constexpr std::int64_t kDefaultTtl = kDescriptor.default_ttl;

std::unexpected<Error> Permanent(std::string message) {
  return Fail(apperror::New(apperror::kPermanentProvider, std::move(message)));
}

const MutationRules& Rules() {
  static const MutationRules rules = DefaultMutationRules(kService);
  return rules;
}

bool IsAuthenticationCode(std::string_view code) {
  return code == "AccessDenied" || code == "ExpiredToken" || code == "AccessKeyDisabled" ||
         code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch";
}

Error Classify(const HttpResponse& response, bool deleting) {
  std::string code, message;
  if (auto answer = Answer::Parse(response.body)) {
    const AnswerObject root = answer->Object();
    root.String("code", code);
    root.String("message", message);
    if (!answer->Finish()) code.clear();
  }
  if (IsAuthenticationCode(code)) {
    return UpstreamError(apperror::kPermanentProvider,
                         fmt::format("baidu authentication failed: {}", message), kService,
                         response);
  }
  if (code == "RequestRateLimitExceeded" || code == "TooManyRequests") {
    return UpstreamError(apperror::kRateLimit,
                         fmt::format("baidu rate limit exceeded: {}", message), kService, response);
  }
  if (deleting && response.status == 404) {
    return UpstreamError(apperror::kNotFound,
                         fmt::format("baidu DNS record not found: {}", message), kService,
                         response);
  }
  return ClassifyHttpError(response, kService);
}

// The value as the service takes it: IPv6 addresses in upper case.
std::string WireValue(const Record& record) {
  if (record.type != "AAAA") return record.value;
  std::string out = record.value;
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A listed value in the form the rest of the system compares: IPv6 addresses
// formatted canonically (the service writes them in upper case).
std::string CanonicalValue(std::string_view type, std::string value) {
  if (type != "AAAA") return value;
  auto ip = platform::IpAddress::Parse(value);
  if (!ip || !ip->Is6()) return value;
  return ip->String();
}

platform::Result<std::uint64_t> ParseRecordID(std::string_view id) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec != std::errc() || end != id.data() + id.size()) {
    return Fail(apperror::New(apperror::kValidation, "baidu DNS record ID is invalid"));
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

platform::Result<std::unique_ptr<BaiduProvider>> BaiduProvider::New(
    std::string_view api_base, std::string_view access_key_id, std::string_view secret_access_key,
    std::shared_ptr<platform::HttpClient> client, Options options) {
  auto base = CheckNewAdapter(
      api_base, {access_key_id, secret_access_key}, client,
      {.service = kService,
       .display_name = "Baidu Cloud",
       .blank_credentials = "baidu AccessKeyId and SecretAccessKey must not be empty"});
  if (!base) return Fail(base.error());
  if (options.clock == nullptr) return Fail("baidu adapter clock is missing");
  return std::unique_ptr<BaiduProvider>(new BaiduProvider(
      std::move(*base), access_key_id, secret_access_key, std::move(client), options));
}

BaiduProvider::BaiduProvider(platform::Url api_base, std::string_view access_key_id,
                             std::string_view secret_access_key,
                             std::shared_ptr<platform::HttpClient> client, Options options)
    : api_base_(std::move(api_base)),
      access_key_id_(access_key_id),
      secret_access_key_(secret_access_key),
      client_(std::move(client)),
      options_(options) {}

BaiduProvider::~BaiduProvider() { WipeString(secret_access_key_); }

platform::Result<std::int64_t> BaiduProvider::EffectiveTTL(std::int64_t ttl) const {
  if (ttl < 0) return Fail(apperror::New(apperror::kValidation, "baidu DNS record TTL is invalid"));
  if (ttl == 0) return kDefaultTtl;
  return std::clamp(ttl, kMinTtl, kMaxTtl);
}

// ---------------------------------------------------------------------------
// Request layer

platform::Result<HttpResponse> BaiduProvider::Call(const platform::Context& ctx,
                                                   std::string_view action,
                                                   const ordered_json& body) const {
  const platform::Clock& clock = *options_.clock;
  const std::string timestamp =
      platform::FormatTime(std::chrono::floor<std::chrono::seconds>(clock.Now()));
  const std::string payload = platform::EncodeJson(body);
  const std::string content_hash = signing::Sha256Hex(payload);
  const std::string host = api_base_.HostPort();

  std::string path = api_base_.path;
  while (path.ends_with('/')) path.pop_back();
  path += "/v1/domain/resolve/";
  path += action;
  const std::vector<signing::Header> headers = {
      {"Host", host}, {"x-bce-content-sha256", content_hash}, {"x-bce-date", timestamp}};
  const std::string authorization = BceAuthorization(
      access_key_id_, secret_access_key_,
      {.method = "POST", .path = path, .headers = headers, .timestamp = timestamp});

  platform::Url url = api_base_;
  url.path = path;
  url.raw_path.clear();
  url.raw_query.clear();
  url.force_query = false;
  url.fragment.clear();
  url.has_fragment = false;
  platform::HttpRequest request = NewApiRequest("POST", url.String());
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("x-bce-date", timestamp);
  request.headers.Set("x-bce-content-sha256", content_hash);
  request.headers.Set("Authorization", authorization);
  request.body = payload;

  auto response = SendApiRequest(ctx, *client_, request, {.label = kLabel, .service = kService});
  if (!response) return Fail(response.error());
  if (!IsSuccessStatus(response->status)) return Fail(Classify(*response, action == "delete"));
  return std::move(*response);
}

platform::Result<std::vector<Record>> BaiduProvider::List(const platform::Context& ctx,
                                                          const std::string& zone) const {
  std::vector<Record> records;
  std::unordered_set<std::string> seen_ids;
  for (int page = 1;; ++page) {
    if (page > kMaxPages) return Permanent("baidu record page limit exceeded");
    auto response =
        Call(ctx, "list", {{"domain", zone}, {"pageNo", page}, {"pageSize", kPageSize}});
    if (!response) return Fail(response.error());
    auto answer = Answer::Parse(response->body);
    if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
    const AnswerObject root = answer->Object();
    std::int64_t total = 0;
    root.Int("totalCount", total);
    bool brought_new = false;
    std::size_t received = 0;
    for (const AnswerObject& item : root.Objects("result")) {
      ++received;
      std::int64_t id = 0;
      std::string host;
      Record record;
      item.Int("recordId", id);
      item.String("domain", host);
      item.String("rdtype", record.type);
      item.String("rdata", record.value);
      item.Int("ttl", record.ttl);
      if (record.type.empty() || record.value.empty()) {
        if (auto read = answer->Finish(); !read) {
          return Fail(InvalidApiResponse(kService, *response, read.error()));
        }
        return Fail(InvalidListedRecord(kService));
      }
      record.id = std::to_string(id);
      if (!seen_ids.insert(record.id).second) continue;
      brought_new = true;
      record.name = JoinRecordName(host, zone);
      record.value = CanonicalValue(record.type, std::move(record.value));
      if (record.ttl == 0) record.ttl = kDefaultTtl;
      records.push_back(std::move(record));
    }
    if (auto read = answer->Finish(); !read) {
      return Fail(InvalidApiResponse(kService, *response, read.error()));
    }
    if (received == 0) return records;
    if (total > 0 && static_cast<std::int64_t>(records.size()) >= total) return records;
    if (!brought_new) return Permanent("baidu returned a record page without new records");
  }
}

// ---------------------------------------------------------------------------
// Operations

platform::Status BaiduProvider::TestConnection(const platform::Context& ctx) {
  (void)ctx;
  return Fail(ConnectionTestRequiresZoneError(kService));
}

platform::Result<std::vector<Record>> BaiduProvider::ListRecords(const platform::Context& ctx,
                                                                 std::string_view zone) {
  auto name = RequireZone(zone, kService);
  if (!name) return Fail(name.error());
  return List(ctx, *name);
}

platform::Result<Record> BaiduProvider::CreateRecord(const platform::Context& ctx,
                                                     std::string_view zone, const Record& record) {
  auto ttl = CheckedTTL(*this, record, MutationOp::kCreate, Rules());
  if (!ttl) return Fail(ttl.error());
  const std::string name = NormalizeZone(zone);
  auto response = Call(ctx, "add",
                       {{"domain", SplitRecordName(record.name, name)},
                        {"rdType", record.type},
                        {"ttl", *ttl},
                        {"rdata", WireValue(record)},
                        {"zoneName", name},
                        {"view", kView}});
  if (!response) return Fail(response.error());

  // The add answers no record ID: the new record is the one of that name,
  // type and value the zone now lists.
  auto listed = List(ctx, name);
  if (!listed) return Fail(listed.error());
  const std::string full = NormalizeZone(record.name);
  const std::string value =
      CanonicalValue(record.type, std::string(platform::TrimSpace(record.value)));
  const Record* found = nullptr;
  for (const Record& candidate : *listed) {
    if (NormalizeZone(candidate.name) != full || candidate.type != record.type ||
        candidate.value != value) {
      continue;
    }
    if (found != nullptr) {
      return Permanent("baidu lists more than one record of that name, type and value");
    }
    found = &candidate;
  }
  if (found == nullptr || IsBlank(found->id) || found->id == "0") {
    return Permanent("baidu returned no record ID");
  }
  return Record{.id = found->id,
                .name = record.name,
                .type = record.type,
                .value = value,
                .ttl = *ttl,
                .marker = {}};
}

platform::Result<Record> BaiduProvider::UpdateRecord(const platform::Context& ctx,
                                                     std::string_view zone, const Record& record) {
  if (auto valid = ValidateMutationRecord(record, MutationOp::kUpdate, Rules()); !valid) {
    return Fail(valid.error());
  }
  const std::string id(platform::TrimSpace(record.id));
  auto record_id = ParseRecordID(id);
  if (!record_id) return Fail(record_id.error());
  auto ttl = EffectiveTTL(record.ttl);
  if (!ttl) return Fail(ttl.error());
  const std::string name = NormalizeZone(zone);
  auto response = Call(ctx, "edit",
                       {{"recordId", *record_id},
                        {"domain", SplitRecordName(record.name, name)},
                        {"rdType", record.type},
                        {"ttl", *ttl},
                        {"rdata", WireValue(record)},
                        {"zoneName", name},
                        {"view", kView}});
  if (!response) return Fail(response.error());
  return Record{.id = id,
                .name = record.name,
                .type = record.type,
                .value = CanonicalValue(record.type, record.value),
                .ttl = *ttl,
                .marker = {}};
}

platform::Status BaiduProvider::DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                             const Record& record) {
  auto id = RequireRecordID(record, DeletionIDRequiredMessage(kService));
  if (!id) return Fail(id.error());
  auto record_id = ParseRecordID(*id);
  if (!record_id) return Fail(record_id.error());
  const std::string name = NormalizeZone(zone);
  auto response = Call(ctx, "delete",
                       {{"recordId", *record_id},
                        {"domain", SplitRecordName(record.name, name)},
                        {"zoneName", name}});
  if (!response) return Fail(response.error());
  return platform::Ok();
}

}  // namespace brivel::provider::baidu
