/*
 * Checks how worker threads hand work to the main thread and wait until it has run there. Each
 * test body acts as the main thread: it lets workers queue entries, which then run through event
 * processing or its own Run, or are refused after Shutdown. Where the order matters, PendingCount
 * tells that a worker's entry is queued before the test goes on.
 */
#include "main_thread_hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ui_test_support.h"

namespace {

TEST(HandOver, WorkersWaitUntilTheirWorkRanInOrder) {
  TMainThreadHandOver hand_over;
  std::vector<int> ran;  // main thread only
  std::atomic<int> mismatches{0};
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 30; ++i) {
        auto shown = std::make_shared<std::atomic<bool>>(false);
        // The worker number sits in the hundreds: worker 2 at i = 5 gives 205, and 205 / 100 finds
        // the worker again. This holds while i stays below 100.
        const int value = w * 100 + i;
        const bool ok = hand_over.Run([&ran, shown, value] {
          ran.push_back(value);
          *shown = true;
        });
        if (!ok || !*shown) ++mismatches;
      }
      ++done;
    });
  }
  // Joining before this would hang, since a worker's Run returns only once this thread has
  // processed its entry.
  ASSERT_TRUE(ProcessEventsUntil([&] { return done == 3; }));
  for (auto& t : workers) t.join();
  EXPECT_EQ(mismatches, 0);
  ASSERT_EQ(ran.size(), 90u);
  // Each worker's entries in the order of its calls.
  for (int w = 0; w < 3; ++w) {
    int last = -1;
    for (int v : ran) {
      if (v / 100 != w) continue;
      EXPECT_GT(v, last);
      last = v;
    }
  }
}

TEST(HandOver, MainThreadRunsAtOnceAfterQueuedEntries) {
  TMainThreadHandOver hand_over;
  std::vector<int> ran;
  std::thread worker([&] { hand_over.Run([&ran] { ran.push_back(1); }); });
  while (hand_over.PendingCount() == 0) std::this_thread::yield();
  // This thread processes no events here, so the worker's entry can run only inside this call,
  // ahead of the call's own work.
  EXPECT_TRUE(hand_over.Run([&ran] { ran.push_back(2); }));
  worker.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(HandOver, ShutdownReleasesWaitersAndRefusesLaterWork) {
  TMainThreadHandOver hand_over;
  std::atomic<int> results{0};
  std::atomic<bool> ran{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      if (!hand_over.Run([&ran] { ran = true; })) ++results;
    });
  }
  while (hand_over.PendingCount() < 4) std::this_thread::yield();
  hand_over.Shutdown();
  for (auto& t : workers) t.join();
  EXPECT_EQ(results, 4);
  EXPECT_FALSE(hand_over.Run([&ran] { ran = true; }));
  std::thread late([&] { EXPECT_FALSE(hand_over.Run([&ran] { ran = true; })); });
  late.join();
  // An entry still waiting in the event queue would run now and set the flag.
  QApplication::processEvents();
  EXPECT_FALSE(ran);
}

TEST(HandOver, ShutdownFromInsideAnEntry) {
  // As when the window goes while an error box of one message is open.
  TMainThreadHandOver hand_over;
  std::atomic<int> unshown{0};
  std::thread a([&] { hand_over.Run([&hand_over] { hand_over.Shutdown(); }); });
  while (hand_over.PendingCount() == 0) std::this_thread::yield();
  std::thread b([&] {
    if (!hand_over.Run([] {})) ++unshown;
  });
  while (hand_over.PendingCount() < 2) std::this_thread::yield();
  // Both entries are queued by now, a's first. Its Shutdown makes b's Run return false, which is
  // the one count in unshown.
  ASSERT_TRUE(ProcessEventsUntil([&] { return hand_over.PendingCount() == 0; }));
  a.join();
  b.join();
  EXPECT_EQ(unshown, 1);
}

}  // namespace
