#include "upstream/dns/cloudns/cloudns.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "platform/core/strings.hpp"
#include "upstream/dns/cloudns/descriptor.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/answer_reader.hpp"
#include "upstream/kit/retry.hpp"

namespace brivel::provider::cloudns {

namespace {

using platform::Error;
using platform::Fail;
using platform::HttpResponse;

constexpr std::string_view kService = "cloudns";
constexpr std::int64_t kDefaultTtl = kDescriptor.default_ttl;

std::unexpected<Error> Permanent(std::string message) {
  return Fail(apperror::New(apperror::kPermanentProvider, std::move(message)));
}

// What a "Failed" status means, by its description.
Error ClassifyApiError(std::string_view description, const HttpResponse& response) {
  const std::string lower = platform::ToLowerAscii(description);
  if (lower.find("invalid authentication") != std::string::npos) {
    return UpstreamError(apperror::kPermanentProvider,
                         fmt::format("cloudns authentication failed: {}", description), kService,
                         response);
  }
  // The answer of every zone method for a zone the account does not hold.
  if (lower.find("missing domain-name") != std::string::npos) {
    return UpstreamError(apperror::kNotFound, "cloudns zone not found", kService, response);
  }
  if (lower.find("invalid record-id") != std::string::npos ||
      lower.find("record not found") != std::string::npos) {
    return UpstreamError(apperror::kNotFound,
                         fmt::format("cloudns DNS record not found: {}", description), kService,
                         response);
  }
  return UpstreamError(apperror::kPermanentProvider,
                       fmt::format("cloudns API error: {}", description), kService, response);
}

// The host the service expects: the apex is the empty host (an "@" would be
// stored as a label of its own).
std::string Host(std::string_view name, std::string_view zone) {
  std::string host = SplitRecordName(name, zone);
  if (host == "@") host.clear();
  return host;
}

// A listed TTL: a number, or a text holding one; the default when it is 0,
// absent or unreadable.
std::int64_t ListedTtl(std::string_view text) {
  text = platform::TrimSpace(text);
  std::int64_t ttl = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ttl);
  if (ec != std::errc() || end != text.data() + text.size() || ttl <= 0) return kDefaultTtl;
  return ttl;
}

// A member the service writes as text or as a number, as text; empty when
// absent.
std::string Text(const AnswerObject& item, std::string_view key) {
  std::string text;
  item.StringOrInteger(key, text);
  return text;
}

// The value of a listed record of `type`. Most types keep their data in
// `record`; MX and SRV keep priority, weight and port beside it, TLSA its
// usage, selector and matching type, and CAA keeps all of its data in
// members of its own. The value is built from them in zone-file order (MX
// "10 mail.example.com", CAA `0 issue "ca.example"`). A type not modelled
// here whose `record` is empty gets an opaque value from its other members.
std::string ListedValue(std::string_view type, const AnswerObject& item) {
  std::string record;
  item.String("record", record);
  if (type == "MX") return PresentationValue({Text(item, "priority"), record});
  if (type == "SRV") {
    return PresentationValue(
        {Text(item, "priority"), Text(item, "weight"), Text(item, "port"), record});
  }
  if (type == "TLSA") {
    return PresentationValue({Text(item, "tlsa_usage"), Text(item, "tlsa_selector"),
                              Text(item, "tlsa_matching_type"), record});
  }
  if (type == "CAA") {
    return PresentationValue(
        {Text(item, "caa_flag"), Text(item, "caa_type"), QuotedText(Text(item, "caa_value"))});
  }
  if (!record.empty()) return record;
  // What every record carries besides its data.
  return OpaqueValue(
      item, {"id", "type", "host", "record", "ttl", "status", "failover", "dynamicurl_status"});
}

}  // namespace

struct CloudnsProvider::Reply {
  HttpResponse response;
  Answer answer;
};

// ---------------------------------------------------------------------------
// Construction

platform::Result<std::unique_ptr<CloudnsProvider>> CloudnsProvider::New(
    std::string_view api_base, std::string_view access_id, std::string_view password,
    std::shared_ptr<platform::HttpClient> client, Options options) {
  std::string auth_field = "auth-id";
  std::string_view id = access_id;
  if (id.starts_with("sub:")) {
    auth_field = "sub-auth-id";
    id.remove_prefix(4);
  } else if (id.starts_with("subuser:")) {
    auth_field = "sub-auth-user";
    id.remove_prefix(8);
  }
  auto base =
      CheckNewAdapter(api_base, {id, password}, client,
                      {.service = kService,
                       .display_name = "ClouDNS",
                       .blank_credentials = "cloudns auth-id and auth-password must not be empty"});
  if (!base) return Fail(base.error());
  if (options.clock == nullptr) return Fail("cloudns adapter clock is missing");
  return std::unique_ptr<CloudnsProvider>(
      new CloudnsProvider(std::move(*base), std::move(auth_field), id, password, std::move(client),
                          std::move(options)));
}

CloudnsProvider::CloudnsProvider(platform::Url api_base, std::string auth_field,
                                 std::string_view access_id, std::string_view password,
                                 std::shared_ptr<platform::HttpClient> client, Options options)
    : api_base_(std::move(api_base)),
      auth_field_(std::move(auth_field)),
      access_id_(access_id),
      password_(password),
      client_(std::move(client)),
      options_(std::move(options)) {}

CloudnsProvider::~CloudnsProvider() {
  WipeString(access_id_);
  WipeString(password_);
}

// ---------------------------------------------------------------------------
// Request layer

platform::Result<CloudnsProvider::Reply> CloudnsProvider::Call(const platform::Context& ctx,
                                                               std::string_view method,
                                                               platform::QueryValues fields) const {
  fields[auth_field_] = {access_id_};
  fields["auth-password"] = {password_};
  platform::HttpRequest request =
      NewApiRequest("POST", ApiEndpoint(api_base_, {std::string(method)}));
  request.headers.Set("Accept", "application/json");
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  request.body = platform::EncodeQuery(fields);
  WipeString(fields[auth_field_].front());
  WipeString(fields["auth-password"].front());

  for (int attempt = 1;; ++attempt) {
    auto response =
        SendApiRequest(ctx, *client_, request, {.label = kService, .service = kService});
    if (!response) {
      WipeString(request.body);
      return Fail(response.error());
    }
    if (response->status == 429 && attempt < kMaxAttempts) {
      if (auto waited = WaitBeforeRetry(ctx, attempt, response->headers.Get("Retry-After"),
                                        *options_.clock, options_.wait);
          !waited) {
        WipeString(request.body);
        return Fail(waited.error());
      }
      continue;
    }
    WipeString(request.body);
    if (auto ok = CheckHttpStatus(*response, kService); !ok) return Fail(ok.error());

    auto answer = Answer::Parse(response->body);
    if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
    std::string status, description;
    const AnswerObject root = answer->ObjectOrEmptyList();
    root.String("status", status);
    root.String("statusDescription", description);
    if (auto read = answer->Finish(); !read) {
      return Fail(InvalidApiResponse(kService, *response, read.error()));
    }
    if (status == "Failed") return Fail(ClassifyApiError(description, *response));
    return Reply{std::move(*response), std::move(*answer)};
  }
}

// ---------------------------------------------------------------------------
// Listing

platform::Result<std::vector<Record>> CloudnsProvider::ListZone(
    const platform::Context& ctx, const std::string& zone,
    const platform::QueryValues& filter) const {
  std::vector<Record> records;
  std::unordered_set<std::string> seen_ids;
  platform::QueryValues fields = filter;
  fields["domain-name"] = {zone};
  fields["rows-per-page"] = {std::to_string(kRowsPerPage)};
  for (int page = 1;; ++page) {
    if (page > kMaxPages) return Permanent("cloudns DNS record page limit exceeded");
    fields["page"] = {std::to_string(page)};
    auto reply = Call(ctx, "records.json", fields);
    if (!reply) return Fail(reply.error());
    // The answer maps record IDs to records; a zone (or a page) without
    // records is the empty list [].
    const auto members = reply->answer.ObjectOrEmptyList().Members();
    std::vector<Record> listed;
    listed.reserve(members.size());
    for (const auto& [key, item] : members) {
      std::string id, type, host, ttl;
      item.StringOrInteger("id", id);
      item.String("type", type);
      item.String("host", host);
      item.StringOrInteger("ttl", ttl);
      std::string value = ListedValue(type, item);
      if (id.empty()) id = key;
      listed.push_back({.id = std::move(id),
                        .name = host.empty() ? zone : fmt::format("{}.{}", host, zone),
                        .type = std::move(type),
                        .value = std::move(value),
                        .ttl = ListedTtl(ttl),
                        .marker = {}});
    }
    if (auto read = reply->answer.Finish(); !read) {
      return Fail(InvalidApiResponse(kService, reply->response, read.error()));
    }
    bool brought_new = false;
    for (Record& record : listed) {
      if (record.type.empty() || record.value.empty()) return Fail(InvalidListedRecord(kService));
      // A record that moved onto the next page while paging is listed once.
      if (!seen_ids.insert(record.id).second) continue;
      brought_new = true;
      records.push_back(std::move(record));
    }
    if (members.size() < static_cast<std::size_t>(kRowsPerPage)) return records;
    // A full page with nothing new would only lead the loop on to the cap.
    if (!brought_new) return Permanent("cloudns returned an invalid DNS record page");
  }
}

platform::Result<std::optional<Record>> CloudnsProvider::FindRecordByValue(
    const platform::Context& ctx, const std::string& zone, const Record& record) const {
  // The service lists only the records of that host and type; the apex is
  // the empty host. The name and value are still compared here.
  auto records =
      ListZone(ctx, zone, {{"host", {Host(record.name, zone)}}, {"type", {record.type}}});
  if (!records) return Fail(records.error());
  const std::string name = NormalizeZone(record.name);
  for (Record& listed : *records) {
    if (NormalizeZone(listed.name) == name && listed.type == record.type &&
        listed.value == record.value) {
      return std::move(listed);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Operations

platform::Result<std::int64_t> CloudnsProvider::EffectiveTTL(std::int64_t ttl) const {
  if (ttl == 0) return kDefaultTtl;
  if (ttl > 0) {
    const auto* it = std::lower_bound(kAllowedTtls.begin(), kAllowedTtls.end(), ttl);
    if (it != kAllowedTtls.end()) return *it;
  }
  return Fail(apperror::New(
      apperror::kValidation,
      fmt::format("cloudns TTL {} is outside what the service accepts (1 to {} seconds)", ttl,
                  kAllowedTtls.back())));
}

platform::Status CloudnsProvider::TestConnection(const platform::Context& ctx) {
  auto reply = Call(ctx, "login.json", {});
  if (!reply) return Fail(reply.error());
  std::string status;
  reply->answer.Object().String("status", status);
  if (status != "Success") {
    return Fail(InvalidApiResponse(kService, reply->response,
                                   Error("the login answer does not report success")));
  }
  return platform::Ok();
}

platform::Result<std::vector<Record>> CloudnsProvider::ListRecords(const platform::Context& ctx,
                                                                   std::string_view zone) {
  auto name = RequireZone(zone, kService);
  if (!name) return Fail(name.error());
  return ListZone(ctx, *name);
}

platform::Result<Record> CloudnsProvider::CreateRecord(const platform::Context& ctx,
                                                       std::string_view zone,
                                                       const Record& record) {
  const std::string zone_name = NormalizeZone(zone);
  auto ttl = CheckedTTL(*this, record, MutationOp::kCreate, DefaultMutationRules(kService));
  if (!ttl) return Fail(ttl.error());

  // Without a comment field a marker cannot be stored: a record of the same
  // name, type and value stands for a create whose answer was lost.
  if (!record.marker.empty()) {
    auto existing = FindRecordByValue(ctx, zone_name, record);
    if (!existing) return Fail(existing.error());
    if (*existing) {
      (*existing)->marker = record.marker;
      return std::move(**existing);
    }
  }

  auto reply = Call(ctx, "add-record.json",
                    {{"domain-name", {zone_name}},
                     {"host", {Host(record.name, zone_name)}},
                     {"record-type", {record.type}},
                     {"record", {record.value}},
                     {"ttl", {std::to_string(*ttl)}}});
  if (!reply) return Fail(reply.error());
  std::string id;
  reply->answer.Object().Object("data").StringOrInteger("id", id);
  if (auto read = reply->answer.Finish(); !read) {
    return Fail(InvalidApiResponse(kService, reply->response, read.error()));
  }
  if (id.empty()) {
    // An answer without the new ID: the record is found by its value.
    auto created = FindRecordByValue(ctx, zone_name, record);
    if (!created) return Fail(created.error());
    if (!*created) return Permanent("cloudns returned no record ID");
    id = std::move((*created)->id);
  }
  Record result = record;
  result.id = std::move(id);
  result.ttl = *ttl;
  return result;
}

platform::Result<Record> CloudnsProvider::UpdateRecord(const platform::Context& ctx,
                                                       std::string_view zone,
                                                       const Record& record) {
  const std::string zone_name = NormalizeZone(zone);
  auto ttl = CheckedTTL(*this, record, MutationOp::kUpdate, DefaultMutationRules(kService));
  if (!ttl) return Fail(ttl.error());
  const std::string id(platform::TrimSpace(record.id));
  // The service cannot change a record's type; none is sent.
  auto reply = Call(ctx, "modify-record.json",
                    {{"domain-name", {zone_name}},
                     {"record-id", {id}},
                     {"host", {Host(record.name, zone_name)}},
                     {"record", {record.value}},
                     {"ttl", {std::to_string(*ttl)}}});
  if (!reply) return Fail(reply.error());
  Record written = record;
  written.id = id;
  written.ttl = *ttl;
  return written;
}

platform::Status CloudnsProvider::DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                               const Record& record) {
  auto id = RequireRecordID(record, DeletionIDRequiredMessage(kService));
  if (!id) return Fail(id.error());
  auto reply = Call(ctx, "delete-record.json",
                    {{"domain-name", {NormalizeZone(zone)}}, {"record-id", {*id}}});
  if (!reply) return Fail(reply.error());
  return platform::Ok();
}

}  // namespace brivel::provider::cloudns
