#include "platform/core/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brivel::platform {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  const Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Check().has_value());
}

TEST(ContextTest, CancellingAParentCancelsItsChildrenNotTheOtherWay) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  cancel_grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());

  cancel_parent.Cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(Cancelled()));
  EXPECT_EQ(child.Err()->Message(), "context canceled");

  // A child made after the parent was cancelled starts cancelled.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineIsInheritedAndReportedAsExceeded) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 20ms);
  CancelOnExit guard(cancel_parent);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());

  const Status slept = child.Sleep(10s);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().Is(DeadlineExceeded()));
  EXPECT_EQ(slept.error().Message(), "context deadline exceeded");
}

TEST(ContextTest, SleepWakesOnCancellationFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const Status slept = ctx.Sleep(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().Is(Cancelled()));
  EXPECT_TRUE(Context::Background().Sleep(1ms).has_value());
}

TEST(ContextTest, DetachedIgnoresTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel.Cancel();
  EXPECT_FALSE(Detached(parent).Done());
}

}  // namespace
}  // namespace brivel::platform
