// The process-wide libusb context and the small pieces every USB unit shares:
// the libusb error exception, the device list, string descriptors and the
// text that tells a user why a device node cannot be used.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qz_exception.h"

// A failing libusb call: Code is the libusb error (negative).
class ELibUsb : public Exception {
 public:
  ELibUsb(int32_t code, std::string message) : Exception(std::move(message)), code_(code) {}
  const char* ClassName() const noexcept override { return "ELibUsb"; }
  int32_t Code() const noexcept { return code_; }

 private:
  int32_t code_;
};

// Created on first use and kept for the life of the process (libusb makes one
// context safe for concurrent use). Raises ELibUsb when libusb cannot start.
libusb_context* QZ_LibUsbContext();

// libusb's name of an error code ("LIBUSB_ERROR_TIMEOUT"); also for transfer
// results that are not errors ("LIBUSB_SUCCESS").
std::string LibUsbErrorName(int32_t code);

// One look at the attached devices; the list and its references are released
// with the object.
class TLibUsbDeviceList {
 public:
  // Raises ELibUsb when libusb cannot list the devices.
  explicit TLibUsbDeviceList(libusb_context* context);
  ~TLibUsbDeviceList();
  TLibUsbDeviceList(const TLibUsbDeviceList&) = delete;
  TLibUsbDeviceList& operator=(const TLibUsbDeviceList&) = delete;

  // The devices with this id pair, in libusb's order. Raises ELibUsb when a
  // device descriptor cannot be read.
  std::vector<libusb_device*> Find(uint16_t vid, uint16_t pid) const;

 private:
  libusb_device** list_ = nullptr;
  ssize_t count_ = 0;
};

// A string descriptor of the device as ASCII (at most 256 bytes), read by
// opening the device briefly; index 0 gives an empty string. Raises ELibUsb:
// with the code of libusb_open when the device cannot be opened, and with a
// message containing "GetString" when the descriptor cannot be read.
std::string ReadUsbString(libusb_device* device, uint8_t index);

// The device's node, "/dev/bus/usb/BBB/DDD".
std::string UsbNodePath(libusb_device* device);
// The physical place of the device: bus, "-", the port numbers joined by "."
// ("1-2.4"), the form the kernel gives its USB devices.
std::string UsbPhysicalPath(libusb_device* device);
// What a user can do about an open or claim that failed with `code`: an empty
// text for errors that are not about access.
std::string UsbAccessHint(int32_t code, const std::string& node);

// libusb's no-device (4) and input/output (1) errors, as the positive numbers
// of TQZ_LibUsbBase::GetLastError: the device has gone.
inline bool UsbErrorMeansGone(int32_t code) {
  return code == 4 || code == 1;
}

// The udev rule that gives the person at the seat access to the devices the
// program opens (installed as the README says).
inline constexpr const char* kUsbUdevRuleFile = "packaging/60-qz-vrx2-uploader.rules";
