/*
 * Runs Execute() on a pthread and reports its end through lock_ and finished_cv_. Start() creates
 * the thread while holding lock_, and Run() takes that lock first, so Execute() begins only once
 * handle_ and started_ are set. Run() then publishes the text of an escaped exception together
 * with finished_, which WaitFor() awaits before joining a thread that is not detached.
 */
#include "qz_thread.h"

#include <cerrno>
#include <system_error>

#include "hooked_wait.h"
#include "qz_exception.h"

TThread::TThread(size_t stack_size) : stack_size_(stack_size) {}

TThread::~TThread() {
  if (!started_.load()) return;
  Terminate();
  std::unique_lock<std::mutex> guard(lock_);
  if (joined_ || detached_) return;
  if (pthread_equal(handle_, pthread_self())) {
    // The last owner released the thread from inside its own Execute().
    pthread_detach(handle_);
    detached_ = true;
    return;
  }
  guard.unlock();
  WaitFor();
}

void TThread::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (started_.load()) return;
  if (free_on_terminate_) self_ = shared_from_this();  // throws bad_weak_ptr without an owner
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size_ > 0) pthread_attr_setstacksize(&attr, stack_size_);
  if (free_on_terminate_) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = pthread_create(&handle_, &attr, &TThread::Entry, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Otherwise a failed free-on-terminate start would leave the object owning itself, and it
    // would never be freed.
    self_.reset();
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  detached_ = free_on_terminate_;
  started_.store(true);
}

void* TThread::Entry(void* arg) {
  static_cast<TThread*>(arg)->Run();
  return nullptr;
}

void TThread::Run() noexcept {
  std::shared_ptr<TThread> keep;
  {
    // Start() returns only after the handle is stored; taking the lock here
    // orders this thread after it.
    std::lock_guard<std::mutex> guard(lock_);
    // Emptying self_ ends the object's ownership of itself; keep stays null for a thread that is
    // not free-on-terminate.
    keep = std::move(self_);
  }
  std::string fatal;
  try {
    Execute();
  } catch (const std::exception& e) {
    fatal = ExceptionClassName(e) + ": " + e.what();
  } catch (...) {
    fatal = "unknown exception";
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Stored before finished_, so a caller that sees Finished() true gets the final text.
    fatal_exception_ = std::move(fatal);
    finished_.store(true);
    finished_cv_.notify_all();
  }
  // Last touch of the object: for a free-on-terminate thread this may free it.
  keep.reset();
}

void TThread::WaitFor() {
  std::unique_lock<std::mutex> guard(lock_);
  if (!started_.load()) return;
  if (pthread_equal(handle_, pthread_self())) return;
  WaitCondition(guard, finished_cv_, kWaitForever, [this] { return finished_.load(); });
  if (!joined_ && !detached_) {
    // Claimed before the unlock: of two concurrent waiters only the first joins, since joining a
    // pthread twice is undefined.
    joined_ = true;
    const pthread_t handle = handle_;
    guard.unlock();
    pthread_join(handle, nullptr);
  }
}

std::string TThread::FatalException() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fatal_exception_;
}

bool TThread::IsCurrentThread() const noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return started_.load() && pthread_equal(handle_, pthread_self());
}
