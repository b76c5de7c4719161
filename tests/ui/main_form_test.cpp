#include "main_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QMenu>
#include <QScreen>
#include <QWindow>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "about_form.h"
#include "config_form_diff.h"
#include "config_form_esp.h"
#include "config_form_hrb.h"
#include "logger.h"
#include "messages_form.h"
#include "number_forms.h"
#include "stand_in_path.h"
#include "ui_test_support.h"
#include "uploader_records.h"

namespace {

const char kCustomer[] = "Q+Z VRX2 Uploader";
const char kExpert[] = "Q+Z VRX2 Uploader Profi";
const char kFpga[] = "Q+Z VRX2 FPGA Uploader";
const char kIni[] = "QZ_VRX2_FirmwareUploader.ini";

// A main window with its side windows in a program directory of its own;
// `editors` adds the configuration editors and the serial-number dialog.
struct TWindow {
  explicit TWindow(const std::string& title, const TProgramDir& dir, bool start = true,
                   bool editors = false) {
    TMainFormSetup setup;
    setup.Title = title;
    setup.ExeDir = dir.Path();
    setup.ProgramPath = dir.Path() + "QZ_VRX2_FirmwareUploader";
    form = std::make_unique<TMainForm>(setup);
    TSideWindows side;
    if (editors) {
      side.ConfigDiff = new TConfigFormDiff(form.get());
      side.ConfigESP = new TConfigFormESP(form.get());
      side.ConfigHRB = new TConfigFormHRB(form.get());
      side.SerialNumber = new TFormSerialNumber(form.get());
    }
    side.About = about = new TFormAbout(form.get());
    side.Messages = messages = new TMessagesForm(form.get());
    form->SetSideWindows(side);
    if (start) {
      form->show();
      form->LosGehts();
    }
  }
  const TSideWindows& side() const { return form->SideWindows(); }
  std::unique_ptr<TMainForm> form;
  TFormAbout* about;
  TMessagesForm* messages;
};

// Where a side window of the given width goes beside the main window.
// Where a side window of the given width goes: beside the main window's
// frame, or flush right on the work area; its frame is the main window's.
int BesideLeft(const TMainForm& form, int width) {
  const QRect area = form.screen()->availableGeometry();
  const QRect frame = form.frameGeometry();
  const int framed = width + frame.width() - form.width();
  const int beside = frame.x() + frame.width();
  return beside + framed > area.right() + 1 ? area.right() + 1 - framed : beside;
}

QStringList Lines(const TMessageList& list) {
  QStringList lines;
  for (int i = 0; i < list.LineCount(); ++i) lines << list.LineText(i);
  return lines;
}

std::vector<std::string> DebugFiles(const TProgramDir& dir) {
  std::vector<std::string> names;
  const std::string debug = dir.Path() + "Debug";
  if (!std::filesystem::exists(debug)) return names;
  for (const auto& e : std::filesystem::directory_iterator(debug)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MainForm, FirstStartWithoutSettingsFile) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  TWindow w(kCustomer, dir, false);
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + kIni));
  EXPECT_EQ(dir.Read(kIni), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "Debug"));
  EXPECT_EQ(Lines(*w.form->ListBox), (QStringList{"USB: -", "LAN: -"}));
  // The development image built into the test build carries 1.32 and 2.07.
  EXPECT_EQ(w.form->windowTitle().toStdString(),
            "Q+Z VRX2 Uploader  - 1.0.0 2026-07-30 - Firmware version Y6: 1.32  W6: 2.07");
  const QPoint design = w.form->pos();
  w.form->show();
  w.form->LosGehts();
  EXPECT_EQ(w.form->pos(), design);
  EXPECT_TRUE(w.form->RbFirmware->isChecked());
  EXPECT_TRUE(w.form->RbBoth->isChecked());
  EXPECT_EQ(w.form->Function(), ft_firmware);
  EXPECT_EQ(w.form->SubFunction(), 0);
  // The message window beside the main window (or flush right on the work area).
  EXPECT_EQ(w.messages->x(), BesideLeft(*w.form, w.messages->width()));
  EXPECT_EQ(w.messages->y(), w.form->y());
  EXPECT_TRUE(DebugFiles(dir).empty());  // debug logs are off in the customer build

  w.form->close();
  const std::string ini = dir.Read(kIni);
  for (const char* line : {"Debug_Log=False\n", "Debug_Stream=False\n", "Debug_ErrorOnly=True\n",
                           "HostCount=0\n", "Host=\n", "IPCount=0\n", "IP=\n", "FileCount=0\n",
                           "Function=0\n", "SubFunction=0\n", "Main_Left=", "Messages_Left="}) {
    EXPECT_NE(ini.find(line), std::string::npos) << line << " in\n" << ini;
  }
  EXPECT_EQ(ini.find("File_"), std::string::npos);
  EXPECT_EQ(ini.find("Login_DefaultPassword"), std::string::npos);
  EXPECT_EQ(ini.substr(ini.size() - 14), "INI_Version=0\n");
}

struct Visibility {
  const char* title;
  bool factory_fpga, sub_enabled, info_profi, info_customer, info_fpga, function_group, lan_panel,
      fpga_group, fpga_boxes, fpga_code, file_group, window_menu, fpga_messages, lan_heading;
  int function, sub;
};

class BuildTable : public testing::TestWithParam<Visibility> {};

TEST_P(BuildTable, WhatTheWindowShows) {
  const Visibility& v = GetParam();
  TProgramDir dir;
  TRecordedDialogs dialogs;
  TWindow w(v.title, dir);
  TMainForm& f = *w.form;
  auto shown = [&f](QWidget* widget) { return widget->isVisibleTo(&f); };
  EXPECT_EQ(shown(f.RbFactory), v.factory_fpga);
  EXPECT_EQ(shown(f.RbFpga), v.factory_fpga);
  EXPECT_EQ(f.PnlSub->isEnabled(), v.sub_enabled);
  EXPECT_EQ(shown(f.PnlInfoProfi), v.info_profi);
  EXPECT_EQ(shown(f.PnlDeviceInfo), v.info_customer);
  EXPECT_EQ(shown(f.PnlInfoFPGA), v.info_fpga);
  EXPECT_EQ(shown(f.GbFunction), v.function_group);
  EXPECT_EQ(shown(f.PnlLan), v.lan_panel);
  EXPECT_EQ(shown(f.GbFpga), v.fpga_group);
  // Inside the FPGA group: their own visibility.
  EXPECT_EQ(!f.CbFpgaErase->isHidden(), v.fpga_boxes);
  EXPECT_EQ(!f.CbFpgaVerify->isHidden(), v.fpga_boxes);
  EXPECT_EQ(!f.LblFpgaUserCode->isHidden(), v.fpga_code);
  EXPECT_EQ(shown(f.GbFile), v.file_group);
  EXPECT_EQ(f.Window1->menuAction()->isVisible(), v.window_menu);
  EXPECT_EQ(f.cmdShowFpgaMessages->isVisible(), v.fpga_messages);
  EXPECT_TRUE(f.File1->menuAction()->isVisible());
  EXPECT_TRUE(f.Help1->menuAction()->isVisible());
  EXPECT_EQ(shown(f.LblLanHeading), v.lan_heading);
  EXPECT_EQ(f.Function(), v.function);
  EXPECT_EQ(f.SubFunction(), v.sub);
  EXPECT_FALSE(f.BtnStart->isEnabled());
  if (v.info_fpga) {
    // The design's 576 pixels, or wider where the caption needs it.
    QFont bold = QApplication::font();
    bold.setBold(true);
    EXPECT_GE(f.width(), 576);
    EXPECT_GE(f.width(), std::min(QFontMetrics(bold).horizontalAdvance(f.windowTitle()) + 96,
                                  f.maximumWidth()))
        << f.windowTitle().toStdString();
    EXPECT_EQ(f.GridProgress->columnWidth(5), 0);
    EXPECT_EQ(f.GridProgress->columnWidth(2), 318);
    EXPECT_EQ(f.BtnCancel->x(), f.width() - 130);
  } else {
    EXPECT_EQ(f.width(), TMainForm::kDesignWidth);
    EXPECT_EQ(f.GridProgress->columnWidth(5), 204);
  }
  EXPECT_EQ(f.minimumWidth(), f.width());
}

INSTANTIATE_TEST_SUITE_P(
    Builds, BuildTable,
    testing::Values(
        //            fac  sub  iPro iCus iFpg func lan  gFpg box  code file wmen fmsg lanh fn sub
        Visibility{kCustomer, false, false, false, true, false, true, true, false, true, false,
                   false, true, false, true, 0, 0},
        // The FPGA group follows the function once it is chosen: hidden for
        // the expert build's firmware update.
        Visibility{kExpert, true, true, true, false, false, true, true, false, true, false, true,
                   true, true, true, 0, 0},
        Visibility{kFpga, false, false, false, true, true, false, false, true, false, true, false,
                   false, false, false, 2, 2}),
    [](const testing::TestParamInfo<Visibility>& info) {
      return std::string(info.index == 0 ? "customer" : info.index == 1 ? "expert" : "fpga");
    });

TEST(MainForm, RestoresFunctionAndTransport) {
  struct Case {
    const char* title;
    const char* settings;
    int function, sub;
  } cases[] = {
      {kExpert, "Function=3\nSubFunction=1\n", 3, 1},
      {kCustomer, "Function=3\nSubFunction=1\n", 0, 1},  // factory only in the expert build
      // The hidden FPGA button is checked; Both is not offered for it, and
      // with no USB device listed LAN takes its place.
      {kCustomer, "Function=2\n", 2, 1},
      {kCustomer, "Function=1\nSubFunction=2\n", 1, 2},
  };
  for (const Case& c : cases) {
    TProgramDir dir;
    TRecordedDialogs dialogs;
    dir.Write(kIni, c.settings);
    TWindow w(c.title, dir);
    EXPECT_EQ(w.form->Function(), c.function) << c.title << " " << c.settings;
    EXPECT_EQ(w.form->SubFunction(), c.sub) << c.title << " " << c.settings;
    EXPECT_EQ(w.form->cmdShowConfig->isEnabled(), c.function == ft_config);
  }
}

TEST(MainForm, StoredPositionIsUsed) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  // The message window stored where it covers no more of the main window
  // than beside it (flush with the screen's right edge), but higher.
  dir.Write(kIni, "Main_Left=30\nMain_Top=20\nMessages_Left=2000\nMessages_Top=6\n");
  TWindow w(kCustomer, dir);
  EXPECT_EQ(w.form->pos(), QPoint(30, 20));
  // Moved onto the screen only as far as needed (framed as the main window
  // is, not shown yet); at the stored top, not at the main window's.
  const QRect area = w.messages->screen()->availableGeometry();
  const QMargins frame = w.form->windowHandle()->frameMargins();
  EXPECT_EQ(w.messages->pos(),
            QPoint(area.right() + 1 - frame.right() - w.messages->width() - frame.left(), 6));
}

TEST(MainForm, KnownHostsThatStillResolveOnce) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  StandInPath path;
  path.Add("nslookup",
           "case \"$1\" in\n"
           "  pc1) printf 'Name: pc1\\nAddress: 127.0.1.5\\n' ;;\n"
           "  pc2) printf 'Address: 127.0.1.6\\nAddress: 127.0.1.7\\n' ;;\n"
           "esac\n");
  dir.Write(kIni,
            "HostCount=3\nHost_0=pc1\nHost_1=pc2\nHost_2=\nHostAddress:pc2=127.0.1.6\n"
            "Function=1\n");
  TWindow w(kCustomer, dir);
  EXPECT_EQ(w.form->HostList(), (TStringList{"pc1"}));
  EXPECT_EQ(w.form->Settings().ReadHostAddress("pc1"), "127.0.1.5");
  w.form->close();
  const std::string ini = dir.Read(kIni);
  EXPECT_NE(ini.find("HostAddress:pc1=127.0.1.5\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("HostAddress:pc2"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Function=1\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("HostCount=1\n"), std::string::npos) << ini;
}

TEST(MainForm, RecentFilesOnlyInTheExpertBuild) {
  const char settings[] = "FileCount=3\nFile_0=/fw/W6_Y6_a.bin\nFile_1=\nFile_2=/fw/Y6_b.bin\n";
  {
    TProgramDir dir;
    TRecordedDialogs dialogs;
    dir.Write(kIni, settings);
    TWindow w(kExpert, dir);
    EXPECT_EQ(w.form->FileList(), (TStringList{"/fw/W6_Y6_a.bin", "/fw/Y6_b.bin"}));
    EXPECT_EQ(w.form->FileDialogDirectory, "/fw");
    w.form->close();
    const std::string ini = dir.Read(kIni);
    EXPECT_NE(ini.find("FileCount=2\nFile_0=/fw/W6_Y6_a.bin\nFile_1=/fw/Y6_b.bin\n"),
              std::string::npos)
        << ini;
  }
  {
    TProgramDir dir;
    TRecordedDialogs dialogs;
    dir.Write(kIni, settings);
    TWindow w(kCustomer, dir);
    EXPECT_TRUE(w.form->FileList().empty());
    EXPECT_EQ(w.form->FileDialogDirectory.toStdString(), dir.Path());
  }
}

TEST(MainForm, DefaultLoginPasswordIsASettingOfTheExpertBuild) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  dir.Write(kIni, "Login_DefaultPassword=0A1B2C3D\n");
  {
    TWindow w(kExpert, dir);
    EXPECT_EQ(w.form->LoginPassword(), "0A1B2C3D");
  }
  {
    TWindow w(kCustomer, dir);
    EXPECT_EQ(w.form->LoginPassword(), "");
  }
  dir.Write(kIni, "Login_DefaultPassword=0A1B2C3\n");  // not 8 hexadecimal digits
  TWindow w(kExpert, dir);
  EXPECT_EQ(w.form->LoginPassword(), "");
}

TEST(MainForm, DebugLogsSwitchedOffAndOn) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  TWindow w(kExpert, dir);  // both logs on by default
  TMainForm& f = *w.form;
  EXPECT_TRUE(f.cmdDebugLog->isChecked());
  EXPECT_TRUE(f.cmdDebugStream->isChecked());
  EXPECT_TRUE(LogIsOpen(f.LogId()));
  EXPECT_TRUE(LogIsOpen(f.StreamLogId()));
  const std::vector<std::string> first = DebugFiles(dir);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].rfind("QZ_VRX2_FirmwareUploader_", 0), 0u) << first[0];
  EXPECT_EQ(first[1].rfind("Stream_QZ_VRX2_FirmwareUploader_", 0), 0u) << first[1];

  // The first file is error-only: it is kept at its close only with an error in it.
  LogError(f.LogId(), "an error before switching off");
  f.cmdDebugLog->trigger();  // off
  EXPECT_FALSE(f.cmdDebugLog->isChecked());
  EXPECT_FALSE(LogIsOpen(f.LogId()));
  f.cmdDebugErrorOnly->trigger();  // changes nothing until the next switch-on
  EXPECT_TRUE(LogIsOpen(f.StreamLogId()));
  f.cmdDebugLog->trigger();  // on again: a new file with the header again
  EXPECT_TRUE(LogIsOpen(f.LogId()));
  Log(f.LogId(), "a line after switching on again");
  f.close();
  const std::string header =
      dir.Path() + "QZ_VRX2_FirmwareUploader Version: 1.0.0 Date: 2026-07-30";
  int main_logs = 0;
  for (const std::string& name : DebugFiles(dir)) {
    if (name.rfind("QZ_VRX2_FirmwareUploader_", 0) != 0) continue;
    ++main_logs;
    EXPECT_NE(dir.Read("Debug/" + name).find(header), std::string::npos) << name;
  }
  EXPECT_EQ(main_logs, 2);
  EXPECT_FALSE(w.form->Settings().ReadBool("Debug_ErrorOnly", true));
}

TEST(MainForm, SettingNamesIgnoreCase) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  dir.Write(kIni, "debug_log=True\n");
  TWindow w(kCustomer, dir);
  EXPECT_TRUE(w.form->cmdDebugLog->isChecked());
  EXPECT_TRUE(LogIsOpen(w.form->LogId()));
  EXPECT_FALSE(w.form->cmdDebugStream->isChecked());
  w.form->close();
  const std::string ini = dir.Read(kIni);
  EXPECT_EQ(ini.rfind("debug_log=True\n", 0), 0u) << ini;  // unchanged, as it was spelled
  EXPECT_EQ(ini.find("Debug_Log"), std::string::npos) << ini;
}

TEST(MainForm, AboutBoxFilledAndShownModally) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  TWindow w(kExpert, dir);
  w.form->cmdAbout->trigger();
  EXPECT_EQ(dialogs.modal_titles, QStringList{"About Q+Z VRX2 Uploader Profi"});
  EXPECT_EQ(w.about->Titel(), "Q+Z VRX2 Uploader Profi");
  EXPECT_EQ(w.about->LabelVersion->text(), "Version 1.0.0,   Date: 2026-07-30");
  EXPECT_TRUE(w.about->LabelCopyright->text().contains("2026"));
  EXPECT_EQ(w.form->windowTitle().toStdString(), "Q+Z VRX2 Uploader Profi  - 1.0.0 2026-07-30");

  TProgramDir customer_dir;
  TWindow customer(kCustomer, customer_dir);
  customer.form->cmdAbout->trigger();
  EXPECT_EQ(customer.about->LabelVersion->text(),
            "Version 1.0.0,   Date: 2026-07-30 - Firmware version Y6: 1.32  W6: 2.07");
}

TEST(MainForm, FpgaBuildNamesTheUserCodeOfItsBuiltInImage) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  TWindow w(kFpga, dir);
  // The development FPGA image built into the test build carries 24010131.
  EXPECT_EQ(w.form->windowTitle().toStdString(),
            "Q+Z VRX2 FPGA Uploader  - 1.0.0 2026-07-30 - FPGA user code 240101.31");
  w.form->cmdAbout->trigger();
  EXPECT_EQ(w.about->LabelVersion->text(),
            "Version 1.0.0,   Date: 2026-07-30 - FPGA user code 240101.31");

  // The expert flag wins: no suffix with both words in the title.
  TProgramDir both_dir;
  TWindow both("Q+Z VRX2 FPGA Uploader Profi", both_dir);
  EXPECT_EQ(both.form->windowTitle().toStdString(),
            "Q+Z VRX2 FPGA Uploader Profi  - 1.0.0 2026-07-30");
}

TEST(MainForm, ExitClosesAndSaves) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  TWindow w(kCustomer, dir);
  w.form->cmdExit->trigger();
  EXPECT_FALSE(w.form->isVisible());
  EXPECT_NE(dir.Read(kIni).find("INI_Version=0"), std::string::npos);
}

TEST(MainForm, ConfigEditorsBesideTheMainWindowShownAndClosed) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  // Stored partly left of the offscreen screen, the main window comes onto
  // it; both editors are wider than the room to its right: they go flush
  // with the right edge, the ESP editor (wider than the screen) with its
  // left edge on the screen's.
  dir.Write(kIni, "Main_Left=-700\nMain_Top=10\nFunction=1\n");
  TWindow w(kExpert, dir, true, true);
  TConfigFormESP& esp = *w.side().ConfigESP;
  TConfigFormHRB& hrb = *w.side().ConfigHRB;
  const QRect area = w.form->screen()->availableGeometry();
  EXPECT_EQ(w.form->frameGeometry().topLeft(), QPoint(area.left(), 10));
  ASSERT_GT(w.form->x() + w.form->width() + esp.width(), area.right() + 1);
  ASSERT_GT(w.form->x() + w.form->width() + hrb.width(), area.right() + 1);
  const int esp_beside = BesideLeft(*w.form, esp.width());
  ASSERT_LT(esp_beside, area.left());
  EXPECT_EQ(esp.pos(), QPoint(area.left(), 10));
  EXPECT_EQ(hrb.x(), BesideLeft(*w.form, hrb.width()));
  EXPECT_EQ(hrb.y(), 10);
  EXPECT_FALSE(esp.isVisible());
  EXPECT_FALSE(hrb.isVisible());

  // No device chosen: "Configuration" shows the ESP editor.
  ASSERT_TRUE(w.form->cmdShowConfig->isEnabled());
  w.form->cmdShowConfig->trigger();
  EXPECT_TRUE(esp.isVisible());
  EXPECT_FALSE(hrb.isVisible());
  EXPECT_FALSE(w.side().ConfigDiff->isVisible());  // no differences listed

  // No configuration read: nothing can be written.
  EXPECT_FALSE(esp.WriteConfigBtn->isEnabled());
  // Writing from the editor is pressing Start. A read configuration (the
  // editor's call from a device read), forced: nothing differs.
  esp.SetConfig(ReadConfiguration());
  esp.ForceBtn->click();
  ASSERT_TRUE(esp.WriteConfigBtn->isEnabled());
  esp.WriteConfigBtn->click();
  EXPECT_TRUE(
      Lines(*w.form->ListBox).contains("Firmware configuration already set; remain unchanged"));
  EXPECT_FALSE(esp.Changed());
  EXPECT_FALSE(esp.WriteConfigBtn->isEnabled());

  hrb.show();
  w.form->close();
  EXPECT_FALSE(esp.isVisible());
  EXPECT_FALSE(hrb.isVisible());
  const std::string ini = dir.Read(kIni);
  for (const std::string& line :
       std::vector<std::string>{"ConfigESP_Left=" + std::to_string(esp.x()), "ConfigESP_Top=10",
                                "ConfigHRB_Left=" + std::to_string(hrb.x()), "ConfigHRB_Top=10"}) {
    EXPECT_NE(ini.find(line + "\n"), std::string::npos) << line << " in\n" << ini;
  }
  const std::vector<std::string> logs = DebugFiles(dir);
  ASSERT_FALSE(logs.empty());
  const std::string log = dir.Read("Debug/" + logs[0]);
  EXPECT_NE(log.find("TMainForm.BtnStartClick Function="), std::string::npos);
  for (const std::string& line :
       std::vector<std::string>{"TMainForm.LosGehts ConfigFormESP.SetBounds " +
                                    BoundsToStr({esp_beside, 10, esp.width(), esp.height()}),
                                "TMainForm.LosGehts ConfigFormHRB.SetBounds " +
                                    BoundsToStr({hrb.x(), 10, hrb.width(), hrb.height()})}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(MainForm, ConfigEditorsStoredPositionsComeWhollyOntoTheScreen) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  // Stored on another screen layout: the ESP editor partly below the
  // offscreen screen, the HRB editor partly left of it, where it covers no
  // more of the main window (at the screen's right edge) than beside it.
  // (Giving way to the main window: the placement's table and the
  // window-manager test show it.)
  dir.Write(kIni,
            "Main_Left=100\nMain_Top=10\nConfigESP_Left=11\nConfigESP_Top=300\n"
            "ConfigHRB_Left=-300\nConfigHRB_Top=14\n");
  TWindow w(kCustomer, dir, true, true);
  const QRect area = w.form->screen()->availableGeometry();
  const int frame_height = w.form->frameGeometry().height() - w.form->height();
  TConfigFormESP& esp = *w.side().ConfigESP;
  TConfigFormHRB& hrb = *w.side().ConfigHRB;
  ASSERT_GT(300 + esp.height() + frame_height, area.bottom() + 1);
  // Moved in only as far as needed.
  EXPECT_EQ(esp.pos(), QPoint(11, area.bottom() + 1 - esp.height() - frame_height));
  EXPECT_EQ(hrb.pos(), QPoint(area.left(), 14));
  // So the next start finds them there.
  w.form->close();
  const std::string ini = dir.Read(kIni);
  EXPECT_NE(ini.find("ConfigHRB_Left=" + std::to_string(area.left()) + "\n"), std::string::npos)
      << ini;
  EXPECT_NE(ini.find("ConfigESP_Top=" + std::to_string(esp.y()) + "\n"), std::string::npos) << ini;
}

TEST(MainForm, AResetHalfOfTheGridDrawsNoBarBesideItsDashes) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  dir.Write(kIni, "Function=1\nSubFunction=1\n");
  TWindow w(kExpert, dir);
  // What a configuration write over USB left in the engine's rows.
  for (TUp_Step step : {st_ReadVersion, st_ReadConfig, st_WriteConfig, st_Reset}) {
    w.form->Updater().SetProgressRow(ProgressRow(upp_USB, step), {ps_Done, 8, 8});
  }
  // The USB side chosen: its half of the grid is reset.
  w.form->RbUSB->click();
  ASSERT_EQ(w.form->SubFunction(), kSubUsb);
  for (int row = 1; row <= 4; ++row) {
    SCOPED_TRACE(row);
    for (int col = 1; col <= 3; ++col) EXPECT_EQ(w.form->GridProgress->item(row, col)->text(), "-");
    EXPECT_EQ(w.form->GridProgressDrawCell(2, row).BarPixels, 0);
  }
}

TEST(MainForm, EditorsChangeTheSerialNumberThroughTheDialog) {
  TProgramDir dir;
  TRecordedDialogs dialogs;
  TWindow w(kExpert, dir, true, true);
  TConfigFormESP& esp = *w.side().ConfigESP;
  QString shown;
  UiDialogs().ShowModal = [&shown](QDialog& d) {
    auto& dialog = dynamic_cast<TFormSerialNumber&>(d);
    shown = dialog.NumberInput->text();
    dialog.NumberInput->setText("0000ABCD");
    dialog.PasswordInput->setText("12345678");
    dialog.OkBtn->click();
    return dialog.result();
  };
  // "Change" as the user presses it: enabled once a device's configuration
  // is shown.
  TQZ_FlashVariables read = ReadConfiguration();
  read.SerialNumber = 0x1234;
  esp.SetConfig(read);
  ASSERT_TRUE(esp.SetSerialBtn->isEnabledTo(&esp));
  esp.SetSerialBtn->click();
  EXPECT_EQ(shown, "00001234");
  EXPECT_EQ(esp.LabelSerialNumber->text(), "0000ABCD");
  EXPECT_EQ(esp.PasswordEdit->text(), "12345678");

  TConfigFormHRB& hrb = *w.side().ConfigHRB;
  hrb.SetConfig(read);
  ASSERT_TRUE(hrb.SetSerialBtn->isEnabledTo(&hrb));
  hrb.SetSerialBtn->click();
  EXPECT_EQ(hrb.LabelSerialNumber->text(), "0000ABCD");

  UiDialogs().ShowModal = [](QDialog&) { return int(QDialog::Rejected); };
  esp.SetSerialBtn->click();
  EXPECT_EQ(esp.LabelSerialNumber->text(), "0000ABCD");
}

}  // namespace
