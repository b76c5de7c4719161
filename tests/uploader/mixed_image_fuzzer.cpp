// The mixed two-processor image: over any bytes, the length check and the
// split never read outside the input and never loop; over an image made from
// two halves of the input, a split that succeeds gives back both halves.
#include <cstdint>
#include <cstdlib>

#include "image_makers.h"
#include "logger.h"
#include "uploader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TQZ_Uploader uploader(kLogIdNone);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TMemoryStream stream(bytes);
  const int32_t checked = uploader.CheckMixedStream(stream);
  const int32_t split = uploader.DoUnMixStream(stream);
  if (checked == 0 && split == 0 &&
      uploader.LanStream()->GetSize() + uploader.UsbStream()->GetSize() + 8 !=
          static_cast<int64_t>(size))
    std::abort();

  if (size < 2) return 0;
  const size_t cut = 2 + (static_cast<size_t>(data[0]) << 8 | data[1]) % (size - 1);
  const std::string lan = bytes.substr(2, cut - 2), usb = bytes.substr(cut);
  if (lan.size() < 117 || usb.size() < 117) return 0;
  TMemoryStream mixed(MakeMixedImage(lan, usb));
  if (uploader.CheckMixedStream(mixed) != 0) std::abort();
  if (uploader.DoUnMixStream(mixed) == 0 &&
      (uploader.LanStream()->Bytes() != lan || uploader.UsbStream()->Bytes() != usb))
    std::abort();
  return 0;
}
