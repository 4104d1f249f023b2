// Timing of provider adapters' retries: exponential back-off, the service's
// Retry-After advice, and random jitter. Adapters that retry share these.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace brivel::provider {

// First back-off; each further attempt doubles it up to kMaxBackoff.
inline constexpr std::chrono::milliseconds kInitialBackoff{100};
inline constexpr std::chrono::seconds kMaxBackoff{2};
// Longest wait a Retry-After answer can ask for.
inline constexpr std::chrono::seconds kMaxRetryAfter{30};

// An HTTP-date in any of the three forms HTTP accepts: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"); nothing for any other text, nor for a date
// outside what a Time holds (1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z).
std::optional<platform::Time> ParseHttpDate(std::string_view text);

// The wait a Retry-After header value asks for: a decimal number of seconds
// (0 or more), or the time until an HTTP-date later than `now`; nothing for
// anything else (a date in the past included).
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view text, platform::Time now);

// The wait before retrying after failed attempt `attempt` (1-based), without
// jitter: the back-off (100 ms doubled per attempt, at most 2 s), or the
// Retry-After delay capped at 30 s when that is longer.
std::chrono::nanoseconds RetryDelay(int attempt, std::string_view retry_after, platform::Time now);

// `delay` plus a random jitter drawn uniformly from 0 to half of it
// (inclusive, nanosecond grain).
std::chrono::nanoseconds AddJitter(std::chrono::nanoseconds delay);

// Waits `delay` before another attempt. Adapters take one in their options so
// that tests need not sleep; an empty one means ctx.Sleep.
using RetryWait =
    std::function<platform::Status(const platform::Context& ctx, std::chrono::nanoseconds delay)>;

// Waits before the attempt after failed attempt `attempt`:
// AddJitter(RetryDelay(attempt, retry_after, now)), `now` read from `clock`,
// through `wait` (empty: ctx.Sleep). Returns the context's error when it ends
// first.
platform::Status WaitBeforeRetry(const platform::Context& ctx, int attempt,
                                 std::string_view retry_after, const platform::Clock& clock,
                                 const RetryWait& wait);

}  // namespace brivel::provider
