// The values in which two configuration records differ, one row per value in
// the difference window's order, with the change-mask bit of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash_variables.h"

struct TConfigDiffRow {
  std::string Name;
  std::string Me;
  std::string Partner;
};

struct TConfigDiff {
  std::vector<TConfigDiffRow> Rows;
  int32_t Mask = 0;
};

// The password row shows both values masked: it tells only that they differ.
extern const char* const kMaskedPassword;

TConfigDiff CompareConfigs(const TQZ_FlashVariables& me, const TQZ_FlashVariables& partner);
