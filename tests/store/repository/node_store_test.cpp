/*
 * These tests check what two stores, one for nodes and one for public address snapshots, write and
 * read back through a real database handle inherited from the shared fixture. A test feeds a store
 * through its upsert call, then looks at the result through the store's own reads or through raw
 * SQL where the store does not expose a column. Time comes from a fake clock that tests move by
 * hand, so stored timestamps can be compared exactly. Errors are compared as text in the form
 * "kind|message", with "ok" for success. The fixtures insert the source rows first, because a
 * snapshot for an unknown source is refused.
 */
#include "store/repository/node_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/json/sources.hpp"
#include "platform/core/time_text.hpp"
#include "store/repository/public_address_store.hpp"
#include "store/repository/store_fixture.hpp"

namespace brivel::repository {
namespace {

using platform::IpAddress;
using testing::kCtx;
using testing::Outcome;

// Dereferences the parse result unchecked, so pass valid address literals only.
IpAddress Ip(std::string_view text) { return *IpAddress::Parse(text); }

// Every device shares one IPv4 address, display name and tag, so tests tell nodes apart by
// external ID and hostname. Snapshots holding several such devices are accepted, which shows that
// addresses need not be unique.
node::Node Device(std::string external_id, std::string hostname) {
  return node::Node{.external_id = std::move(external_id),
                    .hostname = std::move(hostname),
                    .display_name = "Device",
                    .ipv4 = Ip("100.64.0.1"),
                    .online = true,
                    .tags = {"tag:a"}};
}

// Two sources are set up so that a test can show a snapshot of one leaving the other's nodes
// alone.
class NodeStoreTest : public testing::StoreTest {
 protected:
  // The base SetUp goes first because the store and the inserts use the inherited db_. A failed
  // ASSERT here makes GoogleTest skip the test body, so tests may use store_ without checking it.
  void SetUp() override {
    StoreTest::SetUp();
    auto store = NodeStore::New(db_, clock_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    Exec("INSERT INTO sources (id, name, type) VALUES ('s1', 'one', 'tailscale')");
    Exec("INSERT INTO sources (id, name, type) VALUES ('s2', 'two', 'tailscale')");
  }

  // Takes the nodes by value so that callers can write them as a braced list.
  platform::Status Upsert(std::string_view source, std::vector<node::Node> nodes) {
    return store_->UpsertSnapshot(kCtx, source, nodes);
  }

  // "external_id:active:missing_since" of every node of s1, by external ID.
  std::string States() {
    // Reads the table directly, since the check concerns stored columns. COALESCE turns a NULL
    // missing_since into "-", and the ORDER BY keeps the joined string stable.
    auto rows = db_->Query(kCtx,
                           "SELECT external_id, active, COALESCE(missing_since, '-') FROM nodes "
                           "WHERE source_id = 's1' ORDER BY external_id");
    EXPECT_TRUE(rows);
    std::string out;
    for (const auto& row : *rows) {
      // The space follows each entry, the last one too, so expected strings end in a space, as in
      // "a:1:- b:1:- ".
      out += row.Text(0) + ":" + row.Text(1) + ":" + row.Text(2) + " ";
    }
    return out;
  }

  // Keeps the order of the page, so comparing the result checks sorting as well as filtering.
  std::vector<std::string> Hostnames(const NodeQuery& query) {
    auto page = store_->List(kCtx, query);
    // EXPECT rather than ASSERT, because ASSERT macros need a function returning void. On an error
    // the test fails here and the list stays empty.
    EXPECT_TRUE(page) << page.error().Message();
    std::vector<std::string> names;
    if (page) {
      for (const InventoryNode& n : page->nodes) names.push_back(n.hostname);
    }
    return names;
  }

  // The store sees later Advance calls on this clock; the expected times in the tests count from
  // this midnight start.
  platform::FakeClock clock_{*platform::ParseTime("2026-05-01T00:00:00Z")};
  std::shared_ptr<NodeStore> store_;
};

// A null database is reported as an error from New, so no store without a database is handed out.
TEST(NodeStoreNewTest, RefusesMissingDatabase) {
  EXPECT_EQ(Outcome(NodeStore::New(nullptr, platform::RealClock())),
            "internal|node store database is missing");
  EXPECT_EQ(Outcome(PublicAddressSnapshotStore::New(nullptr, platform::RealClock())),
            "internal|public address snapshot store database is missing");
}

TEST_F(NodeStoreTest, SnapshotsTrackTheActiveAndMissingLifeCycle) {
  ASSERT_EQ(Outcome(Upsert("s1", {Device("a", "alpha"), Device("b", "beta")})), "ok");
  // The same external ID under s2 is a different node: external IDs need to be unique only within
  // a source.
  ASSERT_EQ(Outcome(Upsert("s2", {Device("a", "other")})), "ok");
  // The row ID is taken before "a" disappears, so that the later Get by this ID proves the
  // returning node reused its row.
  const std::string id_a =
      Text("SELECT id FROM nodes WHERE source_id = 's1' AND external_id = 'a'");
  EXPECT_EQ(States(), "a:1:- b:1:- ");

  // "a" disappears for two syncs: it keeps the time it first went missing.
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_EQ(Outcome(Upsert("s1", {Device("b", "beta")})), "ok");
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_EQ(Outcome(Upsert("s1", {Device("b", "beta")})), "ok");
  EXPECT_EQ(States(), "a:0:2026-05-01T00:05:00Z b:1:- ");

  // It comes back changed: same row, same first-seen time, active again.
  node::Node back = Device("a", "alpha2");
  // The stored row still holds the old IPv4 address. Dropping it here checks that an upsert clears
  // a value the new snapshot lacks instead of keeping it.
  back.ipv4.reset();
  back.ipv6 = Ip("fd7a:115c:a1e0::1");
  // The half second checks that fractions survive the trip through the database.
  back.last_seen = *platform::ParseTime("2026-04-30T23:00:00.5Z");
  ASSERT_EQ(Outcome(Upsert("s1", {back, Device("b", "beta")})), "ok");
  EXPECT_EQ(States(), "a:1:- b:1:- ");
  auto got = store_->Get(kCtx, id_a);
  ASSERT_TRUE(got) << got.error().Message();
  // Comparing the whole struct also covers what is not named: ipv4 and missing_since must be back
  // at their defaults.
  EXPECT_EQ(*got, (InventoryNode{.id = id_a,
                                 .source_id = "s1",
                                 .external_id = "a",
                                 .hostname = "alpha2",
                                 .display_name = "Device",
                                 .ipv6 = Ip("fd7a:115c:a1e0::1"),
                                 .online = true,
                                 .active = true,
                                 .tags = {"tag:a"},
                                 .last_seen = back.last_seen}));
  // The two times part ways: first_seen_at stays at the first sync, 00:00, while updated_at moves
  // to 00:10, the clock's time when "a" returned.
  EXPECT_EQ(Text("SELECT first_seen_at FROM nodes WHERE id = ?", {id_a}), "2026-05-01T00:00:00Z");
  EXPECT_EQ(Text("SELECT updated_at FROM nodes WHERE id = ?", {id_a}), "2026-05-01T00:10:00Z");

  // An empty snapshot marks every node of the source missing, and only those.
  ASSERT_EQ(Outcome(Upsert("s1", {})), "ok");
  // "a" now shows 00:10 and not 00:05: its return ended the first absence, so a new one starts its
  // own time.
  EXPECT_EQ(States(), "a:0:2026-05-01T00:10:00Z b:0:2026-05-01T00:10:00Z ");
  EXPECT_EQ(store_->CountActiveBySource(kCtx, "s1"), 0);
  EXPECT_EQ(store_->CountActiveBySource(kCtx, "s2"), 1);
  // A source ID of blanks counts as empty and gives an error, not a count of zero.
  EXPECT_EQ(Outcome(store_->CountActiveBySource(kCtx, " ")),
            "internal|source ID must not be empty");
}

// "a" is stored first and left out of the bad snapshots, and most cases put a valid "b" ahead of
// or beside the bad part. A partial write to s1 would therefore show up as a new "b" or as "a"
// marked missing.
TEST_F(NodeStoreTest, RefusesABadSnapshotBeforeWriting) {
  ASSERT_EQ(Outcome(Upsert("s1", {Device("a", "alpha")})), "ok");
  node::Node mapped = Device("c", "gamma");
  // An IPv4-mapped address is written in IPv6 form but stands for an IPv4 address, so node
  // validation refuses it in the IPv6 field.
  mapped.ipv6 = Ip("::ffff:192.0.2.1");
  struct Case {
    const char* name;
    std::string source;
    std::vector<node::Node> nodes;
    std::string want;
  };
  // The unknown source passes the checks on the snapshot itself and fails while "b" is being
  // written. Its expected text stops after the colon because the rest comes from the failed write.
  const Case cases[] = {
      {"no source", "", {Device("b", "beta")}, "internal|source ID must not be empty"},
      {"repeated external ID",
       "s1",
       {Device("b", "beta"), Device("b", "beta2")},
       "internal|duplicate node external ID \"b\" in source snapshot"},
      {"invalid node",
       "s1",
       {Device("b", "beta"), mapped},
       "internal|validate node snapshot: node IPv6 address \"::ffff:192.0.2.1\" is not IPv6"},
      {"unknown source", "nope", {Device("b", "beta")}, "internal|upsert node \"b\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefix matching allows for that open ending. The streamed second Upsert runs only if the
    // expectation fails.
    EXPECT_TRUE(Outcome(Upsert(c.source, c.nodes)).starts_with(c.want))
        << Outcome(Upsert(c.source, c.nodes));
    EXPECT_EQ(States(), "a:1:- ");  // nothing changed, "a" not marked missing
  }
}

TEST_F(NodeStoreTest, ListsPagesWithLiteralSearch) {
  // The hostname "zeta" has no underscore, but the external ID does, so the search for "_" below
  // finds this node by its external ID.
  node::Node offline = Device("x_1", "zeta");
  offline.online = false;
  ASSERT_EQ(Outcome(Upsert("s1", {Device("1", "Beta"), Device("2", "alpha"),
                                  Device("3", "100%_done\\x"), offline})),
            "ok");
  ASSERT_EQ(Outcome(Upsert("s2", {Device("9", "delta")})), "ok");

  // An empty query covers both sources and both online states. Sorting ignores case: in byte order
  // "Beta" would come before "alpha".
  EXPECT_EQ(Hostnames({}),
            (std::vector<std::string>{"100%_done\\x", "alpha", "Beta", "delta", "zeta"}));
  EXPECT_EQ(Hostnames({.source_id = "s2"}), (std::vector<std::string>{"delta"}));
  // An unset online filter lists both states, while an explicit false keeps just the offline
  // nodes.
  EXPECT_EQ(Hostnames({.source_id = "s1", .online = false}), (std::vector<std::string>{"zeta"}));
  // Wildcards and the escape character match only themselves.
  EXPECT_EQ(Hostnames({.search = "%_d"}), (std::vector<std::string>{"100%_done\\x"}));
  EXPECT_EQ(Hostnames({.search = "\\x"}), (std::vector<std::string>{"100%_done\\x"}));
  // As a LIKE wildcard "_" would match any character and so return all five nodes; taken literally
  // it finds two.
  EXPECT_EQ(Hostnames({.search = "_"}), (std::vector<std::string>{"100%_done\\x", "zeta"}));
  EXPECT_EQ(Hostnames({.search = "ALPH"}), (std::vector<std::string>{"alpha"}));

  // Offset 1 skips "100%_done\x", so the page holds "alpha" and "Beta". The total stays 5 because
  // it counts the matches before paging.
  auto page = store_->List(kCtx, {.limit = 2, .offset = 1});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 5);
  ASSERT_EQ(page->nodes.size(), 2u);
  EXPECT_EQ(page->nodes[0].hostname, "alpha");

  // The values sit just outside the accepted range: a limit of 0 or 101 is refused, and so is a
  // negative offset with a valid limit.
  for (const NodeQuery& bad :
       {NodeQuery{.limit = 0}, NodeQuery{.limit = 101}, NodeQuery{.limit = 10, .offset = -1}}) {
    EXPECT_EQ(Outcome(store_->List(kCtx, bad)), "internal|invalid node page");
  }
  EXPECT_EQ(Outcome(store_->Get(kCtx, "nope")), "not_found|not_found error: node not found");
}

TEST_F(NodeStoreTest, JsonLeavesOutEmptyValuesButNotTimes) {
  InventoryNode n{.id = "n",
                  .source_id = "s",
                  .external_id = "e",
                  .hostname = "h",
                  .display_name = "H",
                  .online = true};
  nlohmann::ordered_json json;
  api::json::ToJson(json, n);
  // The ordered JSON type keeps insertion order, so comparing the dumped text fixes the field
  // order too. Unset addresses and tags are left out, while a false flag and a zero time are
  // written.
  EXPECT_EQ(json.dump(),
            R"({"id":"n","source_id":"s","external_id":"e","hostname":"h","display_name":"H",)"
            R"("online":true,"active":false,"last_seen":"0001-01-01T00:00:00Z",)"
            R"("missing_since":"0001-01-01T00:00:00Z"})");
  n.ipv4 = Ip("100.64.0.1");
  n.tags = {"tag:a"};
  n.missing_since = *platform::ParseTime("2026-05-01T00:00:00Z");
  api::json::ToJson(json, n);
  EXPECT_EQ(json["ipv4"], "100.64.0.1");
  EXPECT_EQ(json["tags"], nlohmann::ordered_json::array({"tag:a"}));
  EXPECT_EQ(json["missing_since"], "2026-05-01T00:00:00Z");
}

TEST_F(NodeStoreTest, ReadsStoredAddressesByFamily) {
  ASSERT_EQ(Outcome(Upsert("s1", {Device("a", "alpha")})), "ok");
  // An IPv4-mapped address in the IPv4 column reads as plain IPv4.
  Exec("UPDATE nodes SET ipv4 = '::ffff:192.0.2.7', active = 0");
  // The update also set active to 0, and the node is still returned: this list includes inactive
  // nodes and leaves it to the caller to look at the flag.
  auto dns = store_->ListForDNS(kCtx);
  ASSERT_TRUE(dns) << dns.error().Message();
  ASSERT_EQ(dns->size(), 1u);
  EXPECT_EQ((*dns)[0].ipv4, Ip("192.0.2.7"));
  EXPECT_FALSE((*dns)[0].active);

  // There is one row, so no WHERE is needed. The error names this row ID, not the external ID "a".
  const std::string id = Text("SELECT id FROM nodes");
  // The IPv4 column is cleared so that the IPv6 column alone can cause the error. The address
  // itself is well formed and merely of the wrong family.
  Exec("UPDATE nodes SET ipv4 = NULL, ipv6 = '192.0.2.8'");
  // One bad row fails the whole list; it is not skipped.
  EXPECT_EQ(Outcome(store_->ListForDNS(kCtx)),
            "internal|parse node \"" + id + "\" IPv6: address is not IPv6");
  Exec("UPDATE nodes SET ipv6 = NULL, ipv4 = '2001:db8::1'");
  EXPECT_EQ(Outcome(store_->ListForDNS(kCtx)),
            "internal|parse node \"" + id + "\" IPv4: address is not IPv4");
}

// Holds a single source, "w", since this store keeps one current snapshot per source.
class PublicAddressStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto store = PublicAddressSnapshotStore::New(db_, clock_);
    ASSERT_TRUE(store);
    store_ = *store;
    Exec("INSERT INTO sources (id, name, type) VALUES ('w', 'wan', 'wan-ip')");
  }

  platform::FakeClock clock_{*platform::ParseTime("2026-05-01T00:00:00Z")};
  std::shared_ptr<PublicAddressSnapshotStore> store_;
};

TEST_F(PublicAddressStoreTest, UpsertChecksFamiliesAndReplaces) {
  struct Case {
    const char* name;
    PublicAddressSnapshot snapshot;
    std::string want;
  };
  // The refused snapshots differ in one respect from an acceptable one: no source, no address at
  // all, or an address of the wrong family for its field.
  const Case cases[] = {
      {"no source",
       {.ipv4 = Ip("192.0.2.1")},
       "validation|validation error: public address snapshot is incomplete"},
      {"no address",
       {.source_id = "w"},
       "validation|validation error: public address snapshot is incomplete"},
      {"IPv6 as IPv4",
       {.source_id = "w", .ipv4 = Ip("2001:db8::1")},
       "validation|validation error: public IPv4 snapshot is invalid"},
      {"mapped as IPv6",
       {.source_id = "w", .ipv6 = Ip("::ffff:192.0.2.1")},
       "validation|validation error: public IPv6 snapshot is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(store_->Upsert(kCtx, c.snapshot)), c.want);
  }
  // Finding nothing for "w" proves that none of the refused snapshots left a row behind.
  EXPECT_EQ(Outcome(store_->Get(kCtx, "w")),
            "not_found|not_found error: public address snapshot not found");

  ASSERT_EQ(Outcome(store_->Upsert(
                kCtx, {.source_id = "w", .ipv4 = Ip("192.0.2.1"), .ipv6 = Ip("2001:db8::1")})),
            "ok");
  // A later snapshot that lost IPv4 clears it; its own time is kept.
  const platform::Time later = *platform::ParseTime("2026-05-02T00:00:00.25Z");
  // One family is enough for a valid snapshot. The upsert replaces the row as a whole, so the IPv4
  // address from the first snapshot must not linger.
  ASSERT_EQ(Outcome(store_->Upsert(
                kCtx, {.source_id = "w", .ipv6 = Ip("2001:db8::2"), .captured_at = later})),
            "ok");
  EXPECT_EQ(
      store_->Get(kCtx, "w"),
      (PublicAddressSnapshot{.source_id = "w", .ipv6 = Ip("2001:db8::2"), .captured_at = later}));
  // Checked in SQL to show that a lost address is stored as NULL and not as empty text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM public_address_snapshots WHERE ipv4 IS NULL"), 1);

  // Without captured_at the store fills in the clock's time. That is 1 May, earlier than the 2 May
  // already stored, so the last write wins whatever its time.
  ASSERT_EQ(Outcome(store_->Upsert(kCtx, {.source_id = "w", .ipv4 = Ip("192.0.2.9")})), "ok");
  EXPECT_EQ(store_->Get(kCtx, "w")->captured_at, clock_.Now());
}

}  // namespace
}  // namespace brivel::repository
