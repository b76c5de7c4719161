#include "clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <new>
#include <thread>

#include "hooked_wait.h"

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
    SleepWithHook(static_cast<int>(std::min<uint64_t>(ms, std::numeric_limits<int>::max())));
  }
};

// Set by the window at its start, read by every thread that waits; the hook
// acts only for the thread that set it.
std::atomic<TWaitHook> wait_hook{nullptr};
std::atomic<std::thread::id> hooked_thread{};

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
  hooked_thread.store(std::this_thread::get_id());
  wait_hook.store(hook);
}

TWaitHook CurrentWaitHook() {
  const TWaitHook hook = wait_hook.load();
  if (hook == nullptr || hooked_thread.load() != std::this_thread::get_id()) return nullptr;
  return hook;
}
