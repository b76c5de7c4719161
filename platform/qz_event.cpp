#include "qz_event.h"

#include <algorithm>
#include <limits>

#include "hooked_wait.h"

TQZ_Event::TQZ_Event(void*, bool, bool, const std::string&) {}

void TQZ_Event::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Already set: every waiter was woken then, or sees the flag on entry.
    if (signaled_) return;
    signaled_ = true;
  }
  cond_.notify_all();
}

void TQZ_Event::ResetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
}

uint32_t TQZ_Event::WaitFor(uint32_t TimeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const int ms =
      TimeoutMs == kInfinite
          ? kWaitForever
          : static_cast<int>(std::min<uint32_t>(TimeoutMs, std::numeric_limits<int>::max()));
  // The outcome of the wait itself decides, not a clock reading: a test
  // clock that stands still must not turn a time-out into a signal.
  const bool got_it = WaitCondition(lock, cond_, ms, [this] { return signaled_; });
  if (!manual_reset_) signaled_ = false;
  return got_it ? kSignaled : kTimeout;
}
