/*
 * Manages the DNS records of a zone through an API of signed GET requests, under a brand name
 * given at construction that its error texts carry. An operation builds a parameter map and hands
 * it to Call, which signs and sends it, waits out 429 answers and turns the answer's error member
 * into a typed error. Listing reads its records from the parsed answer Call returns, and creating
 * a record with a marker lists the zone first to find an earlier result. Adapters must come from
 * New, which makes sure of the clock that signing and retries dereference unchecked. The
 * operations change none of the adapter's members.
 */
#include "upstream/dns/harlune/harlune.hpp"

#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/time_text.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/answer_reader.hpp"
#include "upstream/kit/retry.hpp"

namespace brivel::provider::harlune {

namespace {

using platform::Error;
using platform::Fail;
using platform::HttpResponse;

// The texts of the checks before anything is sent name the adapter, not the
// brand.
constexpr std::string_view kAdapter = "harlune";
// The value of `state` of an enabled record; others are switched off.
constexpr std::int64_t kStateEnabled = 1;

// The actions start with a slash and are appended to the base URL's path, which is why Call strips
// trailing slashes from that path first.
constexpr std::string_view kListAction = "/api/Dns/DescribeRecordIndex";
constexpr std::string_view kAddAction = "/api/Dns/AddDomainRecord";
constexpr std::string_view kUpdateAction = "/api/Dns/UpdateDomainRecord";
constexpr std::string_view kDeleteAction = "/api/Dns/DeleteDomainRecord";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// What a non-empty `error` member of an answer means.
Error ClassifyApiError(std::string_view brand, std::string_view text,
                       const HttpResponse& response) {
  // Matching ignores case, while the messages quote the text as the service sent it. The lowered
  // copy must stay alive as long as the trimmed view into it is used.
  const std::string lower = platform::ToLowerAscii(text);
  const std::string_view trimmed = platform::TrimSpace(lower);
  apperror::Kind kind = apperror::kPermanentProvider;
  std::string message;
  // This code must be the whole text apart from case and surrounding space, so " Domain.Empty "
  // matches; the later branches look for fragments anywhere in the text.
  if (trimmed == "domain.empty") {
    message = fmt::format(
        "{} domain is not active or is not owned by the configured access instance", brand);
  } else if (Contains(lower, "denied") || Contains(lower, "permission")) {
    // Tested before the authentication words because "auth" is also part of "authorization":
    // "Authorization denied" has to end here as a refusal of access, not as a failed login.
    kind = apperror::kAuthorization;
    message = fmt::format("{} access denied: {}", brand, text);
  } else if (Contains(lower, "signature") || Contains(lower, "accesskey") ||
             Contains(lower, "auth") || Contains(lower, "credential")) {
    // Comes before the not-found test so that a text like "AccessKey not found" is reported as a
    // credential problem and not as a missing DNS record.
    message = fmt::format("{} authentication failed: {}", brand, text);
  } else if (Contains(lower, "not exist") || Contains(lower, "not found")) {
    // The separate kind lets a caller tell a record that is already gone from other refusals.
    kind = apperror::kNotFound;
    message = fmt::format("{} DNS record not found: {}", brand, text);
  } else {
    message = fmt::format("{} API error: {}", brand, text);
  }
  return UpstreamError(kind, std::move(message), brand, response);
}

// Built once on first use and shared by adapters of whatever brand, so its texts can only carry
// the fixed adapter name.
const MutationRules& Rules() {
  static const MutationRules rules = DefaultMutationRules(kAdapter);
  return rules;
}

}  // namespace

// Turns form encoding into the stricter percent encoding that the signature is computed over.
// Three outputs differ: a space becomes %20 instead of +, an asterisk becomes %2A, and a tilde
// stays bare. For example, "a b*~" form-encoded as "a+b*%7E" comes out as "a%20b%2A~".
std::string PercentEncode(std::string_view text) {
  if (text.empty()) return {};
  const std::string escaped = platform::QueryEscape(text);
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // A plus sign here can only stand for a space, since form encoding writes a literal plus as
    // %2B.
    if (escaped[i] == '+') {
      out += "%20";
    } else if (escaped[i] == '*') {
      out += "%2A";
    } else if (escaped.compare(i, 3, "%7E") == 0) {
      out += '~';
      // Skips the two hex digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

// What Call hands back after a successful answer. The parsed answer travels with its response so
// that ListZone can read further members and still report a read failure against the response it
// came from.
struct HarluneProvider::Reply {
  HttpResponse response;
  Answer answer;
  std::string id;  // the answer's `Id`, as text
};

// ---------------------------------------------------------------------------
// Construction

platform::Result<std::unique_ptr<HarluneProvider>> HarluneProvider::New(
    std::string_view brand, std::string_view api_base, std::string_view access_id,
    std::string_view secret, std::shared_ptr<platform::HttpClient> client, Options options) {
  auto base = CheckNewAdapter(
      api_base, {access_id, secret}, client,
      {.service = brand,
       .display_name = brand,
       .blank_credentials = fmt::format("{} id and secret must not be empty", brand)});
  if (!base) return Fail(base.error());
  // Checked here because Clock() dereferences the pointer without a test, and each signature needs
  // the time.
  if (options.clock == nullptr) return Fail(fmt::format("{} adapter clock is missing", brand));
  return std::unique_ptr<HarluneProvider>(new HarluneProvider(std::string(brand), std::move(*base),
                                                              access_id, secret, std::move(client),
                                                              std::move(options)));
}

HarluneProvider::HarluneProvider(std::string brand, platform::Url api_base,
                                 std::string_view access_id, std::string_view secret,
                                 std::shared_ptr<platform::HttpClient> client, Options options)
    : brand_(std::move(brand)),
      api_base_(std::move(api_base)),
      access_id_(access_id),
      secret_(secret),
      client_(std::move(client)),
      options_(std::move(options)) {}

// Both strings are the adapter's own copies, so wiping them leaves the caller's credentials
// untouched. Copies made elsewhere, such as the access id in a parameter map, are not covered by
// this.
HarluneProvider::~HarluneProvider() {
  WipeString(access_id_);
  WipeString(secret_);
}

// ---------------------------------------------------------------------------
// Request layer

const platform::Clock& HarluneProvider::Clock() const { return *options_.clock; }

// Returns the complete query string, signature included. The map is taken by value, so the
// additions here never reach the caller's map and Call can pass the same parameters again for
// another attempt.
std::string HarluneProvider::Sign(Parameters parameters) const {
  const platform::Time now = Clock().Now();
  parameters["AccessInstanceID"] = access_id_;
  parameters["SignatureMethod"] = "HMAC-SHA1";
  parameters["SignatureNonce"] = platform::NewID();
  // Cut down to whole seconds, so the formatted time carries no fraction.
  parameters["Timestamp"] = platform::FormatTime(std::chrono::floor<std::chrono::seconds>(now));
  // The signature cannot cover itself, so a value under that name is dropped before the canonical
  // text is built.
  parameters.erase("Signature");

  // The map keeps names in ascending byte order, as the canonical form wants.
  const auto canonical = [](const Parameters& p) {
    std::string query;
    for (const auto& [name, value] : p) {
      if (!query.empty()) query += '&';
      query += PercentEncode(name);
      query += '=';
      query += PercentEncode(value);
    }
    return query;
  };
  // The canonical query is encoded a second time as one unit: its "=" turns into %3D, its "&" into
  // %26, and a space already written as %20 into %2520. Only the two separators added here stay as
  // plain ampersands.
  const std::string string_to_sign =
      "GET&" + PercentEncode("/") + "&" + PercentEncode(canonical(parameters));
  // The HMAC key is the secret followed by an ampersand. This temporary copy holds the secret, so
  // it is wiped as soon as the MAC exists.
  std::string key = secret_ + "&";
  platform::Bytes mac = platform::HmacSha1(key, string_to_sign);
  WipeString(key);
  parameters["Signature"] = platform::Base64Encode(mac);
  platform::SecureZero(mac);
  // Built by the same function as the signed text, so what is sent is encoded exactly as it was
  // signed, with Signature now sorted in among the other names.
  return canonical(parameters);
}

// Sends one action and returns its parsed answer. Success takes three things: an accepted HTTP
// status, a readable body, and an empty error member, because the service can report a failure
// inside an otherwise good answer.
platform::Result<HarluneProvider::Reply> HarluneProvider::Call(const platform::Context& ctx,
                                                               std::string_view action,
                                                               const Parameters& parameters) const {
  platform::Url url = api_base_;
  // A base path of "/proxy/" loses its slash and gives "/proxy/api/Dns/AddDomainRecord", without a
  // double slash.
  std::string path = api_base_.path;
  while (path.ends_with('/')) path.pop_back();
  url.path = path + std::string(action);
  // The encoded path, fragment and query flag copied from the base URL belong to the old address
  // and must not leak into the new one.
  url.raw_path.clear();
  url.fragment.clear();
  url.has_fragment = false;
  url.force_query = false;

  for (int attempt = 1;; ++attempt) {
    // Signed anew for every attempt: the nonce must not repeat.
    url.raw_query = Sign(parameters);
    platform::HttpRequest request = NewApiRequest("GET", url.String());
    request.headers.Set("Accept", "application/json");
    auto response = SendApiRequest(ctx, *client_, request, {.label = brand_, .service = brand_});
    if (!response) return Fail(response.error());
    // Only a 429 is retried. On the last attempt it falls through to the status check below and is
    // reported like other HTTP failures.
    if (response->status == 429 && attempt < kMaxAttempts) {
      if (auto waited = WaitBeforeRetry(ctx, attempt, response->headers.Get("Retry-After"),
                                        *options_.clock, options_.wait);
          !waited) {
        // A wait that fails ends the call with its own error, not with the 429.
        return Fail(waited.error());
      }
      continue;
    }
    if (auto ok = CheckHttpStatus(*response, brand_); !ok) return Fail(ok.error());

    auto answer = Answer::Parse(response->body);
    if (!answer) return Fail(InvalidApiResponse(brand_, *response, answer.error()));
    const AnswerObject root = answer->Object();
    std::string id, error;
    root.StringOrInteger("Id", id);
    root.String("error", error);
    // The member reads above report nothing themselves; a wrongly typed member surfaces here, so
    // id and error must not be trusted before this check.
    if (auto read = answer->Finish(); !read) {
      return Fail(InvalidApiResponse(brand_, *response, read.error()));
    }
    if (!error.empty()) return Fail(ClassifyApiError(brand_, error, *response));
    return Reply{std::move(*response), std::move(*answer), std::move(id)};
  }
}

// ---------------------------------------------------------------------------
// Operations

platform::Result<std::int64_t> HarluneProvider::EffectiveTTL(std::int64_t ttl) const {
  if (ttl < 0) {
    return Fail(apperror::New(apperror::kValidation,
                              fmt::format("{} TTL {} must not be negative", brand_, ttl)));
  }
  // ListZone puts the same default in place of a listed TTL of 0, so written and listed records
  // agree.
  return ttl == 0 ? kDefaultTtl : ttl;
}

platform::Status HarluneProvider::TestConnection(const platform::Context&) {
  // Fails without sending anything, because this call has no zone to test against.
  return Fail(ConnectionTestRequiresZoneError(brand_));
}

platform::Result<std::vector<Record>> HarluneProvider::ListZone(const platform::Context& ctx,
                                                                const std::string& zone) const {
  auto reply = Call(ctx, kListAction, {{"Domain", zone}, {"IDDomain", access_id_}});
  if (!reply) return Fail(reply.error());
  const std::vector<AnswerObject> items = reply->answer.Object().Objects("Data");
  // Exactly kMaxRecords still passes. A larger zone is an error, since a shortened list would look
  // like a complete one.
  if (items.size() > kMaxRecords) {
    return Fail(apperror::New(
        apperror::kPermanentProvider,
        fmt::format("{} zone {} has more than {} records", brand_, zone, kMaxRecords)));
  }
  // Holds the enabled flag beside the record until the whole answer has been checked.
  struct Listed {
    Record record;
    bool enabled = true;
  };
  std::vector<Listed> listed;
  listed.reserve(items.size());
  for (const AnswerObject& item : items) {
    Listed& entry = listed.emplace_back();
    std::string host, remark;
    // Starts as enabled, which is what stands if the read below leaves it untouched.
    std::int64_t state = kStateEnabled;
    item.StringOrInteger("id", entry.record.id);
    item.String("host", host);
    item.String("type", entry.record.type);
    item.String("value", entry.record.value);
    item.Int("ttl", entry.record.ttl);
    item.Int("state", state);
    item.String("remark", remark);
    entry.record.name = JoinRecordName(host, zone);
    if (entry.record.ttl == 0) entry.record.ttl = kDefaultTtl;
    entry.record.marker = MarkerFromComment(remark);
    entry.enabled = state == kStateEnabled;
  }
  if (auto read = reply->answer.Finish(); !read) {
    return Fail(InvalidApiResponse(brand_, reply->response, read.error()));
  }
  std::vector<Record> records;
  records.reserve(listed.size());
  for (Listed& entry : listed) {
    // Runs after Finish, so an empty member is not confused with a read error. It also precedes
    // the enabled test, so a switched-off record with a missing id fails the listing too.
    if (entry.record.id.empty() || entry.record.type.empty() || entry.record.value.empty()) {
      return Fail(InvalidListedRecord(brand_));
    }
    // A switched-off record does not resolve: it is not part of the zone.
    if (!entry.enabled) continue;
    records.push_back(std::move(entry.record));
  }
  return records;
}

platform::Result<std::vector<Record>> HarluneProvider::ListRecords(const platform::Context& ctx,
                                                                   std::string_view zone) {
  auto name = RequireZone(zone, brand_);
  if (!name) return Fail(name.error());
  return ListZone(ctx, *name);
}

HarluneProvider::Parameters HarluneProvider::MutationParameters(const std::string& zone,
                                                                const Record& record,
                                                                std::int64_t ttl) const {
  // Host is sent relative to the zone, the reverse of the join done when listing. The TTL must
  // already be the effective one, as nothing here replaces a 0.
  Parameters parameters = {
      {"Domain", zone},      {"IDDomain", access_id_}, {"Host", SplitRecordName(record.name, zone)},
      {"Type", record.type}, {"Value", record.value},  {"Ttl", std::to_string(ttl)}};
  // Without a marker no Remark is sent at all, rather than an empty one.
  if (!record.marker.empty()) parameters["Remark"] = MarkerComment(record.marker);
  return parameters;
}

platform::Result<Record> HarluneProvider::CreateRecord(const platform::Context& ctx,
                                                       std::string_view zone,
                                                       const Record& record) {
  const std::string zone_name = NormalizeZone(zone);
  auto ttl = CheckedTTL(*this, record, MutationOp::kCreate, Rules());
  if (!ttl) return Fail(ttl.error());

  // A record this create already made (its answer lost) carries the marker;
  // one without it, made by hand or by another run, is never taken over. If
  // the zone cannot be listed, creating blindly could make a duplicate.
  if (!record.marker.empty()) {
    auto listed = ListZone(ctx, zone_name);
    if (!listed) return Fail(listed.error());
    const std::string name = NormalizeZone(record.name);
    for (Record& existing : *listed) {
      // Marker, name, type and value must all match. The TTL is not compared, and the record
      // returned carries the listed TTL and id.
      if (existing.marker == record.marker && NormalizeZone(existing.name) == name &&
          existing.type == record.type && existing.value == record.value) {
        return std::move(existing);
      }
    }
  }

  auto reply = Call(ctx, kAddAction, MutationParameters(zone_name, record, *ttl));
  if (!reply) return Fail(reply.error());
  // Without an id the record could not be updated or deleted later, so the create counts as
  // failed. When it has a marker, a repeat can still find it through the listing above.
  if (reply->id.empty()) {
    return Fail(NoRecordID(brand_, reply->response));
  }
  Record created = record;
  created.id = std::move(reply->id);
  created.ttl = *ttl;
  return created;
}

platform::Result<Record> HarluneProvider::UpdateRecord(const platform::Context& ctx,
                                                       std::string_view zone,
                                                       const Record& record) {
  const std::string zone_name = NormalizeZone(zone);
  auto ttl = CheckedTTL(*this, record, MutationOp::kUpdate, Rules());
  if (!ttl) return Fail(ttl.error());
  Parameters parameters = MutationParameters(zone_name, record, *ttl);
  // The id is trimmed both here and in the returned record, so the caller gets back the id that
  // was sent.
  parameters["Id"] = std::string(platform::TrimSpace(record.id));
  auto reply = Call(ctx, kUpdateAction, std::move(parameters));
  if (!reply) return Fail(reply.error());
  Record written = record;
  written.id = std::string(platform::TrimSpace(record.id));
  written.ttl = *ttl;
  return written;
}

platform::Status HarluneProvider::DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                               const Record& record) {
  auto id = RequireRecordID(record, DeletionIDRequiredMessage(brand_));
  if (!id) return Fail(id.error());
  // Zone and access id go along with the record id. A record already gone comes back as the error
  // Call classified; it is not turned into success here.
  auto reply = Call(ctx, kDeleteAction,
                    {{"Id", *id}, {"Domain", NormalizeZone(zone)}, {"IDDomain", access_id_}});
  if (!reply) return Fail(reply.error());
  return platform::Ok();
}

}  // namespace brivel::provider::harlune
