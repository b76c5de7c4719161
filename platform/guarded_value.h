// A value that one thread writes whole and others read: strings and records
// shared between a device's transport thread and the thread that drives it.
// Every access takes the value's own mutex (a leaf lock: nothing else is
// taken while it is held) and reads hand out copies.
#pragma once

#include <mutex>
#include <utility>

template <class T>
class TGuardedValue {
 public:
  TGuardedValue() = default;
  explicit TGuardedValue(T value) : value_(std::move(value)) {}
  TGuardedValue(const TGuardedValue&) = delete;
  TGuardedValue& operator=(const TGuardedValue&) = delete;

  T Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void Set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  TGuardedValue& operator=(T value) {
    Set(std::move(value));
    return *this;
  }
  operator T() const { return Get(); }

  // Runs fn(T&) under the lock, for read-modify-write steps.
  template <class F>
  auto Update(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};
