// Random identifiers.
#pragma once

#include <string>

namespace brivel::platform {

// 16 bytes from the cryptographic random source as 32 lower-case hex digits.
std::string NewID();

}  // namespace brivel::platform
