// Wall-clock time, injected so tests can set it.
#pragma once

#include <chrono>
#include <mutex>

namespace brivel::platform {

// A point in time at nanosecond resolution.
using Time = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] Time Now() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock.
const Clock& RealClock();

// A clock that only moves when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  [[nodiscard]] Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;  // guards now_
  Time now_;
};

}  // namespace brivel::platform
