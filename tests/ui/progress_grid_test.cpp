#include "progress_grid.h"

#include <gtest/gtest.h>

#include "operation_state.h"

namespace {

std::vector<std::string> Names(uint8_t function) {
  const auto* names = ProgressRowNames(function);
  return names ? std::vector<std::string>(names->begin(), names->end())
               : std::vector<std::string>{};
}

TEST(ProgressGrid, StepNamesPerFunction) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Names(ft_firmware),
            (V{"Read version", "Read config", "Transmit code", "Program", "Reset", "-"}));
  EXPECT_EQ(Names(ft_config),
            (V{"Read version", "Read config", "Write config", "Reset", "-", "-"}));
  EXPECT_EQ(Names(ft_fpga), (V{"Read version", "Read config", "Read IDs", "Transmit code",
                               "FPGA action", "Reset"}));
  EXPECT_EQ(Names(ft_factory), (V{"Read version", "Read config", "Reset", "-", "-", "-"}));
  EXPECT_EQ(ProgressRowNames(4), nullptr);
}

// The record each row shows: the step of the USB half and the record of the
// LAN half (step + 7), -1 for a row without a step.
TEST(ProgressGrid, RowsShowTheStepsOfTheFunction) {
  const int steps[4][6] = {
      {0, 1, 4, 5, 6, -1}, {0, 1, 3, 6, -1, -1}, {0, 1, 2, 4, 5, 6}, {0, 1, 6, -1, -1, -1}};
  for (uint8_t f = 0; f < 4; ++f) {
    for (int row = 1; row <= 6; ++row) {
      const int step = steps[f][row - 1];
      for (int col = 1; col <= 6; ++col) {
        const int expected = step < 0 ? -1 : step + (col >= 4 ? kStepsPerProcessor : 0);
        EXPECT_EQ(CellRecord(f, row, col), expected) << int(f) << " " << row << " " << col;
      }
      // The names follow the same choice.
      EXPECT_EQ(std::string((*ProgressRowNames(f))[row - 1]) == "-", step < 0);
    }
    // Row 0 takes the USB "Read version" record in every column.
    for (int col = 0; col < 7; ++col) EXPECT_EQ(CellRecord(f, 0, col), 0);
  }
  EXPECT_EQ(ShownSteps(ft_firmware, upp_USB), 0x73);
  EXPECT_EQ(ShownSteps(ft_firmware, upp_LAN), 0x3980);
  EXPECT_EQ(ShownSteps(ft_factory, upp_LAN), 0x2180);
}

TEST(ProgressGrid, FillTakesStatePositionAndPercent) {
  TUp_ProgressRows p{};
  p[ProgressRow(upp_USB, st_ReadVersion)] = {ps_Done, 1, 1};
  p[ProgressRow(upp_USB, st_TransmitCode)] = {ps_Running, 50, 200};
  p[ProgressRow(upp_USB, st_Program)] = {ps_Failed, 7, 0};
  p[ProgressRow(upp_LAN, st_Reset)] = {ps_Attached, 3, 4};
  TGridTexts t{};
  FillProgressTexts(ft_firmware, p, t);
  using R = std::array<std::string, 7>;
  EXPECT_EQ(t[1], (R{"", "Done", "1", "100", "-", "-", "-"}));
  EXPECT_EQ(t[2], (R{"", "-", "-", "-", "-", "-", "-"}));
  EXPECT_EQ(t[3], (R{"", "Running", "50", "25", "-", "-", "-"}));
  EXPECT_EQ(t[4], (R{"", "Failed", "7", "0", "-", "-", "-"}));
  EXPECT_EQ(t[5], (R{"", "-", "-", "-", "Attached", "3", "75"}));
  // No step in row 6: the empty record, as the row is drawn.
  EXPECT_EQ(t[6], (R{"", "-", "-", "-", "-", "-", "-"}));
}

TEST(ProgressGrid, FactoryRowsWithoutStepShowTheEmptyRecord) {
  TGridTexts t{};
  for (int row = 4; row <= 6; ++row) t[row].fill("old");
  TUp_ProgressRows p{};
  p[ProgressRow(upp_LAN, st_Reset)] = {ps_Done, 0, 0};
  FillProgressTexts(ft_factory, p, t);
  EXPECT_EQ(t[3][4], "Done");
  EXPECT_EQ(t[3][1], "-");
  // What an earlier function left there would stand beside no bar.
  for (int row = 4; row <= 6; ++row) {
    for (int col = 1; col <= 6; ++col) EXPECT_EQ(t[row][col], "-");
  }
}

TEST(ProgressGrid, CellLooks) {
  TUp_ProgressRows p{};
  p[ProgressRow(upp_USB, st_ReadVersion)] = {ps_Running, 0, 0};
  p[ProgressRow(upp_USB, st_ReadConfig)] = {ps_Failed, 1, 2};
  p[ProgressRow(upp_LAN, st_ReadConfig)] = {ps_Done, 50, 200};
  p[ProgressRow(upp_LAN, st_ReadVersion)] = {ps_Running, 300, 200};
  p[ProgressRow(upp_LAN, st_TransmitCode)] = {ps_None, 200, 200};
  struct Row {
    int row, col;
    TCellColour colour;
    bool bold, bar;
    int pixels;
    bool centred;
  };
  const Row rows[] = {
      {1, 1, cc_Green, true, false, 0, false},  // running state
      {1, 2, cc_Font, false, true, 0, false},   // maximum 0: no bar
      {1, 3, cc_Font, false, false, 0, false},
      {2, 1, cc_Red, false, false, 0, false},    // failed state
      {2, 2, cc_Font, false, true, 100, false},  // 50 %
      {2, 5, cc_Font, false, true, 50, false},   // 25 %
      {2, 4, cc_Font, false, false, 0, false},   // done: font colour
      {1, 5, cc_Font, false, true, 200, false},  // past its maximum: a full bar only
      {1, 4, cc_Green, true, false, 0, false},
      // Row 0 follows the USB "Read version" record: both "State" headings.
      {0, 1, cc_Green, true, false, 0, true},
      {0, 4, cc_Green, true, false, 0, true},
      {0, 2, cc_Font, false, false, 0, true},
      {6, 2, cc_Font, false, true, 0, false},  // no step: an empty record
      {3, 5, cc_Font, false, true, 0, false},  // state None ("-"): no bar, whatever its position
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.row) + "," + std::to_string(r.col));
    const TCellLook look = ProgressCellLook(ft_firmware, r.row, r.col, p);
    EXPECT_EQ(look.Colour, r.colour);
    EXPECT_EQ(look.Bold, r.bold);
    EXPECT_EQ(look.Bar, r.bar);
    EXPECT_EQ(look.BarPixels, r.pixels);
    EXPECT_EQ(look.Centred, r.centred);
  }
}

}  // namespace
