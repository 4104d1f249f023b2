#include "upstream/kit/retry.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"

namespace brivel::provider {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

platform::Time At(std::string_view text) { return *platform::ParseTime(text); }

TEST(ParseHttpDateTest, ThreeFormsAndGarbage) {
  const platform::Time expected = At("1994-11-06T08:49:37Z");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "sun, 06 NOV 1994 08:49:37 GMT"}) {
    EXPECT_EQ(ParseHttpDate(text), expected) << text;
  }
  EXPECT_EQ(ParseHttpDate("Tuesday, 01-Jan-30 00:00:00 GMT"), At("2030-01-01T00:00:00Z"));
  // The first and last whole seconds a Time holds.
  EXPECT_EQ(ParseHttpDate("Tue, 21 Sep 1677 00:12:44 GMT"), At("1677-09-21T00:12:44Z"));
  EXPECT_EQ(ParseHttpDate("Fri, 11 Apr 2262 23:47:16 GMT"), At("2262-04-11T23:47:16Z"));
  for (const char* text :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMTX",
        "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 6 Nov 1994 08:49:37 GMT", "Sunday, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z",
        // Beyond what a Time holds.
        "Tue, 21 Sep 1677 00:12:43 GMT", "Fri, 11 Apr 2262 23:47:17 GMT",
        "Sun, 06 Nov 4470 08:49:37 GMT", "Sat Jan  1 00:00:00 0000"}) {
    EXPECT_EQ(ParseHttpDate(text), std::nullopt) << text;
  }
}

TEST(ParseRetryAfterTest, SecondsAndDates) {
  const platform::Time now = At("2026-03-01T12:00:00Z");
  struct Case {
    std::string text;
    std::optional<nanoseconds> want;
  };
  const std::vector<Case> cases = {
      {"5", 5s},
      {" 7 ", 7s},
      {"0", 0s},
      {"120", 120s},
      {"99999999999999999999999", 24h},  // far past the cap, without overflowing
      {"Sun, 01 Mar 2026 12:00:10 GMT", 10s},
      {"Sunday, 01-Mar-26 12:01:00 GMT", 60s},
      {"Sun Mar  1 12:00:03 2026", 3s},
      {"Sun, 01 Mar 2026 11:59:00 GMT", std::nullopt},  // in the past
      {"Sun, 01 Mar 2026 12:00:00 GMT", std::nullopt},  // now
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.text, now), c.want) << c.text;
}

TEST(RetryDelayTest, BackOffAndRetryAfter) {
  const platform::Time now = At("2026-03-01T12:00:00Z");
  struct Case {
    int attempt;
    std::string retry_after;
    nanoseconds want;
  };
  const std::vector<Case> cases = {
      {1, "", 100ms},
      {2, "", 200ms},
      {3, "", 400ms},
      {5, "", 1600ms},
      {6, "", 2s},  // capped
      {40, "", 2s},
      {1, "5", 5s},
      {1, "120", 30s},                              // capped
      {1, "0", 100ms},                              // not above the back-off
      {3, "Sun, 01 Mar 2026 11:00:00 GMT", 400ms},  // past date ignored
      {1, "Sun, 01 Mar 2026 12:00:04 GMT", 4s},
      {1, "garbage", 100ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryDelay(c.attempt, c.retry_after, now), c.want)
        << c.attempt << " " << c.retry_after;
  }
}

TEST(AddJitterTest, StaysWithinHalfTheDelay) {
  const nanoseconds delay = 5s;
  nanoseconds low = delay * 2, high = 0ns;
  for (int i = 0; i < 1000; ++i) {
    const nanoseconds d = AddJitter(delay);
    ASSERT_GE(d, delay);
    ASSERT_LE(d, delay + delay / 2);
    low = std::min(low, d);
    high = std::max(high, d);
  }
  EXPECT_GT(high - low, 1s);  // actually random, not a constant offset
  EXPECT_EQ(AddJitter(0ns), 0ns);
}

}  // namespace
}  // namespace brivel::provider
