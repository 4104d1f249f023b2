#include "platform/core/duration.hpp"

#include <cstdint>

#include "platform/core/quote.hpp"

namespace brivel::platform {
namespace {

constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// The unit's length in nanoseconds, or 0 for an unknown unit.
std::uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + Quote(orig)); }

}  // namespace

// Adds up the numbers left to right. An integer part, each number times its
// unit and the total must stay within 2^63 nanoseconds (2^63 itself only for a
// negative total); fraction digits beyond that precision are dropped, and a
// fraction is scaled to its unit in double arithmetic.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  std::uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return Fail(Invalid(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));

    // The integer part: [0-9]*
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kTwo63 / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kTwo63) return Fail(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: (\.[0-9]*)?  Precision stops growing on overflow.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(Invalid(orig));

    // The unit: everything up to the next digit or period.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Fail(Error("time: missing unit in duration " + Quote(orig)));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const std::uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig)));
    }
    if (v > kTwo63 / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: the fraction of the largest unit (an
      // hour) stays below 3.6e12 nanoseconds.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kTwo63) return Fail(Invalid(orig));
  }
  if (neg) {
    // -(2^63) is representable; two's complement negation of the magnitude.
    return Duration(static_cast<std::int64_t>(~total + 1));
  }
  if (total > kTwo63 - 1) return Fail(Invalid(orig));
  return Duration(static_cast<std::int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^prec before `w` (trailing zeros and a bare
// point left out) and returns v / 10^prec.
std::uint64_t FormatFraction(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, std::size_t& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// The canonical form: hours, minutes and seconds with a trimmed fraction, or
// a single smaller unit below one second.
std::string FormatDuration(Duration d) {
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (neg) u = ~u + 1;

  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      // Stop at hours: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace brivel::platform
