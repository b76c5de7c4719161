// Any byte string, taken as a stream of CDC blocks the way the readers take
// it: no read past the input, and every extracted block shrinks the stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cdc_header_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string stream(reinterpret_cast<const char*>(data), size);
  // A small limit lets the fuzzer reach whole blocks with short inputs.
  const uint32_t limits[] = {64, kCDCMaxBlockSize};
  for (uint32_t limit : limits) {
    std::string rest = stream;
    while (!rest.empty()) {
      TCDCHeaderBlock h;
      const int parsed = ParseCDCHeader(rest, h, limit);
      (void)h.ToHex();
      (void)h.ToText();
      (void)h.GetBufferAmount();
      (void)h.GetCFUserID();
      (void)h.IsDeviceRestarted();
      const int check = CheckCDCBlock(rest, limit);
      if (check == 1) break;
      if (check == -1) {
        // Resynchronise on the next magic, as the readers do.
        const size_t next = rest.find(CDCMagic, 1);
        if (next == std::string::npos) break;
        rest.erase(0, next);
        continue;
      }
      if (parsed != 0) __builtin_trap();
      const size_t before = rest.size();
      const std::string payload = ExtractCDCBlock(rest, limit);
      if (payload.size() != h.ByteCount || rest.size() != before - 32 - h.Size) __builtin_trap();
    }
  }
  return 0;
}
