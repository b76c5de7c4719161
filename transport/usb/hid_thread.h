// The worker of an open HID device outside tools mode: it writes the pending
// command reports, one per pass and each before a read, and reads the
// device's payload blocks into the owner's receive buffer. A read that brings
// nothing (or fails) suspends it until the next command is written, and so
// does a write that fails (the queued reports are dropped); the owner notices
// the suspension when its receive buffer runs dry.
//
// Suspension and resumption are a condition variable, never a signal, and the
// thread is ended by termination plus a cancel of its transfer (done by the
// owner, which owns the libusb device), never killed.
//
// Locks: FLock guards Pending and the thread's writes into the receive buffer
// (whose own lock is taken inside it); state_lock_ is a leaf guarding the
// suspension state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "qz_thread.h"

class TQZ_UsbDevice;

class THIDThread final : public TThread {
 public:
  // Reads one payload block (first byte the payload length); False when
  // nothing came or the read failed.
  using TReadCallback = std::function<bool(std::string& Block)>;
  // Writes one command report (without the report id).
  using TWriteCallback = std::function<bool(const std::string& Report)>;

  THIDThread(TQZ_UsbDevice* Owner, bool CreateSuspended, TReadCallback ReadCallback,
             TWriteCallback WriteCallback, int32_t ReportLength);
  // Terminates, resumes and joins the thread.
  ~THIDThread() override;

  // Queues the command's reports and resumes the thread. Always True: the
  // write happens later on the thread. A thread that suspended itself keeps
  // going while reports are pending.
  bool WriteCommand(const std::string& Cmd);
  void DeleteCommands();
  uint32_t GetCommandCount();

  void Resume();
  // Created suspended and not resumed yet, or suspended itself.
  bool IsSuspended();
  // Suspended itself after a read that brought nothing or failed, or after
  // a write that failed.
  bool SuspendedItself();
  // Suspended itself after a write that failed: why it failed; empty else.
  std::string RefusedWrite();
  // Waits up to Ms (real time) for the body to end; True when it has.
  bool WaitFinished(uint32_t Ms);

  const int32_t ReportLength;
  std::atomic<bool> IgnoreDataUntilStreamInterrupted{false};

 protected:
  void Execute() override;

 private:
  struct TReport {
    std::string Bytes;
    bool StartsCommand = false;  // its second byte is a command's first byte
  };

  // Writes the first pending report; under FLock. A report leaves Pending
  // only once written, so the count includes the one being written.
  bool WriteFirstPending(bool Closing);
  // A queued command counts as sent only once written: reports dropped
  // unwritten (a failed write, the thread's end) are the owner's failed
  // write (SetQueuedWriteFailed), with the reason. Under FLock.
  void DropPending(const std::string& Why);
  void Received(const std::string& Block);
  // Why: the failure of the write it follows; empty after a read.
  void SuspendItself(const std::string& Why = std::string());
  std::string PendingText();

  TQZ_UsbDevice* const Owner;  // not owned; outlives the thread
  const int32_t LogId;
  const TReadCallback ReadCallback;
  const TWriteCallback WriteCallback;

  std::recursive_mutex FLock;
  std::deque<TReport> Pending;  // under FLock

  std::mutex state_lock_;  // leaf; guards the flags below
  std::condition_variable state_cv_;
  bool suspended_ = false;
  bool wake_ = false;  // a resume since the thread last looked
  bool suspended_itself_ = false;
  std::string refused_write_;  // the suspension follows this failed write
  bool finished_ = false;
};
