// The width a window needs for the window manager to show its caption
// whole: the title in the application's bold font (title bars use a bold
// font of about the application's size) and room for the frame's icon and
// buttons. A narrower window gets its caption cut in the middle
// ("Conne...Device").
#pragma once

#include <QString>
#include <QWidget>

constexpr int kCaptionButtonsWidth = 96;

int CaptionWidth(const QString& Title);
// Raises the window's minimum width (and its width) to CaptionWidth of its
// title, but not beyond its maximum width. A dialog calls it once its
// layout is built, and again with each new title.
void KeepCaptionWhole(QWidget& Window);
