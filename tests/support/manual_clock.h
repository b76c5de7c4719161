// A clock for tests: ticks and wall time move only when the test says so, or
// when code under test sleeps (a sleep advances the clock at once, once the
// simulated devices have handled what they have taken in: sim_work.h).
#pragma once

#include <atomic>
#include <thread>

#include "clock.h"
#include "sim_work.h"

class ManualClock : public IClock {
 public:
  explicit ManualClock(uint64_t start_ticks = 1000000,
                       WallTime start_wall = WallTime(std::chrono::hours(24 * 365 * 56)))
      : ticks_(start_ticks), wall_offset_ms_(0), wall_start_(start_wall) {}

  uint64_t Ticks() override { return ticks_.load(); }
  WallTime Now() override {
    return wall_start_ + std::chrono::milliseconds(wall_offset_ms_.load());
  }
  void Sleep(uint64_t ms) override {
    qz_test::TSimWork::WaitDone();
    Advance(ms);
    std::this_thread::yield();
  }

  void Advance(uint64_t ms) {
    ticks_ += ms;
    wall_offset_ms_ += static_cast<int64_t>(ms);
  }
  void SetWall(WallTime t) {
    wall_start_ = t;
    wall_offset_ms_ = 0;
  }

 private:
  std::atomic<uint64_t> ticks_;
  std::atomic<int64_t> wall_offset_ms_;
  WallTime wall_start_;  // set by the test thread before other threads read it
};

// Installs a ManualClock for the lifetime of the object.
class ScopedManualClock : public ManualClock {
 public:
  explicit ScopedManualClock(uint64_t start_ticks = 1000000) : ManualClock(start_ticks) {
    previous_ = SetClock(this);
  }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ~ScopedManualClock() override { SetClock(previous_); }

 private:
  IClock* previous_ = nullptr;
};
