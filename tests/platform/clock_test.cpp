#include <gtest/gtest.h>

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
