// Any version text through the three version parsers: no crash, and a text
// that is no version report changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "reader_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (TPeerType peer : {peerColdfire, peerESP}) {
    TTestDevice& device = qz_test::FuzzDevice(peer);
    TQZ_ReportDevice rd(&device);
    const std::string report = std::string("\x70\x01", 2) + text;
    (void)rd.ExtractFirmware(report);
    (void)rd.ESPExtractFirmware(report);
    (void)rd.ESPVersionText();
    (void)rd.ExtractFirmwareVersionDateTextReport("7001VERSION" + text);
    TQZ_ReportDevice other(&device);
    if (other.ExtractFirmware(text.substr(0, 1)) || other.FVersion != -1) __builtin_trap();
  }
  return 0;
}
