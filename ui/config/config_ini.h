// The configuration export and import file: the editor's network, CAN,
// hardware, customer, reserved and PPI values as key=value lines of a
// settings store. Never the serial number, the password or read-only values.
#pragma once

#include <cstdint>
#include <string>

#include "flash_variables.h"

class TAppSettings;

// The file's name proposal, extension and filter.
extern const char* const kConfigIniFileName;
extern const char* const kConfigIniExtension;
extern const char* const kConfigIniFilter;

struct TConfigIniValues {
  std::string IpAddress, Subnetmask, Gateway;
  uint32_t CANrx = 0xFFFFFFFF;
  uint32_t CANtx = 0xFFFFFFFF;
  std::string NickName;
  int32_t HardFeature = 0;
  uint32_t HardFeature32 = 0;
  uint32_t Customer = 0;
  uint32_t Reserved = 0;
  std::string ReservedString;
  uint32_t PPI = 0x90000;  // interval "   1 s", offset 0, not user dependent
};

// Writes the record's values in the file's order.
void WriteConfigIni(TAppSettings& store, const TQZ_FlashVariables& config);

// Reads every key, a missing one as its default. Nothing is taken when a
// value does not convert: false, and `error` names the key and its value.
bool ReadConfigIni(const TAppSettings& store, TConfigIniValues& values, std::string& error);

// A number as the file may hold it: optional sign, then decimal digits, or
// "$" or "0x" and hexadecimal digits, within 64 bits.
bool TryParseIniInt64(const std::string& text, int64_t& value);
