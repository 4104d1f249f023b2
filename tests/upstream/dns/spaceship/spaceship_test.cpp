/*
 * Runs the Spaceship adapter against an in-memory imitation of the service's API and checks both
 * what it returns and what it sends. The fixture registers handlers for the domain list and for
 * listing, saving and deleting records; they work on the store in service_, which tests fill with
 * Seed or SeedData before calling the adapter. Afterwards a test reads the request log, the
 * request bodies or the rows left in the store. Injected answers take the place of the handlers
 * where a test needs a failure or a malformed page. Waits for a retry go to a recorder, so those
 * tests assert on them without sleeping.
 */
#include "upstream/dns/spaceship/spaceship.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "platform/core/strings.hpp"
#include "support/fake_dns_service.hpp"
#include "upstream/kit/adapter_checks.hpp"

namespace brivel::provider::spaceship {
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

// The base carries the path prefix, so the handlers in SetUp have to be registered under /api/v1
// as well.
constexpr std::string_view kBase = "https://spaceship.test/api/v1";
constexpr std::string_view kZone = "example.com";

FakeDnsService::Answer Problem(int status, std::string detail) {
  return FakeDnsService::Json(status, json{{"detail", std::move(detail)}}.dump());
}

// Comparing the whole set of names makes an extra member in a request body fail just as a missing
// one does.
std::set<std::string> Keys(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Spaceship's DNS API as far as the adapter uses it. Records live in the
// fixture's store with their relative name ("@" for the apex); the store's
// comment field holds the record's group ("custom" when empty). Each type
// lists its data in members of its own: the store's value is the `address`
// of an A or AAAA record and, for any other type, the JSON object of its data
// members (SeedData), listed as they are. Every request
// is checked for the key and secret headers, JSON headers and the exact
// members of its body; errors are problem answers with a `detail`.
class SpaceshipTest : public checks::FakeServiceTest {
 protected:
  // The zone must exist before records are seeded into it. The handlers capture this and read
  // service_ at the time of the request, so records added later in a test are visible to them.
  void SetUp() override {
    service_->AddZone(std::string(kZone));
    service_->On("GET", "/api/v1/domains", [this](const Request& r) { return Domains(r); });
    service_->On("GET", "/api/v1/dns/records/{zone}", [this](const Request& r) { return List(r); });
    service_->On("PUT", "/api/v1/dns/records/{zone}", [this](const Request& r) { return Save(r); });
    service_->On("DELETE", "/api/v1/dns/records/{zone}",
                 [this](const Request& r) { return Delete(r); });
  }

  // Pacing is off by default so that tests run without delay. Passing options replaces that
  // default as a whole, but a wait function or clock left unset is still filled in here, which
  // keeps retries off the real clock.
  std::unique_ptr<SpaceshipProvider> NewProvider(Options options = {.request_interval = 0ns}) {
    if (!options.wait) options.wait = RecordingWait();
    if (!options.clock) options.clock = &adapter_clock_;
    auto provider =
        SpaceshipProvider::New(kBase, "key-1", "secret-1", service_, std::move(options));
    EXPECT_TRUE(provider) << provider.error().Message();
    return std::move(*provider);
  }

  // Puts a record straight into the store without a request, so it does not show up in the log.
  // Save uses it as well for new records, and those get an empty group, which List reports as
  // "custom".
  void Seed(std::string name, std::string type, std::string value, std::int64_t ttl,
            std::string group = {}) {
    Stored record;
    record.name = std::move(name);
    record.type = std::move(type);
    record.value = std::move(value);
    record.ttl = ttl;
    record.comment = std::move(group);  // the record's group
    service_->AddRecord(kZone, std::move(record));
  }

  // A record of a type other than A or AAAA, with its data members.
  void SeedData(std::string name, std::string type, const json& members, std::int64_t ttl = 3600,
                std::string group = {}) {
    // The members are stored as JSON text because the store has one value per record; List parses
    // the text again and spreads the members over the item.
    Seed(std::move(name), std::move(type), members.dump(), ttl, std::move(group));
  }

 private:
  // Returns an answer only when the request is to be turned away; nullopt lets the handler go on.
  // The handlers call it first, so a wrong key gives 401 even for a zone that does not exist.
  static std::optional<FakeDnsService::Answer> Refused(const Request& r) {
    EXPECT_EQ(r.headers.Get("Accept"), "application/json");
    // A request without a body must not announce a content type, so GET requests are expected to
    // leave the header out.
    EXPECT_EQ(r.headers.Get("Content-Type"), r.body.empty() ? "" : "application/json");
    if (r.headers.Get("X-API-Key") != "key-1" || r.headers.Get("X-API-Secret") != "secret-1") {
      return Problem(401, "Invalid API key or secret");
    }
    return std::nullopt;
  }

  // Has the same shape as Refused: nullopt means the zone exists. The 404 text becomes the tail of
  // the adapter's not-found message, as ListingFailures checks.
  std::optional<FakeDnsService::Answer> ZoneMissing(const Request& r) const {
    if (service_->ZoneByName(r.Param("zone"))) return std::nullopt;
    return Problem(404, "Domain not found");
  }

  platform::Result<FakeDnsService::Answer> Domains(const Request& r) {
    if (auto refused = Refused(r)) return *refused;
    // The connection test needs just one domain to prove that the credentials work, so any other
    // page size or offset is an error.
    EXPECT_EQ(r.query, (platform::QueryValues{{"take", {"1"}}, {"skip", {"0"}}}));
    const auto zones = service_->Zones();
    json items = json::array();
    // At most one item goes out, matching take=1, while total still counts every zone in the
    // store.
    if (!zones.empty()) items.push_back({{"name", zones[0].name}, {"unicodeName", zones[0].name}});
    return FakeDnsService::Json(200, json{{"items", items}, {"total", zones.size()}}.dump());
  }

  platform::Result<FakeDnsService::Answer> List(const Request& r) {
    if (auto refused = Refused(r)) return *refused;
    if (auto missing = ZoneMissing(r)) return *missing;
    // Exactly two parameters are allowed. Together with the lines below this catches both a
    // changed page size and an added filter.
    EXPECT_EQ(r.query.size(), 2u) << r.url;
    EXPECT_EQ(r.Query("take"), "500");
    const std::size_t skip = std::stoul(r.Query("skip"));
    const auto records = service_->Records(r.Param("zone"));
    json items = json::array();
    // Serves records skip to skip + 499 and stops at the end of the store. With 1001 records,
    // skip=1000 gives a page of one item, and a skip beyond the end gives an empty page.
    for (std::size_t i = skip; i < records.size() && i < skip + 500; ++i) {
      const Stored& s = records[i];
      // The group is an object with a type of its own, not a plain string; the adapter uses it to
      // tell ordinary records from those the registrar manages.
      json item = {{"type", s.type},
                   {"name", s.name},
                   {"ttl", s.ttl},
                   {"group", {{"type", s.comment.empty() ? "custom" : s.comment}}}};
      if (s.type == "A" || s.type == "AAAA") {
        item["address"] = s.value;
      } else {
        // The members land beside type, name and ttl at the top level of the item, not in a nested
        // object.
        item.update(json::parse(s.value));
      }
      items.push_back(std::move(item));
    }
    return FakeDnsService::Json(200, json{{"items", items}, {"total", records.size()}}.dump());
  }

  // Saving works as an upsert keyed by type, name and address. A match gets the new TTL only;
  // anything else is added next to what is there, so saving a changed address leaves the old
  // record in place.
  platform::Result<FakeDnsService::Answer> Save(const Request& r) {
    if (auto refused = Refused(r)) return *refused;
    if (auto missing = ZoneMissing(r)) return *missing;
    const json body = json::parse(r.body);
    EXPECT_EQ(Keys(body), (std::set<std::string>{"force", "items"}));
    // Forcing would let the service delete records that conflict with the
    // new one, records this system does not own.
    EXPECT_EQ(body["force"], false);
    for (const json& item : body["items"]) {
      // A group is not among the accepted members, so the adapter must not send back what it saw
      // in a listing.
      EXPECT_EQ(Keys(item), (std::set<std::string>{"type", "address", "name", "ttl"}));
      const std::int64_t ttl = item["ttl"];
      // The adapter has to bring a TTL into range before it sends it; an unclamped 30 or 7200
      // would come back as 422 and fail the test.
      if (ttl < 60 || ttl > 3600) return Problem(422, "TTL must be between 60 and 3600");
      bool found = false;
      // The loop variable is a copy, so the record's other fields, such as its group, go back
      // unchanged with the new TTL.
      for (Stored s : service_->Records(r.Param("zone"))) {
        if (s.type == item["type"] &&
            platform::EqualFoldAscii(s.name, item["name"].get<std::string>()) &&
            s.value == item["address"]) {
          s.ttl = ttl;
          service_->ReplaceRecord(r.Param("zone"), s);
          found = true;
        }
      }
      if (!found) Seed(item["name"], item["type"], item["address"], ttl);
    }
    return FakeDnsService::Answer{.status = 204};
  }

  // Looks up every item first and removes afterwards, so one item without a match gives 404 and
  // leaves the whole store as it was.
  platform::Result<FakeDnsService::Answer> Delete(const Request& r) {
    if (auto refused = Refused(r)) return *refused;
    if (auto missing = ZoneMissing(r)) return *missing;
    const json items = json::parse(r.body);
    EXPECT_TRUE(items.is_array());
    std::vector<std::string> ids;
    for (const json& item : items) {
      EXPECT_EQ(Keys(item), (std::set<std::string>{"type", "address", "name"}));
      const auto records = service_->Records(r.Param("zone"));
      // Names match without regard to case, but the address must be the same text. An address that
      // is equal but spelled differently, as IPv6 allows, would count as absent.
      const auto it = std::find_if(records.begin(), records.end(), [&](const Stored& s) {
        return s.type == item["type"] &&
               platform::EqualFoldAscii(s.name, item["name"].get<std::string>()) &&
               s.value == item["address"];
      });
      if (it == records.end()) return Problem(404, "DNS record not found");
      ids.push_back(it->id);
    }
    for (const std::string& id : ids) service_->RemoveRecord(r.Param("zone"), id);
    return FakeDnsService::Answer{.status = 204};
  }
};

TEST_F(SpaceshipTest, ListsOwnerRecordsWithValueIDsAndSkipsRegistrarGroups) {
  Seed("@", "A", "203.0.113.1", 300);
  // A stored TTL of 0 is listed as 600, the default that EffectiveTTL gives for 0.
  Seed("home", "A", "203.0.113.5", 0);
  // The capital letter shows which fields are normalised: the ID below has "home", while the
  // record's name keeps "Home".
  Seed("Home", "AAAA", "2001:db8::1", 1800);
  // The group decides here, not the type: this NS record and the CNAME after it are left out,
  // while the MX record with the default group stays although the adapter cannot change it.
  SeedData("@", "NS", {{"nameserver", "launch1.spaceship.net"}}, 3600, "personalNS");
  SeedData("www", "CNAME", {{"cname", "parking.spaceship.net"}}, 3600, "product");
  SeedData("mail", "MX", {{"exchange", "mx.example.net"}, {"preference", 10}});

  // Capitals and a trailing dot in the zone name are accepted; the logged path shows that the
  // service is asked for example.com.
  auto records = NewProvider()->ListRecords(ctx_, "Example.com.");
  ASSERT_TRUE(records) << records.error().Message();
  EXPECT_EQ(
      *records,
      (std::vector<Record>{
          Rec("A/@/203.0.113.1", "example.com", "A", "203.0.113.1", 300),
          Rec("A/home/203.0.113.5", "home.example.com", "A", "203.0.113.5", 600),
          Rec("AAAA/home/2001:db8::1", "Home.example.com", "AAAA", "2001:db8::1", 1800),
          Rec("MX/mail/10 mx.example.net", "mail.example.com", "MX", "10 mx.example.net", 3600),
      }));
  const auto log = service_->Requests();
  // Six stored records fit on one page and the total is reached, so no second request may follow.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api/v1/dns/records/example.com");
  EXPECT_EQ(log[0].query, (platform::QueryValues{{"take", {"500"}}, {"skip", {"0"}}}));
}

// One record of every type the service offers, and one it may add later:
// each is listed with its full owner name and a value built from its own
// members, so conflict and ownership rules see the whole zone.
TEST_F(SpaceshipTest, ListsEveryRecordTypeFromItsOwnMembers) {
  struct Case {
    std::string name, type;
    json members;
    std::string want_name, want_value;
  };
  const std::string tlsa_data = "8cb0fc6c527506a053f4f14c8464bebbd6dede2738d11468dd953d7d6a3021f1";
  const std::vector<Case> cases = {
      {"@", "A", {{"address", "203.0.113.1"}}, "example.com", "203.0.113.1"},
      {"home", "AAAA", {{"address", "2001:db8::1"}}, "home.example.com", "2001:db8::1"},
      {"edge", "ALIAS", {{"aliasName", "lb.example.net"}}, "edge.example.com", "lb.example.net"},
      {"@",
       "CAA",
       {{"flag", 0}, {"tag", "issue"}, {"value", "ca.example.net"}},
       "example.com",
       R"(0 issue "ca.example.net")"},
      {"www", "CNAME", {{"cname", "example.net"}}, "www.example.com", "example.net"},
      // Port and scheme are labels in front of the name.
      {"@",
       "HTTPS",
       {{"svcPriority", 1},
        {"targetName", "."},
        {"svcParams", "alpn=h2"},
        {"port", "_8443"},
        {"scheme", "_https"}},
       "_8443._https.example.com",
       "1 . alpn=h2"},
      // Without port, scheme or parameters (the alias form).
      {"cdn",
       "HTTPS",
       {{"svcPriority", 0}, {"targetName", "cdn.example.net"}, {"svcParams", ""}},
       "cdn.example.com",
       "0 cdn.example.net"},
      {"@",
       "MX",
       {{"exchange", "mail.example.com"}, {"preference", 10}},
       "example.com",
       "10 mail.example.com"},
      {"sub", "NS", {{"nameserver", "ns1.example.net"}}, "sub.example.com", "ns1.example.net"},
      {"1", "PTR", {{"pointer", "host.example.com"}}, "1.example.com", "host.example.com"},
      {"office",
       "SRV",
       {{"service", "_sip"},
        {"protocol", "_tcp"},
        {"priority", 10},
        {"weight", 5},
        {"port", 5060},
        {"target", "sip.example.com"}},
       "_sip._tcp.office.example.com",
       "10 5 5060 sip.example.com"},
      // A port written as a number is the same label.
      {"@",
       "SVCB",
       {{"svcPriority", 1},
        {"targetName", "dns.example.net"},
        {"svcParams", "alpn=dot"},
        {"port", 853},
        {"scheme", "_dns"}},
       "_853._dns.example.com",
       "1 dns.example.net alpn=dot"},
      {"mail",
       "TLSA",
       {{"port", "_25"},
        {"protocol", "_tcp"},
        {"usage", 3},
        {"selector", 1},
        {"matching", 1},
        {"associationData", tlsa_data}},
       "_25._tcp.mail.example.com",
       "3 1 1 " + tlsa_data},
      {"@", "TXT", {{"value", "v=spf1 -all"}}, "example.com", "v=spf1 -all"},
      // A type the adapter does not model: its members, in key order.
      {"docs",
       "URI",
       {{"target", "https://example.com/d"}, {"priority", 10}, {"weight", 1}},
       "docs.example.com",
       "priority=10 target=https://example.com/d weight=1"},
  };
  // Each row holds name, type and value, compared in the order of seeding, so a dropped or
  // reordered record fails as well.
  std::vector<std::vector<std::string>> want;
  for (const Case& c : cases) {
    // Address records are stored as the bare address, because List puts the store's value into the
    // address member without parsing it.
    if (c.type == "A" || c.type == "AAAA") {
      Seed(c.name, c.type, c.members.at("address"), 300);
    } else {
      SeedData(c.name, c.type, c.members, 300);
    }
    want.push_back({c.want_name, c.type, c.want_value});
  }

  auto records = NewProvider()->ListRecords(ctx_, kZone);
  ASSERT_TRUE(records) << records.error().Message();
  std::vector<std::vector<std::string>> got;
  for (const Record& r : *records) got.push_back({r.name, r.type, r.value});
  EXPECT_EQ(got, want);
  // IDs stay value IDs; owner labels from members are part of the host.
  EXPECT_EQ(records->at(0).id, "A/@/203.0.113.1");
  // Index 10 is the SRV case. Its stored name is only "office"; service and protocol are put in
  // front to give the host part "_sip._tcp.office", and the value follows after the second slash.
  EXPECT_EQ(records->at(10).id, "SRV/_sip._tcp.office/10 5 5060 sip.example.com");
}

TEST_F(SpaceshipTest, ListingPagesUntilTheTotalAndStopsOnAPageWithNothingNew) {
  // 1001 is two full pages of 500 and one record more, so the third request, at skip=1000, is the
  // one that reaches the total. The records share one address and differ only by name.
  for (int i = 0; i < 1001; ++i) Seed("h" + std::to_string(i), "A", "192.0.2.1", 600);
  auto records = NewProvider()->ListRecords(ctx_, kZone);
  ASSERT_TRUE(records) << records.error().Message();
  EXPECT_EQ(records->size(), 1001u);
  std::vector<std::string> skips;
  for (const Request& r : service_->Requests()) skips.push_back(r.Query("skip"));
  EXPECT_EQ(skips, (std::vector<std::string>{"0", "500", "1000"}));

  // An empty zone is one request.
  service_->AddZone("empty.example");
  service_->ClearRequests();
  auto empty = NewProvider()->ListRecords(ctx_, "empty.example");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(service_->Requests().size(), 1u);

  // A service that keeps answering the same page without a total.
  service_->On("GET", "/api/v1/dns/records/{zone}", [](const Request&) {
    return FakeDnsService::Json(
        200, R"({"items":[{"type":"A","name":"x","address":"192.0.2.9","ttl":600}],"total":0})");
  });
  service_->ClearRequests();
  auto stuck = NewProvider()->ListRecords(ctx_, kZone);
  ASSERT_FALSE(stuck);
  ExpectError(stuck.error(), apperror::kPermanentProvider,
              "spaceship returned an invalid DNS record page");
  // The first page brings a new record, the second nothing new. The adapter then reports an error
  // instead of looping or returning a list that may be incomplete.
  EXPECT_EQ(service_->Requests().size(), 2u);
}

TEST_F(SpaceshipTest, ListingFailures) {
  auto provider = NewProvider();
  auto no_zone = provider->ListRecords(ctx_, "");
  ASSERT_FALSE(no_zone);
  ExpectError(no_zone.error(), apperror::kValidation, "spaceship zone name is required");

  // The service holds only example.com, so this request is answered by ZoneMissing with a 404.
  auto unknown = provider->ListRecords(ctx_, "example.org");
  ASSERT_FALSE(unknown);
  ExpectError(unknown.error(), apperror::kNotFound,
              "spaceship resource not found: Domain not found");

  // A record without a type, or without a member its type needs.
  for (const char* item :
       {R"({"type":"A","name":"x","ttl":60})", R"({"name":"x","address":"192.0.2.1","ttl":60})",
        R"({"type":"MX","name":"x","preference":10,"ttl":60})"}) {
    SCOPED_TRACE(item);
    // The injected answer is served in place of List. Its total of 1 fits its single item, so the
    // error can only come from the record itself.
    service_->Inject("GET", "/api/v1/dns/records/{zone}",
                     FakeDnsService::Json(200, fmt::format(R"({{"items":[{}],"total":1}})", item)));
    auto invalid = provider->ListRecords(ctx_, kZone);
    ASSERT_FALSE(invalid);
    ExpectError(invalid.error(), apperror::kPermanentProvider,
                "spaceship returned an invalid DNS record");
  }

  // Here the TTL is text instead of a number. That makes the whole response invalid and gives a
  // different message from a record that merely lacks a member.
  service_->Inject("GET", "/api/v1/dns/records/{zone}",
                   FakeDnsService::Json(200, R"({"items":[{"type":"A","ttl":"60"}]})"));
  auto wrong_type = provider->ListRecords(ctx_, kZone);
  ASSERT_FALSE(wrong_type);
  ExpectError(wrong_type.error(), apperror::kPermanentProvider, "invalid spaceship API response");
}

TEST_F(SpaceshipTest, CreateSavesOneRecordWithoutForce) {
  Seed("home", "A", "198.51.100.7", 3600);  // not this system's
  // The TTL of 0 goes out as 600, and the ID is built from the lower-cased relative name. The
  // returned record keeps the caller's spelling and "m-1", although the body below carries no such
  // text.
  auto created = NewProvider()->CreateRecord(
      ctx_, kZone, Rec("", "HOME.example.com", "A", "203.0.113.5", 0, "m-1"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created,
            Rec("A/home/203.0.113.5", "HOME.example.com", "A", "203.0.113.5", 600, "m-1"));
  // One PUT is all that is sent: creating does not list the zone first.
  EXPECT_EQ(Calls(), std::vector<std::string>{"PUT /api/v1/dns/records/example.com"});
  EXPECT_EQ(
      Bodies("PUT").at(0),
      json::parse(
          R"({"force":false,"items":[{"type":"A","address":"203.0.113.5","name":"home","ttl":600}]})"));
  // Both addresses now stand under the same name, so creating adds to the set and leaves the
  // foreign record and its TTL alone.
  EXPECT_EQ(Rows(kZone),
            (std::vector<std::string>{"A home 198.51.100.7 3600", "A home 203.0.113.5 600"}));

  // The zone's own name becomes "@" in the ID, and a TTL of 30 is raised to the minimum of 60.
  auto apex =
      NewProvider()->CreateRecord(ctx_, kZone, Rec("", "example.com", "AAAA", "2001:db8::5", 30));
  ASSERT_TRUE(apex) << apex.error().Message();
  EXPECT_EQ(apex->id, "AAAA/@/2001:db8::5");
  EXPECT_EQ(apex->ttl, 60);
}

TEST_F(SpaceshipTest, UpdateSavesTheNewValueThenDeletesExactlyTheOldOne) {
  Seed("home", "A", "198.51.100.7", 3600);  // not this system's
  Seed("home", "A", "203.0.113.5", 600);
  Seed("home", "AAAA", "2001:db8::1", 600);

  // The ID names the record to replace and the other fields say what it becomes. The returned ID
  // contains the new address, so a caller that keeps IDs has to store the new one.
  auto updated = NewProvider()->UpdateRecord(
      ctx_, kZone, Rec("A/home/203.0.113.5", "home.example.com", "A", "203.0.113.9", 900));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(*updated, Rec("A/home/203.0.113.9", "home.example.com", "A", "203.0.113.9", 900));
  // The order matters: if the second request fails, both addresses remain, whereas deleting first
  // could leave the name without either.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"PUT /api/v1/dns/records/example.com",
                                               "DELETE /api/v1/dns/records/example.com"}));
  EXPECT_EQ(
      Bodies("PUT").at(0),
      json::parse(
          R"({"force":false,"items":[{"type":"A","address":"203.0.113.9","name":"home","ttl":900}]})"));
  EXPECT_EQ(Bodies("DELETE").at(0),
            json::parse(R"([{"type":"A","address":"203.0.113.5","name":"home"}])"));
  EXPECT_EQ(Rows(kZone),
            (std::vector<std::string>{"A home 198.51.100.7 3600", "A home 203.0.113.9 900",
                                      "AAAA home 2001:db8::1 600"}));

  // A TTL change saves the same record again and deletes nothing.
  service_->ClearRequests();
  // The address is unchanged, so old and new ID are equal and a delete would remove the record
  // just saved. The requested 7200 is lowered to 3600.
  auto ttl = NewProvider()->UpdateRecord(
      ctx_, kZone, Rec("A/home/203.0.113.9", "home.example.com", "A", "203.0.113.9", 7200));
  ASSERT_TRUE(ttl) << ttl.error().Message();
  EXPECT_EQ(ttl->id, "A/home/203.0.113.9");
  EXPECT_EQ(Calls(), std::vector<std::string>{"PUT /api/v1/dns/records/example.com"});
  EXPECT_EQ(Rows(kZone),
            (std::vector<std::string>{"A home 198.51.100.7 3600", "A home 203.0.113.9 3600",
                                      "AAAA home 2001:db8::1 600"}));

  // Repeated after a lost answer: the old record is already gone.
  auto again = NewProvider()->UpdateRecord(
      ctx_, kZone, Rec("A/home/203.0.113.5", "home.example.com", "A", "203.0.113.9", 3600));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Rows(kZone),
            (std::vector<std::string>{"A home 198.51.100.7 3600", "A home 203.0.113.9 3600",
                                      "AAAA home 2001:db8::1 600"}));
}

TEST_F(SpaceshipTest, DeleteRemovesExactlyOneRecordAndReportsAnAbsentOne) {
  Seed("home", "A", "198.51.100.7", 3600);
  Seed("home", "A", "203.0.113.5", 600);
  auto provider = NewProvider();
  // Another address under the same name must survive, which is why the request names the address
  // and not just the name and type.
  ASSERT_TRUE(provider->DeleteRecord(
      ctx_, kZone, Rec("A/home/203.0.113.5", "home.example.com", "A", "203.0.113.5")));
  EXPECT_EQ(Bodies("DELETE").at(0),
            json::parse(R"([{"type":"A","address":"203.0.113.5","name":"home"}])"));
  EXPECT_EQ(Rows(kZone), std::vector<std::string>{"A home 198.51.100.7 3600"});

  // Name, type and value are blank on purpose: the ID is enough to delete. Unlike an update, a
  // delete reports a missing record as not found and leaves it to the caller to decide what that
  // means.
  auto absent = provider->DeleteRecord(ctx_, kZone, Rec("A/home/203.0.113.5", "", "", ""));
  ASSERT_FALSE(absent);
  ExpectError(absent.error(), apperror::kNotFound,
              "spaceship resource not found: DNS record not found");
  EXPECT_EQ(Rows(kZone), std::vector<std::string>{"A home 198.51.100.7 3600"});
}

TEST_F(SpaceshipTest, MutationsRefusedBeforeAnythingIsSent) {
  auto provider = NewProvider();
  struct Case {
    std::string op;
    Record record;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"create", Rec("", "home.example.com", "A", " "),
       "spaceship DNS record name and value are invalid"},
      {"create", Rec("", "home.example.com", "CNAME", "x.example.net"),
       "spaceship only supports A and AAAA mutations"},
      {"create", Rec("", "home.example.com", "A", "203.0.113.5", -60),
       "spaceship DNS record TTL -60 is invalid"},
      {"update", Rec("", "home.example.com", "A", "203.0.113.5"),
       "spaceship DNS record ID is required"},
      {"update", Rec("home/203.0.113.5", "home.example.com", "A", "203.0.113.5"),
       R"(spaceship DNS record ID "home/203.0.113.5" is malformed)"},
      {"delete", Rec("", "home.example.com", "A", "203.0.113.5"),
       "spaceship DNS record ID is required for deletion"},
      {"delete", Rec("A/home/", "", "", ""), R"(spaceship DNS record ID "A/home/" is malformed)"},
      {"delete", Rec("TXT/home/x", "", "", ""), "spaceship only supports A and AAAA mutations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.record.id);
    // Collects the error of whichever operation ran. It stays empty if the adapter accepts the
    // record, and the assertion below then fails.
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
  // Checked once after all cases: not one of them may reach the service, so a refused change
  // cannot be half done.
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(SpaceshipTest, EffectiveTTLIsClampedToTheServiceRange) {
  auto provider = NewProvider();
  // Zero is the default and not a small number, so it gives 600 while 1 gives 60. The values on
  // both sides of each limit show that 60 and 3600 themselves are allowed.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 600},     {1, 60},      {59, 60},     {60, 60},
      {1800, 1800}, {3600, 3600}, {3601, 3600}, {86400, 3600}};
  for (const auto& [requested, effective] : cases) {
    auto ttl = provider->EffectiveTTL(requested);
    ASSERT_TRUE(ttl) << requested;
    EXPECT_EQ(*ttl, effective) << requested;
  }
  // A negative TTL is an error and is not raised to 60 like other small values.
  auto negative = provider->EffectiveTTL(-1);
  ASSERT_FALSE(negative);
  EXPECT_TRUE(apperror::IsKind(negative.error(), apperror::kValidation));
}

TEST_F(SpaceshipTest, ErrorAnswersAreClassifiedByStatusWithTheirDetail) {
  // The status alone sets the kind of error; the detail only lengthens the message. A missing or
  // empty detail, as in the 404 and 422 cases, or a body that is not JSON leaves the plain text
  // for that status.
  const std::vector<checks::StatusCase> cases = {
      {400, R"({"detail":"take must be between 1 and 100"})", apperror::kPermanentProvider,
       "spaceship API error (HTTP 400): take must be between 1 and 100"},
      {401, R"({"detail":"Invalid API key"})", apperror::kPermanentProvider,
       "spaceship authentication failed: Invalid API key"},
      {401, "", apperror::kPermanentProvider, "spaceship authentication failed"},
      {403, R"({"detail":"Missing permission domains:read"})", apperror::kAuthorization,
       "spaceship access denied: Missing permission domains:read"},
      {404, R"({"title":"Not Found","status":404})", apperror::kNotFound,
       "spaceship resource not found"},
      {422, R"({"detail":"","data":[]})", apperror::kPermanentProvider,
       "spaceship service returned HTTP 422"},
      {429, R"({"detail":"Too many requests"})", apperror::kRateLimit,
       "spaceship rate limit exceeded: Too many requests"},
      {500, "<html>oops</html>", apperror::kTemporary, "spaceship service returned HTTP 500"},
      {503, R"({"detail":"Maintenance"})", apperror::kTemporary,
       "spaceship service returned HTTP 503: Maintenance"},
  };
  auto provider = NewProvider();
  // The pattern covers every path under the prefix, so the answers apply whichever endpoint the
  // connection test calls.
  ExpectStatusCases("/api/v1/{rest...}", "spaceship", cases,
                    [&] { return provider->TestConnection(ctx_); });
  // None of these answers may cause a wait, not even the 429, which has no Retry-After header
  // here, or the two temporary 5xx errors.
  EXPECT_TRUE(Waits().empty());

  service_->ClearRequests();
  ASSERT_TRUE(provider->TestConnection(ctx_));
  EXPECT_EQ(Calls(), std::vector<std::string>{"GET /api/v1/domains"});

  // Construction succeeds with a wrong secret because nothing is sent at that point; the mistake
  // shows only with the first request.
  auto wrong = SpaceshipProvider::New(kBase, "key-1", "secret-2", service_,
                                      {.request_interval = 0ns, .clock = &adapter_clock_});
  ASSERT_TRUE(wrong);
  auto refused = (*wrong)->TestConnection(ctx_);
  ASSERT_FALSE(refused);
  ExpectError(refused.error(), apperror::kPermanentProvider,
              "spaceship authentication failed: Invalid API key or secret");
}

TEST_F(SpaceshipTest, RateLimitAnswersThatSayWhenAreRetriedWithinTheCap) {
  // The service gives the 429 answer `times` times in a row and then behaves normally. `requests`
  // counts the first attempt too, and `min_wait` is the lower bound for the recorded waits.
  struct Case {
    std::string name;
    std::string retry_after;
    int times;
    std::size_t requests;
    bool ok;
    nanoseconds min_wait;
  };
  // In "seconds" one 429 is followed by a wait of at least 2s and a good answer, hence two
  // requests. An advice of 300 seconds is not followed at all, nor shortened. In "every attempt"
  // the third 429 is final, after two waits.
  const std::vector<Case> cases = {
      {"seconds", "2", 1, 2, true, 2s},
      {"beyond the cap", "300", 1, 1, false, 0s},
      {"without advice", "", 1, 1, false, 0s},
      {"every attempt", "1", 3, 3, false, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and waits are counted per case, so every case needs a fresh start.
    Restart();
    FakeDnsService::Answer answer = Problem(429, "Too many requests");
    if (!c.retry_after.empty()) answer.headers.Set("Retry-After", c.retry_after);
    service_->Inject("GET", "/api/v1/dns/records/{zone}", answer, c.times);
    auto records = NewProvider()->ListRecords(ctx_, kZone);
    EXPECT_EQ(records.has_value(), c.ok);
    if (!records) {
      ExpectError(records.error(), apperror::kRateLimit,
                  "spaceship rate limit exceeded: Too many requests");
    }
    EXPECT_EQ(service_->Requests().size(), c.requests);
    // A wait stands only between two attempts: three requests have two waits, and a single request
    // has none.
    EXPECT_EQ(Waits().size(), c.requests - 1);
    ExpectWaitsFrom(c.min_wait);
  }
}

TEST_F(SpaceshipTest, RequestsOfOneAdapterArePaced) {
  // Passing the interval turns pacing back on, which NewProvider's default switches off for the
  // other tests.
  auto provider = NewProvider({.request_interval = 100ms});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(provider->TestConnection(ctx_));
  ASSERT_TRUE(provider->TestConnection(ctx_));
  // Two requests have one gap of at least 100ms between them. Only the lower bound is checked, so
  // a slow machine cannot fail the test. Both calls must use the same provider, as pacing applies
  // per adapter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(SpaceshipConstruction, RefusesBlankCredentialsAndBadBases) {
  auto client = std::make_shared<FakeDnsService>();
  // Whitespace alone counts as empty, so a secret of a space and a tab is refused at construction,
  // before any request.
  auto blank = SpaceshipProvider::New(kBase, "key", " \t", client);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "spaceship API key and secret must not be empty");
  // A path without scheme and host is not a usable base. The message quotes the text as it was
  // given.
  auto bad = SpaceshipProvider::New("/api/v1", "key", "secret", client);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(invalid Spaceship API URL "/api/v1")");
  // The provider gets a pointer to this clock. Declaring the clock first means it is destroyed
  // last and outlives the provider.
  platform::FakeClock clock(std::chrono::system_clock::now());
  auto provider = SpaceshipProvider::New(kBase, "key", "secret", client, {.clock = &clock});
  ASSERT_TRUE(provider);
  EXPECT_FALSE((*provider)->KeepsMarkers());
}

}  // namespace
}  // namespace brivel::provider::spaceship
