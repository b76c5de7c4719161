// The FPGA commands of a device's processor and their answers, as pure
// functions: the command bytes, the fields of an answer, the text of an
// action's status byte, the FPGA type of a JTAG identification code, the
// texts of user codes and chosen actions, and the board question before an
// FPGA file is sent.
#pragma once

#include <cstdint>
#include <string>

// The MicroSemi actions (the third byte of the action command).
enum TFpgaAction : uint8_t { fa_Erase = 3, fa_Program = 5, fa_Verify = 6 };

// The chosen actions as a set of three flags.
using TUp_FpgaActions = uint8_t;
constexpr TUp_FpgaActions kFpgaActionErase = 1 << 0;
constexpr TUp_FpgaActions kFpgaActionProgram = 1 << 1;
constexpr TUp_FpgaActions kFpgaActionVerify = 1 << 2;
TUp_FpgaActions FpgaActionsOf(bool Erase, bool Program, bool Verify);
// "erase", "program" and "verify" for the chosen ones, in that order, joined with ",".
std::string FpgaActionsText(TUp_FpgaActions Actions);

// Firmware from this version number on reads both codes with one command.
constexpr int32_t kFpgaCodesCommandVersion = 124;

// 0x85 'F': user code (4) and device code (4).
std::string CmdReadFpgaCodes();
// 0x85 'D' 0x02: status (1) and device code (4).
std::string CmdReadFpgaDeviceCode();
// 0x85 'D' 0x13: status (1) and user code (4).
std::string CmdReadFpgaUserCode();
// 0x85 'D' action: status (1) and a value (4).
std::string CmdMicroSemiFpgaAction(TFpgaAction Action);

// The shortest answers that carry their fields.
constexpr size_t kFpgaCodesAnswerSize = 8;
constexpr size_t kFpgaStatusAnswerSize = 5;
// The top four bits of a device code taken from an answer are not part of it.
constexpr uint32_t kFpgaDeviceCodeMask = 0x0FFFFFFF;
// The little-endian 32-bit value at Offset; the answer must hold it.
uint32_t AnswerDWord(const std::string& Answer, size_t Offset);

// The text of an action's status byte; 0 is "Success".
std::string FpgaResultText(uint8_t Status);
// By the manufacturer field of the code (its low 12 bits): 0x1CF MicroSemi
// (3), 0x0DD Altera (2), anything else unknown (0).
uint8_t FpgaTypeOfDeviceCode(uint32_t DeviceCode);

// A code as 8 upper-case hexadecimal digits.
std::string FpgaCodeHex(uint32_t Code);
// A user code text: its digits with "." after the sixth (at the end of a
// shorter text), the date part before the index.
std::string UserCodeWithPoint(const std::string& Digits);
inline std::string UserCodeText(uint32_t UserCode) {
  return UserCodeWithPoint(FpgaCodeHex(UserCode));
}
// A user code text (with or without its point) as a number; raises
// EConvertError for a text that is not 1 to 8 hexadecimal digits.
uint32_t UserCodeFromText(const std::string& Text);

// The question before a file is sent to a board whose kind (from the
// device's user code) may not match the file's kind; empty when none.
std::string FpgaBoardQuestion(int32_t DeviceBoardKind, int32_t FileBoardKind,
                              const std::string& FileBaseName);

// A name marks a scrambled file when "_blow" (any case) stands in its base
// name at its second character or later.
bool IsBlowedFileName(const std::string& FileName);
