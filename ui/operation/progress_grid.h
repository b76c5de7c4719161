// The progress grid as plain data: which step each row shows per function,
// the cell texts filled from the fourteen progress rows, and how a cell is
// drawn (colour, weight, bar). The widget only paints what these give.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "uploader_records.h"

constexpr int kGridRows = 7;
constexpr int kGridColumns = 7;
// Pixels of a full bar at 100 %.
constexpr int kBarPixelsPerPercent = 2;

// The step names of rows 1-6, or nullptr for a function outside the four.
const std::array<const char*, 6>* ProgressRowNames(uint8_t Function);
// The shown records of a processor as a bit set over the 14 row indices; 0
// for a function outside the four.
uint16_t ShownSteps(uint8_t Function, TUp_ProcessorType upp);
// The record that grid cell (Row, Col) shows, or -1 for none (an empty
// record). Row 0 shows the USB "Read version" record in every column.
int CellRecord(uint8_t Function, int Row, int Col);

using TGridTexts = std::array<std::array<std::string, kGridColumns>, kGridRows>;

// Columns 1-6 of rows 1-6 from the records they show; a row without a step
// shows the empty record ("-"), as it is drawn.
void FillProgressTexts(uint8_t Function, const TUp_ProgressRows& Progress, TGridTexts& Texts);

enum TCellColour : uint8_t { cc_Font = 0, cc_Green, cc_Red };

struct TCellLook {
  TCellColour Colour = cc_Font;
  bool Bold = false;
  bool Bar = false;      // a bar instead of text
  int BarPixels = 0;     // 0: the background only
  bool Centred = false;  // row 0
};

TCellLook ProgressCellLook(uint8_t Function, int Row, int Col, const TUp_ProgressRows& Progress);

// The bar's width from 2 pixels left of its cell, for a cell `CellWidth`
// pixels wide. BarPixels count 2 per percent of the design's 204-pixel
// column, whose full bar ends 4 pixels short of its right edge; a column of
// any other width (the FPGA build's, a higher DPI) is filled alike.
int BarWidth(int BarPixels, int CellWidth);
