/*
 * Prepares messages for display and decides how a status line enters the list.
 */
#include "message_lines.h"

#include "helpers.h"
#include "uploader_records.h"

TMessageLine MessageLine(const std::string& Text, uint8_t Kind) {
  TMessageLine m;
  m.Text = ReplaceCRLF(Text, ' ');
  if (Kind == mk_UsbStatus) {
    m.Text = "USB: " + m.Text;
    m.Target = 0;
  } else if (Kind == mk_LanStatus) {
    m.Text = "LAN: " + m.Text;
    m.Target = 1;
  }
  return m;
}

// Meant for targets 0 and 1 only: -1 would give Replace even for an empty list.
TStatusLineStep StatusLineStep(int Target, int LineCount) {
  if (LineCount > Target) return TStatusLineStep::Replace;
  if (LineCount == Target) return TStatusLineStep::Append;
  return TStatusLineStep::AppendAfterEmptyUsbLine;
}
