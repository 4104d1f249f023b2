#include "domain/plan/plan.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/json/reconcile.hpp"

namespace brivel::reconcile {
namespace {

using dnsrecord::ActualRecord;
using dnsrecord::ActualState;
using dnsrecord::Conflict;
using dnsrecord::DesiredRecord;
using dnsrecord::DesiredState;
using dnsrecord::Hold;
using dnsrecord::ManagedRecord;
using dnsrecord::OwnerRef;

OwnerRef Node(std::string id) { return {dnsrecord::OwnerKind::kNodePublication, std::move(id)}; }
OwnerRef Ddns(std::string id) { return {dnsrecord::OwnerKind::kDDNSRecord, std::move(id)}; }

DesiredRecord Want(OwnerRef owner, std::string name, std::string value = "192.0.2.1",
                   std::int64_t ttl = 300, std::string type = "A") {
  return {std::move(owner), "p1", "z1", std::move(name), std::move(type), std::move(value), ttl};
}

Hold HoldOf(OwnerRef owner, std::string name, std::string type = "A") {
  return {std::move(owner), "z1", std::move(type), std::move(name), "source has no address yet"};
}

// A provider record nobody manages.
ActualRecord Unmanaged(std::string id, std::string name, std::string value = "203.0.113.9",
                       std::string type = "A", std::int64_t ttl = 300) {
  ActualRecord a;
  a.record = {std::move(id), std::move(name), std::move(type), std::move(value), ttl, ""};
  return a;
}

// A provider record with the managed record that claims it.
ActualRecord Owned(std::string id, OwnerRef owner, std::string name,
                   std::string value = "192.0.2.1", std::int64_t ttl = 300,
                   std::string type = "A") {
  ActualRecord a = Unmanaged(id, std::move(name), std::move(value), std::move(type), ttl);
  a.managed = true;
  a.managed_record_id = "m-" + id;
  a.owner = std::move(owner);
  return a;
}

// A managed record whose provider record is gone.
ManagedRecord Vanished(std::string id, OwnerRef owner, std::string name, std::string type = "A") {
  ManagedRecord m;
  m.id = std::move(id);
  m.owner = std::move(owner);
  m.zone_id = "z1";
  m.provider_record_id = "gone-" + m.id;
  m.name = std::move(name);
  m.type = std::move(type);
  m.value = "192.0.2.1";
  return m;
}

ActualState Zone(std::vector<ActualRecord> records, std::vector<ManagedRecord> missing = {}) {
  return {"z1", std::move(records), std::move(missing)};
}

// One line per action: kind, name, type, value, owner ID and reason.
std::vector<std::string> Lines(const Plan& plan) {
  std::vector<std::string> out;
  for (const Action& a : plan.actions) {
    out.push_back(std::string(ToString(a.kind)) + " " + a.name + " " + a.type + " " + a.value +
                  " " + a.owner.id + " | " + a.reason);
  }
  return out;
}

struct PlanCase {
  const char* label;
  DesiredState desired;
  ActualState actual;
  std::vector<std::string> want;
  bool blocked = false;
};

TEST(DiffTest, Plans) {
  const std::vector<PlanCase> cases = {
      {"absent record is created",
       {{Want(Node("n1"), "a.example.com")}, {}, {}},
       Zone({}),
       {"create a.example.com A 192.0.2.1 n1 | provider record is absent"}},
      {"ttl 0 takes the provider's ttl",
       {{Want(Node("n1"), "a.example.com", "192.0.2.1", 0)}, {}, {}},
       Zone({Owned("r1", Node("n1"), "a.example.com", "192.0.2.1", 600)}),
       {"noop a.example.com A 192.0.2.1 n1 | desired record already matches managed provider "
        "record"}},
      {"other ttl is an update",
       {{Want(Node("n1"), "a.example.com", "192.0.2.1", 300)}, {}, {}},
       Zone({Owned("r1", Node("n1"), "a.example.com", "192.0.2.1", 600)}),
       {"update a.example.com A 192.0.2.1 n1 | managed provider record differs from desired "
        "state"}},
      {"unmanaged records under the unchanged name of an owned record are not examined",
       {{Want(Ddns("d1"), "a.example.com")}, {}, {}},
       Zone({Owned("r1", Ddns("d1"), "a.example.com"), Unmanaged("u1", "a.example.com")}),
       {"noop a.example.com A 192.0.2.1 d1 | desired record already matches managed provider "
        "record"}},
      {"unmanaged record on a wanted name blocks the zone",
       {{Want(Node("n1"), "a.example.com"), Want(Node("n2"), "b.example.com")}, {}, {}},
       Zone({Unmanaged("u1", "a.example.com")}),
       {"conflict a.example.com A 192.0.2.1 n1 | unmanaged provider record uses the desired "
        "name and type"},
       true},
      {"another owner's managed record on a wanted name blocks the zone",
       {{Want(Node("n1"), "a.example.com")}, {}, {}},
       Zone({Owned("r1", Ddns("d1"), "a.example.com"), Unmanaged("u1", "a.example.com", "x")}),
       {"conflict a.example.com A 192.0.2.1 n1 | another owner uses the desired name and type",
        "conflict a.example.com A 192.0.2.1 n1 | unmanaged provider record uses the desired name "
        "and type"},
       true},
      {"unmanaged records nobody wants, other types and AAAA are left alone",
       {{Want(Node("n1"), "a.example.com")}, {}, {}},
       Zone({Unmanaged("u1", "b.example.com"), Unmanaged("u2", "a.example.com", "::1", "AAAA"),
             Unmanaged("u3", "a.example.com", "v=spf1", "TXT")}),
       {"create a.example.com A 192.0.2.1 n1 | provider record is absent"}},
      {"vanished managed record still wanted is recreated",
       {{Want(Node("n1"), "a.example.com")}, {}, {}},
       Zone({}, {Vanished("m1", Node("n1"), "a.example.com")}),
       {"create a.example.com A 192.0.2.1 n1 | owned provider record is absent and will be "
        "recreated"}},
      {"vanished managed record with a squatter is a conflict",
       {{Want(Node("n1"), "a.example.com")}, {}, {}},
       Zone({Unmanaged("u1", "a.example.com")}, {Vanished("m1", Node("n1"), "a.example.com")}),
       {"conflict a.example.com A 192.0.2.1 n1 | unmanaged provider record uses the desired "
        "name and type"},
       true},
      {"vanished managed record no longer wanted is retired",
       {},
       Zone({}, {Vanished("m1", Node("n1"), "a.example.com")}),
       {"noop a.example.com A 192.0.2.1 n1 | owned provider record is absent and local "
        "ownership will be retired"}},
      {"second managed record of a slot whose record vanished is retired",
       {{Want(Node("n1"), "a.example.com")}, {}, {}},
       Zone({Owned("r1", Node("n1"), "a.example.com")},
            {Vanished("m2", Node("n1"), "old.example.com")}),
       {"noop a.example.com A 192.0.2.1 n1 | desired record already matches managed provider "
        "record",
        "noop old.example.com A 192.0.2.1 n1 | duplicate local ownership for an absent provider "
        "record will be retired"}},
      {"managed record nobody wants is retained, never deleted",
       {},
       Zone({Owned("r1", Ddns("d1"), "a.example.com", "198.51.100.1")}),
       {"noop a.example.com A 198.51.100.1 d1 | managed record is retained until it becomes "
        "deletion eligible"}},
      {"hold keeps the provider value, no update",
       {{}, {HoldOf(Ddns("d1"), "a.example.com"), HoldOf(Ddns("d2"), "b.example.com")}, {}},
       Zone({Owned("r1", Ddns("d1"), "a.example.com", "198.51.100.1")},
            {Vanished("m2", Ddns("d2"), "b.example.com")}),
       {"noop a.example.com A 198.51.100.1 d1 | source has no address yet",
        "noop b.example.com A  d2 | source has no address yet"}},
      {"owner conflict gives only conflict actions",
       {{Want(Node("n3"), "c.example.com")},
        {},
        {Conflict{"duplicate_dns_name", "p1", "z1", "b.example.com", "A", {Ddns("d1"), Node("n1")}},
         Conflict{
             "duplicate_dns_name", "p1", "z1", "a.example.com", "A", {Ddns("d2"), Node("n2")}}}},
       Zone({Unmanaged("u1", "c.example.com")}),
       {"conflict a.example.com A   | desired DNS state contains a naming conflict",
        "conflict b.example.com A   | desired DNS state contains a naming conflict"},
       true},
  };
  for (const auto& c : cases) {
    auto plan = Diff(c.desired, c.actual);
    ASSERT_TRUE(plan) << c.label << ": " << plan.error().Message();
    EXPECT_EQ(Lines(*plan), c.want) << c.label;
    EXPECT_EQ(plan->blocked, c.blocked) << c.label;
  }
}

// An owner renaming its managed record moves that provider record; the new
// name must be free of other records of the type, managed or not.
TEST(DiffTest, RenamesOnlyOntoAFreeName) {
  const std::vector<PlanCase> cases = {
      {"onto a free name: the record is updated",
       {{Want(Ddns("d1"), "new.example.com")}, {}, {}},
       Zone({Owned("r1", Ddns("d1"), "old.example.com"),
             Unmanaged("u1", "new.example.com", "::1", "AAAA")}),
       {"update new.example.com A 192.0.2.1 d1 | managed provider record differs from desired "
        "state"}},
      {"onto an unmanaged record: conflict, the zone is blocked",
       {{Want(Ddns("d1"), "new.example.com"), Want(Ddns("d2"), "other.example.com")}, {}, {}},
       Zone({Owned("r1", Ddns("d1"), "old.example.com"), Unmanaged("u1", "new.example.com")}),
       {"conflict new.example.com A 192.0.2.1 d1 | unmanaged provider record uses the desired "
        "name and type"},
       true},
      {"onto a record another owner manages: conflict",
       {{Want(Ddns("d1"), "new.example.com")}, {}, {}},
       Zone({Owned("r1", Ddns("d1"), "old.example.com"),
             Owned("r2", Node("n1"), "new.example.com", "198.51.100.7")}),
       {"conflict new.example.com A 192.0.2.1 d1 | another owner uses the desired name and type"},
       true},
  };
  for (const auto& c : cases) {
    auto plan = Diff(c.desired, c.actual);
    ASSERT_TRUE(plan) << c.label << ": " << plan.error().Message();
    EXPECT_EQ(Lines(*plan), c.want) << c.label;
    EXPECT_EQ(plan->blocked, c.blocked) << c.label;
  }
}

TEST(DiffTest, ActionsCarryTheRecordsTheyConcern) {
  const DesiredState desired{
      {Want(Node("n1"), "new.example.com"), Want(Node("n2"), "b.example.com")},
      {HoldOf(Ddns("d1"), "h.example.com")},
      {}};
  const ActualState actual = Zone({Owned("r1", Node("n1"), "old.example.com"),
                                   Owned("r2", Ddns("d1"), "h.example.com", "198.51.100.1")},
                                  {Vanished("m2", Node("n2"), "b.example.com")});
  auto plan = Diff(desired, actual);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->actions.size(), 3u);

  const Action& recreate = plan->actions[0];
  EXPECT_EQ(recreate.kind, ActionKind::kCreate);
  ASSERT_TRUE(recreate.missing);
  EXPECT_EQ(recreate.missing->id, "m2");
  EXPECT_EQ(recreate.desired, desired.records[1]);
  EXPECT_FALSE(recreate.actual);

  const Action& held = plan->actions[1];
  EXPECT_TRUE(held.held);
  ASSERT_TRUE(held.actual);
  EXPECT_EQ(held.actual->record.id, "r2");
  EXPECT_FALSE(held.desired);

  const Action& update = plan->actions[2];
  EXPECT_EQ(update.kind, ActionKind::kUpdate);
  ASSERT_TRUE(update.actual);
  EXPECT_EQ(update.actual->record.id, "r1");  // the old name's record is updated in place
  EXPECT_EQ(update.desired, desired.records[0]);
  EXPECT_FALSE(update.held);
  EXPECT_FALSE(update.delete_eligible);
}

TEST(DiffTest, RefusesBadInput) {
  struct Case {
    const char* label;
    DesiredState desired;
    ActualState actual;
    std::string error;
  };
  DesiredRecord other_zone = Want(Node("n1"), "a.example.com");
  other_zone.zone_id = "z2";
  Hold other_zone_hold = HoldOf(Node("n1"), "a.example.com");
  other_zone_hold.zone_id = "z2";
  ManagedRecord missing_other_zone = Vanished("m1", Node("n1"), "a.example.com");
  missing_other_zone.zone_id = "z2";
  ActualRecord managed_without_id = Owned("r1", Node("n1"), "a.example.com");
  managed_without_id.managed_record_id.clear();
  const std::vector<Case> cases = {
      {"no zone", {}, ActualState{}, "actual DNS state zone ID is required"},
      {"desired of other zone",
       {{other_zone}, {}, {}},
       Zone({}),
       "desired DNS record is incomplete or belongs to another zone"},
      {"desired ttl -1",
       {{Want(Node("n1"), "a.example.com", "192.0.2.1", -1)}, {}, {}},
       Zone({}),
       "desired DNS record is incomplete or belongs to another zone"},
      {"desired bad owner",
       {{Want({dnsrecord::OwnerKind::kNone, "x"}, "a.example.com")}, {}, {}},
       Zone({}),
       "desired DNS record is incomplete or belongs to another zone"},
      {"duplicate owner slot",
       {{Want(Node("n1"), "a.example.com"), Want(Node("n1"), "b.example.com")}, {}, {}},
       Zone({}),
       R"(desired DNS state contains duplicate owner slot "node_publication" "n1" "A")"},
      {"actual ttl 0",
       {},
       Zone({Unmanaged("u1", "a.example.com", "x", "A", 0)}),
       "actual DNS record is incomplete"},
      {"duplicate provider id",
       {},
       Zone({Unmanaged("u1", "a.example.com"), Unmanaged("u1", "b.example.com")}),
       R"(actual DNS state contains duplicate provider record ID "u1")"},
      {"managed actual without id",
       {},
       Zone({managed_without_id}),
       "managed actual DNS record is incomplete"},
      {"two managed actuals for a slot",
       {},
       Zone({Owned("r1", Node("n1"), "a.example.com"), Owned("r2", Node("n1"), "b.example.com")}),
       R"(multiple managed actual records belong to owner "node_publication" "n1" type "A")"},
      {"missing with bad owner",
       {},
       Zone({}, {Vanished("m1", {dnsrecord::OwnerKind::kNone, "n1"}, "a")}),
       R"(unsupported DNS owner kind "")"},
      {"missing of other zone",
       {},
       Zone({}, {missing_other_zone}),
       "missing managed DNS record belongs to another zone"},
      {"two missing for a slot",
       {},
       Zone({}, {Vanished("m1", Ddns("d1"), "a"), Vanished("m2", Ddns("d1"), "b")}),
       R"(multiple missing managed records belong to owner "ddns_record" "d1" type "A")"},
      {"hold of other zone",
       {{}, {other_zone_hold}, {}},
       Zone({}),
       "desired DNS hold is incomplete or belongs to another zone"},
      {"duplicate hold",
       {{}, {HoldOf(Node("n1"), "a.example.com"), HoldOf(Node("n1"), "b.example.com")}, {}},
       Zone({}),
       "desired DNS state contains a duplicate hold"},
  };
  for (const auto& c : cases) {
    auto plan = Diff(c.desired, c.actual);
    ASSERT_FALSE(plan) << c.label;
    EXPECT_EQ(plan.error().Message(), c.error) << c.label;
  }
}

std::string Dump(const Plan& plan) {
  nlohmann::ordered_json j;
  api::json::ToJson(j, plan);
  return j.dump();
}

TEST(DiffTest, SameInputsInAnyOrderGiveTheSamePlan) {
  DesiredState desired{{Want(Ddns("d2"), "a.example.com"), Want(Node("n1"), "b.example.com"),
                        Want(Ddns("d1"), "a.example.com", "192.0.2.1", 300, "AAAA")},
                       {HoldOf(Node("n5"), "a.example.com")},
                       {}};
  ActualState actual = Zone({Owned("r1", Ddns("d2"), "a.example.com", "192.0.2.9"),
                             Owned("r2", Node("n9"), "z.example.com"),
                             Owned("r3", Node("n8"), "a.example.com", "192.0.2.3")},
                            {Vanished("m1", Node("n7"), "a.example.com")});
  auto forward = Diff(desired, actual);
  std::reverse(desired.records.begin(), desired.records.end());
  std::reverse(actual.records.begin(), actual.records.end());
  auto backward = Diff(desired, actual);
  ASSERT_TRUE(forward);
  ASSERT_TRUE(backward);
  EXPECT_EQ(*forward, *backward);
  // By name, type ("A" before "AAAA"), kind, owner kind, owner ID.
  EXPECT_EQ(Lines(*forward),
            (std::vector<std::string>{
                "noop a.example.com A  n5 | source has no address yet",
                "noop a.example.com A 192.0.2.1 n7 | owned provider record is absent and local "
                "ownership will be retired",
                "noop a.example.com A 192.0.2.3 n8 | managed record is retained until it becomes "
                "deletion eligible",
                "update a.example.com A 192.0.2.1 d2 | managed provider record differs from "
                "desired state",
                "create a.example.com AAAA 192.0.2.1 d1 | provider record is absent",
                "create b.example.com A 192.0.2.1 n1 | provider record is absent",
                "noop z.example.com A 192.0.2.1 n9 | managed record is retained until it becomes "
                "deletion eligible",
            }));
}

TEST(DiffTest, ConflictsAgainstSeveralRecordsAreOrderedCanonically) {
  const DesiredState desired{{Want(Node("n1"), "a.example.com")}, {}, {}};
  std::vector<ActualRecord> squatters = {Unmanaged("u2", "a.example.com", "203.0.113.1"),
                                         Unmanaged("u1", "a.example.com", "203.0.113.1"),
                                         Owned("r1", Ddns("d1"), "a.example.com")};
  auto forward = Diff(desired, Zone(squatters));
  std::reverse(squatters.begin(), squatters.end());
  auto backward = Diff(desired, Zone(squatters));
  ASSERT_TRUE(forward);
  ASSERT_TRUE(backward);
  EXPECT_EQ(*forward, *backward);
  ASSERT_EQ(forward->actions.size(), 3u);
  EXPECT_EQ(forward->actions[1].actual->record.id, "u1");
  EXPECT_EQ(forward->actions[2].actual->record.id, "u2");
}

// The texts of the action table and the API: each kind writes its text and
// reads back from it; no other text names a kind.
TEST(ActionKindTest, TextsRoundTripAndOthersAreRefused) {
  for (std::string_view text : {"create", "update", "delete", "noop", "conflict"}) {
    auto kind = ParseActionKind(text);
    ASSERT_TRUE(kind) << text;
    EXPECT_EQ(ToString(*kind), text);
  }
  for (std::string_view text : {"", "Create", "noop ", "recreate"}) {
    EXPECT_EQ(ParseActionKind(text), std::nullopt) << text;
  }
}

TEST(PlanJsonTest, KeysAndOmissions) {
  Plan plan;
  plan.blocked = true;
  Action conflict;
  conflict.kind = ActionKind::kConflict;
  conflict.name = "a.example.com";
  conflict.type = "A";
  conflict.owners = {Ddns("d1"), Node("n1")};
  conflict.reason = "desired DNS state contains a naming conflict";
  plan.actions.push_back(conflict);
  Action create;
  create.kind = ActionKind::kCreate;
  create.name = "b.example.com";
  create.type = "A";
  create.value = "192.0.2.1";
  create.owner = Node("n2");
  create.held = true;  // internal fields are not written
  create.reason = "provider record is absent";
  plan.actions.push_back(create);
  EXPECT_EQ(Dump(plan),
            R"({"actions":[{"action":"conflict","record":"a.example.com","type":"A",)"
            R"("owner":{"kind":"","id":""},"owners":[{"kind":"ddns_record","id":"d1"},)"
            R"({"kind":"node_publication","id":"n1"}],)"
            R"("reason":"desired DNS state contains a naming conflict"},)"
            R"({"action":"create","record":"b.example.com","type":"A","value":"192.0.2.1",)"
            R"("owner":{"kind":"node_publication","id":"n2"},)"
            R"("reason":"provider record is absent"}],"blocked":true})");
  EXPECT_EQ(Dump(Plan{}), R"({"actions":[],"blocked":false})");
}

}  // namespace
}  // namespace brivel::reconcile
