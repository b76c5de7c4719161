// How the development resources in uploader/resources/dev/ are made (by
// make_dev_resources), so that tests can rebuild the plain images they hold.
// Development data only: made with the development key and tables.
#pragma once

#include <cstdint>
#include <string>

#include "image_makers.h"

inline constexpr uint32_t kDevLanSeed = 0x4C414E31;
inline constexpr uint32_t kDevUsbSeed = 0x55534231;
inline constexpr size_t kDevLanSize = 5000;  // several pieces longer than the USB half
inline constexpr size_t kDevUsbSize = 3001;
inline constexpr uint32_t kDevLanDiversifier = 0x1A2B3C4D;
inline constexpr uint32_t kDevUsbDiversifier = 0x5E6F7081;
inline constexpr uint8_t kDevLanPadCount = 0;
inline constexpr uint8_t kDevUsbPadCount = 7;
inline constexpr const char* kDevUsbVersionLine = "132";
inline constexpr const char* kDevLanVersionLine = "207";

inline constexpr uint32_t kDevFpgaSeed = 0x46504741;
inline constexpr size_t kDevFpgaBodySize = 1203;
inline constexpr uint32_t kDevFpgaUserCode = 0x24010131;  // MicroSemi board (index digit 3)
inline constexpr const char* kDevFpgaInfoLine = "24010131";

inline std::string DevLanHalf() {
  return DevelopmentImageBytes(kDevLanSeed, kDevLanSize);
}
inline std::string DevUsbHalf() {
  return DevelopmentImageBytes(kDevUsbSeed, kDevUsbSize);
}

inline TDatHeaderFields DevFpgaHeader() {
  TDatHeaderFields f;
  f.DesignerVersion = "DEV Designer 0.0        ";
  f.ImageSize = static_cast<int32_t>(kDevFpgaBodySize);
  f.DatFileVersion = 6;
  f.DeviceID = 0x0A1B2C3D;
  f.DeviceIDMask = 0x0FFFFFFF;
  f.SiliconSignature = kDevFpgaUserCode;
  f.Lookup = {{{1, 97, 400}, {2, 497, 500}, {3, 997, 303}}};
  return f;
}
// The plain (unscrambled) development FPGA image.
inline std::string DevFpgaPlain() {
  return MakeDatFile(DevFpgaHeader(), DevelopmentImageBytes(kDevFpgaSeed, kDevFpgaBodySize));
}
