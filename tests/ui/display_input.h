// Input as the display server hands it to the application: queued among the
// window system's events, taken by the next pass of an event loop that
// takes user input (QTest sends its events straight to the widget instead).
#pragma once

#include <qpa/qwindowsysteminterface.h>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <QWindow>

namespace qz_test {

// A left click at the middle of `w`, pressed and released.
inline void PostClick(QWidget& w) {
  QWidget* top = w.window();
  QWindow* window = top->windowHandle();
  const QPoint local = w.mapTo(top, w.rect().center());
  const QPoint global = w.mapToGlobal(w.rect().center());
  using Queued = QWindowSystemInterface::AsynchronousDelivery;
  QWindowSystemInterface::handleMouseEvent<Queued>(window, local, global, Qt::LeftButton,
                                                   Qt::LeftButton, QEvent::MouseButtonPress);
  QWindowSystemInterface::handleMouseEvent<Queued>(window, local, global, Qt::NoButton,
                                                   Qt::LeftButton, QEvent::MouseButtonRelease);
}

// A key typed into the window of `w` (its focus widget takes it).
inline void PostKey(QWidget& w, int key, const QString& text,
                    Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWindow* window = w.window()->windowHandle();
  using Queued = QWindowSystemInterface::AsynchronousDelivery;
  QWindowSystemInterface::handleKeyEvent<Queued>(window, QEvent::KeyPress, key, modifiers, text);
  QWindowSystemInterface::handleKeyEvent<Queued>(window, QEvent::KeyRelease, key, modifiers, text);
}

// The window manager's close of the window of `w` (its close button, Alt+F4).
inline void PostClose(QWidget& w) {
  QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(
      w.window()->windowHandle());
}

}  // namespace qz_test
