#include "platform/core/context.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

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

struct RequestIdKey {
  using Type = std::string;
};
struct OtherStringKey {
  using Type = std::string;
};
struct CountKey {
  using Type = int;
};

TEST(ContextTest, ValuesFlowToChildrenAndAreFoundByKeyType) {
  EXPECT_EQ(Context::Background().Value<RequestIdKey>(), nullptr);

  auto [base, cancel_base] = WithTimeout(Context::Background(), 1h);
  const Context with_id = WithValue<RequestIdKey>(base, "req-1");
  const Context with_count = WithValue<CountKey>(with_id, 7);
  auto [child, cancel_child] = WithCancel(with_count);
  CancelOnExit guard(cancel_child);

  ASSERT_NE(child.Value<RequestIdKey>(), nullptr);
  EXPECT_EQ(*child.Value<RequestIdKey>(), "req-1");
  ASSERT_NE(child.Value<CountKey>(), nullptr);
  EXPECT_EQ(*child.Value<CountKey>(), 7);
  // Two keys of the same value type are still different keys.
  EXPECT_EQ(child.Value<OtherStringKey>(), nullptr);
  // Values go down, never up.
  EXPECT_EQ(base.Value<RequestIdKey>(), nullptr);
  EXPECT_EQ(with_id.Value<CountKey>(), nullptr);

  // The nearest value wins, for that child only.
  const Context shadowed = WithValue<RequestIdKey>(child, "req-2");
  EXPECT_EQ(*shadowed.Value<RequestIdKey>(), "req-2");
  EXPECT_EQ(*child.Value<RequestIdKey>(), "req-1");

  // A detached context keeps the values but not the cancellation.
  cancel_base.Cancel();
  EXPECT_TRUE(shadowed.Done());
  const Context detached = Detached(shadowed);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value<CountKey>(), 7);
}

TEST(ContextTest, ValueContextFollowsItsParentsCancellationAndDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  // The intermediate context and its handle are gone at once; the value
  // context still follows the parent.
  const Context valued = [&parent = parent] {
    auto [inner, cancel_inner] = WithCancel(parent);
    return WithValue<CountKey>(inner, 1);
  }();
  EXPECT_EQ(valued.Deadline(), parent.Deadline());
  EXPECT_FALSE(valued.Done());
  cancel.Cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(valued.Err()->Is(Cancelled()));
}

}  // namespace
}  // namespace brivel::platform
