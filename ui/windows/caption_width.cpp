#include "caption_width.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFontMetrics>
#include <algorithm>

int CaptionWidth(const QString& Title) {
  QFont font = QApplication::font();
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(Title) + kCaptionButtonsWidth;
}

void KeepCaptionWhole(QWidget& Window) {
  const int need = std::min(CaptionWidth(Window.windowTitle()), Window.maximumWidth());
  // A dialog whose layout fixes its size to its contents: a strut widens
  // the contents (a vertical box's strut is a minimum width).
  if (auto* box = qobject_cast<QBoxLayout*>(Window.layout());
      box != nullptr && (box->direction() == QBoxLayout::TopToBottom ||
                         box->direction() == QBoxLayout::BottomToTop)) {
    box->addStrut(need);
    return;
  }
  if (Window.minimumWidth() < need) Window.setMinimumWidth(need);
  if (Window.width() < need) Window.resize(need, Window.height());
}
