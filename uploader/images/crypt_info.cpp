/*
 * Turns one encrypted half of an image into plain data. The 13 leading bytes are cut off first,
 * because the cipher text begins only behind them; their diversifier then alters four bytes of the
 * AES key, and their other fields correct the decrypted result. DecryptImage checks the pad count
 * against the size but leaves the padding in place, so the caller has to cut it.
 */
#include "crypt_info.h"

#include <cstring>

TUp_CryptInfo CutCryptInfo(TMemoryStream& Half) {
  const int64_t size = Half.GetSize();
  if (size < kCryptInfoSize)
    throw EImageFormatError("Image half too short for its crypt information: size=" +
                            std::to_string(size));
  const auto* bytes = reinterpret_cast<const uint8_t*>(Half.Bytes().data());
  TUp_CryptInfo info;
  info.KeyDiversifier = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                        static_cast<uint32_t>(bytes[2]) << 16 |
                        static_cast<uint32_t>(bytes[3]) << 24;
  std::memcpy(info.HeaderBytes.data(), bytes + 4, 8);
  info.PadCount = bytes[12];
  char* memory = Half.Memory();
  // Source and target overlap, hence memmove; a half of exactly 13 bytes ends up empty.
  std::memmove(memory, memory + kCryptInfoSize, static_cast<size_t>(size - kCryptInfoSize));
  Half.SetSize(size - kCryptInfoSize);
  Half.SetPosition(0);
  return info;
}

TAES128Key BuildImageKey(const std::array<uint8_t, 16>& Base, uint32_t Diversifier) {
  // Diversifier 0x11223344 puts 0x33 in byte 1, 0x11 in byte 5, 0x22 in byte 8 and 0x44 in byte
  // 15.
  TAES128Key key = Base;
  key[1] = static_cast<uint8_t>(Diversifier >> 8);
  key[5] = static_cast<uint8_t>(Diversifier >> 24);
  key[8] = static_cast<uint8_t>(Diversifier >> 16);
  key[15] = static_cast<uint8_t>(Diversifier);
  return key;
}

TDecryptedImage DecryptImage(TAES128_Crypt& Crypt, const TAES128Key& Key, TMemoryStream& Cipher,
                             const std::array<uint8_t, 8>& HeaderBytes, uint8_t PadCount) {
  Crypt.SetKey(Key);
  TDecryptedImage image;
  image.Plain = std::make_unique<TMemoryStream>();
  Crypt.DecryptStream(*image.Plain, Cipher);
  image.Plain->SetPosition(8);
  image.Plain->WriteBuffer(HeaderBytes.data(), HeaderBytes.size());
  image.SizeBeforeCut = image.Plain->GetSize();
  if (PadCount > image.SizeBeforeCut)
    throw EImageFormatError("Pad count " + std::to_string(PadCount) +
                            " exceeds the decrypted size " + std::to_string(image.SizeBeforeCut));
  return image;
}
