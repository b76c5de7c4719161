// The devices of the two processors as the uploader reaches them: the
// selected USB and LAN device with their report devices, how the LAN device
// is opened (password, data-server port), what the last open or command left
// (result and error text), and the USB device's names.
//
// The selection (the USB list, the selected devices) changes on the window's
// thread while no worker runs (a worker sees it through its creation). The
// LAN device object is owned; the USB device is an entry of FUsbDeviceList,
// which owns its devices. A report device is made and freed by the thread
// that drives its processor (its worker, or the window while none runs) and
// goes before the device it reads. The result, the port and the texts are
// written by both workers and read by the window. Every field sits under one
// leaf lock and leaves it as a copy; what an accessor frees is freed after
// the lock is let go, and nothing is called out under it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base_device.h"
#include "network_device.h"
#include "report_device.h"
#include "uploader_records.h"
#include "usb_enum.h"

class TUp_DeviceAccessState {
 public:
  TUp_DeviceAccessState() = default;
  // Frees the report devices before the devices and wipes the password.
  ~TUp_DeviceAccessState();
  TUp_DeviceAccessState(const TUp_DeviceAccessState&) = delete;
  TUp_DeviceAccessState& operator=(const TUp_DeviceAccessState&) = delete;

  // The selected device of a processor, or nullptr.
  TQZ_BaseDevice* Device(TUp_ProcessorType upp) const;
  TQZ_UsbDevice* UsbDevice() const;
  TQZ_NetworkDevice* NetDevice() const;
  // Which processor a device object is (USB when it is FUsbDevice).
  TUp_ProcessorType ProcessorOf(const TQZ_BaseDevice* Device) const;

  // The last USB enumeration: replaced whole (the list before is freed, and
  // with it its devices: deselect first); its count and entries.
  void SetUsbDeviceList(std::unique_ptr<TQZ_LocalDeviceList> List);
  int32_t UsbDeviceCount() const;
  // Entry Index, or nullptr.
  TQZ_UsbDevice* UsbDeviceAt(int32_t Index) const;
  // Selects an entry of the list (not owned), or none.
  void SelectUsbDevice(TQZ_UsbDevice* Device);
  // Selects a LAN device, owned from now on, or none; the one before is freed.
  void SelectNetDevice(std::unique_ptr<TQZ_NetworkDevice> Device);

  // The report device of upp, or nullptr.
  TQZ_ReportDevice* ReportDevice(TUp_ProcessorType upp) const;
  // The report device of upp, made over its device when missing (nullptr
  // without a selected device).
  TQZ_ReportDevice* MakeReportDevice(TUp_ProcessorType upp);
  void FreeReportDevice(TUp_ProcessorType upp);

  // The LAN login password (a secret: never logged). Set by the window's
  // thread while no worker runs; emptied by the open whose login it failed,
  // on the window's thread or a worker's (the LAN worker's, one at a time).
  // Replacing it wipes the one before.
  void SetPassword(const std::string& Password);
  bool PasswordEmpty() const;
  // Hands the password to the LAN device so that its open logs in with it.
  void HandPasswordTo(TQZ_NetworkDevice& Device) const;

  // Set by the LAN open (window or LAN worker), read by the next open.
  uint16_t ServerPort() const;
  void SetServerPort(uint16_t Port);

  TUp_Result LastResult() const;
  void SetLastResult(TUp_Result Result);
  std::string LastError() const;
  void SetLastError(std::string Text);

  // Written by the USB worker's open, read by the LAN worker of a "Both" run.
  std::string UsbName() const;
  std::string UsbDevicePath() const;
  void SetUsbNames(std::string Name, std::string Path);

 private:
  std::unique_ptr<TQZ_ReportDevice>& ReportDeviceField(TUp_ProcessorType upp) {
    return upp == upp_USB ? FUsbReportDevice : FNetReportDevice;
  }
  const std::unique_ptr<TQZ_ReportDevice>& ReportDeviceField(TUp_ProcessorType upp) const {
    return upp == upp_USB ? FUsbReportDevice : FNetReportDevice;
  }

  mutable std::mutex lock_;  // leaf lock over every field below
  std::unique_ptr<TQZ_LocalDeviceList> FUsbDeviceList;
  std::unique_ptr<TQZ_NetworkDevice> FNetDevice;
  std::unique_ptr<TQZ_ReportDevice> FNetReportDevice;
  uint16_t FServerPort = 0;
  TQZ_UsbDevice* FUsbDevice = nullptr;
  std::unique_ptr<TQZ_ReportDevice> FUsbReportDevice;
  std::string FPassword;
  TUp_Result FLastResult = up_NoError;
  std::string FLastError;
  std::string FUsbDevicePath;
  std::string FUsbName;
};
