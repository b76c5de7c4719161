// The pieces of an encrypted image that the uploader reads before it hands
// the container to the cipher: the 13-byte crypt information at the start of
// each half of the built-in firmware image, and the image key built from the
// base value and a diversifier.
#pragma once

#include <array>
#include <cstdint>

#include "aes128_crypt.h"
#include "qz_exception.h"
#include "streams.h"

// An image or FPGA file whose own numbers do not fit what it holds.
QZ_DECLARE_EXCEPTION(EImageFormatError, Exception);

// The 13 bytes as read (the image holds them packed, little-endian).
struct TUp_CryptInfo {
  uint32_t KeyDiversifier = 0;           // little-endian in the image
  std::array<uint8_t, 8> HeaderBytes{};  // written over bytes 8 to 15 of the decrypted half
  uint8_t PadCount = 0;                  // bytes cut from the end of the decrypted half
};

constexpr int64_t kCryptInfoSize = 13;

// Takes the crypt information off the front of Half in place (the rest moves
// to the front, position 0). Raises EImageFormatError when Half is shorter.
TUp_CryptInfo CutCryptInfo(TMemoryStream& Half);

// The image key: Base with byte 1 := bits 8-15, byte 5 := bits 24-31, byte 8
// := bits 16-23 and byte 15 := bits 0-7 of the diversifier.
TAES128Key BuildImageKey(const std::array<uint8_t, 16>& Base, uint32_t Diversifier);

// The decrypted image: the container decrypted, HeaderBytes written at offset
// 8, PadCount bytes cut from the end. Raises EImageFormatError when PadCount
// exceeds the decrypted size; the key is set on Crypt and not kept here.
struct TDecryptedImage {
  std::unique_ptr<TMemoryStream> Plain;
  int64_t SizeBeforeCut = 0;
};
TDecryptedImage DecryptImage(TAES128_Crypt& Crypt, const TAES128Key& Key, TMemoryStream& Cipher,
                             const std::array<uint8_t, 8>& HeaderBytes, uint8_t PadCount);
