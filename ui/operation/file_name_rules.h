// Which firmware or FPGA files the window offers and accepts: the open
// dialog's filter, the extensions and the recent-file list's rules, and the
// name check with its hard and soft rules. Plain functions over the choice
// the window has made; the window asks, shows and hands over.
#pragma once

#include <cstdint>
#include <string>

#include "helpers.h"
#include "qz_types.h"

struct TFileChoice {
  uint8_t Function = 0;     // TUp_Function
  uint8_t SubFunction = 0;  // kSubBoth, kSubLan, kSubUsb
  bool Profi = false;
  bool Hrb = false;                 // the uploader reports an HRB device
  bool W5 = false;                  // the uploader reports a W5 LAN board
  bool LanDevice = false;           // a LAN device is held
  TFPGAType FpgaType = ft_Unknown;  // the device's FPGA type
};

struct TFileDialogFilter {
  bool Change = false;  // false: the dialog is left as it is
  std::string Filter;   // "caption|patterns|caption|patterns..."
  std::string DefaultExt;
};

TFileDialogFilter FileDialogFilterFor(const TFileChoice& Choice);

// The accepted extensions (with their dot, lower case) for the function.
TStringList FileExtensionsFor(const TFileChoice& Choice);

// Whether a recent file is listed; DeviceFilter: the dialog's filter index is
// 1 (the device-specific filter).
bool FileListed(const TFileChoice& Choice, const TStringList& Extensions, const std::string& Path,
                bool DeviceFilter);

enum TNameWeight : uint8_t { nw_Match = 0, nw_Soft, nw_Hard };

struct TNameCheck {
  TNameWeight Weight = nw_Match;
  std::string Pattern;  // the needed pattern for a mismatch
};

// The first matching rule for a file name (any letter case; the whole path
// is searched).
TNameCheck CheckFileNameRules(const TFileChoice& Choice, const TStringList& Extensions,
                              const std::string& Path);

// The dialog filter as the platform's dialog takes it: one
// "caption (patterns)" entry per pair, joined by ";;".
std::string PlatformFilterText(const std::string& Filter);

// The lower-cased extension of a path's file name, with its dot.
std::string LowerExtension(const std::string& Path);
