/*
 * Checks the store of reconcile previews: a preview is created once, can be read by its owner
 * until it expires, and can be consumed a single time. The current time is passed into each read
 * and consume, so expiry is tested with fixed instants instead of waiting. The last test sets two
 * threads on the same preview to show that consuming it is atomic.
 */
#include "store/repository/reconcile_preview_store.hpp"

#include <atomic>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"
#include "store/repository/store_fixture.hpp"

namespace brivel::repository {
namespace {

using namespace std::chrono_literals;
using platform::Time;
using testing::kCtx;
using testing::Outcome;

const Time kT0 = *platform::ParseTime("2026-05-01T12:00:00Z");
// One text covers expired and already consumed previews, and also a Consume with the wrong owner.
const std::string kUnusable =
    "conflict|conflict error: reconcile preview expired or already applied";
const std::string kNotFound = "not_found|not_found error: reconcile preview not found";

// Valid for ten minutes from kT0 and owned by "session-a"; the tests vary the ID or a single
// field.
ReconcilePreview Preview(std::string id) {
  return ReconcilePreview{.id = std::move(id),
                          .owner_hash = "session-a",
                          .digest = std::string(64, 'a'),
                          .requires_delete_confirmation = true,
                          .created_at = kT0,
                          .expires_at = kT0 + 10min};
}

class ReconcilePreviewStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto store = ReconcilePreviewStore::New(db_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
  }

  std::shared_ptr<ReconcilePreviewStore> store_;
};

TEST(ReconcilePreviewStoreNewTest, RefusesMissingDatabase) {
  EXPECT_EQ(Outcome(ReconcilePreviewStore::New(nullptr)),
            "internal|reconcile preview store database is missing");
}

TEST_F(ReconcilePreviewStoreTest, CreateGetAndConsumeOnce) {
  ReconcilePreview no_digest = Preview("x");
  no_digest.digest.clear();
  ReconcilePreview no_expiry = Preview("x");
  no_expiry.expires_at.reset();
  EXPECT_EQ(Outcome(store_->Create(kCtx, no_digest)), "internal|invalid reconcile preview");
  EXPECT_EQ(Outcome(store_->Create(kCtx, no_expiry)), "internal|invalid reconcile preview");

  ASSERT_EQ(Outcome(store_->Create(kCtx, Preview("p1"))), "ok");
  EXPECT_THAT(Outcome(store_->Create(kCtx, Preview("p1"))),
              ::testing::StartsWith("conflict|conflict error: create reconcile preview: "));

  auto got = store_->Get(kCtx, "p1", "session-a", kT0 + 1min);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Preview("p1"));

  // Another session's preview does not exist for this one.
  EXPECT_EQ(Outcome(store_->Get(kCtx, "p1", "session-b", kT0)), kNotFound);
  EXPECT_EQ(Outcome(store_->Get(kCtx, "p1", "", kT0)), kNotFound);
  EXPECT_EQ(Outcome(store_->Get(kCtx, "nope", "session-a", kT0)), kNotFound);
  // Get hides a foreign preview as not found, whereas Consume calls it unusable. The failed
  // attempt does not use the preview up, as the owner's Consume below still succeeds.
  EXPECT_EQ(Outcome(store_->Consume(kCtx, "p1", "session-b", kT0)), kUnusable);

  ASSERT_EQ(Outcome(store_->Consume(kCtx, "p1", "session-a", kT0 + 1min)), "ok");
  EXPECT_EQ(Outcome(store_->Consume(kCtx, "p1", "session-a", kT0 + 1min)), kUnusable);
  EXPECT_EQ(Outcome(store_->Get(kCtx, "p1", "session-a", kT0 + 1min)), kUnusable);
}

TEST_F(ReconcilePreviewStoreTest, ExpiryComparesInstants) {
  // Stored as "…:10:00.5Z", which sorts before "…:10:00Z" as text.
  ReconcilePreview preview = Preview("p1");
  preview.expires_at = kT0 + 10min + 500ms;
  ASSERT_EQ(Outcome(store_->Create(kCtx, preview)), "ok");

  EXPECT_EQ(Outcome(store_->Get(kCtx, "p1", "session-a", kT0 + 10min)), "ok");
  // The expiry instant itself already counts as expired; half a second earlier the preview is
  // still readable.
  EXPECT_EQ(Outcome(store_->Get(kCtx, "p1", "session-a", kT0 + 10min + 500ms)), kUnusable);
  EXPECT_EQ(Outcome(store_->Consume(kCtx, "p1", "session-a", kT0 + 10min + 500ms)), kUnusable);
  // Failed attempts after expiry leave the row unconsumed, so a call with an earlier time still
  // gets through.
  EXPECT_EQ(Outcome(store_->Consume(kCtx, "p1", "session-a", kT0 + 10min)), "ok");
}

TEST_F(ReconcilePreviewStoreTest, ConcurrentAppliesConsumeOnce) {
  // Each round uses a new ID because a preview is spent after one success. Repetition gives the
  // threads more chances to interleave differently.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "p" + std::to_string(i);
    ASSERT_EQ(Outcome(store_->Create(kCtx, Preview(id))), "ok");
    // Holds both threads until the second arrives, so the two calls start close together.
    std::latch go(2);
    std::atomic<int> winners = 0;
    auto consume = [&] {
      go.arrive_and_wait();
      if (store_->Consume(kCtx, id, "session-a", kT0 + 1min)) ++winners;
    };
    std::thread other(consume);
    consume();
    other.join();
    ASSERT_EQ(winners.load(), 1) << "round " << i;
  }
}

}  // namespace
}  // namespace brivel::repository
