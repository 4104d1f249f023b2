// The HTTP/1.1 request parser of the server, on whole requests as received.
#include <cstdint>

#include "fuzz_check.hpp"
#include "platform/httpserver/request_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brivel::platform;
  // Small limits, so that the fuzzer also reaches the paths that refuse too much.
  constexpr std::size_t kMaxHeaderBytes = 2048;
  constexpr std::size_t kMaxBodyBytes = 1024;
  constexpr std::size_t kMaxHeaderFields = 16;
  auto request = ParseHttpRequest(brivel::fuzz::Text(data, size), kMaxHeaderBytes, kMaxBodyBytes,
                                  kMaxHeaderFields);
  if (!request) {
    FUZZ_CHECK(!request.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(request->body.size() <= kMaxBodyBytes);
  FUZZ_CHECK(request->version == 10 || request->version == 11);
  FUZZ_CHECK(!request->method.empty());
  return 0;
}
