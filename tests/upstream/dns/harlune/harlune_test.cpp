/*
 * Tests the one adapter behind the kitrel, mondaro and vospera brands against an imitation of the
 * signed DNS API they share. FakeRegistrar works out the signature of each request it handles on
 * its own before answering, and keeps its records in FakeDnsService; the fixture owns both, along
 * with the clock that the fake and the adapter must agree on. The fixture builds its adapter
 * through kitrel::New, so error messages name kitrel, and the last test goes through all three
 * brands. The service reports many failures inside a 200 answer, so the tests pin down how error
 * texts as well as statuses turn into error kinds.
 */
#include "upstream/dns/harlune/harlune.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/time_text.hpp"
#include "support/fake_dns_service.hpp"
#include "upstream/dns/kitrel/kitrel.hpp"
#include "upstream/dns/mondaro/mondaro.hpp"
#include "upstream/dns/vospera/vospera.hpp"
#include "upstream/kit/adapter_checks.hpp"

namespace brivel::provider::harlune {
namespace {

using checks::ExpectError;
using checks::Rec;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeDnsService;
using Request = FakeDnsService::Request;

constexpr std::string_view kBase = "https://dns.kitrel.test";
constexpr std::string_view kZone = "example.com";
// Expected twice in every request, as AccessInstanceID and as IDDomain.
constexpr std::string_view kInstance = "inst-1";
// Both sides use it only as the key of the signature; the fake does not look for it among the
// parameters.
constexpr std::string_view kSecret = "s3cret";

// The status is 200 even for a failure, which shows only as an error member in the body. The
// adapter therefore has to read the body before it can call an answer a success.
FakeDnsService::Answer Reply(json body) {
  body["RequestId"] = "req-1";
  return FakeDnsService::Json(200, body.dump());
}

// The service's encoding written out byte by byte, independent of the
// adapter's.
std::string Encode(std::string_view text) {
  std::string out;
  // Taking the bytes as unsigned keeps those above 127 in the range std::isalnum accepts, and
  // makes each one two hex digits: "é" is C3 A9 in UTF-8 and becomes %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // The hex digits must be capitals, since the signature is computed over this very text and
      // %2a would sign differently from %2A.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The registrar group's DNS API as far as the adapter uses it: signed GET
// requests under /api/Dns/, answers with RequestId and, on failure, an
// `error` text; records with an integer ID, a relative host, a state (1 for
// enabled) and a remark.
class FakeRegistrar {
 public:
  // Holds references and registers handlers that capture this. The service and the clock must
  // therefore outlive the object, and it must stay where it is for as long as requests can arrive.
  explicit FakeRegistrar(FakeDnsService& service, const platform::Clock& clock)
      : service_(service), clock_(clock) {
    service_.On("GET", "/api/Dns/DescribeRecordIndex",
                [this](const Request& r) { return List(r); });
    service_.On("GET", "/api/Dns/AddDomainRecord", [this](const Request& r) { return Add(r); });
    service_.On("GET", "/api/Dns/UpdateDomainRecord",
                [this](const Request& r) { return Update(r); });
    service_.On("GET", "/api/Dns/DeleteDomainRecord",
                [this](const Request& r) { return Delete(r); });
  }

  std::set<std::string> disabled;  // IDs of records switched off
  std::set<std::string> nonces;    // every nonce seen

  // Stores an A record without going through the API, so neither a signature nor a nonce is
  // involved. The ID returned is the store's text form, which List sends out as a number.
  std::string Seed(std::string host, std::string value, std::string remark = {},
                   std::int64_t ttl = 600) {
    return service_.AddRecord(kZone, {.id = "",
                                      .name = std::move(host),
                                      .type = "A",
                                      .value = std::move(value),
                                      .ttl = ttl,
                                      .comment = std::move(remark)});
  }

 private:
  // Checks the signature and the common parameters; an answer when they fail.
  std::optional<FakeDnsService::Answer> Refuse(const Request& r) {
    EXPECT_EQ(r.headers.Get("Accept"), "application/json");
    EXPECT_TRUE(r.body.empty());
    // The query as sent: names in ascending order, Signature in its place.
    const std::string raw = r.url.substr(r.url.find('?') + 1);
    std::vector<std::string> names;
    // The map sorts by name, which gives the ascending order that both the signature and the sent
    // query need.
    std::map<std::string, std::string> params;
    for (const auto& [name, values] : r.query) {
      EXPECT_EQ(values.size(), 1u) << name;
      params[name] = values.front();
    }
    // canonical is the text that gets signed and leaves Signature out, since a signature cannot
    // cover itself. sent has every parameter and should equal the query exactly.
    std::string canonical, sent;
    for (const auto& [name, value] : params) {
      const std::string pair = Encode(name) + "=" + Encode(value);
      if (name != "Signature") canonical += (canonical.empty() ? "" : "&") + pair;
      sent += (sent.empty() ? "" : "&") + pair;
    }
    // Comparing the undecoded query checks the order and the escaping as they went out. The parsed
    // parameters alone would hide a space sent as "+" instead of %20.
    EXPECT_EQ(raw, sent);
    // The pairs are already encoded and are encoded again as a whole: "Domain=example.com" becomes
    // "Domain%3Dexample.com", and a space, first %20, ends up as %2520. The %2F is an encoded
    // slash; the real path of the request is not part of the signed text.
    const std::string to_sign = "GET&%2F&" + Encode(canonical);
    // The HMAC key is the secret followed by "&", and the digest is sent as Base64. Leaving out
    // the "&" changes every signature.
    const std::string want =
        platform::Base64Encode(platform::HmacSha1(std::string(kSecret) + "&", to_sign));
    EXPECT_EQ(params["SignatureMethod"], "HMAC-SHA1");
    // The time is cut to whole seconds, not rounded. This works only because the adapter and the
    // fake read the same clock.
    EXPECT_EQ(params["Timestamp"],
              platform::FormatTime(std::chrono::floor<std::chrono::seconds>(clock_.Now())));
    // Indexing creates an empty entry for a missing parameter, so a request without a nonce fails
    // the length check below instead of breaking the handler.
    const std::string& nonce = params["SignatureNonce"];
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    // insert reports false for a nonce that is already there. The set lasts for the whole test, so
    // repeats are caught across requests and across adapters.
    EXPECT_TRUE(nonces.insert(nonce).second) << "nonce repeated";
    // Answered and not reported as a test failure, because one test signs with another secret on
    // purpose and needs to see the adapter's error.
    if (params["AccessInstanceID"] != kInstance || params["Signature"] != want) {
      return Reply({{"error", "SignatureDoesNotMatch"}});
    }
    EXPECT_EQ(params["IDDomain"], kInstance);
    // An unknown zone is also a 200 with an error text. The adapter recognises "domain.empty" and
    // gives it a message of its own.
    if (!service_.ZoneByName(params["Domain"])) return Reply({{"error", "domain.empty"}});
    return std::nullopt;
  }

  // Disabled records are listed too, with state 0, so leaving them out is the adapter's task. A
  // zone without records gives an empty Data array, not an error.
  platform::Result<FakeDnsService::Answer> List(const Request& r) {
    if (auto refused = Refuse(r)) return *refused;
    json data = json::array();
    for (const auto& record : service_.Records(r.Query("Domain"))) {
      data.push_back({{"id", std::stoll(record.id)},
                      {"domain", r.Query("Domain")},
                      {"host", record.name},
                      {"type", record.type},
                      {"value", record.value},
                      {"state", disabled.contains(record.id) ? 0 : 1},
                      {"ttl", record.ttl},
                      {"remark", record.comment}});
    }
    return Reply({{"Data", data}});
  }

  // The new ID is returned as "Id" while a listing calls it "id", so the adapter has to read both
  // spellings. Ttl must be a number in text form, or std::stoll throws.
  platform::Result<FakeDnsService::Answer> Add(const Request& r) {
    if (auto refused = Refuse(r)) return *refused;
    const std::string id = service_.AddRecord(kZone, {.id = "",
                                                      .name = r.Query("Host"),
                                                      .type = r.Query("Type"),
                                                      .value = r.Query("Value"),
                                                      .ttl = std::stoll(r.Query("Ttl")),
                                                      .comment = r.Query("Remark")});
    return Reply({{"Id", std::stoll(id)}});
  }

  platform::Result<FakeDnsService::Answer> Update(const Request& r) {
    if (auto refused = Refuse(r)) return *refused;
    auto stored = service_.FindRecord(kZone, r.Query("Id"));
    // The answer for an ID that is not stored; the adapter has to tell it apart from other error
    // texts to report not_found.
    if (!stored) return Reply({{"error", "record not exist"}});
    stored->name = r.Query("Host");
    stored->type = r.Query("Type");
    stored->value = r.Query("Value");
    stored->ttl = std::stoll(r.Query("Ttl"));
    // The remark changes only if the request names it. An update that leaves it out keeps the
    // stored marker, which UpdateAndDelete relies on.
    if (r.query.contains("Remark")) stored->comment = r.Query("Remark");
    service_.ReplaceRecord(kZone, *stored);
    return Reply({{"Id", std::stoll(stored->id)}});
  }

  // Success carries nothing but the RequestId, so the missing error member is all that tells the
  // adapter the record is gone.
  platform::Result<FakeDnsService::Answer> Delete(const Request& r) {
    if (auto refused = Refuse(r)) return *refused;
    if (!service_.RemoveRecord(kZone, r.Query("Id"))) {
      return Reply({{"error", "record not exist"}});
    }
    return Reply(json::object());
  }

  FakeDnsService& service_;
  const platform::Clock& clock_;
};

class HarluneTest : public ::testing::Test {
 protected:
  // The zone is added in the constructor body, when service_ and the handlers of fake_ are already
  // in place.
  HarluneTest() { service_->AddZone(std::string(kZone)); }

  // A test can pass another secret to get requests the fake will refuse. All adapters of one test
  // share the service, the clock and the list of waits.
  std::unique_ptr<HarluneProvider> Adapter(std::string_view secret = kSecret) {
    Options options;
    options.clock = &clock_;
    // Notes the delay and returns at once, so tests of retries can check the waiting time without
    // spending it.
    options.wait = [this](const platform::Context&, std::chrono::nanoseconds delay) {
      waits_.push_back(delay);
      return platform::Ok();
    };
    auto adapter = kitrel::New(kBase, kInstance, secret, service_, options);
    EXPECT_TRUE(adapter) << adapter.error().Message();
    return std::move(*adapter);
  }

  // Picks the requests for one action by its path, so a test can count additions without also
  // counting the listings made along the way.
  std::vector<Request> Calls(std::string_view action) const {
    return service_->Requests("GET", fmt::format("/api/Dns/{}", action));
  }

  platform::Context ctx_ = platform::Context::Background();
  // The 123 milliseconds are there to be dropped: the timestamp sent must read 08:30:00Z.
  platform::FakeClock clock_{platform::Time{} + 1714552200s + 123ms};  // 2024-05-01T08:30:00.123Z
  std::shared_ptr<FakeDnsService> service_ = std::make_shared<FakeDnsService>();
  // Declared after service_ and clock_ because it is built from both, and members are initialised
  // in the order of declaration.
  FakeRegistrar fake_{*service_, clock_};
  std::vector<std::chrono::nanoseconds> waits_;
};

TEST(HarlunePercentEncodeTest, EncodesAsTheServiceSigns) {
  // These are the places where form encoding would differ: a space is %20 and not "+", "*" is
  // escaped, and "~" is left as it is. The colon case is the one that a stored marker such as
  // "brivel:m1" runs into.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a%20b"}, {"a*b", "a%2Ab"},
      {"a+b", "a%2Bb"}, {"a/b=c&d", "a%2Fb%3Dc%26d"},
      {"é", "%C3%A9"},  {"brivel:m1", "brivel%3Am1"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(PercentEncode(text), want) << text;
}

TEST_F(HarluneTest, EveryRequestIsSignedWithItsOwnNonce) {
  fake_.Seed("www", "192.0.2.1");
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->ListRecords(ctx_, kZone));
  // The clock stands still between the two calls, so both carry the same timestamp and parameters;
  // the nonce alone makes them differ.
  ASSERT_TRUE(adapter->ListRecords(ctx_, kZone));
  const auto calls = Calls("DescribeRecordIndex");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Query("Timestamp"), "2024-05-01T08:30:00Z");
  EXPECT_EQ(calls[0].Query("Domain"), "example.com");
  EXPECT_EQ(calls[0].Query("AccessInstanceID"), "inst-1");
  EXPECT_EQ(fake_.nonces.size(), 2u);
  EXPECT_EQ(calls[0].host, "dns.kitrel.test");

  // A wrong secret gives a wrong signature, which the service refuses.
  auto refused = Adapter("other")->ListRecords(ctx_, kZone);
  // The service's own error text follows the colon in the message, so a maintainer can see which
  // check refused the request.
  ASSERT_FALSE(refused);
  ExpectError(refused.error(), "permanent_provider",
              "kitrel authentication failed: SignatureDoesNotMatch");
}

TEST_F(HarluneTest, ListsEnabledRecordsWithTheirMarkers) {
  // Covers two rules at once: the prefix "brivel:" is cut off to give the marker m1, and a TTL of
  // 0 is listed as 600.
  const std::string apex = fake_.Seed("@", "192.0.2.1", "brivel:m1", 0);
  // An empty host means the apex just as "@" does, and a remark without the prefix gives no
  // marker.
  fake_.Seed("", "192.0.2.2", "by hand");
  // The prefix is matched with its case: "Brivel:x" is an ordinary remark, so the record is listed
  // with an empty marker.
  const std::string www = fake_.Seed("www", "192.0.2.3", "Brivel:x", 300);
  // Four records are seeded and three come back; the disabled one is left out.
  fake_.disabled.insert(fake_.Seed("off", "192.0.2.4"));
  auto adapter = Adapter();
  auto records = adapter->ListRecords(ctx_, " Example.COM. ");
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0], Rec(apex, "example.com", "A", "192.0.2.1", 600, "m1"));
  EXPECT_EQ((*records)[1].name, "example.com");
  EXPECT_EQ((*records)[1].marker, "");
  EXPECT_EQ((*records)[2], Rec(www, "www.example.com", "A", "192.0.2.3", 300));

  // An empty zone, a zone the instance does not hold, and a blank zone name.
  service_->AddZone("empty.example");
  auto empty = adapter->ListRecords(ctx_, "empty.example");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The fake answers "domain.empty", which becomes a permanent provider error and not a not_found.
  auto other = adapter->ListRecords(ctx_, "other.example");
  ASSERT_FALSE(other);
  ExpectError(other.error(), "permanent_provider",
              "kitrel domain is not active or is not owned by the configured access instance");
  // A blank name is the caller's mistake and is reported as validation, not as a provider error.
  auto blank = adapter->ListRecords(ctx_, "");
  ASSERT_FALSE(blank);
  ExpectError(blank.error(), "validation", "kitrel zone name is required");
}

TEST_F(HarluneTest, ListingRefusesOversizeAndInvalidAnswers) {
  auto adapter = Adapter();
  std::string many = R"({"RequestId":"r","Data":[)";
  // The "<=" is needed to go one over the limit: with 10000 allowed, the answer holds 10001
  // records, with IDs from 1 to 10001.
  for (std::size_t i = 0; i <= kMaxRecords; ++i) {
    if (i != 0) many += ',';
    // Doubled braces are how fmt writes a literal brace; only the single pair after "id" is filled
    // in.
    many += fmt::format(
        R"({{"id":{},"host":"h","type":"A","value":"192.0.2.1","state":1,"ttl":600}})", i + 1);
  }
  many += "]}";
  // An injected answer takes the place of the fake's handler, so the listing can have any content
  // without touching the store.
  service_->Inject("GET", "/api/Dns/DescribeRecordIndex", FakeDnsService::Json(200, many));
  auto oversize = adapter->ListRecords(ctx_, kZone);
  ASSERT_FALSE(oversize);
  ExpectError(oversize.error(), "permanent_provider",
              "kitrel zone example.com has more than 10000 records");

  // One entry with an empty value fails the whole listing; it is not skipped.
  service_->Inject("GET", "/api/Dns/DescribeRecordIndex",
                   Reply({{"Data", {{{"id", 1}, {"host", "h"}, {"type", "A"}, {"value", ""}}}}}));
  auto invalid = adapter->ListRecords(ctx_, kZone);
  ASSERT_FALSE(invalid);
  ExpectError(invalid.error(), "permanent_provider", "kitrel returned an invalid DNS record");
}

TEST_F(HarluneTest, CreateAdoptsOnlyTheRecordThatBearsTheMarker) {
  // Both seeded records would fit a create by name, type and value. Only this one has a marker,
  // and the marker decides.
  const std::string mine = fake_.Seed("home", "192.0.2.1", "brivel:m1", 300);
  fake_.Seed("hand", "192.0.2.2");  // made by hand, same value as asked below
  auto adapter = Adapter();

  // The record of an earlier attempt: returned, nothing sent. Names compare
  // normalised.
  auto adopted =
      adapter->CreateRecord(ctx_, kZone, Rec("", "HOME.example.com.", "A", "192.0.2.1", 0, "m1"));
  ASSERT_TRUE(adopted) << adopted.error().Message();
  // The record comes back as it is stored, with its TTL of 300, not with the 600 that a requested
  // 0 would give a new record.
  EXPECT_EQ(*adopted, Rec(mine, "home.example.com", "A", "192.0.2.1", 300, "m1"));
  EXPECT_TRUE(Calls("AddDomainRecord").empty());

  // A hand-made record of the same name, type and value is not taken over.
  auto created =
      adapter->CreateRecord(ctx_, kZone, Rec("", "hand.example.com", "A", "192.0.2.2", 0, "m2"));
  ASSERT_TRUE(created) << created.error().Message();
  auto adds = Calls("AddDomainRecord");
  // No record bears m2, so exactly one is added, and the hand-made one stays beside it with the
  // same name and value.
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].Query("Host"), "hand");
  EXPECT_EQ(adds[0].Query("Type"), "A");
  EXPECT_EQ(adds[0].Query("Value"), "192.0.2.2");
  EXPECT_EQ(adds[0].Query("Ttl"), "600");
  // The marker goes out with its prefix in the remark, the form in which a later listing finds it
  // again.
  EXPECT_EQ(adds[0].Query("Remark"), "brivel:m2");
  EXPECT_EQ(*created, Rec(service_->Records(kZone).back().id, "hand.example.com", "A", "192.0.2.2",
                          600, "m2"));

  // Without a marker nothing is looked up; the apex is "@".
  service_->ClearRequests();
  auto apex = adapter->CreateRecord(ctx_, kZone, Rec("", "example.com", "AAAA", "2001:db8::1", 60));
  ASSERT_TRUE(apex);
  EXPECT_TRUE(Calls("DescribeRecordIndex").empty());
  adds = Calls("AddDomainRecord");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].Query("Host"), "@");
  // Without a marker the parameter is left out entirely, not sent empty.
  EXPECT_FALSE(adds[0].query.contains("Remark"));

  // A listing that fails fails the create: nothing is sent blindly.
  service_->ClearRequests();
  // While the listing fails, the adapter cannot know whether an earlier attempt already created
  // the record for m3. Adding it anyway could leave two.
  service_->Inject("GET", "/api/Dns/DescribeRecordIndex", FakeDnsService::Json(502, "bad gateway"));
  auto failed =
      adapter->CreateRecord(ctx_, kZone, Rec("", "new.example.com", "A", "192.0.2.9", 0, "m3"));
  ASSERT_FALSE(failed);
  ExpectError(failed.error(), "temporary", "kitrel service returned HTTP 502");
  EXPECT_TRUE(Calls("AddDomainRecord").empty());

  // Success without an Id.
  service_->Inject("GET", "/api/Dns/AddDomainRecord", Reply(json::object()));
  // There is no marker here, so no listing comes first and the injected answer is the only one
  // needed. An answer without an ID is an error because later updates and deletes find the record
  // by its ID.
  auto no_id = adapter->CreateRecord(ctx_, kZone, Rec("", "x.example.com", "A", "192.0.2.9"));
  ASSERT_FALSE(no_id);
  ExpectError(no_id.error(), "permanent_provider", "kitrel returned no record ID");
}

TEST_F(HarluneTest, IdsComeAsNumberOrText) {
  auto adapter = Adapter();
  // Both forms must end up as the text 123, since record IDs are compared and sent back as text.
  for (const json& id : {json(123), json("123")}) {
    service_->Inject("GET", "/api/Dns/AddDomainRecord", Reply({{"Id", id}}));
    auto created = adapter->CreateRecord(ctx_, kZone, Rec("", "a.example.com", "A", "192.0.2.1"));
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(created->id, "123");
  }
  // A fraction cannot be an ID. It is reported as an invalid response, unlike a missing Id, which
  // has its own message.
  service_->Inject("GET", "/api/Dns/AddDomainRecord", Reply({{"Id", 1.5}}));
  auto bad = adapter->CreateRecord(ctx_, kZone, Rec("", "a.example.com", "A", "192.0.2.1"));
  ASSERT_FALSE(bad);
  ExpectError(bad.error(), "permanent_provider", "invalid kitrel API response");
}

TEST_F(HarluneTest, UpdateAndDelete) {
  const std::string id = fake_.Seed("home", "192.0.2.1", "brivel:m1");
  auto adapter = Adapter();
  auto updated =
      adapter->UpdateRecord(ctx_, kZone, Rec(" " + id + " ", "home.example.com", "A", "192.0.2.7"));
  ASSERT_TRUE(updated) << updated.error().Message();
  // The blanks around the ID are stripped before it is sent and also in the record returned.
  EXPECT_EQ(*updated, Rec(id, "home.example.com", "A", "192.0.2.7", 600));
  const auto updates = Calls("UpdateDomainRecord");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Query("Id"), id);
  EXPECT_EQ(updates[0].Query("Host"), "home");
  EXPECT_EQ(updates[0].Query("Ttl"), "600");
  EXPECT_FALSE(updates[0].query.contains("Remark"));  // the stored marker stays
  const auto stored = service_->FindRecord(kZone, id);
  EXPECT_EQ(stored->value, "192.0.2.7");
  EXPECT_EQ(stored->comment, "brivel:m1");

  auto no_id = adapter->UpdateRecord(ctx_, kZone, Rec("", "home.example.com", "A", "192.0.2.7"));
  ASSERT_FALSE(no_id);
  ExpectError(no_id.error(), "validation", "harlune DNS record ID is required");

  ASSERT_TRUE(adapter->DeleteRecord(ctx_, kZone, Rec(id, "home.example.com", "A", "192.0.2.7")));
  EXPECT_EQ(Calls("DeleteDomainRecord").back().Query("Id"), id);
  EXPECT_TRUE(service_->Records(kZone).empty());
  // Only the ID is needed to delete. The second attempt gets "record not exist" from the service
  // and is reported as not_found, so a caller can tell a finished delete from a failed one.
  auto again = adapter->DeleteRecord(ctx_, kZone, Rec(id, "", "", ""));
  ASSERT_FALSE(again);
  ExpectError(again.error(), "not_found", "kitrel DNS record not found: record not exist");
  // An ID of blanks counts as missing, as an empty one does.
  auto blank = adapter->DeleteRecord(ctx_, kZone, Rec(" ", "", "", ""));
  ASSERT_FALSE(blank);
  ExpectError(blank.error(), "validation", "kitrel DNS record ID is required for deletion");
}

TEST_F(HarluneTest, ErrorClassification) {
  struct Case {
    std::string name;
    FakeDnsService::Answer answer;
    std::string kind;
    std::string cause;
  };
  // The Retry-After header is what makes this answer worth repeating; its one second is the lower
  // bound checked for every wait below.
  FakeDnsService::Answer limited{.status = 429, .body = "busy"};
  limited.headers.Set("Retry-After", "1");
  // For a 200 answer the error text alone decides the kind. "DOMAIN.EMPTY " shows that case and
  // outer blanks do not matter. Texts about the access key or credentials mean failed
  // authentication, "Permission denied" and "Operation denied" mean authorization, and a text that
  // fits none of the known ones becomes a general API error.
  const std::vector<Case> cases = {
      {"domain", Reply({{"error", "DOMAIN.EMPTY "}}), "permanent_provider",
       "kitrel domain is not active or is not owned by the configured access instance"},
      {"access key", Reply({{"error", "Invalid AccessKey"}}), "permanent_provider",
       "kitrel authentication failed: Invalid AccessKey"},
      {"credential", Reply({{"error", "credential expired"}}), "permanent_provider",
       "kitrel authentication failed: credential expired"},
      {"permission", Reply({{"error", "Permission denied"}}), "authorization",
       "kitrel access denied: Permission denied"},
      {"denied", Reply({{"error", "Operation denied for this instance"}}), "authorization",
       "kitrel access denied: Operation denied for this instance"},
      {"absent", Reply({{"error", "Record not found"}}), "not_found",
       "kitrel DNS record not found: Record not found"},
      {"other", Reply({{"error", "Value is invalid"}}), "permanent_provider",
       "kitrel API error: Value is invalid"},
      {"401", {.status = 401, .body = ""}, "permanent_provider", "kitrel authentication failed"},
      {"403", {.status = 403, .body = ""}, "authorization", "kitrel access denied"},
      {"429", limited, "rate_limit", "kitrel rate limit exceeded"},
      {"500", {.status = 500, .body = ""}, "temporary", "kitrel service returned HTTP 500"},
      {"not JSON",
       {.status = 200, .body = "<html>"},
       "permanent_provider",
       "invalid kitrel API response"},
  };
  auto adapter = Adapter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits_.clear();
    service_->ClearRequests();
    // The 429 is injected once for each attempt the adapter may make, so the call still fails in
    // the end. All other cases, the 500 included, get a single request without a retry.
    const int attempts = c.answer.status == 429 ? kMaxAttempts : 1;
    service_->Inject("GET", "/api/Dns/DeleteDomainRecord", c.answer, attempts);
    auto err = adapter->DeleteRecord(ctx_, kZone, Rec("1", "", "", ""));
    ASSERT_FALSE(err);
    ExpectError(err.error(), c.kind, c.cause);
    // The detail of the error names the brand, not the shared adapter.
    EXPECT_EQ(apperror::DetailOf(err.error())->upstream->service, "kitrel");
    EXPECT_EQ(Calls("DeleteDomainRecord").size(), static_cast<std::size_t>(attempts));
    EXPECT_EQ(waits_.size(), static_cast<std::size_t>(attempts - 1));
    // Each wait is the advised second plus at most half a second more.
    for (auto delay : waits_) EXPECT_TRUE(delay >= 1s && delay <= 1500ms);
  }
}

TEST_F(HarluneTest, EffectiveTTLAndConnectionTest) {
  auto adapter = Adapter();
  // Only 0 is replaced, by 600. A TTL of 1 stays 1, as this adapter applies no minimum.
  for (auto [ttl, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 600}, {1, 1}, {600, 600}, {86400, 86400}}) {
    auto got = adapter->EffectiveTTL(ttl);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  auto negative = adapter->EffectiveTTL(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(apperror::KindOf(negative.error()), "validation");

  // The API is always asked about a zone and TestConnection has none to give, so it refuses
  // without sending anything.
  auto tested = adapter->TestConnection(ctx_);
  ASSERT_FALSE(tested);
  // Callers can recognise this case by comparing errors and need not read the message.
  EXPECT_TRUE(tested.error().Is(ConnectionTestRequiresZone()));
  ExpectError(tested.error(), "validation", "kitrel connection test requires a DNS zone");
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(HarluneTest, BrandsAndConstruction) {
  using NewFn = platform::Result<std::unique_ptr<HarluneProvider>> (*)(
      std::string_view, std::string_view, std::string_view, std::shared_ptr<platform::HttpClient>,
      Options);
  // The three brands offer a New of the same signature that returns the same adapter type, so one
  // table of function pointers can run every check on each.
  const std::vector<std::pair<std::string, NewFn>> brands = {
      {"kitrel", &kitrel::New}, {"mondaro", &mondaro::New}, {"vospera", &vospera::New}};
  for (const auto& [brand, make] : brands) {
    SCOPED_TRACE(brand);
    // No wait is passed because a 403 is not retried, so nothing here would use it.
    auto adapter = make(kBase, kInstance, kSecret, service_, {.clock = &clock_});
    ASSERT_TRUE(adapter);
    // The injected 403 keeps the signature check out of the way; what matters is whose name the
    // error bears.
    service_->Inject("GET", "/api/Dns/DeleteDomainRecord", FakeDnsService::Json(403, "{}"));
    auto err = (*adapter)->DeleteRecord(ctx_, kZone, Rec("1", "", "", ""));
    ASSERT_FALSE(err);
    ExpectError(err.error(), "authorization", brand + " access denied");
    EXPECT_EQ(apperror::DetailOf(err.error())->upstream->service, brand);

    // An ID of blanks is refused like an empty one, before any request is made.
    auto blank = make(kBase, " ", kSecret, service_, {});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().Message(), brand + " id and secret must not be empty");
    auto no_secret = make(kBase, kInstance, "", service_, {});
    ASSERT_FALSE(no_secret);
    // Without a scheme the address is no usable base, and the message names the brand and quotes
    // the text as given.
    auto bad = make("dns.example", kInstance, kSecret, service_, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid " + brand + R"( API URL "dns.example")");
  }
}

}  // namespace
}  // namespace brivel::provider::harlune
