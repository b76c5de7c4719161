// Small helpers of the LAN units for texts and bytes on the wire.
#pragma once

#include <cstdint>
#include <string>

#include "helpers.h"

// An exception's message for an error text: CR and LF become blanks.
inline std::string Blanked(const std::string& text) {
  return ReplaceCRLF(text, ' ');
}

// 32-bit values of the block request and of ESP report data are
// little-endian.
inline std::string LittleEndian32(uint32_t value) {
  return LongWordToBinStr(SwapDWord(value));
}

// The first 4 bytes of `bytes` as a little-endian value; missing bytes are 0.
inline uint32_t ReadLittleEndian32(const std::string& bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < bytes.size(); ++i) {
    v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  }
  return v;
}

// A device's answer as it may be shown in an error text, a log line or the
// window: printable ASCII stays, every other byte (and the backslash) reads
// as \xNN.
inline std::string AnswerText(const std::string& answer) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : answer) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      text += c;
    } else {
      text += "\\x";
      text += kDigits[b >> 4];
      text += kDigits[b & 0xF];
    }
  }
  return text;
}
