// One physical USB device of the family as an object the transport opens,
// reads and writes without touching libusb: TQZ_LibUsbDevice finds and opens
// the one device with a vendor id, product id and serial number;
// TQZ_LibUsbDeviceCDC adds the bulk pipes of the CDC devices,
// TQZ_LibUsbDeviceHID the interrupt-in pipe and the report writes of the HID
// devices. Every failure is kept on the object (last libusb error and its
// name) and logged through its log id.
//
// Concurrency: each object is used by one thread (the CDC worker, the HID
// thread). The exception is the HID transfer's callback, which runs on
// whichever thread handles libusb events at that moment (the reader or the
// hot-plug thread): what it hands over (received bytes, flags, last error)
// is atomic or behind a leaf mutex.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// The two pairs of ESP-based devices: Espressif's default pair and the
// family's ESP CDC pair.
bool IsEspVidPid(uint16_t VID, uint16_t PID);

class TQZ_LibUsbBase {
 public:
  virtual ~TQZ_LibUsbBase() = default;

  // The last libusb error as a positive number; 0 when the last call succeeded.
  int32_t GetLastError() const;
  int32_t LastErrorCode() const;
  std::string LastErrorText() const;
  // A negative code keeps libusb's name for it and logs Prefix + name as an
  // error line; 0 or a positive code clears the text and logs nothing.
  void SetError(int32_t Code, const std::string& Prefix = std::string());

  int32_t LogId = -1;
  uint16_t VID = 0;
  uint16_t PID = 0;
  std::string SerialNumber;
  // Time-outs of a transfer of n bytes: n * multiplier + constant (ms). The
  // owner may change them from its own thread while the worker transfers.
  std::atomic<uint32_t> ReadTimeoutMultiplier{0};
  std::atomic<uint32_t> ReadTimeoutConstant{1};
  std::atomic<uint32_t> WriteTimeoutMultiplier{20};
  std::atomic<uint32_t> WriteTimeoutConstant{0};

 protected:
  // Keeps the code with an empty text and logs nothing.
  void SetErrorQuietly(int32_t Code);
  void SetTimeoutDefaults();
  uint32_t ReadTimeout(uint32_t Count) const;
  uint32_t WriteTimeout(uint32_t Count) const;

 private:
  mutable std::mutex error_lock_;  // leaf: guards the two fields below
  int32_t FLastError = 0;
  std::string FLastErrorText;
};

class TQZ_LibUsbDevice : public TQZ_LibUsbBase {
 public:
  // Opens the one attached device with these ids and this serial number
  // (case included). Raises ELibUsb: code -4 "LibUsb: QZ_USB device not
  // found.", "LibUsb: More than one QZ_USB device found.", or the code of the
  // failing libusb call.
  TQZ_LibUsbDevice(int32_t LogId, uint16_t VID, uint16_t PID, const std::string& SerialNumber);
  ~TQZ_LibUsbDevice() override;
  TQZ_LibUsbDevice(const TQZ_LibUsbDevice&) = delete;
  TQZ_LibUsbDevice& operator=(const TQZ_LibUsbDevice&) = delete;

  libusb_device_handle* Device = nullptr;  // owned
  libusb_context* Context = nullptr;       // the process-wide context, not owned
  // "/dev/bus/usb/BBB/DDD", for the log lines that tell a user what to do.
  std::string NodePath;

 protected:
  // Claims the interface; when a kernel driver holds it, detaches the driver
  // and claims once more. Raises ELibUsb.
  void ClaimInterface(int Interface, const char* Who);
};

class TQZ_LibUsbDeviceCDC : public TQZ_LibUsbDevice {
 public:
  static constexpr int kInterface = 1;
  static constexpr uint8_t kBulkIn = 0x82;
  static constexpr uint8_t kBulkOutEsp = 0x02;
  static constexpr uint8_t kBulkOutColdfire = 0x03;

  TQZ_LibUsbDeviceCDC(int32_t LogId, uint16_t VID, uint16_t PID, const std::string& SerialNumber);
  ~TQZ_LibUsbDeviceCDC() override;

  // One bulk IN transfer of up to Count bytes; a time-out is a successful
  // read of what arrived (possibly nothing). False on other errors (Done 0).
  bool READ(uint8_t* Buffer, uint32_t Count, uint32_t& Done);
  // One bulk OUT transfer; true also on a time-out, so the caller compares
  // Done with Count.
  bool WRITE(const uint8_t* Data, uint32_t Count, uint32_t& Done);

  int Interface = -1;  // claimed, released by the destructor
  uint8_t BulkIn = kBulkIn;
  uint8_t BulkOut = kBulkOutColdfire;
};

class TQZ_LibUsbDeviceHID : public TQZ_LibUsbDevice {
 public:
  static constexpr int kInterface = 0;
  static constexpr uint8_t kInterruptIn = 0x81;
  static constexpr int kBufferSize = 64;
  static constexpr unsigned kTransferTimeoutMs = 1000;
  static constexpr int kReportLength = 129;  // report id and 128 report bytes

  TQZ_LibUsbDeviceHID(int32_t LogId, uint16_t VID, uint16_t PID, const std::string& SerialNumber);
  ~TQZ_LibUsbDeviceHID() override;

  // Reads a report of BytesToRead bytes (report id 0 first). True also on a
  // time-out (BytesRead 0 and Data empty when nothing arrived).
  bool Read(std::string& Data, int32_t BytesToRead, int32_t& BytesRead);
  // Writes a report (first byte the report id) by SET_REPORT.
  bool Write(const uint8_t* Report, int32_t Count, int32_t& Written);
  // Up to N bytes of received data, waiting for one interrupt transfer when
  // fewer are buffered; the count taken, or a negative libusb error.
  int32_t hid_read(std::string& Data, int32_t N);
  // From another thread: ends the transfer a reader waits for and refuses
  // further reads until AllowTransfers, so that the HID thread is stopped
  // without ever being killed inside libusb.
  void CancelTransfer();
  void AllowTransfers();
  bool TransfersCancelled() const { return cancel_requested_.load(); }

  int Interface = -1;
  uint8_t InterruptIn = kInterruptIn;
  // Each interrupt transfer's time-out; tests shorten it.
  unsigned TransferTimeoutMs = kTransferTimeoutMs;
  int32_t HIDInputReportLength = kReportLength;
  int32_t HIDOutputReportLength = kReportLength;

 private:
  static void LIBUSB_CALL read_callback(libusb_transfer* Transfer);
  // Waits until the submitted transfer's callback has run.
  void AwaitCallback();

  libusb_transfer* Transfer = nullptr;  // owned; allocated once
  unsigned char Buffer[kBufferSize] = {};

  std::mutex received_lock_;  // leaf: guards Received
  std::string Received;
  std::atomic<bool> TransferCanceled{false};
  std::atomic<bool> TransferCompleted{false};
  // Set with either flag; libusb_handle_events_completed watches it.
  std::atomic<int> completion_{0};
  // The transfer is submitted and its callback has not run yet.
  std::atomic<bool> in_flight_{false};
  // Leaf: orders a submission against a cancel from another thread.
  std::mutex cancel_lock_;
  std::atomic<bool> cancel_requested_{false};
};
