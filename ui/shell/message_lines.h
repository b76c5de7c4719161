// Where a message of the main window's list goes: the two status lines keep
// the list's first two lines ("USB: " and "LAN: " before their text), every
// other message is appended. Plain C++, tested as a table.
#pragma once

#include <cstdint>
#include <string>

// The line a message shows and where it goes.
struct TMessageLine {
  std::string Text;  // line breaks turned into blanks, the status prefix added
  int Target = -1;   // -1: appended; 0 (USB) or 1 (LAN): that status line
};
TMessageLine MessageLine(const std::string& Text, uint8_t Kind);

// How status line Target reaches a list of LineCount lines: it replaces its
// line, it is appended as that line, or the USB line "USB: -" is appended
// first (a LAN line before any USB line).
enum class TStatusLineStep : uint8_t { Replace, Append, AppendAfterEmptyUsbLine };
TStatusLineStep StatusLineStep(int Target, int LineCount);

// The empty USB status line put before a LAN line.
constexpr const char* kEmptyUsbStatusLine = "USB: -";
