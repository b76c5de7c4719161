// Builds the escaped text report frames of the Coldfire-based devices from
// the wire format, independently of the code under test: escape count, body
// (length byte = report length + 2, report id and data, checksum making the
// body sum to 0 mod 256) with $BC-$BF written as $BC, byte + 4, end byte $BF.
// Options make the broken frames that readers must survive.
#pragma once

#include <cstdint>
#include <string>

namespace qz_test {

struct TextFrameOptions {
  uint8_t end_byte = 0xBF;  // $BD is accepted by the readers as well
  int checksum_delta = 0;   // non-zero: a wrong checksum
  bool has_escape_count_override = false;
  uint8_t escape_count_override = 0;
};

inline std::string EncodeTextFrame(const std::string& report,
                                   const TextFrameOptions& options = {}) {
  std::string body(1, static_cast<char>((report.size() + 2) & 0xFF));
  body += report;
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  body += static_cast<char>((0x100 - (sum & 0xFF) + options.checksum_delta) & 0xFF);
  std::string escaped;
  unsigned escapes = 0;
  for (unsigned char c : body) {
    if (c >= 0xBC && c <= 0xBF) {
      escaped += static_cast<char>(0xBC);
      escaped += static_cast<char>(c + 4);
      ++escapes;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  const uint8_t n =
      options.has_escape_count_override ? options.escape_count_override : (escapes & 0xFF);
  return std::string(1, static_cast<char>(n)) + escaped +
         std::string(1, static_cast<char>(options.end_byte));
}

// A text report: the 16-bit id, most significant byte first, then the data.
inline std::string TextReport(uint16_t id, const std::string& data = {}) {
  std::string s(1, static_cast<char>(id >> 8));
  s += static_cast<char>(id & 0xFF);
  return s + data;
}

}  // namespace qz_test
