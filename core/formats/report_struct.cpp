/*
 * Stores one decoded report as a kind plus raw bytes in a fixed array, and tracks maxima and
 * statistics of a device. The setters check or clamp the length, copy the bytes and empty Text;
 * ToString later rebuilds that cached line from the kind and the bytes. Input that SetMessage or
 * SetData refuses turns the record into an error through SetError, so callers must look at Kind
 * afterwards.
 */
#include "report_struct.h"

#include <algorithm>
#include <cstring>

#include "helpers.h"

namespace {

// Reports whose bodies are texts are shown as they are, the rest as hex.
bool IsTextReport(uint16_t id) {
  return id == 0x7001 || id == 0x7022 || id == 0x7030 || id == 0x7F23 || id == 0x7F40 ||
         id == 0x7100 || id >= 0x7FF0;
}

}  // namespace

std::string ReportDataKindToStr(TReportDataKind Kind) {
  switch (Kind) {
    case rdNone:
      return "None";
    case rdError:
      return "Error";
    case rdMessage:
      return "Message";
    case rdPhase:
      return "Phase";
    case rdDouble:
      return "Double";
    case rdInt32:
      return "Int32";
  }
  // Reached only by a value outside the enumerators.
  return std::string();
}

void TQZ_ReportStruct::Clear() {
  *this = TQZ_ReportStruct();
}

int32_t TQZ_ReportStruct::GetValueCount() const {
  int32_t size = 0;
  switch (Kind) {
    case rdPhase:
      size = 16;
      break;
    case rdDouble:
      size = 8;
      break;
    case rdInt32:
      size = 4;
      break;
    default:
      return 0;
  }
  // For doubles, 24 bytes give 3, while 20 bytes give 0 because a broken length is not rounded
  // down.
  return DataLen % size == 0 ? DataLen / size : 0;
}

std::string TQZ_ReportStruct::GetDataString() const {
  return std::string(reinterpret_cast<const char*>(Data.data()), static_cast<size_t>(DataLen));
}

uint16_t TQZ_ReportStruct::GetWord() const {
  // The same value results from real data FF FF, so a caller who must tell them apart has to check
  // DataLen.
  if (DataLen <= 1) return 0xFFFF;
  return static_cast<uint16_t>(Data[0] << 8 | Data[1]);
}

uint32_t TQZ_ReportStruct::GetDWord() const {
  if (DataLen <= 3) return 0xFFFFFFFF;
  // The casts come before the shifts because a byte promotes to int, where a top byte of 0x80 or
  // more would reach the sign bit.
  return static_cast<uint32_t>(Data[0]) << 24 | static_cast<uint32_t>(Data[1]) << 16 |
         static_cast<uint32_t>(Data[2]) << 8 | Data[3];
}

std::string TQZ_ReportStruct::GetErrorText() const {
  return Kind == rdError ? GetDataString() : std::string();
}

void TQZ_ReportStruct::SetMs(int64_t NewMs) {
  Ms = NewMs;
  // The cached line contains the time, so it must be rebuilt. Writing a field directly, without a
  // setter, would leave the old text in place.
  Text.clear();
}

void TQZ_ReportStruct::SetError(QZ_Result Code, const std::string& ErrorText) {
  std::string stored = ErrorText;
  // An oversized text is replaced, not cut: 600 characters become "Error text too long (600)", and
  // the caller's code gives way to QZ_Err_BadFormat.
  if (stored.size() > static_cast<size_t>(kMaxDataLen)) {
    stored = "Error text too long (" + std::to_string(stored.size()) + ")";
    Code = QZ_Err_BadFormat;
  }
  // ReportId and Ms keep their earlier values.
  Kind = rdError;
  ErrorCode = Code;
  DataLen = static_cast<int32_t>(stored.size());
  std::memcpy(Data.data(), stored.data(), stored.size());
  Text.clear();
}

void TQZ_ReportStruct::SetMessage(uint16_t Id, int32_t Len, const std::string& Bytes) {
  if (Len > kMaxDataLen) {
    SetError(QZ_Err_BadFormat, "Message too long (" + std::to_string(Len) + ")");
    return;
  }
  // Negative lengths become 0 before the cast, which would otherwise make them huge. Len 10 with 4
  // bytes supplied stores 4.
  const size_t n = std::min(static_cast<size_t>(std::max(Len, 0)), Bytes.size());
  Kind = rdMessage;
  ReportId = Id;
  DataLen = static_cast<int32_t>(n);
  if (n > 0) std::memcpy(Data.data(), Bytes.data(), n);
  Text.clear();
}

void TQZ_ReportStruct::SetData(uint16_t Id, int32_t Len, const std::string& Bytes) {
  // Unlike SetMessage, this refuses a length beyond the supplied bytes instead of shortening it.
  // The test for a negative Len must stand before the cast to size_t.
  if (Len > kMaxDataLen || Len < 0 || Len % 8 != 0 || static_cast<size_t>(Len) > Bytes.size()) {
    SetError(QZ_Err_BadFormat, "Invalid data len " + std::to_string(Len));
    return;
  }
  Kind = rdDouble;
  ReportId = Id;
  DataLen = Len;
  if (Len > 0) std::memcpy(Data.data(), Bytes.data(), static_cast<size_t>(Len));
  Text.clear();
}

void TQZ_ReportStruct::StoreValues(TReportDataKind NewKind, uint16_t Id, int32_t Count,
                                   size_t Available, size_t ValueSize, const void* Values) {
  // Count 30 with 28 values available stores 24; a negative Count stores none but still sets kind
  // and id.
  const size_t n = std::min({static_cast<size_t>(std::clamp(Count, 0, kMaxValues)), Available});
  Kind = NewKind;
  ReportId = Id;
  DataLen = static_cast<int32_t>(n * ValueSize);
  if (n > 0) std::memcpy(Data.data(), Values, n * ValueSize);
  Text.clear();
}

void TQZ_ReportStruct::SetDoubles(uint16_t Id, int32_t Count, std::span<const double> Values) {
  StoreValues(rdDouble, Id, Count, Values.size(), sizeof(double), Values.data());
}

void TQZ_ReportStruct::SetInt32s(uint16_t Id, int32_t Count, std::span<const uint64_t> Slots) {
  StoreValues(rdInt32, Id, Count, Slots.size(), sizeof(uint64_t), Slots.data());
}

void TQZ_ReportStruct::SetPhases(uint16_t Id, int32_t Count, std::span<const TQZ_Phase> Values) {
  StoreValues(rdPhase, Id, Count, Values.size(), sizeof(TQZ_Phase), Values.data());
}

void TQZ_ReportStruct::SetTimestamp7016(uint32_t Counter) {
  // High byte first, the order in which GetDWord puts the four bytes together again.
  const std::string bytes = {static_cast<char>(Counter >> 24), static_cast<char>(Counter >> 16),
                             static_cast<char>(Counter >> 8), static_cast<char>(Counter)};
  SetMessage(0x7016, 4, bytes);
}

const std::string& TQZ_ReportStruct::ToString() {
  // An empty Text means the line is not built yet. The caller gets a reference to the cache
  // itself, so a later setter empties what it refers to.
  if (!Text.empty() || Kind == rdNone) return Text;
  const std::string kind = ReportDataKindToStr(Kind);
  if (Kind == rdError) {
    Text = kind + " " + ResultToStr(ErrorCode) + ": " + GetErrorText();
    return Text;
  }
  std::string line = kind + " ms=" + Int64ToStrSep(Ms, '.') + " header=0x" +
                     UIntToHexDigits(ReportId, 4) + " len=" + std::to_string(DataLen);
  const int32_t count = GetValueCount();
  switch (Kind) {
    case rdMessage:
      // The length is tested before the id, so even a text report of 2 or 4 bytes is shown as a
      // hex number.
      if (DataLen == 2) {
        line += " 0x";
        line += UIntToHexDigits(GetWord(), 4);
      } else if (DataLen == 4) {
        line += " 0x";
        line += UIntToHexDigits(GetDWord(), 8);
      } else {
        line += ' ';
        line += IsTextReport(ReportId) ? GetDataString() : StringToHex(GetDataString());
      }
      break;
    case rdPhase:
      line += " Phases: ";
      // A length that is no multiple of the value size gives count 0, and only the heading is
      // printed.
      for (int32_t i = 0; i < count; ++i) {
        TQZ_Phase phase;
        // Copied out because the byte array promises no alignment for larger types.
        std::memcpy(&phase, Data.data() + i * sizeof(TQZ_Phase), sizeof(TQZ_Phase));
        line += ' ';
        line += phase.ToString();
      }
      break;
    case rdDouble:
      line += " Doubles:";
      for (int32_t i = 0; i < count; ++i) {
        double value;
        std::memcpy(&value, Data.data() + i * sizeof(double), sizeof(double));
        line += ' ';
        line += FloatToText(value);
      }
      break;
    case rdInt32:
      line += " Int32:  ";
      for (int32_t i = 0; i < count; ++i) {
        uint32_t value;
        std::memcpy(&value, Data.data() + i * sizeof(uint32_t), sizeof(uint32_t));
        line += ' ';
        line += UIntToHexDigits(value, 8);
      }
      break;
    default:
      break;
  }
  Text = std::move(line);
  return Text;
}

void TQZ_StatValue::SetValue(uint32_t V) {
  Value = V;
  // Zero starts a new peak: the values 5, 9, 3, 0, 4 give Max 5, 9, 9, 0, 4, while OverallMax
  // stays at 9.
  if (V == 0) {
    Max = 0;
  } else if (V > Max) {
    Max = V;
  }
  if (OverallMax < Max) {
    OverallMax = Max;
    OverallMaxTime = Clock().Now();
    // Stays set on later calls, so whoever uses it has to clear it.
    NewMax = true;
  }
}

void TQZ_StatValue::Restart() {
  ++RestartCount;
  RestartTime = Clock().Now();
  // Only the overall maximum starts again; Value and Max keep the current level.
  OverallMax = 0;
  OverallMaxTime = WallTime{};
  NewMax = true;
}

void TQZ_Statistics::Init() {
  BytesReceived = 0;
  // Unlike Restart, this also sets the restart count back to 0.
  DeviceBufferAmount.Init();
  StartTime = Clock().Now();
  // The value -1 lets the next SetRunningSince store its time; later calls then change nothing.
  RunningSince = -1;
}
