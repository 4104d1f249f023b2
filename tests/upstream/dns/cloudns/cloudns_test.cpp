/*
 * Drives the ClouDNS adapter through its public calls against an in-memory service and checks both
 * what it returns and which form posts it sent. FakeCloudns registers a handler for each service
 * method on a FakeDnsService, whose record store the tests seed directly and the handlers read and
 * change. The CloudnsTest fixture builds the adapter over that same service, so one request runs
 * from adapter to handler to store and stays in the request log for the test to count. A test can
 * put a canned answer, or a handler of its own, in front of the fake to produce failures. Retry
 * delays are recorded instead of slept.
 */
#include "upstream/dns/cloudns/cloudns.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "support/fake_dns_service.hpp"
#include "upstream/kit/adapter_checks.hpp"

namespace brivel::provider::cloudns {
namespace {

using checks::ExpectError;
using checks::Rec;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeDnsService;
using Request = FakeDnsService::Request;

constexpr std::string_view kBase = "https://cloudns.test/dns/";
// The fake's handlers read and write this zone whatever the request names; that works because
// RefuseZone has already turned away zones that are not held, and the fixture adds only this one.
constexpr std::string_view kZone = "example.com";

// Even a refusal travels with HTTP status 200, so the adapter has to read the "status" member and
// cannot tell success from the HTTP code.
FakeDnsService::Answer Status(std::string status, std::string description) {
  return FakeDnsService::Json(200,
                              json{{"status", status}, {"statusDescription", description}}.dump());
}

// The description matters as much as the status: the adapter picks the error kind from its text,
// as the cases in ErrorClassification show.
FakeDnsService::Answer Failed(std::string description) {
  return Status("Failed", std::move(description));
}

// ClouDNS as far as the adapter uses it: every method is a form POST under
// /dns/ that carries the authentication fields; records are stored with the
// host relative to the zone ("" for the apex), listed as a map from record ID
// to record (or [] when there are none), with every member as text. Types
// that keep data beside `record` (MX priority, CAA flag, type and value, ...)
// list those members too (SeedData). A listing keeps, as documented, only the
// records of the "host" it names and of its "type" (a type the service does
// not know is ignored); an empty host is taken as no host filter, the wider
// of the readings the documentation leaves open.
class FakeCloudns {
 public:
  // The authentication field the account expects and its value.
  std::string auth_field = "auth-id";
  // Handlers read these two at each request, so a test may change them after the adapter is built,
  // as SubUsersAuthenticateWithTheirOwnField does.
  std::string auth_value = "1234";
  // Whether add-record.json answers with the new record's ID.
  bool add_returns_id = true;

  // The handlers capture this object by pointer, so it must stay at its address for as long as
  // requests can arrive. A later On for the same path takes the handler's place, which the paging
  // test relies on.
  explicit FakeCloudns(FakeDnsService& service) : service_(service) {
    service_.On("POST", "/dns/login.json", [this](const Request& r) { return Login(r); });
    service_.On("POST", "/dns/records.json", [this](const Request& r) { return List(r); });
    service_.On("POST", "/dns/add-record.json", [this](const Request& r) { return Add(r); });
    service_.On("POST", "/dns/modify-record.json", [this](const Request& r) { return Modify(r); });
    service_.On("POST", "/dns/delete-record.json", [this](const Request& r) { return Delete(r); });
  }

  // Writes straight to the store, so seeding adds nothing to the request log and tests may count
  // requests without subtracting it. The host is the relative one, "" for the apex, and the result
  // is the ID the store gave the record.
  std::string Seed(std::string host, std::string value, std::int64_t ttl = 3600,
                   std::string type = "A") {
    return service_.AddRecord(kZone, {.id = "",
                                      .name = std::move(host),
                                      .type = std::move(type),
                                      .value = std::move(value),
                                      .ttl = ttl,
                                      .comment = ""});
  }

  // A record with the members its type lists beside the common ones; its
  // `record` member (empty when absent) is the stored value.
  std::string SeedData(std::string host, std::string type, json members) {
    const std::string id =
        Seed(std::move(host), members.value("record", ""), 3600, std::move(type));
    // The value now lives in the store alone. Left here, it would be laid over the listed record
    // by List and hide a value changed later through Modify.
    members.erase("record");
    data_[id] = std::move(members);
    return id;
  }

 private:
  // The checks every request must pass; an answer when it fails them.
  std::optional<FakeDnsService::Answer> Refuse(const Request& r) const {
    // These are EXPECT checks because gtest's ASSERT macros return from the function without a
    // value, which a function with a result cannot do. The test fails, but the request is still
    // answered.
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
    // Parameters, the password among them, belong in the form body and must not appear in the URL.
    EXPECT_TRUE(r.query.empty()) << r.url;
    const auto form = r.Form();
    for (const char* field : {"auth-id", "sub-auth-id", "sub-auth-user"}) {
      // One of the three names is the expected one and the other two must be absent. With
      // auth_field "sub-auth-id", a request that also carries "auth-id" fails the test even if its
      // credentials match. The comparison is by text, since auth_field is a std::string.
      if (field != auth_field) {
        EXPECT_FALSE(form.contains(field)) << field;
      }
    }
    if (r.FormValue(auth_field) != auth_value || r.FormValue("auth-password") != "secret") {
      return Failed("Invalid authentication, incorrect auth-id or auth-password.");
    }
    return std::nullopt;
  }

  // The zone a zone method names, or the service's answer for one that the
  // account does not hold.
  std::optional<FakeDnsService::Answer> RefuseZone(const Request& r) const {
    // Credentials are checked first, so a request that is wrong in both ways is answered as an
    // authentication failure, not as a missing zone.
    if (auto refused = Refuse(r)) return refused;
    if (!service_.ZoneByName(r.FormValue("domain-name"))) return Failed("Missing domain-name");
    return std::nullopt;
  }

  platform::Result<FakeDnsService::Answer> Login(const Request& r) {
    // A refusal is returned as an ordinary answer inside the Result, not as its error, so the
    // adapter sees a completed exchange whose body says Failed.
    if (auto refused = Refuse(r)) return *refused;
    return Status("Success", "Success login.");
  }

  platform::Result<FakeDnsService::Answer> List(const Request& r) {
    if (auto refused = RefuseZone(r)) return *refused;
    // The two paging fields are required in effect: std::stoul throws when one is absent or not a
    // number.
    const std::size_t rows = std::stoul(r.FormValue("rows-per-page"));
    const std::size_t page = std::stoul(r.FormValue("page"));
    // The tests that seed exactly 100 or 101 records depend on this page size to place the page
    // boundary.
    EXPECT_EQ(rows, 100u);
    const std::string host = r.FormValue("host");
    const std::string type = r.FormValue("type");
    // For a type outside this list the filter is dropped and records of other types come back too,
    // so a caller cannot take the type of the returned records for granted.
    const bool known_type = type == "A" || type == "AAAA" || type == "MX" || type == "CNAME" ||
                            type == "TXT" || type == "NS" || type == "CAA" || type == "SRV";
    std::vector<FakeDnsService::StoredRecord> records;
    for (auto& record : service_.Records(kZone)) {
      // An apex look-up sends an empty host and therefore gets the records of all hosts; the
      // adapter has to compare names itself.
      if (!host.empty() && record.name != host) continue;
      if (known_type && record.type != type) continue;
      records.push_back(std::move(record));
    }
    json body = json::object();
    // Pages count from 1. With 100 rows, page 2 covers indexes 100 to 199: 101 records leave one
    // record for it, and 100 records leave none.
    for (std::size_t i = (page - 1) * rows; i < records.size() && i < page * rows; ++i) {
      const auto& record = records[i];
      // The JSON object keeps its keys in text order, so ID "10" comes before "2". Listings
      // therefore do not follow seeding order, and the tests find records by value, type or ID.
      body[record.id] = {{"id", record.id},
                         {"type", record.type},
                         {"host", record.name},
                         {"record", record.value},
                         {"dynamicurl_status", 0},
                         {"failover", "0"},
                         {"ttl", std::to_string(record.ttl)},
                         {"status", 1}};
      // The type's own members are added last and would replace a common member of the same name.
      if (const auto data = data_.find(record.id); data != data_.end()) {
        body[record.id].update(data->second);
      }
    }
    // A page past the end takes this form as well as an empty zone, so the adapter must accept an
    // array where it otherwise gets an object.
    if (body.empty()) body = json::array();  // the service's empty map
    return FakeDnsService::Json(200, body.dump());
  }

  platform::Result<FakeDnsService::Answer> Add(const Request& r) {
    if (auto refused = RefuseZone(r)) return *refused;
    // The listing calls its filter "type", but adding a record uses "record-type"; this catches
    // the one name being sent for the other.
    EXPECT_FALSE(r.Form().contains("type"));
    const std::string id = service_.AddRecord(kZone, {.id = "",
                                                      .name = r.FormValue("host"),
                                                      .type = r.FormValue("record-type"),
                                                      .value = r.FormValue("record"),
                                                      .ttl = std::stoll(r.FormValue("ttl")),
                                                      .comment = ""});
    json body = {{"status", "Success"},
                 {"statusDescription", "The record was added successfully."}};
    // The ID is a number here but text in a listing, so the adapter has to read both forms into
    // the same string ID.
    if (add_returns_id) body["data"] = {{"id", std::stoll(id)}};
    return FakeDnsService::Json(200, body.dump());
  }

  platform::Result<FakeDnsService::Answer> Modify(const Request& r) {
    if (auto refused = RefuseZone(r)) return *refused;
    auto stored = service_.FindRecord(kZone, r.FormValue("record-id"));
    if (!stored) return Failed("Invalid record-id param.");
    // A modification cannot change the type: the stored one stays as it was, and host, value and
    // TTL are all replaced from the form.
    EXPECT_FALSE(r.Form().contains("record-type"));
    stored->name = r.FormValue("host");
    stored->value = r.FormValue("record");
    stored->ttl = std::stoll(r.FormValue("ttl"));
    // The edits above reach the store through this call.
    service_.ReplaceRecord(kZone, *stored);
    return Status("Success", "The record was modified successfully.");
  }

  platform::Result<FakeDnsService::Answer> Delete(const Request& r) {
    if (auto refused = RefuseZone(r)) return *refused;
    // An unknown ID gets the same description from Modify and Delete, and the adapter turns it
    // into not_found on a delete.
    if (!service_.RemoveRecord(kZone, r.FormValue("record-id"))) {
      return Failed("Invalid record-id param.");
    }
    return Status("Success", "The record was deleted successfully.");
  }

  FakeDnsService& service_;
  std::map<std::string, json> data_;  // members listed beside `record`, by record ID
};

// gtest builds a new fixture for each test, so the store, the request log and the recorded waits
// start empty every time.
class CloudnsTest : public ::testing::Test {
 protected:
  CloudnsTest() { service_->AddZone(std::string(kZone)); }

  // Builds an adapter on the shared service. It must not outlive the fixture, because its options
  // point at clock_ and its wait function captures this.
  std::unique_ptr<CloudnsProvider> Adapter(std::string_view access_id = "1234") {
    Options options;
    options.clock = &clock_;
    // Returns at once after noting the delay, so retries cost no real time and a test can check
    // how long the adapter meant to wait.
    options.wait = [this](const platform::Context&, std::chrono::nanoseconds delay) {
      waits_.push_back(delay);
      return platform::Ok();
    };
    auto adapter = CloudnsProvider::New(kBase, access_id, "secret", service_, options);
    EXPECT_TRUE(adapter) << adapter.error().Message();
    // The unique_ptr cannot be copied, so it is moved out of the Result.
    return std::move(*adapter);
  }

  // Takes the method name after /dns/, such as "records.json". The requests come in the order
  // sent, which lets a test tell page 1 from page 2 by index.
  std::vector<Request> Calls(std::string_view method) const {
    return service_->Requests("POST", fmt::format("/dns/{}", method));
  }

  platform::Context ctx_ = platform::Context::Background();
  std::shared_ptr<FakeDnsService> service_ = std::make_shared<FakeDnsService>();
  // Must stay below service_: members are initialized in declaration order, and this one
  // dereferences the pointer.
  FakeCloudns fake_{*service_};
  std::vector<std::chrono::nanoseconds> waits_;
  platform::FakeClock clock_{std::chrono::system_clock::now()};
};

// Covers the end of paging on both sides of the boundary. The three records below and the 97 from
// the loop make exactly one full page, which the adapter cannot know to be the last until it asks
// for another.
TEST_F(CloudnsTest, ListsPagesOfTheKeyedMapUntilAShortPage) {
  fake_.Seed("", "192.0.2.1", 60);
  fake_.Seed("@", "192.0.2.2");  // a literal label "@", not the apex
  fake_.Seed("home", "2001:db8::1", 0, "AAAA");
  for (int i = 0; i < 97; ++i) fake_.Seed(fmt::format("h{}", i), "192.0.2.9", 300, "TXT");
  auto adapter = Adapter();

  // Exactly 100 records: the second page is the empty list.
  auto records = adapter->ListRecords(ctx_, " Example.COM. ");
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 100u);
  const auto list_calls = Calls("records.json");
  ASSERT_EQ(list_calls.size(), 2u);
  // The zone was given as " Example.COM. ", so spaces, the trailing dot and upper case are gone
  // before it is sent.
  EXPECT_EQ(list_calls[0].FormValue("domain-name"), "example.com");
  EXPECT_EQ(list_calls[0].FormValue("page"), "1");
  EXPECT_EQ(list_calls[1].FormValue("page"), "2");
  std::set<std::string> names;
  for (const Record& r : *records) {
    names.insert(r.name);
    EXPECT_TRUE(r.marker.empty());
  }
  EXPECT_TRUE(names.contains("example.com"));
  EXPECT_TRUE(names.contains("@.example.com"));
  EXPECT_TRUE(names.contains("home.example.com"));
  const auto apex = std::find_if(records->begin(), records->end(),
                                 [](const Record& r) { return r.value == "192.0.2.1"; });
  EXPECT_EQ(*apex, (Rec(apex->id, "example.com", "A", "192.0.2.1", 60)));
  const auto home = std::find_if(records->begin(), records->end(),
                                 [](const Record& r) { return r.type == "AAAA"; });
  EXPECT_EQ(home->ttl, 3600);  // "0" lists as the default

  // 101 records take two pages, the second short.
  fake_.Seed("last", "192.0.2.3");
  // Without this the two calls of the first listing would be counted below.
  service_->ClearRequests();
  records = adapter->ListRecords(ctx_, kZone);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 101u);
  EXPECT_EQ(Calls("records.json").size(), 2u);
}

// An empty zone is a success that takes one request, while an unknown zone is an error built from
// the service's "Missing domain-name". The name " . " has nothing left once spaces and the dot are
// trimmed, so it is a validation error.
TEST_F(CloudnsTest, EmptyZoneAndMissingZone) {
  auto adapter = Adapter();
  auto records = adapter->ListRecords(ctx_, kZone);
  ASSERT_TRUE(records) << records.error().Message();
  EXPECT_TRUE(records->empty());
  EXPECT_EQ(Calls("records.json").size(), 1u);

  auto missing = adapter->ListRecords(ctx_, "other.example");
  ASSERT_FALSE(missing);
  ExpectError(missing.error(), "not_found", "cloudns zone not found");

  auto blank = adapter->ListRecords(ctx_, " . ");
  ASSERT_FALSE(blank);
  ExpectError(blank.error(), "validation", "cloudns zone name is required");
}

// The adapter must stop by itself when a service never sends a short page. It has two guards: a
// page that repeats known records, and a cap on the number of pages.
TEST_F(CloudnsTest, PagingThatBringsNothingNewOrNeverEndsFails) {
  auto adapter = Adapter();
  // Written as text: a thousand pages of a hundred records each.
  const auto page_of = [](int first) {
    std::string body = "{";
    for (int i = first; i < first + 100; ++i) {
      if (i != first) body += ',';
      // Doubled braces give literal ones in fmt, and {0} puts the same number in as key and as ID,
      // so the ID alone tells records apart.
      body += fmt::format(
          R"("{0}":{{"id":"{0}","type":"A","host":"x","record":"192.0.2.1","ttl":"60"}})", i);
    }
    return body + "}";
  };
  // The same full page again and again.
  service_->On("POST", "/dns/records.json",
               [&](const Request&) { return FakeDnsService::Json(200, page_of(1)); });
  auto repeated = adapter->ListRecords(ctx_, kZone);
  ASSERT_FALSE(repeated);
  ExpectError(repeated.error(), "permanent_provider",
              "cloudns returned an invalid DNS record page");
  // The repetition is noticed on the second page, long before the cap.
  EXPECT_EQ(Calls("records.json").size(), 2u);

  // A new full page every time: the page cap ends it.
  service_->ClearRequests();
  // Page 1 holds IDs 100 to 199, page 2 holds 200 to 299 and so on. No ID comes twice, so the
  // repetition guard stays quiet and the cap has to act.
  service_->On("POST", "/dns/records.json", [&](const Request& r) {
    return FakeDnsService::Json(200, page_of(std::stoi(r.FormValue("page")) * 100));
  });
  auto endless = adapter->ListRecords(ctx_, kZone);
  ASSERT_FALSE(endless);
  ExpectError(endless.error(), "permanent_provider", "cloudns DNS record page limit exceeded");
  EXPECT_EQ(Calls("records.json").size(), static_cast<std::size_t>(kMaxPages));
}

// One bad record fails the whole listing instead of being left out, so a caller never takes a
// partial list for a full one.
TEST_F(CloudnsTest, ListedRecordsMustHaveTypeAndValue) {
  auto adapter = Adapter();
  service_->Inject(
      "POST", "/dns/records.json",
      FakeDnsService::Json(200, R"({"5":{"id":"5","type":"A","host":"a","record":""}})"));
  auto records = adapter->ListRecords(ctx_, kZone);
  ASSERT_FALSE(records);
  ExpectError(records.error(), "permanent_provider", "cloudns returned an invalid DNS record");
}

// Types whose data lives in members beside `record`, or only there (CAA),
// list with a value built from those members; a type the adapter does not
// model lists `record`, or its other members when `record` is empty.
TEST_F(CloudnsTest, ListsEveryTypeWithAValueFromItsOwnMembers) {
  struct Case {
    std::string host, type;
    json members;
    std::string want_value;
  };
  const std::string tlsa_data = "8cb0fc6c527506a053f4f14c8464bebbd6dede2738d11468dd953d7d6a3021f1";
  // MX puts the priority before the host, and SRV gives priority, weight, port and target. SSHFP
  // lists its `record` alone, without algorithm and fp_type. NAPTR has an empty `record`, so its
  // own members appear as name=value in alphabetical order, without common ones such as the TTL.
  const std::vector<Case> cases = {
      {"", "A", {{"record", "192.0.2.1"}}, "192.0.2.1"},
      {"", "MX", {{"record", "mail.example.com"}, {"priority", "10"}}, "10 mail.example.com"},
      {"_sip._tcp",
       "SRV",
       {{"record", "sip.example.com"}, {"priority", "10"}, {"weight", "5"}, {"port", "5060"}},
       "10 5 5060 sip.example.com"},
      {"",
       "CAA",
       {{"record", ""}, {"caa_flag", "0"}, {"caa_type", "issue"}, {"caa_value", "ca.example.net"}},
       R"(0 issue "ca.example.net")"},
      {"_443._tcp",
       "TLSA",
       {{"record", tlsa_data},
        {"tlsa_usage", "3"},
        {"tlsa_selector", "1"},
        {"tlsa_matching_type", "1"}},
       "3 1 1 " + tlsa_data},
      {"host",
       "SSHFP",
       {{"record", "123456789abcdef67890123456789abcdef67890"},
        {"algorithm", "1"},
        {"fp_type", "1"}},
       "123456789abcdef67890123456789abcdef67890"},
      {"",
       "NAPTR",
       {{"order", "100"},
        {"pref", "10"},
        {"flag", "U"},
        {"params", "E2U+sip"},
        {"regexp", "!^.*$!sip:info@example.com!"},
        {"replace", "."}},
       "flag=U order=100 params=E2U+sip pref=10 regexp=!^.*$!sip:info@example.com! replace=."},
  };
  // Comparing whole maps makes a missing record, an extra one and a wrong field all fail, and
  // makes the listing order irrelevant.
  std::map<std::string, std::vector<std::string>> want;  // by record ID
  for (const Case& c : cases) {
    const std::string id = fake_.SeedData(c.host, c.type, c.members);
    want[id] = {c.host.empty() ? "example.com" : c.host + ".example.com", c.type, c.want_value};
  }

  auto records = Adapter()->ListRecords(ctx_, kZone);
  ASSERT_TRUE(records) << records.error().Message();
  std::map<std::string, std::vector<std::string>> got;
  for (const Record& r : *records) got[r.id] = {r.name, r.type, r.value};
  EXPECT_EQ(got, want);
}

// The asked TTL of 120 is not accepted as it is and becomes 300, both in the form and in the
// returned record, so the caller learns what the service holds. The apex name turns into an empty
// host.
TEST_F(CloudnsTest, CreateSendsTheServiceFieldsAndReturnsTheNewID) {
  auto adapter = Adapter();
  auto apex =
      adapter->CreateRecord(ctx_, "Example.com.", Rec("", "example.com", "A", "192.0.2.1", 120));
  ASSERT_TRUE(apex) << apex.error().Message();
  auto add = Calls("add-record.json");
  ASSERT_EQ(add.size(), 1u);
  // Comparing the complete form also catches a field that should not be sent.
  EXPECT_EQ(add[0].Form(), (platform::QueryValues{{"auth-id", {"1234"}},
                                                  {"auth-password", {"secret"}},
                                                  {"domain-name", {"example.com"}},
                                                  {"host", {""}},
                                                  {"record", {"192.0.2.1"}},
                                                  {"record-type", {"A"}},
                                                  {"ttl", {"300"}}}));
  const auto stored = service_->Records(kZone);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(*apex, (Rec(stored[0].id, "example.com", "A", "192.0.2.1", 300)));
  EXPECT_TRUE(Calls("records.json").empty());  // no marker: no look-up

  auto home =
      adapter->CreateRecord(ctx_, kZone, Rec("", "Home.Example.com", "AAAA", "2001:db8::1"));
  ASSERT_TRUE(home);
  // The name is lowercased and the zone cut off: "Home.Example.com" becomes "home".
  EXPECT_EQ(Calls("add-record.json").back().FormValue("host"), "home");
  EXPECT_EQ(Calls("add-record.json").back().FormValue("ttl"), "3600");
  EXPECT_EQ(home->ttl, 3600);
}

// A marker makes a create repeatable. The adapter first looks for a record of the same name, type
// and value and returns it instead of adding a second one, so a caller may try again after an
// unclear outcome.
TEST_F(CloudnsTest, CreateWithMarkerReturnsTheRecordOfTheSameValue) {
  const std::string id = fake_.Seed("home", "192.0.2.1", 300);
  // Same name and type but another value, so a match that ignored the value could return the wrong
  // record.
  fake_.Seed("home", "192.0.2.2", 300);
  auto adapter = Adapter();
  auto found =
      adapter->CreateRecord(ctx_, kZone, Rec("", "home.example.com", "A", "192.0.2.1", 0, "m1"));
  ASSERT_TRUE(found) << found.error().Message();
  // The TTL is the stored 300, not the 3600 that a request for 0 would give: the found record is
  // returned unchanged. The marker is copied from the request.
  EXPECT_EQ(*found, (Rec(id, "home.example.com", "A", "192.0.2.1", 300, "m1")));
  EXPECT_TRUE(Calls("add-record.json").empty());

  // The look-up asks only for that host and type.
  const auto lookups = Calls("records.json");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].FormValue("host"), "home");
  EXPECT_EQ(lookups[0].FormValue("type"), "A");

  // A marker and no such record: listed, then created.
  auto created =
      adapter->CreateRecord(ctx_, kZone, Rec("", "home.example.com", "A", "192.0.2.3", 0, "m2"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->marker, "m2");
  EXPECT_EQ(Calls("add-record.json").size(), 1u);

  // A listing failure fails the create before anything is sent.
  service_->Inject("POST", "/dns/records.json", FakeDnsService::Json(500, "oops"));
  auto failed =
      adapter->CreateRecord(ctx_, kZone, Rec("", "home.example.com", "A", "192.0.2.4", 0, "m3"));
  ASSERT_FALSE(failed);
  // The injected answer serves one request, so a second try would have succeeded; the failure
  // shows that an HTTP 500 is handed to the caller without a retry.
  EXPECT_EQ(apperror::KindOf(failed.error()), "temporary");
  EXPECT_EQ(Calls("add-record.json").size(), 1u);
}

// Guards the cost of creating with a marker. The look-up names host and type, so the other records
// never reach the adapter and one short page is enough.
TEST_F(CloudnsTest, EachCreateCostsOneLookUpAndOneAddWhateverTheZoneSize) {
  // More records than one page holds: reading the zone per create would cost
  // two pages each.
  for (int i = 0; i <= kRowsPerPage; ++i) fake_.Seed(fmt::format("other-{}", i), "192.0.2.1");
  auto adapter = Adapter();
  constexpr int kCreates = 10;
  for (int i = 0; i < kCreates; ++i) {
    auto created = adapter->CreateRecord(
        ctx_, kZone, Rec("", fmt::format("h{}.example.com", i), "A", "192.0.2.9", 0, "m"));
    ASSERT_TRUE(created) << created.error().Message();
  }
  // Ten creates make twenty requests in all, counting every path, so any additional call would
  // show.
  EXPECT_EQ(service_->Requests().size(), 2u * kCreates);
}

// When the answer to an add holds no ID, the adapter lists the zone to find the record it has just
// made, even though no marker was given.
TEST_F(CloudnsTest, CreateWithoutIDInTheAnswerLooksTheRecordUp) {
  fake_.add_returns_id = false;
  auto adapter = Adapter();
  auto created = adapter->CreateRecord(ctx_, kZone, Rec("", "home.example.com", "A", "192.0.2.1"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->id, service_->Records(kZone).at(0).id);

  // Success without an ID, and no such record afterwards.
  service_->Inject("POST", "/dns/add-record.json", Status("Success", "The record was added."));
  auto lost = adapter->CreateRecord(ctx_, kZone, Rec("", "www.example.com", "A", "192.0.2.5"));
  ASSERT_FALSE(lost);
  // The injected answer claims success but stores nothing, so the look-up finds no record. Without
  // an ID the record could not be updated or deleted later, so the create fails.
  ExpectError(lost.error(), "permanent_provider", "cloudns returned no record ID");
}

// The ID is trimmed before it is sent, and the TTL of 1000 goes up to the next accepted step,
// 1800.
TEST_F(CloudnsTest, UpdateAndDelete) {
  const std::string id = fake_.Seed("home", "192.0.2.1");
  auto adapter = Adapter();
  auto updated = adapter->UpdateRecord(
      ctx_, kZone, Rec(" " + id + " ", "home.example.com", "A", "192.0.2.7", 1000));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(*updated, Rec(id, "home.example.com", "A", "192.0.2.7", 1800));
  const auto modify = Calls("modify-record.json");
  ASSERT_EQ(modify.size(), 1u);
  EXPECT_EQ(modify[0].Form(), (platform::QueryValues{{"auth-id", {"1234"}},
                                                     {"auth-password", {"secret"}},
                                                     {"domain-name", {"example.com"}},
                                                     {"host", {"home"}},
                                                     {"record", {"192.0.2.7"}},
                                                     {"record-id", {id}},
                                                     {"ttl", {"1800"}}}));
  EXPECT_EQ(service_->FindRecord(kZone, id)->value, "192.0.2.7");

  auto missing_id =
      adapter->UpdateRecord(ctx_, kZone, Rec(" ", "home.example.com", "A", "192.0.2.7"));
  ASSERT_FALSE(missing_id);
  ExpectError(missing_id.error(), "validation", "cloudns DNS record ID is required");

  // A delete goes by ID alone; name, type and value may stay empty.
  ASSERT_TRUE(adapter->DeleteRecord(ctx_, kZone, Rec(id, "", "", "")));
  EXPECT_EQ(Calls("delete-record.json").back().FormValue("record-id"), id);
  EXPECT_TRUE(service_->Records(kZone).empty());

  // The record is gone: a second delete is not_found.
  auto again = adapter->DeleteRecord(ctx_, kZone, Rec(id, "", "", ""));
  ASSERT_FALSE(again);
  // The service's own description follows the adapter's message.
  ExpectError(again.error(), "not_found", "cloudns DNS record not found: Invalid record-id param.");

  auto blank = adapter->DeleteRecord(ctx_, kZone, Rec("", "", "", ""));
  ASSERT_FALSE(blank);
  ExpectError(blank.error(), "validation", "cloudns DNS record ID is required for deletion");
}

// Checks how HTTP codes and Failed descriptions map to error kinds. The answers are injected on
// the delete path, but each case passes through the adapter's reading of status, headers and body.
TEST_F(CloudnsTest, ErrorClassification) {
  struct Case {
    std::string name;
    FakeDnsService::Answer answer;
    std::string kind;
    std::string message;
  };
  FakeDnsService::Answer limited{.status = 429, .body = "slow down"};
  limited.headers.Set("Retry-After", "2");
  const std::vector<Case> cases = {
      {"401", {.status = 401, .body = "no"}, "permanent_provider", "cloudns authentication failed"},
      {"403", {.status = 403, .body = "no"}, "authorization", "cloudns access denied"},
      {"429", limited, "rate_limit", "cloudns rate limit exceeded"},
      {"404",
       {.status = 404, .body = "no"},
       "permanent_provider",
       "cloudns service returned HTTP 404"},
      {"502", {.status = 502, .body = "<html>"}, "temporary", "cloudns service returned HTTP 502"},
      {"bad login", Failed("Invalid authentication, incorrect auth-id or auth-password."),
       "permanent_provider",
       "cloudns authentication failed: Invalid authentication, incorrect auth-id or "
       "auth-password."},
      {"missing zone", Failed("Missing domain-name"), "not_found", "cloudns zone not found"},
      {"other", Failed("Invalid TTL. Choose from the list of the values we support."),
       "permanent_provider",
       "cloudns API error: Invalid TTL. Choose from the list of the values we support."},
      {"not JSON",
       {.status = 200, .body = "<html></html>"},
       "permanent_provider",
       "invalid cloudns API response"},
      {"wrong shape", FakeDnsService::Json(200, R"({"status":1})"), "permanent_provider",
       "invalid cloudns API response"},
  };
  auto adapter = Adapter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits_.clear();
    service_->ClearRequests();
    // Only a rate-limit answer is tried again, after the advised delay.
    const std::size_t attempts = c.answer.status == 429 ? kMaxAttempts : 1;
    // Exactly as many copies are queued as the adapter will use. One too many would be left over
    // and answer the next case's request.
    service_->Inject("POST", "/dns/delete-record.json", c.answer, static_cast<int>(attempts));
    // The ID need not exist, because the injected answer comes before the Delete handler.
    auto err = adapter->DeleteRecord(ctx_, kZone, Rec("1", "", "", ""));
    ASSERT_FALSE(err);
    EXPECT_EQ(apperror::KindOf(err.error()), c.kind);
    EXPECT_EQ(apperror::DetailOf(err.error())->cause, c.message);
    EXPECT_EQ(apperror::DetailOf(err.error())->upstream->service, "cloudns");
    EXPECT_EQ(Calls("delete-record.json").size(), attempts);
    // Waits fall between attempts, so there is one fewer than attempts and none after the last; a
    // case with a single attempt has none.
    EXPECT_EQ(waits_.size(), attempts - 1);
    // Retry-After says 2 seconds. The adapter may add up to one second but must not come back
    // earlier.
    for (auto delay : waits_) EXPECT_TRUE(delay >= 2s && delay <= 3s) << delay.count();
  }

  // A rate-limit answer followed by success is success.
  const std::string id = fake_.Seed("home", "192.0.2.1");
  // Only the first attempt gets this answer; the retry reaches the Delete handler, which removes
  // the seeded record.
  service_->Inject("POST", "/dns/delete-record.json", limited);
  EXPECT_TRUE(adapter->DeleteRecord(ctx_, kZone, Rec(id, "", "", "")));
}

// TTLs go up to the next accepted step, never down: 61 becomes 300 and 3601 becomes 21600, while
// an accepted value such as 604800 stays. Zero asks for the default of 3600.
TEST_F(CloudnsTest, EffectiveTTLRoundsUpToWhatTheServiceAccepts) {
  auto adapter = Adapter();
  const std::vector<std::pair<std::int64_t, std::int64_t>> mapped = {
      {0, 3600},    {1, 60},       {60, 60},        {61, 300},        {300, 300},
      {3600, 3600}, {3601, 21600}, {86401, 172800}, {604800, 604800}, {2592000, 2592000}};
  for (const auto& [ttl, want] : mapped) {
    auto got = adapter->EffectiveTTL(ttl);
    ASSERT_TRUE(got) << ttl;
    EXPECT_EQ(*got, want) << ttl;
  }
  // The nearest values outside the range on either side; 0 and 2592000 are still accepted above.
  for (std::int64_t ttl : {std::int64_t{-1}, std::int64_t{2592001}}) {
    auto got = adapter->EffectiveTTL(ttl);
    ASSERT_FALSE(got) << ttl;
    EXPECT_EQ(apperror::KindOf(got.error()), "validation");
  }
  // A TTL that cannot be mapped is refused before anything is sent.
  auto created =
      adapter->CreateRecord(ctx_, kZone, Rec("", "home.example.com", "A", "192.0.2.1", 2592001));
  ASSERT_FALSE(created);
  ExpectError(created.error(), "validation",
              "cloudns TTL 2592001 is outside what the service accepts (1 to 2592000 seconds)");
  EXPECT_TRUE(service_->Requests().empty());
}

// The prefix of the access ID chooses the authentication field and is not sent itself: "sub:77"
// posts sub-auth-id=77. Refuse also checks that the other two fields are absent.
TEST_F(CloudnsTest, SubUsersAuthenticateWithTheirOwnField) {
  struct Case {
    std::string access_id, field, value;
  };
  for (const Case& c : std::vector<Case>{{"1234", "auth-id", "1234"},
                                         {"sub:77", "sub-auth-id", "77"},
                                         {"subuser:bob", "sub-auth-user", "bob"}}) {
    SCOPED_TRACE(c.access_id);
    // Must be set before the request is made, since Refuse compares against these values.
    fake_.auth_field = c.field;
    fake_.auth_value = c.value;
    EXPECT_TRUE(Adapter(c.access_id)->TestConnection(ctx_));
  }
  const auto logins = Calls("login.json");
  ASSERT_EQ(logins.size(), 3u);
  // A login names no zone, so the form holds nothing but the credentials.
  EXPECT_EQ(logins[1].Form(),
            (platform::QueryValues{{"auth-password", {"secret"}}, {"sub-auth-id", {"77"}}}));

  // The wrong credentials: the login answers Failed.
  fake_.auth_field = "sub-auth-id";
  fake_.auth_value = "77";
  auto wrong = Adapter("sub:78")->TestConnection(ctx_);
  ASSERT_FALSE(wrong);
  EXPECT_NE(apperror::DetailOf(wrong.error())->cause.find("authentication failed"),
            std::string::npos);
}

// Bad settings are refused when the adapter is built, not at its first call. "sub:" and "subuser:
// " count as blank because nothing remains after the prefix.
TEST_F(CloudnsTest, ConstructionRefusesBlankCredentialsAndBadBase) {
  // A service of its own without any handlers, so the final check covers just the constructions
  // made here.
  auto client = std::make_shared<FakeDnsService>();
  for (auto [id, secret] : std::vector<std::pair<std::string, std::string>>{
           {"", "pw"}, {"1", " "}, {"sub:", "pw"}, {"subuser: ", "pw"}}) {
    auto adapter = CloudnsProvider::New(kBase, id, secret, client);
    ASSERT_FALSE(adapter) << id;
    EXPECT_EQ(adapter.error().Message(), "cloudns auth-id and auth-password must not be empty");
  }
  auto bad = CloudnsProvider::New("api.cloudns.test", "1", "pw", client);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(invalid ClouDNS API URL "api.cloudns.test")");
  // Construction sends nothing; credentials are first tried by a later call such as
  // TestConnection.
  EXPECT_TRUE(client->Requests().empty());
}

}  // namespace
}  // namespace brivel::provider::cloudns
