#include "platform/core/env.hpp"

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace brivel::platform {
namespace {

using namespace std::chrono_literals;

TEST(SystemRandomTest, GivesFreshIdentifiersAndBytesOfTheAskedSize) {
  const SystemRandom random;
  const std::string a = random.NewID();
  const std::string b = random.NewID();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
  auto bytes = random.RandomBytes(24);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 24u);
}

TEST(ContextSleeperTest, WaitsTheFullTimeOrEndsWithTheContext) {
  const ContextSleeper sleeper;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleeper.Sleep(Context::Background(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel.Cancel();
  const Status slept = sleeper.Sleep(ctx, 1h);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error() == Cancelled());
}

TEST(TestEnvTest, SleepingMovesTheClockAndIdentifiersCountUp) {
  testsupport::TestEnv test;
  const Env& env = test.env;
  const Time start = env.Now();
  EXPECT_TRUE(env.Sleep(Context::Background(), 90s));
  EXPECT_TRUE(env.Sleep(Context::Background(), 10s));
  EXPECT_EQ(env.Now() - start, 100s);
  EXPECT_EQ(test.sleeper.Slept(), (std::vector<std::chrono::nanoseconds>{90s, 10s}));

  // An ended context wakes the sleeper before any time passes.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel.Cancel();
  EXPECT_FALSE(env.Sleep(ctx, 1h));
  EXPECT_EQ(env.Now() - start, 100s);

  EXPECT_EQ(env.NewID(), "00000000000000000000000000000001");
  EXPECT_EQ(env.NewID(), "00000000000000000000000000000002");
  auto bytes = env.random.RandomBytes(3);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (Bytes{0, 1, 2}));
}

}  // namespace
}  // namespace brivel::platform
