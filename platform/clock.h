// The process clock: monotonic millisecond ticks for every time-out, delay and
// elapsed time, and the wall clock for displayed times, log lines and file
// names. Tests replace it (SetClock) so that long waits run at once.
#pragma once

#include <chrono>
#include <cstdint>

using WallTime = std::chrono::system_clock::time_point;

class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds of a monotonic clock.
  virtual uint64_t Ticks() = 0;
  virtual WallTime Now() = 0;
  // Blocks the calling thread for about `ms` milliseconds of this clock.
  virtual void Sleep(uint64_t ms) = 0;
};

// The clock in force; the system clock unless a test installed another.
IClock& Clock();
// Installs `clock` (nullptr: the system clock again) and returns the previous
// one (nullptr when it was the system clock). The caller keeps ownership and
// must keep it alive while it is installed.
IClock* SetClock(IClock* clock);

// A thread that waits may have more to keep going (a window's thread its
// painting and answering): every wait of that thread (the system clock's
// Sleep, RunProcess, the waits of hooked_wait.h) calls the hook about every
// kWaitHookMs. SetWaitHook sets the hook for the calling thread, the only
// one it acts for (nullptr: none); CurrentWaitHook gives it on that thread
// and nullptr on every other.
using TWaitHook = void (*)();
constexpr int kWaitHookMs = 20;
void SetWaitHook(TWaitHook hook);
TWaitHook CurrentWaitHook();

// Broken-down local time of a wall time.
struct LocalDateTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

LocalDateTime ToLocalDateTime(WallTime t);
inline LocalDateTime LocalNow() {
  return ToLocalDateTime(Clock().Now());
}
inline void SleepMs(uint64_t ms) {
  Clock().Sleep(ms);
}

// Milliseconds of the monotonic clock.
inline uint64_t GetTicks() {
  return Clock().Ticks();
}

// Ticks from A to B. B < A keeps the 32-bit wrap of the old tick counter:
// the result is B - A + 2^32.
inline uint64_t TickDiff(uint64_t a, uint64_t b) {
  return b >= a ? b - a : b - a + 4294967296ULL;
}

inline uint64_t TicksSince(uint64_t a) {
  return TickDiff(a, GetTicks());
}
