// Crypt information and decryption of a firmware half: any half, any pad
// count, no read or cut outside the decrypted bytes.
#include <cstdint>
#include <cstdlib>

#include "logger.h"
#include "uploader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TQZ_Uploader uploader(kLogIdNone);
  TMemoryStream half(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const TUp_CryptInfo info = CutCryptInfo(half);
    const std::string cipher = half.Bytes();
    auto plain = uploader.Decrypt(half, info);
    if (half.Bytes() != cipher) std::abort();  // the cipher stays unchanged
    const int64_t decrypted = std::max<int64_t>(static_cast<int64_t>(cipher.size()) - 8, 16);
    if (plain->GetSize() != decrypted - info.PadCount) std::abort();
  } catch (const EImageFormatError&) {
  }
  return 0;
}
