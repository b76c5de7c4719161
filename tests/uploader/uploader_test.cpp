/*
 * Runs the uploader against a scripted window, a manual clock and a captured log, and checks its
 * worker threads, cancel requests, progress rows, USB return wait and refusals to start. The
 * fixture builds a fresh uploader per test. Tests start bodies through CreateWorker or
 * StartOperation, then poll ThreadRunning, which both reports workers and frees a finished one, so
 * polling is itself part of the behaviour under test. Gates, latches and promises stop a body at a
 * known point, so the checks made in between don't depend on thread scheduling. Order is often
 * proved by searching the log onward from an earlier hit.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fpga_files.h"
#include "manual_clock.h"
#include "qz_exception.h"
#include "scripted_window.h"
#include "uploader.h"
#include "uploader_test_log.h"

namespace {

// The one pair the fixture's device filter accepts. Hotplug calls with another pair must leave the
// wait state alone.
constexpr uint16_t kEspVid = 0x303A;
constexpr uint16_t kEspPid = 0x1001;

// A moment one thread waits for and another opens, once for good.
class TLatch {
 public:
  // The flag changes under the lock, so a waiter can't test it, miss the change and then sleep
  // through the notification. A second Open changes nothing, which TOpenAll relies on when it
  // opens latches that may be open already.
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate handles spurious wakeups and also an Open that came before the Wait, in which
    // case this returns without blocking.
    opened_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A worker body that runs until the test releases it.
struct TGate {
  // A promise can be set once, so a gate serves one body for one run; a second set_value would
  // throw.
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay declared after release, because members are initialised in declaration order and
  // this one takes its future from it. A shared future can be copied into the body, which a plain
  // future could not.
  std::shared_future<void> released = release.get_future().share();
};

// Fixture that owns one uploader and the objects it is wired to. SetUp connects window, password
// and device filter before a test can start a worker; TearDown drains the workers before the
// uploader goes.
class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    up_ = std::make_unique<TQZ_Uploader>(log_.Id());
    up_->SetWindow(&window_);
    up_->SetPassword(kTestPassword);
    up_->SetEspDeviceFilter(
        [](uint16_t vid, uint16_t pid) { return vid == kEspVid && pid == kEspPid; });
    // Small steps let a test catch a wait at an early position such as 2 or 3, and let a wait of 5
    // end at exactly 5.
    up_->SetWaitEventPassMs(1);
  }
  // Each poll can free a finished worker, so the loop drains as well as waits. It is bounded: a
  // body still running after 1000 polls is left to the uploader's destructor, which cancels and
  // joins. up_ is null here when a test has destroyed the uploader itself.
  void TearDown() override {
    // The window's rule: no uploader is destroyed while a worker exists.
    for (int i = 0; i < 1000 && up_ && up_->ThreadRunning(); ++i) std::this_thread::yield();
    up_.reset();
  }

  // Starts a worker of upp whose body waits for the gate.
  void StartGated(TUp_ProcessorType upp, TGate& gate, TUp_Result result = up_NoError) {
    // The body keeps its own handle of the release: the gate may go first.
    ASSERT_TRUE(up_->CreateWorker(
        upp, false,
        [entered = &gate.entered, released = gate.released, result](TUp_ProcessorType, bool) {
          entered->set_value();
          // From here on the body uses its own copy of the future. If a test returns early and
          // destroys the gate unset, the broken promise makes the future ready and wait returns
          // without throwing, so the body still ends.
          released.wait();
          return result;
        }));
    // Returns once the body has been entered, so callers can rely on a worker that exists and
    // stays unfinished until they set release.
    gate.entered.get_future().wait();
  }
  // Waits (bounded) until no worker body runs any more, without freeing one.
  void WaitForBodiesToEnd(const std::function<bool()>& done) {
    // The predicate should look at the workers without calling ThreadRunning, which would free one
    // and change what the test is about to check.
    for (int i = 0; i < 100000 && !done(); ++i) std::this_thread::yield();
    ASSERT_TRUE(done());
  }

  // Clock, log and window are declared before the uploader. Members are destroyed in reverse
  // order, so they would outlive it even without the reset in TearDown.
  ScopedManualClock clock_;
  TUploaderTestLog log_;
  TScriptedWindow window_;
  std::unique_ptr<TQZ_Uploader> up_;
};

TEST_F(UploaderTest, CreatedCleared) {
  EXPECT_FALSE(up_->ThreadRunning());
  EXPECT_EQ(up_->GetWaitState(), waitNotSet);
  // A new uploader holds -1, not 0, in number fields that have not been set.
  EXPECT_EQ(up_->DeviceInfo(upp_USB).UserCount, -1);
  EXPECT_EQ(up_->DeviceInfo(upp_LAN).Flash.SerialNumber, -1);
  EXPECT_FALSE(up_->GetCancel());
  for (const auto& p : up_->GetProgress()) EXPECT_TRUE(ProgressEqual(p, TUp_Progress()));
  EXPECT_EQ(up_->Name(), "TQZ_Uploader");
}

TEST_F(UploaderTest, MessagesReachTheWindowUnlessEmpty) {
  up_->DoMessage("", mk_Error);
  up_->DoMessage("hello", mk_Hint);
  const auto messages = window_.Messages();
  // The empty text is dropped although its kind is mk_Error, so one message remains. ASSERT is
  // needed because the next lines index element 0.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Text, "hello");
  EXPECT_EQ(messages[0].Kind, mk_Hint);
  up_->SetWindow(nullptr);
  up_->DoMessage("lost", mk_Info);  // no window: nothing, no crash
  EXPECT_EQ(window_.Messages().size(), 1u);
}

TEST_F(UploaderTest, WorkerRunsTheBodyOnAFourMebibyteStack) {
  // The starting values 0, -1 and false all differ from the expected ones, so a body that never
  // ran would fail the checks.
  std::atomic<size_t> stack{0};
  std::atomic<int> seen_upp{-1};
  std::atomic<bool> seen_blowed{false};
  ASSERT_TRUE(up_->CreateWorker(upp_LAN, true, [&](TUp_ProcessorType upp, bool blowed) {
    pthread_attr_t attr;
    size_t size = 0;
    // Asks for the attributes of the running thread, which is why the body measures its own stack.
    // If the call fails, size stays 0 and the stack check fails. A filled attr must be destroyed
    // again.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    stack = size;
    seen_upp = upp;
    seen_blowed = blowed;
    return up_Canceled;
  }));
  while (up_->ThreadRunning()) std::this_thread::yield();
  // 4 * 1024 * 1024 = 4194304. This is a lower bound, since the platform may provide more than was
  // asked for.
  EXPECT_GE(stack.load(), 4194304u);
  EXPECT_EQ(seen_upp.load(), upp_LAN);
  EXPECT_TRUE(seen_blowed.load());
  // Read after the last poll: the Destroy line is among those expected, and the worker is freed by
  // ThreadRunning.
  const std::string log = log_.Text();
  EXPECT_NE(log.find("TUp_Thread.Create: upp=LAN, blowed=True"), std::string::npos);
  EXPECT_NE(log.find("TUp_Thread.Execute START LAN"), std::string::npos);
  EXPECT_NE(log.find("TUp_Thread.Execute LAN, Result=Canceled by user"), std::string::npos);
  EXPECT_NE(log.find("TUp_Thread.Execute END LAN"), std::string::npos);
  EXPECT_NE(log.find("TUp_Thread.Destroy: upp=LAN, blowed=True"), std::string::npos);
}

TEST_F(UploaderTest, ThreadRunningFreesOneFinishedWorkerPerPollLanFirst) {
  TGate usb, lan;
  StartGated(upp_USB, usb);
  StartGated(upp_LAN, lan);
  EXPECT_TRUE(up_->ThreadRunning());  // both still run: nothing freed
  // USB ends first on purpose. ThreadRunning looks at LAN first, so the finished USB worker has to
  // stay while LAN runs.
  usb.release.set_value();
  // A running LAN worker hides the finished USB worker.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(up_->ThreadRunning());
  lan.release.set_value();
  int polls = 0;
  while (up_->ThreadRunning()) ++polls;
  std::string log = log_.Text();
  const size_t net = log.find(".GetThreadRunning: Free NetThread");
  // Searching onward from the NetThread hit proves the order; a search from the beginning would
  // also accept USB freed first.
  const size_t usb_freed = FindFrom(log, ".GetThreadRunning: Free UsbThread", net);
  ASSERT_NE(net, std::string::npos);
  EXPECT_NE(usb_freed, std::string::npos);
  EXPECT_NE(FindFrom(log, ".GetThreadRunning: no threads -> False", usb_freed), std::string::npos);
  // Counts the polls that answered true. The poll that frees LAN and the one that frees USB both
  // still answer true, which gives at least 2; polls made while LAN is still ending add to that.
  EXPECT_GE(polls, 2);
}

TEST_F(UploaderTest, BothFinishedTrueTrueFalse) {
  TGate usb, lan;
  StartGated(upp_USB, usb);
  StartGated(upp_LAN, lan);
  usb.release.set_value();
  lan.release.set_value();
  // WorkerFinished looks without freeing. Waiting with ThreadRunning would use up the first of the
  // three answers checked below.
  WaitForBodiesToEnd([&] { return up_->WorkerFinished(upp_USB) && up_->WorkerFinished(upp_LAN); });
  EXPECT_TRUE(up_->ThreadRunning());  // frees LAN
  EXPECT_FALSE(up_->WorkerExists(upp_LAN));
  EXPECT_TRUE(up_->WorkerExists(upp_USB));
  EXPECT_TRUE(up_->ThreadRunning());  // frees USB
  EXPECT_FALSE(up_->WorkerExists(upp_USB));
  EXPECT_FALSE(up_->ThreadRunning());
}

// An exception that left a thread function would terminate the process. The worker has to catch
// it, log its class and message, and still reach its normal END line.
TEST_F(UploaderTest, AnExceptionInTheBodyEndsTheWorkerNormally) {
  ASSERT_TRUE(up_->CreateWorker(upp_USB, false, [](TUp_ProcessorType, bool) -> TUp_Result {
    throw EConvertError("bad number");
  }));
  while (up_->ThreadRunning()) std::this_thread::yield();
  const std::string log = log_.Text();
  EXPECT_NE(log.find("EConvertError"), std::string::npos);
  EXPECT_NE(log.find("bad number"), std::string::npos);
  EXPECT_NE(log.find("TUp_Thread.Execute END USB"), std::string::npos);
}

TEST_F(UploaderTest, CancelWithoutWorkersStaysUntilCleared) {
  // With no worker at all, the request flags both processors as well as the union that GetCancel
  // reports. With workers present it flags just the processors that have one.
  up_->SetCancelUpdate();
  EXPECT_TRUE(up_->GetCancel());
  EXPECT_TRUE(up_->CancelRequested(upp_USB));
  EXPECT_TRUE(up_->CancelRequested(upp_LAN));
  up_->ClearCancel();
  EXPECT_FALSE(up_->GetCancel() || up_->CancelRequested(upp_USB) || up_->CancelRequested(upp_LAN));
  // A loop that reports the cancel calls UpdateCancelFlag: with no worker it
  // clears everything.
  up_->SetCancelUpdate();
  up_->UpdateCancelFlag();
  EXPECT_FALSE(up_->GetCancel() || up_->CancelRequested(upp_USB) || up_->CancelRequested(upp_LAN));
  EXPECT_NE(log_.Text().find("TQZ_Uploader.SetCancelUpdate"), std::string::npos);
}

// USB stays gated while the loop polls, so those polls can free nothing but LAN. The union may
// drop only when USB, the last worker, has been freed as well.
TEST_F(UploaderTest, CancelStaysInForceUntilBothWorkersAreGone) {
  TGate usb, lan;
  StartGated(upp_USB, usb);
  StartGated(upp_LAN, lan);
  up_->SetCancelUpdate();
  up_->UpdateCancelFlag();  // both workers exist: nothing cleared
  EXPECT_TRUE(up_->GetCancel());
  lan.release.set_value();
  while (up_->WorkerExists(upp_LAN)) up_->ThreadRunning();  // frees LAN, then updates
  EXPECT_TRUE(up_->GetCancel());                            // still the USB worker's request
  EXPECT_TRUE(up_->CancelRequested(upp_USB));
  usb.release.set_value();
  while (up_->ThreadRunning()) {
  }
  EXPECT_FALSE(up_->GetCancel());
}

// A cancel flags only the processors that have a worker: a request left on
// the other would outlive the operation and stop the worker's reset.
TEST_F(UploaderTest, ACancelFlagsOnlyTheProcessorsWithAWorker) {
  TGate usb;
  StartGated(upp_USB, usb);
  up_->SetCancelUpdate();
  EXPECT_TRUE(up_->CancelRequested(upp_USB));
  EXPECT_TRUE(up_->GetCancel());
  // Takes back the USB request alone. LAN never had one, because it has no worker, so the union
  // falls to false too.
  up_->ClearCancelForReset(upp_USB);  // the worker's reset follows
  EXPECT_FALSE(up_->CancelRequested(upp_USB));
  EXPECT_FALSE(up_->GetCancel());  // nothing of the request stays behind
  usb.release.set_value();
}

// The two scopes overlap and USB leaves first. A plain on/off flag would be switched off by that
// exit while LAN is still inside; the refusal must last until the last scope is gone.
TEST_F(UploaderTest, UninterruptibleRefusalHoldsWhileEitherWorkerIsInside) {
  std::promise<void> usb_inside, lan_inside, usb_leave, lan_leave, usb_left;
  auto usb_go = usb_leave.get_future().share();
  auto lan_go = lan_leave.get_future().share();
  ASSERT_TRUE(up_->CreateWorker(upp_USB, false, [&](TUp_ProcessorType, bool) {
    {
      TQZ_Uploader::TUninterruptibleScope scope(*up_);
      usb_inside.set_value();
      usb_go.wait();
    }
    // Set after the inner block, so the test learns that the scope's destructor has run although
    // the worker itself still exists.
    usb_left.set_value();
    return up_NoError;
  }));
  ASSERT_TRUE(up_->CreateWorker(upp_LAN, false, [&](TUp_ProcessorType, bool) {
    TQZ_Uploader::TUninterruptibleScope scope(*up_);
    lan_inside.set_value();
    lan_go.wait();
    return up_NoError;
  }));
  usb_inside.get_future().wait();
  lan_inside.get_future().wait();

  up_->SetCancelUpdate();
  EXPECT_FALSE(up_->GetCancel());
  usb_leave.set_value();
  usb_left.get_future().wait();
  up_->SetCancelUpdate();  // the LAN worker is still inside
  EXPECT_FALSE(up_->GetCancel() || up_->CancelRequested(upp_USB) || up_->CancelRequested(upp_LAN));
  // The LAN scope lasts until its body returns, and no promise reports that moment, so the test
  // polls Uninterruptible before it asks again.
  lan_leave.set_value();
  while (up_->Uninterruptible()) std::this_thread::yield();
  up_->SetCancelUpdate();  // a moment later: accepted
  EXPECT_TRUE(up_->GetCancel());

  int notes = 0;
  for (const auto& m : window_.Messages())
    if (m.Text == "Running operation cannot be interrupted") {
      EXPECT_EQ(m.Kind, mk_Note);
      ++notes;
    }
  // Three cancels were requested: two were refused with a note each, and the third was accepted
  // without one.
  EXPECT_EQ(notes, 2);
  // The bodies hold references to the promises and futures above, so both workers must be gone
  // before the test returns.
  while (up_->ThreadRunning()) {
  }
  EXPECT_NE(log_.Text().find("TQZ_Uploader.SetCancelUpdate -> ignore"), std::string::npos);
}

TEST_F(UploaderTest, ProgressClearing) {
  // Position carries the row number, so a row can still be recognised after it has been saved
  // elsewhere.
  for (int row = 0; row < kProgressRows; ++row) up_->SetProgressRow(row, {ps_Done, row, 100});
  up_->ClearOperationProgress();
  for (int row = 0; row < kProgressRows; ++row) {
    // The operation clears rows 3 to 6 and everything from 10 up. Rows 0 to 2 and 7 to 9 keep
    // their content.
    const bool cleared = (row >= 3 && row <= 6) || row >= 10;
    EXPECT_EQ(up_->GetProgressRow(row).State, cleared ? ps_None : ps_Done) << row;
  }
  up_->ClearUsbProgress();
  auto p = up_->GetProgress();
  // Row 1 survived the first clearing. ClearUsbProgress has to save it before wiping rows 0 to 6,
  // so its {ps_Done, 1, 100} turns up in the saved row.
  EXPECT_TRUE(ProgressEqual(p[kSavedUsbConfigRow], TUp_Progress{ps_Done, 1, 100}));
  for (int row = 0; row < 7; ++row) EXPECT_TRUE(ProgressEqual(p[row], TUp_Progress())) << row;
  EXPECT_EQ(p[8].State, ps_Done);
  up_->ClearLanProgress();
  p = up_->GetProgress();
  // Row 8 is the LAN counterpart of row 1 (7 + 1). It is saved in the same way before rows 7 to 13
  // are wiped.
  EXPECT_TRUE(ProgressEqual(p[kSavedLanConfigRow], TUp_Progress{ps_Done, 8, 100}));
  for (int row = 7; row < 14; ++row) EXPECT_TRUE(ProgressEqual(p[row], TUp_Progress())) << row;
}

TEST_F(UploaderTest, WaitEventSignalled) {
  up_->GetWaitEvent().SetEvent();
  EXPECT_TRUE(up_->WaitEvent(600));
  const TUp_Progress row = up_->GetProgressRow(6);
  EXPECT_EQ(row.State, ps_Done);
  EXPECT_EQ(row.Max, 600);
  // The event was set beforehand, so no time passed and the log says ms=0. Success still moves the
  // position to the maximum.
  EXPECT_EQ(row.Position, 600);
  // Manual reset: the event stays set until the next wait is prepared.
  EXPECT_TRUE(up_->WaitEvent(5));
  up_->GetWaitEvent().ResetEvent();
  EXPECT_FALSE(up_->WaitEvent(2));
  EXPECT_NE(log_.Text().find("WaitEvent: signaled, ms=0"), std::string::npos);
}

TEST_F(UploaderTest, WaitEventTimesOut) {
  EXPECT_FALSE(up_->WaitEvent(5));
  const TUp_Progress row = up_->GetProgressRow(6);
  EXPECT_EQ(row.State, ps_Failed);
  // Nothing signals the event, so the whole wait is used up, 5 of 5, and the row ends as failed.
  EXPECT_EQ(row.Position, 5);
  EXPECT_NE(log_.Text().find("ERROR: WaitEvent: Timeout"), std::string::npos);
}

TEST_F(UploaderTest, WaitEventCancelled) {
  // Waits for position 3 so that the cancel arrives in the middle of a running wait, not before it
  // has begun.
  std::thread canceller([&] {
    while (up_->GetProgressRow(6).Position < 3) std::this_thread::yield();
    up_->SetCancelUpdate();
  });
  // The long time is just an upper limit. Reaching it would mean the cancel went unnoticed, which
  // the position check below would show.
  EXPECT_FALSE(up_->WaitEvent(1000000));  // ends at once on the cancel
  canceller.join();
  EXPECT_EQ(up_->GetProgressRow(6).State, ps_Failed);
  EXPECT_LT(up_->GetProgressRow(6).Position, 1000000);
}

TEST_F(UploaderTest, WaitEventEndsOnDetachThenAttachFromTheHotplugThread) {
  // The wait must pass through waitDetachAttach (1), waitDetachedAttach (2) and waitAttached (3)
  // in that order. The early attach arrives in state 1, so it is logged as an error and changes
  // nothing.
  up_->SetWaitState(waitDetachAttach);
  up_->SetUsbNameNeu("303A:1001 NEW");
  std::thread hotplug([&] {
    while (up_->GetProgressRow(6).Position < 2) std::this_thread::yield();
    TQZ_Uploader::USBAttached(up_.get(), kEspVid, kEspPid);  // no detach yet: unexpected
    TQZ_Uploader::USBDetached(up_.get(), 0x1234, 0x5678);    // not an ESP device: ignored
    TQZ_Uploader::USBDetached(up_.get(), kEspVid, kEspPid);
    while (up_->GetProgressRow(6).State != ps_Detached) std::this_thread::yield();
    // Sent after the row shows ps_Detached, so it completes the pair. It sets the event that ends
    // the WaitEvent call on the test's thread.
    TQZ_Uploader::USBAttached(up_.get(), kEspVid, kEspPid);
  });
  EXPECT_TRUE(up_->WaitEvent(1000000));
  hotplug.join();
  EXPECT_EQ(up_->GetWaitState(), waitAttached);
  EXPECT_EQ(up_->GetProgressRow(6).State, ps_Done);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("ERROR: TQZ_Uploader.USBAttached: unexpected waitState: 1"),
            std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.USBDetached: usb device detached"), std::string::npos);
  EXPECT_NE(log.find(std::string(50, '*')), std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.USBAttached FUsbNameNeu=303A:1001 NEW"), std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.USBAttached signal waitEvent"), std::string::npos);
}

TEST_F(UploaderTest, EachStartBeginsANewUsbReturnWait) {
  TUp_StartRequest request;
  request.Usb = true;
  request.Method = [](TUp_ProcessorType, bool, TUp_Run&) { return up_NoError; };
  ASSERT_EQ(up_->StartOperation(request), up_ThreadRunning);
  while (up_->ThreadRunning()) {
  }
  // The device of the ended run comes back late, after its wait gave up.
  up_->SetWaitState(waitDetachedAttach);
  // Nobody is waiting now, so the signal stays in the manual reset event. Left there, it would end
  // the next run's wait before its device had come back.
  TQZ_Uploader::USBAttached(up_.get(), kEspVid, kEspPid);
  ASSERT_EQ(up_->GetWaitState(), waitAttached);
  // A timeout of 0 reads the event without blocking, and a manual reset event is not used up by
  // being read.
  ASSERT_EQ(up_->GetWaitEvent().WaitFor(0), TQZ_Event::kSignaled);

  // The next run's wait knows nothing of it.
  ASSERT_EQ(up_->StartOperation(request), up_ThreadRunning);
  // StartOperation has reset both state and event by the time it returns, so the check needs no
  // wait for the worker.
  EXPECT_EQ(up_->GetWaitState(), waitNotSet);
  EXPECT_NE(up_->GetWaitEvent().WaitFor(0), TQZ_Event::kSignaled);
  while (up_->ThreadRunning()) {
  }
}

TEST_F(UploaderTest, HotplugHandlersInEveryWaitState) {
  struct Case {
    bool attach;
    TUp_WaitState before;
    TUp_WaitState after;
    TUp_ProgressState row;  // row 6 afterwards (it starts Running)
    bool signalled;
    const char* line;
  };
  // Two events in four wait states make eight cases. Just two change the state: a detach in
  // waitDetachAttach and an attach in waitDetachedAttach. Only the latter signals the event.
  const Case cases[] = {
      {false, waitNotSet, waitNotSet, ps_Running, false, "TQZ_Uploader.USBDetached"},
      {false, waitDetachAttach, waitDetachedAttach, ps_Detached, false,
       "TQZ_Uploader.USBDetached -> state waitDetachedAttach"},
      {false, waitDetachedAttach, waitDetachedAttach, ps_Running, false,
       "ERROR: TQZ_Uploader.USBDetached: unexpected detach of actual usb device, state=2"},
      {false, waitAttached, waitAttached, ps_Running, false,
       "ERROR: TQZ_Uploader.USBDetached: unexpected detach of actual usb device, state=3"},
      {true, waitNotSet, waitNotSet, ps_Running, false, "TQZ_Uploader.USBAttached FUsbNameNeu="},
      {true, waitDetachAttach, waitDetachAttach, ps_Running, false,
       "ERROR: TQZ_Uploader.USBAttached: unexpected waitState: 1"},
      {true, waitDetachedAttach, waitAttached, ps_Attached, true,
       "TQZ_Uploader.USBAttached -> state waitAttached"},
      {true, waitAttached, waitAttached, ps_Running, false,
       "ERROR: TQZ_Uploader.USBAttached: unexpected waitState: 3"},
  };
  for (const Case& c : cases) {
    // State, event and row are set afresh for each case, so no result depends on the case before
    // it.
    up_->GetWaitEvent().ResetEvent();
    up_->SetWaitState(c.before);
    up_->StartProgressRow(6, 10);
    // The foreign vendor goes first: the starting state must still be in place when the accepted
    // device's event follows.
    for (uint16_t vid : {uint16_t(0x1234), kEspVid}) {
      // The handler runs on a thread of its own, as a hotplug callback may. Joining it first makes
      // sure the checks see its finished result.
      std::thread hotplug([&] {
        (c.attach ? TQZ_Uploader::USBAttached : TQZ_Uploader::USBDetached)(up_.get(), vid, kEspPid);
      });
      hotplug.join();
      if (vid != kEspVid) {
        EXPECT_EQ(up_->GetWaitState(), c.before);  // ignored
      }
    }
    EXPECT_EQ(up_->GetWaitState(), c.after) << c.line;
    EXPECT_EQ(up_->GetProgressRow(6).State, c.row) << c.line;
    EXPECT_EQ(up_->GetWaitEvent().WaitFor(0) == TQZ_Event::kSignaled, c.signalled) << c.line;
  }
  TQZ_Uploader::USBAttached(nullptr, kEspVid, kEspPid);  // no uploader: nothing
  const std::string log = log_.Text();
  for (const Case& c : cases) EXPECT_NE(log.find(c.line), std::string::npos) << c.line;
}

TEST_F(UploaderTest, StarterPattern) {
  // Leftovers of an earlier operation: every row done and, on the next line, a cancel pending. The
  // start has to deal with both.
  for (int row = 0; row < kProgressRows; ++row) up_->SetProgressRow(row, {ps_Done, 1, 1});
  up_->SetCancelUpdate();
  TQZ_FlashVariables config;
  config.NickName = "dev";
  config.ChangeMask = cm_NickName;
  std::atomic<int> bodies{0};
  TUp_StartRequest request;
  request.LogText = ".DoConfig USB";
  request.Usb = true;
  request.Lan = true;
  request.StartNote = "Write configuration";
  request.Config = &config;
  request.Method = [&](TUp_ProcessorType, bool, TUp_Run&) {
    ++bodies;
    return up_NoError;
  };
  EXPECT_EQ(up_->StartOperation(request), up_ThreadRunning);
  EXPECT_FALSE(up_->GetCancel());  // cleared before the workers start
  EXPECT_EQ(up_->Config().NickName, "dev");
  EXPECT_EQ(up_->GetProgressRow(0).State, ps_Done);
  // Row 3 is an operation row and is cleared by the start, while row 0 lies outside that range and
  // keeps its state.
  EXPECT_EQ(up_->GetProgressRow(3).State, ps_None);
  while (up_->ThreadRunning()) {
  }
  // Usb and Lan were both requested, so the one Method runs once on each worker.
  EXPECT_EQ(bodies.load(), 2);
  EXPECT_TRUE(window_.HasMessage("Write configuration", mk_Info));

  request.Config = nullptr;
  request.Lan = false;
  EXPECT_EQ(up_->StartOperation(request), up_ThreadRunning);
  // A start without a configuration must not inherit the one from the previous start, so NickName
  // "dev" has to be gone as well.
  EXPECT_EQ(up_->Config().SerialNumber, -1);  // not set
  EXPECT_TRUE(up_->Config().NickName.empty());
  while (up_->ThreadRunning()) {
  }
  const std::string log = log_.Text();
  const size_t start = log.find("TQZ_Uploader.DoConfig USB");
  ASSERT_NE(start, std::string::npos);
  // Each search starts at the previous hit, which proves the order: the start text, the line of
  // stars, then the worker's creation.
  const size_t stars = FindFrom(log, std::string(61, '*'), start);
  EXPECT_NE(stars, std::string::npos);
  EXPECT_NE(FindFrom(log, "TUp_Thread.Create: upp=USB", stars), std::string::npos);
}

TEST_F(UploaderTest, StartOperationRefusesWhileAnyWorkerExists) {
  TGate usb;
  StartGated(upp_USB, usb);
  TUp_StartRequest request;
  request.LogText = ".DoFactoryPartition USB";
  request.Usb = true;
  request.StartNote = "note";
  request.Method = [](TUp_ProcessorType, bool, TUp_Run&) { return up_NoError; };
  EXPECT_EQ(up_->StartOperation(request), up_InvalidParameter);
  // Nor a start on the other processor.
  request.Usb = false;
  request.Lan = true;
  EXPECT_EQ(up_->StartOperation(request), up_InvalidParameter);
  // The refusal comes before the start note is shown, so the window hears nothing of an operation
  // that doesn't begin.
  EXPECT_FALSE(window_.HasMessage("note", mk_Info));
  EXPECT_FALSE(up_->WorkerExists(upp_LAN));
  EXPECT_FALSE(up_->CreateWorker(
      upp_USB, false, [](TUp_ProcessorType, bool) { return up_NoError; }));  // nor directly
  usb.release.set_value();
  while (up_->ThreadRunning()) {
  }
  EXPECT_NE(
      log_.Text().find("ERROR: TQZ_Uploader.StartOperation: refused, the USB worker still exists"),
      std::string::npos);
  // Once the worker is gone, the start goes ahead.
  EXPECT_EQ(up_->StartOperation(request), up_ThreadRunning);
  while (up_->ThreadRunning()) {
  }
}

// While any worker exists, every starter refuses, whatever the processor,
// and touches nothing of the running operation: neither its progress rows,
// nor its pending cancel, nor the worker of the other processor.
TEST_F(UploaderTest, EveryStarterRefusesWhileAnyWorkerExists) {
  const std::string file = ::testing::TempDir() + "qz_starter_refusal_W6_1.21.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(2048, '\x5A');
  }
  // Gives the update starters a firmware file they accept, so that a refusal can't be put down to
  // a missing file.
  ASSERT_EQ(up_->SetFWFileName(file, false), up_NoError);
  TQZ_FlashVariables config;
  config.NickName = "other";
  config.ChangeMask = cm_NickName;
  // The built-in FPGA image would suit the device.
  std::string resource_code;
  up_->GetResourceFpgaUserCode(resource_code);
  up_->FpgaInfo().FpgaType = 1;
  up_->FpgaInfo().UserCodeFpgaType = FpgaTypeFromUserCode(up_->ResourceFpgaUserCode());
  struct TStarter {
    std::string name;
    std::function<TUp_Result()> start;
  };
  const std::vector<TStarter> starters = {
      {"DoUpdate USB", [&] { return up_->DoUpdate(upp_USB); }},
      {"DoUpdate LAN", [&] { return up_->DoUpdate(upp_LAN); }},
      {"DoUpdateBoth", [&] { return up_->DoUpdateBoth(); }},
      {"DoUpdateStream", [&] { return up_->DoUpdateStream(); }},
      {"DoConfig USB", [&] { return up_->DoConfig(upp_USB, config); }},
      {"DoConfig LAN", [&] { return up_->DoConfig(upp_LAN, config); }},
      {"DoFactoryBoth", [&] { return up_->DoFactoryBoth(); }},
      {"DoFactoryPartition USB", [&] { return up_->DoFactoryPartition(upp_USB); }},
      {"DoFactoryPartition LAN", [&] { return up_->DoFactoryPartition(upp_LAN); }},
      {"DoFpga USB", [&] { return up_->DoFpga(upp_USB, file, true, true, true); }},
      {"DoFpga LAN", [&] { return up_->DoFpga(upp_LAN, file, true, true, true); }},
      {"DoFpgaStream USB", [&] { return up_->DoFpgaStream(upp_USB, 1, true, true, true); }},
      {"DoFpgaStream LAN", [&] { return up_->DoFpgaStream(upp_LAN, 1, true, true, true); }},
      // The check of other users that comes before every start.
      {"CheckConnectedUser", [&] { return up_->CheckConnectedUser(); }},
  };
  // Run once with each processor busy, so that starters for the busy one and for its idle partner
  // are both covered.
  for (TUp_ProcessorType running : {upp_USB, upp_LAN}) {
    const TUp_ProcessorType other = TQZ_Uploader::GetPartnerProcessor(running);
    TGate gate;
    StartGated(running, gate);
    const int row = ProgressRow(running, st_TransmitCode);
    up_->StartProgressRow(row, 1024);
    // A full row (1024 of 1024) and a pending cancel are what a start would normally wipe. A
    // starter that cleaned up before it checked for workers would be caught here.
    up_->AdvanceProgressRow(row, 1024);
    up_->SetCancelUpdate();
    const TUp_Progress before = up_->GetProgressRow(row);
    for (const TStarter& s : starters) {
      SCOPED_TRACE(ProcessorTypeToStr(running) + " running, " + s.name);
      EXPECT_EQ(s.start(), up_InvalidParameter);
      EXPECT_FALSE(up_->WorkerExists(other));
      EXPECT_TRUE(ProgressEqual(up_->GetProgressRow(row), before));
      EXPECT_TRUE(up_->CancelRequested(running));
    }
    gate.release.set_value();
    // Freeing the last worker also ends its cancel request, so the second round begins without
    // one.
    while (up_->ThreadRunning()) {
    }
  }
  // The user must not be asked anything for a start that is refused anyway, in any of the 2 * 14
  // attempts.
  EXPECT_EQ(window_.Questions().size(), 0u);
  std::remove(file.c_str());
}

TEST_F(UploaderTest, DestroyingWithARunningWorkerCancelsAndJoinsIt) {
  std::promise<void> entered;
  // The body needs a plain pointer. reset() replaces the stored pointer before it runs the
  // destructor, so up_ would already be null while the worker still asks for the cancel.
  TQZ_Uploader* up = up_.get();
  // The body's loop has no way out but a cancel, so reset can return only if the destructor raises
  // one and then waits for the worker.
  ASSERT_TRUE(up_->CreateWorker(upp_USB, false, [&entered, up](TUp_ProcessorType upp, bool) {
    entered.set_value();
    while (!up->CancelRequested(upp)) std::this_thread::yield();
    return up_Canceled;
  }));
  entered.get_future().wait();
  up_.reset();  // returns only after the worker has ended
  EXPECT_NE(log_.Text().find("workers still exist"), std::string::npos);
}

// The destructor's cancel reaches both workers: the one that takes it up
// first books it as every test point does, and the other still sees its own.
TEST_F(UploaderTest, DestroyingWithTwoRunningWorkersCancelsBoth) {
  std::promise<void> usb_entered, lan_entered;
  std::atomic<bool> usb_done{false};
  std::atomic<bool> lan_saw{false};
  TQZ_Uploader* up = up_.get();
  // Limits both loops to 20 seconds of real time, so a cancel that never arrives fails the checks
  // and doesn't hang the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto in_time = [deadline] { return std::chrono::steady_clock::now() < deadline; };
  ASSERT_TRUE(up_->CreateWorker(upp_USB, false, [&, up](TUp_ProcessorType upp, bool) {
    usb_entered.set_value();
    while (!up->CancelRequested(upp) && in_time()) std::this_thread::yield();
    // Books the cancel before usb_done is set. LAN therefore reads its own flag after that
    // bookkeeping, the moment at which its request could have been wiped.
    const TUp_Result r = up->CanceledByUser("usb body");
    usb_done = true;
    return r;
  }));
  ASSERT_TRUE(up_->CreateWorker(upp_LAN, false, [&, up](TUp_ProcessorType upp, bool) {
    lan_entered.set_value();
    while (!usb_done && in_time()) std::this_thread::yield();
    lan_saw = up->CancelRequested(upp);
    return up_Canceled;
  }));
  usb_entered.get_future().wait();
  lan_entered.get_future().wait();
  up_.reset();  // returns only after both workers have ended
  EXPECT_TRUE(usb_done.load());
  EXPECT_TRUE(lan_saw.load());
}

// A cancel made while a worker runs reaches it, also when it comes between
// the start of the worker's thread and the end of its creation, and the
// other worker's bookkeeping in that moment takes none of it back.
TEST_F(UploaderTest, ACancelWhileAWorkerStartsReachesIt) {
  // What the USB worker does between the cancel and the end of the LAN worker's creation, and
  // whether its own request should still stand afterwards.
  struct TOtherStep {
    std::string name;
    std::function<void(TQZ_Uploader&)> step;
    bool usb_requested;  // the USB worker's own request after its step
  };
  const std::vector<TOtherStep> steps = {
      {"nothing", [](TQZ_Uploader&) {}, true},
      {"reports the cancel", [](TQZ_Uploader& up) { up.CanceledByUser("usb body"); }, true},
      {"clears its own for its reset", [](TQZ_Uploader& up) { up.ClearCancelForReset(upp_USB); },
       false},
  };
  for (const TOtherStep& other : steps) {
    SCOPED_TRACE("the USB worker meanwhile: " + other.name);
    struct TMoments {
      TLatch usb_step, usb_stepped, usb_end, lan_entered, lan_ask, lan_asked;
      std::atomic<bool> lan_saw{false};
    };
    // A case that ends early opens every moment, so that no body waits on.
    struct TOpenAll {
      // The bodies keep their own shared copies, so the latches remain valid for them even when a
      // case returns early.
      std::shared_ptr<TMoments> at = std::make_shared<TMoments>();
      ~TOpenAll() {
        // lan_asked is left out because no body or hook waits for it, just the test itself.
        for (TLatch* l :
             {&at->usb_step, &at->usb_stepped, &at->usb_end, &at->lan_entered, &at->lan_ask})
          l->Open();
      }
    } moments;
    const std::shared_ptr<TMoments> at = moments.at;
    TQZ_Uploader* up = up_.get();
    ASSERT_TRUE(
        up_->CreateWorker(upp_USB, false, [at, up, step = other.step](TUp_ProcessorType, bool) {
          at->usb_step.Wait();
          step(*up);
          at->usb_stepped.Open();
          at->usb_end.Wait();
          return up_NoError;
        }));
    // Called inside CreateWorker, when the thread may already run but its creation has not ended.
    // It holds creation there until the LAN body is in, the cancel is raised and the USB worker
    // has finished its step.
    up_->SetWorkerStartHook([at, up](TUp_ProcessorType upp) {
      if (upp != upp_LAN) return;
      at->lan_entered.Wait();  // the LAN worker runs
      up->SetCancelUpdate();
      at->usb_step.Open();
      at->usb_stepped.Wait();
    });
    ASSERT_TRUE(up_->CreateWorker(upp_LAN, false, [at, up](TUp_ProcessorType upp, bool) {
      at->lan_entered.Open();
      at->lan_ask.Wait();
      at->lan_saw = up->CancelRequested(upp);
      at->lan_asked.Open();
      return up_Canceled;
    }));
    up_->SetWorkerStartHook(nullptr);
    // LAN looks at its flag after CreateWorker has returned, so a request wiped by the last steps
    // of the creation would show up in lan_saw.
    at->lan_ask.Open();
    at->lan_asked.Wait();
    EXPECT_TRUE(at->lan_saw.load());
    // The union holds in every case, even where USB has cleared its own request, because LAN's
    // still stands.
    EXPECT_TRUE(up_->GetCancel());
    EXPECT_EQ(up_->CancelRequested(upp_USB), other.usb_requested);
    at->usb_end.Open();
    while (up_->ThreadRunning()) {
    }
    EXPECT_FALSE(up_->GetCancel());  // no request outlives the workers
  }
}

// A worker whose creation failed is no worker to the cancel bookkeeping: a
// request raised after it ends with the loop that reports it.
TEST_F(UploaderTest, AWorkerWhoseCreationFailedHoldsNoCancel) {
  // The throwing hook stands in for a failed thread start. CreateWorker has to turn it into a
  // false result and leave no worker registered.
  up_->SetWorkerStartHook([](TUp_ProcessorType) { throw std::runtime_error("no thread"); });
  EXPECT_FALSE(
      up_->CreateWorker(upp_LAN, false, [](TUp_ProcessorType, bool) { return up_NoError; }));
  up_->SetWorkerStartHook(nullptr);
  EXPECT_FALSE(up_->WorkerExists(upp_LAN));
  up_->SetCancelUpdate();
  // Clears everything as long as no worker counts as present. A half registered LAN worker would
  // keep the request alive here.
  up_->UpdateCancelFlag();
  EXPECT_FALSE(up_->GetCancel() || up_->CancelRequested(upp_LAN));
}

// The window raises a cancel while a worker takes its own request back
// before its reset: the bookkeeping is one step, so the other worker's
// request and the union are never lost in between.
TEST_F(UploaderTest, CancelBookkeepingHoldsAcrossThreads) {
  std::atomic<bool> stop{false};
  ASSERT_TRUE(up_->CreateWorker(upp_USB, false, [&](TUp_ProcessorType upp, bool) {
    // Keeps taking back its own request and recomputing the union for as long as the test's thread
    // raises new ones.
    while (!stop) {
      up_->ClearCancelForReset(upp);
      up_->UpdateCancelFlag();
    }
    return up_NoError;
  }));
  TGate lan;
  // LAN stays gated and never touches its request, so just the two threads at work could make it
  // disappear.
  StartGated(upp_LAN, lan);
  int lost = 0;
  for (int i = 0; i < 20000; ++i) {
    up_->ClearCancel();
    // The critical case: USB reads LAN's flag as clear just before this call and writes the union
    // just after it. Were these separate steps, the new request would vanish from the union; the
    // many rounds give that overlap a chance to occur.
    up_->SetCancelUpdate();
    // Nobody takes the LAN worker's request back: it and the union stand.
    if (!up_->CancelRequested(upp_LAN) || !up_->GetCancel()) ++lost;
  }
  stop = true;
  lan.release.set_value();
  // The USB body reads stop by reference, so its worker must be freed before the test's locals go.
  while (up_->ThreadRunning()) {
  }
  EXPECT_EQ(lost, 0);
}

}  // namespace
