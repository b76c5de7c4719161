// Every wait on the window's thread follows one rule: the window paints and
// answers, user input given during it is dropped (the busy cursor shows),
// and a close asked for during it is taken once it has ended. The input
// comes as the display server sends it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "about_form.h"
#include "clock.h"
#include "display_input.h"
#include "main_form.h"
#include "main_thread_hand_over.h"
#include "messages_form.h"
#include "qt_uploader_window.h"
#include "ui_test_support.h"

namespace {

struct TWaitCase {
  const char* Name;
  // One wait on the main thread.
  std::function<void(TQtUploaderWindow&)> Wait;
};

class WindowWait : public testing::TestWithParam<TWaitCase> {};

TEST_P(WindowWait, UserInputDuringTheWaitIsDroppedWhileTheWindowAnswers) {
  TMainThreadHandOver hand_over;
  TQtUploaderWindow engine_window([](const std::string&, TUp_MessageKind) {}, hand_over, -1);
  InstallWindowWaitHook();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* button = new QPushButton("About", &window);
  button->setFocusPolicy(Qt::NoFocus);  // the key goes to the edit
  auto* edit = new QLineEdit(&window);
  layout->addWidget(button);
  layout->addWidget(edit);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  window.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window.windowHandle()->isExposed(); }));
  edit->setFocus();

  bool answered = false;
  bool busy_cursor = false;
  QTimer::singleShot(0, &window, [&] {
    answered = true;
    const QCursor* cursor = QGuiApplication::overrideCursor();
    busy_cursor = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
  });
  qz_test::PostClick(*button);
  qz_test::PostKey(*edit, Qt::Key_A, "a");
  GetParam().Wait(engine_window);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(busy_cursor);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(edit->text(), "");

  // Back in the event loop the input given during the wait stays dropped;
  // the busy cursor goes, and input given now is taken.
  EXPECT_TRUE(ProcessEventsUntil([] { return QGuiApplication::overrideCursor() == nullptr; }));
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(edit->text(), "");
  qz_test::PostClick(*button);
  qz_test::PostKey(*edit, Qt::Key_B, "b");
  EXPECT_TRUE(ProcessEventsUntil([&] { return clicks == 1 && edit->text() == "b"; }))
      << "clicks " << clicks << " text " << edit->text().toStdString();
  RemoveWindowWaitHook();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WindowWait,
    testing::Values(TWaitCase{"EngineWait",
                              [](TQtUploaderWindow& w) {
                                for (int i = 0; i < 20; ++i) w.ProcessEvents();
                              }},
                    TWaitCase{"SleepOfTheSystemClock", [](TQtUploaderWindow&) { SleepMs(100); }}),
    [](const testing::TestParamInfo<TWaitCase>& info) { return std::string(info.param.Name); });

// A box opened inside a wait runs an event loop of its own, whose clicks are
// its own: a worker's question served by the waiting window's thread is
// answered with a click on its Yes.
TEST(WindowWaitQuestion, AWorkersQuestionServedInsideAWaitIsAnsweredWithAClick) {
  TMainThreadHandOver hand_over;
  TQtUploaderWindow engine_window([](const std::string&, TUp_MessageKind) {}, hand_over, -1);
  InstallWindowWaitHook();
  // The user's click on the box's Yes, handed on as the display server does
  // and taken at once (QWindowSystemInterface's flush): a box still shown
  // after it did not take it, and is closed with No.
  bool clicked = false, click_taken = false;
  QTimer user;
  user.setInterval(0);
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (clicked || box == nullptr || !box->isVisible()) return;
    clicked = true;
    qz_test::PostClick(*box->button(QMessageBox::Yes));
    QWindowSystemInterface::flushWindowSystemEvents();
    click_taken = !box->isVisible();
    if (!click_taken) box->done(QMessageBox::No);
  });
  user.start();
  std::atomic<int> answer{-1};
  std::thread worker([&] { answer = engine_window.AskYesNo("Question", "Go on?") ? 1 : 0; });
  // The window's thread waits (the system clock's sleep) until the answer.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answer < 0 && std::chrono::steady_clock::now() < limit) SleepMs(kWaitHookMs);
  hand_over.Shutdown();
  worker.join();
  user.stop();
  RemoveWindowWaitHook();
  EXPECT_TRUE(clicked);
  EXPECT_TRUE(click_taken);
  EXPECT_EQ(answer, 1);
}

TEST(WindowWaitClose, CloseAskedDuringAnEngineWaitIsTakenWhenTheWaitHasEnded) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  TMainFormSetup setup;
  setup.Title = "Q+Z VRX2 Uploader Profi";
  setup.ExeDir = dir.Path();
  auto form = std::make_unique<TMainForm>(setup);
  form->SetSideWindows(new TMessagesForm(form.get()), new TFormAbout(form.get()));
  form->show();
  form->LosGehts();
  IUploaderWindow& engine_window = *form->Updater().Window();

  // The window manager's close (Alt+F4) during the engine's wait.
  qz_test::PostClose(*form);
  for (int i = 0; i < 20; ++i) engine_window.ProcessEvents();
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(dialogs.questions.isEmpty());

  // Back in the event loop the close is taken.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !form->isVisible(); }));
  EXPECT_FALSE(form->CloseDeferred());
  EXPECT_TRUE(dialogs.questions.isEmpty());
  form.reset();
}

}  // namespace
