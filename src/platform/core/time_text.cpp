#include "platform/core/time_text.hpp"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "platform/core/quote.hpp"

namespace brivel::platform {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(CivilFromDays(-1).year == 1969 && CivilFromDays(-1).day == 31);

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Whole seconds since the epoch (rounded down) and the nanoseconds after them.
struct Split {
  std::int64_t seconds;
  std::int64_t nanos;  // 0 .. 999'999'999
};

Split SplitTime(Time t) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = ns / kNanosPerSecond;
  std::int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    seconds -= 1;
  }
  return {seconds, nanos};
}

// ".5", ".000000001" or nothing for whole seconds.
void AppendFraction(std::string& out, std::int64_t nanos) {
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, static_cast<std::size_t>(len));
}

// Calendar fields of one instant in some zone.
struct Fields {
  std::int64_t year;
  int month, day, hour, minute, second;
  long offset_seconds;  // east of UTC
};

Fields UtcFields(std::int64_t seconds) {
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t sod = seconds % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    days -= 1;
  }
  const Civil c = CivilFromDays(days);
  return {c.year,
          c.month,
          c.day,
          static_cast<int>(sod / 3600),
          static_cast<int>(sod / 60 % 60),
          static_cast<int>(sod % 60),
          0};
}

// Local fields through the reentrant localtime_r; UTC if it cannot convert.
Fields LocalFields(std::int64_t seconds) {
  const auto tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return UtcFields(seconds);
  return {std::int64_t{tm.tm_year} + 1900,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          tm.tm_gmtoff};
}

std::string FormatRfc3339(const Fields& f, std::int64_t nanos) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day,
                                f.hour, f.minute, f.second);
  AppendFraction(out, nanos);
  if (f.offset_seconds == 0) {
    out += 'Z';
  } else {
    // The offset is written in whole minutes; leftover seconds are dropped.
    long minutes = f.offset_seconds / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    out += fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
  }
  return out;
}

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Parse error texts: the text quoted, then for a field that cannot be read the
// layout, the rest of the text from that field on and the layout element
// expected there, each quoted.
Error CannotParse(std::string_view text, std::string_view rest, std::string_view elem) {
  return Error("parsing time " + Quote(text) + " as " + Quote(kLayout) + ": cannot parse " +
               Quote(rest) + " as " + Quote(elem));
}

Error ParseFailure(std::string_view text, std::string_view message) {
  return Error("parsing time " + Quote(text) + std::string(message));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `width` digits from the front of `s`.
bool TakeNumber(std::string_view& s, std::size_t width, int& value) {
  if (s.size() < width) return false;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  value = v;
  s.remove_prefix(width);
  return true;
}

bool TakeLiteral(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::string FormatTime(Time t) {
  const Split split = SplitTime(t);
  return FormatRfc3339(UtcFields(split.seconds), split.nanos);
}

std::string FormatTimeLocal(Time t) {
  const Split split = SplitTime(t);
  return FormatRfc3339(LocalFields(split.seconds), split.nanos);
}

std::string FormatTimeLocalPlain(Time t) {
  const Fields f = LocalFields(SplitTime(t).seconds);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

// A strict RFC 3339 reader: every field has its full width, the fraction has
// one to nine digits after a period, the offset is "Z", "z" or ±hh:mm, and
// nothing may follow. Errors quote the text, then name what could not be read
// (`cannot parse "x" as "01"`) or the field out of range.
Result<Time> ParseTime(std::string_view text) {
  std::string_view s = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  if (!TakeNumber(s, 4, year)) return Fail(CannotParse(text, s, "2006"));
  if (!TakeLiteral(s, '-')) return Fail(CannotParse(text, s, "-"));
  if (!TakeNumber(s, 2, month)) return Fail(CannotParse(text, s, "01"));
  if (month < 1 || month > 12) return Fail(ParseFailure(text, ": month out of range"));
  if (!TakeLiteral(s, '-')) return Fail(CannotParse(text, s, "-"));
  if (!TakeNumber(s, 2, day)) return Fail(CannotParse(text, s, "02"));
  if (!TakeLiteral(s, 'T')) return Fail(CannotParse(text, s, "T"));
  if (!TakeNumber(s, 2, hour)) return Fail(CannotParse(text, s, "15"));
  if (hour > 23) return Fail(ParseFailure(text, ": hour out of range"));
  if (!TakeLiteral(s, ':')) return Fail(CannotParse(text, s, ":"));
  if (!TakeNumber(s, 2, minute)) return Fail(CannotParse(text, s, "04"));
  if (minute > 59) return Fail(ParseFailure(text, ": minute out of range"));
  if (!TakeLiteral(s, ':')) return Fail(CannotParse(text, s, ":"));
  if (!TakeNumber(s, 2, second)) return Fail(CannotParse(text, s, "05"));
  if (second > 59) return Fail(ParseFailure(text, ": second out of range"));

  std::int64_t nanos = 0;
  if (s.size() >= 2 && s[0] == '.' && IsDigit(s[1])) {
    s.remove_prefix(1);
    int digits = 0;
    while (digits < 9 && !s.empty() && IsDigit(s[0])) {
      nanos = nanos * 10 + (s[0] - '0');
      s.remove_prefix(1);
      ++digits;
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
    s.remove_prefix(1);
  } else {
    const std::string_view zone = s;
    int oh = 0, om = 0;
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return Fail(CannotParse(text, zone, "Z07:00"));
    const bool west = s[0] == '-';
    s.remove_prefix(1);
    if (!TakeNumber(s, 2, oh) || !TakeLiteral(s, ':') || !TakeNumber(s, 2, om)) {
      return Fail(CannotParse(text, zone, "Z07:00"));
    }
    if (oh > 23) return Fail(ParseFailure(text, ": time zone offset hour out of range"));
    if (om > 59) return Fail(ParseFailure(text, ": time zone offset minute out of range"));
    offset_seconds = (oh * 3600 + om * 60) * (west ? -1 : 1);
  }
  if (!s.empty()) return Fail(ParseFailure(text, ": extra text: " + Quote(s)));
  if (day < 1 || day > DaysIn(month, year)) {
    return Fail(ParseFailure(text, ": day out of range"));
  }

  // Seconds fit easily in 64 bits for years 0000-9999; nanoseconds may not.
  std::int64_t seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                         minute * 60 + second - offset_seconds;
  if (seconds < 0 && nanos > 0) {
    // Count the fraction backwards so that the earliest instant does not
    // overflow on the way (its whole seconds alone are out of range).
    seconds += 1;
    nanos -= kNanosPerSecond;
  }
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return Fail(ParseFailure(text, ": time out of range"));
  }
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace brivel::platform
