// Hands work from any thread to the main thread and lets the caller wait
// until it is done: an explicit queue with a completion per entry, drained by
// the main thread's event loop in order of arrival. Shutdown releases every
// waiting caller with its entry not run, and every later call returns at once,
// so no worker blocks once the window is gone or its event loop has stopped.
// A worker wakes the main thread through an eventfd its event loop watches;
// nothing of the caller passes through Qt's own event queue.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class TMainThreadHandOver : public QObject {
 public:
  explicit TMainThreadHandOver(QObject* parent = nullptr);
  ~TMainThreadHandOver() override;

  // Runs `work` on the main thread and returns true when it has run. On the
  // main thread it runs at once (after entries queued before it, unless the
  // queue is being drained already, as by a modal box of an entry). Returns
  // false when the hand-over was shut down before `work` ran.
  bool Run(std::function<void()> work);

  // Releases every waiting caller unrun and returns when they have left;
  // later calls run nothing. `work` must own what it uses: a released caller
  // may return while its work still runs (from inside a modal box).
  void Shutdown();
  bool IsShutDown() const;
  // Entries waiting for the main thread.
  size_t PendingCount() const;

 private:
  struct TEntry {
    std::function<void()> Work;
    bool Finished = false;  // guarded by lock_
    bool Ran = false;       // guarded by lock_
  };

  // Main thread: runs the queued entries one by one.
  void Drain();
  // Any thread: makes the main thread's event loop call Drain.
  void Wake();

  int wake_fd_ = -1;                 // eventfd; -1: woken by a queued call instead
  QSocketNotifier* wake_ = nullptr;  // watches wake_fd_ on the main thread

  mutable std::mutex lock_;  // guards queue_, shutdown_, waiters_ and the entries' flags
  std::condition_variable finished_;
  std::deque<std::shared_ptr<TEntry>> queue_;
  bool shutdown_ = false;
  int waiters_ = 0;        // callers inside Run on other threads
  bool draining_ = false;  // main thread only
};
