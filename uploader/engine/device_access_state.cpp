/*
 * Holds the device selection, the report devices and the login and status values behind one mutex.
 * Each accessor takes the lock for its own field access, so a sequence of calls is not atomic.
 * Device pointers come back raw and are used after the lock is released: the lock protects the
 * field, not the object's life. Whoever replaces a list or device must first drop what points into
 * it, report device first.
 */
#include "device_access_state.h"

#include <string.h>

#include <utility>

// Order matters: a report device reads the device it was made over, so it goes first, and the USB
// selection is cleared before the list that owns it.
TUp_DeviceAccessState::~TUp_DeviceAccessState() {
  FUsbReportDevice.reset();
  FUsbDevice = nullptr;
  FUsbDeviceList.reset();
  FNetReportDevice.reset();
  FNetDevice.reset();
  explicit_bzero(FPassword.data(), FPassword.size());
}

TQZ_BaseDevice* TUp_DeviceAccessState::Device(TUp_ProcessorType upp) const {
  std::lock_guard<std::mutex> guard(lock_);
  return upp == upp_USB ? static_cast<TQZ_BaseDevice*>(FUsbDevice)
                        : static_cast<TQZ_BaseDevice*>(FNetDevice.get());
}

TQZ_UsbDevice* TUp_DeviceAccessState::UsbDevice() const {
  std::lock_guard<std::mutex> guard(lock_);
  return FUsbDevice;
}

TQZ_NetworkDevice* TUp_DeviceAccessState::NetDevice() const {
  std::lock_guard<std::mutex> guard(lock_);
  return FNetDevice.get();
}

// Anything but the selected USB device counts as upp_LAN, including null and a device that is no
// longer selected.
TUp_ProcessorType TUp_DeviceAccessState::ProcessorOf(const TQZ_BaseDevice* Device) const {
  std::lock_guard<std::mutex> guard(lock_);
  return Device != nullptr && Device == FUsbDevice ? upp_USB : upp_LAN;
}

// The selection is left as it is, so it must be cleared before the call; EnumUsbDevices does this
// through SetUsbDevice(nullptr).
void TUp_DeviceAccessState::SetUsbDeviceList(std::unique_ptr<TQZ_LocalDeviceList> List) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    FUsbDeviceList.swap(List);
  }
  List.reset();  // the list before, freed outside the lock
}

int32_t TUp_DeviceAccessState::UsbDeviceCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return FUsbDeviceList ? FUsbDeviceList->Count() : 0;
}

TQZ_UsbDevice* TUp_DeviceAccessState::UsbDeviceAt(int32_t Index) const {
  std::lock_guard<std::mutex> guard(lock_);
  // With two devices, 0 and 1 are valid; -1 and 2 give nullptr.
  if (!FUsbDeviceList || Index < 0 || Index >= FUsbDeviceList->Count()) return nullptr;
  return FUsbDeviceList->GetItem(Index);
}

void TUp_DeviceAccessState::SelectUsbDevice(TQZ_UsbDevice* Device) {
  std::lock_guard<std::mutex> guard(lock_);
  FUsbDevice = Device;
}

// Must not be given the device already selected: the swap would change nothing and the reset would
// free it while still selected. SetNetDevice catches that case beforehand.
void TUp_DeviceAccessState::SelectNetDevice(std::unique_ptr<TQZ_NetworkDevice> Device) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    FNetDevice.swap(Device);
  }
  Device.reset();  // the one selected before, freed outside the lock
}

TQZ_ReportDevice* TUp_DeviceAccessState::ReportDevice(TUp_ProcessorType upp) const {
  std::lock_guard<std::mutex> guard(lock_);
  return ReportDeviceField(upp).get();
}

TQZ_ReportDevice* TUp_DeviceAccessState::MakeReportDevice(TUp_ProcessorType upp) {
  TQZ_BaseDevice* device = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (ReportDeviceField(upp)) return ReportDeviceField(upp).get();
    device = upp == upp_USB ? static_cast<TQZ_BaseDevice*>(FUsbDevice)
                            : static_cast<TQZ_BaseDevice*>(FNetDevice.get());
  }
  if (device == nullptr) return nullptr;
  // Made outside the lock; only the thread that drives upp makes its own.
  auto made = std::make_unique<TQZ_ReportDevice>(device);
  made->FLogReportData = true;
  std::lock_guard<std::mutex> guard(lock_);
  std::unique_ptr<TQZ_ReportDevice>& field = ReportDeviceField(upp);
  // The field is tested again because the lock was released in between. If it was filled
  // meanwhile, the first one stays and the new one is freed after the guard has unlocked.
  if (!field) field = std::move(made);
  return field.get();
}

void TUp_DeviceAccessState::FreeReportDevice(TUp_ProcessorType upp) {
  // Declared outside the block so that its destructor runs after the unlock. The emptied field
  // makes the next MakeReportDevice build a fresh one.
  std::unique_ptr<TQZ_ReportDevice> gone;
  {
    std::lock_guard<std::mutex> guard(lock_);
    gone = std::move(ReportDeviceField(upp));
  }
}

void TUp_DeviceAccessState::SetPassword(const std::string& Password) {
  std::lock_guard<std::mutex> guard(lock_);
  // Wiped before the assignment, since a shorter password would leave the old one's tail in the
  // buffer, and a reallocation would release it unwiped.
  explicit_bzero(FPassword.data(), FPassword.size());
  FPassword = Password;
}

bool TUp_DeviceAccessState::PasswordEmpty() const {
  std::lock_guard<std::mutex> guard(lock_);
  return FPassword.empty();
}

void TUp_DeviceAccessState::HandPasswordTo(TQZ_NetworkDevice& Device) const {
  std::string password;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The copy lets the device call run without the lock held; it is wiped afterwards.
    password = FPassword;
  }
  Device.SetCryptPassword(password);
  explicit_bzero(password.data(), password.size());
}

uint16_t TUp_DeviceAccessState::ServerPort() const {
  std::lock_guard<std::mutex> guard(lock_);
  return FServerPort;
}

void TUp_DeviceAccessState::SetServerPort(uint16_t Port) {
  std::lock_guard<std::mutex> guard(lock_);
  FServerPort = Port;
}

TUp_Result TUp_DeviceAccessState::LastResult() const {
  std::lock_guard<std::mutex> guard(lock_);
  return FLastResult;
}

void TUp_DeviceAccessState::SetLastResult(TUp_Result Result) {
  std::lock_guard<std::mutex> guard(lock_);
  FLastResult = Result;
}

// Returned by value, so the text stays valid when another thread sets a new error.
std::string TUp_DeviceAccessState::LastError() const {
  std::lock_guard<std::mutex> guard(lock_);
  return FLastError;
}

void TUp_DeviceAccessState::SetLastError(std::string Text) {
  std::lock_guard<std::mutex> guard(lock_);
  FLastError = std::move(Text);
}

std::string TUp_DeviceAccessState::UsbName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return FUsbName;
}

std::string TUp_DeviceAccessState::UsbDevicePath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return FUsbDevicePath;
}

void TUp_DeviceAccessState::SetUsbNames(std::string Name, std::string Path) {
  std::lock_guard<std::mutex> guard(lock_);
  FUsbName = std::move(Name);
  FUsbDevicePath = std::move(Path);
}
