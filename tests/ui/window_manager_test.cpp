// The windows as a window manager frames and places them (Openbox on a
// virtual display of 1600 x 1000): the main window and either editor stand
// side by side at every start, and a window manager that frames the main
// window only after the start-up's wait still gets it placed whole on the
// screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QWindow>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "about_form.h"
#include "config_form_diff.h"
#include "config_form_esp.h"
#include "config_form_hrb.h"
#include "main_form.h"
#include "messages_form.h"
#include "ui_test_support.h"

namespace {

bool Framed(const QWidget& w) {
  return w.windowHandle() != nullptr && w.windowHandle()->isExposed() &&
         w.frameGeometry() != w.geometry();
}

class WindowManager : public testing::Test {
 protected:
  void TearDown() override {
    form_.reset();
    StopWindowManager();
  }

  // Starts the window manager and waits until it has taken the display.
  void StartWindowManager() {
    const QString program = qEnvironmentVariable("QZ_WINDOW_MANAGER");
    ASSERT_FALSE(program.isEmpty()) << "run through with_virtual_display.sh";
    wm_ = std::make_unique<QProcess>();
    wm_->start(program, {"--sm-disable"});
    ASSERT_TRUE(wm_->waitForStarted(10000));
    const bool taken = ProcessEventsUntil(
        [] {
          QProcess xprop;
          xprop.start("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
          xprop.waitForFinished(5000);
          return xprop.readAllStandardOutput().contains("window id");
        },
        20000);
    ASSERT_TRUE(taken) << "the window manager did not take the display";
  }
  void StopWindowManager() {
    if (!wm_) return;
    wm_->terminate();
    if (!wm_->waitForFinished(5000)) wm_->kill();
    wm_->waitForFinished(5000);
    wm_.reset();
  }

  void Open() {
    TMainFormSetup setup;
    setup.Title = "Q+Z VRX2 Uploader Profi";
    setup.ExeDir = dir_.Path();
    form_ = std::make_unique<TMainForm>(setup);
    TSideWindows side;
    side.Messages = new TMessagesForm(form_.get());
    side.About = new TFormAbout(form_.get());
    side.ConfigDiff = new TConfigFormDiff(form_.get());
    side.ConfigESP = esp_ = new TConfigFormESP(form_.get());
    side.ConfigHRB = hrb_ = new TConfigFormHRB(form_.get());
    form_->SetSideWindows(side);
    form_->show();
    form_->LosGehts();
  }

  // Shows `w` and waits until its frame stays put.
  static void ShowFramed(QWidget& w) {
    w.show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return Framed(w); }, 10000)) << "no frame";
    Settle(w);
  }
  static void Settle(const QWidget& w) {
    QRect last = w.frameGeometry();
    auto still = std::chrono::steady_clock::now();
    ProcessEventsUntil(
        [&] {
          if (w.frameGeometry() != last) {
            last = w.frameGeometry();
            still = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - still > std::chrono::milliseconds(300);
        },
        10000);
  }
  static QRect WorkArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

  TProgramDir dir_;
  TRecordedDialogs dialogs_;
  std::unique_ptr<QProcess> wm_;
  std::unique_ptr<TMainForm> form_;
  TConfigFormESP* esp_ = nullptr;
  TConfigFormHRB* hrb_ = nullptr;
};

TEST_F(WindowManager, MainWindowAndEitherEditorStandSideBySideOn1600Pixels) {
  StartWindowManager();
  Open();
  ASSERT_EQ(WorkArea().width(), 1600);
  ASSERT_TRUE(Framed(*form_));
  for (QWidget* editor : std::initializer_list<QWidget*>{esp_, hrb_}) {
    SCOPED_TRACE(editor->objectName().toStdString());
    ShowFramed(*editor);
    const QRect main = form_->frameGeometry();
    const QRect side = editor->frameGeometry();
    EXPECT_FALSE(main.intersects(side)) << "main " << main.x() << "," << main.width() << " editor "
                                        << side.x() << "," << side.width();
    EXPECT_TRUE(WorkArea().contains(main));
    EXPECT_TRUE(WorkArea().contains(side));
    editor->hide();
  }
}

TEST_F(WindowManager, WindowsArePlacedOnceALateFrameComes) {
  // No window manager during the start-up's wait: the frame comes later.
  Open();
  ASSERT_FALSE(Framed(*form_));
  StartWindowManager();
  ASSERT_TRUE(ProcessEventsUntil([&] { return Framed(*form_); }, 10000));
  Settle(*form_);
  // The caption is on the screen: the frame where the window belongs.
  const QRect main = form_->frameGeometry();
  EXPECT_EQ(main.topLeft(), WorkArea().topLeft());
  EXPECT_GT(form_->geometry().top(), main.top());
  // The editor stands beside the frame as it now is.
  ShowFramed(*esp_);
  EXPECT_FALSE(main.intersects(esp_->frameGeometry()));
  EXPECT_TRUE(WorkArea().contains(esp_->frameGeometry()));
}

}  // namespace
