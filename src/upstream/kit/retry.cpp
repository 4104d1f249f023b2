#include "upstream/kit/retry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <random>

#include "platform/core/strings.hpp"
#include "platform/encoding/http.hpp"

namespace brivel::provider {

namespace {

using std::chrono::nanoseconds;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads an HTTP-date piece by piece; every method consumes on success only.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view literal) {
    if (!rest_.starts_with(literal)) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  // One of `names` (ASCII case ignored); its index in `index`.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (rest_.size() >= names[i].size() &&
          platform::EqualFoldAscii(rest_.substr(0, names[i].size()), names[i])) {
        rest_.remove_prefix(names[i].size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // Between `min` and `max` decimal digits.
  bool Number(std::size_t min, std::size_t max, int& out) {
    std::size_t n = 0;
    while (n < max && n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') ++n;
    if (n < min) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) out = out * 10 + (rest_[i] - '0');
    rest_.remove_prefix(n);
    return true;
  }

  // "hh:mm:ss".
  bool TimeOfDay(int& hour, int& minute, int& second) {
    return Number(2, 2, hour) && Literal(":") && Number(2, 2, minute) && Literal(":") &&
           Number(2, 2, second);
  }

  [[nodiscard]] bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ParseImfFixdate(std::string_view text, DateParts& d) {
  Cursor c(text);
  int ignored = 0;
  return c.Name(kShortDays, ignored) && c.Literal(", ") && c.Number(2, 2, d.day) &&
         c.Literal(" ") && c.Name(kMonths, d.month) && c.Literal(" ") && c.Number(4, 4, d.year) &&
         c.Literal(" ") && c.TimeOfDay(d.hour, d.minute, d.second) && c.Literal(" GMT") &&
         c.AtEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are 19xx.
bool ParseRfc850(std::string_view text, DateParts& d) {
  Cursor c(text);
  int ignored = 0;
  if (!(c.Name(kLongDays, ignored) && c.Literal(", ") && c.Number(2, 2, d.day) && c.Literal("-") &&
        c.Name(kMonths, d.month) && c.Literal("-") && c.Number(2, 2, d.year) && c.Literal(" ") &&
        c.TimeOfDay(d.hour, d.minute, d.second) && (c.Literal(" GMT") || c.Literal(" UTC")) &&
        c.AtEnd())) {
    return false;
  }
  d.year += d.year >= 69 ? 1900 : 2000;
  return true;
}

// "Sun Nov  6 08:49:37 1994" (the day padded with a space).
bool ParseAsctime(std::string_view text, DateParts& d) {
  Cursor c(text);
  int ignored = 0;
  if (!(c.Name(kShortDays, ignored) && c.Literal(" ") && c.Name(kMonths, d.month) &&
        c.Literal(" "))) {
    return false;
  }
  c.Literal(" ");
  return c.Number(1, 2, d.day) && c.Literal(" ") && c.TimeOfDay(d.hour, d.minute, d.second) &&
         c.Literal(" ") && c.Number(4, 4, d.year) && c.AtEnd();
}

std::mt19937_64& JitterSource() {
  thread_local std::mt19937_64 source{std::random_device{}()};
  return source;
}

}  // namespace

std::optional<platform::Time> ParseHttpDate(std::string_view text) {
  DateParts d;
  if (!ParseImfFixdate(text, d) && !ParseRfc850(text, d) && !ParseAsctime(text, d)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{d.year},
                                         std::chrono::month{static_cast<unsigned>(d.month + 1)},
                                         std::chrono::day{static_cast<unsigned>(d.day)}};
  if (!date.ok() || d.hour > 23 || d.minute > 59 || d.second > 59) return std::nullopt;
  const std::chrono::sys_seconds at = std::chrono::sys_days{date} + std::chrono::hours{d.hour} +
                                      std::chrono::minutes{d.minute} +
                                      std::chrono::seconds{d.second};
  // A Time counts nanoseconds in 64 bits: it holds only the years 1677 to 2262.
  constexpr auto kEarliest = std::chrono::ceil<std::chrono::seconds>(platform::Time::min());
  constexpr auto kLatest = std::chrono::floor<std::chrono::seconds>(platform::Time::max());
  if (at < kEarliest || at > kLatest) return std::nullopt;
  return platform::Time{at};
}

std::optional<nanoseconds> ParseRetryAfter(std::string_view text, platform::Time now) {
  text = platform::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    std::uint64_t seconds = 0;
    // Any count beyond a day is far past the cap; keep it from overflowing.
    constexpr std::uint64_t kDay = 24 * 60 * 60;
    if (std::from_chars(text.data(), text.data() + text.size(), seconds).ec != std::errc{}) {
      seconds = kDay;  // out of range
    }
    return std::chrono::seconds{std::min(seconds, kDay)};
  }
  const auto date = ParseHttpDate(text);
  if (!date || *date <= now) return std::nullopt;
  return std::chrono::duration_cast<nanoseconds>(*date - now);
}

nanoseconds RetryDelay(int attempt, std::string_view retry_after, platform::Time now) {
  nanoseconds backoff = kMaxBackoff;
  if (attempt >= 1 && attempt <= 16) {
    backoff =
        std::min<nanoseconds>(kInitialBackoff * (std::int64_t{1} << (attempt - 1)), kMaxBackoff);
  }
  const auto advised = ParseRetryAfter(retry_after, now);
  if (advised && *advised > backoff) return std::min<nanoseconds>(*advised, kMaxRetryAfter);
  return backoff;
}

nanoseconds AddJitter(nanoseconds delay) {
  if (delay <= nanoseconds::zero()) return delay;
  std::uniform_int_distribution<std::int64_t> jitter(0, delay.count() / 2);
  return delay + nanoseconds{jitter(JitterSource())};
}

platform::Status WaitBeforeRetry(const platform::Context& ctx, int attempt,
                                 std::string_view retry_after, const platform::Clock& clock,
                                 const RetryWait& wait) {
  const platform::Time now = clock.Now();
  const nanoseconds delay = AddJitter(RetryDelay(attempt, retry_after, now));
  if (wait) return wait(ctx, delay);
  return ctx.Sleep(delay);
}

}  // namespace brivel::provider
