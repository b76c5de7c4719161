// The encrypted FPGA file: its header, the decryption of its body and the
// unscrambling of the result with the header's added bytes.
#include <cstdint>

#include "logger.h"
#include "uploader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TQZ_Uploader uploader(kLogIdNone);
  TMemoryStream file(std::string(reinterpret_cast<const char*>(data), size));
  SetFpgaInfoFileName(uploader.FpgaInfo(), "fuzz_blow.da3");
  TMemoryStream body;
  ReadEncryptedFpgaHeader(file, uploader.FpgaInfo(), body);
  try {
    auto plain = uploader.Decrypt(body);
    std::string error;
    UnBlow(kLogIdNone, *plain, error, uploader.FpgaInfo().AddedBytes);
  } catch (const EImageFormatError&) {
  }
  return 0;
}
