// What the engine needs of the window, and all it knows of it. The program
// implements it with its toolkit; tests implement it with a script.
#pragma once

#include <string>

#include "uploader_records.h"

class TQZ_Uploader;

class IUploaderWindow {
 public:
  virtual ~IUploaderWindow() = default;

  // A message of the engine, raised on any thread. Returns only after the
  // window has shown it on its own thread, so that an error box is
  // acknowledged before a worker goes on.
  virtual void OnMessage(TQZ_Uploader& Sender, const std::string& Text, TUp_MessageKind Kind) = 0;
  // Questions the engine asks the user, each with its caption first; true
  // for Yes / OK.
  virtual bool AskYesNo(const std::string& Caption, const std::string& Text) = 0;
  virtual bool Confirm(const std::string& Caption, const std::string& Text) = 0;
  // A splash note over the window while a long step runs on the window's
  // thread; an empty text hides it.
  virtual void ShowSplash(const std::string& Text) = 0;
  // True on the window's own thread.
  virtual bool IsMainThread() = 0;
  // Lets the window handle its pending events during a long step on its thread.
  virtual void ProcessEvents() = 0;
};
