// The main window and the engine together: an operation's messages and
// questions reach the window through the engine's window interface, and a
// close during an operation waits for its workers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "about_form.h"
#include "main_form.h"
#include "messages_form.h"
#include "splash_form.h"
#include "ui_test_support.h"
#include "uploader.h"
#include "uploader_records.h"

namespace {

class OperationTest : public testing::Test {
 protected:
  void SetUp() override {
    TMainFormSetup setup;
    setup.Title = "Q+Z VRX2 Uploader Profi";
    setup.ExeDir = dir_.Path();
    form_ = std::make_unique<TMainForm>(setup);
    form_->SetSideWindows(new TMessagesForm(form_.get()), new TFormAbout(form_.get()));
    form_->show();
    form_->LosGehts();
  }

  // A USB operation whose worker reports until it is cancelled.
  TUp_Result StartWorkingOperation() {
    TQZ_Uploader& u = form_->Updater();
    TUp_StartRequest request;
    request.LogText = "test operation";
    request.Usb = true;
    request.StartNote = "Operation started";
    request.Method = [&u, this](TUp_ProcessorType upp, bool, TUp_Run&) {
      while (!u.CancelRequested(upp)) {
        u.DoMessage("working " + std::to_string(++passes_), mk_Info);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      u.DoMessage("Canceled by user", mk_Info);
      u.UpdateCancelFlag();
      return up_Canceled;
    };
    return u.StartOperation(request);
  }

  bool ListHolds(const QString& text) const {
    for (int i = 0; i < form_->ListBox->LineCount(); ++i) {
      if (form_->ListBox->LineText(i) == text) return true;
    }
    return false;
  }

  TProgramDir dir_;
  TRecordedDialogs dialogs_;
  std::unique_ptr<TMainForm> form_;
  std::atomic<int> passes_{0};
};

TEST_F(OperationTest, CloseDuringAnOperationIsAskedCancelledAndDeferred) {
  ASSERT_EQ(StartWorkingOperation(), up_ThreadRunning);
  ASSERT_TRUE(ProcessEventsUntil([&] { return passes_ > 3; }));

  dialogs_.answer = false;  // "No": the window stays, the operation runs on
  form_->close();
  EXPECT_EQ(dialogs_.questions.size(), 1);
  EXPECT_TRUE(dialogs_.questions[0].endsWith("\r\nDo you want to continue?"));
  EXPECT_TRUE(form_->isVisible());
  EXPECT_FALSE(form_->CloseDeferred());
  EXPECT_FALSE(form_->Updater().GetCancel());

  dialogs_.answer = true;
  form_->close();
  EXPECT_EQ(dialogs_.questions.size(), 2);
  EXPECT_TRUE(form_->isVisible());  // deferred until the worker has ended
  EXPECT_TRUE(form_->CloseDeferred());
  form_->close();  // a second request while deferred asks nothing
  EXPECT_EQ(dialogs_.questions.size(), 2);

  ASSERT_TRUE(ProcessEventsUntil([&] { return !form_->isVisible(); }));
  EXPECT_FALSE(form_->Updater().ThreadRunning());
  EXPECT_TRUE(ListHolds("Canceled by user"));
  EXPECT_NE(dir_.Read("QZ_VRX2_FirmwareUploader.ini").find("INI_Version=0"), std::string::npos);
  form_.reset();
}

TEST_F(OperationTest, WindowDestroyedUnderARunningOperation) {
  ASSERT_EQ(StartWorkingOperation(), up_ThreadRunning);
  ASSERT_TRUE(ProcessEventsUntil([&] { return passes_ > 3; }));
  // The worker now waits in a message hand-over that the main thread never
  // serves: the window's end releases it, and the engine joins its worker.
  while (form_->HandOver().PendingCount() == 0) std::this_thread::yield();
  form_.reset();
  SUCCEED();
}

TEST_F(OperationTest, EngineWindowFromAWorker) {
  TQZ_Uploader& u = form_->Updater();
  IUploaderWindow& window = *u.Window();
  EXPECT_TRUE(window.IsMainThread());
  std::atomic<bool> yes{false}, confirmed{true}, worker_main{true}, done{false};
  dialogs_.answer = true;
  std::thread worker([&] {
    worker_main = window.IsMainThread();
    window.ShowSplash("Connecting ...");  // nothing off the main thread
    window.ProcessEvents();               // likewise
    yes = window.AskYesNo("Question", "Go on?\r\nDo you want to continue?");
    u.DoMessage("Reading SerialNumber failed", mk_Error);
    done = true;
  });
  ASSERT_TRUE(ProcessEventsUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_FALSE(worker_main);
  EXPECT_EQ(CurrentSplash(), nullptr);
  EXPECT_TRUE(yes);
  EXPECT_EQ(dialogs_.questions, QStringList{"Go on?\r\nDo you want to continue?"});
  EXPECT_EQ(dialogs_.errors, QStringList{"Reading SerialNumber failed"});
  EXPECT_TRUE(ListHolds("Reading SerialNumber failed"));

  // On the main thread the splash shows, and an empty text hides it.
  window.ShowSplash("Disconnecting ...");
  ASSERT_NE(CurrentSplash(), nullptr);
  window.ShowSplash("");
  EXPECT_EQ(CurrentSplash(), nullptr);

  // A question released by the window's end counts as No.
  dialogs_.answer = true;
  std::thread late([&] { confirmed = window.Confirm("Confirm", "Write?"); });
  while (form_->HandOver().PendingCount() == 0) std::this_thread::yield();
  form_->HandOver().Shutdown();
  late.join();
  EXPECT_FALSE(confirmed);
}

}  // namespace
