// Makers of the uploader's image files, written from their formats so that
// the engine's readers are tested against an independent writer: mixed
// two-processor images, encrypted firmware halves and FPGA files (over the
// containers of crypt_container_builder.h), MicroSemi DAT headers, and
// scrambled ("_blow") files made by the inverse of the unscrambling.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// The mixed image: the first 117 bytes of each half (LAN first), the two
// sizes (little-endian), then the rest of both halves in alternating pieces
// of at most 117 bytes, a LAN piece first. The sizes written are the halves'
// own unless given.
std::string MakeMixedImage(const std::string& Lan, const std::string& Usb);
std::string MakeMixedImage(const std::string& Lan, const std::string& Usb, int32_t SizeNet,
                           int32_t SizeUsb);

// The image key: the base value with bytes 1, 5, 8 and 15 replaced by bits
// 8-15, 24-31, 16-23 and 0-7 of the diversifier.
std::string MakeImageKey(const std::array<uint8_t, 16>& Base, uint32_t Diversifier);

// A plain image as an encrypting maker leaves it: PadCount filler bytes
// appended, bytes 8 to 15 moved out into HeaderBytes (the container carries
// zeros there). Plain must hold at least 16 bytes.
struct TEncryptedBody {
  std::string HeaderBytes;  // 8 bytes
  uint8_t PadCount = 0;
  std::string Container;  // nonce + body
};
TEncryptedBody MakeEncryptedBody(const std::string& Key, const std::string& Nonce,
                                 const std::string& Plain, uint8_t PadCount);

// A half of the built-in image: the 13-byte crypt information, then the container.
std::string MakeEncryptedHalf(const std::array<uint8_t, 16>& KeyBase, uint32_t Diversifier,
                              const std::string& Plain, uint8_t PadCount,
                              const std::string& Nonce = std::string(8, '\x5C'));

// An encrypted FPGA file (".da3" / ".jb3"): serial, header bytes, added
// bytes, pad count, then the container.
std::string MakeEncryptedFpgaFile(const std::array<uint8_t, 16>& KeyBase, uint32_t HeaderSerial,
                                  const std::string& Plain, uint8_t AddedBytes, uint8_t PadCount,
                                  const std::string& Nonce = std::string(8, '\x3A'));

// The header of a MicroSemi DAT file as far as the uploader reads it.
struct TDatHeaderFields {
  std::string DesignerVersion = "Designer 11.9 SP6       ";  // 24 bytes
  uint8_t HeaderSize = 70;
  int32_t ImageSize = 0;
  uint8_t DatFileVersion = 0;
  uint16_t ToolsVersion = 0;
  uint16_t MapVersion = 0;
  uint16_t FeatureFlag = 0;
  uint8_t DeviceFamily = 0;
  uint32_t DeviceID = 0;
  uint32_t DeviceIDMask = 0;
  uint32_t SiliconSignature = 0;
  uint16_t Checksum = 0;
  uint16_t BerBits = 0;
  uint16_t Components = 0;
  uint16_t DataSize = 0;
  uint16_t EraseDataSize = 0;
  uint16_t VerifyDataSize = 0;
  uint16_t EnvmDataSize = 0;
  uint16_t EnvmVerifyDataSize = 0;
  uint8_t Uek1Exists = 0;
  uint8_t Uek2Exists = 0;
  uint8_t SecErase = 0;
  uint8_t Records = 0;
  uint8_t Uek3Exists = 0;
  struct TLookupRecord {
    uint8_t ID = 0;
    uint32_t Ptr = 0;
    int32_t Bytes = 0;
  };
  std::array<TLookupRecord, 3> Lookup{};
};
// The header bytes (HeaderSize bytes, then the 27-byte lookup table), padded
// with Body behind it.
std::string MakeDatFile(const TDatHeaderFields& Fields, const std::string& Body);

// The unscramble tables (steps, kinds, masks of 20 entries each) and the XOR
// constant of "_blow" files.
struct TUnscrambleTables {
  std::array<int32_t, 60> Tables{};
  uint32_t Xor = 0;
};
// A "_blow" file: Plain with AddedBytes filler bytes appended, then the
// inverse of the unscrambling (the XOR, then the inverse word repairs).
std::string Scramble(const TUnscrambleTables& Tables, const std::string& Plain, uint8_t AddedBytes);

// Deterministic filler for development and test images, beginning with the
// marker text when Size allows.
std::string DevelopmentImageBytes(uint32_t Seed, size_t Size);
inline constexpr const char* kDevelopmentImageMarker = "Q+Z DEVELOPMENT IMAGE - NOT FOR DEVICES";

// Little-endian numbers for building images.
std::string LE32(uint32_t Value);
std::string LE16(uint16_t Value);
