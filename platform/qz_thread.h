// The project's thread class over pthreads: created suspended, started by
// Start(), stopped cooperatively through Terminate()/Terminated(), with a
// virtual Execute() and an optional free-on-terminate mode.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

// The stack of the worker threads that run device protocols (USB CDC thread,
// one-shot TCP thread, uploader worker).
constexpr size_t kWorkerThreadStackSize = 4194304;

class TThread : public std::enable_shared_from_this<TThread> {
 public:
  // stack_size 0 keeps the system default. The OS thread does not exist until
  // Start(): a class that is "created running" calls Start() as the last step
  // of its own (final) constructor, so Execute() never sees a half-built object.
  explicit TThread(size_t stack_size = 0);
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  // Terminates and joins a thread that still runs (never itself). A derived
  // class whose Execute() uses its own members must call TerminateAndWait()
  // in its own destructor: by the time this one runs they are gone.
  virtual ~TThread();

  // Begins Execute() on a new thread; does nothing when already started.
  // With FreeOnTerminate the object must be owned by a std::shared_ptr: the
  // running thread then holds one itself, so it is freed only when it has
  // returned and no one else holds it. Raises std::system_error when the OS
  // thread cannot be created.
  void Start();

  void Terminate() noexcept { terminated_.store(true); }
  bool Terminated() const noexcept { return terminated_.load(); }
  bool Suspended() const noexcept { return !started_.load(); }
  // Execute() has returned.
  bool Finished() const noexcept { return finished_.load(); }

  // Blocks until Execute() has returned; returns at once for a thread that was
  // never started or when called from the thread itself.
  void WaitFor();
  void TerminateAndWait() {
    Terminate();
    WaitFor();
  }

  // Set before Start(); has no effect afterwards.
  void SetFreeOnTerminate(bool value) noexcept { free_on_terminate_ = value; }
  bool FreeOnTerminate() const noexcept { return free_on_terminate_; }

  // Class name and message of an exception that escaped Execute(), empty when
  // none did. Valid once Finished() is true.
  std::string FatalException() const;

  bool IsCurrentThread() const noexcept;

 protected:
  virtual void Execute() = 0;

 private:
  static void* Entry(void* arg);
  void Run() noexcept;

  const size_t stack_size_;
  bool free_on_terminate_ = false;  // written before Start() only
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};

  // Guards joined_, detached_, handle_ after Start, fatal_exception_ and the
  // finished notification.
  mutable std::mutex lock_;
  std::condition_variable finished_cv_;
  pthread_t handle_{};
  bool joined_ = false;
  bool detached_ = false;
  std::string fatal_exception_;
  // Keeps a free-on-terminate thread alive while it runs; moved into the
  // thread's own stack frame at once.
  std::shared_ptr<TThread> self_;
};
