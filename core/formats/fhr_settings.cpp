/*
 * Fills a channel table from slices, derives a factor for each channel, and converts big-endian
 * integers to doubles. StoreSlice changes only the raw values and flags, so Update has to run
 * afterwards to bring Factor and FlaggedCount in line with them.
 */
#include "fhr_settings.h"

#include <charconv>
#include <cstring>

#include "qz_types.h"

void TFHRChannel::Init() {
  ValueA = 0.0;
  ValueB = 0.0;
  Factor = 1.0L;
  Flag = false;
}

void TFHRChannel::UpdateFactor() {
  Factor = 1.0L;
  // A zero or equal pair keeps the factor at 1 and avoids a division by zero; 5e6 and 2.5e6 give
  // 4.
  if (ValueA != 0.0 && ValueB != 0.0 && ValueA != ValueB) {
    Factor = 1e7L / (static_cast<long double>(ValueA) - ValueB);
  }
}

std::string TFHRChannel::ToString() const {
  return FHRValueToStr(ValueA) + ";" + FHRValueToStr(ValueB) + ";" + (Flag ? "1" : "0");
}

void TFHRSettings::Init() {
  Initialized = false;
  for (auto& channel : Channels) channel.Init();
}

void TFHRSettings::Update() {
  FlaggedCount = 0;
  for (auto& channel : Channels) {
    channel.UpdateFactor();
    if (channel.Flag) ++FlaggedCount;
  }
}

std::string TFHRSettings::ToString() const {
  std::string s;
  for (size_t i = 0; i < Channels.size(); ++i) {
    if (i > 0) s += "/";
    s += Channels[i].ToString();
  }
  return s;
}

bool TFHRSettings::StoreSlice(const std::string& Data) {
  if (Data.empty()) return false;
  const int slice = static_cast<uint8_t>(Data[0]);
  if (slice < 1 || slice > kSliceCount) return false;
  for (int entry = 0; entry < kChannelsPerSlice; ++entry) {
    // Entry 2 starts at byte 35 and needs 52 bytes of data; a full slice takes 103.
    const size_t at = 1 + static_cast<size_t>(entry) * kEntrySize;
    if (at + kEntrySize > Data.size()) break;
    // Slice 2, entry 0 goes to index 6, and slice 4, entry 5 to index 23, the last one.
    TFHRChannel& channel = Channels[(slice - 1) * kChannelsPerSlice + entry];
    // Copied in the host's byte order, so the little-endian wire format needs a little-endian
    // host.
    std::memcpy(&channel.ValueA, Data.data() + at, 8);
    std::memcpy(&channel.ValueB, Data.data() + at + 8, 8);
    channel.Flag = Data[at + 16] != 0;
  }
  return true;
}

std::string FHRValueToStr(double Value) {
  if (Value == 0.0) return FloatToText(Value);
  // The largest double needs 309 digits before the point, so 400 characters hold it with sign,
  // point and decimals.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::fixed, 12);
  if (r.ec != std::errc()) return FloatToText(Value);
  return std::string(buf, r.ptr);
}

void Convert7901Values(T7901Values& Values, const std::string& Data, int32_t Divisor) {
  Values.fill(0.0);
  bool all_zero = true;
  bool all_ff = true;
  for (unsigned char c : Data) {
    all_zero = all_zero && c == 0x00;
    all_ff = all_ff && c == 0xFF;
  }
  // Empty data also ends here, as both flags are still true.
  if (all_zero || all_ff) return;
  const double divisor = Divisor == 0 ? 1.0 : Divisor;
  for (size_t i = 0; i < Values.size() && 4 * i + 4 <= Data.size(); ++i) {
    uint32_t u = 0;
    for (size_t k = 0; k < 4; ++k) u = u << 8 | static_cast<uint8_t>(Data[4 * i + k]);
    const int32_t v = static_cast<int32_t>(u);
    // FF FF FF FE is -2, which a divisor of 10 turns into -0.2.
    Values[i] = v == -1 ? 0.0 : v / divisor;
  }
}
