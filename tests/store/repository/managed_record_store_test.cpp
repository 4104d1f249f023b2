/*
 * Exercises ManagedRecordStore against a seeded database: writing applied DNS records, moving them
 * in and out of the Safe Delete state, deleting them, and listing a zone with state derived from
 * each record's owner. A record belongs to a DDNS record or a node publication, and writes are
 * tied to that owner as well as to the row's ID. The fixture seeds the provider, zones and owners
 * first, since Ensure refuses a record whose owner is absent. Where the store's own methods would
 * not show a stored value or could not produce a state, the tests use raw SQL.
 */
#include "store/repository/managed_record_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"
#include "store/repository/store_fixture.hpp"

namespace brivel::repository {
namespace {

using dnsrecord::ManagedRecord;
using dnsrecord::OwnerKind;
using dnsrecord::OwnerRef;
using testing::kCtx;
using testing::Outcome;

// Dereferences the parse result unchecked, so pass it well-formed time literals only.
platform::Time At(std::string_view text) { return *platform::ParseTime(text); }

// Builds a record complete enough for Ensure; type, value and times are fixed, and tests override
// them as needed. The half second in last_seen_at lets the listing test check that fractions
// survive storage.
ManagedRecord Record(std::string id, OwnerKind owner_kind, std::string owner_id,
                     std::string zone_id, std::string provider_id, std::string name) {
  ManagedRecord r;
  r.id = std::move(id);
  r.owner = OwnerRef{owner_kind, std::move(owner_id)};
  r.zone_id = std::move(zone_id);
  r.provider_record_id = std::move(provider_id);
  r.name = std::move(name);
  r.type = "A";
  r.value = "192.0.2.1";
  r.last_applied_at = At("2026-02-01T00:00:00Z");
  r.last_seen_at = At("2026-02-01T00:00:00.5Z");
  return r;
}

class ManagedRecordStoreTest : public testing::StoreTest {
 protected:
  // The base SetUp comes first because the store and the seed rows need db_. Rows then go in from
  // parent to child: provider, zones, source and node, and last the publication and DDNS records
  // that own managed records. A failed assertion here keeps the test body from running.
  void SetUp() override {
    StoreTest::SetUp();
    auto store = ManagedRecordStore::New(db_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    AddProvider("p1", "one", true);
    AddZone("z1", "p1", "example.com");
    AddZone("z2", "p1", "example.org");
    AddSourceAndNode();
    AddPublication("pub", "z1", "custom", "node.example.com");
    AddDDNSRecord("d1", "z1", "home.example.com");
    AddDDNSRecord("d2", "z1", "office.example.com");
  }

  // "stale|pending" marks of a row, "-" for NULL.
  std::string Marks(std::string_view id) {
    // COALESCE on each column keeps one NULL from turning the whole string into NULL, so a row
    // with just the stale mark still reads as "time|-".
    return Text(
        "SELECT COALESCE(stale_at, '-') || '|' || COALESCE(pending_delete_at, '-') "
        "FROM managed_dns_records WHERE id = ?",
        {id});
  }

  std::shared_ptr<ManagedRecordStore> store_;
};

TEST(ManagedRecordStoreNewTest, RefusesMissingDatabase) {
  EXPECT_EQ(Outcome(ManagedRecordStore::New(nullptr)),
            "internal|managed record store database is missing");
}

TEST_F(ManagedRecordStoreTest, EnsureInsertsRefreshesAndGuardsOwnership) {
  ManagedRecord record =
      Record("m1", OwnerKind::kDDNSRecord, "d1", "z1", "prov-1", "home.example.com");
  ASSERT_EQ(Outcome(store_->Ensure(kCtx, record)), "ok");
  EXPECT_EQ(Marks("m1"), "-|-");

  // Puts both marks on the row, so that the next Ensure has something to clear.
  ASSERT_EQ(Outcome(store_->SetSafeDeleteState(kCtx, "m1", At("2026-03-01T00:00:00Z"),
                                               At("2026-03-08T00:00:00Z"))),
            "ok");
  // ID, owner and zone stay the same, so Ensure updates the row in place instead of inserting one,
  // and the row leaves the Safe Delete state.
  record.provider_record_id = "prov-2";
  record.value = "192.0.2.2";
  ASSERT_EQ(Outcome(store_->Ensure(kCtx, record)), "ok");
  EXPECT_EQ(Marks("m1"), "-|-");
  EXPECT_EQ(Text("SELECT provider_record_id || ' ' || value FROM managed_dns_records "
                 "WHERE id = 'm1'"),
            "prov-2 192.0.2.2");

  // The same ID for another owner or another zone changes nothing.
  ManagedRecord other_owner = record;
  // d2 exists in the same zone, so the refusal comes from the row belonging to d1 and not from a
  // missing owner. The changed value would betray a write in the check further down.
  other_owner.owner.id = "d2";
  other_owner.value = "198.51.100.1";
  EXPECT_EQ(Outcome(store_->Ensure(kCtx, other_owner)),
            "not_found|not_found error: managed DNS record not found");
  ManagedRecord other_zone = record;
  other_zone.zone_id = "z2";
  EXPECT_EQ(Outcome(store_->Ensure(kCtx, other_zone)),
            "not_found|not_found error: managed DNS record not found");
  // Still the refreshed value, so neither refused call wrote to the row.
  EXPECT_EQ(Text("SELECT value FROM managed_dns_records WHERE id = 'm1'"), "192.0.2.2");
  // An owner that no longer exists gets no row.
  EXPECT_EQ(Outcome(store_->Ensure(kCtx, Record("m9", OwnerKind::kDDNSRecord, "gone", "z1",
                                                "prov-9", "gone.example.com"))),
            "not_found|not_found error: managed DNS record not found");

  // A second row for the owner slot, or for the provider record, breaks the
  // table's uniqueness rules.
  ManagedRecord same_slot =
      Record("m2", OwnerKind::kDDNSRecord, "d1", "z1", "prov-3", "home.example.com");
  // m2 has a new ID and a free provider record ID, but d1 already has a row with this name and
  // type.
  EXPECT_THAT(Outcome(store_->Ensure(kCtx, same_slot)),
              ::testing::StartsWith("conflict|conflict error: ensure managed DNS record: "));
  // Here the owner d2 has no row yet, so the clash is over prov-2 alone, which m1 has held since
  // its refresh.
  ManagedRecord same_provider_record =
      Record("m3", OwnerKind::kDDNSRecord, "d2", "z1", "prov-2", "office.example.com");
  EXPECT_THAT(Outcome(store_->Ensure(kCtx, same_provider_record)),
              ::testing::StartsWith("conflict|conflict error: ensure managed DNS record: "));

  // One empty required field is enough for a validation error, even though the row exists and its
  // owner matches.
  ManagedRecord incomplete = record;
  incomplete.value.clear();
  EXPECT_EQ(Outcome(store_->Ensure(kCtx, incomplete)),
            "validation|validation error: managed DNS record is incomplete");
  ManagedRecord bad_owner = record;
  // kNone has no text form, hence the empty quotes in the message. Update checks the owner kind
  // just as strictly as it checks the match with the row.
  bad_owner.owner.kind = OwnerKind::kNone;
  EXPECT_EQ(Outcome(store_->Update(kCtx, bad_owner)),
            "validation|validation error: unsupported DNS owner kind \"\"");
  // Of all the calls above, just the first inserted a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 1);
}

TEST_F(ManagedRecordStoreTest, UpdateMarksAndDeletes) {
  ASSERT_EQ(Outcome(store_->Ensure(kCtx, Record("m1", OwnerKind::kDDNSRecord, "d1", "z1", "prov-1",
                                                "home.example.com"))),
            "ok");
  // The two rows differ in owner and in provider record ID, so they meet both uniqueness rules.
  ASSERT_EQ(Outcome(store_->Ensure(kCtx, Record("m2", OwnerKind::kDDNSRecord, "d2", "z1", "prov-2",
                                                "office.example.com"))),
            "ok");

  // A zero pending-delete time stores NULL.
  ASSERT_EQ(
      Outcome(store_->SetSafeDeleteState(kCtx, "m1", At("2026-03-01T00:00:00Z"), std::nullopt)),
      "ok");
  EXPECT_EQ(Marks("m1"), "2026-03-01T00:00:00Z|-");

  // Update rewrites the applied record for the row's own owner only, and
  // leaves the Safe Delete lifecycle.
  ManagedRecord renamed =
      Record("m1", OwnerKind::kDDNSRecord, "d1", "z1", "prov-9", "home2.example.com");
  // The stale mark set just above is gone afterwards: applying a record again counts as a sign
  // that it is wanted.
  ASSERT_EQ(Outcome(store_->Update(kCtx, renamed)), "ok");
  EXPECT_EQ(Marks("m1"), "-|-");
  EXPECT_EQ(Text("SELECT name FROM managed_dns_records WHERE id = 'm1'"), "home2.example.com");
  // m1 belongs to d1, so an update in the name of d2 finds no row, although both the ID and the
  // owner exist.
  renamed.owner.id = "d2";
  EXPECT_EQ(Outcome(store_->Update(kCtx, renamed)),
            "not_found|not_found error: managed DNS record not found");

  // Both rows are marked again, so that each of the two ways to clear starts from a state it has
  // to change.
  ASSERT_EQ(Outcome(store_->SetSafeDeleteState(kCtx, "m1", At("2026-03-01T00:00:00Z"),
                                               At("2026-03-08T00:00:00Z"))),
            "ok");
  ASSERT_EQ(
      Outcome(store_->SetSafeDeleteState(kCtx, "m2", At("2026-03-01T00:00:00Z"), std::nullopt)),
      "ok");
  ASSERT_EQ(Outcome(store_->ClearSafeDeleteState(kCtx, "m2")), "ok");
  EXPECT_EQ(Marks("m2"), "-|-");
  // Finds the row by its owner, d1, and so needs no record ID.
  ASSERT_EQ(Outcome(store_->ClearSafeDeleteStateByOwner(kCtx, {OwnerKind::kDDNSRecord, "d1"})),
            "ok");
  EXPECT_EQ(Marks("m1"), "-|-");
  // An owner without rows is no error here, unlike an unknown record ID passed to
  // ClearSafeDeleteState, which gives not_found.
  EXPECT_EQ(Outcome(store_->ClearSafeDeleteStateByOwner(kCtx, {OwnerKind::kDDNSRecord, "nobody"})),
            "ok");

  // Holds the status of a call already made, not a call to make; name tells the failing case apart
  // in the output.
  struct Case {
    const char* name;
    platform::Status got;
    std::string want;
  };
  // The store calls run while this array is being filled, from top to bottom, before the loop
  // compares anything. Order matters: the rows m1 and m2 are removed by the last two entries, and
  // the count after the loop relies on that. For an unknown ID, Delete reports not_found and
  // DeleteIfExists succeeds.
  const Case cases[] = {
      {"set, no ID", store_->SetSafeDeleteState(kCtx, "", At("2026-03-01T00:00:00Z"), std::nullopt),
       "validation|validation error: managed DNS record ID and stale time are required"},
      {"set, unknown",
       store_->SetSafeDeleteState(kCtx, "nope", At("2026-03-01T00:00:00Z"), std::nullopt),
       "not_found|not_found error: managed DNS record not found"},
      {"clear, no ID", store_->ClearSafeDeleteState(kCtx, ""),
       "validation|validation error: managed DNS record ID must not be empty"},
      {"clear, unknown", store_->ClearSafeDeleteState(kCtx, "nope"),
       "not_found|not_found error: managed DNS record not found"},
      {"clear by owner, bad owner",
       store_->ClearSafeDeleteStateByOwner(kCtx, {OwnerKind::kDDNSRecord, ""}),
       "validation|validation error: DNS owner ID is required"},
      {"delete, unknown", store_->Delete(kCtx, "nope"),
       "not_found|not_found error: managed DNS record not found"},
      {"delete if exists, unknown", store_->DeleteIfExists(kCtx, "nope"), "ok"},
      {"delete, no ID", store_->Delete(kCtx, ""),
       "validation|validation error: managed DNS record ID must not be empty"},
      {"delete", store_->Delete(kCtx, "m1"), "ok"},
      {"delete if exists", store_->DeleteIfExists(kCtx, "m2"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.got), c.want) << c.name;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
}

TEST_F(ManagedRecordStoreTest, ListByZoneDerivesTheOwnersState) {
  // The owners are put in different states, each with its own date, so that every expected time
  // below can come from one column only.
  AddPublication("pub-off", "z1", "disabled", "");
  // There is no WHERE, so every node counts as missing, whichever publication it serves.
  Exec("UPDATE nodes SET active = 0, missing_since = '2026-04-01T10:00:00.25Z'");
  Exec("UPDATE ddns_records SET enabled = 0, updated_at = '2026-04-02T00:00:00Z' WHERE id = 'd1'");
  Exec("UPDATE ddns_records SET retired_at = '2026-04-03T00:00:00Z' WHERE id = 'd2'");
  Exec("UPDATE node_publications SET updated_at = '2026-04-04T00:00:00Z' WHERE id = 'pub-off'");

  // Inserted out of order: the list sorts by name, type and ID.
  ManagedRecord pub =
      Record("m-pub", OwnerKind::kNodePublication, "pub", "z1", "r1", "node.example.com");
  ManagedRecord off =
      Record("m-off", OwnerKind::kNodePublication, "pub-off", "z1", "r2", "a.example.com");
  ManagedRecord d1 = Record("m-d1", OwnerKind::kDDNSRecord, "d1", "z1", "r3", "home.example.com");
  ManagedRecord d2 = Record("m-d2", OwnerKind::kDDNSRecord, "d2", "z1", "r4", "home.example.com");
  d2.type = "AAAA";
  d2.value = "2001:db8::1";
  // Ensure takes records of disabled and retired owners too; it is enough that the owner exists.
  // The insertion order is m-pub, m-off, m-d2, m-d1.
  for (const ManagedRecord& r : {pub, off, d2, d1})
    ASSERT_EQ(Outcome(store_->Ensure(kCtx, r)), "ok");

  auto listed = store_->ListByZone(kCtx, "z1");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 4u);
  // "a" sorts before "home" and "home" before "node". The two home.example.com rows tie on name,
  // so the type decides and A comes before AAAA.
  EXPECT_EQ((*listed)[0].id, "m-off");
  EXPECT_EQ((*listed)[1].id, "m-d1");
  EXPECT_EQ((*listed)[2].id, "m-d2");
  EXPECT_EQ((*listed)[3].id, "m-pub");

  // A live publication whose node is missing must be verified with the source.
  const ManagedRecord& live = (*listed)[3];
  // The flag, the missing time and the source ID are not set on the record that was stored; the
  // listing derives them from the publication's node and source. Since the publication is still
  // enabled, a missing node does not yet ask for deletion.
  EXPECT_TRUE(live.requires_source_verification);
  EXPECT_EQ(live.owner_missing_since, At("2026-04-01T10:00:00.25Z"));
  EXPECT_EQ(live.source_id, "src");
  EXPECT_EQ(live.deletion_requested_at, std::nullopt);
  EXPECT_EQ(live.last_seen_at, At("2026-02-01T00:00:00.5Z"));

  // A disabled publication asks for deletion since its last change.
  const ManagedRecord& disabled = (*listed)[0];
  // All nodes are missing, yet this row reports no missing time and needs no verification: the
  // disabled publication already asks for deletion by itself.
  EXPECT_FALSE(disabled.requires_source_verification);
  EXPECT_EQ(disabled.owner_missing_since, std::nullopt);
  EXPECT_EQ(disabled.deletion_requested_at, At("2026-04-04T00:00:00Z"));

  // A disabled DDNS record: since its update; a retired one: since retirement.
  EXPECT_EQ((*listed)[1].deletion_requested_at, At("2026-04-02T00:00:00Z"));
  // A DDNS record has no source behind it, so the source ID stays empty.
  EXPECT_EQ((*listed)[1].source_id, "");
  EXPECT_EQ((*listed)[2].deletion_requested_at, At("2026-04-03T00:00:00Z"));

  // GetByZone returns the stored record without the derived owner state: for this same row the
  // listing above had the verification flag and a missing time, and here both are unset. Code that
  // decides on deletion by owner state has to use ListByZone.
  auto got = store_->GetByZone(kCtx, "z1", "m-pub");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->name, "node.example.com");
  EXPECT_FALSE(got->requires_source_verification);
  EXPECT_EQ(got->owner_missing_since, std::nullopt);
  // The ID exists but in z1, so asking through z2 gives not_found, the same answer as for an
  // unknown ID.
  EXPECT_EQ(Outcome(store_->GetByZone(kCtx, "z2", "m-pub")),
            "not_found|not_found error: managed DNS record not found");
  EXPECT_EQ(Outcome(store_->GetByZone(kCtx, "", "m-pub")),
            "validation|validation error: DNS zone ID and managed DNS record ID are required");

  // A zone without records gives an empty list, not an error.
  auto empty = store_->ListByZone(kCtx, "z2");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ManagedRecordStoreTest, ListByZoneRefusesRowsWhoseOwnerIsElsewhereOrGone) {
  AddDDNSRecord("d-other", "z2", "home.example.org");
  // The row claims zone z1 while its owner lives in z2.
  Exec(
      "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, "
      "name, type, value) VALUES ('m', 'ddns_record', 'd-other', 'z1', 'r', 'x.example.com', "
      "'A', '192.0.2.1')");
  // One row that disagrees with its owner fails the whole listing; it is not skipped, so a caller
  // never gets a partial list.
  EXPECT_EQ(Outcome(store_->ListByZone(kCtx, "z1")),
            "conflict|conflict error: managed DNS record zone does not match its owner");

  // The table holds a single row, so no WHERE is needed. A DDNS owner that is gone has no zone to
  // compare, and ends in the same conflict as a wrong zone.
  Exec("UPDATE managed_dns_records SET owner_id = 'd-gone'");
  EXPECT_EQ(Outcome(store_->ListByZone(kCtx, "z1")),
            "conflict|conflict error: managed DNS record zone does not match its owner");

  // For a publication the listing also needs the source, and that lookup fails first, so a lost
  // owner shows up as an internal error naming the owner instead of a conflict.
  Exec("UPDATE managed_dns_records SET owner_kind = 'node_publication', owner_id = 'pub-gone'");
  EXPECT_EQ(Outcome(store_->ListByZone(kCtx, "z1")),
            "internal|scan managed DNS record: source of owner \"node_publication\" "
            "\"pub-gone\" is missing");

  // d1 exists in z1, which takes the owner errors out of the way and lets the read get as far as
  // the unreadable stale time.
  Exec(
      "UPDATE managed_dns_records SET owner_kind = 'ddns_record', owner_id = 'd1', "
      "stale_at = 'yesterday'");
  EXPECT_THAT(Outcome(store_->ListByZone(kCtx, "z1")),
              ::testing::StartsWith("internal|parse managed DNS record time: "));
}

}  // namespace
}  // namespace brivel::repository
