#include "upstream/dns/spaceship/spaceship.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/json.hpp"
#include "upstream/dns/spaceship/descriptor.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/answer_reader.hpp"
#include "upstream/kit/retry.hpp"
#include "upstream/kit/valueid/valueid.hpp"

namespace brivel::provider::spaceship {

namespace {

using platform::Error;
using platform::Fail;
using platform::HttpResponse;

constexpr std::string_view kService = "spaceship";
constexpr std::string_view kLabel = "Spaceship";
constexpr std::int64_t kDefaultTTL = kDescriptor.default_ttl;

const MutationRules& Rules() {
  static const MutationRules rules = DefaultMutationRules(kService);
  return rules;
}

// Record groups that belong to the registrar's own features, not to the
// zone's owner; they are left out of listings.
bool IsRegistrarGroup(std::string_view group) {
  return group == "product" || group == "personalNS";
}

// A non-2xx answer as an application error: the status decides kind and
// text, and the problem answer's `detail`, when there is one, is added to
// the text so the owner sees what the service objected to.
Error ClassifyError(const HttpResponse& response) {
  std::string detail;
  if (auto answer = Answer::Parse(response.body)) {
    answer->Object().String("detail", detail);
    if (!answer->Finish()) detail.clear();
  }
  const int status = response.status;
  apperror::Kind kind = apperror::kPermanentProvider;
  std::string message;
  if (status == 401) {
    message = "spaceship authentication failed";
  } else if (status == 403) {
    kind = apperror::kAuthorization;
    message = "spaceship access denied";
  } else if (status == 404) {
    kind = apperror::kNotFound;
    message = "spaceship resource not found";
  } else if (status == 429) {
    kind = apperror::kRateLimit;
    message = "spaceship rate limit exceeded";
  } else if (status >= 500) {
    kind = apperror::kTemporary;
    message = fmt::format("spaceship service returned HTTP {}", status);
  } else if (!platform::TrimSpace(detail).empty()) {
    message = fmt::format("spaceship API error (HTTP {})", status);
  } else {
    message = fmt::format("spaceship service returned HTTP {}", status);
  }
  if (!platform::TrimSpace(detail).empty()) {
    message += ": ";
    message += apperror::SanitizeDetailText(platform::TrimSpace(detail));
  }
  return UpstreamError(kind, std::move(message), kService, response);
}

// A listed record as the adapter keeps it: its type, its owner name relative
// to the zone (empty for the apex), its value, TTL and group. The value is
// empty when the record lacks what its type needs.
struct RemoteRecord {
  std::string type, host, value, group;
  std::int64_t ttl = 0;
};

struct RecordPage {
  std::vector<RemoteRecord> items;
  std::int64_t total = 0;
};

// A text member; empty when absent.
std::string Member(const AnswerObject& item, std::string_view key) {
  std::string text;
  item.String(key, text);
  return text;
}

// A number member as decimal text (a port may also come as text, "_443");
// empty when absent.
std::string Number(const AnswerObject& item, std::string_view key) {
  std::string text;
  item.StringOrInteger(key, text);
  return text;
}

// The owner label a port member stands for: "_443" and "*" as the service
// writes them, a plain number 443 as "_443".
std::string PortLabel(std::string port) {
  if (!port.empty() && port.front() >= '0' && port.front() <= '9') port.insert(0, "_");
  return port;
}

// The port as SRV data writes it: the number without a leading "_".
std::string PortNumber(std::string port) {
  if (port.starts_with('_')) port.erase(0, 1);
  return port;
}

// The owner name relative to the zone ("" for the apex): the labels the
// service keeps in members of their own (empty ones left out), then the
// record's name ("@" for the apex).
std::string OwnerName(std::initializer_list<std::string_view> labels, std::string_view name) {
  std::string host;
  for (std::string_view label : labels) {
    if (label.empty()) continue;
    if (!host.empty()) host += '.';
    host += label;
  }
  if (!name.empty() && name != "@") {
    if (!host.empty()) host += '.';
    host += name;
  }
  return host;
}

// Reads one listed record. Each type keeps its data in members of its own;
// the value is built from them in zone-file order (MX "10 mail.example.com",
// SRV "priority weight port target", CAA `0 issue "ca.example"`). SRV, TLSA,
// HTTPS and SVCB keep part of the owner name in members (service and
// protocol, port and protocol, port and scheme); they go in front of the
// name. A type not modelled here is listed with its other members as
// "key=value" in the order of the keys: opaque, but the same on every
// listing.
RemoteRecord ReadRecord(const AnswerObject& item) {
  RemoteRecord out;
  std::string name;
  item.String("type", out.type);
  item.String("name", name);
  item.Int("ttl", out.ttl);
  item.Object("group").String("type", out.group);
  const std::string& type = out.type;
  const auto member = [&](std::string_view key) { return Member(item, key); };
  const auto number = [&](std::string_view key) { return Number(item, key); };
  std::string host = OwnerName({}, name);
  if (type == "A" || type == "AAAA") {
    out.value = member("address");
  } else if (type == "CNAME") {
    out.value = member("cname");
  } else if (type == "TXT") {
    out.value = member("value");
  } else if (type == "NS") {
    out.value = member("nameserver");
  } else if (type == "ALIAS") {
    out.value = member("aliasName");
  } else if (type == "PTR") {
    out.value = member("pointer");
  } else if (type == "MX") {
    out.value = PresentationValue({number("preference"), member("exchange")});
  } else if (type == "CAA") {
    out.value = PresentationValue({number("flag"), member("tag"), QuotedText(member("value"))});
  } else if (type == "SRV") {
    host = OwnerName({member("service"), member("protocol")}, name);
    out.value = PresentationValue(
        {number("priority"), number("weight"), PortNumber(number("port")), member("target")});
  } else if (type == "TLSA") {
    host = OwnerName({PortLabel(number("port")), member("protocol")}, name);
    out.value = PresentationValue(
        {number("usage"), number("selector"), number("matching"), member("associationData")});
  } else if (type == "HTTPS" || type == "SVCB") {
    host = OwnerName({PortLabel(number("port")), member("scheme")}, name);
    out.value = PresentationValue({number("svcPriority"), member("targetName")});
    // The parameters may be empty (an alias form record has none).
    if (const std::string params = member("svcParams"); !out.value.empty() && !params.empty()) {
      out.value += ' ';
      out.value += params;
    }
  } else {
    out.value = OpaqueValue(item, {"type", "name", "ttl", "group"});
  }
  out.host = std::move(host);
  return out;
}

platform::Result<RecordPage> DecodePage(const HttpResponse& response) {
  auto answer = Answer::Parse(response.body);
  if (!answer) return Fail(InvalidApiResponse(kService, response, answer.error()));
  const AnswerObject root = answer->Object();
  RecordPage page;
  root.Int("total", page.total);
  for (const AnswerObject& item : root.Objects("items")) page.items.push_back(ReadRecord(item));
  if (auto read = answer->Finish(); !read) {
    return Fail(InvalidApiResponse(kService, response, read.error()));
  }
  return page;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

platform::Result<std::unique_ptr<SpaceshipProvider>> SpaceshipProvider::New(
    std::string_view api_base, std::string_view key, std::string_view secret,
    std::shared_ptr<platform::HttpClient> client, Options options) {
  auto base =
      CheckNewAdapter(api_base, {key, secret}, client,
                      {.service = kService,
                       .display_name = kLabel,
                       .blank_credentials = "spaceship API key and secret must not be empty"});
  if (!base) return Fail(base.error());
  if (options.clock == nullptr) return Fail("spaceship adapter clock is missing");
  return std::unique_ptr<SpaceshipProvider>(
      new SpaceshipProvider(std::move(*base), key, secret, std::move(client), std::move(options)));
}

SpaceshipProvider::SpaceshipProvider(platform::Url api_base, std::string_view key,
                                     std::string_view secret,
                                     std::shared_ptr<platform::HttpClient> client, Options options)
    : api_base_(std::move(api_base)),
      key_(key),  // copied straight into the buffers that are wiped
      secret_(secret),
      client_(std::move(client)),
      options_(std::move(options)),
      pacer_(options_.request_interval) {}

SpaceshipProvider::~SpaceshipProvider() {
  WipeString(key_);
  WipeString(secret_);
}

platform::Result<std::int64_t> SpaceshipProvider::EffectiveTTL(std::int64_t ttl) const {
  if (ttl < 0) {
    return Fail(apperror::New(apperror::kValidation,
                              fmt::format("spaceship DNS record TTL {} is invalid", ttl)));
  }
  return std::clamp(::brivel::provider::EffectiveTTL(ttl, kDefaultTTL), kMinTTL, kMaxTTL);
}

// ---------------------------------------------------------------------------
// Request layer

platform::Result<HttpResponse> SpaceshipProvider::Send(const platform::Context& ctx,
                                                       std::string method, std::string url,
                                                       std::optional<std::string> body) {
  platform::HttpRequest request = NewApiRequest(std::move(method), std::move(url));
  request.headers.Set("Accept", "application/json");
  request.headers.Set("X-API-Key", key_);
  request.headers.Set("X-API-Secret", secret_);
  if (body) {
    request.headers.Set("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  // A 429 that says when to come back is tried again then, as long as the
  // wait stays within the retry cap; any other failure is reported as it is.
  auto response = SendWithAdvisedRetry(
      ctx, *client_, request, {.label = kService, .service = kService}, pacer_,
      {.max_attempts = kMaxAttempts, .clock = options_.clock, .wait = options_.wait});
  if (!response) return Fail(response.error());
  if (!IsSuccessStatus(response->status)) return Fail(ClassifyError(*response));
  return std::move(*response);
}

platform::Status SpaceshipProvider::SaveRecord(const platform::Context& ctx,
                                               const std::string& zone, const std::string& type,
                                               const std::string& host, const std::string& value,
                                               std::int64_t ttl) {
  // Without force the service refuses a record that conflicts with others
  // (a CNAME of the same name, say) instead of deleting them.
  nlohmann::ordered_json body;
  body["force"] = false;
  body["items"] = nlohmann::ordered_json::array(
      {{{"type", type}, {"address", value}, {"name", host}, {"ttl", ttl}}});
  auto response = Send(ctx, "PUT", ApiEndpoint(api_base_, {"dns", "records", zone}),
                       platform::EncodeJson(body));
  if (!response) return Fail(response.error());
  return platform::Ok();
}

platform::Status SpaceshipProvider::DeleteOne(const platform::Context& ctx, const std::string& zone,
                                              const std::string& type, const std::string& host,
                                              const std::string& value) {
  nlohmann::ordered_json body =
      nlohmann::ordered_json::array({{{"type", type}, {"address", value}, {"name", host}}});
  auto response = Send(ctx, "DELETE", ApiEndpoint(api_base_, {"dns", "records", zone}),
                       platform::EncodeJson(body));
  if (!response) return Fail(response.error());
  return platform::Ok();
}

// ---------------------------------------------------------------------------
// Operations

platform::Status SpaceshipProvider::TestConnection(const platform::Context& ctx) {
  auto response =
      Send(ctx, "GET", ApiEndpoint(api_base_, {"domains"}, {{"take", {"1"}}, {"skip", {"0"}}}));
  if (!response) return Fail(response.error());
  auto answer = Answer::Parse(response->body);
  if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
  std::int64_t total = 0;
  answer->Object().Int("total", total);
  if (auto read = answer->Finish(); !read) {
    return Fail(InvalidApiResponse(kService, *response, read.error()));
  }
  return platform::Ok();
}

platform::Result<std::vector<Record>> SpaceshipProvider::ListRecords(const platform::Context& ctx,
                                                                     std::string_view zone) {
  auto name = RequireZone(zone, kService);
  if (!name) return Fail(name.error());
  std::vector<Record> records;
  std::unordered_set<std::string> seen_ids;
  std::int64_t received = 0;
  for (int page = 1;; ++page) {
    if (page > kMaxPages) {
      return Fail(
          apperror::New(apperror::kPermanentProvider, "spaceship DNS record page limit exceeded"));
    }
    auto response = Send(
        ctx, "GET",
        ApiEndpoint(api_base_, {"dns", "records", *name},
                    {{"take", {std::to_string(kPageSize)}}, {"skip", {std::to_string(received)}}}));
    if (!response) return Fail(response.error());
    auto decoded = DecodePage(*response);
    if (!decoded) return Fail(decoded.error());
    if (decoded->items.empty()) return records;
    received += static_cast<std::int64_t>(decoded->items.size());

    bool brought_new = false;
    for (RemoteRecord& item : decoded->items) {
      std::string id = valueid::Make(item.type, item.host, item.value);
      // A record that moved onto the next page while paging is listed once.
      if (!seen_ids.insert(id).second) continue;
      brought_new = true;
      if (IsRegistrarGroup(item.group)) continue;
      if (item.type.empty() || item.value.empty()) return Fail(InvalidListedRecord(kService));
      Record record;
      record.id = std::move(id);
      record.name = JoinRecordName(item.host, *name);
      record.type = std::move(item.type);
      record.value = std::move(item.value);
      record.ttl = item.ttl == 0 ? kDefaultTTL : item.ttl;
      records.push_back(std::move(record));
    }
    // A page that holds nothing new would only lead the loop on to the cap.
    if (!brought_new) {
      return Fail(apperror::New(apperror::kPermanentProvider,
                                "spaceship returned an invalid DNS record page"));
    }
    if (decoded->total > 0 && received >= decoded->total) return records;
  }
}

platform::Result<valueid::Mutation> SpaceshipProvider::Prepare(std::string_view zone,
                                                               const Record& record,
                                                               MutationOp op) const {
  return valueid::Prepare(zone, record, op, kService, Rules(),
                          [this](std::int64_t ttl) { return EffectiveTTL(ttl); });
}

platform::Result<Record> SpaceshipProvider::CreateRecord(const platform::Context& ctx,
                                                         std::string_view zone,
                                                         const Record& record) {
  auto m = Prepare(zone, record, MutationOp::kCreate);
  if (!m) return Fail(m.error());
  if (auto saved = SaveRecord(ctx, m->zone, record.type, m->host, m->value, m->ttl); !saved) {
    return Fail(saved.error());
  }
  return valueid::Written(record, *m, MutationOp::kCreate);
}

platform::Result<Record> SpaceshipProvider::UpdateRecord(const platform::Context& ctx,
                                                         std::string_view zone,
                                                         const Record& record) {
  auto m = Prepare(zone, record, MutationOp::kUpdate);
  if (!m) return Fail(m.error());
  const valueid::ValueID& old = m->old;

  // The new value first, so the name never goes without an address; then
  // exactly the old record, unless it is the one just saved (a TTL change).
  if (auto saved = SaveRecord(ctx, m->zone, record.type, m->host, m->value, m->ttl); !saved) {
    return Fail(saved.error());
  }
  const bool same = old.type == record.type && old.host == m->host &&
                    platform::EqualFoldAscii(old.value, m->value);
  if (!same) {
    auto deleted = DeleteOne(ctx, m->zone, old.type, old.host, old.value);
    // Already gone (an update repeated after a lost answer): the record
    // stands as written all the same.
    if (!deleted && !apperror::IsKind(deleted.error(), apperror::kNotFound)) {
      return Fail(deleted.error());
    }
  }
  return valueid::Written(record, *m, MutationOp::kUpdate);
}

platform::Status SpaceshipProvider::DeleteRecord(const platform::Context& ctx,
                                                 std::string_view zone, const Record& record) {
  auto id = RequireRecordID(record, DeletionIDRequiredMessage(kService));
  if (!id) return Fail(id.error());
  auto old = valueid::Parse(*id, kService);
  if (!old) return Fail(old.error());
  if (!valueid::IsAddressType(old->type)) {
    return Fail(apperror::New(apperror::kValidation, Rules().unsupported_type));
  }
  auto name = RequireZone(zone, kService);
  if (!name) return Fail(name.error());
  return DeleteOne(ctx, *name, old->type, old->host, old->value);
}

}  // namespace brivel::provider::spaceship
