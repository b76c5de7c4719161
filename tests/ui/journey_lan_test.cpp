// Journeys of a user through the main window with the real engine, against
// simulated LAN devices on 127.0.0.190-198 (the journeys run one at a time):
// every dialog is answered by the script, the long waits run with shortened
// limits, and each journey ends with nothing of its operation left behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <functional>
#include <map>
#include <memory>

#include "about_form.h"
#include "config_form_diff.h"
#include "config_form_esp.h"
#include "ip_input_form.h"
#include "journey_support.h"
#include "lan_device_sim.h"
#include "main_form.h"
#include "messages_form.h"
#include "number_forms.h"
#include "operation_state.h"
#include "sim_firmware_road.h"
#include "sim_vrx2_processor.h"
#include "ui_test_support.h"
#include "uploader.h"

namespace {

using qz_test::TSimFirmwareRoad;
using qz_test::TSimVrx2Processor;

const char kCustomer[] = "Q+Z VRX2 Uploader";
const char kExpert[] = "Q+Z VRX2 Uploader Profi";
const char kIni[] = "QZ_VRX2_FirmwareUploader.ini";
const uint32_t kPassword = 0x0000BEEF;
const std::string kResetQ("\x85Q");
const std::string kSwitch("\x85\x32", 2);

// One LAN processor with its part of the firmware road, at its own address.
struct TLanDevice {
  TLanDevice(const std::string& ip, qz_test::TSimRoadNet& net)
      : processor(std::make_shared<TSimVrx2Processor>()), sim(ip), road(processor) {
    TSimVrx2Processor::TVersion v;
    v.Serial = 0x00C0FFEE;
    v.Board = "W6";
    v.Minor = 20;
    v.IP = ip;
    processor->SetVersion(v);
    for (uint8_t n = 0; n < 16; ++n) processor->SetInteger(n, 0);
    processor->SetInteger(0, v.Serial);
    processor->SetInteger(1, kPassword);
    processor->SetString(0, "rack-1");
    processor->SetUsers({TSimVrx2Processor::FreeUser(), TSimVrx2Processor::FreeUser(),
                         TSimVrx2Processor::FreeUser(), TSimVrx2Processor::FreeUser()});
    sim.SetOpenDataConnection(true);
    road.AttachLan(sim, net);
  }
  std::shared_ptr<TSimVrx2Processor> processor;
  TLanDeviceSim sim;
  TSimFirmwareRoad road;
};

class LanJourney : public journey::TJourneyTest {
 protected:
  LanJourney() : TJourneyTest(upp_LAN) {}

  // The program of build `title` with the device at `ip` chosen over LAN.
  void Open(const char* title, uint8_t function, const std::string& ip,
            const std::string& more_ini = "") {
    ip_ = ip;
    dir_.Write(kIni, "SubFunction=1\nFunction=" + std::to_string(function) +
                         "\nIPCount=1\nIP_0=" + ip + "\nIP=" + ip + "\n" + more_ini);
    OpenProgram(title);
  }
  // The program of build `title` with whatever settings file the program
  // directory holds (none: a first start).
  void OpenProgram(const char* title) {
    CreateForm(title);
    login_ = new TFormLogin(form_.get());
    TSideWindows side;
    side.About = new TFormAbout(form_.get());
    side.IpInput = ip_input_ = new TFormIpInput(form_->LogId(), form_.get());
    side.Login = login_;
    side.ConfigESP = esp_ = new TConfigFormESP(form_.get());
    side.ConfigDiff = new TConfigFormDiff(form_.get());
    side.Messages = messages_ = new TMessagesForm(form_.get());
    form_->SetSideWindows(side);
    UiDialogs().ShowModal = [this](QDialog& d) {
      if (&d == login_) ++logins_asked_;
      return AnswerNext(script_, d);
    };
    // The road's waits, shortened: a restarting device is back within a
    // few pings, a USB wait pass takes 2 ms.
    TQZ_Uploader& u = form_->Updater();
    TQZ_Uploader::TUp_ReturnLimits limits;
    limits.PingsUntilGone = 30;
    limits.AnsweredPingPauseMs = 1;
    limits.PingsUntilBack = 60;
    limits.UsbWaitSteps = 1000;
    limits.UsbFailPauseMs = 10;
    limits.ProgramPasses = 5;
    u.SetReturnLimits(limits);
    u.SetWaitEventPassMs(2);
    u.SetClearedConfigIP("127.0.0.198");
    form_->show();
    form_->LosGehts();
  }
  void TearDown() override { CloseForm(); }
  // The next modal dialog is the address dialog, answered with `text`.
  void TypeAddress(const QString& text) {
    script_.push_back([this, text](QDialog& d) {
      EXPECT_EQ(&d, ip_input_);
      return AnswerAddressDialog(*ip_input_, text);
    });
  }
  // The next modal dialog is the editor's file dialog (saving or opening):
  // it proposes the export file's name, and the user picks `path`.
  void PickIniFile(const std::string& path, bool save) {
    script_.push_back([path, save](QDialog& d) {
      auto* dialog = dynamic_cast<QFileDialog*>(&d);
      EXPECT_NE(dialog, nullptr);
      if (!dialog) return int(QDialog::Rejected);
      EXPECT_EQ(dialog->acceptMode(), save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
      EXPECT_EQ(dialog->defaultSuffix(), "ini");
      EXPECT_EQ(
          dialog->nameFilters(),
          (QStringList{"DI_VA-Rodovove ini files (DI_VA-Rodovove*.ini)", "all ini files (*.ini)"}));
      EXPECT_TRUE(dialog->selectedFiles().value(0).endsWith("/DI_VA-Rodovove_Standard.ini"))
          << dialog->selectedFiles().join("|").toStdString();
      dialog->selectFile(QString::fromStdString(path));
      return int(QDialog::Accepted);
    });
  }
  void Choose(const QString& entry) {
    ASSERT_TRUE(ChooseEntry(*form_->ComboNet, entry)) << entry.toStdString();
  }
  QStringList NetEntries() const { return ComboEntries(*form_->ComboNet); }
  void TypePassword(const QString& password) {
    script_.push_back([this, password](QDialog& d) {
      EXPECT_EQ(&d, login_);
      return AnswerLoginDialog(*login_, password);
    });
  }
  // The configuration timer enables Start once the editor holds a change.
  bool StartFollowsTheEditor() {
    return ProcessEventsUntil([this] { return form_->BtnStart->isEnabled(); });
  }
  // No worker, no open device, no socket of the program to the device.
  void ExpectNothingLeft(const std::vector<std::string>& ips) {
    TQZ_Uploader& u = form_->Updater();
    EXPECT_FALSE(u.ThreadRunning());
    EXPECT_FALSE(u.WorkerExists(upp_USB) || u.WorkerExists(upp_LAN));
    if (TQZ_BaseDevice* d = u.GetDevice(upp_LAN)) {
      EXPECT_FALSE(d->IsConnected());
    }
    for (const std::string& ip : ips) {
      // A closed connection may take a moment to leave the kernel's table.
      EXPECT_TRUE(ProcessEventsUntil([&] { return journey::OpenSocketsTo(ip) == 0; }))
          << ip << ": " << journey::OpenSocketsTo(ip) << " sockets open";
    }
  }

  qz_test::TSimRoadNet net_;
  TFormIpInput* ip_input_ = nullptr;
  TMessagesForm* messages_ = nullptr;
  TDialogSteps script_;
  std::string ip_;
};

TEST_F(LanJourney, ConfigurationWriteWithLoginResetsAndReadsTheDeviceUnderItsNewName) {
  TLanDevice device("127.0.0.190", net_);
  Open(kCustomer, ft_config, "127.0.0.190");
  ASSERT_EQ(esp_->HostNameEdit->text(), "rack-1");
  RetypeText(esp_->HostNameEdit, "rack-2");
  ASSERT_TRUE(StartFollowsTheEditor());
  TypePassword("0000BEEF");
  // Nothing can be edited while the write runs.
  int write_ticks = 0, editable_ticks = 0;
  ASSERT_TRUE(StartAndFollow([&] {
    if (form_->Busy() != bsConfig) return;
    ++write_ticks;
    if (esp_->gbIP->isEnabled() || esp_->gbConfig->isEnabled() ||
        esp_->WriteConfigBtn->isEnabled()) {
      ++editable_ticks;
    }
  })) << AllLines();
  EXPECT_GT(write_ticks, 0);
  EXPECT_EQ(editable_ticks, 0);
  // The read after the write enables the editor again.
  EXPECT_TRUE(esp_->gbIP->isEnabled());
  EXPECT_TRUE(esp_->gbConfig->isEnabled());
  EXPECT_FALSE(esp_->Changed());
  EXPECT_EQ(logins_asked_, 1);
  // The connected-user check read the device's user table first.
  EXPECT_GE(device.processor->CountCommands(std::string("\x85"
                                                        "B\x01",
                                                        3)),
            1u);
  EXPECT_EQ(form_->LastReadAgain(), ra_NewConfig);
  // Written, restarted with the reset of a configuration write, read again.
  EXPECT_EQ(device.processor->Text(0), "rack-2");
  EXPECT_TRUE(device.road.SawCommand(kResetQ));
  EXPECT_EQ(device.road.Restarts(), 1);
  EXPECT_EQ(Row(st_WriteConfig), ps_Done);
  EXPECT_EQ(Row(st_Reset), ps_Done);
  EXPECT_EQ(esp_->HostNameEdit->text(), "rack-2");
  EXPECT_TRUE(dialogs_.errors.isEmpty()) << dialogs_.errors.join("|").toStdString();
  EXPECT_TRUE(Lines(mk_Error).isEmpty());
  // The login is held for the next operation.
  EXPECT_FALSE(form_->LoginText().empty());
  ExpectNothingLeft({"127.0.0.190"});
}

TEST_F(LanJourney, StaticAddressWriteFollowsTheDeviceToItsNewAddress) {
  TLanDevice device("127.0.0.190", net_);
  // The same processor answers on its new address after the restart.
  TLanDeviceSim moved("127.0.0.191");
  moved.SetOpenDataConnection(true);
  qz_test::AttachToLan(moved, device.processor);
  device.road.SetReturnIP("127.0.0.191");
  Open(kExpert, ft_config, "127.0.0.190", "Login_DefaultPassword=0000BEEF\n");
  esp_->RbStaticIP->click();
  RetypeText(esp_->IpAddressEdit, "127.0.0.191");
  ASSERT_TRUE(StartFollowsTheEditor());
  ASSERT_TRUE(StartAndFollow()) << AllLines();
  EXPECT_EQ(form_->LastReadAgain(), ra_NewConfig);
  EXPECT_EQ(device.road.Restarts(), 1);
  // The new address is known first, chosen, and the device read there.
  ASSERT_FALSE(form_->IPList().empty());
  EXPECT_EQ(form_->IPList()[0], "127.0.0.191");
  EXPECT_EQ(form_->ComboNet->currentText().toStdString(), "IP: 127.0.0.191");
  ASSERT_NE(form_->Updater().GetDevice(upp_LAN), nullptr);
  EXPECT_EQ(form_->Updater().GetDevice(upp_LAN)->GetIP(), "127.0.0.191");
  EXPECT_GE(moved.Count("CONNECT"), 1u);
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << AllLines();
  ExpectNothingLeft({"127.0.0.190", "127.0.0.191"});
}

// A firmware image for the LAN processor: twelve blocks and a few bytes.
std::string LanImage(size_t blocks = 12) {
  std::string image(1440 * blocks + 7, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
  return image;
}

TEST_F(LanJourney, FirmwareUpdateFromAFileInTheExpertBuild) {
  TLanDevice device("127.0.0.191", net_);
  dir_.Write("W6_1.21.bin", LanImage());
  Open(kExpert, ft_firmware, "127.0.0.191", "Login_DefaultPassword=0000BEEF\n");
  Browse("W6_1.21.bin");
  ASSERT_TRUE(form_->BtnStart->isEnabled());
  ASSERT_TRUE(StartAndFollow()) << AllLines();
  EXPECT_EQ(logins_asked_, 0);
  EXPECT_EQ(form_->LastReadAgain(), ra_Versions);
  EXPECT_TRUE(ListHolds(QString::fromStdString("Update LAN: " + dir_.Path() + "W6_1.21.bin")));
  EXPECT_TRUE(device.road.SawCommand(kSwitch));
  EXPECT_EQ(Row(st_TransmitCode), ps_Done);
  EXPECT_EQ(Row(st_Program), ps_Done);
  EXPECT_GT(EndRow(st_TransmitCode).Max, 0);
  EXPECT_EQ(EndRow(st_TransmitCode).Position, EndRow(st_TransmitCode).Max);
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << Lines(mk_Error).join("|").toStdString();
  // The version was read again after the device's return.
  EXPECT_NE(form_->LblNetFirmwareVersion->text(), "-");
  ExpectNothingLeft({"127.0.0.191"});
}

TEST_F(LanJourney, CancelDuringTheTransfer) {
  TLanDevice device("127.0.0.192", net_);
  // Long enough for the user to see it run.
  dir_.Write("W6_1.21.bin", LanImage(400));
  Open(kExpert, ft_firmware, "127.0.0.192", "Login_DefaultPassword=0000BEEF\n");
  Browse("W6_1.21.bin");
  bool cancelled = false;
  ASSERT_TRUE(StartAndFollow([&] {
    const TUp_Progress& code = form_->Progress()[ProgressRow(upp_LAN, st_TransmitCode)];
    if (!cancelled && code.State == ps_Running && code.Position > 0) {
      form_->BtnCancel->click();
      cancelled = true;
    }
  }));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(ListHolds("LAN: Canceled by user"));
  EXPECT_EQ(Row(st_TransmitCode), ps_Failed);
  EXPECT_LT(EndRow(st_TransmitCode).Position, EndRow(st_TransmitCode).Max);
  // Nothing is programmed; the device is reset and found again.
  EXPECT_FALSE(device.road.SawCommand(kSwitch));
  EXPECT_EQ(device.road.Restarts(), 1);
  ExpectNothingLeft({"127.0.0.192"});
}

TEST_F(LanJourney, CancelDuringTheProgrammingWaitIsRefused) {
  TLanDevice device("127.0.0.196", net_);
  // The device never reports its programming result: the wait runs out.
  device.road.SetProgramming(TSimFirmwareRoad::TProgramming::Silent);
  dir_.Write("W6_1.21.bin", LanImage());
  Open(kExpert, ft_firmware, "127.0.0.196", "Login_DefaultPassword=0000BEEF\n");
  TQZ_Uploader::TUp_ReturnLimits limits;
  limits.PingsUntilGone = 30;
  limits.AnsweredPingPauseMs = 1;
  limits.PingsUntilBack = 60;
  limits.ProgramPasses = 2;
  form_->Updater().SetReturnLimits(limits);
  Browse("W6_1.21.bin");
  bool cancelled = false;
  ASSERT_TRUE(StartAndFollow([&] {
    if (!cancelled && form_->Progress()[ProgressRow(upp_LAN, st_Program)].State == ps_Running) {
      form_->BtnCancel->click();
      cancelled = true;
    }
  }));
  ASSERT_TRUE(cancelled);
  // The device programs its flash: the wait is not cut short.
  EXPECT_TRUE(ListHolds("Running operation cannot be interrupted"));
  EXPECT_EQ(Lines(mk_Note), QStringList{"Running operation cannot be interrupted"});
  EXPECT_EQ(EndRow(st_Program).Position, EndRow(st_Program).Max);
  EXPECT_EQ(Row(st_TransmitCode), ps_Done);
  EXPECT_NE(Row(st_Program), ps_Done);
  EXPECT_FALSE(device.road.SawCommand(kSwitch));
  EXPECT_EQ(device.road.Restarts(), 1);
  ExpectNothingLeft({"127.0.0.196"});
}

TEST_F(LanJourney, FactorySwitchInTheExpertBuild) {
  TLanDevice device("127.0.0.197", net_);
  Open(kExpert, ft_factory, "127.0.0.197", "Login_DefaultPassword=0000BEEF\n");
  ASSERT_TRUE(form_->BtnStart->isEnabled());
  ASSERT_TRUE(StartAndFollow()) << AllLines();
  EXPECT_EQ(form_->LastReadAgain(), ra_Versions);
  EXPECT_TRUE(ListHolds("LAN: Switch back to factory partition..."));
  EXPECT_EQ(device.road.Restarts(), 1);
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << Lines(mk_Error).join("|").toStdString();
  ExpectNothingLeft({"127.0.0.197"});
}

TEST_F(LanJourney, ClosingDuringAnOperationWaitsForItsEnd) {
  TLanDevice device("127.0.0.198", net_);
  device.road.SetProgramming(TSimFirmwareRoad::TProgramming::Silent);
  dir_.Write("W6_1.21.bin", LanImage());
  Open(kExpert, ft_firmware, "127.0.0.198", "Login_DefaultPassword=0000BEEF\n");
  Browse("W6_1.21.bin");
  form_->BtnStart->click();
  ASSERT_EQ(form_->Busy(), bsFirmware);
  ASSERT_TRUE(ProcessEventsUntil([&] { return device.sim.Count("BLK") >= 1; }));
  form_->close();
  // Asked, cancelled, and closed once the operation has ended.
  EXPECT_EQ(dialogs_.questions.size(), 1);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !form_->isVisible(); }));
  EXPECT_FALSE(device.road.SawCommand(kSwitch));
  ExpectNothingLeft({"127.0.0.198"});
}

TEST_F(LanJourney, UnchangedConfigurationStartsNothing) {
  TLanDevice device("127.0.0.193", net_);
  Open(kCustomer, ft_config, "127.0.0.193");
  const size_t connects = device.sim.Count("CONNECT");
  // Nothing changed: neither Start nor the editor's Write can be pressed.
  ProcessEventsUntil([] { return false; }, 250);
  EXPECT_FALSE(form_->BtnStart->isEnabled());
  EXPECT_FALSE(esp_->WriteConfigBtn->isEnabled());
  // A name typed and typed back is a change that changes nothing.
  RetypeText(esp_->HostNameEdit, "rack-1");
  ASSERT_TRUE(StartFollowsTheEditor());
  form_->BtnStart->click();
  EXPECT_TRUE(ListHolds("Firmware configuration already set; remain unchanged"));
  EXPECT_EQ(logins_asked_, 0);
  EXPECT_EQ(device.sim.Count("CONNECT"), connects);
  EXPECT_EQ(form_->Busy(), bsIdle);
  // The editor holds no change any more: Start follows it.
  EXPECT_FALSE(esp_->Changed());
  EXPECT_TRUE(ProcessEventsUntil([this] { return !form_->BtnStart->isEnabled(); }));
  ExpectNothingLeft({"127.0.0.193"});
}

TEST_F(LanJourney, AnUnreachableDeviceLeavesNothingToWrite) {
  // Nothing answers at the address: the read fails and empties the editor.
  Open(kCustomer, ft_config, "127.0.0.199");
  EXPECT_EQ(esp_->HostNameEdit->text(), "");
  EXPECT_FALSE(esp_->gbIP->isEnabled());
  ProcessEventsUntil([] { return false; }, 250);
  EXPECT_FALSE(form_->BtnStart->isEnabled());
  EXPECT_FALSE(esp_->WriteConfigBtn->isEnabled());
  EXPECT_FALSE(ListHolds("Missing input IP address")) << AllLines();
}

TEST_F(LanJourney, OtherUsersPresentAndTheQuestionAnsweredNo) {
  TLanDevice device("127.0.0.194", net_);
  device.processor->SetUsers({TSimVrx2Processor::NetUser("10.1.2.3"), TSimVrx2Processor::FreeUser(),
                              TSimVrx2Processor::FreeUser(), TSimVrx2Processor::FreeUser()});
  Open(kCustomer, ft_config, "127.0.0.194");
  RetypeText(esp_->HostNameEdit, "rack-9");
  ASSERT_TRUE(StartFollowsTheEditor());
  TypePassword("0000BEEF");
  dialogs_.answer = false;
  form_->BtnStart->click();
  ASSERT_EQ(dialogs_.questions.size(), 1);
  EXPECT_TRUE(dialogs_.questions[0].contains("10.1.2.3")) << dialogs_.questions[0].toStdString();
  EXPECT_EQ(form_->Busy(), bsIdle);
  EXPECT_EQ(device.processor->Text(0), "rack-1");
  EXPECT_FALSE(device.road.SawCommand(kResetQ));
  ExpectNothingLeft({"127.0.0.194"});
}

TEST_F(LanJourney, WrongPasswordFailsTheWriteAndIsAskedAgain) {
  TLanDevice device("127.0.0.195", net_);
  Open(kCustomer, ft_config, "127.0.0.195");
  RetypeText(esp_->HostNameEdit, "rack-7");
  ASSERT_TRUE(StartFollowsTheEditor());
  TypePassword("0000DEAD");
  form_->BtnStart->click();
  ASSERT_TRUE(ProcessEventsUntil(
      [this] { return form_->Busy() == bsIdle && !form_->ProgressTimer->isActive(); }));
  EXPECT_EQ(device.processor->Text(0), "rack-1");
  // The write's reset still follows: the refused open left the device
  // closed, so the reset opens it anew, and the device refuses that login too.
  EXPECT_EQ(Lines(mk_Error),
            (QStringList{"Login failed: invalid password", "Reset LAN failed: Open error"}));
  EXPECT_FALSE(device.road.SawCommand(kResetQ));
  // The refused login is not held: the next Start asks again.
  EXPECT_TRUE(form_->LoginText().empty());
  ExpectNothingLeft({"127.0.0.195"});
}

TEST_F(LanJourney, FirstStartWithoutSettingsAddsADeviceAndTheSettingsAreWrittenAtClose) {
  TLanDevice device("127.0.0.193", net_);
  OpenProgram(kCustomer);
  // The customer build's defaults: firmware over both, nothing known yet.
  EXPECT_TRUE(form_->RbFirmware->isChecked());
  EXPECT_TRUE(form_->RbBoth->isChecked());
  EXPECT_FALSE(form_->PnlSub->isEnabled());
  EXPECT_EQ(NetEntries(), QStringList{"new"});
  EXPECT_EQ(form_->ComboNet->currentIndex(), -1);
  EXPECT_EQ(form_->ComboUsb->count(), 0);
  EXPECT_EQ(form_->LblSerialNumber->text(), "-");
  EXPECT_FALSE(form_->BtnStart->isEnabled());
  EXPECT_EQ(dir_.Read(kIni), "");  // created empty; written only at close
  // The configuration over LAN (no USB device is listed), the device by its address.
  form_->RbConfig->click();
  EXPECT_TRUE(form_->RbLAN->isChecked());
  TypeAddress("127.0.0.193");
  Choose("new");
  EXPECT_EQ(NetEntries(), (QStringList{"new", "IP: 127.0.0.193"}));
  EXPECT_EQ(form_->LblSerialNumber->text(), "00C0FFEE");
  EXPECT_EQ(form_->LblIP->text(), "127.0.0.193");
  EXPECT_EQ(esp_->HostNameEdit->text(), "rack-1");
  EXPECT_TRUE(esp_->isVisible());
  EXPECT_EQ(form_->Busy(), bsIdle);
  const QPoint main = form_->pos(), editor = esp_->pos(), messages = messages_->pos();

  form_->cmdExit->trigger();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !form_->isVisible(); }));
  EXPECT_FALSE(esp_->isVisible());
  // Every key read at start with its default, what the user did, and the
  // store's version last.
  auto n = [](int v) { return std::to_string(v); };
  const std::string expected =
      "Debug_Log=False\nDebug_Stream=False\nDebug_ErrorOnly=True\n"
      "HostCount=0\nHost=\nIPCount=1\nIP=127.0.0.193\n"
      "Main_Left=" +
      n(main.x()) + "\nMain_Top=" + n(main.y()) + "\nConfigESP_Left=" + n(editor.x()) +
      "\nConfigESP_Top=" + n(editor.y()) + "\nMessages_Left=" + n(messages.x()) +
      "\nMessages_Top=" + n(messages.y()) +
      "\nFunction=1\nSubFunction=1\nFileCount=0\nIP_0=127.0.0.193\n"
      "INI_Version=0\n";
  EXPECT_EQ(dir_.Read(kIni), expected);
  EXPECT_TRUE(dialogs_.errors.isEmpty()) << dialogs_.errors.join("|").toStdString();
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << AllLines();
  ExpectNothingLeft({"127.0.0.193"});
}

TEST_F(LanJourney, NewDeviceIsAskedForAndReadAsItsTablesHoldIt) {
  TLanDevice device("127.0.0.192", net_);
  TSimVrx2Processor& p = *device.processor;
  p.SetInteger(2, 0x0302010A);  // 10.1.2.3, first octet in the lowest byte
  p.SetInteger(3, 0x00FFFFFF);  // 255.255.255.0
  p.SetInteger(4, 0xFE02010A);  // 10.1.2.254
  p.SetInteger(5, 0x0001000B);
  p.SetInteger(6, 0x00000456);
  p.SetInteger(7, 0x80000123);  // extended identifier
  p.SetInteger(8, 0x12345678);
  p.SetInteger(9, 96);
  p.SetInteger(10, 0x000A80FA);  // interval 10, user dependent, offset 250
  p.SetString(1, "lot-7");
  dir_.Write(kIni, "Function=1\nSubFunction=1\n");
  OpenProgram(kExpert);
  EXPECT_EQ(NetEntries(), QStringList{"new"});
  EXPECT_EQ(form_->Updater().GetDevice(upp_LAN), nullptr);
  TypeAddress("127.0.0.192");
  Choose("new");
  EXPECT_TRUE(script_.empty());
  EXPECT_EQ(NetEntries(), (QStringList{"new", "IP: 127.0.0.192"}));
  EXPECT_EQ(form_->ComboNet->currentText(), "IP: 127.0.0.192");
  ASSERT_NE(form_->Updater().GetDevice(upp_LAN), nullptr);
  EXPECT_EQ(form_->Updater().GetDevice(upp_LAN)->GetIP(), "127.0.0.192");
  // The progress grid's LAN column is headed by the chosen entry.
  ASSERT_NE(form_->GridProgress->item(0, 5), nullptr);
  EXPECT_EQ(form_->GridProgress->item(0, 5)->text(), "IP: 127.0.0.192");
  // The version report: the variant, serial, user, board, version, date and FPGA version.
  EXPECT_TRUE(
      ListHolds("LAN: Firmware version: VRX / # 00C0FFEE User 1 / W6-1.20 240115 / HW: "
                "240101.01 / IP: 127.0.0.192"))
      << AllLines();
  EXPECT_EQ(form_->LblNetSerialNumber->text(), "00C0FFEE");
  EXPECT_EQ(form_->LblNetHW->text(), "VRX");
  EXPECT_EQ(form_->LblNetFirmwareVersion->text(), "W6-1.20 240115");
  EXPECT_EQ(form_->LblNetFPGA->text(), "240101.01");
  EXPECT_EQ(form_->LblUsbSerialNumber->text(), "-");
  // The configuration the editor shows is the device's NVS table.
  TConfigFormESP& e = *esp_;
  EXPECT_TRUE(e.isVisible());
  EXPECT_EQ(e.LabelSerialNumber->text(), "00C0FFEE");
  EXPECT_EQ(e.HostNameEdit->text(), "rack-1");
  EXPECT_EQ(e.IpAddressEdit->text(), "10.1.2.3");
  EXPECT_EQ(e.SubnetmaskEdit->text(), "255.255.255.0");
  EXPECT_EQ(e.GatewayEdit->text(), "10.1.2.254");
  EXPECT_TRUE(e.RbDynamicIP->isChecked());
  EXPECT_EQ(e.CANRxIDEdit->text(), "00000123");
  EXPECT_TRUE(e.cbCANRxExtended->isChecked());
  EXPECT_EQ(e.CANTxIDEdit->text(), "00000456");
  EXPECT_FALSE(e.cbCANTxExtended->isChecked());
  EXPECT_EQ(e.HardFeature32Edit->text(), "0001000B");
  for (int bit = 0; bit < 8; ++bit) {
    EXPECT_EQ(e.HardBoxes[bit]->isChecked(), ((0x0B >> bit) & 1) != 0) << bit;
  }
  EXPECT_EQ(e.ComboRefClock->currentIndex(), 1);
  EXPECT_EQ(e.CustomerEdit->text(), "12345678");
  EXPECT_EQ(e.NVSInt9Edit->text(), "00000060");
  EXPECT_EQ(e.BaudRateEdit->text(), "9600");
  // The free text as stored, zero bytes and all.
  EXPECT_EQ(e.NVSString1Edit->text().toStdString(), "lot-7" + std::string(35, '\0'));
  EXPECT_EQ(e.comboPPIInterval->currentIndex(), 10);
  EXPECT_TRUE(e.CbPPIuser->isChecked());
  EXPECT_EQ(e.PPIoffsetEdit->text(), "250");
  EXPECT_FALSE(e.Changed());
  // Read, closed again, and nothing to write yet.
  EXPECT_EQ(form_->Busy(), bsIdle);
  EXPECT_FALSE(form_->BtnStart->isEnabled());
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << AllLines();
  EXPECT_TRUE(dialogs_.errors.isEmpty()) << dialogs_.errors.join("|").toStdString();
  ExpectNothingLeft({"127.0.0.192"});
}

// The values of one device's table that the export carries, as that
// device stores them.
struct TExported {
  std::map<uint8_t, uint32_t> integers;
  std::string nick, reserved;
};

void Store(TSimVrx2Processor& p, const TExported& t) {
  for (const auto& [n, v] : t.integers) p.SetInteger(n, v);
  p.SetString(0, t.nick);
  p.SetString(1, t.reserved);
}

TEST_F(LanJourney, ExportedConfigurationIsImportedAndWrittenToAnotherDevice) {
  TLanDevice a("127.0.0.190", net_), b("127.0.0.191", net_);
  const TExported from_a{{{2, 0x0302010A},    // 10.1.2.3
                          {3, 0x00FFFFFF},    // 255.255.255.0
                          {4, 0xFE02010A},    // 10.1.2.254
                          {5, 0x0001000B},    // serial feature, reference clock 1
                          {6, 0x00000456},    // CAN transmit
                          {7, 0x80000123},    // CAN receive, extended
                          {8, 0x12345678},    // customer
                          {9, 96},            // 9600 baud
                          {10, 0x000A80FA}},  // PPI: interval 10, user dependent, 250 ms
                         "rack-a",
                         "lot-7"};
  Store(*a.processor, from_a);
  for (uint8_t n = 11; n < 16; ++n) a.processor->SetInteger(n, 0xA0 + n);
  // B: its own serial, password and values; the items the export leaves out
  // stay B's.
  TSimVrx2Processor::TVersion v = b.processor->Version();
  v.Serial = 0x00B0B0B0;
  b.processor->SetVersion(v);
  b.processor->SetInteger(0, 0x00B0B0B0);
  b.processor->SetInteger(1, 0x0000CAFE);
  Store(*b.processor, TExported{{{2, 0x0700A8C0},
                                 {3, 0x0000FFFF},
                                 {4, 0x0100A8C0},
                                 {5, 0x00000008},
                                 {6, 0x200},
                                 {7, 0x100},
                                 {8, 0},
                                 {9, 1152},
                                 {10, 0x00090000}},
                                "rack-b",
                                "old"});
  for (uint8_t n = 11; n < 16; ++n) b.processor->SetInteger(n, 0xB0 + n);
  // No default password: the login is asked for.
  dir_.Write(kIni,
             "Function=1\nSubFunction=1\nIPCount=2\nIP_0=127.0.0.190\nIP_1=127.0.0.191\n"
             "IP=127.0.0.190\n");
  OpenProgram(kExpert);
  ASSERT_EQ(esp_->HostNameEdit->text(), "rack-a");
  ASSERT_TRUE(esp_->WriteIniBtn->isVisible());

  // Export A.
  const std::string file = dir_.Path() + "DI_VA-Rodovove_A.ini";
  PickIniFile(file, true);
  esp_->WriteIniBtn->click();
  EXPECT_TRUE(script_.empty());
  EXPECT_EQ(dir_.Read("DI_VA-Rodovove_A.ini"),
            "AutoSaveSettings=False\nIpAddress=10.1.2.3\nSubnetmask=255.255.255.0\n"
            "Gateway=10.1.2.254\nCANrx=2147483939\nCANtx=1110\nNickName=rack-a\n"
            "HardFeature=11\nHardFeature32=65547\nCustomer=305419896\nReserved=96\n"
            "ReservedString=lot-7" +
                std::string(35, '\0') + "\nPPI=688378\nINI_Version=0\n");
  EXPECT_FALSE(esp_->Changed());

  // B read, the file imported: A's values, every one marked changed, B's serial.
  Choose("IP: 127.0.0.191");
  ASSERT_EQ(esp_->HostNameEdit->text(), "rack-b");
  ASSERT_EQ(esp_->LabelSerialNumber->text(), "00B0B0B0");
  PickIniFile(file, false);
  esp_->ReadIniBtn->click();
  EXPECT_TRUE(script_.empty());
  EXPECT_TRUE(esp_->Changed());
  EXPECT_EQ(esp_->LabelSerialNumber->text(), "00B0B0B0");
  for (QLineEdit* edit :
       {esp_->HostNameEdit, esp_->IpAddressEdit, esp_->SubnetmaskEdit, esp_->GatewayEdit,
        esp_->CANRxIDEdit, esp_->CANTxIDEdit, esp_->HardFeature32Edit, esp_->CustomerEdit,
        esp_->NVSInt9Edit, esp_->NVSString1Edit, esp_->PPIoffsetEdit}) {
    EXPECT_TRUE(TConfigFormESP::IsMarked(edit)) << edit->objectName().toStdString();
  }
  EXPECT_EQ(esp_->IpAddressEdit->text(), "10.1.2.3");
  EXPECT_EQ(esp_->CANRxIDEdit->text(), "00000123");
  EXPECT_TRUE(esp_->cbCANRxExtended->isChecked());
  EXPECT_EQ(esp_->CustomerEdit->text(), "12345678");
  EXPECT_EQ(esp_->BaudRateEdit->text(), "9600");
  EXPECT_EQ(esp_->PPIoffsetEdit->text(), "250");

  // Written to B with its own password: login, reset, read again.
  ASSERT_TRUE(StartFollowsTheEditor());
  TypePassword("0000CAFE");
  ASSERT_TRUE(StartAndFollow()) << AllLines();
  EXPECT_EQ(logins_asked_, 1);
  EXPECT_EQ(form_->LastReadAgain(), ra_NewConfig);
  EXPECT_EQ(Row(st_WriteConfig), ps_Done);
  EXPECT_EQ(Row(st_Reset), ps_Done);
  EXPECT_EQ(b.road.Restarts(), 1);
  EXPECT_TRUE(b.road.SawCommand(kResetQ));
  for (const auto& [n, value] : from_a.integers) {
    EXPECT_EQ(b.processor->Integer(n), value) << "integer " << int(n);
  }
  EXPECT_EQ(b.processor->Text(0), "rack-a");
  EXPECT_EQ(b.processor->StringBytes(1), a.processor->StringBytes(1));
  // Exactly the exported items were sent: neither serial number nor password.
  std::vector<std::string> written;
  for (const std::string& cmd : b.processor->NVSCommands()) {
    written.push_back(cmd.substr(2, 1) + std::to_string(uint8_t(cmd.size() > 3 ? cmd[3] : 0)));
  }
  EXPECT_EQ(written, (std::vector<std::string>{"i2", "i3", "i4", "i5", "i6", "i7", "s0", "i8", "s1",
                                               "i9", "i10"}));
  EXPECT_EQ(b.processor->Integer(0), 0x00B0B0B0u);
  EXPECT_EQ(b.processor->Integer(1), 0x0000CAFEu);
  for (uint8_t n = 11; n < 16; ++n) EXPECT_EQ(b.processor->Integer(n), 0xB0u + n) << int(n);
  // A was only read.
  EXPECT_TRUE(a.processor->NVSCommands().empty());
  EXPECT_EQ(a.road.Restarts(), 0);
  // B read again under its address, showing what it now holds.
  EXPECT_EQ(form_->ComboNet->currentText(), "IP: 127.0.0.191");
  EXPECT_EQ(esp_->HostNameEdit->text(), "rack-a");
  EXPECT_EQ(esp_->LabelSerialNumber->text(), "00B0B0B0");
  EXPECT_FALSE(esp_->Changed());
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << AllLines();
  EXPECT_TRUE(dialogs_.errors.isEmpty()) << dialogs_.errors.join("|").toStdString();
  ExpectNothingLeft({"127.0.0.190", "127.0.0.191"});
}

}  // namespace
