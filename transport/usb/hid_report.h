// The HID reports of the device family as pure code over byte strings.
//
// A report from the device, as read (n bytes, report id first):
//   0: report id (0)   1: L, the payload length + 8   2 .. n-10: payload area
//   n-9: write pointer (4 bytes, big-endian)   n-5: read pointer (4 bytes,
//   big-endian; its low 16 bits are the running counter)   n-1: not used.
// When L > n - 3 the payload continues in further reports, each of which
// contributes its bytes 1 .. n-2; the last 8 bytes of the whole are then the
// pointers of the last report.
//
// A command goes to the device as one length byte, the command and zero bytes
// up to a whole number of 128-byte reports, each written behind report id 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t kHIDPointerBytes = 8;
// Bytes of a device message beyond its payload: the two pointers.
inline constexpr uint8_t kHIDLengthOverhead = 8;

// The payload block of one device message (one or several reports). The
// block handed on starts with the payload length, followed by the payload
// (for a single report, the rest of the payload area after it).
class THIDBlockAssembly {
 public:
  explicit THIDBlockAssembly(const std::string& First);

  uint8_t LengthByte() const { return length_; }
  bool Multi() const { return multi_; }
  // The message is whole: a single report, or the bytes of the length byte,
  // the payload and the pointers have arrived.
  bool Complete() const;
  // A continuation report (report id first).
  void Append(const std::string& Next);
  const std::string& LastReport() const { return last_; }
  // The pointers of the last report; false when it is too short to hold them.
  bool Pointers(uint32_t& WritePtr, uint32_t& ReadPtr) const;
  // First byte the payload length: L - 8, 0 for a length byte below 8,
  // never more than the bytes present.
  std::string Block() const;

 private:
  std::string data_;  // from the length byte on
  std::string last_;
  uint8_t length_ = 0;
  bool multi_ = false;
};

// The payload of a block: its first byte gives the count (clamped to the
// bytes present).
std::string HIDBlockPayload(const std::string& Block);

// The frame of one command: length byte (low 8 bits), the command, zero bytes
// up to the next multiple of ReportLength (at least one report).
std::string HIDCommandFrame(const std::string& Cmd, size_t ReportLength);

// A report rendered for the log: byte count, three blanks, bytes 0 and 1, the
// payload area (of 60 bytes or more only its first and last 16 bytes), the
// pointers and the last byte, in hex.
std::string HIDReportDump(const std::string& Report);
