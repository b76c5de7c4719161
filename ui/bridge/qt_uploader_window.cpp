#include "qt_uploader_window.h"

#include <QCoreApplication>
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

void WindowWaitHook() {
  LetWindowBreathe();
}

}  // namespace

void LetWindowBreathe(int MaxMs) {
  // Only the main thread's events, and not from inside a wait's own events.
  if (inside_wait || !::IsMainThread()) return;
  inside_wait = true;
  if (MaxMs > 0) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, MaxMs);
  } else {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }
  inside_wait = false;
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
