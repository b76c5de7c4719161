#include "clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <new>
#include <thread>

namespace {

class SystemClock final : public IClock {
 public:
  uint64_t Ticks() override {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  WallTime Now() override { return std::chrono::system_clock::now(); }
  void Sleep(uint64_t ms) override {
    const TWaitHook hook = CurrentWaitHook();
    if (hook == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    // In slices, with the hook between them, until the whole time has passed.
    using std::chrono::steady_clock;
    const steady_clock::time_point end = steady_clock::now() + std::chrono::milliseconds(ms);
    for (steady_clock::time_point now = steady_clock::now(); now < end; now = steady_clock::now()) {
      std::this_thread::sleep_for(
          std::min<steady_clock::duration>(end - now, std::chrono::milliseconds(kWaitHookMs)));
      if (steady_clock::now() < end) hook();
    }
  }
};

// Set by the window at its start, read by every thread that waits.
std::atomic<TWaitHook> wait_hook{nullptr};

// Never destroyed: loggers and threads may still read the clock while static
// objects are destroyed at exit.
SystemClock& TheSystemClock() {
  alignas(SystemClock) static unsigned char storage[sizeof(SystemClock)];
  static SystemClock* clock = new (storage) SystemClock;
  return *clock;
}
// Atomic: tests install a clock while other threads may read it.
std::atomic<IClock*> installed_clock{nullptr};

}  // namespace

IClock& Clock() {
  IClock* c = installed_clock.load(std::memory_order_acquire);
  return c ? *c : TheSystemClock();
}

IClock* SetClock(IClock* clock) {
  return installed_clock.exchange(clock);
}

LocalDateTime ToLocalDateTime(WallTime t) {
  using namespace std::chrono;
  const auto since_epoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto ms = duration_cast<milliseconds>(since_epoch - secs).count();
  if (ms < 0) {
    ms += 1000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  LocalDateTime r;
  r.year = tm.tm_year + 1900;
  r.month = tm.tm_mon + 1;
  r.day = tm.tm_mday;
  r.hour = tm.tm_hour;
  r.minute = tm.tm_min;
  r.second = tm.tm_sec;
  r.millisecond = static_cast<int>(ms);
  return r;
}

void SetWaitHook(TWaitHook hook) {
  wait_hook.store(hook);
}

TWaitHook CurrentWaitHook() {
  return wait_hook.load();
}
