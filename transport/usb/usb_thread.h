// The worker behind every CDC USB device: one thread per physical device,
// serving up to four device-side users (one TQZ_UsbDevice each). It owns the
// open libusb CDC device, keeps the users in two tables (not yet registered;
// registered by user id 1..4), queues the commands of all users and writes
// them one at a time behind a user switch where needed.
//
// The class is defined in several units: usb_thread.cpp (its life, the USB
// device, the thread body), usb_thread_users.cpp (the user tables),
// usb_thread_commands.cpp (the command queue), usb_thread_esp.cpp and
// usb_thread_esp_routing.cpp (the ESP report reader, its routing and
// delivery) and usb_thread_cdc_block.cpp (the Coldfire block reader).
//
// Locks, in the order they are taken (a later one may be taken while an
// earlier one is held, never the other way round):
//   TQZ_UsbThreadList's lock, send_lock_, read_lock_, transfer_lock_, FLock,
//   then the leaves (error_lock_, the users' ring buffers, the loggers).
// - send_lock_ makes one sender at a time (worker, or the caller in tools
//   mode): the head command, its user switch and its write stay together.
// - read_lock_ makes one read step at a time (worker, or the caller in tools
//   mode); the readers take the owner's fields inside it. The Coldfire
//   reader holds it for one packet read at a time (it lets go while it
//   waits for the rest of a block), so a leaving user waits at most one
//   read, whatever the device sends.
//   Nothing that writes to the device runs under it (that would take
//   send_lock_ after it): a block that a flash read waits for runs only the
//   read's waiting step (ContinueFlashRead), which reads the state once and
//   never writes.
// - transfer_lock_ serialises the transfers and the opening and closing of
//   FLibDeviceCDC: a close waits until a running read or write has returned
//   (at most one read time-out or one write time-out), and no transfer runs
//   on a freed device. Its takers get it in the order they asked, so that
//   the worker, which asks again right after each transfer, never gets
//   ahead of one that waits.
// - FLock (re-entrant) guards the command queue, both user tables, the user
//   count and the owner. It is never held across a USB transfer, so a caller
//   that queues or deletes a command never waits for the device, and nothing
//   that writes a command runs under it.
//
// The owner's lifetime: FOwner changes only in RemoveDevice, which holds
// send_lock_, read_lock_ and FLock at once. So whoever holds one of them may
// use the owner until it lets go, and a user that RemoveDevice has removed is
// no longer used by the thread once RemoveDevice returns: the leaving user
// waits for a running send or read step (one command, one read) and may be
// freed afterwards. When the owner leaves, another remaining user always
// takes over (a registered one first), so that the thread is never left with
// a departed owner and is freed by whoever owns it last.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cdc_header_block.h"
#include "libusb_classes.h"
#include "qz_event.h"
#include "qz_thread.h"
#include "transfer_lock.h"
#include "transmit_report.h"
#include "usb_device.h"

class TCDCBlockAssembly;

class TQZ_UsbThread final : public TThread {
 public:
  static constexpr int kMaxUsers = 4;
  static constexpr uint32_t kReadBufferSize = 8192;
  static constexpr uint32_t kToolsReadSize = 64;
  static constexpr int32_t kDefaultReadTries = 20;
  static constexpr uint32_t kSwitchPauseMs = 5;
  // The CDC write time-out per byte written.
  static constexpr uint32_t kWriteMsPerByte = 20;
  // How long the device may take to answer a login: the ESP reader's wait
  // for the answer, and the wait of an unseated user's commands for the
  // seat the login asks for.
  static constexpr uint64_t kLoginWaitMs = 5000;
  // The user switch command: 02 85 (27h + user id).
  static std::string SwitchCommand(uint8_t UserId);

  // Opens the device for Owner; a thread whose open failed is terminated at
  // once. Started unless CreateSuspended (tools mode: the caller drives it).
  TQZ_UsbThread(TQZ_UsbDevice* Owner, bool IsReconnected, bool CreateSuspended);
  ~TQZ_UsbThread() override;

  // Users.
  int32_t AddDevice(TQZ_UsbDevice* Device);
  // Removes a user and every reference to it, once a running send or read
  // step has let go of it; its queued commands stay and are written for its
  // device-side user; another user takes over as
  // owner when the owner leaves (a registered one first).
  int32_t RemoveDevice(TQZ_UsbDevice* Device);
  bool HasDevice(TQZ_UsbDevice* Device);
  // Before the thread is freed: the other users forget it (they count as
  // slaves whose thread ended), so that none keeps a dangling pointer.
  void ReleaseUsers(TQZ_UsbDevice* Except);
  // Device is one of this thread's users (or its owner).
  bool HasUser(TQZ_UsbDevice* Device);
  // A user the device has registered under CF user id Id (1..4) moves from
  // the new users into its slot and takes that id. The ESP report routing
  // registers through it; tests use it to start with registered users.
  void RegisterDevice(TQZ_UsbDevice* Device, uint8_t Id);
  // The owner. Outside the thread's own send and read steps, for comparing
  // only: the pointer may be of a user leaving on another thread, so the
  // owner's state is read there through the accessors below (under FLock).
  TQZ_UsbDevice* Owner();
  // The delay before the next command of the physical device (the owner's).
  int32_t OwnerDelayNextCmdMs();
  void SetOwnerDelayNextCmdMs(int32_t Ms);
  bool OwnerIsReconnected();
  bool OwnerIsEsp();
  TQZ_UsbDevice* CurrentDevice();
  TQZ_UsbDevice* ToolsDataTarget();
  int32_t DeviceCount();
  void LogDevices();
  void LogNewDevices();

  // The USB device.
  bool OpenUSB();
  void CloseUSB();
  bool GetUSBOpened();
  // libusb said at the last transfer that the device has gone.
  bool UsbDeviceGone();
  // Takers waiting for the device while a transfer or another taker has it.
  int32_t TransferWaiters() const { return transfer_lock_.Waiting(); }
  // The owner's time-outs: its read time-out per read, 20 ms per written byte.
  void SetLibUsbTimeouts(uint32_t ReadMs);
  // Resets the open USB device (a failure is logged and ignored).
  void ResetUSB();
  // One bulk read of max(Count, 64) bytes into the read buffer; the count
  // read (0: nothing came, or the read failed and ended the thread).
  uint32_t ReadUSB(uint32_t Count);
  std::string ReadBufferData(uint32_t Count) const;
  void Close();
  bool TerminateOnTimeout() const { return FTerminateOnTimeout; }
  void SimulateDataLoss();
  // Device-side users that send data but belong to nobody here ("UserID=<n>");
  // the report readers record them while the orphan check runs.
  // Only the user ids 1..4 that exist are recorded; any other id a device
  // sends is logged once and dropped.
  void AddMissingDisconnect(uint8_t UserId);

  // Commands.
  void AddCommand(const std::string& Cmd, TQZ_UsbDevice* Target);
  void RequestHardFeature();
  void DeleteCommands(TQZ_UsbDevice* Target);
  // A queued command counts as sent only once its write has succeeded:
  // every command that leaves the queue unwritten, other than by its own
  // user's DeleteCommands, is recorded as its user's failed write
  // (SetQueuedWriteFailed) with its reason. DropCommands takes the queued
  // commands of Target (nullptr: of every user) out that way.
  void DropCommands(TQZ_UsbDevice* Target, const std::string& Why);
  // Queued commands and the one being written.
  int32_t GetCommandCount() const { return command_count_.load(); }
  // Device has a command queued or being written.
  bool HasCommandsOf(TQZ_UsbDevice* Device);
  // Ends Target's commands where they stand: the queued ones are deleted,
  // and a write of Target under way, which cannot be taken back, is awaited
  // until it has ended, at the latest after its own write time-out. True
  // when nothing of Target was deleted and no write of it is still under
  // way: every command of Target left the queue by its own write, whose
  // failure, if any, is recorded on Target.
  bool EndCommandsOf(TQZ_UsbDevice* Target);
  // Device's commands wait for the seat its login asks for: the thread still
  // runs, the device has given it none yet nor refused it, and its login went
  // out less than kLoginWaitMs ago.
  bool AwaitsSeat(TQZ_UsbDevice* Device);
  // What became of the command a send step took.
  enum class TSendResult : uint8_t { none, written, failed };
  // One send step: the command to write next, if any, behind its switch.
  // Taken: the user whose command it took (nullptr: none, or no user's).
  TSendResult SendNextCommand(TQZ_UsbDevice** Taken = nullptr);
  bool SendPendingCommand();
  // On the caller's thread, where no worker sends (an ended thread, or tools
  // mode): sends until Target has no command queued or none can go out.
  // False when the write of a command of Target failed: a write is judged by
  // its own outcome, never by what an earlier one left. A command that
  // leaves the queue unwritten is its user's queued write failure, as with
  // the worker.
  bool SendCommandsOf(TQZ_UsbDevice* Target);
  // Before a running thread is ended: lets what is queued go out (the worker
  // writes it, in tools mode the caller does), bounded by Ms.
  void FlushCommands(uint32_t Ms);
  bool SwitchUser(TQZ_UsbDevice* Target);
  bool SendCommandDisconnect(uint8_t UserId);
  bool SendCommandIntern(TQZ_UsbDevice* Target, const std::string& Cmd);

  // The ESP report reader: one read step of the worker (one bulk read, every
  // complete report in it handled), and the single-report read of tools mode
  // (True when a report was accepted).
  void ReadESP();
  bool ReadESPOneReport();
  // The Coldfire block reader: one header and its block per call; the bytes
  // read from the device (0: nothing came, or the read failed).
  uint32_t ReadCDCBlock();
  // Largest block a header may announce; a larger one is a malformed block.
  std::atomic<uint32_t> MaxCDCBlockSize{kCDCMaxBlockSize};

  // One synchronous read step (tools mode); True while not terminated.
  bool Read();
  // Every user of the device: its stream starts anew.
  void SetDeviceResetted();
  // Waits up to Ms, from the call on, for Reached to hold; true when it does.
  // Reached is looked at again on every change the thread signals (a stop
  // written, a command dropped, the thread ended): a signal of another user's
  // change, or one left from before the wait, ends no wait early.
  bool WaitState(uint32_t Ms, const std::function<bool()>& Reached);
  int32_t TimeoutCount() const { return FTimeoutCount; }
  std::vector<std::string> GetMissingDisconnects();

  // Why the thread ended: 110 time-out, 74 data loss, 574 exception, or the
  // libusb error of a failed read; 0 none.
  static constexpr int32_t kErrorDataLoss = 74;
  static constexpr int32_t kErrorTimeout = 110;
  static constexpr int32_t kErrorException = 574;
  // The end's code and text once the thread has ended, else the last error.
  int32_t ErrorCode() const;
  std::string ErrorText() const;
  // What ended the thread (see TUsbEndCause).
  using TEndCause = TUsbEndCause;
  TEndCause EndCause() const { return FEndCause; }
  bool EndedOnClose() const { return FEndCause == TEndCause::closed; }
  bool EndedOnWrite() const {
    return FEndCause == TEndCause::writeRefused || FEndCause == TEndCause::writeCut;
  }
  // The end as a user takes it.
  TUsbThreadEnd End();
  // Device takes this thread's end: true the first time for it, false once
  // the owner has taken it for Device (handed it over and logged it off).
  bool TakeEnd(TQZ_UsbDevice* Device);
  // Before the owner frees the ended thread: every other user that has not
  // taken the end yet gets it handed over, and its log-off, where it is due
  // and the user has a seat, goes out here, on the channel that is left.
  void HandOverEnd(TQZ_UsbDevice* Owner, const TUsbThreadEnd& End);
  // A write cut short left its bytes in the device, which would take the
  // next command into that frame: the reset clears it, once per end.
  void ClearCutFrame();

  std::atomic<int32_t> ReadTries{kDefaultReadTries};
  const int32_t FTimeoutCountLimit;
  std::atomic<bool> IsReconnected;
  std::atomic<bool> FHardFeaturePending{false};
  std::atomic<bool> ReadConnectedUsers{false};
  std::atomic<bool> FStopExpected{false};
  std::atomic<uint64_t> FRepeatAddrTicks{0};
  std::atomic<bool> IgnoreDataUntilStreamInterrupted[kMaxUsers + 1] = {};
  std::atomic<bool> FSimulateDataLoss{false};
  std::atomic<bool> checkMissingDisconnects{false};

 protected:
  void Execute() override;

 private:
  struct TCommand {
    std::string Cmd;                  // length byte and command, or "UserID=<n>"
    TQZ_UsbDevice* Target = nullptr;  // nullptr: a log-off entry, or a departed user's
    // A departed user's command: the device-side user (1..4) it is written
    // for, 255 when the user had none; 0 for the others.
    uint8_t DepartedUser = 0;
  };
  // A leaving user's queued commands stay and go out for its device-side
  // user: a stop the user queued must reach the device, or its slot stays
  // taken. Under FLock.
  void KeepCommandsOf(TQZ_UsbDevice* Device);
  void DroppedWrite(TQZ_UsbDevice* Target, const std::string& Cmd, const std::string& Why);
  // The entry to write next, FCommands.size() for none: the first one whose
  // user waits for no answer (a login passes its own wait) and that has no
  // earlier entry of the same user. A command reaches the user it is meant
  // for or no user: the commands of a user without a seat go out only while
  // the channel is known to point at it (its own login moved it there, and
  // nothing since), else they wait for the seat, whoever is seated or has
  // left, and those whose wait has expired are dropped as failed writes. A
  // user's wait for its own answer holds back only that user's commands, so
  // that another user's commands (a leaving user's stop among them) go out
  // within one command step. Under FLock.
  size_t NextSendable();
  // FCurrentDevice tells where the device's command channel points (nullptr:
  // not known, the next command switches). A login moves the channel to the
  // user logging in, a switch to its user; the registration of that user
  // takes the channel only while no switch or other login has moved it since.
  void NoteChannel(TQZ_UsbDevice* Target, const std::string& Cmd);
  bool ChannelAtLoginOf(TQZ_UsbDevice* Target) const {
    return !FLoginWritten || FChannelAtLogin == Target;
  }
  bool SendDepartedCommand(const TCommand& Command);
  // The device's channel points at Device, which has no seat yet: its own
  // login was the last that moved it. Under FLock.
  bool ChannelAtOwnLogin(TQZ_UsbDevice* Device) const;
  // Target, refused at a later login, still holds the slot the device gave
  // it before: no other user is seated there now.
  bool HoldsGivenSlot(TQZ_UsbDevice* Target);

  int32_t LogIdNow();
  static void LogLine(int32_t Id, const std::string& Text, bool Error);
  void LogBoth(TQZ_UsbDevice* Device, const std::string& Text, bool Error = false);
  void LogTerminated();
  std::string UserText(TQZ_UsbDevice* Device);
  bool Open_Linux();
  // The registered user that takes over from Device: the lowest or the
  // highest other user id. Under FLock.
  TQZ_UsbDevice* NextOwner(TQZ_UsbDevice* Device, bool Lowest);
  void SetOwner(TQZ_UsbDevice* Device);
  void FailThread(int32_t Code, const std::string& Text, TEndCause Cause);
  void UpdateCommandCount();  // under FLock
  // One read step of the main loop and the orphan check.
  void ReadStep();
  void CheckMissingDisconnects();
  // A log-off for a user id (1..4) the orphan check or the reader recorded.
  bool ValidLogOffId(int UserId);
  bool UsbOpen() const;
  void SetTimeoutsLocked(uint32_t ReadMs);  // under transfer_lock_

  // ESP reader stages (reading thread; the routing ones under FLock).
  bool ReadESPCheckHeader();
  bool ReadESPCheckValues();
  void ReadESPNoReceive();
  TQZ_UsbDevice* ReadESPRoute(const TTransmitReport& Report, const char* Stage);
  void ReadESPAccept(TQZ_UsbDevice* Target, const TTransmitReport& Report, const char* Stage);
  TQZ_UsbDevice* ReadESPCheckNewTarget(const TTransmitReport& Report);
  TQZ_UsbDevice* ReadESPCheckTooMany(const TTransmitReport& Report);
  bool ReadESPCheckRepeatAddr(TQZ_UsbDevice* Target, const TTransmitReport& Report);
  void ReadESPProcessReport(TQZ_UsbDevice* Target, const TTransmitReport& Report);
  // A delivered measurement: its header, and the answers it ends.
  void ProcessMeasurementAnswer(TQZ_UsbDevice* Target, const TTransmitReport& Report);
  // Drops the report at the front of FremainingData (a refused report).
  void DropReport(const TTransmitReport& Report);
  void SetError74();

  // Coldfire block reader stages (reading thread; route, apply and deliver
  // under FLock).
  // ended: a zero-length packet, which ends the device's transfer; ok with
  // nothing read is a time-out.
  enum class TPacketRead { ok, ended, failed, closed };
  TPacketRead ReadPacket(std::string& Packet, int32_t& Code, std::string& Text);
  uint32_t ReadCDCBlockStep(std::unique_lock<std::recursive_mutex>& Reading);
  void ReadCDCNoReceive();
  // An empty read: True when it ended the thread (closing, or the silence limit).
  bool CountSilence();
  void SetBlockLost(const std::string& Text, const std::string& HeaderHex);
  TQZ_UsbDevice* ReadCDCRoute(const TCDCHeaderBlock& H, uint8_t& U, bool& Ignored);
  TQZ_UsbDevice* FindNewUser(uint8_t U);
  void ReadCDCApplyHeader(TQZ_UsbDevice* Target, const TCDCHeaderBlock& H, const std::string& Raw,
                          uint8_t U);
  // A block read whole: applied and delivered under FLock. The user whose
  // flash read its tools data continue, for the caller to run after FLock.
  TQZ_UsbDevice* ReadCDCTakeBlock(TQZ_UsbDevice* Target, const TCDCBlockAssembly& Block, uint8_t U,
                                  bool Ignored);
  // True: the payload went to the tools data a flash read of Target waits for.
  bool ReadCDCDeliver(TQZ_UsbDevice* Target, const TCDCHeaderBlock& H, uint8_t U,
                      std::string Payload);
  // A frame at the next report boundary; a full buffer is reset first.
  void InsertFrame(TQZ_UsbDevice* Target, const std::string& Frame);
  void LogLowLevel(TQZ_UsbDevice* Target, const std::string& Text);
  static std::vector<std::string> HeaderLines(const TCDCHeaderBlock& H, uint8_t U);
  void LogReport(int32_t LogId, const std::string& Prefix, const TTransmitReport& Report);
  // A hex dump of stream bytes; a password answer at the front shows only its
  // header.
  static std::string MaskedHex(const std::string& Data);
  // Into a user's receive buffer; a full one is reset first.
  void Deliver(TQZ_UsbDevice* Device, const std::string& Bytes);
  // A full receive buffer: the overflow is flagged on the user and the buffer
  // reset, and the loss report of the delivery under way goes in again.
  void ResetFullBuffer(TQZ_UsbDevice* Target);
  bool HasMissingDisconnect(uint8_t UserId);

  mutable std::recursive_mutex FLock;
  std::mutex send_lock_;
  // Re-entrant: the tools-mode read runs the single-report read inside it.
  // The Coldfire reader takes it once (ReadCDCBlock), never inside another
  // hold, so that it can let it go between the packets of a block.
  std::recursive_mutex read_lock_;
  mutable TTransferLock transfer_lock_;

  // Under FLock.
  TQZ_UsbDevice* FOwner;
  std::vector<TQZ_UsbDevice*> FNewDevices;
  TQZ_UsbDevice* FDevices[kMaxUsers + 1] = {};
  int32_t FDeviceCount = 0;
  TQZ_UsbDevice* FCurrentDevice;
  TQZ_UsbDevice* FToolsDataTarget = nullptr;
  // The tools data awaited belong to a user that has left: they go nowhere.
  bool FToolsDataNobody = false;
  bool FLoginWritten = false;
  TQZ_UsbDevice* FChannelAtLogin = nullptr;  // the last login, while no switch followed
  uint8_t FClosedDevices = 0;
  // Users that have taken the thread's end (TakeEnd).
  std::vector<TQZ_UsbDevice*> FEndTaken;
  // Bit n-1 set: a user left slot n here. The Coldfire reader seats nobody
  // there by a block of that slot's late data, only by a login's answer
  // (its buffer cleared).
  uint8_t FLeftSlots = 0;
  std::vector<TCommand> FCommands;
  // A command taken off FCommands whose write has not ended yet: it still
  // counts as pending, so that nobody takes it as sent before its write.
  bool FInFlight = false;
  TQZ_UsbDevice* FInFlightTarget = nullptr;
  // How long the send under way may take, from when it began (steady
  // clock): the write time-outs of its command and of a user switch before
  // it, and the switch's pauses.
  std::chrono::steady_clock::time_point FInFlightSince;
  uint32_t FInFlightBoundMs = 0;
  std::vector<std::string> MissingDisconnects;
  std::atomic<int32_t> command_count_{0};
  std::atomic<int32_t> log_id_;

  // Under transfer_lock_.
  std::unique_ptr<TQZ_LibUsbDeviceCDC> FLibDeviceCDC;
  uint8_t FReadBuffer[kReadBufferSize] = {};

  // Written by the sender only (send_lock_).
  std::atomic<uint8_t> FDisconnectedUserId{0};

  // The reading thread's own (worker, or the caller in tools mode).
  std::string FremainingData;
  bool FFirstReceive = true;
  std::atomic<int32_t> FTimeoutCount{0};
  uint64_t FLoginWaitTicks = 0;
  uint32_t FRepeatedReportPtr = 0;
  // The loss report (frames or data lost) that the block or report being
  // delivered has put into FLossTarget's receive buffer ahead of its data;
  // no target outside that delivery.
  TQZ_UsbDevice* FLossTarget = nullptr;
  std::string FLossReport;

  TQZ_Event FStateEvent;

  std::atomic<bool> FTerminateOnTimeout{false};
  std::atomic<TEndCause> FEndCause{TEndCause::none};
  std::atomic<bool> FWriteCutShort{false};
  std::atomic<bool> FCutFrameCleared{false};
  // Bit n set: the out-of-range user id n (0, 5..16) was logged once.
  std::atomic<uint32_t> FBadUserIdsLogged{0};
  std::atomic<bool> FOpenErrorLogged{false};
  // RemoveDevice calls under way: the reader lets them take read_lock_
  // before its next step (a mutex is not fair, and the reader takes it
  // again at once).
  std::atomic<int32_t> FLeaving{0};
  std::atomic<int32_t> FErrorCode{0};
  mutable std::mutex error_lock_;  // leaf: guards FErrorText and the end's record
  std::string FErrorText;
  // The first end's code and text (FailThread), kept whatever a later read
  // or write leaves in FErrorCode.
  int32_t FEndCode = 0;
  std::string FEndText;
};
