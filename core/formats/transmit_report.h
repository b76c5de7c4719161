// The binary report of the ESP-based devices: a 16-byte little-endian header
// that begins with the magic "VRX2", followed by up to 24 values of 8 bytes.
// Pure functions over byte strings; no device, thread or socket.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view TransmitReportMagic = "VRX2";

// Interval in ms by rate index (low nibble of a measurement's type byte, and
// bits 8-11 of a text-protocol measurement id). Indexes 14 and 15 have none.
inline constexpr std::array<int32_t, 16> kReportIntervalMs = {
    1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 0, 0};

// A measurement's FPGA time runs modulo this many ms.
inline constexpr int32_t kFPGATimeRange = 20000;

// The 6-byte text-protocol timestamp report $7016 with the counter big-endian.
std::string MakeTimestamp7016(uint32_t Counter);
std::string MakeTimestamp7016Raw(uint32_t Counter);

class TTransmitReport {
 public:
  static constexpr int HeaderSize = 16;
  static constexpr int MaxValueCount = 24;
  static constexpr int MaxSize = HeaderSize + 8 * MaxValueCount;

  // Report types (the type byte); measurements are $00-$6F.
  static constexpr uint8_t kMessage = 0x70;
  static constexpr uint8_t kToolsString = 0x71;
  static constexpr uint8_t kTimestamp = 0x72;
  static constexpr uint8_t kStatus = 0x73;
  static constexpr uint8_t k7100 = 0x74;
  static constexpr uint8_t kToolsBinary = 0x76;
  static constexpr uint8_t k7900 = 0x77;
  static constexpr uint8_t kNVS = 0x78;
  static constexpr uint8_t kJTAGResponse = 0x79;
  static constexpr uint8_t kDummyData = 0x7A;
  static constexpr uint8_t kHeartbeat = 0x7D;
  static constexpr uint8_t kDebugText = 0x7E;
  static constexpr uint8_t kEmpty = 0xFF;

  // A new record is empty (as after Clear, all other bytes zero).
  TTransmitReport();

  void Clear();
  std::string GetMagic() const;
  bool HasMagic() const;
  // Takes a report from the start of Data. False for fewer than 16 bytes, a
  // wrong magic, a value count above 24 or missing value bytes; the header
  // bytes are kept then, so that a caller can log what it got.
  bool FromString(const std::string& Data, bool HeaderOnly);
  static bool HasSecondMagic(const std::string& Data);
  int FindMagicInValues() const;
  std::string ToBinString() const;

  // The header fields as they stand.
  uint8_t GetType() const { return FBytes[4]; }
  uint8_t GetValueCount() const { return FBytes[5]; }
  uint16_t GetWord() const;
  uint32_t GetCounterOrFlags() const;  // bytes 8-11
  uint32_t GetPointerDword() const;    // bytes 12-15

  // Sizes use the value count capped at 24: a header that FromString refused
  // can never make a routine read past the value slots.
  int GetSize() const { return HeaderSize + GetValuesSize(); }
  int GetValuesSize() const { return 8 * ValueSlots(); }

  // Value slot 0..23 as its 8 raw bytes, as a little-endian number and as a double.
  std::string GetValueBytes(int Index) const;
  uint64_t GetValueUInt64(int Index) const;
  double GetValueDouble(int Index) const;

  uint32_t GetBufferPtr() const { return GetPointerDword() & 0x3FFFF; }
  uint32_t GetNextBufferPtr() const;
  uint32_t GetBufferPtr17() const { return GetPointerDword() & 0x1FFFF; }
  uint32_t GetNextBufferPtr17() const;
  uint8_t GetUserID() const { return static_cast<uint8_t>(((GetPointerDword() >> 20) & 0xF) + 1); }
  uint8_t GetCheckSum() const { return static_cast<uint8_t>(GetPointerDword() >> 24); }
  // UseFlags is the device's FlagVersion; any non-zero value (255 included)
  // selects the flags dword.
  uint8_t GetScrambler(uint8_t UseFlags) const;
  uint8_t GetHeaderExtBits() const { return static_cast<uint8_t>((GetCounterOrFlags() >> 2) & 3); }
  uint16_t GetMessageId() const { return IsMessage() ? GetWord() : 0; }
  uint32_t GetNVSKey() const { return IsNVS() ? FBytes[6] : 0xFFFFFFFFu; }
  uint32_t GetNVSIndex() const { return IsNVS() ? FBytes[7] : 0xFFFFFFFFu; }
  int32_t GetBlobIndex() const { return IsNVSBlob() ? static_cast<int32_t>(FBytes[7]) : -1; }
  int32_t GetIntervalMs() const;

  // Types.
  bool IsVRXMeasurement() const { return GetType() <= 0x6F; }
  bool IsMessage() const { return GetType() == kMessage; }
  bool IsToolsString() const { return GetType() == kToolsString; }
  bool IsTimestamp() const { return GetType() == kTimestamp; }
  bool IsStatus() const { return GetType() == kStatus; }
  bool Is7100() const { return GetType() == k7100; }
  bool IsToolsBinary() const { return GetType() == kToolsBinary; }
  bool Is7900() const { return GetType() == k7900; }
  bool IsNVS() const { return GetType() == kNVS; }
  bool IsJTAGResponse() const { return GetType() == kJTAGResponse; }
  bool IsDummyData() const { return GetType() == kDummyData; }
  bool IsHeartbeat() const { return GetType() == kHeartbeat; }
  bool IsDebugText() const { return GetType() == kDebugText; }
  bool IsEmpty() const { return GetType() == kEmpty; }
  bool IsToolsData() const { return IsToolsString() || IsToolsBinary(); }

  // Status codes.
  bool IsBufferCleared() const { return IsStatus() && GetWord() == 0xFF; }
  bool IsTooManyUsers() const { return IsStatus() && GetWord() == 0xFE; }
  bool Is7EFE() const { return IsStatus() && GetWord() == 0xFD; }
  bool IsTransmitBufferOverflow() const { return IsStatus() && GetWord() == 0xFC; }
  bool Is7EFD() const { return IsStatus() && GetWord() == 0xFB; }
  bool Is7020() const { return IsStatus() && GetWord() < 0xF0; }

  // NVS answers.
  bool IsNVSBlob() const { return IsNVS() && FBytes[6] == 'b'; }
  bool Is7019() const { return IsNVS() && FBytes[6] == 'i' && FBytes[7] == 5; }
  // The answer to a read of NVS integer 1 carries the device's remote-login
  // password: every text form below shows its header and "..." for its values.
  bool IsPasswordAnswer() const { return IsNVS() && FBytes[6] == 'i' && FBytes[7] == 1; }

  std::string GetData() const;
  std::string GetDataRaw() const { return GetData(); }
  uint16_t GetVRXReportHeader(uint8_t UseFlags) const;
  std::string ToTextReport(uint8_t UseFlags) const;
  // Hex dumps for logs. The data of the generic $7F20 report: the bytes from
  // the type byte on. ToHex: the whole report (empty for an empty record).
  // DataToHex: GetData. A password answer is cut after its header ("...").
  std::string GenericReportHex() const;
  std::string ToHex() const;
  std::string DataToHex() const;

  // Builds a message record locally (the transports put their own reports
  // into a receive buffer with these). Texts that do not fit the 24 value
  // slots are cut to the 191 bytes that fit.
  void SetMessage7030(const std::string& Text);
  void SetMessage7F21(const std::string& Text);

  std::string HeaderToString(uint8_t UseFlags) const;
  std::string ValuesToString() const;
  std::string ToText(uint8_t UseFlags) const;
  // One line of the stream log, under its column heading kLogLineHeading.
  std::string ToLogLine() const;
  static constexpr std::string_view kLogLineHeading =
      "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";

 private:
  int ValueSlots() const {
    return GetValueCount() <= MaxValueCount ? GetValueCount() : MaxValueCount;
  }
  uint8_t HeaderByte(uint8_t UseFlags) const;
  std::string ValueBytes() const;
  std::string HexFrom(int Offset) const;
  void SetMessage(uint16_t Id, const std::string& Text);

  std::array<uint8_t, MaxSize> FBytes{};
};

// The FPGA time of a measurement as the stream checks see it: type $60
// counts the time of the interval before.
int32_t CheckedFPGATime(const TTransmitReport& Report);
