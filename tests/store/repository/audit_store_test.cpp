/*
 * Runs AuditStore against a database and checks what it accepts, how it stores a row and how it
 * reads pages back. Event builds a complete event that each test then varies, and Page turns a
 * listing into one string, so that order, paging and total are compared at once. Events go in
 * through Record and come out through List, newest first. The fixture makes a new store over db_
 * for each test, so the tests share no rows.
 */
#include "store/repository/audit_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/json/status.hpp"
#include "platform/core/time_text.hpp"
#include "store/repository/store_fixture.hpp"

namespace brivel::repository {
namespace {

using namespace std::chrono_literals;
using platform::Time;
using testing::kCtx;
using testing::Outcome;

const Time kT0 = *platform::ParseTime("2026-05-01T12:00:00Z");

// The defaults give an event that Record accepts, so a test changes just the field it is about.
// Detail, metadata, run_id and action_id are left unset.
AuditEvent Event(std::string id, Time at, std::string action = "zone.change",
                 std::string result = "succeeded") {
  AuditEvent e;
  e.id = std::move(id);
  e.occurred_at = at;
  e.actor = "local-admin";
  e.action = std::move(action);
  e.resource = "zone";
  e.resource_id = "z1";
  e.result = std::move(result);
  return e;
}

class AuditStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto store = AuditStore::New(db_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
  }

  // The IDs of a page, and the total after a bar.
  std::string Page(const AuditFilter& filter) {
    // A failed List becomes text too, so it shows up in the comparison instead of ending the test.
    // Each ID brings its own trailing space, which is why an empty page reads "| 0".
    auto page = store_->List(kCtx, filter);
    if (!page) return "error: " + page.error().Message();
    std::string out;
    for (const AuditEvent& e : page->events) out += e.id + " ";
    return out + "| " + std::to_string(page->total);
  }

  std::shared_ptr<AuditStore> store_;
};

TEST(AuditStoreNewTest, RefusesMissingDatabase) {
  EXPECT_EQ(Outcome(AuditStore::New(nullptr)), "internal|audit store database is missing");
}

TEST_F(AuditStoreTest, RecordsCompleteEventsOnly) {
  AuditEvent no_resource = Event("x", kT0);
  no_resource.resource.clear();
  AuditEvent no_time = Event("x", kT0);
  no_time.occurred_at.reset();
  // Each event breaks one rule: a result of "ok", an empty ID, an empty action, an empty resource,
  // and no time.
  for (const AuditEvent& bad : {Event("x", kT0, "zone.change", "ok"), Event("", kT0),
                                Event("x", kT0, ""), no_resource, no_time}) {
    EXPECT_EQ(Outcome(store_->Record(kCtx, bad)), "internal|invalid audit event");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events"), 0);

  // 1500 ms after kT0 is 12:00:01.5, later than e2, so this event must head the list below.
  AuditEvent full = Event("e1", kT0 + 1500ms, "dns.create");
  full.detail = "home.example.com";
  full.run_id = "run";
  full.action_id = "act";
  full.metadata = "m";
  ASSERT_EQ(Outcome(store_->Record(kCtx, full)), "ok");
  AuditEvent bare = Event("e2", kT0);
  bare.actor.clear();
  bare.resource_id.clear();
  ASSERT_EQ(Outcome(store_->Record(kCtx, bare)), "ok");
  // The ID e2 is already taken, so the second insert fails. The test matches just the prefix, as
  // the rest is the database's own text.
  EXPECT_THAT(Outcome(store_->Record(kCtx, bare)),
              ::testing::StartsWith("internal|record audit event: "));
  // Empty strings are stored as NULL, yet e2 must still read back equal to bare below. Without
  // COALESCE a single NULL would make the whole concatenation NULL.
  EXPECT_EQ(Text("SELECT COALESCE(actor, 'NULL') || COALESCE(resource_id, 'NULL') || "
                 "COALESCE(detail, 'NULL') FROM audit_events WHERE id = 'e2'"),
            "NULLNULLNULL");

  auto page = store_->List(kCtx, {});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->events.size(), 2u);
  EXPECT_EQ(page->events[0], full);
  EXPECT_EQ(page->events[1], bare);

  // ordered_json keeps insertion order, so the dump also fixes the order of the keys. Actor and
  // resource_id are written even when empty, while the four unset fields are left out.
  nlohmann::ordered_json full_json, bare_json;
  api::json::ToJson(full_json, full);
  api::json::ToJson(bare_json, bare);
  EXPECT_EQ(full_json.dump(),
            R"({"id":"e1","occurred_at":"2026-05-01T12:00:01.5Z","actor":"local-admin",)"
            R"("action":"dns.create","resource":"zone","resource_id":"z1","result":"succeeded",)"
            R"("detail":"home.example.com","metadata":"m","run_id":"run","action_id":"act"})");
  EXPECT_EQ(bare_json.dump(),
            R"({"id":"e2","occurred_at":"2026-05-01T12:00:00Z","actor":"","action":"zone.change",)"
            R"("resource":"zone","resource_id":"","result":"succeeded"})");
}

TEST_F(AuditStoreTest, ListsNewestFirstWithFiltersAndPages) {
  // 60 events a second apart, ids in reverse of time so that the ID order
  // cannot pass for the time order; every tenth one failed.
  for (int i = 0; i < 60; ++i) {
    // Second 0 gets e59 and second 59 gets e00; the extra zero keeps the IDs at two digits, so
    // they sort as text. The failed events, at seconds 0, 10 to 50, are e59, e49, e39, e29, e19
    // and e09.
    const std::string id = (59 - i < 10 ? "e0" : "e") + std::to_string(59 - i);
    ASSERT_EQ(Outcome(store_->Record(kCtx, Event(id, kT0 + std::chrono::seconds(i),
                                                 i % 10 == 0 ? "provider.delete" : "zone.change",
                                                 i % 10 == 0 ? "failed" : "succeeded"))),
              "ok");
  }
  // With no limit given a page holds 50 events, while the total still counts all 60 matches.
  auto first = store_->List(kCtx, {});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->events.size(), 50u);
  EXPECT_EQ(first->total, 60);
  EXPECT_EQ(first->events.front().id, "e00");  // the newest
  EXPECT_EQ(first->events.back().id, "e49");

  // Newest first, the failures start e09, e19, e29. Offset 1 skips e09 and limit 2 keeps the next
  // two; the total of 6 ignores both.
  AuditFilter failed;
  failed.result = "failed";
  failed.limit = 2;
  failed.offset = 1;
  EXPECT_EQ(Page(failed), "e19 e29 | 6");

  AuditFilter window;
  window.action = "zone.change";
  window.from = kT0 + 50s;
  window.to = kT0 + 53s;
  // Both filters must hold. Seconds 51, 52 and 53 are e08, e07 and e06, so the upper bound is
  // inclusive.
  EXPECT_EQ(Page(window), "e06 e07 e08 | 3");  // 12:00:50 is a failed provider.delete

  // The same instant given with an offset.
  window.from = *platform::ParseTime("2026-05-01T14:00:51+02:00");
  // 14:00:51+02:00 is 12:00:51 UTC, the very time of e08, so the lower bound is inclusive as well.
  EXPECT_EQ(Page(window), "e06 e07 e08 | 3");

  // A range that ends before it starts matches nothing and is not an error.
  AuditFilter reversed;
  reversed.from = kT0 + 10s;
  reversed.to = kT0 + 5s;
  EXPECT_EQ(Page(reversed), "| 0");

  AuditFilter case_sensitive;
  case_sensitive.action = "Zone.Change";
  EXPECT_EQ(Page(case_sensitive), "| 0");

  // A negative limit falls back to the default of 50, and a negative offset starts at the first
  // event.
  AuditFilter negative;
  negative.limit = -3;
  negative.offset = -7;
  auto page = store_->List(kCtx, negative);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->events.size(), 50u);
  EXPECT_EQ(page->events.front().id, "e00");
}

TEST_F(AuditStoreTest, EventsOfOneInstantComeInDescendingIDOrder) {
  // Also stored with a fraction, which sorts before the whole second as text.
  for (const char* id : {"b", "c", "a"})
    ASSERT_EQ(Outcome(store_->Record(kCtx, Event(id, kT0))), "ok");
  // The IDs work against the times: "z" is the oldest and "0" the newest, so neither ID order nor
  // a plain text comparison of the times would give the expected list.
  ASSERT_EQ(Outcome(store_->Record(kCtx, Event("z", kT0 - 500ms))), "ok");
  ASSERT_EQ(Outcome(store_->Record(kCtx, Event("0", kT0 + 500ms))), "ok");
  EXPECT_EQ(Page({}), "0 c b a z | 5");
}

}  // namespace
}  // namespace brivel::repository
