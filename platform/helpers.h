// Byte, number, address and text helpers shared by the device model, the
// report readers, the transports, the uploader and the window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"

using TStringList = std::vector<std::string>;

// Hexadecimal texts, upper case, two digits per byte, no separators.
std::string StringToHex(const std::string& bytes);
// The same dump for a raw command string and for a byte array.
std::string RawToHex(const std::string& raw);
std::string ArrayOfByteToHex(const std::vector<uint8_t>& bytes);
std::string ArrayOfByteToString(const std::vector<uint8_t>& bytes);
// Bytes 1-2, blank, bytes 3-4, blank, the rest (whole report frames of >= 4 bytes).
std::string StringToHexGrouped(const std::string& bytes);
// The 8 bytes of the value in memory order (1.0 gives 000000000000F03F).
std::string DoubleToHex(double value);
std::string IntToHexDigits(int32_t value, int digits);

// Decimal texts.
// A decimal integer: optional sign, digits, nothing else, within 32 bits.
bool TryStrToInt(const std::string& text, int32_t& value);
// The same; raises EConvertError "'<text>' is not a valid integer value".
int32_t StrToInt(const std::string& text);
std::string InsertThousandSeparator(std::string s, char separator);
std::string IntToStrSep(int32_t value, char separator);
std::string Int64ToStrSep(int64_t value, char separator);
std::string UInt64ToStrSep(uint64_t value, char separator);
std::string UIntToStr(uint64_t value);
std::string PercentToStr(double value);
std::string SizeToStr(int64_t bytes);

// Byte orders: the device protocols are big-endian.
uint16_t SwapWord(uint16_t value);
uint32_t SwapDWord(uint32_t value);
std::string WordToBinStr(uint16_t value);
std::string IntToBinStr(int32_t value);
std::string LongWordToBinStr(uint32_t value);

// IPv4 addresses. An address value holds the first part of the dotted text
// in its lowest byte.
std::string DWordToIP(uint32_t value);
uint32_t IPToDWord(const std::string& text);      // raises EConvertError when malformed
std::string IPToBinStr(const std::string& text);  // raises EConvertError when malformed
std::string BinStrToIP(const std::string& bytes);
bool IsByteStr(const std::string& text);
bool IsValidIP(const std::string& text);
// A text that is safe to hand to ping or nslookup as a host: an IPv4 text, or
// a name of letters, digits, "-" and "." that does not begin with "-".
bool IsValidHostArgument(const std::string& text);

// Text.
std::string ReplaceCRLF(const std::string& text, char replacement);
// Appends the parts of `text` split at `delimiter` to `list`; always true.
bool SplitString(const std::string& text, const std::string& delimiter, TStringList& list);

// Time.
int64_t MillisecondsBetweenDates(WallTime a, WallTime b);
int64_t MillisecondsSince(WallTime t);

// Commands whose answer goes to the tools buffer (without the USB length byte).
bool IsToolsDataCmd(const std::string& command);

// Directories.
std::string GetWorkingDir();
// The parent of the working directory with a trailing delimiter.
std::string ExtractCurrentDirPath();
