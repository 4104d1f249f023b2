// HTTP-dates and the Retry-After header value.
#include <chrono>
#include <cstdint>

#include "fuzz_check.hpp"
#include "upstream/kit/retry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brivel::provider;
  using namespace std::chrono_literals;
  const std::string_view text = brivel::fuzz::Text(data, size);
  // A fixed "now" keeps every run reproducible.
  const brivel::platform::Time now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;

  (void)ParseHttpDate(text);
  if (auto wait = ParseRetryAfter(text, now)) FUZZ_CHECK(*wait >= 0ns);
  for (const int attempt : {1, 3, 40}) {
    const auto delay = RetryDelay(attempt, text, now);
    FUZZ_CHECK(delay >= kInitialBackoff && delay <= kMaxRetryAfter);
  }
  return 0;
}
