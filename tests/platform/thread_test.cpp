/*
 * Tests the life cycle of TThread through small subclasses: creation in a suspended state, start,
 * termination, waiting, exceptions in the body and self-release. Bodies either loop until
 * terminated, throw, or block on a Gate that the test opens. Progress is passed back through
 * atomics, which the tests poll with a time limit.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "qz_thread.h"

namespace {

using namespace std::chrono_literals;

// A gate the test opens to let a thread body go on.
class Gate {
 public:
  // The gate stays open for good, so a thread that reaches Wait after Open passes straight
  // through.
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    cv_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

class LoopThread : public TThread {
 public:
  explicit LoopThread(size_t stack = 0) : TThread(stack) {}
  // The thread must be joined here, since Execute uses passes and stack_seen, and these members
  // are gone by the time the base destructor runs.
  ~LoopThread() override { TerminateAndWait(); }
  std::atomic<int> passes{0};
  std::atomic<size_t> stack_seen{0};

 protected:
  void Execute() override {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread itself. The attribute object is filled only on
    // success, so it is destroyed only in this branch, and stack_seen otherwise stays 0.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      stack_seen = size;
      pthread_attr_destroy(&attr);
    }
    while (!Terminated()) {
      ++passes;
      std::this_thread::sleep_for(1ms);
    }
  }
};

// Polls about once a millisecond and returns false once the limit has passed, so a thread that
// hangs fails the test instead of blocking it.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Thread, StaysSuspendedUntilStart) {
  LoopThread t;
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(t.Suspended());
  EXPECT_EQ(t.passes.load(), 0);
  t.WaitFor();  // never started: returns at once
  t.Start();
  EXPECT_FALSE(t.Suspended());
  EXPECT_TRUE(WaitUntil([&] { return t.passes.load() > 0; }));
  t.TerminateAndWait();
  EXPECT_TRUE(t.Terminated());
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.FatalException(), "");
}

TEST(Thread, RunsOnTheRequestedStack) {
  LoopThread t(kWorkerThreadStackSize);
  t.Start();
  ASSERT_TRUE(WaitUntil([&] { return t.stack_seen.load() != 0; }));
  // The system may provide more stack than requested, so only the lower bound is checked.
  EXPECT_GE(t.stack_seen.load(), kWorkerThreadStackSize);
}

TEST(Thread, DestroyingAnOwnedRunningThreadTerminatesAndJoinsIt) {
  auto t = std::make_unique<LoopThread>();
  t->Start();
  ASSERT_TRUE(WaitUntil([&] { return t->passes.load() > 0; }));
  t.reset();  // must not return while Execute still runs
}

class ThrowingThread : public TThread {
 protected:
  void Execute() override { throw std::runtime_error("body failed"); }
};

TEST(Thread, AnExceptionEndsTheThreadAndIsKept) {
  ThrowingThread t;
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_NE(t.FatalException().find("body failed"), std::string::npos);
}

class SelfFreeingThread : public TThread {
 public:
  SelfFreeingThread(Gate& gate, std::atomic<bool>& destroyed) : gate_(gate), destroyed_(destroyed) {
    // Start then needs a shared_ptr that already owns the object, so instances that are to run
    // must come from make_shared.
    SetFreeOnTerminate(true);
  }
  // Sets a flag that lives outside the object, so a test can still read it after the destruction.
  // The flag and the gate must therefore outlive the thread.
  ~SelfFreeingThread() override { destroyed_ = true; }
  std::atomic<int> value{0};

 protected:
  void Execute() override {
    gate_.Wait();
    // Touches its own members after every outside handle was dropped.
    for (int i = 0; i < 1000; ++i) ++value;
  }

 private:
  Gate& gate_;
  std::atomic<bool>& destroyed_;
};

TEST(Thread, FreeOnTerminateKeepsItselfAliveWhileItRuns) {
  Gate gate;
  std::atomic<bool> destroyed{false};
  std::weak_ptr<SelfFreeingThread> watch;
  {
    auto t = std::make_shared<SelfFreeingThread>(gate, destroyed);
    watch = t;
    // The end of this block drops the only outside handle while the body is still held at the
    // gate.
    t->Start();
  }
  EXPECT_FALSE(destroyed.load());  // the running thread holds it
  EXPECT_FALSE(watch.expired());
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }));
}

TEST(Thread, FreeOnTerminateWaitForFromAHandleHolder) {
  Gate gate;
  std::atomic<bool> destroyed{false};
  auto t = std::make_shared<SelfFreeingThread>(gate, destroyed);
  t->Start();
  gate.Open();
  // WaitFor returns only after the body is done, so all 1000 increments are visible.
  t->WaitFor();
  EXPECT_EQ(t->value.load(), 1000);
  EXPECT_FALSE(destroyed.load());  // the handle still holds it
  t.reset();
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }));
}

TEST(Thread, FreeOnTerminateNeedsASharedOwner) {
  Gate gate;
  std::atomic<bool> destroyed{false};
  SelfFreeingThread t(gate, destroyed);
  // No shared_ptr owns this stack object, so Start throws and the body never runs, which is why
  // the gate can stay shut.
  EXPECT_THROW(t.Start(), std::bad_weak_ptr);
  EXPECT_TRUE(t.Suspended());
}

}  // namespace
