/*
 * Builds the byte strings of the FPGA commands and turns what comes back, along with user codes
 * and board kinds, into numbers and text. Nothing here talks to a device or keeps state, so the
 * functions can be called in any order. User codes pass through in both directions: shown with a
 * point, and parsed back with points ignored.
 */
#include "fpga_codes.h"

#include <cctype>
#include <charconv>

#include "helpers.h"
#include "qz_exception.h"
#include "uploader_records.h"

namespace {
const char kCmdPrefix = static_cast<char>(0x85);
}  // namespace

TUp_FpgaActions FpgaActionsOf(bool Erase, bool Program, bool Verify) {
  return static_cast<TUp_FpgaActions>((Erase ? kFpgaActionErase : 0) |
                                      (Program ? kFpgaActionProgram : 0) |
                                      (Verify ? kFpgaActionVerify : 0));
}

std::string FpgaActionsText(TUp_FpgaActions Actions) {
  std::string text;
  auto add = [&text](const char* name) {
    if (!text.empty()) text += ",";
    text += name;
  };
  if (Actions & kFpgaActionErase) add("erase");
  if (Actions & kFpgaActionProgram) add("program");
  if (Actions & kFpgaActionVerify) add("verify");
  return text;
}

std::string CmdReadFpgaCodes() {
  // Separate characters, since in one literal "\x85F" the F would be read as a further hex digit.
  return {kCmdPrefix, 'F'};
}

std::string CmdReadFpgaDeviceCode() {
  return {kCmdPrefix, 'D', '\x02'};
}

std::string CmdReadFpgaUserCode() {
  return {kCmdPrefix, 'D', '\x13'};
}

std::string CmdMicroSemiFpgaAction(TFpgaAction Action) {
  return {kCmdPrefix, 'D', static_cast<char>(Action)};
}

// Lowest byte first: 78 56 34 12 gives 0x12345678. An answer that ends before Offset + 4 makes
// at() throw std::out_of_range.
uint32_t AnswerDWord(const std::string& Answer, size_t Offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i)
    value |= uint32_t{static_cast<uint8_t>(Answer.at(Offset + i))} << (8 * i);
  return value;
}

std::string FpgaResultText(uint8_t Status) {
  switch (Status) {
    case 0:
      return "Success";
    case 6:
      return "ID Code error";
    case 8:
      return "Erase error";
    case 11:
      return "Verify error";
    case 100:
      return "CRC mismatch";
    case 151:
      return "Action not supported";
    case 152:
      return "Code not enabled";
    case 180:
      return "DAT access failure";
    default:
      return "unknown: " + std::to_string(Status) + "=0x" + UIntToHexDigits(Status, 2);
  }
}

uint8_t FpgaTypeOfDeviceCode(uint32_t DeviceCode) {
  // Only the low 12 bits decide: 0x123450DD and 0x000000DD both give 2.
  switch (DeviceCode & 0xFFF) {
    case 0x1CF:
      return 3;  // ft_MicroSemi
    case 0x0DD:
      return 2;  // ft_Altera
    default:
      return 0;  // ft_Unknown
  }
}

std::string FpgaCodeHex(uint32_t Code) {
  return UIntToHexDigits(Code, 8);
}

// "12345678" becomes "123456.78"; with six digits or fewer the point ends the text.
std::string UserCodeWithPoint(const std::string& Digits) {
  if (Digits.size() < 6) return Digits + ".";
  return Digits.substr(0, 6) + "." + Digits.substr(6);
}

uint32_t UserCodeFromText(const std::string& Text) {
  std::string digits;
  for (char c : Text)
    if (c != '.') digits += c;
  uint32_t value = 0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  const auto r = std::from_chars(first, last, value, 16);
  // The parse stops quietly at the first non-hex character, so "12G4" would pass as 0x12 without
  // the check against last. The length limit also refuses surplus leading zeros, which would not
  // overflow.
  if (digits.empty() || digits.size() > 8 || r.ec != std::errc() || r.ptr != last)
    throw EConvertError("'" + Text + "' is not a valid hexadecimal user code");
  return value;
}

// An empty text means there is nothing to ask. Device kind 0 asks whatever the file's kind is.
std::string FpgaBoardQuestion(int32_t DeviceBoardKind, int32_t FileBoardKind,
                              const std::string& FileBaseName) {
  if (DeviceBoardKind == 0)
    return "Unknown device VRX2 board, FPGA file " + FileBaseName + " may not match";
  if (DeviceBoardKind == 2 && FileBoardKind != 2)
    return "FPGA file " + FileBaseName + " may not match device VRX board VRX2_2HE";
  if (DeviceBoardKind == 3 && FileBoardKind != 3)
    return "FPGA file " + FileBaseName + " may not match device VRX board VRX2_3HE";
  return {};
}

bool IsBlowedFileName(const std::string& FileName) {
  std::string base = FileBaseName(FileName);
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The search starts at the second character, so a name that merely begins with the marker does
  // not count.
  return base.size() > 1 && base.find("_blow", 1) != std::string::npos;
}
