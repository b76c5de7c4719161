/*
 * Checks both reset kinds of TQZ_Event on one thread, with waits that return at once or after a
 * millisecond, then lets one set release two threads that wait on a manual-reset event.
 */
#include <gtest/gtest.h>

#include <thread>

#include "qz_event.h"

TEST(QZEvent, AutoResetClearsOnTheWaitThatSawIt) {
  TQZ_Event event(nullptr, true, false);  // the flags of the old interface change nothing
  event.SetEvent();
  EXPECT_EQ(event.WaitFor(0), TQZ_Event::kSignaled);
  EXPECT_EQ(event.WaitFor(0), TQZ_Event::kTimeout);
}

TEST(QZEvent, ManualResetStaysSetUntilReset) {
  TQZ_Event event(TEventReset::Manual);
  EXPECT_EQ(event.WaitFor(0), TQZ_Event::kTimeout);
  event.SetEvent();
  EXPECT_EQ(event.WaitFor(0), TQZ_Event::kSignaled);
  EXPECT_EQ(event.WaitFor(1), TQZ_Event::kSignaled);
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), TQZ_Event::kTimeout);
}

TEST(QZEvent, ManualResetWakesEveryWaiter) {
  TQZ_Event event(TEventReset::Manual);
  std::atomic<int> woken{0};
  std::thread a([&] { woken += event.WaitFor(TQZ_Event::kInfinite) == TQZ_Event::kSignaled; });
  std::thread b([&] { woken += event.WaitFor(TQZ_Event::kInfinite) == TQZ_Event::kSignaled; });
  // The set may come before either thread waits; the event stays set, so both still see it and
  // neither join hangs.
  event.SetEvent();
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
}
