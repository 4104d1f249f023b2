// An Env for tests: a fake clock that moves only when told to or slept on,
// identifiers counted up from 1, and random bytes counted up from 0.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/core/env.hpp"

namespace brivel::testsupport {

// 2026-01-02T03:04:05Z: a fixed start, so that times in tests are stable.
inline const platform::Time kTestEnvStart = platform::Time{std::chrono::seconds{1767323045}};

// Identifiers "00000000000000000000000000000001", "...02", and so on: the
// real format, in the order asked for.
class CountingRandom final : public platform::Random {
 public:
  [[nodiscard]] std::string NewID() const override {
    std::lock_guard lock(mu_);
    return fmt::format("{:032x}", ++ids_);
  }
  [[nodiscard]] platform::Result<platform::Bytes> RandomBytes(std::size_t n) const override {
    std::lock_guard lock(mu_);
    platform::Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(next_byte_++);
    return bytes;
  }

 private:
  mutable std::mutex mu_;  // guards ids_ and next_byte_
  mutable std::uint64_t ids_ = 0;
  mutable std::uint8_t next_byte_ = 0;
};

// Sleeping moves `clock` forward by the time slept, at once, and records the
// wait. A context that has ended stops the sleep before any time passes, as
// Context::Sleep does.
class AdvancingSleeper final : public platform::Sleeper {
 public:
  explicit AdvancingSleeper(platform::FakeClock& clock) : clock_(clock) {}

  platform::Status Sleep(const platform::Context& ctx, std::chrono::nanoseconds d) const override {
    if (auto done = ctx.Check(); !done) return done;
    {
      std::lock_guard lock(mu_);
      slept_.push_back(d);
    }
    clock_.Advance(d);
    return platform::Ok();
  }

  // Every wait asked for, in order.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> Slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  platform::FakeClock& clock_;
  mutable std::mutex mu_;  // guards slept_
  mutable std::vector<std::chrono::nanoseconds> slept_;
};

// An Env over `clock` with real identifiers and real waits, for tests that
// set the time but need not predict identifiers.
inline platform::Env EnvWithClock(const platform::Clock& clock) {
  static const platform::SystemRandom random;
  static const platform::ContextSleeper sleeper;
  return platform::Env{clock, random, sleeper};
}

// Owns its parts; hand `env` (or `clock`) to what is tested. Neither copied
// nor moved, since the Env refers to the parts.
class TestEnv {
 public:
  explicit TestEnv(platform::Time start = kTestEnvStart) : clock(start) {}
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  platform::FakeClock clock;
  CountingRandom random;
  AdvancingSleeper sleeper{clock};
  const platform::Env env{clock, random, sleeper};
};

}  // namespace brivel::testsupport
