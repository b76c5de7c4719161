// Shared by the journeys: what every journey checks at its end (nothing of
// an operation is left behind in the process; the kernel's socket table and
// the process's open files are the witnesses, not the program's own
// bookkeeping), the reading of the window's message list, and the fixture
// part that follows an operation through the window.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <QStringList>
#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "config_form_esp.h"
#include "main_form.h"
#include "message_list.h"
#include "number_forms.h"
#include "operation_state.h"
#include "ui_test_support.h"

namespace journey {

// TCP sockets of this machine whose far end is `ip` and whose near end is
// not (so not the simulated device's own sockets) and that are still open:
// established, connecting or closed by the peer only.
inline int OpenSocketsTo(const std::string& ip) {
  in_addr addr{};
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return -1;
  char far_hex[9];
  std::snprintf(far_hex, sizeof far_hex, "%08X", addr.s_addr);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  int open = 0;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (remote.compare(0, 8, far_hex) != 0 || local.compare(0, 8, far_hex) == 0) continue;
    if (state == "01" || state == "02" || state == "08") ++open;
  }
  return open;
}

// Files of this process that are USB device nodes (under umockdev's preload
// their real paths still end in dev/bus/usb/BBB/DDD).
inline int OpenUsbNodes() {
  int open = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).find("dev/bus/usb/") != std::string::npos) ++open;
  }
  closedir(dir);
  return open;
}

// The message list's lines: those of one kind, all of them as one text (for
// failure output), and whether a line reads exactly `text`.
inline QStringList LinesOfKind(const TMessageList& list, uint8_t kind) {
  QStringList lines;
  for (int i = 0; i < list.LineCount(); ++i) {
    if (list.LineKind(i) == kind) lines << list.LineText(i);
  }
  return lines;
}
inline std::string AllLines(const TMessageList& list) {
  std::string all;
  for (int i = 0; i < list.LineCount(); ++i) all += list.LineText(i).toStdString() + "\n";
  return all;
}
inline bool ListHolds(const TMessageList& list, const QString& text) {
  for (int i = 0; i < list.LineCount(); ++i) {
    if (list.LineText(i) == text) return true;
  }
  return false;
}

// The window of one journey and what it saw of its operation. `upp` is the
// processor whose progress rows Row and EndRow read by default.
class TJourneyTest : public testing::Test {
 protected:
  explicit TJourneyTest(TUp_ProcessorType upp) : upp_(upp) {}

  // The window of build `title` over the program directory's settings file.
  void CreateForm(const char* title) {
    TMainFormSetup setup;
    setup.Title = title;
    setup.ExeDir = dir_.Path();
    setup.LanTimeouts = TestLanTimeouts();
    form_ = std::make_unique<TMainForm>(setup);
  }
  // Lets a running operation end and closes the window.
  void CloseForm() {
    if (form_) {
      form_->BtnCancelClick();
      ProcessEventsUntil([this] { return !form_->Updater().ThreadRunning(); });
    }
    form_.reset();
  }
  // The user picks the file `name` of the program directory through Browse.
  void Browse(const std::string& name) {
    dialogs_.open_answer = QString::fromStdString(dir_.Path() + name);
    form_->BtnBrowse->click();
  }
  // Start, then the window until the operation and its re-read have ended.
  bool StartAndFollow(const std::function<void()>& meanwhile = {}) {
    form_->BtnStart->click();
    if (!IsOperationState(form_->Busy())) return false;
    return ProcessEventsUntil([&] {
      if (meanwhile) meanwhile();
      KeepEndRows();
      return form_->Busy() == bsIdle && !form_->ProgressTimer->isActive();
    });
  }
  // The rows as the operation left them, before the re-read reuses them:
  // the engine's, which are final once the window saw the workers end (the
  // window's copy may still be a tick old then).
  void KeepEndRows() {
    if (!form_->LastRun() || !IsOperationState(form_->Busy())) return;
    const TUp_ProgressArray rows = form_->Updater().GetProgress();
    std::copy_n(rows.begin(), end_rows_.size(), end_rows_.begin());
  }
  TUp_ProgressState Row(TUp_Step step) const { return Row(step, upp_); }
  TUp_ProgressState Row(TUp_Step step, TUp_ProcessorType upp) const {
    return end_rows_[ProgressRow(upp, step)].State;
  }
  const TUp_Progress& EndRow(TUp_Step step) const { return end_rows_[ProgressRow(upp_, step)]; }

  QStringList Lines(uint8_t kind) const { return LinesOfKind(*form_->ListBox, kind); }
  // The message list, for the failure output.
  std::string AllLines() const { return journey::AllLines(*form_->ListBox); }
  bool ListHolds(const QString& text) const { return journey::ListHolds(*form_->ListBox, text); }

  TProgramDir dir_;
  TRecordedDialogs dialogs_;
  std::unique_ptr<TMainForm> form_;
  TUp_ProgressRows end_rows_{};
  TFormLogin* login_ = nullptr;
  TConfigFormESP* esp_ = nullptr;
  int logins_asked_ = 0;

 private:
  TUp_ProcessorType upp_;
};

}  // namespace journey
