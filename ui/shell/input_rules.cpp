/*
 * Checks and converts what is typed into the address, login and serial-number inputs. The key
 * filters judge one character at a time and keep no state, so text that arrives whole needs the
 * whole-text functions. HexDigitValue is the shared base of the hexadecimal key filter and parser.
 * HexTextToUInt32 only adds an exception to TryHexTextToUInt32.
 */
#include "input_rules.h"

#include "helpers.h"
#include "login_secrets_data.h"
#include "qz_exception.h"

namespace {

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexDigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

TKeyResult IpInputKey(char key) {
  if (key == kKeyEnter) return {TKeyAction::kEnter, key};
  if (key == kKeyEscape) return {TKeyAction::kEscape, key};
  if (key == ',') return {TKeyAction::kPass, '.'};
  if (key == '_') return {TKeyAction::kPass, '-'};
  if (key == kKeyBackspace || key == '-' || key == '.' || IsDigit(key) || IsAsciiLetter(key))
    return {TKeyAction::kPass, key};
  return {TKeyAction::kDrop, key};
}

TKeyResult HexInputKey(char key) {
  if (key == kKeyBackspace || HexDigitValue(key) >= 0) return {TKeyAction::kPass, key};
  return {TKeyAction::kDrop, key};
}

std::string TrimmedAddressInput(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  // Blanks inside the text stay: " a b " has first 1 and last 3, giving the 3 characters "a b".
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool IsLetterHostName(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!IsAsciiLetter(c) && c != '-') return false;
  return true;
}

bool TryHexTextToUInt32(const std::string& text, uint32_t& value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    const int d = HexDigitValue(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
    // Tested after each digit, so v holds at most 36 bits and cannot wrap, however long the text;
    // leading zeros cost nothing.
    if (v > 0xFFFFFFFFu) return false;
  }
  // Reached only on success: a failed parse leaves the caller's value untouched.
  value = static_cast<uint32_t>(v);
  return true;
}

uint32_t HexTextToUInt32(const std::string& text) {
  uint32_t value = 0;
  if (!TryHexTextToUInt32(text, value))
    throw EConvertError("'$" + text + "' is not a valid integer value");
  return value;
}

std::string UInt32ToHex8(uint32_t value) {
  return UIntToHexDigits(value, 8);
}

uint32_t DefaultPasswordOfSerial(uint32_t serial) {
  // Serial 0x00051234 contributes only 0x1234.
  return (static_cast<uint32_t>(qz_login_secrets::kDefaultPasswordHigh) << 16) | (serial & 0xFFFFu);
}

bool IsDefaultPasswordSetting(const std::string& text) {
  return text.size() == 8 && text.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}
