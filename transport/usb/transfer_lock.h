// The lock of a USB device's transfers (BasicLockable, for std::lock_guard).
// Takers get it in the order they asked for it: the worker, which asks again
// as soon as a transfer is over, never gets ahead of a close already waiting,
// so that every taker waits for the one transfer under way at most.
// Waiting() tells how many takers are held up by the one that has it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class TTransferLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(lock_);
    const uint64_t ticket = next_++;
    if (ticket == serving_) return;
    ++waiting_;
    turn_.wait(guard, [&] { return serving_ == ticket; });
    --waiting_;
  }
  void unlock() {
    // Notified under the mutex: the next taker may free the lock's owner as
    // soon as it has the lock.
    std::lock_guard<std::mutex> guard(lock_);
    ++serving_;
    turn_.notify_all();
  }
  int32_t Waiting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_;
  }

 private:
  mutable std::mutex lock_;  // a leaf, held inside lock() and unlock() only
  std::condition_variable turn_;
  uint64_t next_ = 0;     // the ticket the next taker draws
  uint64_t serving_ = 0;  // the ticket whose holder has the lock, or takes it next
  int32_t waiting_ = 0;
};
