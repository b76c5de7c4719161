// A waitable auto-reset event: the signal from a ring buffer's writer thread
// to the thread that reads the device.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class TQZ_Event {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFF;
  static constexpr uint32_t kSignaled = 0;
  static constexpr uint32_t kTimeout = 1;

  // The arguments are kept for the callers' sake and have no effect: the
  // event is always auto-reset and starts cleared.
  explicit TQZ_Event(void* EventAttributes = nullptr, bool ManualReset = false,
                     bool InitialState = false, const std::string& Name = std::string());
  TQZ_Event(const TQZ_Event&) = delete;
  TQZ_Event& operator=(const TQZ_Event&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits until the event is set or TimeoutMs passed (kInfinite: no limit).
  // Returns kSignaled or kTimeout; the event is cleared either way.
  uint32_t WaitFor(uint32_t TimeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool signaled_ = false;  // guarded by mutex_
};
