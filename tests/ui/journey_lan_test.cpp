// Journeys of a user through the main window with the real engine, against
// simulated LAN devices on 127.0.0.190-198 (the journeys run one at a time):
// every dialog is answered by the script, the long waits run with shortened
// limits, and each journey ends with nothing of its operation left behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <deque>
#include <functional>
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

class LanJourney : public testing::Test {
 protected:
  // The program of build `title` with the device at `ip` chosen over LAN.
  void Open(const char* title, uint8_t function, const std::string& ip,
            const std::string& more_ini = "") {
    ip_ = ip;
    dir_.Write(kIni, "SubFunction=1\nFunction=" + std::to_string(function) +
                         "\nIPCount=1\nIP_0=" + ip + "\nIP=" + ip + "\n" + more_ini);
    TMainFormSetup setup;
    setup.Title = title;
    setup.ExeDir = dir_.Path();
    form_ = std::make_unique<TMainForm>(setup);
    login_ = new TFormLogin(form_.get());
    TSideWindows side;
    side.Messages = new TMessagesForm(form_.get());
    side.About = new TFormAbout(form_.get());
    side.IpInput = new TFormIpInput(form_->LogId(), form_.get());
    side.Login = login_;
    side.ConfigESP = esp_ = new TConfigFormESP(form_.get());
    side.ConfigDiff = new TConfigFormDiff(form_.get());
    form_->SetSideWindows(side);
    UiDialogs().ShowModal = [this](QDialog& d) {
      if (&d == login_) ++logins_asked_;
      if (script_.empty()) return int(QDialog::Rejected);
      const auto step = script_.front();
      script_.pop_front();
      return step(d);
    };
    // The road's waits, shortened: a restarting device is back within a
    // few pings, a USB wait pass takes 2 ms.
    TQZ_Uploader& u = form_->Updater();
    TQZ_Uploader::TUp_ReturnLimits limits;
    limits.PingsUntilGone = 30;
    limits.AnsweredPingPauseMs = 1;
    limits.PingsUntilBack = 10;
    limits.UsbWaitSteps = 1000;
    limits.UsbFailPauseMs = 10;
    limits.ProgramPasses = 5;
    u.SetReturnLimits(limits);
    u.SetWaitEventPassMs(2);
    u.SetClearedConfigIP("127.0.0.198");
    form_->show();
    form_->LosGehts();
  }
  void TearDown() override {
    if (form_) {
      form_->BtnCancelClick();
      ProcessEventsUntil([this] { return !form_->Updater().ThreadRunning(); });
    }
    form_.reset();
  }
  void TypePassword(const QString& password) {
    script_.push_back([this, password](QDialog& d) {
      EXPECT_EQ(&d, login_);
      login_->setResult(0);
      login_->NumberInput->setText(password);
      login_->okBtn->click();
      return login_->result();
    });
  }
  // Start, then the window until the operation and its re-read have ended.
  bool StartAndFollow(const std::function<void()>& meanwhile = {}) {
    form_->BtnStart->click();
    if (!IsOperationState(form_->Busy())) return false;
    return ProcessEventsUntil([&] {
      if (meanwhile) meanwhile();
      KeepEndRows();
      return form_->Busy() == bsIdle && !form_->ProgressTimer->isActive();
    });
  }
  QStringList Lines(uint8_t kind) const { return journey::LinesOfKind(*form_->ListBox, kind); }
  // The message list, for the failure output.
  std::string AllLines() const { return journey::AllLines(*form_->ListBox); }
  bool ListHolds(const QString& text) const { return journey::ListHolds(*form_->ListBox, text); }
  void KeepEndRows() {
    if (form_->LastRun() && IsOperationState(form_->Busy())) end_rows_ = form_->Progress();
  }
  TUp_ProgressState Row(TUp_Step step) const { return end_rows_[ProgressRow(upp_LAN, step)].State; }
  const TUp_Progress& EndRow(TUp_Step step) const { return end_rows_[ProgressRow(upp_LAN, step)]; }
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
      EXPECT_TRUE(ProcessEventsUntil([&] { return journey::OpenSocketsTo(ip) == 0; }, 5000))
          << ip << ": " << journey::OpenSocketsTo(ip) << " sockets open";
    }
  }

  qz_test::TSimRoadNet net_;
  TProgramDir dir_;
  TRecordedDialogs dialogs_;
  std::unique_ptr<TMainForm> form_;
  TUp_ProgressRows end_rows_{};
  TFormLogin* login_ = nullptr;
  TConfigFormESP* esp_ = nullptr;
  std::deque<std::function<int(QDialog&)>> script_;
  int logins_asked_ = 0;
  std::string ip_;
};

TEST_F(LanJourney, ConfigurationWriteWithLoginResetsAndReadsTheDeviceUnderItsNewName) {
  TLanDevice device("127.0.0.190", net_);
  Open(kCustomer, ft_config, "127.0.0.190");
  ASSERT_EQ(esp_->HostNameEdit->text(), "rack-1");
  esp_->HostNameEdit->setText("rack-2");
  form_->ConfigTimerTimer();
  ASSERT_TRUE(form_->BtnStart->isEnabled());
  TypePassword("0000BEEF");
  ASSERT_TRUE(StartAndFollow()) << AllLines();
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
  esp_->IpAddressEdit->setText("127.0.0.191");
  form_->ConfigTimerTimer();
  ASSERT_TRUE(form_->BtnStart->isEnabled());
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
  dialogs_.open_answer = QString::fromStdString(dir_.Path() + "W6_1.21.bin");
  form_->BtnBrowse->click();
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
  dialogs_.open_answer = QString::fromStdString(dir_.Path() + "W6_1.21.bin");
  form_->BtnBrowse->click();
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
  limits.PingsUntilBack = 10;
  limits.ProgramPasses = 2;
  form_->Updater().SetReturnLimits(limits);
  dialogs_.open_answer = QString::fromStdString(dir_.Path() + "W6_1.21.bin");
  form_->BtnBrowse->click();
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
  dialogs_.open_answer = QString::fromStdString(dir_.Path() + "W6_1.21.bin");
  form_->BtnBrowse->click();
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
  form_->BtnStartClick();
  EXPECT_TRUE(ListHolds("Firmware configuration already set; remain unchanged"));
  EXPECT_EQ(logins_asked_, 0);
  EXPECT_EQ(device.sim.Count("CONNECT"), connects);
  EXPECT_EQ(form_->Busy(), bsIdle);
  ExpectNothingLeft({"127.0.0.193"});
}

TEST_F(LanJourney, OtherUsersPresentAndTheQuestionAnsweredNo) {
  TLanDevice device("127.0.0.194", net_);
  device.processor->SetUsers({TSimVrx2Processor::NetUser("10.1.2.3"), TSimVrx2Processor::FreeUser(),
                              TSimVrx2Processor::FreeUser(), TSimVrx2Processor::FreeUser()});
  Open(kCustomer, ft_config, "127.0.0.194");
  esp_->HostNameEdit->setText("rack-9");
  form_->ConfigTimerTimer();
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
  esp_->HostNameEdit->setText("rack-7");
  form_->ConfigTimerTimer();
  TypePassword("0000DEAD");
  form_->BtnStart->click();
  ASSERT_TRUE(ProcessEventsUntil(
      [this] { return form_->Busy() == bsIdle && !form_->ProgressTimer->isActive(); }));
  EXPECT_EQ(device.processor->Text(0), "rack-1");
  EXPECT_EQ(Lines(mk_Error), QStringList{"Login failed: invalid password"});
  // The refused login is not held: the next Start asks again.
  EXPECT_TRUE(form_->LoginText().empty());
  ExpectNothingLeft({"127.0.0.195"});
}

}  // namespace
