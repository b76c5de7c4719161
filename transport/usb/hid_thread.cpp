/*
 * Runs the exchange with a HID device on one worker thread. WriteCommand cuts a command into
 * reports, queues them and resumes the thread; Execute then sends at most one report per pass,
 * reads one block and lets Received store, discard or treat it as an interruption mark. With
 * nothing read or a write refused, the thread parks in SuspendItself until Resume or termination.
 * Queueing comes before resuming, and the wake_ flag catches a resume that arrives while the
 * thread is still deciding to park.
 */
#include "hid_thread.h"

#include <algorithm>
#include <chrono>

#include "helpers.h"
#include "hid_report.h"
#include "hooked_wait.h"
#include "logger.h"
#include "usb_device.h"

// The thread starts in the body, when the members Execute uses are initialised. ReportLength is
// raised to at least 1 because WriteCommand steps through the frame by it and would not advance
// with 0.
THIDThread::THIDThread(TQZ_UsbDevice* Owner, bool CreateSuspended, TReadCallback ReadCallback,
                       TWriteCallback WriteCallback, int32_t ReportLength)
    : TThread(kWorkerThreadStackSize),
      ReportLength(std::max<int32_t>(ReportLength, 1)),
      Owner(Owner),
      LogId(Owner->LogId),
      ReadCallback(std::move(ReadCallback)),
      WriteCallback(std::move(WriteCallback)),
      suspended_(CreateSuspended) {
  Start();
}

// Termination is requested before the resume, so a parked thread wakes into a loop that ends. The
// join keeps the queue, locks and callbacks alive until Execute has returned.
THIDThread::~THIDThread() {
  Terminate();
  Resume();
  WaitFor();
}

// The caller holds FLock while the queue is walked.
std::string THIDThread::PendingText() {
  std::string bytes;
  for (const TReport& r : Pending) bytes += r.Bytes;
  return Owner->CmdToText(bytes);
}

// One hold of FLock covers the whole command, so reports of two commands never interleave. At a
// report length of 128, a 130-byte command gives a 256-byte frame: reports at 0 (StartsCommand)
// and 128.
bool THIDThread::WriteCommand(const std::string& Cmd) {
  Log(LogId, "### HIDThread.WriteCommand " + Owner->CmdToText(Cmd));
  const std::string frame = HIDCommandFrame(Cmd, static_cast<size_t>(ReportLength));
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    for (size_t at = 0; at < frame.size(); at += static_cast<size_t>(ReportLength)) {
      Pending.push_back(TReport{frame.substr(at, static_cast<size_t>(ReportLength)), at == 0});
    }
  }
  Resume();
  return true;
}

// An empty queue leaves the owner's result untouched, so an ordinary thread end records no
// failure.
void THIDThread::DropPending(const std::string& Why) {
  if (Pending.empty()) return;
  const std::string pending = PendingText();
  LogError(LogId, "### HIDThread: not written: " + pending + " ###");
  Owner->FResult.SetQueuedWriteFailed("Sending command(" + pending + ")  failed: " + Why);
  Pending.clear();
}

// Withdraws commands on purpose: unlike DropPending, it records no failed write on the owner.
void THIDThread::DeleteCommands() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (Pending.empty()) return;
  Log(LogId, "THIDThread.DeleteCommands " + PendingText());
  Pending.clear();
}

uint32_t THIDThread::GetCommandCount() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return static_cast<uint32_t>(Pending.size());
}

// wake_ is set even when the thread is running, because it may be about to suspend.
void THIDThread::Resume() {
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    suspended_ = false;
    wake_ = true;
  }
  state_cv_.notify_all();
}

bool THIDThread::IsSuspended() {
  std::lock_guard<std::mutex> guard(state_lock_);
  return suspended_;
}

// Both flags are needed: after Resume, suspended_itself_ stays set until the thread has actually
// woken.
bool THIDThread::SuspendedItself() {
  std::lock_guard<std::mutex> guard(state_lock_);
  return suspended_ && suspended_itself_;
}

std::string THIDThread::RefusedWrite() {
  std::lock_guard<std::mutex> guard(state_lock_);
  return suspended_ && suspended_itself_ ? refused_write_ : std::string();
}

bool THIDThread::WaitFinished(uint32_t Ms) {
  std::unique_lock<std::mutex> guard(state_lock_);
  return WaitCondition(guard, state_cv_, static_cast<int>(Ms), [this] { return finished_; });
}

void THIDThread::SuspendItself(const std::string& Why) {
  // A command written meanwhile, or a report still pending (a command of
  // several reports goes out one report per pass), keeps the thread going:
  // a resume that came before the suspension must not be lost.
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    // Cleared before the queue is checked: a command queued before the check is found in Pending,
    // and one queued after it sets wake_ again through Resume.
    wake_ = false;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    if (!Pending.empty()) return;
  }
  std::unique_lock<std::mutex> guard(state_lock_);
  // state_lock_ stays held from here into the wait, which releases it atomically, so no resume can
  // slip in between.
  if (wake_) return;
  Log(LogId, "################### HIDThread.Suspend ####################");
  suspended_ = true;
  suspended_itself_ = true;
  refused_write_ = Why;
  state_cv_.wait(guard, [this] { return !suspended_ || Terminated(); });
  suspended_itself_ = false;
  refused_write_.clear();
}

// FLock is held during the transfer, so WriteCommand and GetCommandCount wait while a report goes
// out.
bool THIDThread::WriteFirstPending(bool Closing) {
  const TReport report = Pending.front();
  Log(LogId, Closing ? "################### HIDThread Abschluss-Kdo ####################"
                     : "### HIDThread: zuerst Kommando senden ###");
  if (!WriteCallback(report.Bytes)) return false;
  Pending.pop_front();
  // Byte 0 is the length byte, byte 1 the command's first. A first byte of 0x90 starts the
  // ignoring; 0x85 or 0x10 does not, nor does a later report of the same command.
  const uint8_t first = report.Bytes.size() > 1 ? static_cast<uint8_t>(report.Bytes[1]) : 0;
  if (!Closing && report.StartsCommand && first != 0x85 && (first & 0x80) != 0) {
    IgnoreDataUntilStreamInterrupted = true;
    Log(LogId, "### HIDThread: IgnoreDataUntilStreamInterrupted ###");
    Owner->ReceiveBuffer->Clear();
  }
  return true;
}

void THIDThread::Received(const std::string& Block) {
  const std::string data = HIDBlockPayload(Block);
  const std::string n = std::to_string(data.size());
  // all_of is true for an empty range, so an empty payload also counts as the null string.
  if (std::all_of(data.begin(), data.end(), [](char c) { return c == '\0'; })) {
    Owner->ReceiveBuffer->Clear();
    Log(LogId,
        "################### HIDThread: Null-String empfangen -> Empfangspuffer gelöscht "
        "#####################");
    if (IgnoreDataUntilStreamInterrupted.exchange(false)) {
      Log(LogId, "################### HIDThread: Reset IgnoreDataUntilStreamInterrupted");
    }
    return;
  }
  if (IgnoreDataUntilStreamInterrupted) {
    Log(LogId, "################### HIDThread: IgnoreDataUntilStreamInterrupted (" + n +
                   "): " + StringToHex(data));
    Owner->ReceiveBuffer->SetReceivedDataIgnored();
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (!Owner->ReceiveBuffer->WriteAnsi(data)) {
    // Full: the newest data are kept.
    Owner->ReceiveBuffer->Reset();
    LogError(LogId, "################### HIDThread: Buffer overflow -> Buffer cleared");
    Owner->ReceiveBuffer->WriteAnsi(data);
  }
  if (Owner->Identity().LowLevelLog) {
    Log(LogId, "####   HIDThread: read(" + n + ")=" + StringToHex(data));
  }
}

void THIDThread::Execute() {
  try {
    {
      std::unique_lock<std::mutex> guard(state_lock_);
      state_cv_.wait(guard, [this] { return !suspended_ || Terminated(); });
    }
    while (!Terminated()) {
      std::string write_failed;
      {
        std::lock_guard<std::recursive_mutex> guard(FLock);
        if (!Pending.empty() && !WriteFirstPending(false)) {
          // The device refused the report (or has gone): the write is not
          // tried again and again. The error is on the owner; what is still
          // queued is dropped and the thread suspends, which the owner's
          // check reports.
          LogError(LogId, "### HIDThread: write failed -> commands dropped ###");
          const std::string why = Owner->FResult.ErrorText.Get();
          write_failed = why.empty() ? "HIDThread: write failed" : why;
          DropPending(write_failed);
        }
      }
      // Suspending waits until FLock is released; parking while holding it would block the
      // WriteCommand that has to wake the thread.
      if (!write_failed.empty()) {
        SuspendItself(write_failed);
        continue;
      }
      std::string block;
      // No lock is held here, so commands can be queued during a long read.
      if (ReadCallback(block)) {
        Received(block);
      } else if (!Terminated()) {
        SuspendItself();
      }
    }
    Log(LogId, "################### HIDThread.Terminated ####################");
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // One last report may still go out, without starting the ignoring; whatever remains, including
    // a refused one, is dropped below.
    if (!Pending.empty()) WriteFirstPending(true);
  } catch (const std::exception& e) {
    LogException(LogId, "THIDThread.Execute failed", e);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    DropPending("the HID thread ended before it was written");
  }
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    // Set after the leftovers are dropped, so a successful WaitFinished means their failure is
    // already on the owner.
    finished_ = true;
  }
  state_cv_.notify_all();
}
