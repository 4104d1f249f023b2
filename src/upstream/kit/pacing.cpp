#include "upstream/kit/pacing.hpp"

#include <algorithm>

namespace brivel::provider {

RequestPacer::RequestPacer(std::chrono::nanoseconds interval) : interval_(interval) {}

platform::Status RequestPacer::Wait(const platform::Context& ctx) {
  if (auto st = ctx.Check(); !st) return st;
  if (interval_ <= std::chrono::nanoseconds::zero()) return platform::Ok();

  // The slot is reserved under the lock and waited for without it, so
  // concurrent callers queue one interval apart.
  platform::SteadyTime slot;
  platform::SteadyTime now;
  {
    std::lock_guard lock(next_mu_);
    now = std::chrono::steady_clock::now();
    slot = std::max(now, next_);
    next_ = slot + interval_;
  }
  if (slot <= now) return platform::Ok();
  platform::Status waited = ctx.Sleep(slot - now);
  if (!waited) {
    std::lock_guard lock(next_mu_);
    // Nobody queued behind this caller: the unused slot is free again.
    if (next_ == slot + interval_) next_ = slot;
  }
  return waited;
}

}  // namespace brivel::provider
