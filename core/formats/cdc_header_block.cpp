/*
 * Decodes and checks block headers and cuts payloads out of a receive string. CheckCDCBlock and
 * ExtractCDCBlock both start with ParseCDCHeader, and rely on its success for the minimum length
 * and the bounds of the payload.
 */
#include "cdc_header_block.h"

#include "helpers.h"

namespace {

uint32_t ReadBE32(const std::string& data, size_t pos) {
  // The cast to uint8_t comes first: where char is signed, 0xBF would otherwise widen to
  // 0xFFFFFFBF and spoil the other bytes.
  const auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(data[pos + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The device's transmit ring has 17-bit pointers below this WritePtr and
// 19-bit pointers from it on; the user id sits just above the pointer.
constexpr uint32_t kWidePointerMark = 0x70000000;

}  // namespace

bool TCDCHeaderBlock::IsValid(uint32_t MaxSize) const {
  if (Magic != kCDCMagicValue) return false;
  // Zero needs its own test because it passes the bit test. GetOffset masks with Size - 1, which
  // works only for a power of two.
  if (Size == 0 || (Size & (Size - 1)) != 0 || Size > MaxSize) return false;
  // Added in 64 bits so that a huge ByteCount can't wrap. With Size 512 and Offset 0x210 the
  // masked offset is 16, which leaves room for 496 bytes.
  return uint64_t{Size} >= uint64_t{ByteCount} + GetOffset();
}

bool TCDCHeaderBlock::HasChannelSelection(uint32_t& Value) const {
  if ((Flags & 0x04) == 0) return false;
  Value = Flags >> 8;
  return true;
}

uint32_t TCDCHeaderBlock::GetBufferAmount() const {
  const uint32_t mask = WritePtr < kWidePointerMark ? 0x1FFFF : 0x7FFFF;
  const uint32_t w = WritePtr & mask;
  const uint32_t r = ReadPtr & mask;
  // Equal pointers count as empty. After a wrap, w = 0x10 and r = 0x1FFF0 with the 17-bit mask
  // give 0x20, that is 32 bytes.
  return w >= r ? w - r : w - r + mask + 1;
}

uint8_t TCDCHeaderBlock::GetCFUserID() const {
  const int shift = WritePtr < kWidePointerMark ? 17 : 19;
  return static_cast<uint8_t>(((WritePtr >> shift) & 3) + 1);
}

bool TCDCHeaderBlock::IsDeviceRestarted() const {
  // True when the low 16 bits of the repeat address equal offset plus byte count; unsigned wrap in
  // the subtraction does no harm.
  return ((GetRepeatAddress() - GetOffset() - ByteCount) & 0xFFFF) == 0;
}

std::string TCDCHeaderBlock::ToHex() const {
  const uint32_t words[8] = {Magic, Size, ByteCount, Offset, Flags, WritePtr, ReadPtr, Reserved};
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) s += ", ";
    s += UIntToHexDigits(words[i], 8);
  }
  return s;
}

std::string TCDCHeaderBlock::ToText() const {
  std::string s =
      "CDC ByteCount=" + std::to_string(ByteCount) + ", Offset=" + std::to_string(GetOffset()) +
      ", Flags=" + UIntToHexDigits(Flags >> 8, 6) + "." + UIntToHexDigits(Flags & 0xFF, 2);
  if (IsToolsData()) s += " ToolsData";
  return s;
}

int ParseCDCHeader(const std::string& Data, TCDCHeaderBlock& Header, uint32_t MaxSize) {
  Header = TCDCHeaderBlock{};
  if (Data.size() < static_cast<size_t>(kCDCHeaderSize)) return 1;
  uint32_t* words[8] = {&Header.Magic, &Header.Size,     &Header.ByteCount, &Header.Offset,
                        &Header.Flags, &Header.WritePtr, &Header.ReadPtr,   &Header.Reserved};
  for (size_t i = 0; i < 8; ++i) *words[i] = ReadBE32(Data, 4 * i);
  return Header.IsValid(MaxSize) ? 0 : -1;
}

int CheckCDCBlock(const std::string& Data, uint32_t MaxSize) {
  TCDCHeaderBlock header;
  const int result = ParseCDCHeader(Data, header, MaxSize);
  if (result != 0) return result;
  // The subtraction can't go below zero, since result 0 means that at least 32 bytes are there.
  return Data.size() - kCDCHeaderSize < header.Size ? 1 : 0;
}

std::string ExtractCDCBlock(std::string& Data, uint32_t MaxSize) {
  TCDCHeaderBlock header;
  if (ParseCDCHeader(Data, header, MaxSize) != 0) return {};
  if (Data.size() - kCDCHeaderSize < header.Size) return {};
  std::string payload = Data.substr(kCDCHeaderSize + header.GetOffset(), header.ByteCount);
  // Removes the whole body, not just the payload, so the next header comes to the front. A valid
  // block with ByteCount 0 is removed too, although the result is empty.
  Data.erase(0, kCDCHeaderSize + static_cast<size_t>(header.Size));
  return payload;
}
