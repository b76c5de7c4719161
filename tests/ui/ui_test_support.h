// Shared pieces of the window tests: a program directory of their own, and
// dialog hooks that record every box instead of showing it.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flash_variables.h"
#include "ip_input_form.h"
#include "network_device.h"
#include "number_forms.h"
#include "ui_dialogs.h"

class TProgramDir {
 public:
  TProgramDir() {
    char pattern[] = "/tmp/qz_ui_XXXXXX";
    path_ = mkdtemp(pattern);
    path_ += "/";
  }
  ~TProgramDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + name, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

// Every debug log file of the program directory, one after the other.
inline std::string DebugLogText(const TProgramDir& dir) {
  std::string text;
  const std::string debug = dir.Path() + "Debug";
  if (!std::filesystem::exists(debug)) return text;
  for (const auto& e : std::filesystem::directory_iterator(debug)) {
    text += dir.Read("Debug/" + e.path().filename().string());
  }
  return text;
}

// Replaces the dialog hooks while it lives; every box is recorded, every
// question answered with `answer`.
class TRecordedDialogs {
 public:
  TRecordedDialogs() : saved_(UiDialogs()) {
    UiDialogs().ErrorBox = [this](const QString& t) { errors << t; };
    UiDialogs().Beep = [this] { ++beeps; };
    UiDialogs().YesNo = [this](const QString&, const QString& t) {
      questions << t;
      return answer;
    };
    UiDialogs().YesNoWhile = [this](const QString&, const QString& t,
                                    const std::function<bool()>& holds) {
      if (!holds()) return TQuestionAnswer::Withdrawn;
      questions << t;
      return answer ? TQuestionAnswer::Yes : TQuestionAnswer::No;
    };
    UiDialogs().Confirm = [this](const QString&, const QString& t) {
      questions << t;
      return answer;
    };
    UiDialogs().ShowModal = [this](QDialog& d) {
      modal_titles << d.windowTitle();
      return int(QDialog::Accepted);
    };
    UiDialogs().OpenFile = [this](TOpenFileRequest& r) {
      open_requests.push_back(r);
      if (open_answer.isEmpty()) return false;
      r.FileName = open_answer;
      if (open_filter_index > 0) r.FilterIndex = open_filter_index;
      return true;
    };
  }
  ~TRecordedDialogs() { UiDialogs() = saved_; }
  // The hooks in force before, the real boxes unless a test set others.
  const TUiDialogs& Before() const { return saved_; }

  QStringList errors;
  QStringList questions;
  QStringList modal_titles;
  int beeps = 0;
  bool answer = true;
  std::vector<TOpenFileRequest> open_requests;
  QString open_answer;        // empty: the open dialog is cancelled
  int open_filter_index = 0;  // the filter the user picks; 0: the one offered

 private:
  TUiDialogs saved_;
};

// The LAN waits of a window under test: the protocol's, but the "CONNECT"
// answer, whose 500 ms of real time a simulated device on a loaded machine
// can miss, gets as long as the other answers.
inline TLanTimeouts TestLanTimeouts() {
  TLanTimeouts t;
  t.ConnectAnswerMs = t.AnswerMs;
  return t;
}

// Runs the event loop until `done` holds or `limit_ms` have passed.
template <typename Pred>
bool ProcessEventsUntil(Pred done, int limit_ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The answers a test has scripted for the modal dialogs to come, in order.
using TDialogSteps = std::deque<std::function<int(QDialog&)>>;
// Answers `dialog` with the next scripted step; none left: it is rejected.
inline int AnswerNext(TDialogSteps& steps, QDialog& dialog) {
  if (steps.empty()) return int(QDialog::Rejected);
  const auto step = steps.front();
  steps.pop_front();
  return step(dialog);
}

// A user's answer in a dialog shown through the ShowModal hook: the text
// typed, OK pressed. Returns the dialog's result.
inline int AnswerAddressDialog(TFormIpInput& dialog, const QString& text) {
  dialog.setResult(0);
  dialog.RemoteIP->setText(text);
  dialog.btn_ok->click();
  return dialog.result();
}
inline int AnswerLoginDialog(TFormLogin& dialog, const QString& password) {
  dialog.setResult(0);
  dialog.NumberInput->setText(password);
  dialog.okBtn->click();
  return dialog.result();
}

// The entries of a drop-down list, in order.
inline QStringList ComboEntries(const QComboBox& combo) {
  QStringList entries;
  for (int i = 0; i < combo.count(); ++i) entries << combo.itemText(i);
  return entries;
}
// Picks `entry` as a user would (the list's change handler runs); false
// when the list does not hold it.
inline bool ChooseEntry(QComboBox& combo, const QString& entry) {
  const int index = combo.findText(entry);
  if (index < 0) return false;
  combo.setCurrentIndex(index);
  return true;
}

// The user's keys on a widget: one key press and release (with the text it
// types), a text typed key by key, and an edit's text typed anew (End, then
// Backspace over the old text, then the new one), so that the widgets' key
// handlers see every key.
inline void PressKey(QWidget* w, int key, const QString& text = {},
                     Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, key, mods, text);
  QApplication::sendEvent(w, &release);
}
inline void TypeText(QWidget* w, const QString& text) {
  for (const QChar c : text) PressKey(w, int(c.toUpper().unicode()), QString(c));
}
inline void RetypeText(QLineEdit* edit, const QString& text) {
  PressKey(edit, Qt::Key_End);
  for (qsizetype i = edit->text().size(); i > 0; --i) PressKey(edit, Qt::Key_Backspace);
  TypeText(edit, text);
}

// A configuration as a device read hands it to an editor: valid, every
// input passing the checks.
inline TQZ_FlashVariables ReadConfiguration() {
  TQZ_FlashVariables c;
  ClearFlashVariables(c);
  c.Valid = true;
  c.NickName = "vrx-lab";
  c.SerialNumber = 0x00123456;
  c.IpAddress = "192.168.1.20";
  c.Subnetmask = "255.255.255.0";
  c.Gateway = "192.168.1.1";
  c.HardFeature = 0x0041;
  c.HardFeature32 = 0x00010041;
  c.CANRxID = 0x123;
  c.CANTxID = 0x124;
  c.ReservedInt9 = 1152;  // 115200 baud
  c.PPI = 0x00090000;
  return c;
}
