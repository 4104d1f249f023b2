#include "upstream/dns/godaddy/godaddy.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/json.hpp"
#include "upstream/dns/godaddy/descriptor.hpp"
#include "upstream/kit/answer_reader.hpp"
#include "upstream/kit/retry.hpp"
#include "upstream/kit/valueid/valueid.hpp"

namespace brivel::provider::godaddy {

namespace {

using platform::Error;
using platform::Fail;
using platform::HttpResponse;

constexpr std::string_view kService = "godaddy";
constexpr std::string_view kLabel = "GoDaddy";
constexpr std::int64_t kDefaultTTL = kDescriptor.default_ttl;

const HttpStatusRules& StatusRules() {
  static const HttpStatusRules rules = [] {
    HttpStatusRules r = DefaultHttpStatusRules(kService);
    r.not_found = "godaddy resource not found";
    return r;
  }();
  return rules;
}

const MutationRules& Rules() {
  static const MutationRules rules = DefaultMutationRules(kService);
  return rules;
}

// The members of an error answer the adapter looks at: {"code": ...,
// "message": ..., "retryAfterSec": ...}. A body that is not such an object
// leaves them empty.
struct ErrorAnswer {
  std::string code;
  std::int64_t retry_after_sec = -1;
};

ErrorAnswer ReadErrorAnswer(const HttpResponse& response) {
  ErrorAnswer out;
  auto answer = Answer::Parse(response.body);
  if (!answer) return out;
  const AnswerObject root = answer->Object();
  root.String("code", out.code);
  root.Int("retryAfterSec", out.retry_after_sec);
  if (!answer->Finish()) return {};
  return out;
}

// A non-2xx answer as an application error. GoDaddy opens its API only to
// some accounts and says so with 403 ACCESS_DENIED; that gets its own text so
// the owner knows that no key of this account will work.
Error ClassifyError(const HttpResponse& response) {
  if (response.status == 403 && ReadErrorAnswer(response).code == "ACCESS_DENIED") {
    return UpstreamError(apperror::kAuthorization,
                         "godaddy access denied (this GoDaddy account is not allowed API access)",
                         kService, response);
  }
  return ClassifyHttpError(response, StatusRules());
}

// When to try again after a 429: the Retry-After header, else the body's
// retryAfterSec; empty when the answer does not say.
std::string RetryAdvice(const HttpResponse& response) {
  std::string header = response.headers.Get("Retry-After");
  if (!platform::TrimSpace(header).empty()) return header;
  const ErrorAnswer answer = ReadErrorAnswer(response);
  if (answer.retry_after_sec >= 0) return std::to_string(answer.retry_after_sec);
  return {};
}

// A listed record: {"data", "name", "ttl", "type", ...}.
struct RemoteRecord {
  std::string data, name, type;
  std::int64_t ttl = 0;
};

void Read(const AnswerObject& object, RemoteRecord& out) {
  object.String("data", out.data);
  object.String("name", out.name);
  object.String("type", out.type);
  object.Int("ttl", out.ttl);
}

// A 2xx body holding a JSON list of records; an empty body is an empty list.
platform::Result<std::vector<RemoteRecord>> DecodeRecords(const HttpResponse& response) {
  std::vector<RemoteRecord> records;
  if (platform::TrimSpace(response.body).empty()) return records;
  auto answer = Answer::Parse(response.body);
  if (!answer) return Fail(InvalidApiResponse(kService, response, answer.error()));
  const std::vector<AnswerObject> items = answer->Objects();
  records.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) Read(items[i], records[i]);
  if (auto read = answer->Finish(); !read) {
    return Fail(InvalidApiResponse(kService, response, read.error()));
  }
  return records;
}

std::string_view StripOneTrailingDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

platform::Result<std::unique_ptr<GoDaddyProvider>> GoDaddyProvider::New(
    std::string_view api_base, std::string_view key, std::string_view secret,
    std::shared_ptr<platform::HttpClient> client, Options options) {
  auto base = CheckNewAdapter(api_base, {key, secret}, client,
                              {.service = kService,
                               .display_name = kLabel,
                               .blank_credentials = "godaddy key and secret must not be empty"});
  if (!base) return Fail(base.error());
  if (options.clock == nullptr) return Fail("godaddy adapter clock is missing");
  return std::unique_ptr<GoDaddyProvider>(
      new GoDaddyProvider(std::move(*base), key, secret, std::move(client), std::move(options)));
}

GoDaddyProvider::GoDaddyProvider(platform::Url api_base, std::string_view key,
                                 std::string_view secret,
                                 std::shared_ptr<platform::HttpClient> client, Options options)
    : api_base_(std::move(api_base)),
      client_(std::move(client)),
      options_(std::move(options)),
      pacer_(options_.request_interval) {
  // Built in place in the buffer that is wiped; no temporary holds the secret.
  authorization_.reserve(8 + key.size() + 1 + secret.size());
  authorization_.append("sso-key ").append(key).append(":").append(secret);
}

GoDaddyProvider::~GoDaddyProvider() { WipeString(authorization_); }

platform::Result<std::int64_t> GoDaddyProvider::EffectiveTTL(std::int64_t ttl) const {
  if (ttl < 0) {
    return Fail(apperror::New(apperror::kValidation,
                              fmt::format("godaddy DNS record TTL {} is invalid", ttl)));
  }
  return std::max(::brivel::provider::EffectiveTTL(ttl, kDefaultTTL), kMinTTL);
}

// ---------------------------------------------------------------------------
// Request layer

platform::Result<HttpResponse> GoDaddyProvider::Send(const platform::Context& ctx,
                                                     std::string method, std::string url,
                                                     std::optional<std::string> body) {
  platform::HttpRequest request = NewApiRequest(std::move(method), std::move(url));
  request.headers.Set("Accept", "application/json");
  request.headers.Set("Authorization", authorization_);
  if (body) {
    request.headers.Set("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  // A 429 that says when to come back (in Retry-After or the body) is tried
  // again then, as long as the wait stays within the retry cap; any other
  // failure is reported as it is.
  auto response =
      SendWithAdvisedRetry(ctx, *client_, request, {.label = kService, .service = kService}, pacer_,
                           {.max_attempts = kMaxAttempts,
                            .clock = options_.clock,
                            .wait = options_.wait,
                            .advice = RetryAdvice});
  if (!response) return Fail(response.error());
  if (!IsSuccessStatus(response->status)) return Fail(ClassifyError(*response));
  return std::move(*response);
}

// ---------------------------------------------------------------------------
// Name/type sets

platform::Result<std::vector<GoDaddyProvider::Item>> GoDaddyProvider::ReadSet(
    const platform::Context& ctx, const std::string& zone, const std::string& type,
    const std::string& host) {
  auto response =
      Send(ctx, "GET", ApiEndpoint(api_base_, {"v1", "domains", zone, "records", type, host}));
  if (!response) return Fail(response.error());
  auto records = DecodeRecords(*response);
  if (!records) return Fail(records.error());
  std::vector<Item> items;
  items.reserve(records->size());
  for (RemoteRecord& record : *records) items.push_back({std::move(record.data), record.ttl});
  return items;
}

platform::Status GoDaddyProvider::ChangeSet(const platform::Context& ctx, const std::string& zone,
                                            const std::string& type, const std::string& host,
                                            const SetChange& change) {
  auto current = ReadSet(ctx, zone, type, host);
  if (!current) return Fail(current.error());

  // Every other value stays exactly as it was read.
  std::vector<Item> wanted;
  bool removed = false;
  bool added = false;
  for (const Item& item : *current) {
    if (change.remove && platform::EqualFoldAscii(item.data, *change.remove)) {
      removed = true;
      continue;
    }
    if (change.add && platform::EqualFoldAscii(item.data, change.add->data)) {
      added = true;
      wanted.push_back(*change.add);
      continue;
    }
    wanted.push_back(item);
  }
  if (change.require_present && !removed && !added) {
    return Fail(apperror::New(apperror::kNotFound, "godaddy DNS record not found"));
  }
  if (change.add && !added) wanted.push_back(*change.add);
  if (wanted == *current) return platform::Ok();

  const std::string url = ApiEndpoint(api_base_, {"v1", "domains", zone, "records", type, host});
  if (wanted.empty()) {
    // Deleting the set is safe only now: nothing else is left in it.
    auto deleted = Send(ctx, "DELETE", url);
    if (!deleted) return Fail(deleted.error());
  } else {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const Item& item : wanted) items.push_back({{"data", item.data}, {"ttl", item.ttl}});
    auto put = Send(ctx, "PUT", url, platform::EncodeJson(items));
    if (!put) return Fail(put.error());
  }

  // The set is written whole, so a value added by someone else between the
  // read and the write would be lost; reading it back finds that.
  auto written = ReadSet(ctx, zone, type, host);
  if (!written) return Fail(written.error());
  const auto normalized = [](std::vector<Item> items) {
    for (Item& item : items) item.data = platform::ToLowerAscii(item.data);
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
      return std::tie(a.data, a.ttl) < std::tie(b.data, b.ttl);
    });
    return items;
  };
  if (normalized(std::move(*written)) != normalized(wanted)) {
    return Fail(apperror::New(
        apperror::kConflict,
        fmt::format("godaddy {} record set of {} changed while it was being written", type, host)));
  }
  return platform::Ok();
}

// ---------------------------------------------------------------------------
// Operations

platform::Status GoDaddyProvider::TestConnection(const platform::Context& ctx) {
  auto response = Send(ctx, "GET", ApiEndpoint(api_base_, {"v1", "domains"}, {{"limit", {"1"}}}));
  if (!response) return Fail(response.error());
  if (platform::TrimSpace(response->body).empty()) return platform::Ok();
  auto answer = Answer::Parse(response->body);
  if (!answer) return Fail(InvalidApiResponse(kService, *response, answer.error()));
  for (const AnswerObject& summary : answer->Objects()) {
    std::string domain;
    summary.String("domain", domain);
  }
  if (auto read = answer->Finish(); !read) {
    return Fail(InvalidApiResponse(kService, *response, read.error()));
  }
  return platform::Ok();
}

platform::Result<std::vector<Record>> GoDaddyProvider::ListRecords(const platform::Context& ctx,
                                                                   std::string_view zone) {
  auto name = RequireZone(zone, kService);
  if (!name) return Fail(name.error());
  // The whole zone comes in one answer (bounded by the response size limit).
  auto response = Send(ctx, "GET", ApiEndpoint(api_base_, {"v1", "domains", *name, "records"}));
  if (!response) return Fail(response.error());
  auto remote = DecodeRecords(*response);
  if (!remote) return Fail(remote.error());

  std::vector<Record> records;
  records.reserve(remote->size());
  for (RemoteRecord& item : *remote) {
    if (item.type.empty() || item.data.empty()) return Fail(InvalidListedRecord(kService));
    // Names are relative to the zone, "@" for the apex.
    const std::string_view host = StripOneTrailingDot(item.name);
    Record record;
    record.id = valueid::Make(item.type, host == "@" ? "" : host, item.data);
    record.name = JoinRecordName(host, *name);
    record.type = std::move(item.type);
    record.value = std::move(item.data);
    record.ttl = item.ttl == 0 ? kDefaultTTL : item.ttl;
    records.push_back(std::move(record));
  }
  return records;
}

platform::Result<valueid::Mutation> GoDaddyProvider::Prepare(std::string_view zone,
                                                             const Record& record,
                                                             MutationOp op) const {
  return valueid::Prepare(zone, record, op, kService, Rules(),
                          [this](std::int64_t ttl) { return EffectiveTTL(ttl); });
}

platform::Result<Record> GoDaddyProvider::CreateRecord(const platform::Context& ctx,
                                                       std::string_view zone,
                                                       const Record& record) {
  auto m = Prepare(zone, record, MutationOp::kCreate);
  if (!m) return Fail(m.error());

  // PATCH appends to the set of that name and type; the values already in it
  // stay.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  items.push_back({{"data", m->value}, {"name", m->host}, {"ttl", m->ttl}, {"type", record.type}});
  auto response = Send(ctx, "PATCH", ApiEndpoint(api_base_, {"v1", "domains", m->zone, "records"}),
                       platform::EncodeJson(items));
  if (!response) return Fail(response.error());
  return valueid::Written(record, *m, MutationOp::kCreate);
}

platform::Result<Record> GoDaddyProvider::UpdateRecord(const platform::Context& ctx,
                                                       std::string_view zone,
                                                       const Record& record) {
  auto m = Prepare(zone, record, MutationOp::kUpdate);
  if (!m) return Fail(m.error());
  const valueid::ValueID& old = m->old;
  const Item written{m->value, m->ttl};

  if (old.type == record.type && old.host == m->host) {
    // One set: the old value is swapped for the new one in a single write.
    // Either being there is enough, so an update repeated after a lost
    // answer settles.
    SetChange change{.add = written, .require_present = true};
    if (!platform::EqualFoldAscii(old.value, m->value)) change.remove = old.value;
    if (auto changed = ChangeSet(ctx, m->zone, record.type, m->host, change); !changed) {
      return Fail(changed.error());
    }
  } else {
    // The record moves to another set: add there first, then drop it here.
    if (auto added = ChangeSet(ctx, m->zone, record.type, m->host, {.add = written}); !added) {
      return Fail(added.error());
    }
    if (auto dropped = ChangeSet(ctx, m->zone, old.type, old.host, {.remove = old.value});
        !dropped) {
      return Fail(dropped.error());
    }
  }
  return valueid::Written(record, *m, MutationOp::kUpdate);
}

platform::Status GoDaddyProvider::DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                               const Record& record) {
  auto id = RequireRecordID(record, DeletionIDRequiredMessage(kService));
  if (!id) return Fail(id.error());
  auto old = valueid::Parse(*id, kService);
  if (!old) return Fail(old.error());
  if (!valueid::IsAddressType(old->type)) {
    return Fail(apperror::New(apperror::kValidation, "godaddy only supports A and AAAA deletions"));
  }
  auto name = RequireZone(zone, kService);
  if (!name) return Fail(name.error());
  return ChangeSet(ctx, *name, old->type, old->host,
                   {.remove = old->value, .require_present = true});
}

}  // namespace brivel::provider::godaddy
