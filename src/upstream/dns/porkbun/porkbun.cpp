#include "upstream/dns/porkbun/porkbun.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/json.hpp"
#include "upstream/dns/porkbun/descriptor.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/answer_reader.hpp"
#include "upstream/kit/retry.hpp"

namespace brivel::provider::porkbun {

namespace {

using nlohmann::ordered_json;
using platform::Error;
using platform::Fail;
using platform::HttpResponse;

constexpr std::string_view kService = "porkbun";
constexpr std::int64_t kDefaultTtl = kDescriptor.default_ttl;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// What an "ERROR" status means, by its message.
Error ClassifyApiError(std::string_view message, const HttpResponse& response) {
  const std::string lower = platform::ToLowerAscii(message);
  apperror::Kind kind = apperror::kPermanentProvider;
  std::string text;
  if (Contains(lower, "not opted in to api access")) {
    kind = apperror::kAuthorization;
    text = fmt::format(
        "porkbun access denied: the domain is not opted in to API access (turn on API ACCESS "
        "for it in Porkbun's domain management): {}",
        message);
  } else if (platform::TrimSpace(lower) == "invalid domain.") {
    kind = apperror::kNotFound;
    text = fmt::format("porkbun zone not found (not a domain of this account): {}", message);
  } else if (Contains(lower, "auth") || Contains(lower, "invalid api key")) {
    text = fmt::format("porkbun authentication failed: {}", message);
  } else if (Contains(lower, "rate limit")) {
    kind = apperror::kRateLimit;
    text = fmt::format("porkbun rate limit exceeded: {}", message);
  } else if (Contains(lower, "not found") || Contains(lower, "does not exist") ||
             Contains(lower, "doesn't exist") || Contains(lower, "invalid record id")) {
    kind = apperror::kNotFound;
    text = fmt::format("porkbun resource not found: {}", message);
  } else {
    text = fmt::format("porkbun API error: {}", message);
  }
  return UpstreamError(kind, std::move(text), kService, response);
}

// The service answers a burst of requests with an HTML page and 503.
bool IsRateLimited(const HttpResponse& response, bool json_body) {
  return response.status == 429 || (response.status == 503 && !json_body);
}

std::int64_t ListedTtl(std::string_view text) {
  text = platform::TrimSpace(text);
  std::int64_t ttl = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ttl);
  if (ec != std::errc() || end != text.data() + text.size() || ttl <= 0) return kDefaultTtl;
  return ttl;
}

// The host the service expects: the apex is the empty name.
std::string Host(std::string_view name, std::string_view zone) {
  std::string host = SplitRecordName(name, zone);
  if (host == "@") host.clear();
  return host;
}

const MutationRules& Rules() {
  static const MutationRules rules = DefaultMutationRules(kService);
  return rules;
}

}  // namespace

struct PorkbunProvider::Reply {
  HttpResponse response;
  Answer answer;
};

// ---------------------------------------------------------------------------
// Construction

platform::Result<std::unique_ptr<PorkbunProvider>> PorkbunProvider::New(
    std::string_view api_base, std::string_view api_key, std::string_view secret_api_key,
    std::shared_ptr<platform::HttpClient> client, Options options) {
  auto base =
      CheckNewAdapter(api_base, {api_key, secret_api_key}, client,
                      {.service = kService,
                       .display_name = "Porkbun",
                       .blank_credentials = "porkbun apikey and secretapikey must not be empty"});
  if (!base) return Fail(base.error());
  if (options.clock == nullptr) return Fail("porkbun adapter clock is missing");
  return std::unique_ptr<PorkbunProvider>(new PorkbunProvider(
      std::move(*base), api_key, secret_api_key, std::move(client), std::move(options)));
}

PorkbunProvider::PorkbunProvider(platform::Url api_base, std::string_view api_key,
                                 std::string_view secret_api_key,
                                 std::shared_ptr<platform::HttpClient> client, Options options)
    : api_base_(std::move(api_base)),
      api_key_(api_key),
      secret_api_key_(secret_api_key),
      client_(std::move(client)),
      options_(std::move(options)),
      pacer_(options_.request_interval) {}

PorkbunProvider::~PorkbunProvider() {
  WipeString(api_key_);
  WipeString(secret_api_key_);
}

// ---------------------------------------------------------------------------
// Request layer

platform::Result<PorkbunProvider::Reply> PorkbunProvider::Call(
    const platform::Context& ctx, const std::vector<std::string>& segments,
    const ordered_json& fields) const {
  ordered_json body = {{"apikey", api_key_}, {"secretapikey", secret_api_key_}};
  for (const auto& [key, value] : fields.items()) body[key] = value;
  platform::HttpRequest request = NewApiRequest("POST", ApiEndpoint(api_base_, segments));
  request.headers.Set("Content-Type", "application/json");
  request.body = platform::EncodeJson(body);
  WipeString(body["secretapikey"].get_ref<std::string&>());
  struct WipeBody {
    std::string& text;
    ~WipeBody() { WipeString(text); }
  } wipe{request.body};

  for (int attempt = 1;; ++attempt) {
    if (auto paced = pacer_.Wait(ctx); !paced) return Fail(paced.error());
    auto response =
        SendApiRequest(ctx, *client_, request, {.label = kService, .service = kService});
    if (!response) return Fail(response.error());

    // Errors come in the body with any status (usually 400), so the body is
    // read whatever the status says.
    auto answer = Answer::Parse(response->body);
    std::string status, message;
    if (answer) {
      const AnswerObject root = answer->Object();
      root.String("status", status);
      root.String("message", message);
    }
    if (IsRateLimited(*response, answer.has_value()) && attempt < kMaxAttempts) {
      if (auto waited = WaitBeforeRetry(ctx, attempt, response->headers.Get("Retry-After"),
                                        *options_.clock, options_.wait);
          !waited) {
        return Fail(waited.error());
      }
      continue;
    }
    if (status == "ERROR") return Fail(ClassifyApiError(message, *response));
    if (!IsSuccessStatus(response->status)) {
      HttpStatusRules rules = DefaultHttpStatusRules(kService);
      if (IsRateLimited(*response, answer.has_value())) {
        return Fail(AnnotateUpstream(apperror::New(apperror::kRateLimit, rules.rate_limited),
                                     kService, *response));
      }
      return Fail(ClassifyHttpError(*response, rules));
    }
    if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
    if (auto read = answer->Finish(); !read) {
      return Fail(InvalidApiResponse(kService, *response, read.error()));
    }
    return Reply{std::move(*response), std::move(*answer)};
  }
}

// ---------------------------------------------------------------------------
// Operations

platform::Result<std::int64_t> PorkbunProvider::EffectiveTTL(std::int64_t ttl) const {
  if (ttl < 0) {
    return Fail(apperror::New(apperror::kValidation,
                              fmt::format("porkbun TTL {} must not be negative", ttl)));
  }
  if (ttl == 0) return kDefaultTtl;
  return std::max(ttl, kMinTtl);
}

platform::Status PorkbunProvider::TestConnection(const platform::Context& ctx) {
  auto reply = Call(ctx, {"ping"}, ordered_json::object());
  if (!reply) return Fail(reply.error());
  return platform::Ok();
}

platform::Result<std::vector<Record>> PorkbunProvider::ListRecords(const platform::Context& ctx,
                                                                   std::string_view zone) {
  auto zone_name = RequireZone(zone, kService);
  if (!zone_name) return Fail(zone_name.error());
  auto reply = Call(ctx, {"dns", "retrieve", *zone_name}, ordered_json::object());
  if (!reply) return Fail(reply.error());
  std::vector<Record> records;
  for (const AnswerObject& item : reply->answer.Object().Objects("records")) {
    Record& record = records.emplace_back();
    std::string name, ttl, notes;
    item.StringOrInteger("id", record.id);
    item.String("name", name);
    item.String("type", record.type);
    item.String("content", record.value);
    item.StringOrInteger("ttl", ttl);
    item.String("notes", notes);
    // Names are listed in full; the apex is the zone itself.
    record.name = NormalizeZone(name);
    if (record.name.empty()) record.name = *zone_name;
    record.ttl = ListedTtl(ttl);
    record.marker = MarkerFromComment(notes);
  }
  if (auto read = reply->answer.Finish(); !read) {
    return Fail(InvalidApiResponse(kService, reply->response, read.error()));
  }
  for (const Record& record : records) {
    if (record.id.empty() || record.type.empty() || record.value.empty()) {
      return Fail(InvalidListedRecord(kService));
    }
  }
  return records;
}

platform::Result<Record> PorkbunProvider::CreateRecord(const platform::Context& ctx,
                                                       std::string_view zone,
                                                       const Record& record) {
  const std::string zone_name = NormalizeZone(zone);
  auto ttl = CheckedTTL(*this, record, MutationOp::kCreate, Rules());
  if (!ttl) return Fail(ttl.error());
  ordered_json fields = {{"name", Host(record.name, zone_name)},
                         {"type", record.type},
                         {"content", record.value},
                         {"ttl", std::to_string(*ttl)}};
  if (!record.marker.empty()) fields["notes"] = MarkerComment(record.marker);
  auto reply = Call(ctx, {"dns", "create", zone_name}, fields);
  if (!reply) return Fail(reply.error());
  std::string id;
  reply->answer.Object().StringOrInteger("id", id);
  if (auto read = reply->answer.Finish(); !read) {
    return Fail(InvalidApiResponse(kService, reply->response, read.error()));
  }
  if (id.empty()) {
    return Fail(NoRecordID(kService, reply->response));
  }
  Record created = record;
  created.id = std::move(id);
  created.ttl = *ttl;
  return created;
}

platform::Result<Record> PorkbunProvider::UpdateRecord(const platform::Context& ctx,
                                                       std::string_view zone,
                                                       const Record& record) {
  const std::string zone_name = NormalizeZone(zone);
  auto ttl = CheckedTTL(*this, record, MutationOp::kUpdate, Rules());
  if (!ttl) return Fail(ttl.error());
  const std::string id(platform::TrimSpace(record.id));
  ordered_json fields = {{"name", Host(record.name, zone_name)},
                         {"type", record.type},
                         {"content", record.value},
                         {"ttl", std::to_string(*ttl)}};
  if (!record.marker.empty()) fields["notes"] = MarkerComment(record.marker);
  auto reply = Call(ctx, {"dns", "edit", zone_name, id}, fields);
  if (!reply) return Fail(reply.error());
  Record written = record;
  written.id = id;
  written.ttl = *ttl;
  return written;
}

platform::Status PorkbunProvider::DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                               const Record& record) {
  auto id = RequireRecordID(record, DeletionIDRequiredMessage(kService));
  if (!id) return Fail(id.error());
  auto reply = Call(ctx, {"dns", "delete", NormalizeZone(zone), *id}, ordered_json::object());
  if (!reply) return Fail(reply.error());
  return platform::Ok();
}

}  // namespace brivel::provider::porkbun
