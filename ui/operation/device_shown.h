// What each processor's device has put in view, so that all of it goes at
// once when the device is dropped or another device is read: the labels it
// filled, its firmware text, what the window found it unable for, the
// editors when they show it, the other processor's half of the grid its read
// filled as "Partner", and its status line (the message lines its reads gave
// carry its mark in the list itself). Plain C++: the window names its labels
// and empties what Clear hands back; tests run it as tables.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "uploader_records.h"

// A label of the window, as the window names it (never read here).
using TShownLabel = const void*;

// The device shown by one processor.
struct TDeviceShown {
  std::set<TShownLabel> Labels;
  const void* FirmwareDevice = nullptr;  // the device its firmware text was read from
  std::string FirmwareText;
  // What the window found it unable for.
  struct TUnable {
    uint8_t Functions = 0;  // a bit per TUp_Function
    std::string Reason;     // the first reason, as the window said it
  } Unable;
  bool Editors = false;      // the editors and the difference list show it
  bool PartnerHalf = false;  // its read filled the other half of the grid as "Partner"
  bool StatusLine = false;   // its own read set its status line
};

// What a clear leaves the window to empty.
struct TShownClear {
  std::vector<TShownLabel> Labels;
  bool FirmwareText = false;  // the common firmware label is shown anew
  bool Editors = false;       // the editors' contents and caption, the difference list
  bool OwnHalf = false;       // its half of the grid and its header cell
  bool PartnerHalf = false;   // the other processor's half and header cell
  bool ListLines = false;     // the message lines its reads gave
  bool StatusLine = false;    // its status line, back to "-"
};

enum class TShownScope : uint8_t {
  // The device goes, or a device is read anew: everything of it.
  Device,
  // Its version is read again after an operation: the labels and the
  // firmware text; the grid shows the operation, the editors the same device.
  Version,
};

class TShownDevices {
 public:
  const TDeviceShown& Of(TUp_ProcessorType upp) const { return shown_[upp]; }
  // A label shows what one device gave: the last one to fill it.
  void Filled(TUp_ProcessorType upp, TShownLabel Label);
  void FirmwareRead(TUp_ProcessorType upp, const void* Device, std::string Text);
  void MarkUnable(TUp_ProcessorType upp, uint8_t Functions, const std::string& Reason);
  // The reason the device of upp was found unable for Function; empty when none.
  std::string UnableFor(TUp_ProcessorType upp, uint8_t Function) const;
  // The editors show the device of upp from now on; true when they showed
  // the other processor's, whose contents are to go.
  bool EditorsShow(TUp_ProcessorType upp);
  // The read of Reader (-1: none) wrote "Partner" over the half of Half.
  void PartnerHalfFilled(int Reader, TUp_ProcessorType Half);
  // The half of upp was reset: no read's "Partner" stays on it.
  void HalfReset(TUp_ProcessorType upp);
  // The status line of Line was set during the read of Reader (-1: none).
  void StatusLineSet(TUp_ProcessorType Line, int Reader);
  void StatusLinesCleared();
  // Forgets what the scope takes of upp's device, and says what to empty.
  TShownClear Clear(TUp_ProcessorType upp, TShownScope Scope);

 private:
  TDeviceShown shown_[2];
};
