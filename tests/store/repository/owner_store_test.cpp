// The two owner stores: DDNS records and node publications.
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"
#include "store/repository/ddns_record_store.hpp"
#include "store/repository/node_publication_store.hpp"
#include "store/repository/store_fixture.hpp"

namespace brivel::repository {
namespace {

using nodepublication::NodePublication;
using testing::kCtx;
using testing::Outcome;

// Bad text fails the test but still returns a default time, because ASSERT cannot be used in a
// function that returns a value.
platform::Time At(std::string_view text) {
  auto t = platform::ParseTime(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : platform::Time{};
}

// The default record is valid as it stands: zone z1 is added by the fixture and a TTL of 0 is
// accepted. Tests change one field at a time, so a refusal can be traced to that field.
DDNSRecord MakeRecord(std::string id, std::string type = "A") {
  return DDNSRecord{.id = std::move(id),
                    .source_id = "src",
                    .zone_id = "z1",
                    .record_name = "home.example.com",
                    .record_type = std::move(type),
                    .ttl = 0,
                    .enabled = true};
}

// An automatic publication needs no record name; the lifecycle test adds a name and a fixed type
// when it switches the mode to custom.
NodePublication MakePublication(std::string id) {
  return NodePublication{.id = std::move(id),
                         .node_id = "node",
                         .zone_id = "z1",
                         .mode = "automatic",
                         .record_type = "auto",
                         .enabled = true};
}

// Both stores work on the same database and the same clock, so one Advance moves the time for
// both.
class OwnerStoreTest : public testing::StoreTest {
 protected:
  // The zones come after the provider they name, and the source and node are added last; the
  // records and publications made by the helpers above refer to these rows.
  void SetUp() override {
    StoreTest::SetUp();
    auto ddns = DDNSRecordStore::New(db_, clock_);
    ASSERT_TRUE(ddns) << ddns.error().Message();
    ddns_ = *ddns;
    auto publications = NodePublicationStore::New(db_, clock_);
    ASSERT_TRUE(publications) << publications.error().Message();
    publications_ = *publications;
    AddProvider("p1", "one", true);
    AddZone("z1", "p1", "example.com");
    // A second real zone lets tests try to move a record there, so that the refusal comes from the
    // rule against moving and not from a missing zone.
    AddZone("z2", "p1", "example.org");
    AddSourceAndNode();
  }

  // Inserts a managed DNS row directly, as neither owner store is used here to create one. Passing
  // nullopt leaves that mark unset.
  void Mark(std::string_view id, std::string_view owner_kind, std::string_view owner_id,
            std::string_view type, std::optional<std::string_view> stale,
            std::optional<std::string_view> pending) {
    // The id is bound twice, the second time as provider_record_id, so calls with different ids
    // also get different provider IDs.
    Exec(
        "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, "
        "name, type, value, stale_at, pending_delete_at) "
        "VALUES (?, ?, ?, 'z1', ?, 'a.example.com', ?, '192.0.2.1', ?, ?)",
        {id, owner_kind, owner_id, id, type, stale, pending});
  }

  // The half second makes the equality checks against Now() also prove that fractions of a second
  // survive storage.
  platform::FakeClock clock_{At("2026-03-01T10:00:00.5Z")};
  std::shared_ptr<DDNSRecordStore> ddns_;
  std::shared_ptr<NodePublicationStore> publications_;
};

// Both stores refuse a null database in New, each with its own message, so the fixture is not
// needed.
TEST(OwnerStoreNewTest, RefusesMissingDatabase) {
  EXPECT_EQ(Outcome(DDNSRecordStore::New(nullptr, platform::RealClock())),
            "internal|DDNS record store database is missing");
  EXPECT_EQ(Outcome(NodePublicationStore::New(nullptr, platform::RealClock())),
            "internal|node publication store database is missing");
}

// Create trims the ID, name and type and puts the type in upper case before storing: " aaaa "
// becomes "AAAA". The refused records below use the unused ID "d2", so a clash with "d1" cannot be
// the reason.
TEST_F(OwnerStoreTest, DDNSCreateNormalisesAndValidates) {
  DDNSRecord padded = MakeRecord(" d1 ", " aaaa ");
  padded.record_name = " home.example.com ";
  ASSERT_EQ(Outcome(ddns_->Create(kCtx, padded)), "ok");
  // The padded ID finds the row stored as "d1", so lookups trim in the same way as Create.
  auto stored = ddns_->Get(kCtx, " d1 ");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->id, "d1");
  EXPECT_EQ(stored->record_type, "AAAA");
  EXPECT_EQ(stored->record_name, "home.example.com");
  EXPECT_EQ(stored->created_at, clock_.Now());
  EXPECT_EQ(stored->updated_at, clock_.Now());
  EXPECT_EQ(stored->retired_at, std::nullopt);

  DDNSRecord negative = MakeRecord("d2");
  negative.ttl = -1;
  DDNSRecord huge = MakeRecord("d2");
  // One more than 2147483647, the largest signed 32-bit value.
  huge.ttl = 2147483648;
  DDNSRecord no_source = MakeRecord("d2");
  // Spaces alone are treated as a missing value.
  no_source.source_id = "  ";
  DDNSRecord unknown_zone = MakeRecord("d2");
  // This record is well formed, so it passes validation and fails at the insert, which is reported
  // as a conflict and not as a validation error.
  unknown_zone.zone_id = "nope";
  struct Case {
    const char* name;
    DDNSRecord record;
    std::string want;
  };
  const Case cases[] = {
      {"CNAME", MakeRecord("d2", "CNAME"),
       "validation|validation error: DDNS record type must be A or AAAA"},
      {"TTL -1", negative, "validation|validation error: DDNS record TTL is invalid"},
      {"TTL too large", huge, "validation|validation error: DDNS record TTL is invalid"},
      {"blank source", no_source,
       "validation|validation error: DDNS record ID, source ID, zone ID, and record name are "
       "required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(ddns_->Create(kCtx, c.record)), c.want) << c.name;
  }
  // Kept out of the table because only the start of the message is fixed; the rest comes from the
  // failed insert.
  const std::string missing_zone = Outcome(ddns_->Create(kCtx, unknown_zone));
  EXPECT_TRUE(missing_zone.starts_with("conflict|conflict error: create DDNS record: "))
      << missing_zone;
  // The one row is "d1", so the refused records wrote nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 1);
}

// Records are created in an order that differs from the expected one, so insertion order cannot
// pass by chance.
TEST_F(OwnerStoreTest, DDNSListOrderAndGetErrors) {
  DDNSRecord b = MakeRecord("b");
  b.record_name = "b.example.com";
  ASSERT_EQ(Outcome(ddns_->Create(kCtx, b)), "ok");
  ASSERT_EQ(Outcome(ddns_->Create(kCtx, MakeRecord("c", "AAAA"))), "ok");
  ASSERT_EQ(Outcome(ddns_->Create(kCtx, MakeRecord("a", "AAAA"))), "ok");
  ASSERT_EQ(Outcome(ddns_->Create(kCtx, MakeRecord("d", "A"))), "ok");
  auto list = ddns_->List(kCtx);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> ids;
  for (const DDNSRecord& r : *list) ids.push_back(r.id);
  // The order fits name, then type, then ID. "b" leads with b.example.com; the others share
  // home.example.com, where "d" is type A and precedes the two AAAA records, "a" and then "c".
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "a", "c"}));

  EXPECT_EQ(Outcome(ddns_->Get(kCtx, " ")),
            "validation|validation error: DDNS record ID must not be empty");
  EXPECT_EQ(Outcome(ddns_->Get(kCtx, "zz")), "not_found|not_found error: DDNS record not found");
}

TEST_F(OwnerStoreTest, DDNSUpdateWritesMutableFieldsAndSaysWhyNot) {
  ASSERT_EQ(Outcome(ddns_->Create(kCtx, MakeRecord("d1"))), "ok");
  ASSERT_EQ(Outcome(ddns_->Create(kCtx, MakeRecord("d2"))), "ok");
  // Retired up front so that the table below can show an update of a retired record being refused.
  ASSERT_EQ(Outcome(ddns_->Retire(kCtx, "d2")), "ok");

  // Moves the clock away from the creation time, so that updated_at and created_at can be told
  // apart afterwards.
  clock_.Advance(std::chrono::seconds(5));
  // The lower-case type checks that Update normalises its input as Create does.
  DDNSRecord changed = MakeRecord("d1", "aaaa");
  changed.record_name = "office.example.com";
  changed.ttl = 120;
  changed.enabled = false;
  ASSERT_EQ(Outcome(ddns_->Update(kCtx, changed)), "ok");
  auto stored = ddns_->Get(kCtx, "d1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record_name, "office.example.com");
  EXPECT_EQ(stored->record_type, "AAAA");
  EXPECT_EQ(stored->ttl, 120);
  EXPECT_FALSE(stored->enabled);
  EXPECT_EQ(stored->updated_at, clock_.Now());
  // An update must leave the creation time alone.
  EXPECT_NE(stored->created_at, clock_.Now());

  DDNSRecord other_source = MakeRecord("d1");
  other_source.source_id = "other";
  DDNSRecord other_zone = MakeRecord("d1");
  other_zone.zone_id = "z2";
  struct Case {
    const char* name;
    DDNSRecord record;
    std::string want;
  };
  // One Update call can fail for several reasons, and the caller must learn which. The "retired"
  // case keeps the stored source and zone, so retirement is the one thing left to refuse it; an
  // unknown ID is reported as not found, not as a conflict.
  const Case cases[] = {
      {"other source", other_source,
       "conflict|conflict error: DDNS record source and zone are immutable"},
      {"other zone", other_zone,
       "conflict|conflict error: DDNS record source and zone are immutable"},
      {"retired", MakeRecord("d2"), "conflict|conflict error: cannot update a retired DDNS record"},
      {"unknown", MakeRecord("d9"), "not_found|not_found error: DDNS record not found"},
      {"invalid", MakeRecord("d1", "TXT"),
       "validation|validation error: DDNS record type must be A or AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(ddns_->Update(kCtx, c.record)), c.want) << c.name;
  }
}

// Covers the cycle of retiring, restoring and deleting, where repeating a retire or restore
// succeeds instead of failing.
TEST_F(OwnerStoreTest, DDNSRetireRestoreDelete) {
  ASSERT_EQ(Outcome(ddns_->Create(kCtx, MakeRecord("d1"))), "ok");
  // Saved before the clock moves. The second Retire runs a minute later, at 10:01:00.5, and both
  // retired_at and updated_at must still read 10:00:00.5.
  const platform::Time retired_at = clock_.Now();
  ASSERT_EQ(Outcome(ddns_->Retire(kCtx, " d1 ")), "ok");
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_EQ(Outcome(ddns_->Retire(kCtx, "d1")), "ok");  // already retired: unchanged
  auto stored = ddns_->Get(kCtx, "d1");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->enabled);
  EXPECT_EQ(stored->retired_at, retired_at);
  EXPECT_EQ(stored->updated_at, retired_at);

  ASSERT_EQ(Outcome(ddns_->Restore(kCtx, "d1")), "ok");
  ASSERT_EQ(Outcome(ddns_->Restore(kCtx, "d1")), "ok");  // already active: unchanged
  stored = ddns_->Get(kCtx, "d1");
  ASSERT_TRUE(stored);
  // Retire switched the record off, and Restore switches it on again as well as clearing
  // retired_at.
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->retired_at, std::nullopt);
  EXPECT_EQ(stored->updated_at, clock_.Now());

  // The record is active at this point, so it need not be retired before deletion.
  ASSERT_EQ(Outcome(ddns_->Delete(kCtx, "d1")), "ok");
  // The row is really gone; deletion does not merely flag it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 0);
}

// Wraps the methods of both stores in one signature, ID in and outcome text out, so that a single
// loop can hold them to the same rules. The lambdas capture by reference and run within this test,
// while the fixture is alive.
TEST_F(OwnerStoreTest, BothKindsRefuseBlankAndUnknownIDs) {
  using Op = std::function<std::string(std::string_view)>;
  // The noun is the part of the error text that differs between the two stores.
  struct Kind {
    std::string noun;
    std::vector<std::pair<const char*, Op>> ops;
  };
  const Kind kinds[] = {
      {"DDNS record",
       {{"get", [&](std::string_view id) { return Outcome(ddns_->Get(kCtx, id)); }},
        {"retire", [&](std::string_view id) { return Outcome(ddns_->Retire(kCtx, id)); }},
        {"restore", [&](std::string_view id) { return Outcome(ddns_->Restore(kCtx, id)); }},
        {"delete", [&](std::string_view id) { return Outcome(ddns_->Delete(kCtx, id)); }}}},
      {"node publication",
       {{"get", [&](std::string_view id) { return Outcome(publications_->Get(kCtx, id)); }},
        {"retire", [&](std::string_view id) { return Outcome(publications_->Retire(kCtx, id)); }},
        {"restore",
         [&](std::string_view id) {
           // Restoring a publication also takes a mode. A valid one is given so that the ID is
           // what gets refused.
           return Outcome(publications_->Restore(kCtx, id, "automatic"));
         }},
        {"delete", [&](std::string_view id) { return Outcome(publications_->Delete(kCtx, id)); }}}},
  };
  for (const Kind& kind : kinds) {
    for (const auto& [name, op] : kind.ops) {
      // No record or publication has been created, so a well-formed ID reaches the lookup and is
      // reported as not found.
      EXPECT_EQ(op("x9"), "not_found|not_found error: " + kind.noun + " not found")
          << kind.noun << " " << name;
      // An empty ID and a blank one give the same validation error, not "not found".
      for (std::string_view blank : {"", " "}) {
        EXPECT_EQ(op(blank), "validation|validation error: " + kind.noun + " ID must not be empty")
            << kind.noun << " " << name;
      }
    }
  }
}

// Walks one custom publication, "p1", from creation to deletion, with "p0" as a second row for the
// list order.
TEST_F(OwnerStoreTest, PublicationLifecycle) {
  NodePublication custom = MakePublication("p1");
  custom.mode = "custom";
  custom.record_name = "box.example.com";
  custom.record_type = "A";
  ASSERT_EQ(Outcome(publications_->Create(kCtx, custom)), "ok");
  ASSERT_EQ(Outcome(publications_->Create(kCtx, MakePublication("p0"))), "ok");
  auto got = publications_->Get(kCtx, "p1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->record_name, "box.example.com");
  EXPECT_EQ(got->created_at, clock_.Now());
  EXPECT_EQ(got->updated_at, clock_.Now());

  NodePublication invalid = MakePublication("p2");
  invalid.mode = "sometimes";
  // Only the kind of error is checked, which leaves the wording of the mode check free to change.
  EXPECT_TRUE(Outcome(publications_->Create(kCtx, invalid)).starts_with("validation|"));
  NodePublication unknown_zone = MakePublication("p2");
  unknown_zone.zone_id = "nope";
  EXPECT_TRUE(Outcome(publications_->Create(kCtx, unknown_zone))
                  .starts_with("conflict|conflict error: create node publication: "));

  auto list = publications_->List(kCtx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // "p0" was created after "p1" but comes first, so the list is not in creation order.
  EXPECT_EQ((*list)[0].id, "p0");

  clock_.Advance(std::chrono::seconds(1));
  // Differs from the stored publication in its zone alone, so the zone must be the cause of the
  // conflict.
  NodePublication moved = custom;
  moved.zone_id = "z2";
  EXPECT_EQ(Outcome(publications_->Update(kCtx, moved)),
            "conflict|conflict error: node publication node and zone are immutable");
  // The node and zone are unchanged here, so the new TTL is accepted.
  custom.ttl = 60;
  ASSERT_EQ(Outcome(publications_->Update(kCtx, custom)), "ok");

  // Taken before the next Advance: the second Retire, a second later, must succeed and keep this
  // time.
  const platform::Time retired_at = clock_.Now();
  ASSERT_EQ(Outcome(publications_->Retire(kCtx, "p1")), "ok");
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(Outcome(publications_->Retire(kCtx, "p1")), "ok");
  got = publications_->Get(kCtx, "p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->retired_at, retired_at);
  EXPECT_FALSE(got->enabled);
  // The same publication was accepted while active, so retirement alone explains the refusal.
  EXPECT_EQ(Outcome(publications_->Update(kCtx, custom)),
            "conflict|conflict error: cannot update a retired node publication");
  EXPECT_EQ(Outcome(publications_->Retire(kCtx, "p9")),
            "not_found|not_found error: node publication not found");

  // Restore takes the mode the publication comes back in, here replacing "custom". The enabled
  // flag is separate from the mode: it turns true even though the mode is "disabled".
  ASSERT_EQ(Outcome(publications_->Restore(kCtx, "p1", "disabled")), "ok");
  got = publications_->Get(kCtx, "p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mode, "disabled");
  EXPECT_TRUE(got->enabled);
  EXPECT_EQ(got->retired_at, std::nullopt);

  ASSERT_EQ(Outcome(publications_->Delete(kCtx, "p1")), "ok");
  // Unlike Retire, Delete is not repeatable: the row is gone, so a second call reports not found.
  EXPECT_EQ(Outcome(publications_->Delete(kCtx, "p1")),
            "not_found|not_found error: node publication not found");
  EXPECT_EQ(Outcome(publications_->Get(kCtx, "p1")),
            "not_found|not_found error: node publication not found");
}

// The state is worked out from the managed DNS rows of an owner; this test creates no record "d1"
// or publication "p1", only rows that name them.
TEST_F(OwnerStoreTest, ManagedStateReportsEarliestMarks) {
  // 12:00 at +01:00 is 11:00 UTC, which is earlier than the 11:30 UTC of the next row although its
  // text sorts later. The marks must therefore be compared as instants, not as strings.
  Mark("m1", "ddns_record", "d1", "A", "2026-02-01T12:00:00+01:00", std::nullopt);
  Mark("m2", "ddns_record", "d1", "AAAA", "2026-02-01T11:30:00Z", "2026-02-03T00:00:00Z");
  Mark("m3", "node_publication", "p1", "A", std::nullopt, std::nullopt);

  auto marked = ddns_->ManagedState(kCtx, " d1 ");
  ASSERT_TRUE(marked) << marked.error().Message();
  // Each mark is the earliest over both rows: stale_at comes from m1 as 11:00 UTC, and
  // pending_delete_at from m2, the one row that has it.
  EXPECT_EQ(*marked, (ManagedState{.managed = true,
                                   .safe_delete = true,
                                   .stale_at = At("2026-02-01T11:00:00Z"),
                                   .pending_delete_at = At("2026-02-03T00:00:00Z")}));
  auto plain = publications_->ManagedState(kCtx, "p1");
  ASSERT_TRUE(plain);
  // A managed row without marks sets managed and leaves the other members at their defaults.
  EXPECT_EQ(*plain, (ManagedState{.managed = true}));
  // A row for "p1" exists, but under the other owner kind, so the lookup must match on kind as
  // well as on ID.
  auto none = ddns_->ManagedState(kCtx, "p1");  // another kind's owner
  ASSERT_TRUE(none);
  // An owner without managed rows gets an empty state, not an error.
  EXPECT_EQ(*none, ManagedState{});
  EXPECT_TRUE(Outcome(ddns_->ManagedState(kCtx, " ")).starts_with("validation|"));
}

}  // namespace
}  // namespace brivel::repository
