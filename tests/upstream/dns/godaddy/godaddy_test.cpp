/*
 * Runs GoDaddyProvider against an in-memory imitation of the REST API and checks three things:
 * what the caller gets back, which requests went out, and which records are left. The fixture
 * binds one handler to each route; a handler checks the key, then the zone if the path names one,
 * then reads or changes the store that the tests seed and read through Rows. The API writes whole
 * sets of one type and name, so an update or delete of a single value reads the set, writes it and
 * reads it again. Injected answers stand in for the handlers where a test needs a failure.
 */
#include "upstream/dns/godaddy/godaddy.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "platform/core/strings.hpp"
#include "support/fake_dns_service.hpp"
#include "upstream/kit/adapter_checks.hpp"

namespace brivel::provider::godaddy {
namespace {

using namespace std::chrono_literals;
using checks::ExpectError;
using checks::Rec;
using nlohmann::json;
using platform::Error;
using std::chrono::nanoseconds;
using testsupport::FakeDnsService;
using Request = FakeDnsService::Request;
using Stored = FakeDnsService::StoredRecord;

// The .test suffix is reserved for testing, so the base names no real host. The adapter is given
// service_ as its HTTP client, and its requests end there.
constexpr std::string_view kBase = "https://godaddy.test";
constexpr std::string_view kZone = "example.com";

// Members of extra are merged in last, so one called code or message replaces the argument of that
// name.
FakeDnsService::Answer Problem(int status, std::string code, std::string message,
                               json extra = json::object()) {
  json body = {{"code", std::move(code)}, {"message", std::move(message)}};
  body.update(extra);
  return FakeDnsService::Json(status, body.dump());
}

// GoDaddy's domains API as far as the adapter uses it. Records are kept in
// the fixture's store with their relative name ("@" for the apex). Every
// request is checked for the key/secret header, JSON headers and the exact
// members of its body; errors come back as GoDaddy shapes them
// ({"code", "message"}).
class GoDaddyTest : public checks::FakeServiceTest {
 protected:
  // The names in braces are what the handlers read back with r.Param, so renaming one here means
  // renaming it there too. The zone has to exist before a test seeds records into it.
  void SetUp() override {
    service_->AddZone(std::string(kZone));
    service_->On("GET", "/v1/domains", [this](const Request& r) { return Domains(r); });
    service_->On("GET", "/v1/domains/{zone}/records", [this](const Request& r) { return List(r); });
    // PATCH on the zone adds records and leaves the present ones alone, whereas PUT further down
    // replaces everything under one type and name.
    service_->On("PATCH", "/v1/domains/{zone}/records",
                 [this](const Request& r) { return Append(r); });
    service_->On("GET", "/v1/domains/{zone}/records/{type}/{name}",
                 [this](const Request& r) { return GetSet(r); });
    service_->On("PUT", "/v1/domains/{zone}/records/{type}/{name}",
                 [this](const Request& r) { return PutSet(r); });
    service_->On("DELETE", "/v1/domains/{zone}/records/{type}/{name}",
                 [this](const Request& r) { return DeleteSet(r); });
  }

  // Fills in only what the caller left unset: a wait that records retry delays for Waits, and the
  // fixture's clock. Pacing is off unless a test passes its own interval. Each call builds a new
  // adapter over the same service_, so stored records carry over from one adapter to the next.
  std::unique_ptr<GoDaddyProvider> NewProvider(Options options = {.request_interval = 0ns}) {
    if (!options.wait) options.wait = RecordingWait();
    if (!options.clock) options.clock = &adapter_clock_;
    auto provider = GoDaddyProvider::New(kBase, "key-1", "secret-1", service_, std::move(options));
    EXPECT_TRUE(provider) << provider.error().Message();
    return std::move(*provider);
  }

  // Writes to the store without a request, so a seeded record leaves no trace in Calls. The name
  // is relative, with "@" for the apex. Append and PutSet store through it as well, so values sent
  // by the adapter and seeded ones look alike afterwards.
  void Seed(std::string name, std::string type, std::string value, std::int64_t ttl) {
    Stored record;
    record.name = std::move(name);
    record.type = std::move(type);
    record.value = std::move(value);
    record.ttl = ttl;
    service_->AddRecord(kZone, std::move(record));
  }

 private:
  // Headers every request must carry; an unknown key is refused as the
  // service refuses it.
  static std::optional<FakeDnsService::Answer> Refused(const Request& r) {
    EXPECT_EQ(r.headers.Get("Accept"), "application/json");
    // A request without a body must not announce a content type.
    EXPECT_EQ(r.headers.Get("Content-Type"), r.body.empty() ? "" : "application/json");
    // Only the listing of domains may carry a query; the other routes take all they need from the
    // path and the body.
    EXPECT_TRUE(r.query.empty() || r.path == "/v1/domains") << r.url;
    // A wrong key is answered with 401 instead of failing the test here, because one test builds
    // an adapter with key-2 and expects that answer to reach the caller as an error.
    if (r.headers.Get("Authorization") != "sso-key key-1:secret-1") {
      return Problem(401, "UNABLE_TO_AUTHENTICATE",
                     "Unauthorized : Could not authenticate API key/secret");
    }
    return std::nullopt;
  }

  // An empty result means the zone exists and the handler may go on. It is asked after Refused, so
  // a wrong key gets 401 even when the zone is unknown too.
  std::optional<FakeDnsService::Answer> ZoneMissing(const Request& r) const {
    if (service_->ZoneByName(r.Param("zone"))) return std::nullopt;
    return Problem(404, "NOT_FOUND", "Domain " + r.Param("zone") + " not found");
  }

  // The store's value is called data on the wire. The TTL goes out as stored, so a seeded 0
  // reaches the adapter as 0.
  static json Listed(const Stored& r) {
    return {{"data", r.value}, {"name", r.name}, {"ttl", r.ttl}, {"type", r.type}};
  }

  // The type must match exactly, the name only without regard to ASCII case: a request for
  // AAAA/home also finds a record stored as "Home". The result holds copies, so a caller can
  // remove records from the store while walking through it.
  std::vector<Stored> InSet(const Request& r) const {
    std::vector<Stored> set;
    for (const Stored& s : service_->Records(r.Param("zone"))) {
      if (s.type == r.Param("type") && platform::EqualFoldAscii(s.name, r.Param("name"))) {
        set.push_back(s);
      }
    }
    return set;
  }

  platform::Result<FakeDnsService::Answer> Domains(const Request& r) {
    if (auto refused = Refused(r)) return *refused;
    // The whole query is compared, so limit=1 must be present with nothing beside it. The limit is
    // not applied to the list built below.
    EXPECT_EQ(r.query, (platform::QueryValues{{"limit", {"1"}}}));
    json list = json::array();
    for (const auto& zone : service_->Zones()) {
      list.push_back({{"domain", zone.name}, {"domainId", 1}, {"status", "ACTIVE"}});
    }
    return FakeDnsService::Json(200, list.dump());
  }

  // Answers with the full zone in one array, whatever the record types; there is no paging for the
  // adapter to follow.
  platform::Result<FakeDnsService::Answer> List(const Request& r) {
    if (auto refused = Refused(r)) return *refused;
    if (auto missing = ZoneMissing(r)) return *missing;
    json list = json::array();
    for (const Stored& s : service_->Records(r.Param("zone"))) list.push_back(Listed(s));
    return FakeDnsService::Json(200, list.dump());
  }

  // All items are checked in a first loop and stored in a second, so a refused request changes
  // nothing. If the second of two items had a TTL of 60, the first would not be stored either.
  platform::Result<FakeDnsService::Answer> Append(const Request& r) {
    if (auto refused = Refused(r)) return *refused;
    if (auto missing = ZoneMissing(r)) return *missing;
    const json items = json::parse(r.body);
    EXPECT_TRUE(items.is_array());
    for (const json& item : items) {
      std::set<std::string> keys;
      for (const auto& [key, value] : item.items()) keys.insert(key);
      // Comparing the whole set of keys catches an extra member as well as a missing one.
      EXPECT_EQ(keys, (std::set<std::string>{"data", "name", "ttl", "type"}));
      // 599 is refused and 600 accepted, so the adapter must raise a low TTL before it sends the
      // record.
      if (item["ttl"].get<std::int64_t>() < 600) {
        return Problem(422, "INVALID_BODY", "Request body doesn't fulfill schema");
      }
      // Type, name and value make a duplicate; the TTL does not count. Sending a stored value
      // again with another TTL is therefore refused, not taken as a change.
      for (const Stored& s : service_->Records(r.Param("zone"))) {
        if (s.type == item["type"] && s.name == item["name"] && s.value == item["data"]) {
          return Problem(422, "DUPLICATE_RECORD",
                         "Another record with the same attributes already exists");
        }
      }
    }
    for (const json& item : items) {
      Seed(item["name"], item["type"], item["data"], item["ttl"]);
    }
    return FakeDnsService::Answer{.status = 200};
  }

  // A set without records is a 200 with an empty array, not a 404. The adapter has to work out
  // from the list that a record is absent, which is why that error reads "DNS record not found"
  // and not "resource not found".
  platform::Result<FakeDnsService::Answer> GetSet(const Request& r) {
    if (auto refused = Refused(r)) return *refused;
    if (auto missing = ZoneMissing(r)) return *missing;
    json list = json::array();
    for (const Stored& s : InSet(r)) list.push_back(Listed(s));
    return FakeDnsService::Json(200, list.dump());
  }

  // Replaces the set named in the path: any value missing from the body is gone afterwards. Name
  // and type come from the path alone, so an item cannot land in another set.
  platform::Result<FakeDnsService::Answer> PutSet(const Request& r) {
    if (auto refused = Refused(r)) return *refused;
    if (auto missing = ZoneMissing(r)) return *missing;
    const json items = json::parse(r.body);
    // An empty list is refused, so the last value of a set cannot be removed with PUT; that takes
    // a DELETE.
    if (!items.is_array() || items.empty()) {
      return Problem(422, "INVALID_BODY", "Request body doesn't fulfill schema");
    }
    for (const json& item : items) {
      std::set<std::string> keys;
      for (const auto& [key, value] : item.items()) keys.insert(key);
      // Items of a set carry only their data and TTL.
      EXPECT_EQ(keys, (std::set<std::string>{"data", "ttl"}));
    }
    // The old records must go before the new ones are stored. In the other order InSet would match
    // the new ones as well and they would be removed at once.
    for (const Stored& s : InSet(r)) service_->RemoveRecord(r.Param("zone"), s.id);
    for (const json& item : items)
      Seed(r.Param("name"), r.Param("type"), item["data"], item["ttl"]);
    // Called after the store holds the new set and before the answer is returned, so the adapter's
    // next GET already sees what the hook changed.
    if (after_put_) after_put_();
    return FakeDnsService::Answer{.status = 200};
  }

  // Removes every value of the set, so the adapter may use it only when no other value is left. An
  // empty set gives 404 here, unlike GetSet.
  platform::Result<FakeDnsService::Answer> DeleteSet(const Request& r) {
    if (auto refused = Refused(r)) return *refused;
    if (auto missing = ZoneMissing(r)) return *missing;
    const auto set = InSet(r);
    if (set.empty()) return Problem(404, "NOT_FOUND", "No records found");
    for (const Stored& s : set) service_->RemoveRecord(r.Param("zone"), s.id);
    return FakeDnsService::Answer{.status = 204};
  }

 protected:
  // Runs after a PUT of a set was stored: another writer's change.
  std::function<void()> after_put_;
};

TEST_F(GoDaddyTest, ListsRelativeNamesAsFullNamesWithValueIDs) {
  Seed("@", "A", "203.0.113.1", 600);
  Seed("home", "A", "203.0.113.5", 3600);
  // A stored TTL of 0 is listed as 600, the same floor that EffectiveTTL applies.
  Seed("home", "A", "198.51.100.7", 0);
  // The ID lower-cases the name, giving "AAAA/home/...", while the returned name keeps its
  // spelling, "Home.example.com".
  Seed("Home", "AAAA", "2001:db8::1", 1800);
  Seed("_dmarc", "TXT", "v=DMARC1; p=none", 600);

  // Blanks, capitals and the trailing dot of the zone name must be gone before the path is built,
  // as the call checked at the end shows.
  auto records = NewProvider()->ListRecords(ctx_, " Example.COM. ");
  ASSERT_TRUE(records) << records.error().Message();
  EXPECT_EQ(
      *records,
      (std::vector<Record>{
          Rec("A/@/203.0.113.1", "example.com", "A", "203.0.113.1", 600),
          Rec("A/home/203.0.113.5", "home.example.com", "A", "203.0.113.5", 3600),
          Rec("A/home/198.51.100.7", "home.example.com", "A", "198.51.100.7", 600),
          Rec("AAAA/home/2001:db8::1", "Home.example.com", "AAAA", "2001:db8::1", 1800),
          Rec("TXT/_dmarc/v=DMARC1; p=none", "_dmarc.example.com", "TXT", "v=DMARC1; p=none", 600),
      }));
  EXPECT_EQ(Calls(), std::vector<std::string>{"GET /v1/domains/example.com/records"});
}

TEST_F(GoDaddyTest, ListingFailures) {
  auto provider = NewProvider();
  // An empty zone lists nothing.
  auto empty = provider->ListRecords(ctx_, kZone);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  // Nothing is left of this name once the blanks and the dot are stripped. That is the caller's
  // mistake, so the kind is validation and not a provider error.
  auto no_zone = provider->ListRecords(ctx_, " . ");
  ASSERT_FALSE(no_zone);
  ExpectError(no_zone.error(), apperror::kValidation, "godaddy zone name is required");

  auto unknown = provider->ListRecords(ctx_, "example.org");
  ASSERT_FALSE(unknown);
  ExpectError(unknown.error(), apperror::kNotFound, "godaddy resource not found");

  // A single entry with empty data fails the whole listing; it is not quietly left out.
  service_->Inject("GET", "/v1/domains/{zone}/records",
                   FakeDnsService::Json(200, R"([{"data":"","name":"x","ttl":600,"type":"A"}])"));
  auto invalid = provider->ListRecords(ctx_, kZone);
  ASSERT_FALSE(invalid);
  ExpectError(invalid.error(), apperror::kPermanentProvider,
              "godaddy returned an invalid DNS record");

  // Valid JSON of the wrong shape has its own message, different from the one for a bad record
  // inside a proper array.
  service_->Inject("GET", "/v1/domains/{zone}/records",
                   FakeDnsService::Json(200, R"({"records":[]})"));
  auto not_list = provider->ListRecords(ctx_, kZone);
  ASSERT_FALSE(not_list);
  ExpectError(not_list.error(), apperror::kPermanentProvider, "invalid godaddy API response");
}

TEST_F(GoDaddyTest, CreateAppendsOneValueAndKeepsTheOthersOfTheSet) {
  Seed("home", "A", "198.51.100.7", 3600);  // not this system's

  // The value is trimmed and a TTL of 0 becomes 600. The marker m-1 comes back in the result
  // although the request body below has no member for it, so it is not kept by the service.
  auto created = NewProvider()->CreateRecord(
      ctx_, kZone, Rec("", "home.example.com", "A", " 203.0.113.5 ", 0, "m-1"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created,
            Rec("A/home/203.0.113.5", "home.example.com", "A", "203.0.113.5", 600, "m-1"));

  // PATCH only adds, so a create is one request and needs no reading of the set first.
  EXPECT_EQ(Calls(), std::vector<std::string>{"PATCH /v1/domains/example.com/records"});
  EXPECT_EQ(Bodies("PATCH").at(0),
            json::parse(R"([{"data":"203.0.113.5","name":"home","ttl":600,"type":"A"}])"));
  EXPECT_EQ(Rows(kZone),
            (std::vector<std::string>{"A home 198.51.100.7 3600", "A home 203.0.113.5 600"}));

  // The apex is the relative name "@"; its ID round-trips through delete.
  auto apex =
      NewProvider()->CreateRecord(ctx_, kZone, Rec("", "Example.com", "AAAA", "2001:db8::5", 7200));
  ASSERT_TRUE(apex) << apex.error().Message();
  EXPECT_EQ(apex->id, "AAAA/@/2001:db8::5");
  // This is the only AAAA value at the apex, so its set disappears while both A values of home
  // stay.
  ASSERT_TRUE(NewProvider()->DeleteRecord(ctx_, kZone, *apex));
  EXPECT_EQ(Rows(kZone),
            (std::vector<std::string>{"A home 198.51.100.7 3600", "A home 203.0.113.5 600"}));
}

TEST_F(GoDaddyTest, UpdateChangesExactlyOneValueOfTheSet) {
  Seed("home", "A", "198.51.100.7", 3600);  // not this system's
  Seed("home", "A", "203.0.113.5", 600);
  Seed("home", "AAAA", "2001:db8::1", 600);
  Seed("www", "A", "203.0.113.5", 600);

  auto updated = NewProvider()->UpdateRecord(
      ctx_, kZone, Rec("A/home/203.0.113.5", "home.example.com", "A", "203.0.113.9", 900));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(*updated, Rec("A/home/203.0.113.9", "home.example.com", "A", "203.0.113.9", 900));

  // The first GET supplies the values to keep, the PUT writes the new set, and the second GET
  // shows whether the set is still what was written.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET /v1/domains/example.com/records/A/home",
                                               "PUT /v1/domains/example.com/records/A/home",
                                               "GET /v1/domains/example.com/records/A/home"}));
  EXPECT_EQ(
      Bodies("PUT").at(0),
      json::parse(R"([{"data":"198.51.100.7","ttl":3600},{"data":"203.0.113.9","ttl":900}])"));
  // The expected rows read "type name value ttl" and are sorted, not in order of storing, so
  // removing and storing a set again does not upset the comparison.
  EXPECT_EQ(Rows(kZone),
            (std::vector<std::string>{"A home 198.51.100.7 3600", "A home 203.0.113.9 900",
                                      "A www 203.0.113.5 600", "AAAA home 2001:db8::1 600"}));

  // Repeated after a lost answer: the new value is already there, nothing is written.
  service_->ClearRequests();
  auto again = NewProvider()->UpdateRecord(
      ctx_, kZone, Rec("A/home/203.0.113.5", "home.example.com", "A", "203.0.113.9", 900));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Calls(), std::vector<std::string>{"GET /v1/domains/example.com/records/A/home"});

  // A TTL change keeps the ID and rewrites only that value's TTL.
  auto ttl = NewProvider()->UpdateRecord(
      ctx_, kZone, Rec("A/home/203.0.113.9", "home.example.com", "A", "203.0.113.9", 60));
  ASSERT_TRUE(ttl) << ttl.error().Message();
  EXPECT_EQ(ttl->id, "A/home/203.0.113.9");
  // The 60 asked for is raised to 600. The TTL is no part of the ID, so the ID above is unchanged.
  EXPECT_EQ(ttl->ttl, 600);
  EXPECT_EQ(Rows(kZone),
            (std::vector<std::string>{"A home 198.51.100.7 3600", "A home 203.0.113.9 600",
                                      "A www 203.0.113.5 600", "AAAA home 2001:db8::1 600"}));
}

TEST_F(GoDaddyTest, UpdateToAnotherNameMovesOnlyThatValue) {
  Seed("home", "A", "198.51.100.7", 3600);
  Seed("home", "A", "203.0.113.5", 600);

  auto updated = NewProvider()->UpdateRecord(
      ctx_, kZone, Rec("A/home/203.0.113.5", "office.example.com", "A", "203.0.113.5", 600));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->id, "A/office/203.0.113.5");
  EXPECT_EQ(Rows(kZone),
            (std::vector<std::string>{"A home 198.51.100.7 3600", "A office 203.0.113.5 600"}));
}

TEST_F(GoDaddyTest, UpdateOfAnAbsentRecordWritesNothing) {
  Seed("home", "A", "198.51.100.7", 3600);
  auto updated = NewProvider()->UpdateRecord(
      ctx_, kZone, Rec("A/home/203.0.113.5", "home.example.com", "A", "203.0.113.9", 600));
  ASSERT_FALSE(updated);
  ExpectError(updated.error(), apperror::kNotFound, "godaddy DNS record not found");
  EXPECT_EQ(Calls(), std::vector<std::string>{"GET /v1/domains/example.com/records/A/home"});
  EXPECT_EQ(Rows(kZone), std::vector<std::string>{"A home 198.51.100.7 3600"});
}

TEST_F(GoDaddyTest, DeleteDropsOneValueAndDeletesTheSetOnlyWhenNothingElseIsLeft) {
  Seed("home", "A", "198.51.100.7", 3600);
  Seed("home", "A", "203.0.113.5", 600);
  Seed("home", "AAAA", "2001:db8::1", 600);
  auto provider = NewProvider();

  ASSERT_TRUE(provider->DeleteRecord(
      ctx_, kZone, Rec("A/home/203.0.113.5", "home.example.com", "A", "203.0.113.5")));
  EXPECT_EQ(Bodies("PUT").at(0), json::parse(R"([{"data":"198.51.100.7","ttl":3600}])"));
  EXPECT_EQ(Rows(kZone),
            (std::vector<std::string>{"A home 198.51.100.7 3600", "AAAA home 2001:db8::1 600"}));

  service_->ClearRequests();
  // A delete needs nothing but the ID. The value in it is matched without regard to case, so
  // 2001:DB8::1 finds the stored 2001:db8::1. As the last value of its set, it goes by DELETE.
  ASSERT_TRUE(provider->DeleteRecord(ctx_, kZone, Rec("AAAA/home/2001:DB8::1", "", "", "")));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET /v1/domains/example.com/records/AAAA/home",
                                               "DELETE /v1/domains/example.com/records/AAAA/home",
                                               "GET /v1/domains/example.com/records/AAAA/home"}));
  EXPECT_EQ(Rows(kZone), std::vector<std::string>{"A home 198.51.100.7 3600"});

  // Already gone: not_found, and nothing is written.
  service_->ClearRequests();
  // The set A/home still exists with another value, so not_found here is about the value and not
  // about the set.
  auto absent = provider->DeleteRecord(ctx_, kZone, Rec("A/home/203.0.113.5", "", "", ""));
  ASSERT_FALSE(absent);
  ExpectError(absent.error(), apperror::kNotFound, "godaddy DNS record not found");
  EXPECT_EQ(Calls(), std::vector<std::string>{"GET /v1/domains/example.com/records/A/home"});
  EXPECT_EQ(Rows(kZone), std::vector<std::string>{"A home 198.51.100.7 3600"});
}

TEST_F(GoDaddyTest, ASetChangedByAnotherWriterIsAConflict) {
  Seed("home", "A", "198.51.100.7", 3600);
  Seed("home", "A", "203.0.113.5", 600);
  // The other writer's value arrives between the PUT and the second GET. The adapter wrote two
  // values and reads back three.
  after_put_ = [this] { Seed("home", "A", "192.0.2.44", 600); };

  // The PUT itself is accepted with 200; only the second GET reveals the conflict.
  auto updated = NewProvider()->UpdateRecord(
      ctx_, kZone, Rec("A/home/203.0.113.5", "home.example.com", "A", "203.0.113.9", 600));
  ASSERT_FALSE(updated);
  ExpectError(updated.error(), apperror::kConflict,
              "godaddy A record set of home changed while it was being written");
}

TEST_F(GoDaddyTest, MutationsRefusedBeforeAnythingIsSent) {
  auto provider = NewProvider();
  // op picks the method to call, and cause is the full message expected from it.
  struct Case {
    std::string op;
    Record record;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"create", Rec("", " ", "A", "203.0.113.5"), "godaddy DNS record name and value are invalid"},
      {"create", Rec("", "home.example.com", "TXT", "x"),
       "godaddy only supports A and AAAA mutations"},
      {"create", Rec("", "home.example.com", "A", "203.0.113.5", -1),
       "godaddy DNS record TTL -1 is invalid"},
      {"update", Rec(" ", "home.example.com", "A", "203.0.113.5"),
       "godaddy DNS record ID is required"},
      {"update", Rec("A/home", "home.example.com", "A", "203.0.113.5"),
       R"(godaddy DNS record ID "A/home" is malformed)"},
      {"update", Rec("TXT/home/x", "home.example.com", "A", "203.0.113.5"),
       "godaddy only supports A and AAAA mutations"},
      {"delete", Rec("", "home.example.com", "A", "203.0.113.5"),
       "godaddy DNS record ID is required for deletion"},
      {"delete", Rec("A//203.0.113.5", "", "", ""),
       R"(godaddy DNS record ID "A//203.0.113.5" is malformed)"},
      {"delete", Rec("MX/@/mail.example.com", "", "", ""),
       "godaddy only supports A and AAAA deletions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.record.id);
    // The three methods are reduced to one optional error, so a single check serves every case.
    std::optional<Error> err;
    if (c.op == "create") {
      if (auto r = provider->CreateRecord(ctx_, kZone, c.record); !r) err = r.error();
    } else if (c.op == "update") {
      if (auto r = provider->UpdateRecord(ctx_, kZone, c.record); !r) err = r.error();
    } else if (auto r = provider->DeleteRecord(ctx_, kZone, c.record); !r) {
      err = r.error();
    }
    ASSERT_TRUE(err);
    ExpectError(*err, apperror::kValidation, c.cause);
  }
  // Looked at once after the loop: if any case had sent a request, it would show up here.
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(GoDaddyTest, EffectiveTTLIsAtLeastTheServiceMinimum) {
  auto provider = NewProvider();
  // Each pair is the TTL asked for and the TTL in effect. Everything below 600 is raised, 0
  // included, and 601 is kept as it is.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 600}, {1, 600}, {300, 600}, {599, 600}, {600, 600}, {601, 601}, {86400, 86400}};
  for (const auto& [requested, effective] : cases) {
    auto ttl = provider->EffectiveTTL(requested);
    ASSERT_TRUE(ttl) << requested;
    EXPECT_EQ(*ttl, effective) << requested;
  }
  // A negative TTL is refused, not raised to the minimum.
  auto negative = provider->EffectiveTTL(-5);
  ASSERT_FALSE(negative);
  EXPECT_TRUE(apperror::IsKind(negative.error(), apperror::kValidation));
}

TEST_F(GoDaddyTest, ErrorAnswersAreClassifiedByStatus) {
  // The status decides the kind, so a 500 with HTML and a 503 without a body are both temporary.
  // Within 403 the code matters: ACCESS_DENIED adds the hint about the account, FORBIDDEN does
  // not. A 409 counts as a permanent provider error, not as the conflict kind used for changed
  // sets.
  const std::vector<checks::StatusCase> cases = {
      {401, R"({"code":"UNABLE_TO_AUTHENTICATE","message":"Unauthorized"})",
       apperror::kPermanentProvider, "godaddy authentication failed"},
      {403, R"({"code":"ACCESS_DENIED","message":"Authenticated user is not allowed access"})",
       apperror::kAuthorization,
       "godaddy access denied (this GoDaddy account is not allowed API access)"},
      {403, R"({"code":"FORBIDDEN","message":"no"})", apperror::kAuthorization,
       "godaddy access denied"},
      {404, R"({"code":"NOT_FOUND","message":"Domain not found"})", apperror::kNotFound,
       "godaddy resource not found"},
      {409, R"({"code":"CONFLICT","message":"busy"})", apperror::kPermanentProvider,
       "godaddy service returned HTTP 409"},
      {422, R"({"code":"INVALID_BODY","message":"bad"})", apperror::kPermanentProvider,
       "godaddy service returned HTTP 422"},
      {429, R"({"code":"TOO_MANY_REQUESTS","message":"slow down"})", apperror::kRateLimit,
       "godaddy rate limit exceeded"},
      {500, "<html>oops</html>", apperror::kTemporary, "godaddy service returned HTTP 500"},
      {503, "", apperror::kTemporary, "godaddy service returned HTTP 503"},
  };
  auto provider = NewProvider();
  ExpectStatusCases("/v1/{rest...}", "godaddy", cases,
                    [&] { return provider->TestConnection(ctx_); });
  // Even the 429 caused no wait, because its answer does not say when to try again.
  EXPECT_TRUE(Waits().empty());
  // The connection test itself: one cheap listing of domains.
  service_->ClearRequests();
  ASSERT_TRUE(provider->TestConnection(ctx_));
  EXPECT_EQ(Calls(), std::vector<std::string>{"GET /v1/domains"});

  // Built by hand because NewProvider always uses key-1. Construction does not check the key with
  // the service, so the error appears only with the first request.
  auto wrong_key = GoDaddyProvider::New(kBase, "key-2", "secret-1", service_,
                                        {.request_interval = 0ns, .clock = &adapter_clock_});
  ASSERT_TRUE(wrong_key);
  auto refused = (*wrong_key)->TestConnection(ctx_);
  ASSERT_FALSE(refused);
  ExpectError(refused.error(), apperror::kPermanentProvider, "godaddy authentication failed");
}

TEST_F(GoDaddyTest, RateLimitAnswersThatSayWhenAreRetriedWithinTheCap) {
  // times is how many 429 answers are injected before the normal handler takes over; requests
  // counts the first attempt too.
  struct Case {
    std::string name;
    std::string retry_after;  // header
    std::string body;
    int times;
    std::size_t requests;  // sent in all
    bool ok;
    nanoseconds min_wait;
  };
  const std::string advice = R"({"code":"TOO_MANY_REQUESTS","message":"x","retryAfterSec":2})";
  const std::string too_long = R"({"code":"TOO_MANY_REQUESTS","message":"x","retryAfterSec":120})";
  // With "header", two refusals cost two waits and the third request succeeds. With "every
  // attempt", five refusals are ready but the adapter stops after three requests. Advice of 120
  // seconds is over the cap, so that case fails after one request without waiting.
  const std::vector<Case> cases = {
      {"body member", {}, advice, 1, 2, true, 2s},
      {"header", "1", "{}", 2, 3, true, 1s},
      {"beyond the cap", {}, too_long, 1, 1, false, 0s},
      {"without advice", {}, "{}", 1, 1, false, 0s},
      {"every attempt", {}, advice, 5, 3, false, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and waits are counted for each case, so nothing from the case before may remain.
    Restart();
    FakeDnsService::Answer answer = FakeDnsService::Json(429, c.body);
    if (!c.retry_after.empty()) answer.headers.Set("Retry-After", c.retry_after);
    service_->Inject("GET", "/v1/domains/{zone}/records", answer, c.times);
    auto records = NewProvider()->ListRecords(ctx_, kZone);
    EXPECT_EQ(records.has_value(), c.ok);
    if (!records) ExpectError(records.error(), apperror::kRateLimit, "godaddy rate limit exceeded");
    EXPECT_EQ(service_->Requests().size(), c.requests);
    // A wait falls between two attempts, so there is one fewer than there are requests: three
    // requests, two waits.
    EXPECT_EQ(Waits().size(), c.requests - 1);
    ExpectWaitsFrom(c.min_wait);
  }
}

TEST_F(GoDaddyTest, RequestsOfOneAdapterArePaced) {
  auto provider = NewProvider({.request_interval = 100ms});
  // Measured on the real clock. The second listing must start at least 100ms after the first, and
  // there is no upper bound, so a slow machine cannot fail the test.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(provider->ListRecords(ctx_, kZone));
  ASSERT_TRUE(provider->ListRecords(ctx_, kZone));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(GoDaddyConstruction, RefusesBlankCredentialsAndBadBases) {
  auto client = std::make_shared<FakeDnsService>();
  // A key of blanks counts as empty.
  auto blank = GoDaddyProvider::New(kBase, " ", "secret", client);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "godaddy key and secret must not be empty");
  auto no_secret = GoDaddyProvider::New(kBase, "key", "", client);
  ASSERT_FALSE(no_secret);
  // The address has no scheme, and the error quotes it as given.
  auto bad = GoDaddyProvider::New("api.godaddy", "key", "secret", client);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(invalid GoDaddy API URL "api.godaddy")");
  // The adapter receives a pointer to this clock, so the clock is declared first and is destroyed
  // after the adapter.
  platform::FakeClock clock(std::chrono::system_clock::now());
  auto provider = GoDaddyProvider::New(kBase, "key", "secret", client, {.clock = &clock});
  ASSERT_TRUE(provider);
  // Callers learn from this that a marker given to CreateRecord cannot be found again in a
  // listing.
  EXPECT_FALSE((*provider)->KeepsMarkers());
}

}  // namespace
}  // namespace brivel::provider::godaddy
