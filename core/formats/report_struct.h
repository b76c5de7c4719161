// Value records of the device core: one decoded device report, a watched
// quantity with its maxima, and the per-device statistics.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "clock.h"
#include "qz_types.h"

enum TReportDataKind : uint8_t {
  rdNone = 0,
  rdError = 1,
  rdMessage = 2,
  rdPhase = 3,
  rdDouble = 4,
  rdInt32 = 5,
};

std::string ReportDataKindToStr(TReportDataKind Kind);

// One decoded device report. A plain value: copied whole, kept in rings.
struct TQZ_ReportStruct {
  static constexpr int32_t kMaxDataLen = 496;
  static constexpr int32_t kMaxValues = 24;

  TReportDataKind Kind = rdNone;
  QZ_Result ErrorCode = QZ_No_Err;
  uint16_t ReportId = 0;
  int32_t DataLen = 0;
  int64_t Ms = 0;
  std::array<uint8_t, kMaxDataLen> Data{};
  std::string Text;  // cache of ToString; empty = still to be built

  void Clear();
  TReportDataKind GetKind() const { return Kind; }
  int32_t GetValueCount() const;
  std::string GetDataString() const;
  uint16_t GetWord() const;
  uint32_t GetDWord() const;
  std::string GetErrorText() const;

  void SetMs(int64_t NewMs);
  void SetError(QZ_Result Code, const std::string& ErrorText);
  // Len bytes of Data; Len beyond Data's length copies only what Data holds.
  void SetMessage(uint16_t Id, int32_t Len, const std::string& Bytes);
  // Raw 8-byte values; Len must be a multiple of 8.
  void SetData(uint16_t Id, int32_t Len, const std::string& Bytes);
  // The value setters copy at most 24 values and no more than Values holds.
  void SetDoubles(uint16_t Id, int32_t Count, std::span<const double> Values);
  void SetInt32s(uint16_t Id, int32_t Count, std::span<const uint64_t> Slots);
  void SetPhases(uint16_t Id, int32_t Count, std::span<const TQZ_Phase> Values);
  void SetTimestamp7016(uint32_t Counter);

  const std::string& ToString();

 private:
  void StoreValues(TReportDataKind NewKind, uint16_t Id, int32_t Count, size_t Available,
                   size_t ValueSize, const void* Values);
};

// A changing quantity (a fill level) with its maxima and restarts.
struct TQZ_StatValue {
  uint32_t Value = 0;
  uint32_t Max = 0;         // highest value since it was last 0
  uint32_t OverallMax = 0;  // highest Max since the last restart
  WallTime OverallMaxTime{};
  bool NewMax = false;
  int32_t RestartCount = 0;
  WallTime RestartTime{};

  void Init() { *this = TQZ_StatValue(); }
  void SetValue(uint32_t V);
  void Restart();
};

struct TQZ_Statistics {
  int64_t BytesReceived = 0;
  TQZ_StatValue DeviceBufferAmount;
  WallTime StartTime{};
  int64_t RunningSince = -1;

  void Init();
  void AddBytesReceived(int32_t N) { BytesReceived += N; }
  void SetRunningSince(int64_t NewMs) {
    if (RunningSince == -1) RunningSince = NewMs;
  }
};
