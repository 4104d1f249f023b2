#include "upstream/kit/pacing.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/context.hpp"

namespace brivel::provider {
namespace {

using namespace std::chrono_literals;

TEST(RequestPacerTest, ConcurrentCallersAreSpacedOneIntervalApart) {
  RequestPacer pacer(20ms);
  const platform::Context ctx = platform::Context::Background();
  std::vector<std::chrono::steady_clock::time_point> granted(4);
  std::vector<std::jthread> callers;
  for (auto& at : granted) {
    callers.emplace_back([&] {
      ASSERT_TRUE(pacer.Wait(ctx));
      at = std::chrono::steady_clock::now();
    });
  }
  callers.clear();  // joins
  std::ranges::sort(granted);
  // Four slots one interval apart: the last starts three intervals after the first.
  EXPECT_GE(granted.back() - granted.front(), 60ms - 1ms);
}

TEST(RequestPacerTest, EndedContextStopsTheWait) {
  RequestPacer pacer(1h);
  const platform::Context background = platform::Context::Background();
  ASSERT_TRUE(pacer.Wait(background));  // the first slot is free at once

  auto [ctx, cancel] = platform::WithTimeout(background, 10ms);
  const platform::Status waited = pacer.Wait(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(platform::DeadlineExceeded()));

  auto [cancelled, cancel_now] = platform::WithCancel(background);
  cancel_now.Cancel();
  EXPECT_FALSE(pacer.Wait(cancelled));
}

TEST(RequestPacerTest, ZeroIntervalNeverWaits) {
  RequestPacer pacer(0ns);
  const platform::Context ctx = platform::Context::Background();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pacer.Wait(ctx));
}

}  // namespace
}  // namespace brivel::provider
