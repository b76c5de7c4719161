// The progress grid's bars as painted: a full bar fills its column, however
// wide the column is (the design's, the FPGA build's, a higher DPI).
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QImage>
#include <QTableWidget>

#include "progress_grid_delegate.h"
#include "ui_test_support.h"

namespace {

// The green pixels of the painted bar along the middle of row 1.
int GreenPixelsOfAFullBar(int column_width) {
  QTableWidget grid(2, 3);
  grid.horizontalHeader()->hide();
  grid.verticalHeader()->hide();
  grid.setColumnWidth(0, 80);
  grid.setColumnWidth(1, column_width);
  grid.setColumnWidth(2, 40);
  grid.setRowHeight(1, 24);
  grid.resize(80 + column_width + 40 + 40, 100);
  TCellLook full;
  full.Bar = true;
  full.BarPixels = kBarPixelsPerPercent * 100;
  grid.setItemDelegate(new TProgressGridDelegate(
      [full](int row, int col) { return row == 1 && col == 1 ? full : TCellLook{}; }, &grid));
  grid.show();
  const QImage image = grid.viewport()->grab().toImage();
  const QRect cell = grid.visualRect(grid.model()->index(1, 1));
  int green = 0;
  for (int x = 0; x < image.width(); ++x) {
    if (image.pixelColor(x, cell.center().y()) == QColor(0, 128, 0)) ++green;
  }
  return green;
}

TEST(ProgressBar, FullBarFillsItsColumn) {
  for (const int width : {204, 318, 408}) {
    SCOPED_TRACE(width);
    const int green = GreenPixelsOfAFullBar(width);
    // From 2 pixels left of the cell to 4 pixels short of its right edge.
    EXPECT_GE(green, width - 4);
    EXPECT_LE(green, width);
  }
}

}  // namespace
