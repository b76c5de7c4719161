// The FHR channel table that a device stores in four slices (answered by
// 7902 reports), and the values of 7901 reports. Pure records and functions;
// the device runs the read chain (TQZ_BaseDevice::ReadFHRData and
// TQZ_BaseDevice::Check7902Report).
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct TFHRChannel {
  double ValueA = 0.0;
  double ValueB = 0.0;
  long double Factor = 1.0L;  // 1e7 / (ValueA - ValueB), or 1 when that is undefined
  bool Flag = false;

  void Init();
  void UpdateFactor();
  std::string ToString() const;
};

struct TFHRSettings {
  static constexpr int kChannelCount = 24;
  static constexpr int kSliceCount = 4;
  static constexpr int kChannelsPerSlice = 6;
  static constexpr int kEntrySize = 17;  // two little-endian doubles and a flag byte

  std::string Name;                                   // not used by this program
  std::array<TFHRChannel, kChannelCount> Channels{};  // channel N at index N - 1
  int32_t FlaggedCount = 0;
  bool Initialized = false;  // cleared by Init, used by nothing else

  void Init();
  void Update();
  std::string ToString() const;
  // Stores the entries of a 7902 slice (byte 0 the slice number 1 to 4, then
  // up to six entries); an entry that is cut short is ignored. False for
  // another slice number.
  bool StoreSlice(const std::string& Data);
};

// "0" for 0, else the fixed-point text with 12 decimals ("." as separator).
std::string FHRValueToStr(double Value);

using T7901Values = std::array<double, 24>;

// Up to 24 signed big-endian 32-bit values, each divided by Divisor; -1 gives
// 0.0, and data of only zero or only $FF bytes give all zeros. The program
// never sets a divisor: 0 keeps the raw values instead of dividing by zero.
void Convert7901Values(T7901Values& Values, const std::string& Data, int32_t Divisor);
