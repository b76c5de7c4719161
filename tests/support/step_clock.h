// A manual clock that runs one step of the test inside a wait of the code
// under test: on the first sleep of the armed length made by the thread that
// armed it. The wait itself orders the step, so that a device that leaves
// or a field that another thread writes meets the wait at a known point.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "manual_clock.h"

// It installs itself as the most derived class, so that a thread that reads
// the clock meanwhile never meets it half built or half gone.
class TStepClock : public ManualClock {
 public:
  explicit TStepClock(uint64_t start_ticks) : ManualClock(start_ticks) {
    previous_ = SetClock(this);
  }
  TStepClock(const TStepClock&) = delete;
  TStepClock& operator=(const TStepClock&) = delete;
  ~TStepClock() override { SetClock(previous_); }

  void Arm(uint64_t SleepMs, std::function<void()> Step) {
    std::lock_guard<std::mutex> guard(lock_);
    thread_ = std::this_thread::get_id();
    sleep_ms_ = SleepMs;
    step_ = std::move(Step);
  }
  bool Ran() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ran_;
  }
  void Sleep(uint64_t ms) override {
    std::function<void()> step;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (step_ && ms == sleep_ms_ && std::this_thread::get_id() == thread_) {
        step = std::move(step_);
        step_ = nullptr;
        ran_ = true;
      }
    }
    if (step) step();
    ManualClock::Sleep(ms);
  }

 private:
  mutable std::mutex lock_;  // a leaf: the step runs outside it
  std::thread::id thread_;
  uint64_t sleep_ms_ = 0;
  std::function<void()> step_;
  bool ran_ = false;
  IClock* previous_ = nullptr;
};
