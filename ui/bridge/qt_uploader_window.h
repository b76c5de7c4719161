// The engine's window, implemented with Qt: messages go to the main window's
// AddMessage (which hands them to the main thread and waits until shown),
// questions are asked on the main thread the same way, and the splash,
// "is this the main thread" and "let the window process its events" act only
// on the main thread.
#pragma once

#include <functional>
#include <string>

#include "main_thread_hand_over.h"
#include "uploader_window.h"

class TQtUploaderWindow : public IUploaderWindow {
 public:
  using TMessageSink = std::function<void(const std::string& Text, TUp_MessageKind Kind)>;

  // `messages` shows one message (from any thread; it waits itself);
  // `hand_over` carries the questions to the main thread.
  TQtUploaderWindow(TMessageSink messages, TMainThreadHandOver& hand_over, int log_id);

  void OnMessage(TQZ_Uploader& Sender, const std::string& Text, TUp_MessageKind Kind) override;
  // A question released unasked (the window is going) counts as No.
  bool AskYesNo(const std::string& Caption, const std::string& Text) override;
  bool Confirm(const std::string& Caption, const std::string& Text) override;
  void ShowSplash(const std::string& Text) override;
  bool IsMainThread() override;
  void ProcessEvents() override;

 private:
  bool Ask(bool confirm, const std::string& Caption, const std::string& Text);

  TMessageSink messages_;
  TMainThreadHandOver& hand_over_;
  const int log_id_;
};

// While the main thread waits (a sleep, an external program such as a name
// look-up or a ping), the window goes on painting and answering: the wait
// hook lets Qt handle the window's events, all but user input, which waits
// until the wait has ended (a click must not start a second activity on the
// engine in use). Installed for the main window's life.
void InstallWindowWaitHook();
void RemoveWindowWaitHook();
