// The escaped text frames of the Coldfire-based devices: escape count, body
// (length byte, report id and data, checksum), end byte. The builders make
// the frames that the transports insert into a device's receive stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace text_frame {
constexpr uint8_t kEscape = 0xBC;
constexpr uint8_t kEnd = 0xBF;
constexpr uint8_t kAltEnd = 0xBD;  // accepted wherever kEnd is
constexpr uint8_t kIllegal = 0xBE;
// An escaped byte travels as kEscape, byte + kEscapeOffset.
constexpr uint8_t kEscapeOffset = 4;

inline bool IsEnd(uint8_t c) {
  return c == kEnd || c == kAltEnd;
}
inline bool NeedsEscape(uint8_t c) {
  return c >= kEscape && c <= kEnd;
}
}  // namespace text_frame

// A report of 2 to 257 bytes (identifier and data).
constexpr size_t kMinFrameReport = 2;
constexpr size_t kMaxFrameReport = 257;

// Frame receives the complete frame of Report (identifier and data). False,
// and Frame empty, for a report that no reader could take back: outside 2 to
// 257 bytes, of 186 to 189 bytes (its length byte would be escaped, and a
// reader takes the second frame byte as the length), or needing more than 255
// escapes (the count is one byte).
bool BuildReportFrame(std::string& Frame, const std::string& Report);
// The channel selection report $7021 with bits 16-23, 8-15 and 0-7 of Value.
void BuildReport7021(std::string& Frame, int32_t Value);
// The message $7F21 that tells the reader that USB frames were lost.
void BuildUSBFramesLostReport(std::string& Frame);
