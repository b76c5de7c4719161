// The devices of the two processors as the uploader reaches them: the
// selected USB and LAN device with their report devices, how the LAN device
// is opened (password, data-server port), what the last open or command left
// (result and error text), and the USB device's names.
//
// The devices are set by the window's thread while no worker runs (a worker
// sees them through its creation). The LAN device object is owned; the USB
// device is an entry of FUsbDeviceList, which owns its devices. A report
// device goes before the device it reads. The result, the port and the texts
// are written by both workers and read by the window: atomic, or behind the
// text's own leaf lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base_device.h"
#include "guarded_value.h"
#include "network_device.h"
#include "report_device.h"
#include "uploader_records.h"
#include "usb_enum.h"

struct TUp_DeviceAccessState {
  TUp_DeviceAccessState() = default;
  // Frees the report devices before the devices and wipes the password.
  ~TUp_DeviceAccessState();
  TUp_DeviceAccessState(const TUp_DeviceAccessState&) = delete;
  TUp_DeviceAccessState& operator=(const TUp_DeviceAccessState&) = delete;

  // The selected device of a processor, or nullptr.
  TQZ_BaseDevice* Device(TUp_ProcessorType upp) const {
    return upp == upp_USB ? static_cast<TQZ_BaseDevice*>(FUsbDevice)
                          : static_cast<TQZ_BaseDevice*>(FNetDevice.get());
  }
  // The report device field of upp.
  std::unique_ptr<TQZ_ReportDevice>& ReportDeviceField(TUp_ProcessorType upp) {
    return upp == upp_USB ? FUsbReportDevice : FNetReportDevice;
  }
  // Which processor a device object is (USB when it is FUsbDevice).
  TUp_ProcessorType ProcessorOf(const TQZ_BaseDevice* Device) const {
    return Device != nullptr && Device == FUsbDevice ? upp_USB : upp_LAN;
  }
  // Replaces the password; the one before is wiped.
  void SetPassword(const std::string& Password);

  std::unique_ptr<TQZ_LocalDeviceList> FUsbDeviceList;
  std::unique_ptr<TQZ_NetworkDevice> FNetDevice;
  std::unique_ptr<TQZ_ReportDevice> FNetReportDevice;
  // Set by the LAN open (window or LAN worker), read by the next open.
  std::atomic<uint16_t> FServerPort{0};
  TQZ_UsbDevice* FUsbDevice = nullptr;
  std::unique_ptr<TQZ_ReportDevice> FUsbReportDevice;
  // The LAN login password (a secret: never logged). Set by the window's
  // thread while no worker runs; emptied by the open whose login it failed,
  // on the window's thread or a worker's (the LAN worker's, one at a time),
  // and read by the window only after that worker has ended.
  std::string FPassword;

  std::atomic<TUp_Result> FLastResult{up_NoError};
  TGuardedValue<std::string> FLastError;

  // Written by the USB worker's open, read by the LAN worker of a "Both" run.
  TGuardedValue<std::string> FUsbDevicePath;
  TGuardedValue<std::string> FUsbName;
};
