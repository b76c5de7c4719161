// Draws the cells of the progress grid (GridProgressDrawCell): texts, state
// colours and the percentage bars that the grid model gives.
#pragma once

#include <QStyledItemDelegate>
#include <functional>

#include "progress_grid.h"

class TProgressGridDelegate : public QStyledItemDelegate {
 public:
  using TLookFn = std::function<TCellLook(int Row, int Col)>;
  TProgressGridDelegate(TLookFn Look, QObject* parent)
      : QStyledItemDelegate(parent), look_(std::move(Look)) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 private:
  TLookFn look_;
};
