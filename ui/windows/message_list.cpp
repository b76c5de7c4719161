/*
 * Keeps one-line messages in a list widget and draws them by kind. AppendLine stores the kind and
 * the tag as item data; when a row is painted, the delegate reads the kind back and asks the
 * list's static functions for font and colour. Row size does not depend on the row: the width is
 * the shared scroll width, which grows only when a caller runs Widen. LogMessageByKind stands
 * apart from the widget and only picks a log level.
 */
#include "message_list.h"

#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>

#include "logger.h"
#include "uploader_records.h"

TMessageDelegate::TMessageDelegate(TMessageList& list) : QStyledItemDelegate(&list), list_(list) {}

void TMessageDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  const uint8_t kind = static_cast<uint8_t>(index.data(Qt::UserRole).toUInt());
  const bool selected = option.state & QStyle::State_Selected;
  painter->save();
  painter->fillRect(option.rect, selected ? option.palette.highlight() : QBrush(Qt::white));
  painter->setFont(TMessageList::FontForKind(list_.font(), kind));
  QColor color = TMessageList::ColorForKind(kind);
  // Kinds with their own colour keep it on a selected row; only the others switch to the
  // highlighted text colour.
  if (!color.isValid()) {
    color = selected ? option.palette.highlightedText().color() : option.palette.text().color();
  }
  painter->setPen(color);
  painter->drawText(option.rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                    index.data(Qt::DisplayRole).toString());
  painter->restore();
}

QSize TMessageDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return QSize(list_.ScrollWidth(), TMessageList::kRowHeight);
}

TMessageList::TMessageList(QWidget* parent) : QListWidget(parent) {
  QFont f("Tahoma");
  f.setPixelSize(11);
  setFont(f);
  // Holds because sizeHint ignores its index and returns the same size for every row, so the view
  // may measure one row and reuse the result.
  setUniformItemSizes(true);
  setItemDelegate(new TMessageDelegate(*this));
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
}

QFont TMessageList::FontForKind(const QFont& base, uint8_t kind) {
  QFont f = base;
  if (kind == mk_Courier) {
    f.setFamily("Courier");
    f.setStyleHint(QFont::TypeWriter);
  }
  // Sets boldness both ways, so a bold base font does not leak into the other kinds. mk_ErrorLog
  // is red like an error but not bold.
  f.setBold(kind == mk_Hint || kind == mk_Error || kind == mk_Warning || kind == mk_Note);
  return f;
}

QColor TMessageList::ColorForKind(uint8_t kind) {
  if (kind == mk_Error || kind == mk_Warning || kind == mk_ErrorLog) return QColor(255, 0, 0);
  if (kind == mk_Note) return QColor(0, 0, 255);
  return QColor();
}

QString TMessageList::LineText(int index) const {
  return item(index)->text();
}

// The index must lie within 0 to LineCount() - 1, as the item is dereferenced unchecked. An item
// without kind data reads as 0, which is mk_Info.
uint8_t TMessageList::LineKind(int index) const {
  return static_cast<uint8_t>(item(index)->data(Qt::UserRole).toUInt());
}

namespace {

constexpr int kTagRole = Qt::UserRole + 1;

}  // namespace

void TMessageList::AppendLine(const QString& text, uint8_t kind, int tag) {
  auto* line = new QListWidgetItem(text);
  line->setData(Qt::UserRole, static_cast<unsigned>(kind));
  line->setData(kTagRole, tag);
  addItem(line);
}

// Runs from the end because a deletion shifts the later rows down: going forward with matches at
// rows 2 and 3, deleting 2 would move the other match to 2 while the loop went on to 3. Passing
// kNoTag removes the lines appended without a tag.
void TMessageList::DeleteTagged(int tag) {
  for (int i = count() - 1; i >= 0; --i) {
    const QVariant t = item(i)->data(kTagRole);
    // The validity test keeps an item that has no tag data from matching tag 0, since toInt()
    // gives 0 for it.
    if (t.isValid() && t.toInt() == tag) DeleteLine(i);
  }
}

void TMessageList::ReplaceLine(int index, const QString& text) {
  item(index)->setText(text);
}

void TMessageList::DeleteLine(int index) {
  // takeItem hands ownership to the caller, so the item must be deleted here.
  delete takeItem(index);
}

void TMessageList::Widen(const QString& text, uint8_t kind) {
  // The measure uses the font without boldness, as the list's canvas does.
  QFont f = font();
  if (kind == mk_Courier) {
    f.setFamily("Courier");
    f.setStyleHint(QFont::TypeWriter);
  }
  const int width = QFontMetrics(f).horizontalAdvance(text);
  // After a text of 300 pixels, one of 200 changes nothing, and deleting lines does not lower the
  // width either.
  if (width > scroll_width_) {
    scroll_width_ = width;
    // Every row shares the one width; tell the view its contents grew.
    doItemsLayout();
  }
}

void TMessageList::ScrollToLast() {
  if (count() > 0) scrollToItem(item(count() - 1), QAbstractItemView::PositionAtTop);
}

void LogMessageByKind(int log_id, const std::string& prefix, const std::string& line,
                      uint8_t kind) {
  const std::string text = prefix + " " + line;
  switch (kind) {
    case mk_Info:
    case mk_Hint:
    case mk_Courier:
    case mk_UsbStatus:
    case mk_LanStatus:
      Log(log_id, text);
      break;
    case mk_Error:
    case mk_Warning:
    case mk_ErrorLog:
      LogError(log_id, text);
      break;
    case mk_Note:
      LogWarning(log_id, text);
      break;
    default:
      break;
  }
}
