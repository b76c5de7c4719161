// Builds the records of a recorded demonstration stream from their layout,
// independently of the code under test: a 4-byte demo ID (FB FB FB FB value
// record, FB FB FB FC report record), the report id big-endian, a count n,
// then n doubles in the machine's byte order or n payload bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace qz_test {

inline std::string DemoHeader(uint8_t last_id_byte, uint16_t id, uint8_t n) {
  std::string s = "\xFB\xFB\xFB";
  s += static_cast<char>(last_id_byte);
  s += static_cast<char>(id >> 8);
  s += static_cast<char>(id & 0xFF);
  s += static_cast<char>(n);
  return s;
}

inline std::string DemoValueRecord(uint16_t id, std::initializer_list<double> values) {
  std::string s = DemoHeader(0xFB, id, static_cast<uint8_t>(values.size()));
  for (double v : values) {
    char raw[8];
    std::memcpy(raw, &v, sizeof raw);
    s.append(raw, sizeof raw);
  }
  return s;
}

// A value record that claims n values and carries n × 8 filler bytes.
inline std::string DemoValueRecordOfCount(uint16_t id, uint8_t n) {
  return DemoHeader(0xFB, id, n) + std::string(8u * n, '\0');
}

inline std::string DemoReportRecord(uint16_t id, const std::string& payload) {
  return DemoHeader(0xFC, id, static_cast<uint8_t>(payload.size())) + payload;
}

}  // namespace qz_test
