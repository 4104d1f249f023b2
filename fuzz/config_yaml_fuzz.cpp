// The strict YAML decoder of the configuration file, on top of the defaults.
#include <cstdint>

#include "config/config.hpp"
#include "config/file.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brivel::config;
  Config config = Defaults();
  const Status decoded = DecodeFile(brivel::fuzz::Text(data, size), config);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Message().empty());
    return 0;
  }
  (void)config.Validate();
  return 0;
}
