#include "platform/core/time_text.hpp"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

Time At(std::int64_t seconds, std::int64_t nanos = 0) {
  return Time(std::chrono::nanoseconds(seconds * 1'000'000'000 + nanos));
}

constexpr std::int64_t kAug28 = 1787901763;  // 2026-08-28T07:22:43Z

TEST(TimeTextTest, FormatsAndParsesTheStoredForm) {
  struct Case {
    Time t;
    std::string_view text;
  };
  const Case cases[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(kAug28, 500'000'000), "2026-08-28T07:22:43.5Z"},
      {At(kAug28, 1), "2026-08-28T07:22:43.000000001Z"},
      {At(kAug28, 120'000'000), "2026-08-28T07:22:43.12Z"},
      {At(1709208000), "2024-02-29T12:00:00Z"},
      // Before 1970 the fraction still counts forward from the whole second.
      {At(0, -1), "1969-12-31T23:59:59.999999999Z"},
      {At(-14182940, 250'000'000), "1969-07-20T20:17:40.25Z"},
      {At(-2208988800), "1900-01-01T00:00:00Z"},
      // The ends of a nanosecond time point.
      {Time(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min())),
       "1677-09-21T00:12:43.145224192Z"},
      {Time(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max())),
       "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    auto parsed = ParseTime(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, c.t) << c.text;
  }
}

TEST(TimeTextTest, ParsesOffsetsAndFractions) {
  const Time want = At(kAug28, 500'000'000);
  for (std::string_view text : {"2026-08-28T15:22:43.5+08:00", "2026-08-28T01:52:43.500-05:30",
                                "2026-08-28T07:22:43.500000000z", "2026-08-28T07:22:43.5+00:00"}) {
    auto parsed = ParseTime(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, want) << text;
  }
}

TEST(TimeTextTest, RefusesMalformedTextNamingIt) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-08-28 07:22:43Z",
       R"(parsing time "2026-08-28 07:22:43Z" as "2006-01-02T15:04:05Z07:00": )"
       R"(cannot parse " 07:22:43Z" as "T")"},
      {"2026-08-28T7:22:43Z",
       R"(parsing time "2026-08-28T7:22:43Z" as "2006-01-02T15:04:05Z07:00": )"
       R"(cannot parse "7:22:43Z" as "15")"},
      {"2026-08-28T07:22:43",
       R"(parsing time "2026-08-28T07:22:43" as "2006-01-02T15:04:05Z07:00": )"
       R"(cannot parse "" as "Z07:00")"},
      {"2026-08-28T07:22:43.Z",
       R"(parsing time "2026-08-28T07:22:43.Z" as "2006-01-02T15:04:05Z07:00": )"
       R"(cannot parse ".Z" as "Z07:00")"},
      {"2026-08-28T07:22:43.1234567891Z",
       R"(parsing time "2026-08-28T07:22:43.1234567891Z" as "2006-01-02T15:04:05Z07:00": )"
       R"(cannot parse "1Z" as "Z07:00")"},
      {"2026-08-28T07:22:43+0800",
       R"(parsing time "2026-08-28T07:22:43+0800" as "2006-01-02T15:04:05Z07:00": )"
       R"(cannot parse "+0800" as "Z07:00")"},
      {"2026-08-28T07:22:43Zjunk",
       R"(parsing time "2026-08-28T07:22:43Zjunk": extra text: "junk")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-01-01T24:00:00Z", R"(parsing time "2026-01-01T24:00:00Z": hour out of range)"},
      {"2026-01-01T00:00:60Z", R"(parsing time "2026-01-01T00:00:60Z": second out of range)"},
      {"2026-01-01T00:00:00+24:00",
       R"(parsing time "2026-01-01T00:00:00+24:00": time zone offset hour out of range)"},
      // Valid text that a nanosecond time point cannot hold.
      {"0001-01-01T00:00:00Z", R"(parsing time "0001-01-01T00:00:00Z": time out of range)"},
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": time out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(TimeTextTest, FormatsLocalTimeWithTheZoneOffset) {
  struct Case {
    const char* tz;  // POSIX form, so no zone database is needed
    std::string_view rfc3339;
    std::string_view plain;
  };
  const Case cases[] = {
      {"CST-8", "2026-08-28T15:22:43.5+08:00", "2026-08-28 15:22:43"},
      {"IST-5:30", "2026-08-28T12:52:43.5+05:30", "2026-08-28 12:52:43"},
      {"EST5", "2026-08-28T02:22:43.5-05:00", "2026-08-28 02:22:43"},
      {"UTC0", "2026-08-28T07:22:43.5Z", "2026-08-28 07:22:43"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatTimeLocal(At(kAug28, 500'000'000)), c.rfc3339) << c.tz;
    EXPECT_EQ(FormatTimeLocalPlain(At(kAug28, 500'000'000)), c.plain) << c.tz;
    EXPECT_EQ(ParseTime(c.rfc3339).value(), At(kAug28, 500'000'000));
  }
  ScopedTimeZone zone("CST-8");
  EXPECT_EQ(FormatTimeLocal(At(0, -1)), "1970-01-01T07:59:59.999999999+08:00");
}

}  // namespace
}  // namespace brivel::platform
