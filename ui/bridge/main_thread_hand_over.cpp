#include "main_thread_hand_over.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "splash_form.h"

TMainThreadHandOver::TMainThreadHandOver(QObject* parent) : QObject(parent) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return;
  wake_ = new QSocketNotifier(wake_fd_, QSocketNotifier::Read, this);
  connect(wake_, &QSocketNotifier::activated, this, [this] {
    uint64_t count;
    // One read takes every wake-up since the last; the queue tells the rest.
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    Drain();
  });
}

TMainThreadHandOver::~TMainThreadHandOver() {
  Shutdown();
  delete wake_;
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TMainThreadHandOver::Wake() {
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) == sizeof one) return;
  }
  QMetaObject::invokeMethod(
      this, [this] { Drain(); }, Qt::QueuedConnection);
}

bool TMainThreadHandOver::Run(std::function<void()> work) {
  if (IsMainThread()) {
    if (IsShutDown()) return false;
    if (!draining_) Drain();
    work();
    return true;
  }
  auto entry = std::make_shared<TEntry>();
  entry->Work = std::move(work);
  std::unique_lock<std::mutex> guard(lock_);
  if (shutdown_) return false;
  queue_.push_back(entry);
  ++waiters_;
  guard.unlock();
  // A wake-up that finds the queue empty (another one drained it) does nothing.
  Wake();
  guard.lock();
  finished_.wait(guard, [&] { return entry->Finished; });
  const bool ran = entry->Ran;
  // Shutdown waits for the last caller to leave before the object may go.
  if (--waiters_ == 0) finished_.notify_all();
  return ran;
}

void TMainThreadHandOver::Drain() {
  // An entry that opens a modal box runs a nested event loop, which may call
  // Drain again; the outer pass goes on with the queue when the box closes,
  // so the entries keep their order.
  if (draining_) return;
  draining_ = true;
  for (;;) {
    std::shared_ptr<TEntry> entry;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (shutdown_ || queue_.empty()) break;
      entry = queue_.front();
    }
    try {
      entry->Work();
    } catch (...) {
      // The work is a slot body of its own; nothing may stop the queue.
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Shutdown may have released the entry while it ran (from a nested loop).
      if (!entry->Finished) {
        entry->Ran = true;
        entry->Finished = true;
        queue_.pop_front();
      }
    }
    finished_.notify_all();
  }
  draining_ = false;
}

void TMainThreadHandOver::Shutdown() {
  std::unique_lock<std::mutex> guard(lock_);
  shutdown_ = true;
  for (auto& entry : queue_) entry->Finished = true;
  queue_.clear();
  finished_.notify_all();
  // The released callers need nothing of the main thread to leave.
  finished_.wait(guard, [&] { return waiters_ == 0; });
}

bool TMainThreadHandOver::IsShutDown() const {
  std::lock_guard<std::mutex> guard(lock_);
  return shutdown_;
}

size_t TMainThreadHandOver::PendingCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}
