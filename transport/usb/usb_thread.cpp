// The USB thread's life: its creation with the device's open and its end,
// the USB device it owns (open, close, reset, bulk reads), and the thread
// body with its orphan check and the synchronous read of tools mode.
#include "usb_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "helpers.h"
#include "hooked_wait.h"
#include "libusb_context.h"
#include "logger.h"

namespace {

const char* const kTerminatedLine =
    "############################## TERMINATED ##############################";

}  // namespace

// The silence limit is a number of reads, not a time: 30 for an ESP and 5 otherwise, times 30 for
// a context tool, so 5, 30, 150 or 900. The open runs here on the creating thread, so the caller
// can see from the terminated state whether it worked.
TQZ_UsbThread::TQZ_UsbThread(TQZ_UsbDevice* Owner, bool IsReconnected, bool CreateSuspended)
    : TThread(kWorkerThreadStackSize),
      FTimeoutCountLimit((Owner->FReported.PeerType == peerESP ? 30 : 5) *
                         (Owner->Identity().ContextTool ? 30 : 1)),
      IsReconnected(IsReconnected),
      FOwner(Owner),
      FCurrentDevice(Owner),
      log_id_(Owner->LogId) {
  // The owner starts among the new users; it has no slot until it is registered under a user id.
  FNewDevices.push_back(Owner);
  Log(LogIdNow(), std::string("TQZ_UsbThread created, isReconnected=") + BoolText(IsReconnected) +
                      ", CreateSuspended=" + BoolText(CreateSuspended) + ", FOwner " +
                      Owner->ToString());
  // Limit times read time-out is the silence the thread tolerates: 5 reads of 100 ms each would
  // make 500 ms.
  Log(LogIdNow(),
      "TQZ_UsbThread created, FTimeoutCountLimit=" + std::to_string(FTimeoutCountLimit) + " -> " +
          std::to_string(FTimeoutCountLimit * Owner->Identity().ReadTimeoutMs.load()) + "ms");
  // The user is counted only after a successful open. A failed one empties the new users and
  // terminates, which also keeps the start below from running.
  if (OpenUSB()) {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    ++FDeviceCount;
  } else {
    LogError(LogIdNow(), "TQZ_UsbThread.Create open failed -> terminate");
    std::lock_guard<std::recursive_mutex> guard(FLock);
    FNewDevices.clear();
    Terminate();
  }
  if (!CreateSuspended && !Terminated()) Start();
}

// The worker is awaited before transfer_lock_ is taken: a worker inside a read step needs that
// lock to finish, so the other order would deadlock.
TQZ_UsbThread::~TQZ_UsbThread() {
  Log(LogIdNow(), "TQZ_UsbThread.Destroy");
  TerminateAndWait();
  std::lock_guard<TTransferLock> guard(transfer_lock_);
  FLibDeviceCDC.reset();
}

int32_t TQZ_UsbThread::LogIdNow() {
  return log_id_.load();
}

std::string TQZ_UsbThread::UserText(TQZ_UsbDevice* Device) {
  return Device ? Device->GetUserText() : std::string("nil");
}

void TQZ_UsbThread::LogLine(int32_t Id, const std::string& Text, bool Error) {
  Error ? LogError(Id, Text) : Log(Id, Text);
}

// A user that shares the thread's log id gets the line once, not twice.
void TQZ_UsbThread::LogBoth(TQZ_UsbDevice* Device, const std::string& Text, bool Error) {
  const int32_t id = LogIdNow();
  LogLine(id, Text, Error);
  if (Device && Device->LogId != id) LogLine(Device->LogId, Text, Error);
}

void TQZ_UsbThread::LogTerminated() {
  LogError(LogIdNow() + 1, kTerminatedLine);
}

// After an end with 110, a later failed write may change FErrorCode, but this still returns 110.
// Before any end it is the last error.
int32_t TQZ_UsbThread::ErrorCode() const {
  std::lock_guard<std::mutex> guard(error_lock_);
  return FEndCause != TEndCause::none ? FEndCode : FErrorCode.load();
}

std::string TQZ_UsbThread::ErrorText() const {
  std::lock_guard<std::mutex> guard(error_lock_);
  return FEndCause != TEndCause::none ? FEndText : FErrorText;
}

void TQZ_UsbThread::FailThread(int32_t Code, const std::string& Text, TEndCause Cause) {
  // Silence after Close, with nothing left to write, is the end the close
  // asked for, not a failure.
  if (Cause == TEndCause::silence && FTerminateOnTimeout && !FWriteCutShort &&
      GetCommandCount() == 0) {
    // Only the cause changes; code and text stay as the caller gave them, so EndedOnClose tells
    // this end from a real time-out.
    Cause = TEndCause::closed;
  }
  // The first end stays, with its code and text: a later one is a
  // consequence (a write after the end, say).
  {
    // Code, text and cause change under one lock, so that a reader gets no code from one end with
    // the text of another.
    std::lock_guard<std::mutex> guard(error_lock_);
    FErrorCode = Code;
    FErrorText = Text;
    if (FEndCause == TEndCause::none) {
      FEndCode = Code;
      FEndText = Text;
      FEndCause = Cause;
    }
  }
  // The end is recorded before the thread counts as terminated, and the event comes last: whoever
  // it wakes finds both the state and its cause.
  Terminate();
  LogTerminated();
  FStateEvent.SetEvent();
}

// ---------------------------------------------------------------------------
// The USB device

bool TQZ_UsbThread::Open_Linux() {
  TQZ_UsbDevice* owner = Owner();
  try {
    Log(LogIdNow(), "TQZ_UsbThread.Open_Linux");
    FLibDeviceCDC = std::make_unique<TQZ_LibUsbDeviceCDC>(owner->LogId, owner->VID, owner->PID,
                                                          owner->SerialNumber);
    // A device that re-enumerates on the reset leaves its handle invalid, and libusb reports that
    // as an error too; so any result but 0 fails the open.
    const int r = libusb_reset_device(FLibDeviceCDC->Device);
    if (r != 0) {
      const ELibUsb e(r, "libusb_reset_device: " + LibUsbErrorName(r));
      LogException(LogIdNow(), "LibUsb QZ_CDC device reset failed -> Free LibDeviceCDC", e);
      FLibDeviceCDC.reset();
      // Caught by the handler below, so that a failed reset is recorded on the owner just like a
      // failed open.
      throw e;
    }
    Log(LogIdNow(), "LibUsb QZ_CDC device reset");
    return true;
  } catch (const std::exception& e) {
    LogException(LogIdNow(), "TQZ_UsbThread.Open_Linux failed", e);
    // An exception that does not come from libusb has no libusb code and is recorded as 0.
    const auto* usb = dynamic_cast<const ELibUsb*>(&e);
    owner->OpenLibUsbError = usb ? usb->Code() : 0;
    owner->SetSystemErrorText(
        TQZ_UsbDevice::kErrorDeviceGone,
        "Error open Q+Z device \"" + owner->GetDisplayName() + "\": ", e.what());
    // exchange returns the old value: only the call that turns the flag from false to true writes
    // this line, so repeated attempts do not fill the log.
    if (!FOpenErrorLogged.exchange(true)) {
      LogError(LogIdNow(), "### " + owner->FResult.ErrorText.Get() + " ###");
    }
    if (FLibDeviceCDC) {
      LogError(LogIdNow(), "TQZ_UsbThread.Open_Linux create failed -> Free LibDeviceCDC");
      FLibDeviceCDC.reset();
    }
    return false;
  }
}

bool TQZ_UsbThread::OpenUSB() {
  bool ok = false;
  {
    // Held from the open until the time-outs are set, so that no transfer can run on the new
    // device without them.
    std::lock_guard<TTransferLock> guard(transfer_lock_);
    ok = Open_Linux() && FLibDeviceCDC;
    if (ok) {
      TQZ_UsbDevice* owner = Owner();
      SetTimeoutsLocked(static_cast<uint32_t>(owner->Identity().ReadTimeoutMs.load()));
      owner->ClearOpenError();
    }
  }
  if (ok) Log(LogIdNow(), "TQZ_UsbThread.OpenUSB ok");
  return ok;
}

// A read waits ReadMs whatever its size, a write 20 ms per byte: 64 bytes may take 1280 ms. The
// caller holds transfer_lock_ and has checked that the device is open.
void TQZ_UsbThread::SetTimeoutsLocked(uint32_t ReadMs) {
  FLibDeviceCDC->ReadTimeoutConstant = ReadMs;
  FLibDeviceCDC->ReadTimeoutMultiplier = 0;
  FLibDeviceCDC->WriteTimeoutConstant = 0;
  FLibDeviceCDC->WriteTimeoutMultiplier = kWriteMsPerByte;
  Log(LogIdNow(), "TQZ_UsbDevice Read Timeouts: ReadTimeoutMultiplier=0, ReadTimeoutConstant=" +
                      std::to_string(ReadMs));
  Log(LogIdNow(),
      "TQZ_UsbDevice Write Timeouts: WriteTimeoutMultiplier=20, WriteTimeoutConstant=0");
}

void TQZ_UsbThread::SetLibUsbTimeouts(uint32_t ReadMs) {
  std::lock_guard<TTransferLock> guard(transfer_lock_);
  if (FLibDeviceCDC) SetTimeoutsLocked(ReadMs);
}

void TQZ_UsbThread::ResetUSB() {
  // Waits for a running transfer, so the reset does not cut into it. The device stays open even
  // when the reset fails.
  std::lock_guard<TTransferLock> guard(transfer_lock_);
  if (!FLibDeviceCDC) return;
  Log(LogIdNow(), "LibUsb QZ_CDC device reset");
  const int r = libusb_reset_device(FLibDeviceCDC->Device);
  if (r != 0) {
    LogException(LogIdNow(), "LibUsb QZ_CDC device reset",
                 ELibUsb(r, "libusb_reset_device: " + LibUsbErrorName(r)));
  }
}

void TQZ_UsbThread::CloseUSB() {
  Log(LogIdNow(), "TQZ_UsbThread.CloseUSB");
  // Waits for a running transfer: the device is never freed under it.
  std::lock_guard<TTransferLock> guard(transfer_lock_);
  FLibDeviceCDC.reset();
  // FLock guards FOwner, whose name is logged; it comes after transfer_lock_ as the lock order
  // demands.
  std::lock_guard<std::recursive_mutex> users(FLock);
  Log(LogIdNow(), "TQZ_UsbThread.CloseUSB Handle closed " + FOwner->GetDisplayName());
}

// Writes a log line when open; UsbOpen gives the same answer silently, for the main loop, which
// asks on every round.
bool TQZ_UsbThread::GetUSBOpened() {
  std::lock_guard<TTransferLock> guard(transfer_lock_);
  if (!FLibDeviceCDC) return false;
  Log(LogIdNow(), "TQZ_UsbThread.GetUSBOpened True");
  return true;
}

// False for a closed device, since there is no last transfer to judge by.
bool TQZ_UsbThread::UsbDeviceGone() {
  std::lock_guard<TTransferLock> guard(transfer_lock_);
  return FLibDeviceCDC && UsbErrorMeansGone(FLibDeviceCDC->GetLastError());
}

uint32_t TQZ_UsbThread::ReadUSB(uint32_t Count) {
  std::lock_guard<TTransferLock> guard(transfer_lock_);
  if (!FLibDeviceCDC) {
    LogError(LogIdNow(), "TQZ_UsbThread.ReadUSB: FLibDeviceCDC = nil");
    return 0;
  }
  // A Count of 10 reads up to 64 bytes, 512 stays 512, and 10000 is cut to the buffer's 8192.
  const uint32_t n = std::min(std::max<uint32_t>(Count, 64), kReadBufferSize);
  uint32_t done = 0;
  if (FLibDeviceCDC->READ(FReadBuffer, n, done)) return done;
  TQZ_UsbDevice* owner = Owner();
  // Read under the same hold of transfer_lock_ as the transfer, so no other transfer can have
  // replaced the error.
  const int32_t code = FLibDeviceCDC->GetLastError();
  owner->SetSystemErrorText(code, "Reading from USB failed", FLibDeviceCDC->LastErrorText());
  LogError(LogIdNow(), "TQZ_UsbThread.ReadUSB Buffer " + owner->FResult.ErrorText.Get() + " ###");
  // Ends the thread with libusb's code. Bytes that arrived before the failure are not reported, as
  // the count returned is 0.
  FailThread(code, owner->FResult.ErrorText.Get(), TEndCause::readFailed);
  return 0;
}

// Count should be what ReadUSB returned: the bytes behind it are left over from earlier reads.
std::string TQZ_UsbThread::ReadBufferData(uint32_t Count) const {
  std::lock_guard<TTransferLock> guard(transfer_lock_);
  return std::string(reinterpret_cast<const char*>(FReadBuffer),
                     std::min<uint32_t>(Count, kReadBufferSize));
}

bool TQZ_UsbThread::UsbOpen() const {
  std::lock_guard<TTransferLock> guard(transfer_lock_);
  return FLibDeviceCDC != nullptr;
}

// ---------------------------------------------------------------------------
// The thread body

void TQZ_UsbThread::Close() {
  // Close stops nothing itself. Slots run from 1 to 4 and index 0 is unused; users not yet
  // registered get no log line.
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (int i = 1; i <= kMaxUsers; ++i) {
    if (FDevices[i]) Log(FDevices[i]->LogId, "TQZ_UsbThread.Close -> terminate on timeout");
  }
  // From here on, silence with no command left and no write cut short counts as a requested end in
  // FailThread.
  FTerminateOnTimeout = true;
}

void TQZ_UsbThread::SimulateDataLoss() {
  FSimulateDataLoss = true;
  Log(LogIdNow(), "TQZ_UsbThread.SimulateDataLoss");
}

bool TQZ_UsbThread::OwnerIsEsp() {
  // Under FLock: the owner may be leaving on another thread.
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FOwner->FReported.PeerType == peerESP;
}

void TQZ_UsbThread::ReadStep() {
  // In tools mode this runs on the caller's thread, maybe the window's.
  while (FLeaving.load() > 0 && !Terminated()) {
    BreatheIfDue();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asked after the wait above, because a user that left meanwhile may have handed the ownership
  // to one of another peer type.
  if (OwnerIsEsp()) {
    std::lock_guard<std::recursive_mutex> reading(read_lock_);
    ReadESP();
    return;
  }
  ReadCDCBlock();  // takes read_lock_ itself, a packet read at a time
}

// Each round reads once, which may record orphaned user ids, then logs off at most one of them.
// The check ends after a read step that leaves the list empty, so one quiet read is enough. Queued
// commands are not sent meanwhile.
void TQZ_UsbThread::CheckMissingDisconnects() {
  Log(LogIdNow(), "TQZ_UsbThread.Execute: start checkMissingDisconnects");
  while (checkMissingDisconnects && !Terminated()) {
    ReadStep();
    std::string entry;
    {
      std::lock_guard<std::recursive_mutex> guard(FLock);
      if (MissingDisconnects.empty()) {
        Log(LogIdNow(),
            "TQZ_UsbThread.Execute: no orphaned users -> reset checkMissingDisconnects");
        checkMissingDisconnects = false;
        continue;
      }
      // Copied, so that FLock is free again before the log-off is written to the device.
      entry = MissingDisconnects.front();
    }
    // 0 sends at once, 1 is cleared and sends too, and any other value skips to the next round,
    // which reads again. Nothing in this loop counts the delay down.
    const int32_t delay = OwnerDelayNextCmdMs();
    if (delay == 1) {
      SetOwnerDelayNextCmdMs(0);
    } else if (delay != 0) {
      Log(LogIdNow(), "TQZ_UsbThread.Execute: delay cmd ms=" + std::to_string(delay));
      continue;
    }
    Log(LogIdNow(), "TQZ_UsbThread.Execute: MissingDisconnects=" + entry);
    // Skips the 7 characters of "UserID=", so "UserID=3" gives 3. Text without digits gives 0.
    const int user = std::atoi(entry.c_str() + 7);
    if (ValidLogOffId(user)) {
      std::lock_guard<std::mutex> sending(send_lock_);
      SendCommandDisconnect(static_cast<uint8_t>(user));
    }
    {
      std::lock_guard<std::recursive_mutex> guard(FLock);
      // Removed whether or not a log-off went out; an entry that stayed would keep the loop going.
      // The list is tested again because the lock was free in between.
      if (!MissingDisconnects.empty()) MissingDisconnects.erase(MissingDisconnects.begin());
    }
    // Spaces the log-offs: the next entry waits until this delay has come down to 1 or 0.
    SetOwnerDelayNextCmdMs(10);
  }
  Log(LogIdNow(), "TQZ_UsbThread.Execute: checkMissingDisconnects END -> reset last cmd delay");
  // Otherwise the delay left by the last log-off would hold back the first queued command.
  SetOwnerDelayNextCmdMs(0);
}

void TQZ_UsbThread::Execute() {
  try {
    // A reconnected thread skips the orphan check and goes straight to the main loop.
    checkMissingDisconnects = !IsReconnected;
    if (checkMissingDisconnects) CheckMissingDisconnects();
    Log(LogIdNow(), "TQZ_UsbThread.Execute start main loop");
    while (!Terminated()) {
      // Closed under the worker (the owner is about to free it): nothing is
      // left to serve, and looping on would only spin.
      if (!UsbOpen()) break;
      // One command, then one read step per round, so a queued command waits for at most one read
      // step before its turn. A send can end the thread, hence the test before the read.
      SendNextCommand();
      if (!Terminated()) ReadStep();
    }
    Log(LogIdNow(), "TQZ_UsbThread.Execute terminated");
  } catch (const std::exception& e) {
    LogException(LogIdNow(), "TQZ_UsbThread.Execute failed", e);
    // The exception becomes an ordinary end with code 574, so that the users learn why the thread
    // stopped.
    FailThread(kErrorException, e.what(), TEndCause::exception);
  }
  // Needed for the loop left because the device was closed: no FailThread ran there, so the cause
  // stays none, yet waiters must still see the end.
  Terminate();
  FStateEvent.SetEvent();
}

bool TQZ_UsbThread::Read() {
  Log(LogIdNow(), "TQZ_UsbThread.Read");
  if (OwnerIsEsp()) {
    std::lock_guard<std::recursive_mutex> reading(read_lock_);
    // Taken once, so that a change of ReadTries during the loop does not alter this call. With the
    // default, up to 20 single reads are made until a report is accepted.
    const int32_t tries = ReadTries;
    for (int32_t i = 0; i < tries && !Terminated(); ++i) {
      if (ReadESPOneReport()) break;
    }
  } else {
    ReadStep();
  }
  // True means the thread still runs, not that data arrived.
  return !Terminated();
}

void TQZ_UsbThread::SetDeviceResetted() {
  // Covers both tables, so that a user still waiting for its slot is told as well.
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (int i = 1; i <= kMaxUsers; ++i) {
    if (FDevices[i]) FDevices[i]->SetDeviceResetted();
  }
  for (TQZ_UsbDevice* d : FNewDevices) d->SetDeviceResetted();
}
