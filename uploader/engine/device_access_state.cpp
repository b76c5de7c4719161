#include "device_access_state.h"

#include <string.h>

TUp_DeviceAccessState::~TUp_DeviceAccessState() {
  FUsbReportDevice.reset();
  FUsbDevice = nullptr;
  FUsbDeviceList.reset();
  FNetReportDevice.reset();
  FNetDevice.reset();
  explicit_bzero(FPassword.data(), FPassword.size());
}

void TUp_DeviceAccessState::SetPassword(const std::string& Password) {
  explicit_bzero(FPassword.data(), FPassword.size());
  FPassword = Password;
}
