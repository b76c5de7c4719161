// The mixed two-processor image: the length check and the split never read
// outside the input, never loop, and a successful split gives halves of the
// sizes the image names.
#include <cstdint>
#include <cstdlib>

#include "uploader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TQZ_Uploader uploader(kLogIdNone);
  TMemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
  const int32_t checked = uploader.CheckMixedStream(stream);
  const int32_t split = uploader.DoUnMixStream(stream);
  if (checked == 0 && split == 0 &&
      uploader.LanStream()->GetSize() + uploader.UsbStream()->GetSize() + 8 !=
          static_cast<int64_t>(size))
    std::abort();
  return 0;
}
