/*
 * Starts libusb once for the process, picks attached devices by id pair and turns libusb failures
 * into ELibUsb with the name of the failing call. A caller takes the context, builds a device list
 * on it and asks it for matches, then passes a match to the string and path functions while the
 * list still lives. Reading a string opens the device for a moment; the paths are built from its
 * bus, address and port numbers without opening it.
 */
#include "libusb_context.h"

#include <cstdio>
#include <mutex>

libusb_context* QZ_LibUsbContext() {
  static std::once_flag once;
  static libusb_context* context = nullptr;
  static int32_t init_result = 0;
  // A failed libusb_init still returns normally, so the once flag is spent: there is no second
  // try, and each later call throws the same stored code.
  std::call_once(once, [] { init_result = libusb_init(&context); });
  if (init_result != 0) {
    throw ELibUsb(init_result, "libusb_init: " + LibUsbErrorName(init_result));
  }
  return context;
}

std::string LibUsbErrorName(int32_t code) {
  return libusb_error_name(code);
}

TLibUsbDeviceList::TLibUsbDeviceList(libusb_context* context) {
  count_ = libusb_get_device_list(context, &list_);
  if (count_ < 0) {
    // The count and the error share one return value. Throwing here means the destructor will not
    // run, so nothing may be left to free.
    const int32_t code = static_cast<int32_t>(count_);
    list_ = nullptr;
    count_ = 0;
    throw ELibUsb(code, "libusb_get_device_list: " + LibUsbErrorName(code));
  }
}

TLibUsbDeviceList::~TLibUsbDeviceList() {
  // The 1 also drops the list's reference on each device, so a pointer from Find outlives the list
  // only if the caller took its own reference.
  if (list_) libusb_free_device_list(list_, 1);
}

std::vector<libusb_device*> TLibUsbDeviceList::Find(uint16_t vid, uint16_t pid) const {
  std::vector<libusb_device*> found;
  for (ssize_t i = 0; i < count_; ++i) {
    libusb_device_descriptor desc{};
    const int r = libusb_get_device_descriptor(list_[i], &desc);
    // One unreadable descriptor ends the whole search, even when that device is not a wanted one.
    if (r != 0) throw ELibUsb(r, "libusb_get_device_descriptor: " + LibUsbErrorName(r));
    if (desc.idVendor == vid && desc.idProduct == pid) found.push_back(list_[i]);
  }
  return found;
}

namespace {

// Closes a briefly opened handle on every path.
class THandleCloser {
 public:
  explicit THandleCloser(libusb_device_handle* handle) : handle_(handle) {}
  ~THandleCloser() { libusb_close(handle_); }
  THandleCloser(const THandleCloser&) = delete;
  THandleCloser& operator=(const THandleCloser&) = delete;

 private:
  libusb_device_handle* handle_;
};

}  // namespace

std::string ReadUsbString(libusb_device* device, uint8_t index) {
  // In USB descriptors index 0 means that there is no such string, so the device need not be
  // opened.
  if (index == 0) return std::string();
  libusb_device_handle* handle = nullptr;
  const int r = libusb_open(device, &handle);
  if (r != 0) throw ELibUsb(r, "libusb_open: " + LibUsbErrorName(r));
  // Made only after a successful open; from here the throw below closes the handle too.
  THandleCloser closer(handle);
  unsigned char buffer[256];
  const int n = libusb_get_string_descriptor_ascii(handle, index, buffer, sizeof(buffer));
  if (n < 0) {
    throw ELibUsb(n, "GetString(" + std::to_string(index) + ") failed: " + LibUsbErrorName(n));
  }
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

std::string UsbNodePath(libusb_device* device) {
  char text[32];
  std::snprintf(text, sizeof(text), "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                libusb_get_device_address(device));
  return text;
}

std::string UsbPhysicalPath(libusb_device* device) {
  uint8_t ports[8];
  const int n = libusb_get_port_numbers(device, ports, sizeof(ports));
  std::string path = std::to_string(libusb_get_bus_number(device));
  // Bus 1 with ports 2 and 4 gives "1-2.4". With no ports, or a negative error in n, the loop does
  // not run and the bus number stands alone.
  for (int i = 0; i < n; ++i) path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return path;
}

std::string UsbAccessHint(int32_t code, const std::string& node) {
  if (code == LIBUSB_ERROR_ACCESS) {
    return "no permission to open " + node +
           ": a udev rule that grants this user access to the device (or membership in the "
           "group owning the node) is missing";
  }
  if (code == LIBUSB_ERROR_BUSY) {
    return node +
           " is held by another program (a terminal program, ModemManager or a second instance "
           "of this program): close it and connect again";
  }
  return std::string();
}
