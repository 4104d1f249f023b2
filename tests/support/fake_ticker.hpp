// A scheduler ticker that ticks only when the test says so.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "service/scheduler/scheduler.hpp"

namespace brivel::testsupport {

class FakeTicker final : public scheduler::Ticker {
 public:
  // `stopped` is set when the scheduler stops the ticker.
  explicit FakeTicker(std::atomic<bool>* stopped) : stopped_(stopped) {}

  std::optional<platform::Time> Wait(const platform::Context& ctx) override {
    std::unique_lock lock(mu_);
    if (!ctx.WaitUntil(lock, cv_, [this] { return !ticks_.empty(); })) return std::nullopt;
    const platform::Time t = ticks_.front();
    ticks_.pop_front();
    return t;
  }
  void Stop() override { *stopped_ = true; }
  void Tick(platform::Time t) {
    {
      std::lock_guard lock(mu_);
      ticks_.push_back(t);
    }
    cv_.notify_all();
  }

 private:
  std::atomic<bool>* stopped_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<platform::Time> ticks_;
};

}  // namespace brivel::testsupport
