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
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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

// The window manager's frame as the window system knows it (its frame
// extents around the contents); the widget's own frame geometry can lag
// behind.
QRect Frame(const QWidget& w) {
  return w.windowHandle() != nullptr ? w.geometry().marginsAdded(w.windowHandle()->frameMargins())
                                     : w.geometry();
}

bool Framed(const QWidget& w) {
  return w.windowHandle() != nullptr && w.windowHandle()->isExposed() &&
         !w.windowHandle()->frameMargins().isNull();
}

// The wrapper's window manager runs (held still counts); one that has ended
// but is not yet reaped by the wrapper is gone too.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
  const char state = line[name_end + 2];
  return state != 'Z' && state != 'X';
}

// Why the window manager is not there, for a failure's message.
std::string WindowManagerGone(pid_t pid, const std::string& when) {
  std::ifstream log(qEnvironmentVariable("QZ_WINDOW_MANAGER_LOG").toStdString());
  std::stringstream output;
  output << log.rdbuf();
  return "the window manager (process " + std::to_string(pid) + ") ended " + when +
         "; its output:\n" + output.str();
}

class WindowManager : public testing::Test {
 protected:
  void SetUp() override {
    wm_pid_ = pid_t(qEnvironmentVariableIntValue("QZ_WINDOW_MANAGER_PID"));
    ASSERT_GT(wm_pid_, 0) << "run through with_virtual_display.sh";
    ASSERT_TRUE(Running(wm_pid_)) << WindowManagerGone(wm_pid_, "before this test");
    wm_ran_ = true;
  }
  void TearDown() override {
    ::kill(wm_pid_, SIGCONT);
    form_.reset();
    if (wm_ran_) {
      EXPECT_TRUE(Running(wm_pid_)) << WindowManagerGone(wm_pid_, "during this test");
    }
  }

  void Open() { Open(dir_); }
  void Open(const TProgramDir& dir) {
    TMainFormSetup setup;
    setup.Title = "Q+Z VRX2 Uploader Profi";
    setup.ExeDir = dir.Path();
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

  // Shows `w` and waits until its frame and contents stay put.
  static void ShowFramed(QWidget& w) {
    w.show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return Framed(w); }, 10000)) << "no frame";
    Settle(w);
  }
  static void Settle(const QWidget& w) {
    QRect last = Frame(w);
    QRect contents = w.geometry();
    auto still = std::chrono::steady_clock::now();
    ProcessEventsUntil(
        [&] {
          if (Frame(w) != last || w.geometry() != contents) {
            last = Frame(w);
            contents = w.geometry();
            still = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - still > std::chrono::milliseconds(300);
        },
        10000);
  }
  // What Qt and the X server each say of the window, for a failure's message.
  static std::string Describe(const QWidget& w) {
    const auto rect = [](const QRect& r) {
      return std::to_string(r.x()) + "," + std::to_string(r.y()) + "," + std::to_string(r.width()) +
             "," + std::to_string(r.height());
    };
    const QMargins m = w.windowHandle()->frameMargins();
    std::string text = "geometry " + rect(w.geometry()) + " widget frame " +
                       rect(w.frameGeometry()) + " window margins " + std::to_string(m.left()) +
                       "," + std::to_string(m.top()) + "," + std::to_string(m.right()) + "," +
                       std::to_string(m.bottom()) + "\n";
    QProcess x;
    x.start("xwininfo", {"-id", QString::number(w.winId())});
    x.waitForFinished(5000);
    return text + x.readAllStandardOutput().toStdString();
  }
  static QRect WorkArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

  TProgramDir dir_;
  TRecordedDialogs dialogs_;
  pid_t wm_pid_ = 0;  // the wrapper's window manager
  bool wm_ran_ = false;  // it ran when this test began
  std::unique_ptr<TMainForm> form_;
  TConfigFormESP* esp_ = nullptr;
  TConfigFormHRB* hrb_ = nullptr;
};

TEST_F(WindowManager, MainWindowAndEitherEditorStandSideBySideOn1600Pixels) {
  Open();
  ASSERT_EQ(WorkArea().width(), 1600);
  ASSERT_TRUE(Framed(*form_));
  for (QWidget* editor : std::initializer_list<QWidget*>{esp_, hrb_}) {
    SCOPED_TRACE(editor->objectName().toStdString());
    ShowFramed(*editor);
    const QRect main = Frame(*form_);
    const QRect side = Frame(*editor);
    EXPECT_FALSE(main.intersects(side)) << "main " << main.x() << "," << main.width() << " editor "
                                        << side.x() << "," << side.width();
    EXPECT_TRUE(WorkArea().contains(main));
    EXPECT_TRUE(WorkArea().contains(side));
    editor->hide();
  }
}

TEST_F(WindowManager, WindowsArePlacedOnceALateFrameComes) {
  // A window manager slower than the start-up's wait: held still while the
  // window is shown and placed, it frames the window only afterwards.
  ASSERT_EQ(::kill(wm_pid_, SIGSTOP), 0);
  Open();
  ASSERT_FALSE(Framed(*form_));
  ASSERT_EQ(::kill(wm_pid_, SIGCONT), 0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Framed(*form_); }, 10000)) << Describe(*form_);
  Settle(*form_);
  // The caption is on the screen: the frame where the window belongs.
  const QRect main = Frame(*form_);
  EXPECT_EQ(main.topLeft(), WorkArea().topLeft()) << Describe(*form_);
  EXPECT_GT(form_->geometry().top(), WorkArea().top()) << Describe(*form_);
  // The editor stands beside the frame as it now is.
  ShowFramed(*esp_);
  EXPECT_FALSE(main.intersects(Frame(*esp_)));
  EXPECT_TRUE(WorkArea().contains(Frame(*esp_)));
}

TEST_F(WindowManager, ASideWindowStoredOverTheMainWindowGoesWhereThereIsRoomBesideIt) {
  // Stored beside a main window at the screen's left; the main window now
  // stands right of the middle, with room on its left.
  dir_.Write("QZ_VRX2_FirmwareUploader.ini",
             "Main_Left=666\nMain_Top=0\nMessages_Left=702\nMessages_Top=0\n");
  Open();
  ASSERT_TRUE(Framed(*form_));
  QWidget& messages = *form_->SideWindows().Messages;
  ShowFramed(messages);
  const QRect main = Frame(*form_);
  EXPECT_FALSE(main.intersects(Frame(messages))) << Describe(messages);
  EXPECT_TRUE(WorkArea().contains(Frame(messages))) << Describe(messages);
}

TEST_F(WindowManager, AMaximizedMainWindowStaysMaximized) {
  // The window manager's resize is its own to place, the program's growth
  // rule aside.
  dir_.Write("QZ_VRX2_FirmwareUploader.ini", "Main_Left=799\nMain_Top=300\n");
  Open();
  ASSERT_TRUE(Framed(*form_));
  Settle(*form_);
  form_->showMaximized();
  ASSERT_TRUE(ProcessEventsUntil([&] { return form_->isMaximized(); }, 10000));
  Settle(*form_);
  EXPECT_TRUE(form_->isMaximized());
  EXPECT_TRUE(WorkArea().contains(Frame(*form_))) << Describe(*form_);
  EXPECT_GT(form_->height(), 800) << Describe(*form_);
  form_->showNormal();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !form_->isMaximized(); }, 10000));
  Settle(*form_);
  EXPECT_TRUE(WorkArea().contains(Frame(*form_))) << Describe(*form_);
}

// The same program on a smaller screen (the wrapper's 1366 x 768): what was
// stored beside the main window at 1600 pixels is moved onto the screen.
class WindowManagerSmallScreen : public WindowManager {
 protected:
  void SetUp() override {
    WindowManager::SetUp();
    if (WorkArea().width() != 1366) GTEST_SKIP() << "runs on a 1366 x 768 display";
  }
  // Shows each side window in turn, finds its frame wholly inside the work
  // area and hands it to `check`.
  void EachSideWindowShown(const std::function<void(QWidget&, const QRect&)>& check) {
    for (QWidget* w : std::initializer_list<QWidget*>{esp_, hrb_, form_->SideWindows().Messages}) {
      SCOPED_TRACE(w->objectName().toStdString());
      ShowFramed(*w);
      const QRect frame = Frame(*w);
      EXPECT_TRUE(WorkArea().contains(frame)) << Describe(*w);
      check(*w, frame);
      w->hide();
    }
  }
};

TEST_F(WindowManagerSmallScreen, WindowsStoredOnALargerScreenOpenWhollyOnThisOne) {
  dir_.Write("QZ_VRX2_FirmwareUploader.ini",
             "Main_Left=0\nMain_Top=0\nConfigESP_Left=702\nConfigESP_Top=0\n"
             "ConfigHRB_Left=702\nConfigHRB_Top=0\nMessages_Left=1150\nMessages_Top=0\n");
  Open();
  ASSERT_TRUE(Framed(*form_));
  EXPECT_TRUE(WorkArea().contains(Frame(*form_))) << Describe(*form_);
  EachSideWindowShown([&](QWidget& w, const QRect& frame) {
    if (&w == hrb_) {
      // Stored over the main window's right border, with room beside it.
      EXPECT_FALSE(frame.intersects(Frame(*form_))) << Describe(w);
    } else {
      // Moved in only as far as needed: the ESP editor (stored at 702, 878
      // pixels wide) and the message window (at 1150) flush with the
      // screen's right edge, at their stored top.
      EXPECT_EQ(frame.right(), WorkArea().right()) << Describe(w);
      EXPECT_EQ(frame.top(), WorkArea().top()) << Describe(w);
    }
  });
}

TEST_F(WindowManagerSmallScreen, AMainWindowStoredLowAndRightOnALargerScreenOpensWhollyOnThisOne) {
  // Stored near the middle of a 1600 x 1000 screen; the FPGA function's
  // window grows taller once the function is restored.
  for (const char* function : {"0", "2"}) {
    SCOPED_TRACE(std::string("Function ") + function);
    TProgramDir dir;
    dir.Write("QZ_VRX2_FirmwareUploader.ini",
              std::string("Main_Left=799\nMain_Top=300\nFunction=") + function + "\n");
    Open(dir);
    ASSERT_TRUE(Framed(*form_));
    Settle(*form_);
    EXPECT_TRUE(WorkArea().contains(Frame(*form_))) << Describe(*form_);
    form_.reset();
  }
}

TEST_F(WindowManagerSmallScreen, SideWindowsCoverTheMainWindowOnlyAsFarAsTheScreenForces) {
  // The main window moved in to the screen's right edge; the side windows
  // stored where they stood on the larger screen, over it once moved in.
  dir_.Write("QZ_VRX2_FirmwareUploader.ini",
             "Main_Left=799\nMain_Top=300\nConfigESP_Left=702\nConfigESP_Top=0\n"
             "ConfigHRB_Left=702\nConfigHRB_Top=0\nMessages_Left=1150\nMessages_Top=0\n");
  Open();
  ASSERT_TRUE(Framed(*form_));
  const QRect main = Frame(*form_);
  ASSERT_TRUE(WorkArea().contains(main)) << Describe(*form_);
  EachSideWindowShown([&](QWidget& w, const QRect& frame) {
    // What of the main window's width is not free on its wider side.
    const int room = std::max(main.left() - WorkArea().left(), WorkArea().right() - main.right());
    const int forced = std::max(0, frame.width() - room);
    EXPECT_LE(main.intersected(frame).width(), forced) << Describe(w);
  });
}

}  // namespace
