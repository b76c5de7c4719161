#include "program_main.h"

#include <QApplication>
#include <memory>

#include "about_form.h"
#include "config_form_diff.h"
#include "config_form_esp.h"
#include "config_form_hrb.h"
#include "ip_input_form.h"
#include "logger.h"
#include "main_form.h"
#include "messages_form.h"
#include "number_forms.h"
#include "splash_form.h"
#include "ui_dialogs.h"
#include "ui_slot.h"

void CreateSideWindows(TMainForm& owner) {
  // The other windows in their order of creation; they live with the main
  // window. The address dialog owns its host-address choice.
  TSideWindows windows;
  windows.ConfigDiff = new TConfigFormDiff(&owner);
  windows.ConfigESP = new TConfigFormESP(&owner);
  windows.ConfigHRB = new TConfigFormHRB(&owner);
  windows.About = new TFormAbout(&owner);
  windows.IpInput = new TFormIpInput(owner.LogId(), &owner);
  windows.Login = new TFormLogin(&owner);
  SetSplashOwner(&owner);
  windows.SerialNumber = new TFormSerialNumber(&owner);
  windows.Messages = new TMessagesForm(&owner);
  owner.SetSideWindows(windows);
}

int ProgramMain(int argc, char** argv, const std::string& title) {
  // Qt 6 scales every window by the screen's DPI on its own.
  QApplication app(argc, argv);
  QApplication::setApplicationName("QZ_VRX2_FirmwareUploader");

  TMainFormSetup setup;
  setup.Title = title;
  std::unique_ptr<TMainForm> main;
  try {
    main = std::make_unique<TMainForm>(setup);
  } catch (const std::exception& e) {
    // Without its main window the program cannot run: say why and end.
    LogException(kLogIdNone, "ProgramMain", e);
    UiDialogs().ErrorBox(QString::fromStdString(e.what()));
    return 1;
  }
  CreateSideWindows(*main);

  main->show();
  // A failing step of the start-up skips the rest of it; the window runs on.
  UiSlot(main->LogId(), "TMainForm.LosGehts", [&main] { main->LosGehts(); });
  const int result = QApplication::exec();
  HideSplash();
  main.reset();
  return result;
}
