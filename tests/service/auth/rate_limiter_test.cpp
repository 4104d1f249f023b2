#include <string>

#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"
#include "service/auth/auth.hpp"

namespace brivel::auth {
namespace {

const platform::Time kT0 = *platform::ParseTime("2026-05-01T12:00:00Z");

TEST(RateLimiterTest, FixedWindowPerKey) {
  platform::FakeClock clock(kT0);
  RateLimiter limiter(clock);
  EXPECT_FALSE(limiter.Allow(""));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter.Allow("192.0.2.1")) << i;
    clock.Advance(std::chrono::minutes(1));
  }
  EXPECT_FALSE(limiter.Allow("192.0.2.1"));
  EXPECT_TRUE(limiter.Allow("192.0.2.2"));
  // The window started at the first attempt, 15 minutes after it a new one begins.
  clock.Set(kT0 + std::chrono::minutes(15) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(limiter.Allow("192.0.2.1"));
  clock.Set(kT0 + std::chrono::minutes(15));
  EXPECT_TRUE(limiter.Allow("192.0.2.1"));
}

TEST(RateLimiterTest, CapsTrackedKeys) {
  platform::FakeClock clock(kT0);
  RateLimiter limiter(clock);
  for (std::size_t i = 0; i < RateLimiter::kMaxKeys; ++i) {
    ASSERT_TRUE(limiter.Allow("key-" + std::to_string(i)));
  }
  EXPECT_FALSE(limiter.Allow("one more"));
  EXPECT_TRUE(limiter.Allow("key-0"));
  clock.Advance(std::chrono::minutes(15));
  EXPECT_TRUE(limiter.Allow("one more"));
}

TEST(RateLimiterTest, AddressesShareTheirNetworkBudget) {
  struct Case {
    std::string first, second;
    bool shared;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
  };
  for (const auto& c : cases) {
    platform::FakeClock clock(kT0);
    RateLimiter limiter(clock);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.Allow(c.first));
    EXPECT_EQ(limiter.Allow(c.second), !c.shared) << c.first << " " << c.second;
  }
  EXPECT_EQ(RateLimiter::KeyFor("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(RateLimiter::KeyFor("::ffff:10.0.0.1"), "10.0.0.1");
}

}  // namespace
}  // namespace brivel::auth
