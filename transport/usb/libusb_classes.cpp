/*
 * Opens a USB device through libusb by vendor id, product id and serial number, and moves bytes
 * over bulk pipes (CDC) or interrupt and control transfers (HID). The base constructor finds and
 * opens the device, the derived ones claim their interface; destruction releases the interface
 * before the base closes the handle. HID reads are asynchronous: hid_read submits one reusable
 * transfer and handles events until read_callback has stored the bytes and set a flag, possibly on
 * another thread. Failures end up in a last-error pair under error_lock_, while constructors also
 * throw ELibUsb.
 */
#include "libusb_classes.h"

#include <algorithm>

#include "helpers.h"
#include "libusb_context.h"
#include "logger.h"
#include "usb_ids.h"

// completion_ is passed to libusb_handle_events_completed through a cast to an int pointer, so it
// needs the size of an int and no lock of its own.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "libusb reads the completion flag as a plain int");

// Both halves of a pair must match, unlike the pipe choice in the CDC constructor, which looks at
// the product id alone.
bool IsEspVidPid(uint16_t VID, uint16_t PID) {
  return (VID == kEspressifVendorId && PID == kEspressifCdcProductId) ||
         (VID == kEspCdcPair.VID && PID == kEspCdcPair.PID);
}

namespace {

std::string Hex4(uint16_t value) {
  return IntToHexDigits(value, 4);
}

std::string IdsText(uint16_t vid, uint16_t pid, const std::string& serial) {
  return "VID=" + Hex4(vid) + ", PID=" + Hex4(pid) + ", Serialnumber=" + serial;
}

// Host to device, class request, to the interface: HID SET_REPORT.
constexpr uint8_t kSetReportRequestType = 0x21;
constexpr uint8_t kSetReportRequest = 0x09;

// Orders what the submitting thread wrote before the transfer's callback on
// another thread reads it. libusb's own hand-over does that already; this
// makes it visible to ThreadSanitizer, which follows libusb only in part.
std::atomic<uint64_t> g_transfer_handover{0};

// Logs the text and gives the id, so a derived constructor's line comes
// before the base constructor's.
int32_t LoggedId(int32_t id, const std::string& text) {
  Log(id, text);
  return id;
}

// A time-out of 0 means "wait for ever" to libusb; the worker must never block
// for good, so the shortest wait is 1 ms.
unsigned ClampTimeout(uint32_t ms) {
  // With the default factors a write of 0 bytes computes a time-out of 0, which becomes 1 here.
  return std::max<uint32_t>(ms, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// TQZ_LibUsbBase

int32_t TQZ_LibUsbBase::GetLastError() const {
  // Flips the sign of the libusb code: LIBUSB_ERROR_TIMEOUT, -7, is reported as 7, and no error
  // stays 0.
  return -LastErrorCode();
}

// The lock is needed because read_callback can set the error on another thread. Code and text are
// fetched by separate calls, so a new error may arrive between the two.
int32_t TQZ_LibUsbBase::LastErrorCode() const {
  std::lock_guard<std::mutex> guard(error_lock_);
  return FLastError;
}

std::string TQZ_LibUsbBase::LastErrorText() const {
  std::lock_guard<std::mutex> guard(error_lock_);
  return FLastErrorText;
}

// Stores code and name together under the lock and logs after releasing it. A code of 0 or above
// clears the text and logs nothing, which is how success resets the last error; the prefix goes to
// the log alone.
void TQZ_LibUsbBase::SetError(int32_t Code, const std::string& Prefix) {
  std::string name;
  if (Code < 0) name = LibUsbErrorName(Code);
  {
    std::lock_guard<std::mutex> guard(error_lock_);
    FLastError = Code;
    FLastErrorText = name;
  }
  if (Code < 0) LogError(LogId, Prefix + name);
}

// For expected conditions: the code can be queried afterwards, but nothing is logged and the text
// is empty even for a negative code.
void TQZ_LibUsbBase::SetErrorQuietly(int32_t Code) {
  std::lock_guard<std::mutex> guard(error_lock_);
  FLastError = Code;
  FLastErrorText.clear();
}

// Multipliers are milliseconds per byte, constants milliseconds per call. A read of any size
// therefore polls for 1 ms, while a write of 64 bytes gets 64 * 20 + 0 = 1280 ms.
void TQZ_LibUsbBase::SetTimeoutDefaults() {
  ReadTimeoutConstant = 1;
  ReadTimeoutMultiplier = 0;
  WriteTimeoutConstant = 0;
  WriteTimeoutMultiplier = 20;
}

uint32_t TQZ_LibUsbBase::ReadTimeout(uint32_t Count) const {
  return Count * ReadTimeoutMultiplier.load() + ReadTimeoutConstant.load();
}

// The factors are loaded one after the other, so a change made during the call can mix an old
// multiplier with a new constant.
uint32_t TQZ_LibUsbBase::WriteTimeout(uint32_t Count) const {
  return Count * WriteTimeoutMultiplier.load() + WriteTimeoutConstant.load();
}

// ---------------------------------------------------------------------------
// TQZ_LibUsbDevice

TQZ_LibUsbDevice::TQZ_LibUsbDevice(int32_t LogId, uint16_t VID, uint16_t PID,
                                   const std::string& SerialNumber) {
  Log(LogId, "TQZ_LibUsbDevice.Create: " + IdsText(VID, PID, SerialNumber));
  // The parameter hides the member, hence this->. It is set early because SetError and the derived
  // classes log under the member.
  this->LogId = LogId;
  libusb_context* context = QZ_LibUsbContext();

  const std::string ids = Hex4(VID) + ", " + Hex4(PID) + ", " + SerialNumber;
  libusb_device* match = nullptr;
  // The search goes on after the first hit, so that no match, one match and an ambiguous result
  // can be told apart.
  int matches = 0;
  {
    TLibUsbDeviceList list(context);
    for (libusb_device* candidate : list.Find(VID, PID)) {
      libusb_device_descriptor desc{};
      const int r = libusb_get_device_descriptor(candidate, &desc);
      if (r != 0) throw ELibUsb(r, "libusb_get_device_descriptor: " + LibUsbErrorName(r));
      std::string serial;
      // A serial number that cannot be read ends the construction instead of skipping the
      // candidate. The access hint, if there is one, is logged before the error goes on to the
      // caller.
      try {
        serial = ReadUsbString(candidate, desc.iSerialNumber);
      } catch (const ELibUsb& e) {
        const std::string hint = UsbAccessHint(e.Code(), UsbNodePath(candidate));
        if (!hint.empty()) LogError(LogId, "TQZ_LibUsbDevice.Create: " + hint);
        throw;
      }
      if (serial != SerialNumber) continue;
      ++matches;
      // At most one reference is held, that of the latest match. It keeps the device valid after
      // the list has left its scope.
      if (match) libusb_unref_device(match);
      match = libusb_ref_device(candidate);
    }
  }
  if (matches == 0) {
    LogError(LogId, "TQZ_LibUsbDevice.Create (" + ids + ") device not found");
    SetError(LIBUSB_ERROR_NO_DEVICE, "TQZ_LibUsbDevice.Create: ");
    throw ELibUsb(LIBUSB_ERROR_NO_DEVICE, "LibUsb: QZ_USB device not found.");
  }
  // Taken while the reference is still held; the hints of a failed open or claim need the path
  // later.
  NodePath = UsbNodePath(match);
  // Two devices with identical ids and serial number cannot be told apart, so neither is opened.
  if (matches > 1) {
    libusb_unref_device(match);
    LogError(LogId, "TQZ_LibUsbDevice.Create (" + ids +
                        ") more than one device found: " + std::to_string(matches));
    throw ELibUsb(LIBUSB_ERROR_OTHER, "LibUsb: More than one QZ_USB device found.");
  }
  const int r = libusb_open(match, &Device);
  // An open handle holds its own reference to the device, so the one from the search is given back
  // whether or not the open succeeded.
  libusb_unref_device(match);
  if (r != 0) {
    Device = nullptr;
    const std::string hint = UsbAccessHint(r, NodePath);
    if (!hint.empty()) LogError(LogId, "TQZ_LibUsbDevice.Create: " + hint);
    SetError(r, "TQZ_LibUsbDevice.Create libusb_open: ");
    throw ELibUsb(r, "libusb_open: " + LibUsbErrorName(r));
  }
  Context = context;
  this->VID = VID;
  this->PID = PID;
  this->SerialNumber = SerialNumber;
  SetTimeoutDefaults();
}

// Runs after the derived destructor, which has to release the interface while the handle is still
// open. It also runs when a derived constructor throws, so the handle is closed in that case too.
TQZ_LibUsbDevice::~TQZ_LibUsbDevice() {
  Log(LogId, "TQZ_LibUsbDevice.Destroy: " + IdsText(VID, PID, SerialNumber));
  if (Device) libusb_close(Device);
  Device = nullptr;
  Context = nullptr;  // the context itself stays for the process
}

// Needs an open Device and returns only when the interface is claimed; otherwise it throws. A
// kernel driver is detached just when the first claim reports busy and a driver is really active,
// so other errors go straight to the throw.
void TQZ_LibUsbDevice::ClaimInterface(int Interface, const char* Who) {
  int r = libusb_claim_interface(Device, Interface);
  if (r == LIBUSB_ERROR_BUSY && libusb_kernel_driver_active(Device, Interface) == 1) {
    Log(LogId, std::string(Who) + ": kernel driver active on interface " +
                   std::to_string(Interface) + ", detaching it");
    const int d = libusb_detach_kernel_driver(Device, Interface);
    // A failed detach is recorded but does not decide the outcome; the second claim does.
    if (d != 0) SetError(d, std::string(Who) + " libusb_detach_kernel_driver: ");
    r = libusb_claim_interface(Device, Interface);
  }
  if (r != 0) {
    const std::string hint = UsbAccessHint(r, NodePath);
    if (!hint.empty()) LogError(LogId, std::string(Who) + ": " + hint);
    SetError(r, std::string(Who) + " libusb_claim_interface: ");
    throw ELibUsb(r, "libusb_claim_interface: " + LibUsbErrorName(r));
  }
}

// ---------------------------------------------------------------------------
// TQZ_LibUsbDeviceCDC

TQZ_LibUsbDeviceCDC::TQZ_LibUsbDeviceCDC(int32_t LogId, uint16_t VID, uint16_t PID,
                                         const std::string& SerialNumber)
    : TQZ_LibUsbDevice(
          LoggedId(LogId, "TQZ_LibUsbDeviceCDC.Create: " + IdsText(VID, PID, SerialNumber)), VID,
          PID, SerialNumber) {
  // From here on a throw runs the base destructor but not the one of this class: the handle is
  // closed, without a reset or a release.
  int configuration = 0;
  int r = libusb_get_configuration(Device, &configuration);
  if (r != 0) {
    SetError(r, "TQZ_LibUsbDeviceCDC.Create libusb_get_configuration: ");
    throw ELibUsb(r, "libusb_get_configuration: " + LibUsbErrorName(r));
  }
  // Selecting a configuration that is already active can reset the device state, so it is skipped
  // when 1 is set. It also has to come before the claim, since libusb refuses a change while
  // interfaces are claimed.
  if (configuration != 1) {
    r = libusb_set_configuration(Device, 1);
    if (r != 0) {
      SetError(r, "TQZ_LibUsbDeviceCDC.Create libusb_set_configuration: ");
      throw ELibUsb(r, "libusb_set_configuration: " + LibUsbErrorName(r));
    }
  }
  libusb_config_descriptor* config = nullptr;
  r = libusb_get_active_config_descriptor(libusb_get_device(Device), &config);
  if (r != 0) {
    SetError(r, "TQZ_LibUsbDeviceCDC.Create libusb_get_active_config_descriptor: ");
    throw ELibUsb(r, "libusb_get_active_config_descriptor: " + LibUsbErrorName(r));
  }
  // The count is tested first so that the interface array is not indexed past its end. The result
  // is kept in a bool because the descriptor is freed before it is used.
  const bool has_interface =
      config->bNumInterfaces > kInterface && config->interface[kInterface].num_altsetting > 0;
  libusb_free_config_descriptor(config);
  if (!has_interface) {
    SetError(LIBUSB_ERROR_NOT_FOUND, "TQZ_LibUsbDeviceCDC.Create interface 1: ");
    throw ELibUsb(LIBUSB_ERROR_NOT_FOUND, "LibUsb: the device has no CDC data interface.");
  }
  ClaimInterface(kInterface, "TQZ_LibUsbDeviceCDC.Create");
  Interface = kInterface;
  BulkIn = kBulkIn;
  // The ESP product ids select the ESP pipe whatever the vendor id.
  BulkOut =
      PID == kEspressifCdcProductId || PID == kEspCdcProductId ? kBulkOutEsp : kBulkOutColdfire;
  SetTimeoutDefaults();
  Log(LogId, "LTQZ_LibUsbDeviceCDC.Created: Serialnumber=" + SerialNumber);
}

// Resets the device, then releases the interface, and leaves closing the handle to the base. The
// ELibUsb objects are built for the log and not thrown, so one failed step does not prevent the
// next.
TQZ_LibUsbDeviceCDC::~TQZ_LibUsbDeviceCDC() {
  Log(LogId, "TQZ_LibUsbDeviceCDC.Destroy QZ_CDC " + IdsText(VID, PID, SerialNumber));
  if (Device) {
    Log(LogId, "LibUsb Destroy -> reset");
    const int r = libusb_reset_device(Device);
    if (r != 0) {
      LogException(LogId, "TQZ_LibUsbDeviceCDC.Destroy reset failed",
                   ELibUsb(r, "libusb_reset_device: " + LibUsbErrorName(r)));
    }
  }
  if (Device && Interface >= 0) {
    const int r = libusb_release_interface(Device, Interface);
    // A device that has been unplugged has nothing left to release, so that code is not logged.
    if (r != 0 && r != LIBUSB_ERROR_NO_DEVICE) {
      const ELibUsb e(r, "libusb_release_interface: " + LibUsbErrorName(r));
      LogError(LogId, std::string("TQZ_LibUsbDeviceCDC.Destroy QZ_CDC Exception (") +
                          e.ClassName() + "): " + e.Message());
    }
  }
  Interface = -1;
}

// A time-out counts as success, with Done telling how much arrived: 5 bytes before the time-out
// give true and Done = 5, an empty poll gives true and Done = 0. Any other error returns false
// with Done = 0.
bool TQZ_LibUsbDeviceCDC::READ(uint8_t* Buffer, uint32_t Count, uint32_t& Done) {
  Done = 0;
  int transferred = 0;
  const int r = libusb_bulk_transfer(Device, BulkIn, Buffer, static_cast<int>(Count), &transferred,
                                     ClampTimeout(ReadTimeout(Count)));
  if (r == 0 || r == LIBUSB_ERROR_TIMEOUT) Done = static_cast<uint32_t>(transferred);
  if (r == LIBUSB_ERROR_TIMEOUT) {
    // An empty poll is the normal case: kept as the last error, not logged.
    SetErrorQuietly(r);
  } else {
    SetError(r, "LibUsbDeviceCDC.READ: ");
  }
  return r == 0 || r == LIBUSB_ERROR_TIMEOUT;
}

// A time-out returns true here as well, possibly with Done below Count, so a caller has to compare
// the two. Unlike in READ, it is logged as an error.
bool TQZ_LibUsbDeviceCDC::WRITE(const uint8_t* Data, uint32_t Count, uint32_t& Done) {
  Done = 0;
  int transferred = 0;
  // libusb does not write through the pointer of an OUT transfer.
  const int r =
      libusb_bulk_transfer(Device, BulkOut, const_cast<uint8_t*>(Data), static_cast<int>(Count),
                           &transferred, ClampTimeout(WriteTimeout(Count)));
  if (r == 0 || r == LIBUSB_ERROR_TIMEOUT) Done = static_cast<uint32_t>(transferred);
  SetError(r, "LibUsbDeviceCDC.WRITE: ");
  return r == 0 || r == LIBUSB_ERROR_TIMEOUT;
}

// ---------------------------------------------------------------------------
// TQZ_LibUsbDeviceHID

TQZ_LibUsbDeviceHID::TQZ_LibUsbDeviceHID(int32_t LogId, uint16_t VID, uint16_t PID,
                                         const std::string& SerialNumber)
    : TQZ_LibUsbDevice(LogId, VID, PID, SerialNumber) {
  ClaimInterface(kInterface, "TQZ_LibUsbDeviceHID.Create");
  Interface = kInterface;
  InterruptIn = kInterruptIn;
  // The argument is the number of isochronous packets, which an interrupt transfer does not have.
  Transfer = libusb_alloc_transfer(0);
  if (!Transfer) {
    // The destructor of this class does not run when its constructor throws, so the claim is
    // undone by hand.
    libusb_release_interface(Device, Interface);
    SetError(LIBUSB_ERROR_NO_MEM, "TQZ_LibUsbDeviceHID.Create libusb_alloc_transfer: ");
    throw ELibUsb(LIBUSB_ERROR_NO_MEM, "libusb_alloc_transfer failed");
  }
  // Filled once and submitted again by later hid_read calls, which change just the time-out. It
  // holds pointers to Buffer and to this object, so the object must stay at its address.
  libusb_fill_interrupt_transfer(Transfer, Device, InterruptIn, Buffer, kBufferSize,
                                 &TQZ_LibUsbDeviceHID::read_callback, this, kTransferTimeoutMs);
}

TQZ_LibUsbDeviceHID::~TQZ_LibUsbDeviceHID() {
  Log(LogId, "LibUsb Destroy QZ_HID " + IdsText(VID, PID, SerialNumber));
  try {
    // The callback writes into Buffer and this object: it must have run
    // before either goes away.
    if (in_flight_.load()) {
      // Cancelling is only a request: the callback still runs later, and it needs events to be
      // handled, which AwaitCallback does.
      libusb_cancel_transfer(Transfer);
      AwaitCallback();
    }
    libusb_free_transfer(Transfer);
    Transfer = nullptr;
    if (Device && Interface >= 0) {
      const int r = libusb_release_interface(Device, Interface);
      if (r != 0 && r != LIBUSB_ERROR_NO_DEVICE) {
        // Thrown to reach the handler below, which logs it; nothing leaves the destructor.
        throw ELibUsb(r, "libusb_release_interface: " + LibUsbErrorName(r));
      }
    }
    Interface = -1;
  } catch (const std::exception& e) {
    LogError(LogId, "LibUsb Destroy QZ_HID Exception (" + ExceptionClassName(e) + "): " + e.what());
  }
}

// Handles events until in_flight_ falls. Passing completion_ lets libusb return at once when
// another thread has already run the callback, instead of sleeping for an event that is past.
void TQZ_LibUsbDeviceHID::AwaitCallback() {
  while (in_flight_.load()) {
    // Returns after any event; the loop ends once the callback has run here
    // or on the hot-plug thread.
    const int e = libusb_handle_events_completed(Context, reinterpret_cast<int*>(&completion_));
    if (e < 0 && e != LIBUSB_ERROR_INTERRUPTED && e != LIBUSB_ERROR_OVERFLOW &&
        e != LIBUSB_ERROR_BUSY) {
      LogError(LogId, "libusb_handle_events: FLastError=" + std::to_string(e));
      return;
    }
  }
}

// Returns the number of bytes put into Data, or a negative libusb code. Enough buffered bytes are
// served without a transfer; otherwise one transfer is awaited and up to N bytes are handed out.
// With N = 128, 20 bytes buffered and 64 arriving, the result is 84, so the caller has to loop for
// the rest.
int32_t TQZ_LibUsbDeviceHID::hid_read(std::string& Data, int32_t N) {
  Data.clear();
  if (N <= 0) return 0;
  {
    std::lock_guard<std::mutex> guard(received_lock_);
    if (Received.size() >= static_cast<size_t>(N)) {
      Data = Received.substr(0, static_cast<size_t>(N));
      Received.erase(0, static_cast<size_t>(N));
      return N;
    }
  }
  // A transfer whose wait an event error ended earlier is still out: wait for
  // it instead of submitting it a second time.
  if (!in_flight_.load()) {
    // Held across the check and the submission, so a cancel either comes first and is seen here,
    // or comes later and finds a submitted transfer to cancel.
    std::lock_guard<std::mutex> guard(cancel_lock_);
    if (cancel_requested_) {
      SetErrorQuietly(LIBUSB_ERROR_INTERRUPTED);
      return LIBUSB_ERROR_INTERRUPTED;
    }
    // The flags are set up before the submission because the callback may run on another thread as
    // soon as the transfer is out.
    TransferCompleted = false;
    TransferCanceled = false;
    completion_ = 0;
    in_flight_ = true;
    Transfer->timeout = TransferTimeoutMs;
    g_transfer_handover.fetch_add(1, std::memory_order_release);
    const int r = libusb_submit_transfer(Transfer);
    // Success stores 0, so an error left over from an earlier transfer is not mistaken for one of
    // this transfer.
    SetError(r, "libusb_submit_transfer: ");
    if (r < 0) {
      // No callback follows a failed submission, so the flag is taken back here; otherwise later
      // waits would never end.
      in_flight_ = false;
      return r;
    }
  }
  bool gave_up = false;
  while (!TransferCompleted.load() && !TransferCanceled.load() && !gave_up) {
    const int e = libusb_handle_events_completed(Context, reinterpret_cast<int*>(&completion_));
    if (e >= 0) continue;
    SetError(e, "libusb_handle_events: ");
    if (e == LIBUSB_ERROR_INTERRUPTED || e == LIBUSB_ERROR_OVERFLOW || e == LIBUSB_ERROR_BUSY) {
      Log(LogId, "libusb_handle_events: ignore error=" + std::to_string(e));
      // Removes the tolerated code again, so that it is not reported as the result of the read.
      SetError(0);
      continue;
    }
    // Ends the wait but not the transfer: in_flight_ stays set until the callback runs, and the
    // next call picks the transfer up.
    gave_up = true;
    LogError(LogId, "libusb_handle_events: FLastError=" + std::to_string(e));
  }
  if (gave_up || TransferCanceled.load()) {
    const int32_t code = LastErrorCode();
    if (cancel_requested_) {
      Log(LogId, "hid_read.TransferCanceled on request");
      // A read cancelled on request returns a negative code even if the last error reads 0,
      // because Read takes 0 for a normal end without data.
      return code < 0 ? code : LIBUSB_ERROR_INTERRUPTED;
    }
    LogError(LogId, "hid_read.TransferCanceled: FLastError=" + std::to_string(code));
    return code;
  }
  std::lock_guard<std::mutex> guard(received_lock_);
  // Bytes beyond N stay in Received for the next call.
  const size_t n = std::min(static_cast<size_t>(N), Received.size());
  Data = Received.substr(0, n);
  Received.erase(0, n);
  return static_cast<int32_t>(n);
}

// Runs on whichever thread is handling libusb events and turns the transfer status into
// TransferCompleted or TransferCanceled, one of which ends the wait in hid_read. Exceptions are
// caught here because they must not travel through libusb's C code.
void LIBUSB_CALL TQZ_LibUsbDeviceHID::read_callback(libusb_transfer* Transfer) {
  (void)g_transfer_handover.load(std::memory_order_acquire);
  auto* self = static_cast<TQZ_LibUsbDeviceHID*>(Transfer->user_data);
  try {
    const auto received = std::string(reinterpret_cast<const char*>(Transfer->buffer),
                                      static_cast<size_t>(std::max(Transfer->actual_length, 0)));
    switch (Transfer->status) {
      case LIBUSB_TRANSFER_COMPLETED: {
        std::lock_guard<std::mutex> guard(self->received_lock_);
        self->Received += received;
      }
        // Set after the bytes are in Received, so a reader that sees the flag finds them there.
        self->TransferCompleted = true;
        break;
      case LIBUSB_TRANSFER_OVERFLOW: {
        std::lock_guard<std::mutex> guard(self->received_lock_);
        self->Received += received;
      }
        LogError(self->LogId, "read_callback TRANSFER_OVERFLOW received(" +
                                  std::to_string(received.size()) + ")=" + StringToHex(received));
        self->SetError(LIBUSB_ERROR_OVERFLOW, "read_callback(LIBUSB_TRANSFER_OVERFLOW): ");
        // An overflow that still delivered bytes ends as a completed read with those bytes kept;
        // without any it ends as a failed one. The error code is recorded in both cases.
        if (received.empty()) {
          self->TransferCanceled = true;
        } else {
          self->TransferCompleted = true;
        }
        break;
      case LIBUSB_TRANSFER_ERROR:
        self->SetError(-1, "read_callback(LIBUSB_TRANSFER_ERROR): ");
        self->TransferCanceled = true;
        break;
      case LIBUSB_TRANSFER_TIMED_OUT:
        // hid_read returns this code to Read, which reports a time-out as true, possibly with no
        // data.
        self->SetError(LIBUSB_ERROR_TIMEOUT, "read_callback(LIBUSB_TRANSFER_TIMED_OUT): ");
        self->TransferCanceled = true;
        break;
      case LIBUSB_TRANSFER_CANCELLED:
        // A cancel on request is the normal end of a reader, not an error.
        if (self->cancel_requested_) {
          self->SetErrorQuietly(-1);
        } else {
          self->SetError(-1, "read_callback(LIBUSB_TRANSFER_CANCELLED): ");
        }
        self->TransferCanceled = true;
        break;
      case LIBUSB_TRANSFER_NO_DEVICE:
        self->SetError(LIBUSB_ERROR_NO_DEVICE, "read_callback(LIBUSB_TRANSFER_NO_DEVICE): ");
        self->TransferCanceled = true;
        break;
      default:
        self->SetError(-1, "read_callback(unknown transfer code: " +
                               std::to_string(static_cast<int>(Transfer->status)) + "): ");
        self->TransferCanceled = true;
        break;
    }
  } catch (const std::exception& e) {
    LogException(self->LogId, "read_callback", e);
    // The reader is released even when storing the bytes or logging failed; otherwise it would
    // wait for a flag that never comes.
    self->TransferCanceled = true;
  }
  // Ends a wait inside libusb_handle_events_completed. It has to come before in_flight_ is
  // cleared, as the object may be gone after that.
  self->completion_ = 1;
  self->in_flight_ = false;  // last: the object may be freed once this is seen
}

// The request is sticky: besides cancelling a transfer in flight, it makes hid_read refuse new
// ones until AllowTransfers is called. It does not wait for the callback.
void TQZ_LibUsbDeviceHID::CancelTransfer() {
  std::lock_guard<std::mutex> guard(cancel_lock_);
  cancel_requested_ = true;
  // The callback then runs on the reader's (or the hot-plug) thread.
  if (in_flight_.load()) libusb_cancel_transfer(Transfer);
}

// Permits new submissions again; a transfer that was already cancelled does not come back.
void TQZ_LibUsbDeviceHID::AllowTransfers() {
  std::lock_guard<std::mutex> guard(cancel_lock_);
  cancel_requested_ = false;
}

// Collects one report from as many hid_read calls as it takes. BytesRead includes the report id
// put in front: for BytesToRead = 129, two parts of 64 take it from 1 to 65 and 129, while
// remaining goes from 128 to 64 and 0. True with BytesRead = 0 means that nothing came.
bool TQZ_LibUsbDeviceHID::Read(std::string& Data, int32_t BytesToRead, int32_t& BytesRead) {
  Log(LogId, "LibUsbDeviceHID.Read BytesToRead=" + std::to_string(BytesToRead));
  Data = std::string(1, '\0');  // the report id
  BytesRead = 1;
  int32_t remaining = BytesToRead - 1;
  std::string part;
  int32_t e = hid_read(part, remaining);
  Log(LogId, "LibUsbDeviceHID.Read hid_read liefert anz=" + std::to_string(e));
  bool result = true;
  for (;;) {
    // Tested before the general error branch, so a requested cancel returns false without being
    // logged as an error.
    if (e < 0 && cancel_requested_) {
      Log(LogId, "LibUsbDeviceHID.Read cancelled");
      // Nothing followed the report id, so it is withdrawn and the caller does not get a report of
      // one byte. Parts already received are kept.
      if (BytesRead == 1) {
        BytesRead = 0;
        Data.clear();
      }
      result = false;
      break;
    }
    if (e < 0) {
      SetError(e, "LibUsbDeviceHID.READ: ");
      if (BytesRead == 1) {
        BytesRead = 0;
        Data.clear();
      }
      // A time-out is not a failure: the result is true, with an empty or a partial report. Other
      // codes give false.
      result = LastErrorCode() == LIBUSB_ERROR_TIMEOUT;
      break;
    }
    if (e == 0) {
      if (BytesRead == 1) {
        BytesRead = 0;
        Data.clear();
      }
      break;
    }
    BytesRead += e;
    Data += part;
    if (BytesRead >= BytesToRead) {
      SetError(0);
      break;
    }
    remaining -= e;
    e = hid_read(part, remaining);
    Log(LogId, "LibUsbDeviceHID.Read hid_read liefert anz=" + std::to_string(e));
  }
  Log(LogId, "LibUsbDeviceHID.Read liefert: " + StringToHex(Data));
  return result;
}

// Sends one report as a control transfer. A leading id of 0 stands for a device without numbered
// reports, so it is not transmitted, while any other id stays in the data.
bool TQZ_LibUsbDeviceHID::Write(const uint8_t* Report, int32_t Count, int32_t& Written) {
  Written = 0;
  if (Count < 1) {
    SetError(LIBUSB_ERROR_INVALID_PARAM, "libusb_control_transfer: ");
    return false;
  }
  const uint8_t report_id = Report[0];
  const bool skip_id = report_id == 0;
  const uint8_t* data = skip_id ? Report + 1 : Report;
  const int32_t length = skip_id ? Count - 1 : Count;
  // libusb does not write through the pointer of a host-to-device transfer.
  const int r = libusb_control_transfer(
      Device, kSetReportRequestType, kSetReportRequest, static_cast<uint16_t>(0x0200 + report_id),
      0, const_cast<uint8_t*>(data), static_cast<uint16_t>(length), kTransferTimeoutMs);
  // Sending no bytes counts as failure too: Count = 1 with id 0 leaves a length of 0 and returns
  // false.
  if (r < 1) {
    SetError(r, "libusb_control_transfer: ");
    return false;
  }
  // The skipped id is counted again, so the result compares with Count: 129 bytes with id 0
  // transmit 128 and report 129.
  Written = r + (skip_id ? 1 : 0);
  SetError(0);
  return true;
}
