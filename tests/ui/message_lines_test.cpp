// Where a message of the main window's list goes: the status lines and the
// appended lines, as tables.
#include "message_lines.h"

#include <gtest/gtest.h>

#include "uploader_records.h"

namespace {

// Each line-break character becomes one space, so "\r\n" leaves two spaces and a lone "\n" one.
TEST(MessageLines, StatusKindsTakeTheirLineAndPrefix) {
  const struct {
    const char* text;
    uint8_t kind;
    const char* line;
    // Fixed list index, 0 for USB and 1 for LAN; -1 marks kinds without a line of their own, whose
    // text gets no prefix.
    int target;
  } rows[] = {
      {"-", mk_UsbStatus, "USB: -", 0},
      {"Firmware version 1.20", mk_LanStatus, "LAN: Firmware version 1.20", 1},
      {"two\r\nlines", mk_UsbStatus, "USB: two  lines", 0},
      {"done", mk_Info, "done", -1},
      {"bad\nthing", mk_Error, "bad thing", -1},
      {"look", mk_Warning, "look", -1},
  };
  for (const auto& r : rows) {
    const TMessageLine m = MessageLine(r.text, r.kind);
    EXPECT_EQ(m.Text, r.line) << r.text;
    EXPECT_EQ(m.Target, r.target) << r.text;
  }
}

// An index below the line count is replaced, one equal to it appended. For 1 with 0 lines, a plain
// append would put the LAN text at index 0.
TEST(MessageLines, StatusLineReplacesAppendsOrFollowsAnEmptyUsbLine) {
  const struct {
    int target, lines;
    TStatusLineStep step;
  } rows[] = {
      {0, 0, TStatusLineStep::Append},  {0, 1, TStatusLineStep::Replace},
      {0, 5, TStatusLineStep::Replace}, {1, 0, TStatusLineStep::AppendAfterEmptyUsbLine},
      {1, 1, TStatusLineStep::Append},  {1, 2, TStatusLineStep::Replace},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(StatusLineStep(r.target, r.lines), r.step) << r.target << " " << r.lines;
  }
}

}  // namespace
