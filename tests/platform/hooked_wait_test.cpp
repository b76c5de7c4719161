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
#include "wait_hook_steps.h"
#include "wait_until.h"

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A step of the silent waits: longer than a slice, so that each step that
// times out, with the step after it, holds a call of the hook.
constexpr int kStepMs = 3 * kWaitHookMs / 2;
constexpr int kSteps = 20;

struct TSilentWait {
  const char* Name;
  // One wait that nothing ends early but the hook; true when it ended as it
  // should (a time-out, or the end the hook gave it).
  std::function<bool(TWaitHookSteps& hook)> Wait;
};

class SilentWait : public testing::TestWithParam<TSilentWait> {};

// Each step lasts at least its time-out, however loaded the machine, so the
// claim holds by the steps alone, not by how long they took.
TEST_P(SilentWait, RunsTheHookAllThroughTheWait) {
  TWaitHookSteps hook;
  for (int step = 0; step < kSteps; ++step) {
    hook.NextStep();
    EXPECT_TRUE(GetParam().Wait(hook)) << "step " << step + 1;
  }
  EXPECT_TRUE(hook.NoTwoStepsInARowWithoutTheHook());
}

// A slice on the hooked thread is at most kWaitHookMs; elsewhere a wait is
// one slice.
TEST(HookedWait, ASliceOnTheHookedThreadIsAtMostTheHooksPeriod) {
  TWaitHookSteps hook;
  constexpr int kLong = static_cast<int>(kLongerThanAnyTestMs);
  EXPECT_LE(TWaitSlices(kLong).Next(), kWaitHookMs);
  EXPECT_LE(TWaitSlices(kWaitForever).Next(), kWaitHookMs);
  EXPECT_GT(TWaitSlices(kWaitForever).Next(), 0);
  std::thread other([] {
    EXPECT_GT(TWaitSlices(kLong).Next(), kWaitHookMs);
    EXPECT_EQ(TWaitSlices(kWaitForever).Next(), kWaitForever);
  });
  other.join();
}

// A thread that runs until the hook lets it go: its join has no time-out,
// so only the hook can end it (a join that runs no hook never ends, and the
// test fails by its time-out).
std::atomic<bool> held_thread_let_go{false};

class THeldThread : public TThread {
 protected:
  void Execute() override {
    WaitUntil([] { return held_thread_let_go.load(); },
              std::chrono::milliseconds(kLongerThanAnyTestMs));
  }
};

bool JoinHeldThread(TWaitHookSteps& hook) {
  held_thread_let_go.store(false);
  hook.OnCall([] { held_thread_let_go.store(true); });
  THeldThread thread;
  thread.Start();
  thread.WaitFor();
  hook.OnCall(nullptr);
  return thread.Finished() && held_thread_let_go.load();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SilentWait,
    testing::Values(TSilentWait{"Event",
                                [](TWaitHookSteps&) {
                                  TQZ_Event event;
                                  return event.WaitFor(kStepMs) == TQZ_Event::kTimeout;
                                }},
                    TSilentWait{"Condition",
                                [](TWaitHookSteps&) {
                                  std::mutex lock;
                                  std::condition_variable cond;
                                  std::unique_lock<std::mutex> guard(lock);
                                  return !WaitCondition(guard, cond, kStepMs, [] { return false; });
                                }},
                    TSilentWait{"Socket",
                                [](TWaitHookSteps&) {
                                  int fds[2];
                                  if (::pipe(fds) != 0) return false;
                                  pollfd p{fds[0], POLLIN, 0};
                                  const int n = PollWithHook(&p, 1, kStepMs);
                                  ::close(fds[0]);
                                  ::close(fds[1]);
                                  return n == 0;
                                }},
                    TSilentWait{"ThreadEnd", &JoinHeldThread},
                    TSilentWait{"Sleep",
                                [](TWaitHookSteps&) {
                                  const auto start = Steady::now();
                                  SleepMs(kStepMs);
                                  return Steady::now() - start >= milliseconds(kStepMs);
                                }}),
    [](const testing::TestParamInfo<TSilentWait>& info) { return std::string(info.param.Name); });

// Waits one after another, each held past its end by a slow step before its
// only slice is over (here its condition, as a loaded machine may hold any
// step): together they run the hook as one wait as long does. Each lasts two
// of the condition's looks, longer than kWaitHookMs, so that every wait
// after the first begins with the hook.
TEST(HookedWait, WaitsOneAfterAnotherEachHeldPastItsEndRunTheHook) {
  constexpr int kWaits = 10;
  constexpr milliseconds kLook{kWaitHookMs / 2 + 1};
  TWaitHookSteps hook;
  std::mutex lock;
  std::condition_variable cond;
  std::unique_lock<std::mutex> guard(lock);
  for (int i = 0; i < kWaits; ++i) {
    EXPECT_FALSE(WaitCondition(guard, cond, 1, [&] {
      std::this_thread::sleep_for(kLook);
      return false;
    }));
  }
  EXPECT_GE(hook.Calls(), kWaits - 1);
}

std::mutex shared_lock;
std::condition_variable shared_cond;
bool shared_ready = false;  // guarded by shared_lock

TEST(HookedWait, LetsTheLockGoWhileTheHookRunsAndSeesWhatItChanged) {
  TWaitHookSteps hook;
  // The window's events may take the lock the wait is on, and end the wait.
  hook.OnCall([] {
    std::lock_guard<std::mutex> guard(shared_lock);
    shared_ready = true;
  });
  std::unique_lock<std::mutex> guard(shared_lock);
  shared_ready = false;
  EXPECT_TRUE(WaitCondition(guard, shared_cond, 60000, [] { return shared_ready; }));
  EXPECT_EQ(hook.Calls(), 1);
}

TEST(HookedWait, TheHookActsOnlyForTheThreadThatSetIt) {
  TWaitHookSteps hook;
  std::thread other([] {
    EXPECT_EQ(CurrentWaitHook(), nullptr);
    TQZ_Event event;
    EXPECT_EQ(event.WaitFor(100), TQZ_Event::kTimeout);
    SleepMs(100);
  });
  other.join();
  EXPECT_EQ(hook.Calls(), 0);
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
