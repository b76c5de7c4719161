// Polls a condition that another thread makes true, in real time. The
// default limit only ends a wait that will never come true: a loaded machine
// (sanitizers, parallel tests) can take seconds for a step.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

// A time-out that only a fault lets pass: longer than CTest gives any test
// (300 s), so that a wait which must end early ends the test if it does not,
// with no wall-clock bound that a loaded machine could cross.
constexpr uint32_t kLongerThanAnyTestMs = 10 * 60 * 1000;

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
