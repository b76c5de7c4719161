// The device connection of a USB-attached device: one object per (physical
// device, device-side user). It carries the device's description, the names
// that identify it, its serial number and the state that the USB thread
// reports on its user.
//
// Concurrency: the description is set at construction and never changes; the
// flags that the USB thread writes from its own thread are atomics, read
// without a lock by the thread that drives the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <memory>
#include <optional>

#include "base_device.h"
#include "guarded_value.h"
#include "hid_thread.h"
#include "libusb_classes.h"

class TQZ_UsbThread;

struct TQZ_UsbDeviceDesc {
  TSourceType Kind = QZ_CDC;
  // The device's physical place on the bus ("1-2.4"); the two objects of one
  // physical device have the same path.
  std::string Path;
  uint16_t VID = 0;
  uint16_t PID = 0;
  std::string SerialNumber;
  std::string Product;
  std::string Manufacturer;
};

enum TUsbLoginState : uint8_t { waitBufferCleared = 0, waitVersion = 1, registered = 2 };

// What ended a USB thread, beside its code (110 stands for several): the
// device fell silent (attached, but sending nothing), the end a close asked
// for (silence after Close, with no command left and no write cut short), a
// write the device refused or cut short, the login's answer that never came,
// a failed read, a malformed stream (data lost) or an exception. The first
// end is the thread's: its cause, code and text stay, whatever fails after
// it.
enum class TUsbEndCause : uint8_t {
  none,
  silence,
  closed,
  writeRefused,
  writeCut,
  loginWait,
  readFailed,
  dataLoss,
  exception
};

// A thread's end as each of its users is told it, whichever looks first.
struct TUsbThreadEnd {
  TUsbEndCause Cause = TUsbEndCause::none;
  std::string Text;   // the thread's error text
  bool Gone = false;  // libusb said the device has gone
};

// What one session (one open of the device) learns about its stream, its
// recovery and its user: written by the USB thread or the recovery, read by
// the driving thread, each field whole (atomic). Every OpenPort makes a new
// record, so nothing of an earlier session reaches the next: not a repeat
// address that makes a fresh open a reconnect, not a reset sent, not a
// refusal of the device, not the end of an earlier thread; a thread still
// holding the record of an earlier session writes into that one.
#define QZ_USB_SESSION_FIELDS(X)                                    \
  X(bool, IsReconnected, false)                                     \
  X(uint64_t, ReconnectStart, 0)                                    \
  X(bool, RecoverNeeded, false)                                     \
  X(bool, ClosedForRecover, false)                                  \
  X(bool, IsSlave, false)                                           \
  X(bool, DeviceResetted, false)                                    \
  X(bool, DataLoss, false)                                          \
  X(int32_t, InterruptCount, 0)                                     \
  X(double, LastInterruptTime, 0)                                   \
  X(int32_t, ReopenFailures, 0)                                     \
  X(bool, NotConnectedLogged, false)                                \
  X(bool, OpenErrorLogged, false)                                   \
  X(bool, BufferOverflow, false)                                    \
  X(bool, TooManyUsers, false)                                      \
  X(bool, StopSent, false)                                          \
  X(bool, LogOffOwed, false)     /* its slot not freed yet */       \
  X(uint64_t, LoginSentTicks, 0) /* the last login was written */   \
  X(uint8_t, LoginState, waitBufferCleared)                         \
  X(uint32_t, RepeatAddress, 0) /* where the stream would resume */ \
  X(bool, ResetCmdSent, false)  /* 85 50 or 85 51 was written */

struct TQZ_UsbSession {
#define QZ_USB_SESSION_FIELD(Type, Name, Initial) std::atomic<Type> Name{Initial};
  QZ_USB_SESSION_FIELDS(QZ_USB_SESSION_FIELD)
#undef QZ_USB_SESSION_FIELD
  // The end of a thread that its owner freed, handed over before (none:
  // nothing held). Set by the owner's thread, taken by this user's.
  TGuardedValue<std::optional<TUsbThreadEnd>> HeldThreadEnd;
};

std::string LoginStateToStr(uint8_t State);

class TQZ_UsbDevice : public TQZ_BaseDevice {
 public:
  static constexpr int32_t kReconnectTimeoutMs = 7000;
  static constexpr int32_t kEspReadTimeoutMs = 100;
  // The system error of a USB device that is gone or cannot be opened, and
  // the error code of a USB thread whose device went.
  static constexpr int32_t kErrorDeviceGone = 6;

  TQZ_UsbDevice(int32_t LogId, int32_t DeviceIndex, TQZ_Event* ReceiveEvent, bool SignalEvent,
                const TQZ_UsbDeviceDesc& Desc);
  ~TQZ_UsbDevice() override;

  bool IsBootloader() const;
  std::string GetDisplayName() const;
  std::string GetSerialNumberPart() const;
  int32_t GetSerialNumberValue() override;
  bool HasSerialNumber() const { return !SerialNumber.empty(); }
  std::string GetUserText() const;
  std::string ToString() const override;

  void SetLoginState(uint8_t S);
  void SetDataLoss(bool B);
  void SetMultiUSB();
  void SetTooManyUsers();
  void SetBufferOverflow();
  void SetResetCmdSet();
  void SetRepeatAddress(uint32_t A) { Session()->RepeatAddress = A; }
  // A resumed stream did not continue where expected.
  void SetReconnectFailed(bool DeviceRestarted, bool BufferCleared);
  void SetDeviceResetted();
  void ResetErrorDataTransferInterrupted();
  void SetDeviceBufferAmount(uint32_t Amount) override;

  void ClearError() override;
  // The device's own open succeeded: its error is cleared as ClearError
  // does, a held data loss staying published.
  void ClearOpenError();
  // The same physical device: the same ids, the same full serial number and
  // the same place on the bus. Two devices that carry one nick name are not
  // the same device.
  bool IsSameDevice(const TQZ_BaseDevice* Other) const override;

  // The connection: CDC devices get the worker thread of their physical
  // device from the thread list (shared with the other users of it).
  bool CheckThreadEnd() override;
  bool ClosePort() override;
  bool OpenPort(std::string& ErrText) override;
  bool DeviceWrite(const std::string& Cmd) override;
  void DeviceRead(std::string& S, uint8_t N) override;
  void ToolsRead(std::string& S, uint8_t N) override;
  void DevicePeek(std::string& S, int32_t N) override;
  bool DevicePeekChar(uint8_t& C) override;
  int32_t GetPendingCmdsCount() override;
  void SetReadTimeoutMs(uint32_t Ms) override;
  int32_t GetDelayNextCmdMs() override;
  void SetDelayNextCmdMs(int32_t Ms) override;
  void DeleteCommands() override;
  bool EndCommands() override;
  QZ_Result SimulateDataLoss() override;

  bool SendStopCmd();
  // The session's user holds a slot of the device that no stop or reset
  // has freed yet: its login went out, and the device did not refuse it or
  // had seated it before it refused a later login.
  bool LogOffOwed() const;
  // The slot the device gave this session's user (its CF id), 0 none. A
  // later login that the device refused leaves it held.
  uint8_t GivenSlot() const;
  bool CDCOpen(bool ClearBuffer);
  bool CDCClose(bool SendStop);
  bool CDCWrite(const std::string& Cmd);
  void CDCRead(std::string& Data, uint8_t Count);
  bool CDCCheckThreadEnd();
  // No recovery resumes this user's stream after its thread's end.
  bool NoRecover() const;
  // The end calls for this user's log-off: a session that reached the device
  // ends with it, unless the device went, refused a user it never seated,
  // the close asked for the end, or a recovery resumes the stream.
  bool LogOffDue(const TUsbThreadEnd& End) const;
  // What the user is told of its thread's end, and the recovery it starts.
  void ReportThreadEnd(const TUsbThreadEnd& End);
  // The end its thread's owner handed over; none when nothing is held.
  std::optional<TUsbThreadEnd> TakeHeldThreadEnd();
  void RecoverFromUSBError();
  void SetDeviceNotConnected();
  bool IsDevicePresent();
  bool IsUsbClosed();
  TQZ_UsbDevice* GetThreadOwner();
  void SetReadTries(int32_t N);
  // The HID path (QZ_HID): the libusb HID device, its reports both ways and,
  // outside tools mode, the HID thread.
  bool HIDOpen();
  bool HIDClose();
  void HIDStartThread();
  // Ends the HID thread: terminated, its transfer cancelled, joined.
  void HIDCloseThread();
  bool HIDReadOneReport(uint32_t& BytesRead);
  bool HIDReadAndDump(uint32_t& BytesRead);
  // One payload block (first byte the payload length) of one or several reports.
  bool HIDReadReport(std::string& Block);
  void HIDToolsRead(std::string& Data, uint8_t Count);
  void HIDThreadRead(std::string& Data, uint8_t Count);
  bool HIDWrite(const std::string& Cmd);
  bool HIDWriteReport(const std::string& Report);
  int32_t GetHIDReportLength() const { return HIDOutputReportLength - 1; }
  bool HIDCheckThreadEnd();

  // The open HID device and the HID thread. Replaced by the driving thread
  // only while no HID thread uses them (none, or one suspended on its
  // condition variable, which orders the hand-over).
  std::unique_ptr<TQZ_LibUsbDeviceHID> LibDeviceHID;
  std::unique_ptr<THIDThread> HIDThread;
  // State of the report reads: the HID thread's while it runs, else the
  // driving thread's (tools mode).
  std::string HIDReport;
  int32_t HIDInputReportLength = TQZ_LibUsbDeviceHID::kReportLength;
  int32_t HIDOutputReportLength = TQZ_LibUsbDeviceHID::kReportLength;
  uint16_t HIDCounter = 0xFFFF;
  std::string HIDLastDump;
  // The driving thread's: bytes of HIDWrite not written yet.
  std::string HIDPending;
  // Each interrupt transfer's time-out of the HID device; tests shorten it.
  std::atomic<uint32_t> HIDTransferTimeoutMs{TQZ_LibUsbDeviceHID::kTransferTimeoutMs};
  // How long HIDCloseThread waits for the thread before it waits for its
  // transfer's own time-out.
  static constexpr uint32_t kHIDCloseWaitMs = 1000;

  // Leaves the thread for good (the object goes): no thread keeps a pointer
  // to it, and a thread it owns alone is ended and freed.
  void DetachThread();
  // The one way a user lets go of its thread, whichever way the thread
  // ended or goes on: a running thread is left, and goes on while other
  // users keep it; an ended one is forgotten by a further user (a slave)
  // and freed by its owner; a thread nobody else keeps gets FlushMs for
  // what is queued, is ended, its device closed, and freed, once.
  void ReleaseThread(uint32_t FlushMs);
  // The thread serving this user; owned (and freed) by the thread's owner.
  // Used by the driving thread only.
  std::atomic<TQZ_UsbThread*> UsbThread{nullptr};

  // From the description; never changed.
  const std::string FriendlyName;
  const std::string SerialNumber;
  const std::string Product;
  const std::string Manufacturer;
  const uint16_t PID;
  const uint16_t VID;

  // Set at construction for ESP peers: the first version request in the
  // object's life is dropped.
  std::atomic<bool> IgnoreFirstVersionCmd{false};

  // The current session's record (see TQZ_UsbSession); never null.
  std::shared_ptr<TQZ_UsbSession> Session() const { return session_.Get(); }
  // A new record for a new session (OpenPort).
  void NewSession() { session_.Set(std::make_shared<TQZ_UsbSession>()); }
  // Written by the USB thread or the driving thread; not of one session.
  std::atomic<bool> MultiUSB{false};
  std::atomic<bool> RecoverIsRunning{false};
  std::atomic<int32_t> ReconnectTimeoutMs{kReconnectTimeoutMs};
  std::atomic<bool> IsClosing{false};
  // The libusb error (negative) of the last open that failed, 0 when the
  // last open did not fail with one. Set by the opening thread.
  std::atomic<int32_t> OpenLibUsbError{0};
  // The last open failed because the device is not there (libusb's no-device
  // or not-found): it has gone, it is not in use elsewhere.
  bool OpenFoundDeviceGone() const;

 private:
  // The close of a session whose thread ended before its log-off reached
  // the device: the log-off goes out on a connection of its own.
  void SendOwedLogOff();
  TGuardedValue<std::shared_ptr<TQZ_UsbSession>> session_{std::make_shared<TQZ_UsbSession>()};
  // A two-byte command.
  static std::string Bytes2(uint8_t A, uint8_t B);
};
