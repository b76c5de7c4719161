// Sets a wait hook for the calling thread that records when it is called, to
// tell how long that thread's waits went without it: the longest stretch
// between the start, the calls and the end of the measure.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "clock.h"

class TWaitHookGaps {
 public:
  using Steady = std::chrono::steady_clock;

  TWaitHookGaps() {
    instance_.store(this);
    last_ = Steady::now();
    SetWaitHook(&Hook);
  }
  ~TWaitHookGaps() {
    SetWaitHook(nullptr);
    instance_.store(nullptr);
  }
  TWaitHookGaps(const TWaitHookGaps&) = delete;
  TWaitHookGaps& operator=(const TWaitHookGaps&) = delete;

  // Ends the measure; the stretch since the last call counts too.
  std::chrono::milliseconds Longest() {
    std::lock_guard<std::mutex> guard(lock_);
    Note(Steady::now());
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }
  int Calls() const { return calls_.load(); }
  // The longest stretch a test allows in a wait of `wait` that nothing ends
  // early: half of it. A wait without the hook crosses that by its whole
  // length; a loaded machine only by holding the thread back for half the
  // wait, which a fixed margin of some hundred milliseconds does not rule
  // out.
  static std::chrono::milliseconds Allowed(std::chrono::milliseconds wait) { return wait / 2; }
  // Runs on every call, on the hooked thread (a test's own check).
  void OnCall(void (*also)()) { also_ = also; }

 private:
  static void Hook() {
    TWaitHookGaps* self = instance_.load();
    if (self == nullptr) return;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->Note(Steady::now());
    }
    ++self->calls_;
    if (self->also_ != nullptr) self->also_();
  }
  void Note(Steady::time_point now) {
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }

  static inline std::atomic<TWaitHookGaps*> instance_{nullptr};
  std::mutex lock_;  // guards last_ and longest_
  Steady::time_point last_;
  Steady::duration longest_{};
  std::atomic<int> calls_{0};
  void (*also_)() = nullptr;  // set before the wait
};
