// The owner-drawn message list shared by the main window and the FPGA
// message window: one text and one message kind per line; the kind chooses
// font, colour and boldness when the line is drawn.
#pragma once

#include <QFont>
#include <QListWidget>
#include <QStyledItemDelegate>
#include <cstdint>
#include <string>

class TMessageList;

class TMessageDelegate : public QStyledItemDelegate {
 public:
  explicit TMessageDelegate(TMessageList& list);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  TMessageList& list_;
};

class TMessageList : public QListWidget {
 public:
  static constexpr int kRowHeight = 13;

  explicit TMessageList(QWidget* parent);

  // How a line of a kind is drawn.
  static QFont FontForKind(const QFont& base, uint8_t kind);
  // Red for kinds 3, 4 and 5, blue for 6; an invalid colour (window text) else.
  static QColor ColorForKind(uint8_t kind);

  int LineCount() const { return count(); }
  QString LineText(int index) const;
  uint8_t LineKind(int index) const;
  // `tag` names what the line belongs to (kNoTag: nothing), so that the
  // lines of one thing can go together.
  static constexpr int kNoTag = -1;
  void AppendLine(const QString& text, uint8_t kind, int tag = kNoTag);
  // Deletes every line appended with `tag`.
  void DeleteTagged(int tag);
  // Replaces the text of a line; its kind stays.
  void ReplaceLine(int index, const QString& text);
  void DeleteLine(int index);
  // Raises the horizontal scroll width to the width of `text` in the font of
  // `kind`; it never shrinks.
  void Widen(const QString& text, uint8_t kind);
  int ScrollWidth() const { return scroll_width_; }
  // The last line at the top of the visible rows.
  void ScrollToLast();

 private:
  int scroll_width_ = 0;
};

// Logs a message line by its kind under `prefix` + " " + line: kinds 0-2, 7
// and 8 as information, 3-5 as error, 6 as warning, 9 and above not at all.
void LogMessageByKind(int log_id, const std::string& prefix, const std::string& line, uint8_t kind);
