#include "program_main.h"

#include <QApplication>
#include <memory>

#include "about_form.h"
#include "main_form.h"
#include "messages_form.h"
#include "splash_form.h"

int ProgramMain(int argc, char** argv, const std::string& title) {
  // Qt 6 scales every window by the screen's DPI on its own.
  QApplication app(argc, argv);
  QApplication::setApplicationName("QZ_VRX2_FirmwareUploader");

  TMainFormSetup setup;
  setup.Title = title;
  auto main = std::make_unique<TMainForm>(setup);
  auto* about = new TFormAbout(main.get());
  auto* messages = new TMessagesForm(main.get());
  main->SetSideWindows(messages, about);
  SetSplashOwner(main.get());

  main->show();
  main->LosGehts();
  const int result = QApplication::exec();
  HideSplash();
  main.reset();
  return result;
}
