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

// The one rule for every wait on the window's thread: the engine's waits for
// a device, the wait hook's waits (sleeps, sockets, conditions, external
// programs such as a name look-up or a ping), the start-up's wait for the
// window manager. The window goes on painting and answering; clicks and keys
// are dropped, so that they cannot start a second activity (a modal dialog,
// another read) inside the one that waits, nor act once it has ended on
// whatever is under them then; the busy cursor shows meanwhile. A close
// asked for meanwhile is the window's to hold back (WindowWaitRunning tells
// it) until the activity has ended. `MaxMs` > 0: events for up to that long.
void LetWindowBreathe(int MaxMs = 0);
// True on the main thread while LetWindowBreathe handles events.
bool WindowWaitRunning();

// The wait hook of the system clock: LetWindowBreathe on the main thread.
// Installed for the main window's life.
void InstallWindowWaitHook();
void RemoveWindowWaitHook();
