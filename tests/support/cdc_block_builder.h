// Builds the data blocks of the Coldfire-based devices from the wire format,
// independently of the code under test: a 32-byte header of eight big-endian
// words (magic $BFBFBFBF, Size, ByteCount, Offset, Flags, WritePtr, ReadPtr,
// Reserved) followed by a body of Size bytes that holds the payload at
// Offset mod Size.
#pragma once

#include <cstdint>
#include <string>

namespace qz_test {

struct CdcBlockFields {
  uint32_t magic = 0xBFBFBFBF;
  uint32_t size = 64;
  uint32_t offset = 0;
  uint32_t flags = 0;
  uint32_t write_ptr = 0;
  uint32_t read_ptr = 0;
  uint32_t reserved = 0;
  bool has_byte_count_override = false;
  uint32_t byte_count_override = 0;
  char fill = '\0';  // body bytes outside the payload
};

inline std::string BigEndianWord(uint32_t value) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += static_cast<char>(value >> (8 * i));
  return s;
}

inline std::string CdcHeader(const CdcBlockFields& fields, uint32_t byte_count) {
  return BigEndianWord(fields.magic) + BigEndianWord(fields.size) + BigEndianWord(byte_count) +
         BigEndianWord(fields.offset) + BigEndianWord(fields.flags) +
         BigEndianWord(fields.write_ptr) + BigEndianWord(fields.read_ptr) +
         BigEndianWord(fields.reserved);
}

// The whole block: header and Size body bytes (the payload is cut where it
// would run past the body; hostile sizes are made with CdcHeader).
inline std::string CdcBlock(const std::string& payload, const CdcBlockFields& fields = {}) {
  const uint32_t byte_count = fields.has_byte_count_override
                                  ? fields.byte_count_override
                                  : static_cast<uint32_t>(payload.size());
  std::string body(fields.size, fields.fill);
  const uint32_t at = fields.size ? fields.offset % fields.size : 0;
  for (size_t i = 0; i < payload.size() && at + i < body.size(); ++i) body[at + i] = payload[i];
  return CdcHeader(fields, byte_count) + body;
}

}  // namespace qz_test
