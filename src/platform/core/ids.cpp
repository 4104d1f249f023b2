#include "platform/core/ids.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "platform/core/crypto.hpp"

namespace brivel::platform {

std::string NewID() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Every identifier doubles as an unguessable handle; a weaker fallback
    // would silently make them predictable, so stop instead.
    std::fputs(
        "brivel: fatal: the cryptographic random source failed; cannot create a safe identifier\n",
        stderr);
    std::abort();
  }
  return HexEncode(bytes);
}

}  // namespace brivel::platform
