// The device model shared by every transport: the receive and tools ring
// buffers that transport threads fill, reading and peeking for the report
// readers, the command delay and the awaited answer that hold back further
// commands, the last error, and what is known about the device.
//
// Its state lives in records by owner (device_records.h), each stating who
// writes it and who reads it: what the device is and how its holder set it
// up (Identity, SetUp), what it told about itself (FReported), its last error
// (FResult), the marks of its session (FSession) and its counters (Stats).
//
// Concurrency: the ring buffers carry their own locks. Every other field that
// a transport thread and the driving thread share is a single value written
// whole by one thread and read by others: scalars are std::atomic, strings and
// records are TGuardedValue (copy-out under a leaf mutex). A reader may see a
// value one step late; that only delays a command by one handler call.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "circular_buffer.h"
#include "device_info.h"
#include "device_records.h"
#include "fhr_settings.h"
#include "guarded_value.h"
#include "qz_event.h"
#include "qz_types.h"
#include "report_struct.h"
#include "streams.h"
#include "tools_answers.h"
#include "transmit_report.h"

class TQZ_ReportDevice;

class TQZ_BaseDevice {
 public:
  static constexpr uint32_t kReceiveBufferSize = 1048576;
  static constexpr uint32_t kRemoteReceiveBufferSize = 2097152;
  static constexpr uint32_t kToolsBufferSize = 4096;
  static constexpr int32_t kDefaultReadTimeoutMs = TQZ_DeviceIdentity::kDefaultReadTimeoutMs;
  static constexpr uint8_t kToolsReadPiece = 255;

  // The source kind is an argument because the receive buffer's size depends
  // on it. ReceiveEvent (not owned) may be null: the device then makes its own.
  TQZ_BaseDevice(TSourceType SourceType, int32_t LogId, int32_t DeviceIndex, TQZ_Event* Event,
                 bool ResetEventOnEmpty);
  virtual ~TQZ_BaseDevice();
  TQZ_BaseDevice(const TQZ_BaseDevice&) = delete;
  TQZ_BaseDevice& operator=(const TQZ_BaseDevice&) = delete;

  // The device's text for log lines: a description of the connection.
  virtual std::string ToString() const { return "TQZ_BaseDevice"; }

  // Operations the transports override.
  virtual std::string GetHostName() { return std::string(); }
  virtual std::string GetIP() { return std::string(); }
  virtual void SetDeviceStartState(TDeviceStartState State);
  virtual void SetRecoverMode(int32_t Mode) { FIdentity.RecoverMode = Mode; }
  virtual void SetReferenceClockError(bool Flag) { FReported.ReferenceClockError = Flag; }
  virtual int32_t GetSerialNumberValue() { return FReported.SerialNumberValue; }
  virtual void SetLowLevelLog(bool Flag);
  // True when the device is lost; may set LastResult and ErrorText.
  virtual bool CheckThreadEnd() = 0;
  virtual int32_t GetPendingCmdsCount() { return 0; }
  virtual void SetBlockingIO(bool Flag);
  virtual void SetReadTimeoutMs(uint32_t Ms);
  // The stored form of a read time-out: at most INT32_MAX ms, so that no
  // value turns negative and with it into an endless wait.
  static constexpr int32_t ClampReadTimeoutMs(uint32_t Ms) {
    return Ms > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(Ms);
  }
  virtual int32_t GetDelayNextCmdMs();
  virtual void SetDelayNextCmdMs(int32_t Ms);
  virtual void DeleteCommands() {}
  // Ends the pending commands where they stand: those still queued are
  // deleted, and a write under way, which cannot be taken back, is awaited
  // until it has ended (bounded by its own write time-out). True only when
  // every pending command left by its own write, whose failure, if any, is
  // the device's recorded queued-write failure.
  virtual bool EndCommands() {
    DeleteCommands();
    return false;
  }
  virtual void Rewind() {}
  virtual void SetDeviceBufferAmount(uint32_t Amount);
  // Taking the device's error (FResult.Clear): clears it.
  virtual void ClearError();
  virtual bool ReadFHRData(TQZ_ReportDevice* ReportDevice);
  // True when the device was closed in order or was not open.
  virtual bool ClosePort() = 0;
  virtual bool OpenPort(std::string& ErrText) = 0;
  virtual void DeviceRead(std::string& S, uint8_t N);
  // False on failure, with the reason in LastResult and ErrorText.
  virtual bool DeviceWrite(const std::string& Cmd) = 0;
  // The tools buffer as it is held, named NVS answers too; a transport adds
  // its own steps (reading the device itself, a pending flash read).
  virtual void ToolsRead(std::string& S, uint8_t N);
  virtual void ToolsReadIntern(std::string& S, uint8_t N);
  virtual bool ConfirmPeekedData(uint16_t N);
  virtual void DevicePeek(std::string& S, int32_t N);
  virtual bool DevicePeekChar(uint8_t& C);
  virtual bool IsSameDevice(const TQZ_BaseDevice* Other) const { return Other == this; }
  virtual QZ_Result SimulateDataLoss() { return QZ_DLL_internalError; }

  // Buffers and reading.
  uint32_t GetReceiveCount() { return ReceiveBuffer->Count(); }
  bool CheckBufferCleared() { return ReceiveBuffer->CheckBufferCleared(); }
  bool IsConnected() { return FSession.PortIsOpened || ReceiveBuffer->Count() > 0; }
  // Empties the receive and tools buffers and takes back their cleared
  // flags: nothing one session received reaches the next, and a closed
  // device no longer counts as connected.
  void ClearBuffers();
  bool WaitReceiveEvent();
  void ToolsReadAll(std::string& S);
  // The in-order reads of tools data (FPGA codes, status answers): ToolsRead
  // and ToolsReadAll with their transport's steps, but of the tools buffer
  // they take only data that names no item. An NVS answer that names one is
  // dropped, as only the read of its item takes it (TakeNVSAnswer).
  void ToolsReadData(std::string& S, uint8_t N);
  void ToolsReadAllData(std::string& S);
  // Tools data of an ESP report as a transport received it: an NVS answer
  // goes into the tools buffer with the item it names. False when the
  // buffer has no room.
  bool DeliverToolsData(const TTransmitReport& Report, const std::string& Data);
  // The answer to the read of one NVS item: the one that names it (those
  // in front of it are dropped, their byte count in Dropped), else at most
  // Max bytes of data that names no item. Empty when none has come.
  std::string TakeNVSAnswer(uint8_t Key, uint8_t Index, uint32_t Max, bool NamedOnly,
                            uint32_t& Dropped);

  // Commands and their answers.
  void SetCmdResponse(TCmdResponseType Value);
  void SetLastCommand(const std::string& Cmd);
  std::string CmdToText(const std::string& Cmd) const;
  static bool Is7020Cmd(const std::string& Cmd);
  static bool IsChannelCmd(const std::string& Cmd);
  static bool IsReadNVSCmd(const std::string& Cmd);
  void WaitSleep(uint32_t Ms);

  // Errors.
  void SetSystemErrorText(int32_t Code, const std::string& Prefix, const std::string& Text);
  void SetSystemError(int32_t Code, const std::string& Prefix);

  // Modes.
  void SetContextTool(bool Flag);
  bool IsUSB() const { return SourceType == QZ_HID || SourceType == QZ_CDC; }

  // Device state taken from reports. Each setter does nothing for an
  // unchanged value and logs a change once.
  void SetFirmwareVersionNumber(int32_t N);
  void SetESPFirmwareVersion(int32_t Major, int32_t Minor);
  // Text: the FPGA version the device reports, YYMMDD, a point, two characters.
  void SetFFPGAVersion(const std::string& Text);
  // Only file sources: the transports set the peer when they recognise it.
  void SetPeerType(TPeerType Peer);
  void SetVRXReportHeader(uint16_t Header);
  // Cold or warm start from the first timestamp frame in a block of text frames.
  void CheckTimeStampBytes(const std::string& Data);
  void SetSerialNumberValue(int32_t N);
  void SetCFUserID(uint8_t Id);
  uint8_t GetCFUserID() const { return FSession.CFUserID; }
  // Table: the device's 16-byte table of connected users.
  void SetUserConnected(const std::string& Table);
  void SetIsHRB();
  void SetHardFeature(uint16_t Value);
  void SetHardFeature32(uint32_t Value);
  // This device's record in the process-wide device information list
  // (created on first use), refreshed from the device, as a view that holds
  // the list's lock while it lives; empty while the serial number is unknown
  // or the device library is not started.
  TLockedDeviceInfo GetDeviceInfo();

  // Statistics.
  void AddBytesReceived(uint64_t N);
  uint32_t GetDeviceBufferAmount();
  void AddTransmitBufferOverflow();
  void UpdateRunningSince(int64_t Ms);
  void SerialReportCountInc();
  const TQZ_DeviceStats& Stats() const { return FStats; }

 protected:
  // A transport starts counting again: all of it at the first data of a
  // stream, the device's buffer amount at an open.
  void InitStatistics();
  void InitDeviceBufferAmount();

 public:
  // One step of the flash read of a Coldfire device (serial number); the
  // transports call it until FlashReadState reaches 3.
  void ReadFlash();
  // The step of a flash read that waits for its data (state 1 or 2, taken
  // once): it never starts a read, so it writes nothing to the device. For a
  // reader that must not write, and whose check of the state must not meet
  // another thread's change of it.
  void ContinueFlashRead();
  // Evaluates the data of a 7902 report and sends the next FHR slice read
  // while one runs. Result is empty, or the report text beginning "7902;".
  void Check7902Report(std::string& Result, const std::string& Data);

  // Reads of a slice that the device answers with 255 although it has FHR
  // data; after that the read is given up.
  static constexpr int32_t kMaxFHRRepeatReads = 3;

  // Recording of received raw bytes (nothing in the program starts it).
  void SaveBinaryData(const void* Data, size_t Len);
  bool StopSaveBinaryData();

  // What the device is and how its holder set it up (its rule:
  // device_records.h): read by everyone, written only by the holder.
  const TQZ_DeviceIdentity& Identity() const { return FIdentity; }
  TQZ_DeviceIdentity& SetUp() { return FIdentity; }

  // The last error, with the held data loss (its rule: device_records.h).
  TQZ_DeviceResult FResult;

  // The marks of the session and of its commands (their rule:
  // device_records.h).
  TQZ_DeviceSession FSession;

  // What the device told about itself (its rule: device_records.h).
  TQZ_DeviceReported FReported;

  // Set at construction, read by every thread.
  const int32_t LogId;
  const int32_t DeviceIndex;
  const TSourceType SourceType;
  const bool ResetEventOnEmpty;

  // Owned recording stream; used by the driving thread only.
  std::unique_ptr<TStream> BinaryDataStream;

 private:
  TQZ_DeviceIdentity FIdentity;
  TQZ_DeviceStats FStats;

  class TDataReadScope;
  bool FlashReadSupported();
  void FlashReadStep(int32_t State);
  // The tools buffer's part of an in-order read: N bytes of data that names
  // no item, all or nothing, named answers dropped. A read of 0 reads nothing.
  void TakeToolsData(std::string& S, uint32_t N);
  // Ends an FHR read with the table as it stands after Init (empty flash or FRAM).
  void EndFHRRead(std::string& Result, const char* LogText);

  // Destroyed after the buffers, which point at it.
  std::unique_ptr<TQZ_Event> OwnedReceiveEvent;

 public:
  TQZ_Event* const ReceiveEvent;
  const bool OwnsReceiveEvent;
  const std::unique_ptr<TCircularBuffer> ReceiveBuffer;
  const std::unique_ptr<TCircularBuffer> ToolsBuffer;
  // What the tools buffer holds, answer by answer.
  TToolsAnswers ToolsAnswers{*ToolsBuffer};

 private:
  // Reading with at most one wait: fetch() tries the buffer once.
  template <class Fetch>
  bool ReadWithOneWait(Fetch fetch);
};
