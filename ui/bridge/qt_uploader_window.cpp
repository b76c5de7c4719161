#include "qt_uploader_window.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QThread>
#include <QTimer>
#include <memory>

#include "clock.h"

#include "splash_form.h"
#include "ui_dialogs.h"

TQtUploaderWindow::TQtUploaderWindow(TMessageSink messages, TMainThreadHandOver& hand_over,
                                     int log_id)
    : messages_(std::move(messages)), hand_over_(hand_over), log_id_(log_id) {}

void TQtUploaderWindow::OnMessage(TQZ_Uploader&, const std::string& Text, TUp_MessageKind Kind) {
  messages_(Text, Kind);
}

bool TQtUploaderWindow::Ask(bool confirm, const std::string& Caption, const std::string& Text) {
  auto answer = std::make_shared<bool>(false);
  hand_over_.Run([answer, confirm, caption = QString::fromStdString(Caption),
                  text = QString::fromStdString(Text)] {
    *answer = confirm ? UiDialogs().Confirm(caption, text) : UiDialogs().YesNo(caption, text);
  });
  return *answer;
}

bool TQtUploaderWindow::AskYesNo(const std::string& Caption, const std::string& Text) {
  return Ask(false, Caption, Text);
}

bool TQtUploaderWindow::Confirm(const std::string& Caption, const std::string& Text) {
  return Ask(true, Caption, Text);
}

void TQtUploaderWindow::ShowSplash(const std::string& Text) {
  // Both act only on the main thread; from a worker they do nothing.
  if (Text.empty()) {
    HideSplash();
  } else {
    ::ShowSplash(Text, log_id_);
  }
}

bool TQtUploaderWindow::IsMainThread() {
  return ::IsMainThread();
}

void TQtUploaderWindow::ProcessEvents() {
  LetWindowBreathe();
}

namespace {

// Main thread only.
bool inside_wait = false;
// The main thread's event-loop level of the wait's own events: a modal box
// opened from inside the wait runs a loop of its own, whose input is its own.
int wait_loop_level = 0;
bool busy_cursor_shown = false;
constexpr int kBusyCursorCheckMs = 50;

int LoopLevel() {
  return QThread::currentThread()->loopLevel();
}

// The wait's own events are being handled: the user's input is not for them.
bool HoldingInput() {
  return inside_wait && LoopLevel() == wait_loop_level;
}

bool IsUserInput(const QEvent& e) {
  switch (e.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
      return true;
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseMove:
      // A drag; a plain move only moves the pointer.
      return static_cast<const QMouseEvent&>(e).buttons() != Qt::NoButton;
    default:
      return false;
  }
}

// Clicks and keys given to a window that is waiting are dropped, not kept
// for later: by the wait's end they would act on whatever is under them then.
class TInputDropper : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (HoldingInput() && IsUserInput(*event)) return true;
    return QObject::eventFilter(watched, event);
  }
};

void CheckBusyCursor() {
  if (!busy_cursor_shown) return;
  if (HoldingInput()) {
    QTimer::singleShot(kBusyCursorCheckMs, qApp, &CheckBusyCursor);
    return;
  }
  // Events handled outside the wait: it has ended, or a modal box asks.
  busy_cursor_shown = false;
  QGuiApplication::restoreOverrideCursor();
}

// The busy cursor shows while the window holds input back, until events are
// handled outside such a wait again.
void ShowBusyCursor() {
  if (busy_cursor_shown) return;
  busy_cursor_shown = true;
  QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  QTimer::singleShot(kBusyCursorCheckMs, qApp, &CheckBusyCursor);
}

void WindowWaitHook() {
  LetWindowBreathe();
}

}  // namespace

void LetWindowBreathe(int MaxMs) {
  // Only the main thread's events, and not from inside a wait's own events.
  if (inside_wait || !::IsMainThread()) return;
  TInputDropper dropper;
  QCoreApplication::instance()->installEventFilter(&dropper);
  inside_wait = true;
  wait_loop_level = LoopLevel();
  ShowBusyCursor();
  if (MaxMs > 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, MaxMs);
  } else {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  inside_wait = false;
  QCoreApplication::instance()->removeEventFilter(&dropper);
}

bool WindowWaitRunning() {
  return ::IsMainThread() && inside_wait;
}

void InstallWindowWaitHook() {
  SetWaitHook(&WindowWaitHook);
}

void RemoveWindowWaitHook() {
  SetWaitHook(nullptr);
}
