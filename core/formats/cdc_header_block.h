// The 32-byte header in front of each data block of the Coldfire-based
// devices: eight big-endian words beginning with the magic $BFBFBFBF. Pure
// functions over byte strings; no device, thread or socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The magic in wire order; the LAN reader resynchronises on it.
inline constexpr std::string_view CDCMagic = "\xBF\xBF\xBF\xBF";

inline constexpr uint32_t kCDCMagicValue = 0xBFBFBFBF;
inline constexpr int kCDCHeaderSize = 32;
// Largest block body a reader accepts unless it passes a smaller limit: the
// receive buffer of a USB device (1 MiB). A header is outside data; a larger
// Size would make a reader wait for, or copy, more than any buffer holds.
inline constexpr uint32_t kCDCMaxBlockSize = 1048576;

struct TCDCHeaderBlock {
  uint32_t Magic = 0;
  uint32_t Size = 0;
  uint32_t ByteCount = 0;
  uint32_t Offset = 0;
  uint32_t Flags = 0;
  uint32_t WritePtr = 0;
  uint32_t ReadPtr = 0;
  uint32_t Reserved = 0;

  // The magic matches, Size is a power of two no larger than MaxSize, and the
  // payload lies inside the body.
  bool IsValid(uint32_t MaxSize = kCDCMaxBlockSize) const;

  uint32_t GetSize() const { return Size; }
  uint32_t GetByteCount() const { return ByteCount; }
  uint32_t GetFlags() const { return Flags; }
  uint32_t GetWritePtr() const { return WritePtr; }
  uint32_t GetReadPtr() const { return ReadPtr; }
  uint32_t GetOffset() const { return Offset & (Size - 1); }

  bool IsBufferCleared() const { return (Flags & 0x01) != 0; }
  bool IsToolsData() const { return (Flags & 0x02) != 0; }
  bool HasRepeatAddress() const { return (Flags & 0x08) != 0; }
  bool IsMultiUSB() const { return (Flags & 0x20) != 0; }
  // Value is left untouched when the block carries no channel selection.
  bool HasChannelSelection(uint32_t& Value) const;

  uint32_t GetRepeatAddress() const { return ReadPtr & 0x300FFFFF; }
  // Fill level of the device's transmit ring.
  uint32_t GetBufferAmount() const;
  // The user the block is for, 1 to 4.
  uint8_t GetCFUserID() const;
  bool IsDeviceRestarted() const;

  // The eight words as 8 hex digits each, joined by ", ", under kHexHeading.
  std::string ToHex() const;
  std::string ToText() const;
  static constexpr std::string_view kHexHeading =
      "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";
};

// 0: a valid header; 1: fewer than 32 bytes; -1: invalid. Header is all zero
// when Data is short, else the eight words as read.
int ParseCDCHeader(const std::string& Data, TCDCHeaderBlock& Header,
                   uint32_t MaxSize = kCDCMaxBlockSize);
// As ParseCDCHeader, and 1 while the block body is not complete.
int CheckCDCBlock(const std::string& Data, uint32_t MaxSize = kCDCMaxBlockSize);
// The payload of the first block, which leaves Data; empty, with Data
// unchanged, when the block is invalid or incomplete.
std::string ExtractCDCBlock(std::string& Data, uint32_t MaxSize = kCDCMaxBlockSize);
