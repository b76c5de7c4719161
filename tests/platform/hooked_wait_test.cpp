// Every wait of a thread that carries a window runs its wait hook about every
// kWaitHookMs, however long it waits; other threads wait whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "hooked_wait.h"
#include "qz_event.h"
#include "qz_thread.h"
#include "wait_hook_gaps.h"

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long against a slice, short for a test; a wait without the hook shows a
// stretch of all of it.
constexpr int kSilentMs = 3000;

struct TSilentWait {
  const char* Name;
  // One wait that nothing ends early; true when it ended as a time-out would.
  std::function<bool()> Wait;
};

class SilentWait : public testing::TestWithParam<TSilentWait> {};

TEST_P(SilentWait, RunsTheHookAllThroughTheWait) {
  TWaitHookGaps gaps;
  const auto start = Steady::now();
  EXPECT_TRUE(GetParam().Wait());
  EXPECT_GE(Steady::now() - start, milliseconds(kSilentMs));
  EXPECT_LE(gaps.Longest(), gaps.Allowed());
  EXPECT_GE(gaps.Calls(), 3);
}

class TSleepyThread : public TThread {
 protected:
  void Execute() override { std::this_thread::sleep_for(milliseconds(kSilentMs)); }
};

INSTANTIATE_TEST_SUITE_P(Waits, SilentWait,
                         testing::Values(TSilentWait{"Event",
                                                     [] {
                                                       TQZ_Event event;
                                                       return event.WaitFor(kSilentMs) ==
                                                              TQZ_Event::kTimeout;
                                                     }},
                                         TSilentWait{"Condition",
                                                     [] {
                                                       std::mutex lock;
                                                       std::condition_variable cond;
                                                       std::unique_lock<std::mutex> guard(lock);
                                                       return !WaitCondition(guard, cond, kSilentMs,
                                                                             [] { return false; });
                                                     }},
                                         TSilentWait{"Socket",
                                                     [] {
                                                       int fds[2];
                                                       if (::pipe(fds) != 0) return false;
                                                       pollfd p{fds[0], POLLIN, 0};
                                                       const int n = PollWithHook(&p, 1, kSilentMs);
                                                       ::close(fds[0]);
                                                       ::close(fds[1]);
                                                       return n == 0;
                                                     }},
                                         TSilentWait{"ThreadEnd",
                                                     [] {
                                                       TSleepyThread thread;
                                                       thread.Start();
                                                       thread.WaitFor();
                                                       return thread.Finished();
                                                     }},
                                         TSilentWait{"Sleep",
                                                     [] {
                                                       SleepMs(kSilentMs);
                                                       return true;
                                                     }}),
                         [](const testing::TestParamInfo<TSilentWait>& info) {
                           return std::string(info.param.Name);
                         });

// Waits one after another, each held past its end by a slow step before its
// only slice is over (here its condition, as a loaded machine may hold any
// step): together they run the hook as one wait as long does. Each lasts two
// of the condition's looks, longer than kWaitHookMs, so that every wait
// after the first begins with the hook.
TEST(HookedWait, WaitsOneAfterAnotherEachHeldPastItsEndRunTheHook) {
  constexpr int kWaits = 10;
  constexpr milliseconds kLook{kWaitHookMs / 2 + 1};
  TWaitHookGaps gaps;
  std::mutex lock;
  std::condition_variable cond;
  std::unique_lock<std::mutex> guard(lock);
  for (int i = 0; i < kWaits; ++i) {
    EXPECT_FALSE(WaitCondition(guard, cond, 1, [&] {
      std::this_thread::sleep_for(kLook);
      return false;
    }));
  }
  EXPECT_GE(gaps.Calls(), kWaits - 1);
}

std::mutex shared_lock;
std::condition_variable shared_cond;
bool shared_ready = false;  // guarded by shared_lock

TEST(HookedWait, LetsTheLockGoWhileTheHookRunsAndSeesWhatItChanged) {
  TWaitHookGaps gaps;
  // The window's events may take the lock the wait is on, and end the wait.
  gaps.OnCall([] {
    std::lock_guard<std::mutex> guard(shared_lock);
    shared_ready = true;
  });
  std::unique_lock<std::mutex> guard(shared_lock);
  shared_ready = false;
  EXPECT_TRUE(WaitCondition(guard, shared_cond, 60000, [] { return shared_ready; }));
  EXPECT_EQ(gaps.Calls(), 1);
}

TEST(HookedWait, TheHookActsOnlyForTheThreadThatSetIt) {
  TWaitHookGaps gaps;
  std::thread other([] {
    EXPECT_EQ(CurrentWaitHook(), nullptr);
    TQZ_Event event;
    EXPECT_EQ(event.WaitFor(100), TQZ_Event::kTimeout);
    SleepMs(100);
  });
  other.join();
  EXPECT_EQ(gaps.Calls(), 0);
  EXPECT_NE(CurrentWaitHook(), nullptr);
}

TEST(HookedWait, AWaitWithoutTheHookEndsWhenItsConditionComes) {
  std::mutex lock;
  std::condition_variable cond;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    std::lock_guard<std::mutex> guard(lock);
    ready = true;
    cond.notify_all();
  });
  std::unique_lock<std::mutex> guard(lock);
  EXPECT_TRUE(WaitCondition(guard, cond, kWaitForever, [&] { return ready; }));
  guard.unlock();
  setter.join();
}

}  // namespace
