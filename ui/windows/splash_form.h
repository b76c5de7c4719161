// The splash window that the engine shows while it connects to or
// disconnects from a LAN device. ShowSplash and HideSplash act only on the
// program's main thread; on any other thread they do nothing.
#pragma once

#include <QLabel>
#include <QWidget>
#include <string>

class TFormSplash : public QWidget {
 public:
  explicit TFormSplash(QWidget* parent = nullptr);
  ~TFormSplash() override;

  QLabel* TextLabel;
  int LogId = -1;  // the log id of the ShowSplash that showed it
};

void ShowSplash(const std::string& Text, int LogId);
void HideSplash();
// The splash window while one exists, else nullptr (for tests and the window).
TFormSplash* CurrentSplash();
// The window the splash is centred on.
void SetSplashOwner(QWidget* owner);
// True on the program's main thread (the thread of the application object).
bool IsMainThread();
