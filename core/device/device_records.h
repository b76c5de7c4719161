// The records that gather a base device's state by owner: each says once
// who writes it and who reads it. The device hands out those that a
// transport must not write only as const references.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "fhr_settings.h"
#include "guarded_value.h"
#include "qz_types.h"
#include "report_struct.h"

class TQZ_ReportDevice;

// What the device is and how its holder set it up: the slot it asks for,
// its path, its modes and settings. Written by whoever creates or holds the
// device (its constructor, the window, the engine, the source slot, a test)
// through TQZ_BaseDevice::SetUp or the device's setters (SetContextTool,
// SetLowLevelLog, SetRecoverMode, SetBlockingIO, SetReadTimeoutMs); read by
// everyone through TQZ_BaseDevice::Identity. A transport only reads it, apart
// from its constructor and its own form of those setters. Each field is a
// single value written whole.
struct TQZ_DeviceIdentity {
  static constexpr int32_t kDefaultReadTimeoutMs = 200;

  std::atomic<uint8_t> UserID{255};
  TGuardedValue<std::string> DevicePath;
  std::atomic<bool> ContextTool{false};
  std::atomic<bool> Opt7019{false};
  std::atomic<bool> MissingIdCheck{false};
  std::atomic<bool> RecordBinaryData{false};
  std::atomic<bool> ShortCmdLog{false};
  std::atomic<bool> LowLevelLog{false};
  std::atomic<int32_t> RecoverMode{0};
  std::atomic<bool> BlockingIO{false};
  std::atomic<int32_t> ReadTimeoutMs{kDefaultReadTimeoutMs};
};

// The device's counters. Written only through the device's counting
// operations (AddBytesReceived, SetDeviceBufferAmount,
// AddTransmitBufferOverflow, UpdateRunningSince, SerialReportCountInc), which
// the transport threads and the readers call; read by anyone, as copies.
struct TQZ_DeviceStats {
  TGuardedValue<TQZ_Statistics> Statistics;
  std::atomic<int32_t> SerialReportCount{0};
};

// The device's last error: its result, text and operating-system code.
// Written by the operation that fails (a transport's open, write or check of
// its receiving side, the flash read) and by a transport's report of a data
// loss or of the stream's recovery; taken over and cleared by the report
// device and the engine (TQZ_BaseDevice::ClearError); read by the driving
// thread. Each field is a single value written whole; the held loss and
// recovery are guarded by the record's own lock, inside which only the
// text's leaf lock is taken.
class TQZ_DeviceResult {
 public:
  std::atomic<QZ_Result> LastResult{QZ_No_Err};
  TGuardedValue<std::string> ErrorText;
  std::atomic<int32_t> SystemLastError{0};
  // Why a command queued for this device was not written (empty: none
  // since it was last taken). The transport's queue sets it; whoever waits
  // for the queue takes it, and the first failure is the one kept.
  TGuardedValue<std::string> QueuedWriteFailure;

  void SetQueuedWriteFailed(const std::string& Why) {
    QueuedWriteFailure.Update([&](std::string& v) {
      if (v.empty()) v = Why.empty() ? std::string("write failed") : Why;
    });
  }
  std::string TakeQueuedWriteFailure() {
    return QueuedWriteFailure.Update(
        [](std::string& v) { return std::exchange(v, std::string()); });
  }

  // Taking the error: clears it. A held data loss is dropped when it is
  // the error taken, and published again when another one was.
  void Clear();
  // A data loss of the stream: published as the device's error and held
  // until a reader takes it, so that no later success or clear of the
  // device's own wipes it.
  void ReportDataLoss(const std::string& Text);
  // The stream is back (QZ_No_Err_Recovered): published at once, or, while
  // a data loss is held, once its reader has taken the loss.
  void ReportRecovered(const std::string& Text);
  // The device's own success or recovery: clears its error, keeping a held
  // data loss published.
  void ClearOwnError();
  // A new stream begins: a loss of the old one is no longer told.
  void ForgetDataLoss();
  // The error shown is a held data loss: no failure of the device's own step.
  bool ShowsHeldDataLoss();

 private:
  void ClearLocked();  // under loss_lock_

  std::mutex loss_lock_;
  std::string held_loss_;      // empty: none
  std::string held_recovery_;  // told after the held loss; empty: none
};

// The marks of the device's session (from OpenPort to ClosePort) and of the
// commands in it: whether it is open and how commands may be written, the
// command sent last and the delay or answer that holds the next one back,
// the marks of its stream, and the steps of the flash and FHR reads that run
// in it. Written by the transport (its open, close, writes and receiving
// thread) and by the device's own command and read steps; read by the
// report device, the engine and the window. It lives as long as the device,
// not made new at an open: what an open needs fresh, the transport's open
// sets. Each field is a single value written whole.
struct TQZ_DeviceSession {
  std::atomic<bool> PortIsOpened{false};
  std::atomic<bool> ForcedClose{false};
  std::atomic<bool> ResetCmdSent{false};
  std::atomic<bool> DirectCmdWrite{false};
  std::atomic<uint8_t> CFUserID{255};  // the slot the device gave this session
  std::atomic<TCmdResponseType> CmdResponse{crt_none};
  std::atomic<int32_t> DelayNextCmdMs{0};
  std::atomic<uint64_t> DelayNextCmdStart{0};  // ticks
  TGuardedValue<std::string> LastCommand;
  std::atomic<uint64_t> LastCommandTicks{0};
  std::atomic<uint8_t> LastNVSKey{255};
  std::atomic<uint32_t> RepeatAddress{0};
  std::atomic<int32_t> LastValueCount{0};
  std::atomic<int32_t> FlashReadAmount{0};
  std::atomic<int32_t> FlashReadState{0};
  std::atomic<uint64_t> FlashReadTicks{0};
  TGuardedValue<std::string> FlashData;
  std::atomic<TQZ_ReportDevice*> FHRReportDevice{nullptr};  // not owned
  std::atomic<int32_t> FHRReadCount{0};
  std::atomic<int32_t> FHRLastReadCount{-1};
  std::atomic<int32_t> FHRRepeatCount{0};  // repeated reads of the current slice
  TGuardedValue<TFHRSettings> FHRSettings;
  // Installed by the USB device's OpenPort and called by the driving thread
  // only (DeviceRead, DeviceWrite), so they need no lock.
  std::function<void(std::string& Data, uint8_t Count)> ReadHandler;
  std::function<bool(const std::string& Cmd)> WriteHandler;
};

// What the device told about itself in its reports and answers: its
// processor and versions, FPGA, serial number, hardware features, users and
// the form of its reports. Written by the readers and the transports as they
// learn it, through the device's setters (which log each change once) or,
// where a transport recognises the device itself, directly; read by
// everyone. Each field is a single value written whole.
struct TQZ_DeviceReported {
  std::atomic<TPeerType> PeerType{peerUnknown};
  std::atomic<int32_t> FirmwareVersionNumber{0};
  std::atomic<int32_t> ESPFirmwareMajor{-1};
  std::atomic<int32_t> ESPFirmwareMinor{-1};
  std::atomic<uint8_t> FlagVersion{255};
  std::atomic<TFPGAType> FPGAType{ft_Unknown};
  TGuardedValue<std::string> FPGAVersion;
  std::atomic<bool> SerialNumberKnown{false};
  std::atomic<int32_t> SerialNumberValue{-1};
  std::atomic<uint16_t> HardFeature{0};
  std::atomic<uint32_t> HardFeature32{0};
  std::atomic<bool> IsHRB{false};
  TGuardedValue<std::string> UserConnected;
  std::atomic<TDeviceStartState> DeviceStartState{ssUnknown};
  std::atomic<bool> ReferenceClockError{false};
  std::atomic<int32_t> Divisor7901{0};
  std::atomic<uint16_t> VRXReportHeader{0xFFFF};
};
