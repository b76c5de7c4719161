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
  if (::IsMainThread()) QCoreApplication::processEvents();
}

namespace {

void WindowWaitHook() {
  // Only the main thread's events, and not from inside a hook's own events.
  static bool inside = false;
  if (inside || !::IsMainThread()) return;
  inside = true;
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  inside = false;
}

}  // namespace

void InstallWindowWaitHook() {
  SetWaitHook(&WindowWaitHook);
}

void RemoveWindowWaitHook() {
  SetWaitHook(nullptr);
}
