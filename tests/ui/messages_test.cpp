/*
 * Drives the message list of the main window, the separate message window, the splash and the
 * about box, and checks what a user would see, hear or find in the log. In the fixture tests a
 * text goes in through AddMessage with a kind byte, and the outcome is read back from the list
 * lines, the recorded dialogs and the main log file. A message from a worker thread waits in the
 * window's hand-over until the main thread processes events, so those tests must pump events or
 * destroy the window before they join the worker. The tests after the fixture build their forms
 * without a main window.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "about_form.h"
#include "logger.h"
#include "main_form.h"
#include "messages_form.h"
#include "splash_form.h"
#include "ui_slot.h"
#include "ui_test_support.h"
#include "uploader_records.h"

namespace {

// A customer-build main window whose main log is read back by the test.
class MessageTest : public testing::Test {
 protected:
  void SetUp() override {
    TMainFormSetup setup;
    setup.Title = "Q+Z VRX2 Uploader";
    setup.ExeDir = dir_.Path();
    form_ = std::make_unique<TMainForm>(setup);
    messages_ = new TMessagesForm(form_.get());
    form_->SetSideWindows(messages_, new TFormAbout(form_.get()));
    // The log id belongs to the window, so the log can be opened only once form_ exists.
    LogOpen(form_->LogId(), dir_.Path() + "main.log", false);
  }
  // Resetting an empty pointer does nothing, so a test may destroy the window itself before this
  // runs.
  void TearDown() override { form_.reset(); }

  // The main log's lines so far (its file carries the opening time in its name).
  std::string LogText() {
    // The name has to be fetched before the next line, which opens the same log id again without
    // this file. Callers therefore read the log once, after their last message.
    const std::string name = GetLogger(form_->LogId())->FileName();
    LogOpen(form_->LogId(), "", false);
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TMessageList& List() { return *form_->ListBox; }
  QStringList Lines() {
    QStringList lines;
    for (int i = 0; i < List().LineCount(); ++i) lines << List().LineText(i);
    return lines;
  }

  // Members die in reverse order, so the window would go before the dialog recorder and the
  // directory even without TearDown.
  TProgramDir dir_;
  TRecordedDialogs dialogs_;
  std::unique_ptr<TMainForm> form_;
  TMessagesForm* messages_ = nullptr;
};

// One message kind with the effects expected of it in the list, the log and the dialogs.
struct KindCase {
  uint8_t kind;
  const char* line;       // the list line the text "a\r\nb" gives
  const char* log_level;  // "" info, "ERROR: ", "WARN:  ", nullptr not logged
  bool error_box, beep, bold;
  QColor color;  // invalid: window text
  bool courier;
};

// Sends one message of each listed kind and checks its effects row by row, then searches the log
// once at the end. The unlisted kind 42 still gives a plain list line, but no log entry.
TEST_F(MessageTest, EveryKind) {
  const KindCase cases[] = {
      {mk_Info, "a  b", "", false, false, false, QColor(), false},
      {mk_Hint, "a  b", "", false, false, true, QColor(), false},
      {mk_Courier, "a  b", "", false, false, false, QColor(), true},
      {mk_Error, "a  b", "ERROR: ", true, false, true, QColor(255, 0, 0), false},
      {mk_Warning, "a  b", "ERROR: ", false, true, true, QColor(255, 0, 0), false},
      {mk_ErrorLog, "a  b", "ERROR: ", false, false, false, QColor(255, 0, 0), false},
      {mk_Note, "a  b", "WARN:  ", false, false, true, QColor(0, 0, 255), false},
      {42, "a  b", nullptr, false, false, false, QColor(), false},
  };
  std::vector<std::string> texts;
  for (const KindCase& c : cases) {
    // The recorder is not cleared between rows, so each row compares the growth of these counts
    // and not their totals.
    const int errors = dialogs_.errors.size();
    const int beeps = dialogs_.beeps;
    // The kind number makes each text unique, so a log search cannot hit another row's line. Kind
    // 42 gives "k42 a\r\nb", shown as "k42 a  b": CR and LF each become one blank.
    const std::string text = "k" + std::to_string(c.kind) + " a\r\nb";
    texts.push_back(text);
    form_->AddMessage(text, c.kind);
    const int last = List().LineCount() - 1;
    EXPECT_EQ(List().LineText(last).toStdString(), "k" + std::to_string(c.kind) + " " + c.line);
    EXPECT_EQ(List().LineKind(last), c.kind);
    EXPECT_EQ(dialogs_.errors.size() - errors, c.error_box ? 1 : 0) << int(c.kind);
    if (c.error_box) {
      EXPECT_EQ(dialogs_.errors.back().toStdString(), text);  // breaks kept
    }
    EXPECT_EQ(dialogs_.beeps - beeps, c.beep ? 1 : 0) << int(c.kind);
    const QFont font = TMessageList::FontForKind(List().font(), c.kind);
    EXPECT_EQ(font.bold(), c.bold) << int(c.kind);
    EXPECT_EQ(font.family() == "Courier", c.courier) << int(c.kind);
    EXPECT_EQ(TMessageList::ColorForKind(c.kind), c.color) << int(c.kind);
  }
  const std::string log = LogText();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The level text stands directly before the method name, as in "ERROR: TMainForm.AddMessage
    // k...". For an info row the level is empty and the line alone is searched.
    const std::string line =
        "TMainForm.AddMessage k" + std::to_string(cases[i].kind) + " " + cases[i].line;
    if (cases[i].log_level == nullptr) {
      EXPECT_EQ(log.find(line), std::string::npos) << line;
    } else {
      EXPECT_NE(log.find(cases[i].log_level + line), std::string::npos) << line << "\n" << log;
    }
  }
}

TEST_F(MessageTest, StatusLines) {
  EXPECT_EQ(Lines(), (QStringList{"USB: -", "LAN: -"}));
  form_->AddMessage("Firmware version: 1.14", mk_UsbStatus);
  form_->AddMessage("one", mk_Info);
  form_->AddMessage("Firmware version: 2.01", mk_LanStatus);
  EXPECT_EQ(Lines(),
            (QStringList{"USB: Firmware version: 1.14", "LAN: Firmware version: 2.01", "one"}));
  EXPECT_EQ(List().LineKind(0), mk_UsbStatus);

  // Start keeps exactly the status lines.
  form_->AddMessage("two", mk_Info);
  form_->ClearMessages();
  EXPECT_EQ(Lines().size(), 2);
  // A second clear meets a list that holds just the two status lines and must leave them.
  form_->ClearMessages();
  EXPECT_EQ(Lines().size(), 2);

  // A LAN status after a full clear brings the USB line first.
  List().clear();
  form_->AddMessage("x", mk_LanStatus);
  EXPECT_EQ(Lines(), (QStringList{"USB: -", "LAN: x"}));
  // The USB placeholder brought in by the LAN message takes that message's kind, not mk_UsbStatus.
  EXPECT_EQ(List().LineKind(0), mk_LanStatus);

  // A USB status after a full clear replaces a normal first line, keeping its kind.
  List().clear();
  form_->AddMessage("normal", mk_Hint);
  form_->AddMessage("v", mk_UsbStatus);
  EXPECT_EQ(Lines(), QStringList{"USB: v"});
  EXPECT_EQ(List().LineKind(0), mk_Hint);
}

TEST_F(MessageTest, ScrollWidthGrowsNeverShrinks) {
  const std::string long_text(200, 'M');
  form_->AddMessage(long_text, mk_Info);
  const int normal = List().ScrollWidth();
  form_->AddMessage(long_text, mk_Courier);
  const int courier = List().ScrollWidth();
  // Rebuilds the font used for Courier lines. The style hint makes Qt pick a fixed-width
  // substitute where Courier is not installed, so this measurement must set it too.
  QFont f = List().font();
  f.setFamily("Courier");
  f.setStyleHint(QFont::TypeWriter);
  // The maximum covers both cases: if the Courier text is the narrower one, the width stays at
  // that of the first line.
  EXPECT_EQ(courier, std::max(normal, QFontMetrics(f).horizontalAdvance(QString(200, 'M'))));
  form_->AddMessage("short", mk_Info);
  EXPECT_EQ(List().ScrollWidth(), courier);
  // Guards against a width that stays near zero, with which the comparisons above would prove
  // little.
  EXPECT_GT(normal, 100);
}

// An mk_Fpga message bypasses the main list and the main log, and makes the message window visible
// by itself.
TEST_F(MessageTest, FpgaKindGoesToTheMessageWindow) {
  const QStringList before = Lines();
  form_->AddMessage("FPGA erasing...", mk_Fpga);
  EXPECT_EQ(Lines(), before);
  EXPECT_TRUE(messages_->isVisible());
  ASSERT_EQ(messages_->ListBox->LineCount(), 1);
  EXPECT_EQ(messages_->ListBox->LineText(0), "FPGA erasing...");
  EXPECT_EQ(LogText().find("FPGA erasing"), std::string::npos);
}

// AddMessage on a worker returns only after the main thread has shown the text. That blocking
// keeps the order of one worker's messages.
TEST_F(MessageTest, WorkerMessagesWaitUntilShownAndKeepTheirOrder) {
  std::atomic<bool> returned{false};
  TMainForm* form = form_.get();
  std::thread worker([&] {
    form->AddMessage("first from worker", mk_Info);
    returned = true;
    for (int i = 0; i < 20; ++i) form->AddMessage("w" + std::to_string(i), mk_Info);
  });
  // The worker waits in its hand-over while the main thread has not run it.
  ASSERT_TRUE([&] {
    // Waits at most 30000 pauses of 1 ms, about half a minute. No events are processed here, so
    // the first message stays pending and the count cannot pass 1.
    for (int i = 0; i < 30000 && form_->HandOver().PendingCount() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return form_->HandOver().PendingCount() == 1;
  }());
  EXPECT_FALSE(returned);
  EXPECT_FALSE(Lines().contains("first from worker"));
  // Events must be processed before the join: joining first would leave both threads waiting for
  // each other. "w19" is the last text sent, so all others are in the list by then.
  ASSERT_TRUE(ProcessEventsUntil([&] { return Lines().contains("w19"); }));
  worker.join();
  QStringList expected{"USB: -", "LAN: -", "first from worker"};
  for (int i = 0; i < 20; ++i) expected << QString("w%1").arg(i);
  EXPECT_EQ(Lines(), expected);
}

TEST_F(MessageTest, WindowGoingReleasesAWaitingWorkerUnshown) {
  std::atomic<bool> returned{false};
  // The worker uses this plain pointer because form_ itself is changed by the reset below while
  // the worker runs.
  TMainForm* form = form_.get();
  std::thread worker([&] {
    form->AddMessage("never shown", mk_Error);
    returned = true;
  });
  while (form->HandOver().PendingCount() == 0) std::this_thread::yield();
  // The window's end has to release the worker, or the join would never return. AddMessage then
  // comes back without an error box.
  form_.reset();  // destroyed with the worker waiting
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(dialogs_.errors.isEmpty());
}

TEST_F(MessageTest, ResizeIsLogged) {
  form_->show();
  form_->resize(form_->width(), 600);
  QApplication::processEvents();
  // Only the height is fixed by the test; a window at 10,20 with a width of 800 gives
  // "Bounds=10,20,800,600".
  const std::string expected = "TMainForm.FormResize Bounds=" + std::to_string(form_->x()) + "," +
                               std::to_string(form_->y()) + "," + std::to_string(form_->width()) +
                               ",600";
  EXPECT_NE(LogText().find(expected), std::string::npos) << expected;
}

// UiSlot catches what its function throws, shows the exception's text in an error box and logs it
// with the class name, so nothing propagates into Qt's event code.
TEST_F(MessageTest, ExceptionsNeverLeaveASlot) {
  UiSlot(form_->LogId(), "TMainForm.Test", [] { throw EConvertError("'x' is not a number"); });
  EXPECT_EQ(dialogs_.errors, QStringList{"'x' is not a number"});
  EXPECT_NE(LogText().find("EXCEP: EConvertError 'x' is not a number"), std::string::npos);
}

TEST(MessageList, DrawsEachKindInItsColourOnWhite) {
  TMessageList list(nullptr);
  list.resize(300, 120);
  list.AppendLine("MMMM normal", mk_Info);
  list.AppendLine("MMMM error", mk_Error);
  list.AppendLine("MMMM note", mk_Note);
  list.show();
  QApplication::processEvents();
  const QImage image = list.viewport()->grab().toImage();
  // Tells whether a pixel of the given row in the grabbed image satisfies the predicate, and
  // checks the row height on the way.
  auto row_has = [&](int row, auto pred) {
    const QRect r = list.visualItemRect(list.item(row));
    EXPECT_EQ(r.height(), TMessageList::kRowHeight);
    for (int y = r.top(); y <= r.bottom(); ++y) {
      // A row can be wider than the visible area, so the image width limits the scan as well.
      for (int x = r.left(); x < std::min(r.right(), image.width()); ++x) {
        if (pred(image.pixelColor(x, y))) return true;
      }
    }
    return false;
  };
  // The limits accept solid strokes only: pure red passes, while an edge pixel half blended with
  // white, about (255,128,128), does not.
  auto red = [](const QColor& c) { return c.red() > 200 && c.green() < 80 && c.blue() < 80; };
  auto blue = [](const QColor& c) { return c.blue() > 200 && c.red() < 80 && c.green() < 80; };
  EXPECT_FALSE(row_has(0, red));
  EXPECT_TRUE(row_has(1, red));
  EXPECT_FALSE(row_has(1, blue));
  EXPECT_TRUE(row_has(2, blue));
  const QRect last = list.visualItemRect(list.item(2));
  EXPECT_EQ(image.pixelColor(last.right() - 2, last.center().y()), QColor(Qt::white));
}

// This form appends status messages as ordinary prefixed lines instead of keeping fixed rows for
// them.
TEST(MessagesForm, LinesKindsAndSavedFile) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  TMessagesForm form;
  form.SetDirectory(dir.Path());
  form.AddMessage("code\r\nline", mk_Courier);
  form.AddMessage("usb", mk_UsbStatus);
  form.AddMessage("lan", mk_LanStatus);
  form.AddMessage("bad\nthing", mk_Error);
  EXPECT_EQ(dialogs.errors, QStringList{"bad\nthing"});
  ASSERT_EQ(form.ListBox->LineCount(), 4);
  EXPECT_EQ(form.ListBox->LineText(0), "code  line");
  EXPECT_EQ(form.ListBox->LineKind(0), mk_Courier);
  // The older file has 57 bytes and the new content 39, so a save that did not truncate would
  // leave a visible tail.
  dir.Write("Message.txt", "an older file\nwith more lines\nthan now\nand more\nand more\n");
  form.BtnSave->click();
  EXPECT_EQ(dir.Read("Message.txt"), "code  line\nUSB: usb\nLAN: lan\nbad thing\n");
  form.BtnClear->click();
  EXPECT_EQ(form.ListBox->LineCount(), 0);
}

TEST(MessagesForm, SaveIntoAMissingDirectoryIsReported) {
  TRecordedDialogs dialogs;
  TMessagesForm form;
  form.SetDirectory("/nonexistent/qz/");
  form.AddMessage("x", mk_Info);
  ASSERT_TRUE(form.BtnSave->isEnabled());
  form.BtnSave->click();
  ASSERT_EQ(dialogs.errors.size(), 1);
  EXPECT_TRUE(dialogs.errors[0].contains("/nonexistent/qz/Message.txt"));
  // A failed save keeps the lines, so the user can try again.
  EXPECT_EQ(form.ListBox->LineCount(), 1);
}

TEST(MessagesForm, ScrollWidthNeverShrinks) {
  TMessagesForm form;
  form.AddMessage(std::string(300, 'W'), mk_Info);
  const int wide = form.ListBox->ScrollWidth();
  form.AddMessage("w", mk_Info);
  EXPECT_EQ(form.ListBox->ScrollWidth(), wide);
}

// Calls from a worker neither create nor remove the splash. On the main thread a second ShowSplash
// reuses the same window and fits it to the new text.
TEST(Splash, ShownOnlyOnTheMainThread) {
  std::thread worker([] { ShowSplash("from a worker", kLogIdNone); });
  worker.join();
  EXPECT_EQ(CurrentSplash(), nullptr);

  ShowSplash("Connecting to a device with a long name ...", kLogIdNone);
  TFormSplash* splash = CurrentSplash();
  ASSERT_NE(splash, nullptr);
  EXPECT_TRUE(splash->isVisible());
  const QLabel* label = splash->TextLabel;
  EXPECT_EQ(label->pos(), QPoint(24, 24));
  // The label has a margin of 24 on each side, so a label 100 wide gives a window 148 wide.
  EXPECT_EQ(splash->width(), 2 * 24 + label->width());
  EXPECT_EQ(splash->height(), 2 * 24 + label->height());
  const int wide = splash->width();
  ShowSplash("Short", kLogIdNone);
  EXPECT_EQ(CurrentSplash(), splash);
  EXPECT_LT(splash->width(), wide);
  EXPECT_EQ(splash->TextLabel->text(), "Short");

  std::thread hider([] { HideSplash(); });
  hider.join();
  EXPECT_EQ(CurrentSplash(), splash);
  HideSplash();
  EXPECT_EQ(CurrentSplash(), nullptr);
  HideSplash();  // nothing to hide
}

TEST(About, Properties) {
  TFormAbout about;
  about.SetTitel("T");
  EXPECT_EQ(about.windowTitle(), "About T");
  about.SetVersion("1.0.0");
  EXPECT_EQ(about.LabelVersion->text(), "Version 1.0.0");
  about.SetFirma("Other");
  EXPECT_FALSE(about.LabelCopyright->text().contains("Other"));
  about.SetCopyrightDatum("2026");
  EXPECT_TRUE(about.LabelCopyright->text().contains("2026"));
  EXPECT_TRUE(about.LabelCopyright->text().contains("Other"));
}

}  // namespace
