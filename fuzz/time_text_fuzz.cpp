// The stored time text (RFC 3339) reader and writer.
#include <cstdint>

#include "fuzz_check.hpp"
#include "platform/core/time_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brivel::platform;
  auto parsed = ParseTime(brivel::fuzz::Text(data, size));
  if (!parsed) {
    FUZZ_CHECK(parsed.error().Message().starts_with("parsing time "));
    return 0;
  }
  // The stored form reads back as the same instant.
  auto again = ParseTime(FormatTime(*parsed));
  FUZZ_CHECK(again.has_value() && *again == *parsed);
  (void)FormatTimeLocal(*parsed);
  return 0;
}
