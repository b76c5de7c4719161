// The lock of a USB device's transfers (BasicLockable, for std::lock_guard).
// Waiting() tells how many takers are held up by the one that has it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class TTransferLock {
 public:
  void lock() {
    if (lock_.try_lock()) return;
    waiting_.fetch_add(1);
    lock_.lock();
    waiting_.fetch_sub(1);
  }
  void unlock() { lock_.unlock(); }
  int32_t Waiting() const { return waiting_.load(); }

 private:
  std::mutex lock_;
  std::atomic<int32_t> waiting_{0};
};
