// Sets a wait hook for the calling thread that notes in which step of the
// thread's waiting each call ran, to tell whether its waits run the hook all
// through without timing them: a loaded machine stretches every wait, but it
// cannot shorten one. A test divides what the thread waits into steps that
// each hold a wait of at least kWaitHookMs by its own time-out; within two
// such steps in a row the hook is due at least once. A wait without the
// hook, a plain sleep, or (in steps shorter than half a second) one that
// runs it only every second leaves runs of steps without it, on an idle
// machine and on a loaded one alike.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "log_capture.h"

class TWaitHookSteps {
 public:
  // Steps are counted by NextStep, or told by `step` (the number of steps
  // begun so far), which the hooked thread reads at every call.
  explicit TWaitHookSteps(std::function<size_t()> step = {}) : step_(std::move(step)) {
    instance_.store(this);
    SetWaitHook(&Hook);
  }
  ~TWaitHookSteps() {
    SetWaitHook(nullptr);
    instance_.store(nullptr);
  }
  TWaitHookSteps(const TWaitHookSteps&) = delete;
  TWaitHookSteps& operator=(const TWaitHookSteps&) = delete;

  // A new step begins (on the hooked thread, before the step's wait).
  void NextStep() { ++steps_; }
  size_t Steps() const { return step_ ? step_() : steps_.load(); }
  int Calls() const { return calls_.load(); }
  // Runs on every call, on the hooked thread (a test's own step).
  void OnCall(void (*also)()) { also_ = also; }

  // Steps 1 to `steps`: no two in a row went without the hook.
  testing::AssertionResult NoTwoStepsInARowWithoutTheHook(size_t steps) const {
    return NoTwoInARowWithoutTheHook(steps, 1, "steps");
  }
  testing::AssertionResult NoTwoStepsInARowWithoutTheHook() const {
    return NoTwoStepsInARowWithoutTheHook(Steps());
  }
  // Where the odd steps are the waits at stake and the even ones what lies
  // between them (WaitsBetween): waits 1 to `waits`, no two in a row
  // without the hook inside.
  testing::AssertionResult NoTwoWaitsInARowWithoutTheHook(size_t waits) const {
    return NoTwoInARowWithoutTheHook(waits, 2, "waits");
  }

 private:
  testing::AssertionResult NoTwoInARowWithoutTheHook(size_t count, size_t stride,
                                                     const char* what) const {
    std::lock_guard<std::mutex> guard(lock_);
    // The n-th counted step, from 1.
    auto hooked = [&](size_t n) {
      const size_t step = (n - 1) * stride + 1;
      return step < hooked_.size() && hooked_[step];
    };
    if (count < 2) return testing::AssertionFailure() << "only " << count << " " << what;
    std::string unhooked;
    for (size_t n = 1; n < count; ++n) {
      if (!hooked(n) && !hooked(n + 1)) {
        unhooked += " " + std::to_string(n) + "+" + std::to_string(n + 1);
      }
    }
    if (unhooked.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << what << " in a row without the hook:" << unhooked << " (of " << count << " " << what
           << ", " << calls_.load() << " calls)";
  }

  static void Hook() {
    TWaitHookSteps* self = instance_.load();
    if (self == nullptr) return;
    const size_t step = self->Steps();
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      if (self->hooked_.size() <= step) self->hooked_.resize(step + 1, false);
      self->hooked_[step] = true;
    }
    ++self->calls_;
    if (self->also_ != nullptr) self->also_();
  }

  static inline std::atomic<TWaitHookSteps*> instance_{nullptr};
  const std::function<size_t()> step_;
  std::atomic<size_t> steps_{0};
  mutable std::mutex lock_;   // guards hooked_
  std::vector<bool> hooked_;  // by step: the hook ran in it
  std::atomic<int> calls_{0};
  void (*also_)() = nullptr;  // set before the wait
};

// How often `line` stands in `text`.
inline size_t LinesIn(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Steps told by the lines a device logs from now on: the times `line` was
// logged, the step's line, which the waiting thread logs before its wait.
inline std::function<size_t()> StepsByLine(const TLogCapture& log, const std::string& line) {
  const size_t from = log.Written().size();
  return [&log, line, from] { return LinesIn(log.Written().substr(from), line); };
}

// Steps of the waits that lie between the line `begin` a device logs right
// before a wait and the line `end` right after it: inside the k-th such wait
// the lines so far add up to step 2k - 1 (NoTwoWaitsInARowWithoutTheHook).
inline std::function<size_t()> WaitsBetween(const TLogCapture& log, const std::string& begin,
                                            const std::string& end) {
  return [begins = StepsByLine(log, begin), ends = StepsByLine(log, end)] {
    return begins() + ends();
  };
}
