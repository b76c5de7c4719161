#include "caption_width.h"

#include <QApplication>
#include <QFontMetrics>
#include <algorithm>

int CaptionWidth(const QString& Title) {
  QFont font = QApplication::font();
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(Title) + kCaptionButtonsWidth;
}

void KeepCaptionWhole(QWidget& Window) {
  const int need = std::min(CaptionWidth(Window.windowTitle()), Window.maximumWidth());
  if (Window.minimumWidth() < need) Window.setMinimumWidth(need);
  if (Window.width() < need) Window.resize(need, Window.height());
}
