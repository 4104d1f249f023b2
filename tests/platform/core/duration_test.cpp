#include "platform/core/duration.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(DurationTest, ParsesLikeGo) {
  struct Case {
    std::string_view in;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"0s", Duration::zero()},
      {"90s", seconds(90)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      // Fractions of an hour are exact to the nanosecond.
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"0.100000000000000000000h", minutes(6)},
      {"9007199254740993ns", nanoseconds((std::int64_t{1} << 53) + 1)},
      // The ends of the range.
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(DurationTest, RefusesLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"300", R"(time: missing unit in duration "300")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.", R"(time: invalid duration "-.")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      // Overflow: in the digits, in the unit multiplication, in the sum.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    Duration in;
    std::string_view want;
  };
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(500), "500ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {microseconds(1234), "1.234ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {minutes(5), "5m0s"},
      {minutes(90), "1h30m0s"},
      {hours(168), "168h0m0s"},
      {minutes(-2), "-2m0s"},
      {-microseconds(1), "-1\u00b5s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
  // The formatted text reads back as the same duration.
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.want).value(), c.in) << c.want;
}

}  // namespace
}  // namespace brivel::platform
