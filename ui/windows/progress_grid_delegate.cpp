/*
 * Paints a grid cell from the look that the supplied callback returns for its row and column. The
 * background goes first, then one of three contents: centred text, a percentage bar without text,
 * or left-aligned text. Selection shows no highlight colour here.
 */
#include "progress_grid_delegate.h"

#include <QPainter>

void TProgressGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  const int row = index.row();
  const int col = index.column();
  const TCellLook look = look_(row, col);
  const bool fixed = row == 0 || col == 0;
  const QColor background =
      fixed ? option.palette.color(QPalette::Button) : option.palette.color(QPalette::Base);
  QFont font = option.font;
  font.setBold(look.Bold);
  QColor colour = option.palette.color(QPalette::Text);
  if (look.Colour == cc_Green) colour = QColor(0, 128, 0);
  if (look.Colour == cc_Red) colour = QColor(255, 0, 0);

  painter->save();
  QRect fill = option.rect;
  const bool marked = option.state & (QStyle::State_Selected | QStyle::State_HasFocus);
  // Moves only the left edge: a cell starting at 100 with width 50 is filled from 96 with width
  // 54.
  if (fixed || marked) fill.setLeft(fill.left() - 4);
  painter->fillRect(fill, background);
  const QString text = index.data(Qt::DisplayRole).toString();
  painter->setFont(font);
  painter->setPen(colour);
  const QRect r = option.rect;
  if (look.Centred) {
    painter->drawText(r, Qt::AlignCenter | Qt::TextSingleLine, text);
  } else if (look.Bar) {
    // From 2 pixels left of the cell to 4 pixels above its bottom, as long
    // as the percentage fills of the column.
    const int top = r.top() + 2;
    // With a cell top of 10 and a height of 20, the bar starts at 12 and is 14 high, leaving 4
    // pixels free below it.
    const int height = r.height() - 6;
    if (look.BarPixels > 0) {
      painter->fillRect(QRect(r.left() - 2, top, BarWidth(look.BarPixels, r.width()), height),
                        QColor(0, 128, 0));
    } else {
      // An empty bar repaints its strip in the background colour, from 2 pixels left of the cell
      // to its right edge.
      painter->fillRect(QRect(r.left() - 2, top, r.width() + 2, height), background);
    }
  } else {
    painter->drawText(r.adjusted(3, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      text);
  }
  painter->restore();
}
