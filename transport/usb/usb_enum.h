// The family's devices attached to the USB bus, one TQZ_UsbDevice each, and
// the notification of any USB device that arrives or leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb_device.h"
#include "usb_ids.h"

// Owns its devices: freeing the list frees them.
class TQZ_LocalDeviceList {
 public:
  explicit TQZ_LocalDeviceList(int32_t LogId) : LogId(LogId) {}

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TQZ_UsbDevice* GetItem(int32_t Index) const {
    return items_.at(static_cast<size_t>(Index)).get();
  }
  TQZ_UsbDevice* operator[](int32_t Index) const { return GetItem(Index); }
  // The first entry that is the same physical device as Device; -1 when none.
  int32_t IndexOf(const TQZ_BaseDevice* Device) const;
  void Add(std::unique_ptr<TQZ_UsbDevice> Device) { items_.push_back(std::move(Device)); }

  const int32_t LogId;

 private:
  std::vector<std::unique_ptr<TQZ_UsbDevice>> items_;
};

// The three enumerations: the CDC devices (Coldfire and ESP based), the ESP
// devices alone and the HID devices. Each returns a new list; ErrorText is
// empty when nothing went wrong, else every error met joined by "; ". Only a
// libusb that cannot start raises (ELibUsb).
std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumCDCDevices_Linux(int32_t LogId, std::string& ErrorText);
std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumEspDevices_Linux(int32_t LogId, std::string& ErrorText);
std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumHIDDevices_Linux(int32_t LogId, std::string& ErrorText);
// Every id pair that the three enumerations look for, once each: the devices
// that the program opens (the udev rule in packaging/ must name them all).
std::vector<TUsbIdPair> QZ_EnumeratedUsbIdPairs();
std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumCDCDevices(int32_t LogId, std::string& ErrorText);
std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumEspDevices(int32_t LogId, std::string& ErrorText);
std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumHIDDevices(int32_t LogId, std::string& ErrorText);

// Called on the hot-plug thread, once per arrival or removal of any USB device.
using THotplugEvent = void (*)(void* Data, uint16_t VID, uint16_t PID);

bool LibUsbHasHotplug();
// Registers the handlers and starts the hot-plug thread, which runs them for
// exactly the arrivals and removals that happen after the registration.
// False (nothing started) when libusb has no hot-plug support or refuses.
// Takes libusb's event lock for a moment (bounded: a thread that handles
// libusb events in a read keeps it, and the registration then goes on
// without it): not to be called from a handler or from inside libusb's event
// handling.
bool RegisterHotplugCallback(THotplugEvent OnArrived, void* ArrivedData, THotplugEvent OnLeft,
                             void* LeftData);
// Deregisters, then stops and joins the hot-plug thread: no handler runs
// after it returns. Must not be called from a handler.
void UnregisterHotplugCallback();
