// The USB id pairs of the device family. Espressif's default pair is fixed by
// the chip maker; the maker's own pairs are PLACEHOLDERS (ids no product
// uses) that a product build replaces in this one place. The simulated
// devices of the tests use the same constants.
#pragma once

#include <cstdint>

struct TUsbIdPair {
  uint16_t VID;
  uint16_t PID;
  const char* Name;  // as the enumeration's log lines name it
};

// Espressif's default pair of the ESP32-S2/S3 USB CDC.
inline constexpr uint16_t kEspressifVendorId = 0x303A;
inline constexpr uint16_t kEspressifCdcProductId = 0x4001;

// PLACEHOLDER: the maker's main vendor id (Coldfire CDC, ESP CDC, HID).
inline constexpr uint16_t kMakerVendorId = 0xFFF0;
// PLACEHOLDER: the maker's second vendor id (HID application and bootloader).
inline constexpr uint16_t kMakerSecondVendorId = 0xFFF1;

// PLACEHOLDER product ids.
inline constexpr uint16_t kColdfireCdcProductId = 0x0001;
inline constexpr uint16_t kEspCdcProductId = 0x0002;
inline constexpr uint16_t kMakerHidProductId = 0x0003;
inline constexpr uint16_t kSecondHidAppProductId = 0x0011;
inline constexpr uint16_t kSecondHidBootloaderProductId = 0x0012;

inline constexpr TUsbIdPair kColdfireCdcPair{kMakerVendorId, kColdfireCdcProductId, "Coldfire"};
inline constexpr TUsbIdPair kEspCdcPair{kMakerVendorId, kEspCdcProductId, "ESP"};
inline constexpr TUsbIdPair kEspressifCdcPair{kEspressifVendorId, kEspressifCdcProductId,
                                              "Espressif"};
inline constexpr TUsbIdPair kSecondHidAppPair{kMakerSecondVendorId, kSecondHidAppProductId, "HID"};
inline constexpr TUsbIdPair kSecondHidBootloaderPair{kMakerSecondVendorId,
                                                     kSecondHidBootloaderProductId, "HID"};
inline constexpr TUsbIdPair kMakerHidPair{kMakerVendorId, kMakerHidProductId, "HID"};
