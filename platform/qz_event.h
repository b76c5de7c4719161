// A waitable event: auto-reset for the signal from a ring buffer's writer
// thread to the thread that reads the device; manual-reset, when asked for
// by name, where one signal must end every later wait until it is reset.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

enum class TEventReset { Auto, Manual };

class TQZ_Event {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFF;
  static constexpr uint32_t kSignaled = 0;
  static constexpr uint32_t kTimeout = 1;

  // The arguments are kept for the callers' sake and have no effect: the
  // event is always auto-reset and starts cleared.
  explicit TQZ_Event(void* EventAttributes = nullptr, bool ManualReset = false,
                     bool InitialState = false, const std::string& Name = std::string());
  // A cleared event of the given kind.
  explicit TQZ_Event(TEventReset Reset) : manual_reset_(Reset == TEventReset::Manual) {}
  TQZ_Event(const TQZ_Event&) = delete;
  TQZ_Event& operator=(const TQZ_Event&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits until the event is set or TimeoutMs passed (kInfinite: no limit),
  // running the wait hook on the hooked thread.
  // Returns kSignaled or kTimeout. An auto-reset event is cleared either way;
  // a manual-reset one stays set until ResetEvent.
  uint32_t WaitFor(uint32_t TimeoutMs);

 private:
  const bool manual_reset_ = false;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool signaled_ = false;  // guarded by mutex_
};
