#include "domain/dnsrecord/dnsrecord.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/json/reconcile.hpp"

namespace brivel::dnsrecord {
namespace {

OwnerRef Node(std::string id) { return {OwnerKind::kNodePublication, std::move(id)}; }
OwnerRef Ddns(std::string id) { return {OwnerKind::kDDNSRecord, std::move(id)}; }

DesiredRecord Want(OwnerRef owner, std::string name, std::string type = "A",
                   std::string value = "192.0.2.1", std::int64_t ttl = 300) {
  return {std::move(owner), "p1", "z1", std::move(name), std::move(type), std::move(value), ttl};
}

Hold HoldOf(OwnerRef owner, std::string name, std::string type = "A",
            std::string reason = "source has no address yet") {
  return {std::move(owner), "z1", std::move(type), std::move(name), std::move(reason)};
}

ManagedRecord Managed(std::string id, OwnerRef owner, std::string provider_record_id,
                      std::string name, std::string type = "A") {
  ManagedRecord m;
  m.id = std::move(id);
  m.owner = std::move(owner);
  m.zone_id = "z1";
  m.provider_record_id = std::move(provider_record_id);
  m.name = std::move(name);
  m.type = std::move(type);
  m.value = "192.0.2.1";
  return m;
}

provider::Record Listed(std::string id, std::string name, std::string type = "A",
                        std::string value = "192.0.2.1", std::int64_t ttl = 300) {
  return {std::move(id), std::move(name), std::move(type), std::move(value), ttl, ""};
}

// The texts are what storage and the API carry; owners sort as their texts
// would, so the enumerators must keep the order of their texts.
TEST(OwnerKindTest, TextsRoundTripAndOrderAsTexts) {
  const std::vector<std::pair<OwnerKind, std::string_view>> kinds = {
      {OwnerKind::kDDNSRecord, "ddns_record"},
      {OwnerKind::kNodePublication, "node_publication"},
  };
  for (const auto& [kind, text] : kinds) {
    EXPECT_EQ(ToString(kind), text);
    auto parsed = ParseOwnerKind(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, kind);
  }
  EXPECT_EQ(ToString(OwnerKind::kNone), "");
  for (OwnerKind a : {OwnerKind::kNone, OwnerKind::kDDNSRecord, OwnerKind::kNodePublication}) {
    for (OwnerKind b : {OwnerKind::kNone, OwnerKind::kDDNSRecord, OwnerKind::kNodePublication}) {
      EXPECT_EQ(a < b, ToString(a) < ToString(b)) << ToString(a) << " " << ToString(b);
    }
  }
  const std::vector<std::pair<std::string_view, std::string_view>> unknown = {
      {"", R"(unsupported DNS owner kind "")"},
      {"dns_record", R"(unsupported DNS owner kind "dns_record")"},
      {"DDNS_RECORD", R"(unsupported DNS owner kind "DDNS_RECORD")"},
      {"ddns_record ", R"(unsupported DNS owner kind "ddns_record ")"},
  };
  for (const auto& [text, error] : unknown) {
    auto parsed = ParseOwnerKind(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().Message(), error);
  }
}

TEST(OwnerRefTest, Validate) {
  struct Case {
    OwnerRef owner;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {Node("n1"), ""},
      {Ddns("d1"), ""},
      {{OwnerKind::kNone, "x"}, R"(unsupported DNS owner kind "")"},
      {{OwnerKind::kNone, ""}, "DNS owner ID is required"},  // the ID is checked first
  };
  for (const auto& c : cases) {
    auto st = c.owner.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << ToString(c.owner.kind);
    } else {
      ASSERT_FALSE(st) << ToString(c.owner.kind);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(ManagedRecordTest, Validate) {
  EXPECT_TRUE(Managed("m1", Node("n1"), "r1", "a.example.com").Validate());

  ManagedRecord bad_owner = Managed("m1", {OwnerKind::kNone, "n1"}, "r1", "a.example.com");
  EXPECT_EQ(bad_owner.Validate().error().Message(), R"(unsupported DNS owner kind "")");

  std::vector<void (*)(ManagedRecord&)> blank = {
      [](ManagedRecord& m) { m.id.clear(); },
      [](ManagedRecord& m) { m.zone_id.clear(); },
      [](ManagedRecord& m) { m.provider_record_id.clear(); },
      [](ManagedRecord& m) { m.name.clear(); },
      [](ManagedRecord& m) { m.type.clear(); },
      [](ManagedRecord& m) { m.value.clear(); },
  };
  for (std::size_t i = 0; i < blank.size(); ++i) {
    ManagedRecord m = Managed("m1", Node("n1"), "r1", "a.example.com");
    blank[i](m);
    auto st = m.Validate();
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().Message(), "managed DNS record is incomplete") << i;
  }
}

TEST(AggregateTest, EmptyInputGivesEmptyState) {
  auto state = Aggregate({});
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->records.empty());
  EXPECT_TRUE(state->holds.empty());
  EXPECT_TRUE(state->conflicts.empty());
}

TEST(AggregateTest, RefusesIncompleteInput) {
  struct Case {
    const char* label;
    Contributions input;
    std::string error;
  };
  DesiredRecord no_provider = Want(Node("n1"), "a.example.com");
  no_provider.provider_id.clear();
  const std::vector<Case> cases = {
      {"ttl -1",
       {{Want(Node("n1"), "a.example.com", "A", "192.0.2.1", -1)}, {}},
       "desired DNS record is incomplete"},
      {"empty value",
       {{Want(Node("n1"), "a.example.com", "A", "")}, {}},
       "desired DNS record is incomplete"},
      {"no provider", {{no_provider}, {}}, "desired DNS record is incomplete"},
      {"bad owner kind",
       {{Want({OwnerKind::kNone, "x"}, "a.example.com")}, {}},
       R"(unsupported DNS owner kind "")"},
      {"hold without reason",
       {{}, {HoldOf(Ddns("d1"), "a.example.com", "A", "")}},
       "desired DNS hold is incomplete"},
      {"hold with bad owner",
       {{}, {HoldOf({OwnerKind::kNone, "x"}, "a.example.com")}},
       "desired DNS hold is incomplete"},
  };
  for (const auto& c : cases) {
    // A valid contribution before the bad one changes nothing: no partial state.
    auto state = Aggregate({{{Want(Node("ok"), "ok.example.com")}, {}}, c.input});
    ASSERT_FALSE(state) << c.label;
    EXPECT_EQ(state.error().Message(), c.error) << c.label;
  }

  auto zero_ttl = Aggregate({{{Want(Node("n1"), "a.example.com", "A", "192.0.2.1", 0)}, {}}});
  ASSERT_TRUE(zero_ttl);
  EXPECT_EQ(zero_ttl->records.size(), 1u);
}

TEST(AggregateTest, NameClaimedByTwoOwnersBecomesConflict) {
  const std::vector<Contributions> input = {
      // Node publications.
      {{Want(Node("n1"), "home.example.com"),
        Want(Node("n3"), "home.example.com", "AAAA", "2001:db8::1"),
        Want(Node("n4"), "both.example.com", "A")},
       {}},
      // DDNS records: same name and type as n1; n4's name with AAAA is no conflict;
      // d2 names its key twice, which counts once.
      {{Want(Ddns("d1"), "home.example.com", "A", "198.51.100.7"),
        Want(Ddns("d5"), "both.example.com", "AAAA", "2001:db8::5"),
        Want(Ddns("d2"), "twice.example.com"), Want(Ddns("d2"), "twice.example.com")},
       {}},
  };
  auto state = Aggregate(input);
  ASSERT_TRUE(state);

  ASSERT_EQ(state->conflicts.size(), 1u);
  const Conflict& c = state->conflicts[0];
  EXPECT_EQ(c.code, "duplicate_dns_name");
  EXPECT_EQ(c.provider_id, "p1");
  EXPECT_EQ(c.zone_id, "z1");
  EXPECT_EQ(c.name, "home.example.com");
  EXPECT_EQ(c.type, "A");
  EXPECT_EQ(c.owners, (std::vector<OwnerRef>{Ddns("d1"), Node("n1")}));

  // Neither claimant keeps its record; the AAAA of the same name and the other
  // records are untouched, sorted by provider, zone, name, type, value, owner.
  std::vector<std::string> got;
  for (const auto& r : state->records) got.push_back(r.name + " " + r.type + " " + r.owner.id);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "both.example.com A n4",
                     "both.example.com AAAA d5",
                     "home.example.com AAAA n3",
                     "twice.example.com A d2",
                     "twice.example.com A d2",
                 }));
}

TEST(AggregateTest, SortsIndependentlyOfInputOrder) {
  std::vector<DesiredRecord> records = {
      Want(Node("n2"), "c.example.com"),
      Want(Node("n1"), "b.example.com"),
      Want(Node("n9"), "a.example.com", "A", "192.0.2.9"),
  };
  records[2].zone_id = "z0";
  records[2].provider_id = "p0";
  std::vector<Hold> holds = {
      HoldOf(Node("n2"), "b.example.com"),
      HoldOf(Ddns("d1"), "b.example.com", "AAAA"),
      HoldOf(Ddns("d1"), "b.example.com", "A"),
      HoldOf(Node("n1"), "a.example.com"),
  };
  std::vector<DesiredRecord> conflicting = {
      Want(Node("c1"), "y.example.com"),
      Want(Ddns("c2"), "y.example.com"),
      Want(Node("c1"), "x.example.com"),
      Want(Ddns("c2"), "x.example.com"),
  };

  auto forward = Aggregate({{records, holds}, {conflicting, {}}});
  std::vector<DesiredRecord> records_rev(records.rbegin(), records.rend());
  std::vector<Hold> holds_rev(holds.rbegin(), holds.rend());
  std::vector<DesiredRecord> conflicting_rev(conflicting.rbegin(), conflicting.rend());
  auto backward = Aggregate({{conflicting_rev, {}}, {records_rev, holds_rev}});
  ASSERT_TRUE(forward);
  ASSERT_TRUE(backward);
  EXPECT_EQ(*forward, *backward);

  EXPECT_EQ(forward->records[0].owner.id, "n9");  // provider p0 sorts first
  EXPECT_EQ(forward->records[1].owner.id, "n1");
  EXPECT_EQ(forward->records[2].owner.id, "n2");
  std::vector<std::string> hold_order;
  for (const auto& h : forward->holds) hold_order.push_back(h.owner.id + " " + h.type);
  EXPECT_EQ(hold_order, (std::vector<std::string>{"n1 A", "d1 A", "d1 AAAA", "n2 A"}));
  ASSERT_EQ(forward->conflicts.size(), 2u);
  EXPECT_EQ(forward->conflicts[0].name, "x.example.com");
  EXPECT_EQ(forward->conflicts[1].name, "y.example.com");
}

TEST(BuildActualStateTest, RefusesBadInput) {
  struct Case {
    const char* label;
    std::string zone;
    std::vector<provider::Record> listed;
    std::vector<ManagedRecord> managed;
    std::string error;
  };
  ManagedRecord other_zone = Managed("m9", Node("n1"), "r1", "a.example.com");
  other_zone.zone_id = "z2";
  const std::vector<Case> cases = {
      {"no zone", "", {}, {}, "DNS zone ID is required"},
      {"managed of other zone",
       "z1",
       {},
       {other_zone},
       R"(managed record "m9" belongs to another DNS zone)"},
      {"managed with bad owner",
       "z1",
       {},
       {Managed("m1", {OwnerKind::kNone, "n1"}, "r1", "a")},
       R"(unsupported DNS owner kind "")"},
      {"managed incomplete",
       "z1",
       {},
       {Managed("m1", Node("n1"), "", "a")},
       "managed DNS record is incomplete"},
      {"two managed for one record",
       "z1",
       {},
       {Managed("m1", Node("n1"), "r1", "a"), Managed("m2", Node("n2"), "r1", "b")},
       R"(multiple managed records claim provider record "r1")"},
      {"provider ttl 0",
       "z1",
       {Listed("r1", "a.example.com", "A", "192.0.2.1", 0)},
       {},
       "provider DNS record is incomplete"},
      {"provider without id",
       "z1",
       {Listed("", "a.example.com")},
       {},
       "provider DNS record is incomplete"},
      {"provider without value",
       "z1",
       {Listed("r1", "a.example.com", "TXT", "")},
       {},
       "provider DNS record is incomplete"},
      {"duplicate provider id",
       "z1",
       {Listed("r1", "a.example.com"), Listed("r1", "b.example.com")},
       {},
       R"(provider snapshot contains duplicate record ID "r1")"},
  };
  for (const auto& c : cases) {
    auto state = BuildActualState(c.zone, c.listed, c.managed);
    ASSERT_FALSE(state) << c.label;
    EXPECT_EQ(state.error().Message(), c.error) << c.label;
  }
}

TEST(BuildActualStateTest, JoinsManagedRecordsByProviderID) {
  const auto t1 = platform::Time(std::chrono::hours(1000));
  const auto t2 = platform::Time(std::chrono::hours(2000));
  // The managed record was applied under an older name; the ID alone decides.
  ManagedRecord claims = Managed("m1", Ddns("d1"), "r2", "old.example.com");
  claims.stale_at = t1;
  claims.pending_delete_at = t2;
  claims.source_id = "s1";
  claims.owner_missing_since = t1;
  claims.requires_source_verification = true;
  ManagedRecord vanished_b = Managed("m3", Node("n1"), "gone-2", "b.example.com");
  ManagedRecord vanished_a = Managed("m2", Node("n2"), "gone-1", "a.example.com", "AAAA");

  const std::vector<provider::Record> listed = {
      Listed("r3", "b.example.com", "A", "192.0.2.3"), Listed("r2", "a.example.com"),
      Listed("r1", "b.example.com", "A", "192.0.2.2"), Listed("r4", "a.example.com", "MX", "mx")};
  const std::vector<ManagedRecord> managed_records = {vanished_b, claims, vanished_a};
  // Taking the inputs over gives what copying them gives.
  auto state = BuildActualState("z1", std::vector(listed), std::vector(managed_records));
  ASSERT_TRUE(state);
  auto copied = BuildActualState("z1", listed, managed_records);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, *state);
  EXPECT_EQ(state->zone_id, "z1");

  std::vector<std::string> ids;
  for (const auto& r : state->records) ids.push_back(r.record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r2", "r4", "r1", "r3"}));

  const ActualRecord& managed = state->records[0];
  EXPECT_TRUE(managed.managed);
  EXPECT_EQ(managed.managed_record_id, "m1");
  EXPECT_EQ(managed.owner, Ddns("d1"));
  EXPECT_EQ(managed.stale_at, t1);
  EXPECT_EQ(managed.pending_delete_at, t2);
  EXPECT_EQ(managed.source_id, "s1");
  EXPECT_EQ(managed.owner_missing_since, t1);
  EXPECT_TRUE(managed.requires_source_verification);
  EXPECT_EQ(managed.record.name, "a.example.com");  // as the provider reported it

  for (std::size_t i = 1; i < state->records.size(); ++i) {
    EXPECT_FALSE(state->records[i].managed) << i;
    EXPECT_TRUE(state->records[i].managed_record_id.empty()) << i;
  }

  EXPECT_EQ(state->missing_managed, (std::vector<ManagedRecord>{vanished_a, vanished_b}));
}

TEST(JsonTest, ConflictKeysInOrder) {
  Conflict c{"duplicate_dns_name", "p1", "z1", "home.example.com", "A", {Ddns("d1"), Node("n1")}};
  nlohmann::ordered_json j;
  api::json::ToJson(j, c);
  EXPECT_EQ(j.dump(),
            R"({"code":"duplicate_dns_name","provider_id":"p1","zone_id":"z1",)"
            R"("name":"home.example.com","type":"A","owners":[{"kind":"ddns_record","id":"d1"},)"
            R"({"kind":"node_publication","id":"n1"}]})");
}

}  // namespace
}  // namespace brivel::dnsrecord
