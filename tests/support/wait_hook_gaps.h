// Sets a wait hook for the calling thread that records when it is called, to
// tell how long that thread's waits went without it: the longest stretch
// between the start, the calls and the end of the measure.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "clock.h"

// How long the machine held a runnable thread back while it was measured: a
// probe thread sleeps in short steps and notes its longest oversleep. A
// bound in real time adds it, so that only a load that also held the probe
// back can widen the bound, and only as far as it did.
class TLoadStall {
 public:
  using Steady = std::chrono::steady_clock;

  TLoadStall() : probe_([this] { Run(); }) {}
  ~TLoadStall() { Stop(); }
  TLoadStall(const TLoadStall&) = delete;
  TLoadStall& operator=(const TLoadStall&) = delete;

  // Ends the measure.
  std::chrono::milliseconds Longest() {
    Stop();
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

 private:
  static constexpr std::chrono::milliseconds kStep{5};
  void Run() {
    Steady::time_point last = Steady::now();
    while (!stop_.load()) {
      std::this_thread::sleep_for(kStep);
      const Steady::time_point now = Steady::now();
      longest_ = std::max(longest_, now - last - kStep);
      last = now;
    }
  }
  void Stop() {
    stop_.store(true);
    if (probe_.joinable()) probe_.join();
  }

  std::atomic<bool> stop_{false};
  Steady::duration longest_{};  // the probe's own until it is joined
  std::thread probe_;
};

class TWaitHookGaps {
 public:
  using Steady = std::chrono::steady_clock;

  // The rule: no wait on the window's thread goes longer than this without
  // the hook.
  static constexpr std::chrono::milliseconds kRuleGap{500};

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
  // The longest stretch a test allows: the rule's, widened by the longest
  // time the machine held a thread back meanwhile. A wait without the hook,
  // or one that breathes only every second, crosses it on an idle machine
  // and on a loaded one alike. Ends the measure of the load.
  std::chrono::milliseconds Allowed() { return kRuleGap + stall_.Longest(); }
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
  TLoadStall stall_;
};
