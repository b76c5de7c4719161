// The DAT header report and the unscrambling over any bytes: a short header
// is refused, never read past the end.
#include <cstdint>
#include <cstdlib>

#include "crypt_info.h"
#include "fpga_files.h"
#include "logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TMemoryStream stream(bytes);
  std::string id, signature;
  try {
    auto report = DatFileInfo(stream, id, signature);
    if (!report || report->size() != 36) std::abort();
  } catch (const EImageFormatError&) {
  }
  TMemoryStream copy(bytes);
  std::string error;
  const uint8_t added = size > 0 ? data[0] : 0;
  if (UnBlow(kLogIdNone, copy, error, added) &&
      copy.GetSize() != static_cast<int64_t>(size) - added)
    std::abort();
  return 0;
}
