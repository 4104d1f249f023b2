#include "platform/core/env.hpp"

#include "platform/core/ids.hpp"

namespace brivel::platform {

std::string SystemRandom::NewID() const { return platform::NewID(); }

Result<Bytes> SystemRandom::RandomBytes(std::size_t n) const { return platform::RandomBytes(n); }

Status ContextSleeper::Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  return ctx.Sleep(d);
}

}  // namespace brivel::platform
