/*
 * Maps the grid's rows and columns to progress records and derives texts, colours and bars from
 * them. A bit set per function and processor says which records are shown, and ShownRecord turns a
 * row number into the record of that row's bit. Both the texts and the cell looks go through this
 * lookup, so they describe the same step. Nothing is kept between calls.
 */
#include "progress_grid.h"

#include <algorithm>

#include "operation_state.h"

namespace {

constexpr std::array<const char*, 6> kFirmwareNames = {
    "Read version", "Read config", "Transmit code", "Program", "Reset", "-"};
constexpr std::array<const char*, 6> kConfigNames = {"Read version", "Read config", "Write config",
                                                     "Reset",        "-",           "-"};
constexpr std::array<const char*, 6> kFpgaNames = {"Read version",  "Read config", "Read IDs",
                                                   "Transmit code", "FPGA action", "Reset"};
constexpr std::array<const char*, 6> kFactoryNames = {
    "Read version", "Read config", "Reset", "-", "-", "-"};

// USB and LAN bit sets per function.
constexpr uint16_t kShown[4][2] = {{0x73, 0x3980}, {0x4B, 0x2580}, {0x77, 0x3B80}, {0x43, 0x2180}};

}  // namespace

const std::array<const char*, 6>* ProgressRowNames(uint8_t Function) {
  switch (Function) {
    case ft_firmware:
      return &kFirmwareNames;
    case ft_config:
      return &kConfigNames;
    case ft_fpga:
      return &kFpgaNames;
    case ft_factory:
      return &kFactoryNames;
    default:
      return nullptr;
  }
}

uint16_t ShownSteps(uint8_t Function, TUp_ProcessorType upp) {
  // The bound check keeps an unknown function from indexing past the table.
  return Function <= ft_factory ? kShown[Function][upp] : 0;
}

namespace {

// The record of the k-th shown step (1-based) of a processor, or -1.
int ShownRecord(uint8_t Function, TUp_ProcessorType upp, int k) {
  const uint16_t set = ShownSteps(Function, upp);
  for (int n = 0; n < kProgressRows; ++n) {
    if ((set & (1u << n)) && --k == 0) return n;
  }
  return -1;
}

}  // namespace

int CellRecord(uint8_t Function, int Row, int Col) {
  // Row 0 is answered before the column check, so its column is not tested.
  if (Row == 0) return ProgressRow(upp_USB, st_ReadVersion);
  if (Row < 1 || Row >= kGridRows || Col < 1 || Col >= kGridColumns) return -1;
  return ShownRecord(Function, Col <= 3 ? upp_USB : upp_LAN, Row);
}

void FillProgressTexts(uint8_t Function, const TUp_ProgressRows& Progress, TGridTexts& Texts) {
  for (TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
    // Each processor fills three columns: state, position and percent. Row 0 and column 0 are left
    // untouched.
    const int first = upp == upp_USB ? 1 : 4;
    for (int row = 1; row < kGridRows; ++row) {
      // A row without a step shows the empty record.
      const int n = ShownRecord(Function, upp, row);
      const TUp_Progress p = n >= 0 ? Progress[n] : TUp_Progress{};
      auto& r = Texts[row];
      if (p.State == ps_None) {
        r[first] = r[first + 1] = r[first + 2] = "-";
      } else {
        r[first] = ProgressStateToStr(p.State);
        r[first + 1] = std::to_string(p.Position);
        r[first + 2] = std::to_string(GetProgressPercent(p));
      }
    }
  }
}

TCellLook ProgressCellLook(uint8_t Function, int Row, int Col, const TUp_ProgressRows& Progress) {
  const int n = CellRecord(Function, Row, Col);
  const TUp_Progress p = n >= 0 ? Progress[n] : TUp_Progress{};
  TCellLook look;
  // The state columns are coloured in row 0 too; the bars below are for the other rows only.
  if (Col == 1 || Col == 4) {
    if (p.State == ps_Running) {
      look.Colour = cc_Green;
      look.Bold = true;
    } else if (p.State == ps_Failed) {
      look.Colour = cc_Red;
    }
  }
  if (Row == 0) {
    look.Centred = true;
  } else if (Col == 2 || Col == 5) {
    look.Bar = true;
    // The bar agrees with the state cell: a step in state None has none.
    const int percent = p.State == ps_None ? 0 : GetProgressPercent(p);
    // A position past its maximum draws a full bar, not one beyond the cell.
    look.BarPixels = percent > 0 ? kBarPixelsPerPercent * std::min(percent, 100) : 0;
  }
  return look;
}

int BarWidth(int BarPixels, int CellWidth) {
  if (BarPixels <= 0) return 0;
  constexpr int kFullBar = kBarPixelsPerPercent * 100;
  // Multiplying before dividing keeps the integer precision: 100 bar pixels (50 %) in a 104-pixel
  // cell give 2 + 100 * 100 / 200 = 52. A cell narrower than 4 pixels gets a width of 2.
  return 2 + BarPixels * std::max(CellWidth - 4, 0) / kFullBar;
}
