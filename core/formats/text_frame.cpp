/*
 * Wraps a report in a length byte and a checksum, escapes the reserved byte values and adds the
 * escape count and end byte. The two report builders pass short reports to BuildReportFrame.
 */
#include "text_frame.h"

bool BuildReportFrame(std::string& Frame, const std::string& Report) {
  Frame.clear();
  // Counts itself, the report and the checksum, modulo 256, so 257 report bytes give 3.
  const auto length = static_cast<uint8_t>((Report.size() + 2) & 0xFF);
  if (Report.size() < kMinFrameReport || Report.size() > kMaxFrameReport ||
      text_frame::NeedsEscape(length)) {
    return false;
  }
  std::string body(1, static_cast<char>(length));
  body += Report;
  uint8_t sum = 0;
  for (const char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  // Makes the body add up to 0 modulo 256: for 04 70 21 the sum is 0x95 and the checksum 0x6B.
  body += static_cast<char>(static_cast<uint8_t>(-sum));

  Frame.reserve(body.size() * 2 + 2);
  Frame += '\0';  // escape count, filled in below
  size_t escapes = 0;
  for (const char c : body) {
    const auto b = static_cast<uint8_t>(c);
    if (text_frame::NeedsEscape(b)) {
      Frame += static_cast<char>(text_frame::kEscape);
      // 0xBF travels as BC C3, so no end byte appears inside the escaped body.
      Frame += static_cast<char>(b + text_frame::kEscapeOffset);
      ++escapes;
    } else {
      Frame += c;
    }
  }
  if (escapes > 0xFF) {
    Frame.clear();
    return false;
  }
  Frame[0] = static_cast<char>(escapes);
  Frame += static_cast<char>(text_frame::kEnd);
  return true;
}

void BuildReport7021(std::string& Frame, int32_t Value) {
  const auto v = static_cast<uint32_t>(Value);
  std::string report("\x70\x21", 2);
  report += static_cast<char>(v >> 16);
  report += static_cast<char>(v >> 8);
  report += static_cast<char>(v);
  // The result can be ignored: five report bytes give length 7 and at most 6 escapes.
  BuildReportFrame(Frame, report);
}

void BuildUSBFramesLostReport(std::string& Frame) {
  BuildReportFrame(Frame, std::string("\x7F\x21", 2) + "Read error on USB. USB frames lost");
}
