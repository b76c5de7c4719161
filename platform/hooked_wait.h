// The one way to wait on a thread that may carry a window: until a condition
// holds or a deadline passes, and on the thread the wait hook is set for, in
// slices of kWaitHookMs with the hook between them, so that the window goes on
// painting and answering however long the wait. Other threads wait whole.
// Deadlines are real waits of the kernel and run on the steady clock, not on
// the replaceable process clock, which a test may hold still.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "clock.h"

constexpr int kWaitForever = -1;

// The slices of one wait of `timeout_ms` (kWaitForever: no limit).
class TWaitSlices {
 public:
  explicit TWaitSlices(int timeout_ms);
  ~TWaitSlices();
  TWaitSlices(const TWaitSlices&) = delete;
  TWaitSlices& operator=(const TWaitSlices&) = delete;
  // Milliseconds for the next slice: what is left, on the hooked thread at
  // most kWaitHookMs; kWaitForever for a whole wait without limit.
  int Next() const;
  bool TimeUp() const;
  // On the hooked thread: waits before this one, on their own too short
  // for a second slice or held past their end by a loaded machine, have
  // waited kWaitHookMs since the hook last ran. The wait then begins with
  // Breathe, so that waits one after another run the hook as one wait does.
  bool BeginsWithBreath() const;
  // Between two slices: BreatheIfDue.
  void Breathe() const;

 private:
  using SteadyClock = std::chrono::steady_clock;
  const bool forever_;
  const SteadyClock::time_point deadline_;
  const TWaitHook hook_;
  // Since when this wait counts as waited without the hook.
  mutable SteadyClock::time_point counted_from_;
};

// Runs the hook when this thread is the hooked one and kWaitHookMs have
// passed since the hook last ran here; for waits that poll in steps of their
// own. True when it ran.
bool BreatheIfDue();

// Waits on `cond` (its mutex held by `guard`) until `ready()` or `timeout_ms`
// has passed; true when ready. The lock is let go while the hook runs, so the
// window's events may take it.
template <class Ready>
bool WaitCondition(std::unique_lock<std::mutex>& guard, std::condition_variable& cond,
                   int timeout_ms, Ready ready) {
  const TWaitSlices slices(timeout_ms);
  if (slices.BeginsWithBreath()) {
    guard.unlock();
    slices.Breathe();
    guard.lock();
  }
  for (;;) {
    const int slice = slices.Next();
    if (slice == kWaitForever) {
      cond.wait(guard, ready);
      return true;
    }
    if (cond.wait_for(guard, std::chrono::milliseconds(slice), ready)) return true;
    if (slices.TimeUp()) return false;
    guard.unlock();
    slices.Breathe();
    guard.lock();
  }
}

// poll(2) with the same slices: the result of the first slice that is not a
// time-out (errno as poll left it), or 0 when the whole time has passed.
int PollWithHook(pollfd* fds, nfds_t count, int timeout_ms);

// A wait with nothing to wake it early: sleeps `ms` in slices of the hook.
void SleepWithHook(int ms);
