// What a component reads from the world outside the program's state: the
// wall clock, random identifiers and bytes, and the passing of time while it
// waits. The program makes one real Env at start-up and hands it down by
// reference; tests hand down one whose clock they set and whose identifiers
// they can predict.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/error.hpp"

namespace brivel::platform {

// Random identifiers and bytes for tokens, salts and keys.
class Random {
 public:
  virtual ~Random() = default;
  // An identifier of 32 lower-case hex digits.
  [[nodiscard]] virtual std::string NewID() const = 0;
  // `n` random bytes.
  [[nodiscard]] virtual Result<Bytes> RandomBytes(std::size_t n) const = 0;
};

// The cryptographic random source (NewID and RandomBytes).
class SystemRandom final : public Random {
 public:
  [[nodiscard]] std::string NewID() const override;
  [[nodiscard]] Result<Bytes> RandomBytes(std::size_t n) const override;
};

// Lets time pass for a caller that must wait.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `d`, or less when `ctx` ends first; returns the context's error
  // then, success after the full wait.
  virtual Status Sleep(const Context& ctx, std::chrono::nanoseconds d) const = 0;
};

// Real waits: Context::Sleep.
class ContextSleeper final : public Sleeper {
 public:
  Status Sleep(const Context& ctx, std::chrono::nanoseconds d) const override;
};

// The three together. It only refers to them: whoever makes an Env keeps its
// parts alive for as long as anything may use it.
struct Env {
  const Clock& clock;
  const Random& random;
  const Sleeper& sleeper;

  [[nodiscard]] Time Now() const { return clock.Now(); }
  [[nodiscard]] std::string NewID() const { return random.NewID(); }
  Status Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
    return sleeper.Sleep(ctx, d);
  }
};

}  // namespace brivel::platform
