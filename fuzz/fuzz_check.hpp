// What the fuzz targets share: a check that stops the run (libFuzzer keeps the
// input that broke it) and the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brivel::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace brivel::fuzz

// A property every input must keep; a failure aborts like a crash.
#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::brivel::fuzz::CheckFailed(#condition, __FILE__, __LINE__))
