// Whether a text shows a secret in any form a dump could give it: its bytes
// as they are, in hexadecimal in either byte order, or that hex text dumped
// in hex once more.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

#include "hex_bytes.h"

inline bool ShowsSecret(const std::string& text, const std::string& secret) {
  auto upper = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  const std::string all = upper(text);
  std::string reversed = secret;
  std::reverse(reversed.begin(), reversed.end());
  for (const std::string& bytes : {secret, reversed}) {
    if (text.find(bytes) != std::string::npos) return true;
    const std::string hex = upper(ToHex(bytes));
    if (all.find(hex) != std::string::npos) return true;
    if (all.find(upper(ToHex(hex))) != std::string::npos) return true;
  }
  return false;
}
