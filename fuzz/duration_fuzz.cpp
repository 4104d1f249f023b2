// The duration parser and formatter.
#include <cstdint>

#include "fuzz_check.hpp"
#include "platform/core/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brivel::platform;
  auto parsed = ParseDuration(brivel::fuzz::Text(data, size));
  if (!parsed) {
    FUZZ_CHECK(parsed.error().Message().starts_with("time: "));
    return 0;
  }
  // The canonical form reads back as the same duration.
  auto again = ParseDuration(FormatDuration(*parsed));
  FUZZ_CHECK(again.has_value() && *again == *parsed);
  return 0;
}
