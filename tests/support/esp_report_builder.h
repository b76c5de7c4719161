// Builds binary reports of the ESP-based devices byte by byte from the wire
// format (16-byte little-endian header "VRX2", type, value count, word,
// counter or flags, pointer dword, then 8-byte values), independently of the
// code under test. Shared by the report tests, readers and simulated devices.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace qz_test {

class EspReportBuilder {
 public:
  explicit EspReportBuilder(uint8_t type) : type_(type) {}

  EspReportBuilder& Magic(std::string magic) {
    magic_ = std::move(magic);
    return *this;
  }
  EspReportBuilder& Word(uint16_t word) {
    word_ = word;
    return *this;
  }
  // An NVS answer's word: byte 6 the key letter, byte 7 the index.
  EspReportBuilder& Nvs(char key, uint8_t index) {
    word_ = static_cast<uint16_t>(static_cast<uint8_t>(key) | index << 8);
    return *this;
  }
  // Bytes 8-11: the 100-ms counter or the flags dword.
  EspReportBuilder& CounterOrFlags(uint32_t value) {
    counter_ = value;
    return *this;
  }
  // Flags dword from its parts: scrambler in bits 0-1, header extension in bits 2-3.
  EspReportBuilder& FlagBits(uint8_t scrambler, uint8_t header_ext) {
    counter_ = (scrambler & 3u) | (header_ext & 3u) << 2;
    return *this;
  }
  // Pointer dword from its parts: BufferPtr bits 0-17, scrambler bits 18-19,
  // user id - 1 in bits 20-23, checksum bits 24-31.
  EspReportBuilder& Pointer(uint32_t buffer_ptr, uint8_t scrambler = 0, uint8_t user_id = 1,
                            uint8_t checksum = 0) {
    pointer_ = (buffer_ptr & 0x3FFFF) | (scrambler & 3u) << 18 | ((user_id - 1u) & 0xFu) << 20 |
               uint32_t{checksum} << 24;
    return *this;
  }
  EspReportBuilder& PointerDword(uint32_t value) {
    pointer_ = value;
    return *this;
  }
  EspReportBuilder& Value(uint64_t value) {
    for (int i = 0; i < 8; ++i) values_ += static_cast<char>(value >> (8 * i));
    return *this;
  }
  EspReportBuilder& DoubleValue(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return Value(bits);
  }
  EspReportBuilder& Pair(uint32_t low, uint32_t high) { return Value(uint64_t{high} << 32 | low); }
  // Raw value bytes, zero-padded to whole values.
  EspReportBuilder& ValueBytes(const std::string& bytes) {
    values_ += bytes;
    values_.resize((values_.size() + 7) / 8 * 8, '\0');
    return *this;
  }
  // A length byte and the text, zero-padded to whole values.
  EspReportBuilder& LengthPrefixed(const std::string& text) {
    return ValueBytes(std::string(1, static_cast<char>(text.size())) + text);
  }
  // Overrides the value count in the header (for hostile headers).
  EspReportBuilder& Count(uint8_t count) {
    count_ = count;
    has_count_ = true;
    return *this;
  }

  std::string Build() const {
    std::string s = magic_;
    s.resize(4, '\0');
    s += static_cast<char>(type_);
    s += static_cast<char>(has_count_ ? count_ : values_.size() / 8);
    s += static_cast<char>(word_ & 0xFF);
    s += static_cast<char>(word_ >> 8);
    for (int i = 0; i < 4; ++i) s += static_cast<char>(counter_ >> (8 * i));
    for (int i = 0; i < 4; ++i) s += static_cast<char>(pointer_ >> (8 * i));
    return s + values_;
  }

 private:
  std::string magic_ = "VRX2";
  uint8_t type_;
  uint8_t count_ = 0;
  bool has_count_ = false;
  uint16_t word_ = 0;
  uint32_t counter_ = 0;
  uint32_t pointer_ = 0;
  std::string values_;
};

}  // namespace qz_test
