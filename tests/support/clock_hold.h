// A condition of a test's own that holds its clock still. A simulated device
// that drops its connection is done at once, but the code under test sees
// the loss in real time: a clock that runs faster than real time would let
// a wait run out first on a loaded machine. While the condition holds, a
// sleep of the code under test waits for it (in real time, bounded as
// WaitUntil) before the clock moves on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "wait_until.h"

class TClockHold {
 public:
  void Set(std::function<bool()> holds) {
    std::lock_guard<std::mutex> guard(lock_);
    holds_ = std::make_shared<std::function<bool()>>(std::move(holds));
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    holds_.reset();
  }
  // Called by the clock before it moves on, on any thread.
  void Wait() {
    std::shared_ptr<std::function<bool()>> holds;
    {
      std::lock_guard<std::mutex> guard(lock_);
      holds = holds_;
    }
    if (holds) WaitUntil([&] { return !(*holds)(); });
  }

  // Holds from the moment `dropped` holds until `noticed` does, once: the
  // time between a device's drop and the code's notice of it.
  static std::function<bool()> FromDropToNotice(std::function<bool()> dropped,
                                                std::function<bool()> noticed) {
    auto over = std::make_shared<std::atomic<bool>>(false);
    return [=] {
      if (*over || !dropped()) return false;
      if (noticed()) *over = true;
      return !*over;
    };
  }

 private:
  std::mutex lock_;
  std::shared_ptr<std::function<bool()>> holds_;
};
