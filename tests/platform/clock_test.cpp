#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "clock.h"
#include "manual_clock.h"

TEST(Ticks, TickDiffKeepsThe32BitWrap) {
  EXPECT_EQ(TickDiff(1000, 1500), 500u);
  EXPECT_EQ(TickDiff(1500, 1000), 4294967296ULL - 500);
  EXPECT_EQ(TickDiff(7, 7), 0u);
}

TEST(Ticks, ManualClockReplacesTheProcessClock) {
  const uint64_t before = GetTicks();
  {
    ScopedManualClock clock(5000);
    EXPECT_EQ(GetTicks(), 5000u);
    SleepMs(60000);  // runs at once
    EXPECT_EQ(TicksSince(5000), 60000u);
  }
  EXPECT_GE(GetTicks(), before);
}

namespace {
std::atomic<int> sleep_hook_calls{0};
}

TEST(Ticks, TheSystemClocksSleepCallsTheWaitHookWhileItWaits) {
  SetWaitHook([] { ++sleep_hook_calls; });
  const auto start = std::chrono::steady_clock::now();
  SleepMs(1000);
  const auto slept = std::chrono::steady_clock::now() - start;
  SetWaitHook(nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(1000));
  // Between its slices, more than once; a loaded machine makes the slices
  // longer and the calls fewer, never more.
  EXPECT_GE(sleep_hook_calls.load(), 2);
  EXPECT_LE(sleep_hook_calls.load(), 1000 / kWaitHookMs);
  sleep_hook_calls = 0;
  SleepMs(50);
  EXPECT_EQ(sleep_hook_calls.load(), 0);
}
