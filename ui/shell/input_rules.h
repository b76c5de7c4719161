// The input rules of the address, login and serial-number dialogs as plain
// C++: key filters, hexadecimal numbers, host names and the default password.
#pragma once

#include <cstdint>
#include <string>

// What a key filter does with one typed character.
enum class TKeyAction {
  kPass,    // the key goes on, perhaps mapped to another character
  kDrop,    // the key is dropped with a beep
  kEnter,   // the input is to be checked
  kEscape,  // the input goes back to its last accepted text
};

struct TKeyResult {
  TKeyAction Action;
  char Key;  // the character that goes on (kPass)
};

constexpr char kKeyBackspace = '\b';
constexpr char kKeyEnter = '\r';
constexpr char kKeyEscape = '\x1b';

// The address input: backspace, "-", ".", digits and ASCII letters pass; ","
// becomes "." and "_" becomes "-"; Enter and Esc are reported; the rest is
// dropped.
TKeyResult IpInputKey(char key);

// The hexadecimal inputs: backspace, digits, "A" to "F" and "a" to "f" pass;
// every other key is dropped.
TKeyResult HexInputKey(char key);

// The address input without the blanks (spaces, tabs, line breaks) that a
// pasted text brings before and after it.
std::string TrimmedAddressInput(const std::string& text);

// A name that the address dialog resolves: letters "A" to "Z", "a" to "z" and
// "-" only, not empty.
bool IsLetterHostName(const std::string& text);

// A hexadecimal text read as "$" + text into 32 bits (at most 8 digits after
// leading zeros); raises EConvertError "'$<text>' is not a valid integer
// value" otherwise.
uint32_t HexTextToUInt32(const std::string& text);
bool TryHexTextToUInt32(const std::string& text, uint32_t& value);

// 8 upper-case hexadecimal digits.
std::string UInt32ToHex8(uint32_t value);

// The expert build's default login password setting: exactly 8 hexadecimal
// digits (any other text is ignored).
bool IsDefaultPasswordSetting(const std::string& text);

// The default password of a serial number: its low 16 bits under the build's
// fixed upper half.
uint32_t DefaultPasswordOfSerial(uint32_t serial);
