/*
 * Keeps one report in a fixed 208-byte array; the getters decode their fields from those bytes on
 * demand, so no second copy has to be kept in step. FromString or SetMessage fills the array, and
 * the type byte then decides how the word at bytes 6-7, the dword at bytes 8-11 and the value
 * slots are read. ToTextReport turns the record into a two-byte identifier plus data, while
 * ToText, ToHex and ToLogLine format it for people. Loops over the values go through ValueSlots,
 * because a refused header stays in the array and may still be formatted.
 */
#include "transmit_report.h"

#include <cstring>

#include "helpers.h"
#include "qz_types.h"

namespace {

std::string RightAlign(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

uint32_t ReadLE32(const uint8_t* p) {
  // The casts come before the shifts because a uint8_t promotes to signed int, where a top byte of
  // 0x80 or more shifted by 24 would reach the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string BigEndian32(uint32_t value) {
  std::string s(4, '\0');
  // The shifts run 24, 16, 8, 0, so 0x01020304 becomes the bytes 01 02 03 04 whatever the byte
  // order of the host.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(value >> (24 - 8 * i));
  return s;
}

// Measurement doubles of the types below $20 carry marks in bits 58-61; the
// log line shows the value with them taken out.
double RestoreMarkedDouble(uint64_t bits) {
  bits &= ~(uint64_t{0xF} << 58);
  // Bit 62 is the top exponent bit of an IEEE double. For magnitudes from 2^-63 to below 2^65 the
  // four bits under it are its inverse and can be rebuilt from it: 1.0 has bit 62 clear and gets
  // four ones, 2.0 has it set and keeps four zeros. The rebuild holds for that range only.
  if ((bits & (uint64_t{1} << 62)) == 0) bits |= uint64_t{0xF} << 58;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

std::string MakeTimestamp7016(uint32_t Counter) {
  return std::string("\x70\x16", 2) + BigEndian32(Counter);
}

std::string MakeTimestamp7016Raw(uint32_t Counter) {
  return MakeTimestamp7016(Counter);
}

TTransmitReport::TTransmitReport() {
  Clear();
}

void TTransmitReport::Clear() {
  // Only the first six bytes are reset. Type $FF makes IsEmpty true and a count of 0 hides the
  // value slots; bytes from 6 on keep what an earlier report left there.
  FBytes[0] = FBytes[1] = FBytes[2] = FBytes[3] = 0;
  FBytes[4] = kEmpty;
  FBytes[5] = 0;
}

std::string TTransmitReport::GetMagic() const {
  return std::string(reinterpret_cast<const char*>(FBytes.data()), 4);
}

bool TTransmitReport::HasMagic() const {
  return std::memcmp(FBytes.data(), TransmitReportMagic.data(), 4) == 0;
}

bool TTransmitReport::FromString(const std::string& Data, bool HeaderOnly) {
  // Too short an input returns before the copy, so the record keeps its former content; the
  // refusals further down happen with the new header already in place.
  if (Data.size() < static_cast<size_t>(HeaderSize)) return false;
  std::memcpy(FBytes.data(), Data.data(), HeaderSize);
  const bool valid = HasMagic() && GetValueCount() <= MaxValueCount;
  // With HeaderOnly the value slots are not loaded, so they still hold older bytes although the
  // count already speaks of the new report.
  if (HeaderOnly || !valid) return valid;
  const size_t values = 8u * GetValueCount();
  // The subtraction cannot wrap, as at least 16 bytes were checked above. A count of 3 needs 24
  // value bytes, 40 in all; bytes beyond that are ignored.
  if (Data.size() - HeaderSize < values) return false;
  std::memcpy(FBytes.data() + HeaderSize, Data.data() + HeaderSize, values);
  return true;
}

bool TTransmitReport::HasSecondMagic(const std::string& Data) {
  // Looks for the magic 8 bytes into the data, where a header has its counter or flags. The size
  // test also keeps compare from throwing on a short string.
  return Data.size() >= static_cast<size_t>(HeaderSize) &&
         Data.compare(8, 4, TransmitReportMagic) == 0;
}

int TTransmitReport::FindMagicInValues() const {
  for (int i = 0; i < ValueSlots(); ++i) {
    // Only the start of each 8-byte slot is compared. The result is the slot number counted from
    // 1, which leaves 0 free for "none".
    if (std::memcmp(FBytes.data() + HeaderSize + 8 * i, TransmitReportMagic.data(), 4) == 0) {
      return i + 1;
    }
  }
  return 0;
}

std::string TTransmitReport::ToBinString() const {
  if (IsEmpty()) return {};
  return std::string(reinterpret_cast<const char*>(FBytes.data()), GetSize());
}

uint16_t TTransmitReport::GetWord() const {
  return static_cast<uint16_t>(FBytes[6] | FBytes[7] << 8);
}

uint32_t TTransmitReport::GetCounterOrFlags() const {
  return ReadLE32(FBytes.data() + 8);
}

uint32_t TTransmitReport::GetPointerDword() const {
  return ReadLE32(FBytes.data() + 12);
}

std::string TTransmitReport::GetValueBytes(int Index) const {
  // The bound is the 24 slots of the array, not the report's value count, so an index past the
  // count yields leftover bytes instead of an empty result.
  if (Index < 0 || Index >= MaxValueCount) return {};
  return std::string(reinterpret_cast<const char*>(FBytes.data()) + HeaderSize + 8 * Index, 8);
}

uint64_t TTransmitReport::GetValueUInt64(int Index) const {
  if (Index < 0 || Index >= MaxValueCount) return 0;
  uint64_t v = 0;
  const uint8_t* p = FBytes.data() + HeaderSize + 8 * Index;
  // Starts at the highest byte, so byte 0 ends up lowest.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

double TTransmitReport::GetValueDouble(int Index) const {
  const uint64_t bits = GetValueUInt64(Index);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t TTransmitReport::GetNextBufferPtr() const {
  // The pointer moves by 2 for every 8 bytes, and the header counts as two more values. With
  // pointer 0x3FFFE and 3 values the step is 10, and the 18-bit mask wraps 0x40008 to 8.
  return (GetBufferPtr() + (GetValueCount() + 2u) * 2u) & 0x3FFFF;
}

uint32_t TTransmitReport::GetNextBufferPtr17() const {
  return (GetBufferPtr17() + (GetValueCount() + 2u) * 2u) & 0x1FFFF;
}

uint8_t TTransmitReport::GetScrambler(uint8_t UseFlags) const {
  if (UseFlags != 0) return static_cast<uint8_t>(GetCounterOrFlags() & 3);
  // Bits 18-19 lie between the 18-bit buffer pointer and the user nibble of the same dword.
  return static_cast<uint8_t>((GetPointerDword() >> 18) & 3);
}

int32_t TTransmitReport::GetIntervalMs() const {
  // Type 0x26 has rate index 6 and gives 100 ms. Rate indexes 14 and 15 give 0, so a caller must
  // expect 0 as well as -1 before dividing by the result.
  return IsVRXMeasurement() ? kReportIntervalMs[GetType() & 0x0F] : -1;
}

std::string TTransmitReport::ValueBytes() const {
  return std::string(reinterpret_cast<const char*>(FBytes.data()) + HeaderSize, GetValuesSize());
}

std::string TTransmitReport::GetData() const {
  // The values of these two types have no length byte; ToTextReport takes them through ValueBytes
  // instead.
  if (IsVRXMeasurement() || Is7900()) return {};
  if (IsToolsBinary() || IsHeartbeat()) return ValueBytes();
  const int size = GetValuesSize();
  if (size == 0) return {};
  int n = FBytes[HeaderSize];
  // The first value byte is a length sent by the device and may claim too much. One slot holds 7
  // bytes after it, so a length of 200 is cut to 7.
  if (n > size - 1) n = size - 1;
  return std::string(reinterpret_cast<const char*>(FBytes.data()) + HeaderSize + 1, n);
}

uint8_t TTransmitReport::HeaderByte(uint8_t UseFlags) const {
  uint8_t header = static_cast<uint8_t>(GetScrambler(UseFlags) * 16);
  // The scrambler sits in bits 4-5 and the extension bits in 6-7. A flags dword of 6 has scrambler
  // 2 and extension 1, which gives 0x20 + 0x40 = 0x60.
  if (UseFlags != 0) header = static_cast<uint8_t>(header + GetHeaderExtBits() * 64);
  return header;
}

uint16_t TTransmitReport::GetVRXReportHeader(uint8_t UseFlags) const {
  // 0xFFFF cannot be a real header, since a measurement's type byte ends at 0x6F.
  if (!IsVRXMeasurement()) return 0xFFFF;
  return static_cast<uint16_t>(GetType() * 256 + HeaderByte(UseFlags));
}

std::string TTransmitReport::ToTextReport(uint8_t UseFlags) const {
  auto id = [](uint8_t hi, uint8_t lo) {
    std::string s(2, '\0');
    s[0] = static_cast<char>(hi);
    s[1] = static_cast<char>(lo);
    return s;
  };
  const uint16_t word = GetWord();
  if (IsVRXMeasurement()) return id(GetType(), HeaderByte(UseFlags)) + ValueBytes();
  if (Is7900()) return id(0x79, 0x00) + ValueBytes();
  // A timestamp carries no values; should one come with some, they are dropped.
  if (IsTimestamp()) return MakeTimestamp7016(GetCounterOrFlags());
  if (IsMessage())
    return id(static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)) + GetData();
  if (IsNVSBlob() && GetBlobIndex() == 0) return id(0x79, 0x01) + GetData();
  if (IsNVSBlob() && GetBlobIndex() >= 1 && GetBlobIndex() <= 4) return id(0x79, 0x02) + GetData();
  if (Is7019()) return id(0x70, 0x19) + GetData();
  // The status word itself is the data here: its low byte, followed by the same header byte that a
  // measurement carries.
  if (Is7020()) return id(0x70, 0x20) + id(static_cast<uint8_t>(word), HeaderByte(UseFlags));
  if (Is7100()) {
    std::string s = id(0x71, 0x00);
    for (int i = 0; i < ValueSlots(); ++i) {
      s.append(" ").append(UIntToHexDigits(GetValueUInt64(i) & 0xFFFFFFFFu, 8));
    }
    return s;
  }
  if (IsBufferCleared()) return id(0x70, 0x22);
  if (IsTooManyUsers()) return id(0x7F, 0xFA) + "Too many users";
  if (Is7EFE()) return id('~', 0xFE);
  if (Is7EFD()) return id('~', 0xFD);
  if (IsTransmitBufferOverflow()) return id(0x7F, 0xF2) + "Transmit Buffer Overflow";
  if (IsHeartbeat()) {
    std::string s = id('~', 0xFF);
    for (int i = 0; i < ValueSlots(); ++i) {
      // The low half goes out before the high half, so 0x0000000200000001 is written as 1, then 2.
      const uint64_t v = GetValueUInt64(i);
      s.append(";")
          .append(UIntToHexDigits(v & 0xFFFFFFFFu, 8))
          .append(";")
          .append(UIntToHexDigits(v >> 32, 8));
    }
    return s;
  }
  // Everything else (NVS blobs with an index above 4 included) travels as a
  // generic text report with the report's bytes from the type byte on in hex.
  return id(0x7F, 0x20) + GenericReportHex();
}

std::string TTransmitReport::HexFrom(int Offset) const {
  const char* bytes = reinterpret_cast<const char*>(FBytes.data()) + Offset;
  // Cuts at the header end whatever the offset, so Offset must not exceed HeaderSize. ToHex and
  // the generic report both pass through here and therefore share the password rule.
  if (IsPasswordAnswer()) return StringToHex(std::string(bytes, HeaderSize - Offset)) + "...";
  return StringToHex(std::string(bytes, GetSize() - Offset));
}

std::string TTransmitReport::GenericReportHex() const {
  return HexFrom(4);
}

std::string TTransmitReport::ToHex() const {
  return IsEmpty() ? std::string() : HexFrom(0);
}

std::string TTransmitReport::DataToHex() const {
  return IsPasswordAnswer() ? "..." : StringToHex(GetData());
}

void TTransmitReport::SetMessage(uint16_t Id, const std::string& Text) {
  // One length byte and the text must fit the 24 value slots.
  const size_t kMaxText = 8 * MaxValueCount - 1;
  const std::string text = Text.substr(0, kMaxText);
  std::string payload(1, static_cast<char>(text.size() & 0xFF));
  payload += text;
  // Rounds up to whole slots: "Hello" with its length byte is 6 bytes and fills one slot of 8. The
  // longest text gives 192 bytes, exactly 24 slots.
  payload.resize((payload.size() + 7) / 8 * 8, '\0');
  // Clears the whole array first, so that no counter, pointer or value of an earlier report
  // survives in the new record.
  FBytes.fill(0);
  std::memcpy(FBytes.data(), TransmitReportMagic.data(), 4);
  FBytes[4] = kMessage;
  FBytes[5] = static_cast<uint8_t>(payload.size() / 8);
  FBytes[6] = static_cast<uint8_t>(Id);
  FBytes[7] = static_cast<uint8_t>(Id >> 8);
  std::memcpy(FBytes.data() + HeaderSize, payload.data(), payload.size());
}

void TTransmitReport::SetMessage7030(const std::string& Text) {
  SetMessage(0x7030, Text);
}

void TTransmitReport::SetMessage7F21(const std::string& Text) {
  // The prefix counts towards the 191 bytes, which leaves 185 for Text.
  SetMessage(0x7F21, "7F21: " + Text);
}

std::string TTransmitReport::HeaderToString(uint8_t UseFlags) const {
  if (IsEmpty()) return {};
  std::string s = "Magic: " + GetMagic() + " Type: 0x" + UIntToHexDigits(GetType(), 2) +
                  " ValueCount: " + std::to_string(GetValueCount());
  const uint16_t word = GetWord();
  if (IsMessage()) {
    s += " Message: 0x" + UIntToHexDigits(word, 4);
  } else if (IsStatus()) {
    s += (word < 0xF0 ? " Header: 0x" : " Status: 0x") + UIntToHexDigits(word, 4);
  } else if (IsNVS()) {
    s += " NVS " + std::string(1, static_cast<char>(FBytes[6])) + " " + std::to_string(FBytes[7]);
  } else {
    s += " FPGAtime: " + std::to_string(word);
  }
  // Bytes 8-11 hold a counter in timestamps, and in measurements only when UseFlags is 0;
  // otherwise they are printed as flags.
  if (IsTimestamp() || (IsVRXMeasurement() && UseFlags == 0)) {
    s += " 100msCounter: " + std::to_string(GetCounterOrFlags());
  } else {
    s += " Flags: 0x" + UIntToHexDigits(GetCounterOrFlags(), 8);
  }
  s += " CheckSum: 0x" + UIntToHexDigits(GetCheckSum(), 2) + " UserID: 0x" +
       UIntToHexDigits(GetUserID() - 1, 1) + " Scrambler: 0x" +
       UIntToHexDigits((GetPointerDword() >> 18) & 3, 1) + " BufferPtr: 0x" +
       UIntToHexDigits(GetBufferPtr(), 5);
  return s;
}

std::string TTransmitReport::ValuesToString() const {
  std::string s = " Values: ";
  // Must stay ahead of the lines that append data or values.
  if (IsPasswordAnswer()) return s + "...";
  if (IsMessage()) s += GetDataRaw() + "=";
  const bool integers = Is7100() || IsDebugText() || IsHeartbeat();
  for (int i = 0; i < ValueSlots(); ++i) {
    s += i == 0 ? "0x" : "; 0x";
    s += integers ? UIntToHexDigits(GetValueUInt64(i), 16) : DoubleToHex(GetValueDouble(i));
  }
  return s;
}

std::string TTransmitReport::ToText(uint8_t UseFlags) const {
  if (IsEmpty()) return {};
  return HeaderToString(UseFlags) + ValuesToString();
}

std::string TTransmitReport::ToLogLine() const {
  if (IsEmpty()) return {};
  // Without the magic the header columns would mean nothing, so the raw bytes are dumped instead.
  if (!HasMagic()) return ToHex();
  std::string s = StringToHex(GetMagic()) + " " + UIntToHexDigits(GetType(), 2) + " " +
                  UIntToHexDigits(GetValueCount(), 2) + " ";
  const uint16_t word = GetWord();
  std::string column;
  if (IsNVS()) {
    column.assign(1, static_cast<char>(FBytes[6])).append(" ").append(std::to_string(FBytes[7]));
  } else if (IsMessage()) {
    column.assign("x").append(UIntToHexDigits(word, 4));
  } else if (IsStatus()) {
    column.assign("x").append(UIntToHexDigits(word, 2));
  } else {
    column = std::to_string(word);
  }
  s += RightAlign(column, 5) + " ";
  s += UIntToHexDigits(GetCounterOrFlags(), 8) + " " + UIntToHexDigits(GetCheckSum(), 2) + " " +
       UIntToHexDigits(GetUserID() - 1, 1) + " " +
       UIntToHexDigits((GetPointerDword() >> 18) & 3, 1) + " " +
       UIntToHexDigits(GetBufferPtr(), 5) + " ";
  if (IsPasswordAnswer()) return s + "...";
  if (IsHeartbeat()) {
    for (int i = 0; i < ValueSlots(); ++i) {
      const uint64_t v = GetValueUInt64(i);
      s += UIntToHexDigits(v & 0xFFFFFFFFu, 8) + " " + UIntToHexDigits(v >> 32, 8) + " ";
    }
  } else if (ValueSlots() > 0) {
    s += StringToHex(ValueBytes());
    // Only types below 0x60 get their values repeated as decimal numbers after the hex.
    if (GetType() < 0x60) {
      s += "   ";
      for (int i = 0; i < ValueSlots(); ++i) {
        const double v =
            GetType() < 0x20 ? RestoreMarkedDouble(GetValueUInt64(i)) : GetValueDouble(i);
        s += FloatToText(v) + " ";
      }
    }
  }
  return s;
}

int32_t CheckedFPGATime(const TTransmitReport& Report) {
  int32_t t = Report.GetWord();
  // Steps back one ms within the modulo range: 500 becomes 499, and 0 becomes 19999.
  if (Report.GetType() == 0x60) t = t == 0 ? kFPGATimeRange - 1 : t - 1;
  return t;
}
