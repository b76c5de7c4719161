#include "qz_event.h"

#include <chrono>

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
  bool got_it;
  if (TimeoutMs == kInfinite) {
    cond_.wait(lock, [this] { return signaled_; });
    got_it = true;
  } else {
    // The outcome of the wait itself decides, not a clock reading: a test
    // clock that stands still must not turn a time-out into a signal.
    got_it =
        cond_.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return signaled_; });
  }
  if (!manual_reset_) signaled_ = false;
  return got_it ? kSignaled : kTimeout;
}
