/*
 * Keeps who a USB device is and what the current session has learnt about it. The constructor
 * copies the description and sorts the device by its id pair into ESP or Coldfire; names, serial
 * value and comparisons are then derived from those fixed fields. The setters write into the
 * record that Session() returns at that moment, and most of them log. The outcome of a reconnect
 * goes to the user through FResult: a stream that could not resume is reported as lost data, and
 * the first buffer amount after a reconnect as a recovery.
 */
#include "usb_device.h"

#include "helpers.h"
#include "libusb_classes.h"
#include "logger.h"
#include "usb_ids.h"

std::string LoginStateToStr(uint8_t State) {
  switch (State) {
    case waitBufferCleared:
      return "waitBufferCleared";
    case waitVersion:
      return "waitVersion";
    case registered:
      return "registered";
    default:
      return "unknown " + std::to_string(State);
  }
}

namespace {

// The part of the serial number behind its first "_", when that does not
// stand first.
std::string FriendlyNameOf(const std::string& serial) {
  // "12AB_Desk" gives "Desk"; "_Desk" and a serial number without "_" give an empty name.
  // GetSerialNumberPart splits at the same place, so the two must change together.
  const size_t p = serial.find('_');
  return p != std::string::npos && p >= 1 ? serial.substr(p + 1) : std::string();
}

}  // namespace

TQZ_UsbDevice::TQZ_UsbDevice(int32_t LogId, int32_t DeviceIndex, TQZ_Event* ReceiveEvent,
                             bool SignalEvent, const TQZ_UsbDeviceDesc& Desc)
    : TQZ_BaseDevice(Desc.Kind, LogId, DeviceIndex, ReceiveEvent, SignalEvent),
      FriendlyName(FriendlyNameOf(Desc.SerialNumber)),
      SerialNumber(Desc.SerialNumber),
      Product(Desc.Product),
      Manufacturer(Desc.Manufacturer),
      PID(Desc.PID),
      VID(Desc.VID) {
  SetUp().DevicePath.Set(Desc.Path);
  // ESP peers start with MultiUSB already true, so a later SetMultiUSB changes and logs nothing
  // for them.
  if (IsEspVidPid(VID, PID)) {
    FReported.PeerType = peerESP;
    MultiUSB = true;
    SetUp().ReadTimeoutMs = kEspReadTimeoutMs;
  } else {
    FReported.PeerType = peerColdfire;
  }
  IgnoreFirstVersionCmd = FReported.PeerType == peerESP;
}

TQZ_UsbDevice::~TQZ_UsbDevice() {
  ClosePort();
  DetachThread();
  // A HID thread left by a failed open uses this object: it ends first.
  HIDCloseThread();
  // The HID thread reads through this device, so it is freed only after that thread has ended.
  LibDeviceHID.reset();
}

bool TQZ_UsbDevice::IsBootloader() const {
  // The first product id is enough by itself. The second also needs "Bootloader" in the product
  // text, case included, as the id alone does not settle it.
  return PID == kSecondHidBootloaderProductId ||
         (PID == kMakerHidProductId && Product.find("Bootloader") != std::string::npos);
}

std::string TQZ_UsbDevice::GetDisplayName() const {
  std::string name;
  if (!FriendlyName.empty()) {
    name = FriendlyName;
  } else if (!SerialNumber.empty()) {
    name = "USB: " + SerialNumber;
  } else {
    std::string path = Identity().DevicePath.Get();
    if (path.rfind("\\\\.\\", 0) == 0) path.erase(0, 4);
    name = "USB: " + path;
  }
  if (IsBootloader()) name += " (" + Product + ")";
  return name;
}

std::string TQZ_UsbDevice::GetSerialNumberPart() const {
  const size_t p = SerialNumber.find('_');
  // "12AB_Desk" gives "12AB". Without a "_", or with one in first place, the whole serial number
  // is returned.
  return p != std::string::npos && p >= 1 ? SerialNumber.substr(0, p) : SerialNumber;
}

// Reads the part before the "_" as up to eight hex digits: "1A2B" gives 6699. Eight digits from
// 80000000 upwards come out negative because the 32 bits are kept as they are. The result, -1 when
// there is no number, is also stored in FReported.
int32_t TQZ_UsbDevice::GetSerialNumberValue() {
  const std::string s = GetSerialNumberPart();
  int32_t value = -1;
  // These two forms are known not to be hex numbers: they give -1 without an error line.
  if (s != "V1.0" && s.find("VRX2") == std::string::npos) {
    bool ok = !s.empty() && s.size() <= 8;
    uint32_t v = 0;
    for (char c : s) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) ok = false;
      // A bad character counts as 0 here and the loop goes on; ok is false by then, so v is thrown
      // away.
      v = v << 4 | static_cast<uint32_t>(digit < 0 ? 0 : digit);
    }
    if (ok) {
      value = static_cast<int32_t>(v);
    } else {
      LogError(LogId, "UsbDevice.GetSerialNumberValue: not a LongWord: " + s);
    }
  }
  FReported.SerialNumberValue = value;
  return value;
}

std::string TQZ_UsbDevice::GetUserText() const {
  return GetDisplayName() + ": User/CF=" + std::to_string(Identity().UserID.load()) + "/" +
         std::to_string(FSession.CFUserID.load()) + ", MultiUSB=" + BoolText(MultiUSB) +
         ", TooManyUsers=" + BoolText(Session()->TooManyUsers);
}

std::string TQZ_UsbDevice::ToString() const {
  const std::string path = Identity().DevicePath.Get();
  std::string s = SourceTypeToStr(SourceType) +
                  ": User/CF=" + std::to_string(Identity().UserID.load()) + "/" +
                  std::to_string(FSession.CFUserID.load());
  if (!FriendlyName.empty()) {
    s += ", Friendly=" + FriendlyName;
  } else {
    s += ", VID=" + IntToHexDigits(VID, 4) + ", PID=" + IntToHexDigits(PID, 4) +
         ", Serialnumber=" + SerialNumber + ", Path=" + path +
         ", PeerType=" + PeerTypeToStr(FReported.PeerType);
  }
  s += ", DevicePath=" + path;
  if (FSession.PortIsOpened) s += ", PortIsOpened";
  return s;
}

void TQZ_UsbDevice::SetLoginState(uint8_t S) {
  // Only a change is logged, so the same state may be set repeatedly without filling the log.
  if (S == Session()->LoginState) return;
  Log(LogId, "TQZ_UsbDevice.SetLoginState " + LoginStateToStr(S));
  Session()->LoginState = S;
}

void TQZ_UsbDevice::SetDataLoss(bool B) {
  Log(LogId, std::string("TQZ_UsbDevice.SetDataLoss ") + BoolText(B));
  Session()->DataLoss = B;
}

void TQZ_UsbDevice::SetMultiUSB() {
  // The exchange sets the flag and tells its old value in one step, so of several threads calling
  // at once only one logs.
  if (MultiUSB.exchange(true)) return;
  Log(LogId, "TQZ_UsbDevice.SetMultiUSB");
}

void TQZ_UsbDevice::SetTooManyUsers() {
  Session()->TooManyUsers = true;
  LogError(LogId, "TQZ_UsbDevice.SetTooManyUsers");
}

void TQZ_UsbDevice::SetBufferOverflow() {
  Session()->BufferOverflow = true;
  LogError(LogId, "TQZ_UsbDevice.SetBufferOverflow");
}

void TQZ_UsbDevice::SetResetCmdSet() {
  // Logged for the first reset of a session only; a new session record starts with the flag false.
  if (!Session()->ResetCmdSent) Log(LogId, "TQZ_UsbDevice.SetResetCmdSet");
  Session()->ResetCmdSent = true;
}

void TQZ_UsbDevice::ClearError() {
  TQZ_BaseDevice::ClearError();
  Session()->NotConnectedLogged = false;
  Session()->OpenErrorLogged = false;
}

void TQZ_UsbDevice::ClearOpenError() {
  FResult.ClearOwnError();
  Session()->NotConnectedLogged = false;
  Session()->OpenErrorLogged = false;
}

std::string TQZ_UsbDevice::Bytes2(uint8_t A, uint8_t B) {
  // Built from a list of two chars and not from a C string, so a zero byte is kept and the length
  // is 2 for any values.
  return std::string{static_cast<char>(A), static_cast<char>(B)};
}

bool TQZ_UsbDevice::IsSameDevice(const TQZ_BaseDevice* Other) const {
  if (Other == this) return true;
  // A null pointer or a device of another class gives null here and counts as a different device.
  const auto* other = dynamic_cast<const TQZ_UsbDevice*>(Other);
  if (!other) return false;
  return other->VID == VID && other->PID == PID && other->SerialNumber == SerialNumber &&
         other->Identity().DevicePath.Get() == Identity().DevicePath.Get();
}

void TQZ_UsbDevice::SetReconnectFailed(bool DeviceRestarted, bool BufferCleared) {
  LogError(LogId, std::string("TQZ_UsbDevice.SetReconnectFailed deviceRestarted=") +
                      BoolText(DeviceRestarted) + ", bufferCleared=" + BoolText(BufferCleared));
  // Must come before the next log line, which reads the error text back from FResult.
  FResult.ReportDataLoss(DeviceRestarted ? "Data lost! Device restarted"
                                         : "Data lost! Data transfer restarted");
  LogError(LogId,
           "TQZ_UsbDevice.SetReconnectFailed: QZ_Err_Reconnected=" + FResult.ErrorText.Get());
  // When the caller says the buffer was already cleared, there is no received data left to mark as
  // ignored.
  if (!BufferCleared) ReceiveBuffer->SetReceivedDataIgnored();
}

void TQZ_UsbDevice::SetDeviceResetted() {
  Log(LogId, "TQZ_UsbDevice.SetDeviceResetted: " + ToString());
  // With the repeat address and the reconnect flag cleared, the next buffer amount is taken as an
  // ordinary one and does not announce a recovery.
  Session()->RepeatAddress = 0;
  Session()->IsReconnected = false;
  Session()->DeviceResetted = true;
}

void TQZ_UsbDevice::ResetErrorDataTransferInterrupted() {
  Log(LogId, "TQZ_UsbDevice.ResetErrorDataTransferInterrupted");
  FResult.ReportRecovered("Data transmission recovered");
}

void TQZ_UsbDevice::SetDeviceBufferAmount(uint32_t Amount) {
  TQZ_BaseDevice::SetDeviceBufferAmount(Amount);
  // Outside a reconnect only the base class's handling applies. Clearing the flag below makes the
  // recovery be reported once, at the first amount after the reconnect.
  if (!Session()->IsReconnected) return;
  Log(LogId, "TQZ_UsbDevice.SetDeviceBufferAmount: clear flag reconnected");
  Session()->IsReconnected = false;
  Session()->ReconnectStart = 0;
  ResetErrorDataTransferInterrupted();
}
