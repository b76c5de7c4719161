/*
 * Runs waits in slices and carries their timing from one wait to the next through two thread-local
 * values. A TWaitSlices adds its unhooked time when it is destroyed, and the next one on that
 * thread asks BeginsWithBreath whether the sum already makes the hook due. PollWithHook and
 * SleepWithHook then share one loop: wait for a slice from Next, stop at TimeUp, otherwise
 * Breathe.
 */
#include "hooked_wait.h"

#include <algorithm>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;

// When the hook last started on this thread.
thread_local SteadyClock::time_point last_breath{};
// How long the waits of this thread that have ended waited since then.
thread_local SteadyClock::duration waited_without_hook{};

}  // namespace

TWaitSlices::TWaitSlices(int timeout_ms)
    : forever_(timeout_ms < 0),
      deadline_(SteadyClock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0))),
      hook_(CurrentWaitHook()),
      counted_from_(SteadyClock::now()) {}

TWaitSlices::~TWaitSlices() {
  // counted_from_ moves forward when Breathe runs the hook, so only the time since then is added.
  if (hook_ != nullptr) waited_without_hook += SteadyClock::now() - counted_from_;
}

bool TWaitSlices::BeginsWithBreath() const {
  return hook_ != nullptr && waited_without_hook >= std::chrono::milliseconds(kWaitHookMs);
}

int TWaitSlices::Next() const {
  if (forever_) return hook_ != nullptr ? kWaitHookMs : kWaitForever;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
  // The cast drops fractions, so the last part of a millisecond gives 0 while TimeUp is still
  // false; the callers' loops then turn without waiting until the deadline.
  if (left <= 0) return 0;
  return hook_ != nullptr ? static_cast<int>(std::min<decltype(left)>(left, kWaitHookMs))
                          : static_cast<int>(left);
}

bool TWaitSlices::TimeUp() const {
  return !forever_ && SteadyClock::now() >= deadline_;
}

void TWaitSlices::Breathe() const {
  if (BreatheIfDue()) counted_from_ = SteadyClock::now();
}

bool BreatheIfDue() {
  const TWaitHook hook = CurrentWaitHook();
  if (hook == nullptr) return false;
  const auto now = SteadyClock::now();
  if (now - last_breath < std::chrono::milliseconds(kWaitHookMs)) return false;
  // Both values are reset before the hook runs, so a wait inside the hook does not find it due
  // again at once.
  last_breath = now;
  waited_without_hook = {};
  hook();
  return true;
}

int PollWithHook(pollfd* fds, nfds_t count, int timeout_ms) {
  const TWaitSlices slices(timeout_ms);
  if (slices.BeginsWithBreath()) slices.Breathe();
  for (;;) {
    const int n = ::poll(fds, count, slices.Next());
    // A negative n, such as for an interrupting signal, also ends the wait.
    if (n != 0 || slices.TimeUp()) return n;
    slices.Breathe();
  }
}

void SleepWithHook(int ms) {
  if (ms <= 0) {
    std::this_thread::yield();
    return;
  }
  const TWaitSlices slices(ms);
  if (slices.BeginsWithBreath()) slices.Breathe();
  for (;;) {
    const int slice = slices.Next();
    if (slice > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    if (slices.TimeUp()) return;
    slices.Breathe();
  }
}
