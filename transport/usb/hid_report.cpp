/*
 * Turns raw HID report bytes into payload blocks and command bytes into padded frames, without any
 * I/O. A message starts from its first report, takes continuation reports through Append until
 * Complete, and is handed out by Block, whose leading count HIDBlockPayload uses to cut out the
 * payload. Range takes signed positions, so a short report yields an empty string instead of a
 * wrapped index.
 */
#include "hid_report.h"

#include <algorithm>

#include "helpers.h"

namespace {

// The caller makes sure that at + 3 lies inside s; Pointers does so through its length check.
uint32_t BigEndian32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Bytes first .. last (0-based, inclusive) of s; empty when the range is empty.
std::string Range(const std::string& s, long first, long last) {
  last = std::min<long>(last, static_cast<long>(s.size()) - 1);
  if (first < 0 || last < first) return {};
  return s.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
}

long Count(const std::string& s) {
  return static_cast<long>(s.size());
}

}  // namespace

THIDBlockAssembly::THIDBlockAssembly(const std::string& First) : last_(First) {
  const long n = Count(First);
  length_ = n >= 2 ? static_cast<uint8_t>(First[1]) : 0;
  // With n = 129 the first report holds 127 bytes from the length byte on: L = 126 still fits (L +
  // 1 = 127), L = 127 needs another report.
  multi_ = n - 3 < length_;
  data_ = multi_ ? Range(First, 1, n - 2) : Range(First, 1, n - 10);
}

bool THIDBlockAssembly::Complete() const {
  // The length byte, the payload and the pointers: L + 1 bytes.
  return !multi_ || data_.size() >= static_cast<size_t>(length_) + 1;
}

void THIDBlockAssembly::Append(const std::string& Next) {
  last_ = Next;
  data_ += Range(Next, 1, Count(Next) - 2);
}

bool THIDBlockAssembly::Pointers(uint32_t& WritePtr, uint32_t& ReadPtr) const {
  const size_t n = last_.size();
  if (n <= kHIDPointerBytes) return false;
  WritePtr = BigEndian32(last_, n - 9);
  ReadPtr = BigEndian32(last_, n - 5);
  return true;
}

std::string THIDBlockAssembly::Block() const {
  std::string block = data_;
  if (multi_) block.resize(block.size() > kHIDPointerBytes ? block.size() - kHIDPointerBytes : 0);
  if (block.empty()) block.push_back('\0');
  // A length byte below 8 is an empty payload, never a wrapped length.
  const size_t wanted = length_ > kHIDLengthOverhead ? length_ - kHIDLengthOverhead : 0;
  // Two 129-byte reports with L = 200 collect 254 bytes, 246 without the pointers; wanted is 192,
  // so the count byte becomes 192.
  block[0] = static_cast<char>(std::min(wanted, block.size() - 1));
  return block;
}

std::string HIDBlockPayload(const std::string& Block) {
  if (Block.empty()) return {};
  const size_t n = std::min<size_t>(static_cast<uint8_t>(Block[0]), Block.size() - 1);
  return Block.substr(1, n);
}

std::string HIDCommandFrame(const std::string& Cmd, size_t ReportLength) {
  std::string frame(1, static_cast<char>(Cmd.size() & 0xFF));
  frame += Cmd;
  if (ReportLength == 0) return frame;
  // Rounds up: a 128-byte command makes a 129-byte frame, (129 + 127) / 128 = 2 reports, 256
  // bytes.
  const size_t reports = (frame.size() + ReportLength - 1) / ReportLength;
  frame.resize(reports * ReportLength, '\0');
  return frame;
}

std::string HIDReportDump(const std::string& Report) {
  const long n = Count(Report);
  std::string text = std::to_string(n) + "   ";
  // Below 11 bytes the fixed fields would overlap: two leading bytes, two 4-byte pointers and the
  // last byte.
  if (n < 11) return text + StringToHex(Report);
  text += StringToHex(Report.substr(0, 1)) + " " + StringToHex(Report.substr(1, 1)) + " ";
  const std::string area = Range(Report, 2, n - 10);
  if (area.size() >= 60) {
    text +=
        StringToHex(area.substr(0, 16)) + " ...... " + StringToHex(area.substr(area.size() - 16));
  } else {
    text += StringToHex(area);
  }
  return text + " " + StringToHex(Range(Report, n - 9, n - 6)) + " " +
         StringToHex(Range(Report, n - 5, n - 2)) + " " + StringToHex(Range(Report, n - 1, n - 1));
}
