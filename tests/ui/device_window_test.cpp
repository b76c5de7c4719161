// The main window's device lists, selection, login check and device reads
// through the real engine, against simulated LAN devices on 127.0.0.180-189
// and 127.0.5.1-9
// (ping and nslookup are stand-ins; host names resolve to 127.0.1.N).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "about_form.h"
#include "config_form_diff.h"
#include "config_form_esp.h"
#include "display_input.h"
#include "ip_input_form.h"
#include "lan_device_sim.h"
#include "login_token_decoder.h"
#include "main_form.h"
#include "messages_form.h"
#include "number_forms.h"
#include "operation_state.h"
#include "qt_uploader_window.h"
#include "sim_firmware_road.h"
#include "sim_vrx2_processor.h"
#include "ui_test_support.h"
#include "uploader.h"
#include "wait_hook_steps.h"

namespace {

// Calls `on_hide` when the watched window is hidden.
class THideWatch : public QObject {
 public:
  explicit THideWatch(std::function<void()> on_hide) : on_hide_(std::move(on_hide)) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Hide) on_hide_();
    return false;
  }

 private:
  std::function<void()> on_hide_;
};

const char kCustomer[] = "Q+Z VRX2 Uploader";
const char kExpert[] = "Q+Z VRX2 Uploader Profi";
const char kIni[] = "QZ_VRX2_FirmwareUploader.ini";

// Records the starts; the operation "runs" until the test ends it.
class TRecordingStarter : public IOperationStarter {
 public:
  int32_t CheckConnectedUser() override { return 0; }
  TUp_Result Start(const TOperationRequest& r) override {
    requests.push_back(r);
    if (on_start) on_start();
    return result;
  }
  std::vector<TOperationRequest> requests;
  TUp_Result result = up_InvalidParameter;
  std::function<void()> on_start;  // what the operation leaves in the engine
};

// One simulated LAN processor on its own address.
struct TLanDevice {
  explicit TLanDevice(const std::string& ip, int minor = 14)
      : sim(ip), processor(std::make_shared<qz_test::TSimVrx2Processor>()) {
    qz_test::TSimVrx2Processor::TVersion v;
    v.Serial = 0x00C0FFEE;
    v.Board = "W6";
    v.Minor = minor;
    v.IP = ip;
    processor->SetVersion(v);
    qz_test::AttachToLan(sim, processor);
    sim.SetOpenDataConnection(true);
  }
  TLanDeviceSim sim;
  std::shared_ptr<qz_test::TSimVrx2Processor> processor;
};

// A LAN processor of firmware 1.30 with its USB partner (serial number
// 00C0FFEE, the nick name given); the two hold different IP addresses.
struct TLanDeviceWithPartner {
  TLanDeviceWithPartner(const std::string& ip, const std::string& nick) : lan(ip, 30) {
    usb.SetFirmware(1, 30);
    lan.processor->SetPartner(&usb);
    for (qz_test::TSimVrx2Processor* p : {lan.processor.get(), &usb}) {
      for (uint8_t n = 0; n < 16; ++n) p->SetInteger(n, 0);
      p->SetInteger(0, 0x00C0FFEE);
      p->SetString(0, nick);
    }
    lan.processor->SetInteger(2, 0x0A000005);
    usb.SetInteger(2, 0x0A000006);
  }
  TLanDevice lan;
  qz_test::TSimVrx2Processor usb;
};

// A device of another family at the address: its data are CDC blocks of a
// Coldfire processor, sent while its data connection stands.
struct TOtherFamilyDevice {
  explicit TOtherFamilyDevice(const std::string& ip) : sim(ip) {
    sim.SetProcessor(TLanDeviceSim::TProcessor::Coldfire);
    sim.SetOpenDataConnection(true);
    sender = std::thread([this] {
      while (!stop) {
        if (sim.DataConnected()) sim.SendData(sim.MakeBlock(std::string("\x01\x02", 2)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~TOtherFamilyDevice() {
    stop = true;
    sender.join();
  }
  TLanDeviceSim sim;
  std::atomic<bool> stop{false};
  std::thread sender;
};

class DeviceWindow : public testing::Test {
 protected:
  void Open(const char* title, const std::string& ini = "") {
    if (!ini.empty()) dir_.Write(kIni, ini);
    TMainFormSetup setup;
    setup.Title = title;
    setup.ExeDir = dir_.Path();
    setup.LanTimeouts = TestLanTimeouts();
    form_ = std::make_unique<TMainForm>(setup);
    ip_input_ = new TFormIpInput(form_->LogId(), form_.get());
    login_ = new TFormLogin(form_.get());
    TSideWindows side;
    side.Messages = new TMessagesForm(form_.get());
    side.About = new TFormAbout(form_.get());
    side.IpInput = ip_input_;
    side.Login = login_;
    side.ConfigESP = esp_ = new TConfigFormESP(form_.get());
    side.ConfigDiff = diff_ = new TConfigFormDiff(form_.get());
    form_->SetSideWindows(side);
    UiDialogs().ShowModal = [this](QDialog& d) {
      if (&d == login_) ++logins_asked_;
      return AnswerNext(script_, d);
    };
    form_->show();
    form_->LosGehts();
    auto starter = std::make_unique<TRecordingStarter>();
    starter_ = starter.get();
    form_->SetOperationStarter(std::move(starter));
  }
  void TearDown() override { form_.reset(); }

  // The next modal dialog is the address dialog, answered with `text`.
  void TypeAddress(const QString& text) {
    script_.push_back([this, text](QDialog& d) {
      EXPECT_EQ(&d, ip_input_);
      return AnswerAddressDialog(*ip_input_, text);
    });
  }
  // The next modal dialog is the login dialog, answered with `password`.
  void TypePassword(const QString& password) {
    script_.push_back([this, password](QDialog& d) {
      EXPECT_EQ(&d, login_);
      return AnswerLoginDialog(*login_, password);
    });
  }
  void Choose(const QString& entry) {
    ASSERT_TRUE(ChooseEntry(*form_->ComboNet, entry)) << entry.toStdString();
  }
  QStringList NetEntries() const { return ComboEntries(*form_->ComboNet); }
  std::string LanIP() const {
    TQZ_BaseDevice* d = form_->Updater().GetDevice(upp_LAN);
    return d ? d->GetIP() : "";
  }
  bool ListHolds(const QString& text) const {
    for (int i = 0; i < form_->ListBox->LineCount(); ++i) {
      if (form_->ListBox->LineText(i) == text) return true;
    }
    return false;
  }

  // Start pressed as a user presses it: only an enabled button starts.
  void PressStart() {
    ASSERT_TRUE(form_->BtnStart->isEnabled());
    form_->BtnStart->click();
  }

  // Runs `step` at the waits of the next device read on the window's thread
  // (the window's timers run inside them): a tick outside a wait, before the
  // read's first or between two, does not count. The step answers true when
  // it is done; the first one runs at the read's first wait.
  void AtTheNextReadsWaits(std::function<bool()> step) {
    auto* timer = new QTimer(form_.get());
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, form_.get(), [this, timer, step] {
      if (form_->Busy() != bsReadDevice || !WindowWaitRunning()) return;
      if (!step()) return;
      timer->stop();
      timer->deleteLater();
    });
    timer->start();
  }
  void AtTheNextReadsFirstWait(std::function<void()> step) {
    AtTheNextReadsWaits([step] {
      step();
      return true;
    });
  }

  // How many lines of the message list hold `text`.
  int LinesHolding(const QString& text) const {
    int n = 0;
    for (int i = 0; i < form_->ListBox->LineCount(); ++i)
      n += form_->ListBox->LineText(i).contains(text);
    return n;
  }

  TProgramDir dir_;
  TRecordedDialogs dialogs_;
  qz_test::TSimRoadNet net_;
  std::unique_ptr<TMainForm> form_;
  TFormIpInput* ip_input_ = nullptr;
  TFormLogin* login_ = nullptr;
  TConfigFormESP* esp_ = nullptr;
  TConfigFormDiff* diff_ = nullptr;
  TRecordingStarter* starter_ = nullptr;
  TDialogSteps script_;
  int logins_asked_ = 0;
};

TEST_F(DeviceWindow, KnownHostsAndAddressesFillTheLanListAndTheAddressEntryWins) {
  net_.Resolve("vrx-a", {"127.0.1.180"});
  Open(kExpert,
       "HostCount=2\nHost_0=vrx-a\nHost_1=gone\nIPCount=2\nIP_0=127.0.0.188\nIP_1=127.0.0.189\n"
       "Host=vrx-a\nIP=127.0.0.189\nSubFunction=2\n");
  // A host that no longer resolves is left out.
  EXPECT_EQ(NetEntries(),
            (QStringList{"new", "Host: vrx-a", "IP: 127.0.0.188", "IP: 127.0.0.189"}));
  EXPECT_EQ(form_->ComboNet->currentText(), "IP: 127.0.0.189");
  // USB only: no LAN device is made at start.
  EXPECT_EQ(form_->Updater().GetDevice(upp_LAN), nullptr);
}

TEST_F(DeviceWindow, NewAddressIsListedSelectedAndRead) {
  TLanDevice device("127.0.0.180");
  net_.Answer("127.0.0.180");
  Open(kExpert, "SubFunction=1\n");
  TypeAddress("127.0.0.180");
  Choose("new");
  EXPECT_EQ(NetEntries(), (QStringList{"new", "IP: 127.0.0.180"}));
  EXPECT_EQ(form_->ComboNet->currentText(), "IP: 127.0.0.180");
  EXPECT_EQ(form_->IP(), "127.0.0.180");
  EXPECT_EQ(form_->Host(), "");
  EXPECT_EQ(LanIP(), "127.0.0.180");
  // The read filled the LAN side's labels and closed the device again.
  EXPECT_EQ(form_->LblNetSerialNumber->text(), "00C0FFEE");
  EXPECT_EQ(form_->LblNetFirmwareVersion->text().toStdString(),
            form_->Updater().GetVersionInfo(upp_LAN).FwString);
  EXPECT_NE(form_->LblNetFirmwareVersion->text(), "-");
  EXPECT_EQ(form_->Busy(), bsIdle);
  EXPECT_FALSE(form_->Updater().GetDevice(upp_LAN)->IsConnected());
  EXPECT_TRUE(
      ListHolds("LAN: Firmware version: " +
                QString::fromStdString(form_->Updater().GetVersionInfo(upp_LAN).VersionText)));
  // The same entry again: no new device object, no second read.
  const TQZ_BaseDevice* held = form_->Updater().GetDevice(upp_LAN);
  const size_t connects = device.sim.Count("CONNECT");
  form_->BtnReopenLan->click();
  EXPECT_EQ(form_->Updater().GetDevice(upp_LAN), held);
  EXPECT_EQ(device.sim.Count("CONNECT"), connects);
}

TEST_F(DeviceWindow, AddressPastedWithBlanksIsListedReadAndStoredWithout) {
  TLanDevice device("127.0.0.181");
  net_.Answer("127.0.0.181");
  Open(kExpert, "SubFunction=1\n");
  TypeAddress(" 127.0.0.181 ");
  Choose("new");
  EXPECT_EQ(NetEntries(), (QStringList{"new", "IP: 127.0.0.181"}));
  EXPECT_EQ(form_->IP(), "127.0.0.181");
  EXPECT_EQ(LanIP(), "127.0.0.181");
  EXPECT_EQ(form_->LblNetSerialNumber->text(), "00C0FFEE");
  form_->SaveSettings();
  EXPECT_NE(dir_.Read(kIni).find("IP_0=127.0.0.181\n"), std::string::npos) << dir_.Read(kIni);
}

TEST_F(DeviceWindow, NewHostNameGivesAHostAndAnAddressEntry) {
  net_.Resolve("vrx-b", {"127.0.1.181"});
  Open(kExpert, "SubFunction=1\n");
  TypeAddress("vrx-b");
  Choose("new");
  EXPECT_EQ(NetEntries(), (QStringList{"new", "Host: vrx-b", "IP: 127.0.1.181"}));
  EXPECT_EQ(form_->ComboNet->currentText(), "IP: 127.0.1.181");
  EXPECT_EQ(form_->Host(), "vrx-b");
  EXPECT_EQ(form_->Settings().ReadHostAddress("vrx-b"), "127.0.1.181");
  // Once more: each entry only once.
  TypeAddress("vrx-b");
  Choose("new");
  EXPECT_EQ(NetEntries(), (QStringList{"new", "Host: vrx-b", "IP: 127.0.1.181"}));
  // The host entry names the device by its address from the settings.
  EXPECT_EQ(GetDeviceName(form_->Updater().GetDevice(upp_LAN)), "vrx-b");
  EXPECT_EQ(LanIP(), "127.0.1.181");
}

// The resolver answers only once the window's own timer has run: a window
// that served no events during the look-up would never see it end.
TEST_F(DeviceWindow, WindowAnswersDuringASlowNameLookUp) {
  const std::string answered = dir_.Path() + "answered";
  net_.Resolve("vrxslow", {"127.0.1.182"});
  net_.SetLookupUntil("vrxslow", answered);
  Open(kExpert, "SubFunction=1\n");
  TypeAddress("vrxslow");
  QTimer::singleShot(100, form_.get(), [&] { std::ofstream{answered}; });
  Choose("new");
  ASSERT_EQ(form_->Host(), "vrxslow");
  EXPECT_EQ(form_->Settings().ReadHostAddress("vrxslow"), "127.0.1.182");
}

TEST_F(DeviceWindow, CancelledAddressDialogChangesNothing) {
  Open(kExpert, "SubFunction=1\nIPCount=1\nIP_0=127.0.0.182\n");
  const QStringList before = NetEntries();
  Choose("new");  // nothing scripted: the dialog is cancelled
  EXPECT_EQ(NetEntries(), before);
  EXPECT_EQ(form_->IP(), "");
  EXPECT_EQ(form_->ComboNet->currentIndex(), -1);
  EXPECT_EQ(form_->Updater().GetDevice(upp_LAN), nullptr);
}

TEST_F(DeviceWindow, HostEntryWithoutAddressMakesNoDevice) {
  net_.Resolve("vrx-c", {"127.0.1.183"});
  Open(kExpert, "SubFunction=1\nHostCount=1\nHost_0=vrx-c\nIPCount=1\nIP_0=127.0.0.183\n");
  // The address line was written at start; drop it again.
  form_->Settings().DeleteHostAddress("vrx-c");
  Choose("IP: 127.0.0.183");
  ASSERT_NE(form_->Updater().GetDevice(upp_LAN), nullptr);
  const TQZ_BaseDevice* held = form_->Updater().GetDevice(upp_LAN);
  Choose("Host: vrx-c");
  EXPECT_EQ(form_->Host(), "vrx-c");
  EXPECT_EQ(form_->IP(), "");
  EXPECT_EQ(form_->Updater().GetDevice(upp_LAN), held);
}

TEST_F(DeviceWindow, LoginIsAskedOnlyWhenNeededAndOnce) {
  TLanDevice device("127.0.0.184");
  net_.Answer("127.0.0.184");
  Open(kExpert, "SubFunction=1\nFunction=3\n");
  TypeAddress("127.0.0.184");
  Choose("new");
  ASSERT_TRUE(form_->Updater().LoginNeeded());
  TypePassword("1234ABCD");
  PressStart();
  EXPECT_EQ(logins_asked_, 1);
  EXPECT_EQ(starter_->requests.size(), 1u);
  // The uploader holds the token that the device reads the password from.
  const auto decoded = DecodeLoginToken(form_->LoginText());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Password, 0x1234ABCDu);
  EXPECT_FALSE(form_->Updater().PasswordEmpty());
  // Held for the next operation.
  PressStart();
  EXPECT_EQ(logins_asked_, 1);
  EXPECT_EQ(starter_->requests.size(), 2u);
}

TEST_F(DeviceWindow, NoLoginNeededForOldFirmwareAndAMissingPasswordStopsTheStart) {
  TLanDevice old("127.0.0.185", 0);  // firmware 1.00
  TLanDevice current("127.0.0.186");
  net_.Answer("127.0.0.185");
  net_.Answer("127.0.0.186");
  Open(kExpert, "SubFunction=1\nFunction=3\nIPCount=2\nIP_0=127.0.0.185\nIP_1=127.0.0.186\n");
  Choose("IP: 127.0.0.185");
  ASSERT_EQ(LanIP(), "127.0.0.185");
  ASSERT_FALSE(form_->Updater().LoginNeeded());
  PressStart();
  EXPECT_EQ(logins_asked_, 0);
  EXPECT_EQ(starter_->requests.size(), 1u);

  Choose("IP: 127.0.0.186");
  ASSERT_TRUE(form_->Updater().LoginNeeded());
  PressStart();  // the login dialog is cancelled
  EXPECT_EQ(logins_asked_, 1);
  EXPECT_EQ(starter_->requests.size(), 1u);
  EXPECT_EQ(dialogs_.errors, QStringList{"Password missing"});
}

TEST_F(DeviceWindow, CustomerBuildFillsTheCommonPanel) {
  TLanDevice device("127.0.0.187");
  net_.Answer("127.0.0.187");
  Open(kCustomer, "IPCount=1\nIP_0=127.0.0.187\nIP=127.0.0.187\n");
  // Both: the LAN entry of the settings is selected and read at start.
  EXPECT_EQ(LanIP(), "127.0.0.187");
  const TUp_VersionInfo v = form_->Updater().GetVersionInfo(upp_LAN);
  EXPECT_EQ(form_->LblSerialNumber->text(), "00C0FFEE");
  EXPECT_EQ(form_->LblIP->text(), "127.0.0.187");
  EXPECT_EQ(form_->LblFirmwareVersion->text().toStdString(), v.FwString);
  EXPECT_EQ(form_->LblFPGA->text().toStdString(), v.Fpga);
}

TEST_F(DeviceWindow, EachReadStartsFromAnEmptyFirmwareLabel) {
  TLanDevice device("127.0.0.187");
  net_.Answer("127.0.0.187");
  Open(kCustomer, "IPCount=1\nIP_0=127.0.0.187\nIP=127.0.0.187\n");
  const std::string fw = form_->Updater().GetVersionInfo(upp_LAN).FwString;
  ASSERT_EQ(form_->LblFirmwareVersion->text().toStdString(), fw);
  // Another function drops the device and reads it again: its firmware once.
  form_->RbConfig->click();
  ASSERT_EQ(form_->SubFunction(), 1);
  EXPECT_EQ(form_->LblFirmwareVersion->text().toStdString(), fw);
  form_->RbFirmware->click();
  EXPECT_EQ(form_->LblFirmwareVersion->text().toStdString(), fw);
  // A read that fails shows no firmware of the device read before.
  device.processor->SetUsersFull(true);
  form_->RbConfig->click();
  EXPECT_EQ(form_->LblFirmwareVersion->text(), "-");
}

TEST_F(DeviceWindow, ReadRefusedForTooManyUsersSaysSoOnce) {
  TLanDevice device("127.0.0.187");
  device.processor->SetUsersFull(true);
  net_.Answer("127.0.0.187");
  Open(kExpert, "SubFunction=1\nIPCount=1\nIP_0=127.0.0.187\n");
  Choose("IP: 127.0.0.187");
  ASSERT_NE(form_->Updater().GetDevice(upp_LAN), nullptr);
  EXPECT_EQ(form_->LblNetSerialNumber->text(), "-");
  // One red line with the result's text, and no other of the read.
  const TMessageList& list = *form_->ListBox;
  EXPECT_EQ(LinesHolding("Too many user"), 1);
  EXPECT_EQ(LinesHolding("failed"), 1);
  EXPECT_EQ(list.LineText(list.LineCount() - 1), "LAN: Reading firmware failed: Too many user");
  EXPECT_EQ(list.LineKind(list.LineCount() - 1), mk_ErrorLog);
  EXPECT_TRUE(dialogs_.errors.isEmpty());
}

TEST_F(DeviceWindow, DeviceIsReadAgainAfterAnOperation) {
  TLanDevice device("127.0.0.188");
  net_.Answer("127.0.0.188");
  Open(kExpert, "SubFunction=1\nFunction=3\nIPCount=1\nIP_0=127.0.0.188\nIP=127.0.0.188\n");
  ASSERT_EQ(LanIP(), "127.0.0.188");
  TypePassword("0000BEEF");
  starter_->result = up_ThreadRunning;
  PressStart();
  ASSERT_EQ(form_->Busy(), bsFactory);
  // The operation's login failed: the uploader dropped the text.
  form_->Updater().SetPassword("");
  const size_t connects = device.sim.Count("CONNECT");
  form_->LblNetFirmwareVersion->setText("stale");
  // The factory switch is followed by a version read of the processor used.
  ASSERT_TRUE(ProcessEventsUntil([this] {
    return form_->LastReadAgain() == ra_Versions && form_->Busy() == bsIdle &&
           !form_->ProgressTimer->isActive();
  }));
  EXPECT_EQ(device.sim.Count("CONNECT"), connects + 1);
  EXPECT_NE(form_->LblNetFirmwareVersion->text(), "stale");
  EXPECT_NE(form_->LblNetFirmwareVersion->text(), "-");
  // So the next Start asks for the password again.
  EXPECT_TRUE(form_->LoginText().empty());
}

// The version read after an operation starts from an empty column: one that
// fails leaves nothing of the read before, the partner's name included,
// beside its dashes.
TEST_F(DeviceWindow, AFailedReadAfterAnOperationLeavesItsColumnEmpty) {
  TLanDeviceWithPartner device("127.0.5.8", "lab-8");
  net_.Answer("127.0.5.8");
  Open(kExpert, "SubFunction=1\nFunction=3\nIPCount=1\nIP_0=127.0.5.8\nIP=127.0.5.8\n");
  ASSERT_EQ(LanIP(), "127.0.5.8");
  ASSERT_EQ(form_->LblNetSerialNumber->text(), "00C0FFEE");
  ASSERT_NE(form_->LblNetPartnerName->text(), "-");
  if (form_->Updater().LoginNeeded()) TypePassword("0000BEEF");
  starter_->result = up_ThreadRunning;
  // From the operation on, the device turns every user away.
  device.lan.processor->SetUsersFull(true);
  PressStart();
  ASSERT_EQ(form_->Busy(), bsFactory);
  ASSERT_TRUE(ProcessEventsUntil([this] {
    return form_->LastReadAgain() == ra_Versions && form_->Busy() == bsIdle &&
           !form_->ProgressTimer->isActive();
  }));
  const QStringList column{form_->LblNetSerialNumber->text(), form_->LblNetHW->text(),
                           form_->LblNetPartnerName->text(),  form_->LblNetFirmwareVersion->text(),
                           form_->LblNetFPGA->text(),         form_->LblNetMAC->text()};
  EXPECT_EQ(column, QStringList(6, "-"));
}

TEST_F(DeviceWindow, ConfigurationReadFillsTheEditorAndListsThePartnersDifference) {
  TLanDevice device("127.0.0.189", 30);
  qz_test::TSimVrx2Processor usb;  // the device's other processor
  usb.SetFirmware(1, 30);
  device.processor->SetPartner(&usb);
  for (qz_test::TSimVrx2Processor* p : {device.processor.get(), &usb}) {
    for (uint8_t n = 0; n < 16; ++n) p->SetInteger(n, 0);
    p->SetInteger(0, 0x00C0FFEE);
    p->SetString(0, "lab-3");
  }
  device.processor->SetInteger(2, 0x0A000005);  // 10.0.0.5 and 10.0.0.6: one difference
  usb.SetInteger(2, 0x0A000006);
  net_.Answer("127.0.0.189");
  Open(kExpert, "SubFunction=1\nFunction=1\nIPCount=1\nIP_0=127.0.0.189\nIP=127.0.0.189\n");
  ASSERT_EQ(LanIP(), "127.0.0.189");
  EXPECT_TRUE(form_->Updater().GetFlashVariables(upp_LAN).Valid);
  EXPECT_EQ(esp_->Flash().NickName, "lab-3");
  EXPECT_EQ(esp_->HostNameEdit->text(), "lab-3");
  ASSERT_TRUE(form_->Updater().GetPartnerFlashVariables(upp_LAN).Valid);
  EXPECT_EQ(diff_->DiffCount, 1);
  EXPECT_EQ(esp_->Flash().ChangeMask & cm_IpAddress, cm_IpAddress);
  // The configuration function shows the editor and the differences.
  EXPECT_TRUE(esp_->isVisible());
  EXPECT_TRUE(diff_->isVisible());
  // The partner is named in the USB header cell of the grid.
  EXPECT_EQ(form_->GridProgress->item(0, 2)->text(), "Partner");
}

TEST_F(DeviceWindow, NothingOfThePreviousDeviceStaysInViewWhileTheNextIsRead) {
  TLanDeviceWithPartner device("127.0.5.2", "lab-4");
  TLanDevice second("127.0.5.3", 30);
  net_.Answer("127.0.5.2");
  net_.Answer("127.0.5.3");
  Open(kExpert,
       "SubFunction=1\nFunction=1\nIPCount=2\nIP_0=127.0.5.2\nIP_1=127.0.5.3\n"
       "IP=127.0.5.2\n");
  ASSERT_EQ(LanIP(), "127.0.5.2");
  ASSERT_EQ(diff_->DiffCount, 1);
  ASSERT_NE(form_->LblNetPartnerName->text(), "-");
  ASSERT_NE(esp_->ComboHardMode->currentIndex(), kNoEntry);
  ASSERT_NE(esp_->comboPPIInterval->currentIndex(), kNoEntry);
  // What the window shows at the next read's first wait.
  QString partner;
  int diff_rows = -1, hard_mode = 0, ppi_interval = 0;
  AtTheNextReadsFirstWait([&] {
    partner = form_->LblNetPartnerName->text();
    diff_rows = diff_->ListView1->rowCount();
    hard_mode = esp_->ComboHardMode->currentIndex();
    ppi_interval = esp_->comboPPIInterval->currentIndex();
  });
  Choose("IP: 127.0.5.3");
  ASSERT_EQ(LanIP(), "127.0.5.3");
  EXPECT_EQ(partner, "-");
  EXPECT_EQ(diff_rows, 0);
  EXPECT_EQ(hard_mode, kNoEntry);
  EXPECT_EQ(ppi_interval, kNoEntry);
}

TEST_F(DeviceWindow, NothingOfADeviceStaysInViewOnceItIsDroppedOrAnotherFailsToBeRead) {
  TLanDeviceWithPartner device("127.0.5.5", "lab-5");
  net_.Answer("127.0.5.5");
  net_.Silence("127.0.5.6");  // nobody there
  Open(kExpert,
       "SubFunction=1\nFunction=1\nIPCount=2\nIP_0=127.0.5.5\nIP_1=127.0.5.6\n"
       "IP=127.0.5.5\n");
  ASSERT_EQ(LanIP(), "127.0.5.5");
  ASSERT_EQ(form_->LblNetSerialNumber->text(), "00C0FFEE");
  ASSERT_NE(form_->LblNetPartnerName->text(), "-");
  ASSERT_TRUE(esp_->windowTitle().contains("#00C0FFEE"));
  ASSERT_EQ(diff_->DiffCount, 1);
  const QString status = form_->ListBox->LineText(1);
  ASSERT_TRUE(status.startsWith("LAN: Firmware version")) << status.toStdString();
  ASSERT_EQ(form_->Progress()[ProgressRow(upp_LAN, st_ReadVersion)].State, ps_Done);
  const auto lan_column = [this] {
    return QStringList{form_->LblNetSerialNumber->text(), form_->LblNetHW->text(),
                       form_->LblNetPartnerName->text(),  form_->LblNetFirmwareVersion->text(),
                       form_->LblNetFPGA->text(),         form_->LblNetMAC->text()};
  };
  const QStringList empty_column(6, "-");
  const auto lan_half_empty = [this] {
    for (int step = 0; step < kStepsPerProcessor; ++step) {
      if (form_->Progress()[ProgressRow(upp_LAN, TUp_Step(step))].State != ps_None) return false;
    }
    for (int row = 1; row < kGridRows; ++row) {
      if (form_->GridProgressDrawCell(5, row).BarPixels != 0) return false;
    }
    return true;
  };

  // Another address whose device cannot be read: its name in the editor's
  // caption, nothing of the device before.
  Choose("IP: 127.0.5.6");
  ASSERT_EQ(LanIP(), "127.0.5.6");
  EXPECT_EQ(lan_column(), empty_column);
  EXPECT_FALSE(esp_->windowTitle().contains("00C0FFEE")) << esp_->windowTitle().toStdString();
  EXPECT_TRUE(esp_->windowTitle().contains("127.0.5.6")) << esp_->windowTitle().toStdString();
  EXPECT_EQ(esp_->LabelSerialNumber->text(), "");
  EXPECT_EQ(diff_->DiffCount, 0);
  EXPECT_FALSE(ListHolds(status));

  // The first again, then dropped by the transport's change: its column,
  // the editor's caption and contents, its half of the grid go with it.
  Choose("IP: 127.0.5.5");
  ASSERT_EQ(form_->LblNetSerialNumber->text(), "00C0FFEE");
  ASSERT_TRUE(esp_->windowTitle().contains("#00C0FFEE"));
  ASSERT_FALSE(lan_half_empty());
  form_->RbUSB->click();
  ASSERT_EQ(form_->Updater().GetDevice(upp_LAN), nullptr);
  EXPECT_EQ(lan_column(), empty_column);
  EXPECT_FALSE(esp_->windowTitle().contains("00C0FFEE")) << esp_->windowTitle().toStdString();
  EXPECT_FALSE(esp_->windowTitle().contains("127.0.5.5")) << esp_->windowTitle().toStdString();
  EXPECT_EQ(esp_->LabelSerialNumber->text(), "");
  EXPECT_EQ(diff_->DiffCount, 0);
  EXPECT_TRUE(lan_half_empty());
  EXPECT_EQ(form_->GridProgress->item(0, 5)->text(), "");
}

TEST_F(DeviceWindow, ConfigurationWriteFollowsTheDeviceToItsNewAddress) {
  TLanDevice before("127.0.0.182");
  TLanDevice after("127.0.0.183");
  net_.Answer("127.0.0.182");
  net_.Answer("127.0.0.183");
  Open(kExpert, "SubFunction=1\nFunction=1\nIPCount=1\nIP_0=127.0.0.182\nIP=127.0.0.182\n");
  ASSERT_EQ(LanIP(), "127.0.0.182");
  form_->SetConfigSource([](bool, TQZ_FlashVariables& c) {
    c.IpAddress = "127.0.0.183";
    c.ChangeMask = cm_IpAddress;
    return std::string();
  });
  TypePassword("0000BEEF");
  starter_->result = up_ThreadRunning;
  // The write leaves the address the device has now.
  starter_->on_start = [this] { form_->Updater().SetNewIP("127.0.0.183"); };
  PressStart();
  ASSERT_EQ(form_->Busy(), bsConfig);
  ASSERT_TRUE(ProcessEventsUntil([this] {
    return form_->LastReadAgain() == ra_NewConfig && form_->Busy() == bsIdle &&
           !form_->ProgressTimer->isActive();
  }));
  EXPECT_EQ(form_->IPList(), (TStringList{"127.0.0.183", "127.0.0.182"}));
  EXPECT_EQ(form_->ComboNet->currentText(), "IP: 127.0.0.183");
  EXPECT_EQ(LanIP(), "127.0.0.183");
  EXPECT_GE(after.sim.Count("CONNECT"), 1u);
  EXPECT_EQ(form_->LblUsbPartnerName->text(), "127.0.0.183");
}

TEST_F(DeviceWindow, FpgaUpdateOverTheLanOfAW6BoardTurnsToUsb) {
  TLanDevice device("127.0.0.181");
  net_.Answer("127.0.0.181");
  Open(kExpert, "SubFunction=1\nFunction=2\nIPCount=1\nIP_0=127.0.0.181\nIP=127.0.0.181\n");
  // The warning beeps; the transport's handler empties the list after it.
  EXPECT_GE(dialogs_.beeps, 1);
  EXPECT_NE(DebugLogText(dir_).find("VRX2-W6: No FPGA access"), std::string::npos);
  EXPECT_TRUE(form_->RbUSB->isChecked());
  EXPECT_EQ(form_->SubFunction(), kSubUsb);
  // The LAN device was closed before the transport's handler dropped it.
  EXPECT_EQ(form_->Updater().GetDevice(upp_LAN), nullptr);
  EXPECT_EQ(device.sim.Count("CONNECT"), device.sim.Count("DISCONN"));
  EXPECT_EQ(form_->Busy(), bsIdle);
}

TEST_F(DeviceWindow, NoVrx2DeviceAtTheAddressForgetsTheAddress) {
  TOtherFamilyDevice other("127.0.0.185");
  net_.Answer("127.0.0.185");
  Open(kExpert, "SubFunction=1\nIPCount=2\nIP_0=127.0.0.184\nIP_1=127.0.0.185\n");
  Choose("IP: 127.0.0.185");
  EXPECT_EQ(form_->IPList(), TStringList{"127.0.0.184"});
  EXPECT_EQ(form_->IP(), "");
  EXPECT_EQ(NetEntries(), (QStringList{"new", "IP: 127.0.0.184"}));
  EXPECT_EQ(form_->ComboNet->currentIndex(), -1);
  // The engine's warning is the read's one line: the window adds none.
  EXPECT_EQ(LinesHolding("is not an VRX2 device"), 1);
  EXPECT_EQ(LinesHolding("failed"), 0);
}

// What the window found a device unable for goes with it: a good device
// read after one that is no VRX2 device can be started.
TEST_F(DeviceWindow, AGoodDeviceReadAfterAnUnableOneCanBeStarted) {
  TOtherFamilyDevice other("127.0.0.185");
  TLanDevice good("127.0.0.184", 0);  // firmware 1.00: no login
  net_.Answer("127.0.0.184");
  net_.Answer("127.0.0.185");
  Open(kExpert, "SubFunction=1\nFunction=3\nIPCount=2\nIP_0=127.0.0.184\nIP_1=127.0.0.185\n");
  Choose("IP: 127.0.0.185");
  ASSERT_EQ(LinesHolding("is not an VRX2 device"), 1);
  ASSERT_FALSE(form_->BtnStart->isEnabled());
  Choose("IP: 127.0.0.184");
  ASSERT_EQ(LanIP(), "127.0.0.184");
  ASSERT_EQ(form_->LblNetSerialNumber->text(), "00C0FFEE");
  PressStart();
  EXPECT_EQ(starter_->requests.size(), 1u);
  EXPECT_EQ(LinesHolding("is not an VRX2 device"), 0);
}

TEST_F(DeviceWindow, ExpertDefaultPasswordNeedsNoLoginDialog) {
  TLanDevice device("127.0.0.186");
  net_.Answer("127.0.0.186");
  Open(kExpert,
       "SubFunction=1\nFunction=3\nIPCount=1\nIP_0=127.0.0.186\nIP=127.0.0.186\n"
       "Login_DefaultPassword=00C0FFEE\n");
  const auto decoded = DecodeLoginToken(form_->LoginText());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Password, 0x00C0FFEEu);
  ASSERT_TRUE(form_->Updater().LoginNeeded());
  PressStart();
  EXPECT_EQ(logins_asked_, 0);
  EXPECT_EQ(starter_->requests.size(), 1u);
  // Reopen with the device dropped makes a new one for the same choice.
  form_->Updater().SetNetDevice(nullptr);
  const size_t connects = device.sim.Count("CONNECT");
  form_->BtnReopenLan->click();
  EXPECT_EQ(LanIP(), "127.0.0.186");
  EXPECT_EQ(device.sim.Count("CONNECT"), connects + 1);
}

TEST_F(DeviceWindow, RefreshWithoutUsbDevicesSaysSo) {
  Open(kExpert, "SubFunction=2\n");
  form_->BtnRefreshUsb->click();
  EXPECT_EQ(form_->ComboUsb->count(), 0);
  EXPECT_TRUE(ListHolds("Enumerate VRX2 USB devices"));
  // A highlighted note (blue, bold), logged as a warning.
  const TMessageList& list = *form_->ListBox;
  const int last = list.LineCount() - 1;
  EXPECT_EQ(list.LineText(last), "no VRX2 USB devices found");
  EXPECT_EQ(list.LineKind(last), mk_Note);
}

TEST_F(DeviceWindow, CloseDuringAConfigurationReadIsTakenOnceTheReadHasEnded) {
  TLanDevice device("127.0.5.1", 30);
  net_.Answer("127.0.5.1");
  Open(kExpert, "SubFunction=1\nFunction=1\nIPCount=1\nIP_0=127.0.5.1\n");
  ASSERT_EQ(form_->Updater().GetDevice(upp_LAN), nullptr);
  // What the window held when the close went through.
  bool hidden = false;
  uint8_t busy = bsIdle;
  bool connected = true;
  bool config_shown = false;
  THideWatch watch([&] {
    hidden = true;
    busy = form_->Busy();
    TQZ_BaseDevice* d = form_->Updater().GetDevice(upp_LAN);
    connected = d != nullptr && d->IsConnected();
    config_shown = esp_->Flash().Valid;
  });
  form_->installEventFilter(&watch);
  // Alt+F4 at the read's first wait.
  AtTheNextReadsFirstWait([this] { qz_test::PostClose(*form_); });
  Choose("IP: 127.0.5.1");
  ASSERT_TRUE(ProcessEventsUntil([&] { return hidden; }, 10000));
  EXPECT_EQ(busy, bsIdle);
  EXPECT_FALSE(connected);
  EXPECT_TRUE(config_shown);
  EXPECT_TRUE(dialogs_.errors.isEmpty()) << dialogs_.errors.join("|").toStdString();
  EXPECT_TRUE(dialogs_.questions.isEmpty());
  form_->removeEventFilter(&watch);
}

// A device whose data connection never comes (a firewall) holds the read for
// the whole wait; the window answers all through it, shows the busy cursor,
// and the clicks and keys given to it meanwhile are dropped, not taken after.
TEST_F(DeviceWindow, ReadOfADeviceWithoutDataConnectionKeepsTheWindowAnsweringAndDropsInput) {
  TLanDevice device("127.0.5.12");
  device.sim.SetOpenDataConnection(false);
  net_.Answer("127.0.5.12");
  Open(kExpert, "SubFunction=1\nIPCount=1\nIP_0=127.0.5.12\n");
  ASSERT_TRUE(form_->RbFpga->isEnabled());
  ASSERT_FALSE(form_->RbFpga->isChecked());
  // The window's own timer: how often it ran in the read, and inside its
  // wait for the data connection, which the device's lines bracket.
  using Steady = std::chrono::steady_clock;
  int ticks_in_read = 0;
  int ticks_in_wait = 0;
  QTimer ticker;
  ticker.setInterval(20);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (form_->Busy() != bsReadDevice) return;
    ++ticks_in_read;
    const std::string log = DebugLogText(dir_);
    if (LinesIn(log, ".StartData successful") > LinesIn(log, ".OpenPort: No Data")) {
      ++ticks_in_wait;
    }
  });
  ticker.start();
  // The input comes at the read's first wait, and again at every wait of
  // its last second, the last of them just before the wait ends.
  bool busy_cursor = true;
  int posts = 0, late_posts = 0;
  const Steady::time_point start = Steady::now();
  const auto late = start + std::chrono::milliseconds(TestLanTimeouts().DataConnectionMs - 1000);
  AtTheNextReadsWaits([&] {
    const bool is_late = Steady::now() >= late;
    if (posts > 0 && !is_late) return false;
    const QCursor* cursor = QGuiApplication::overrideCursor();
    busy_cursor = busy_cursor && cursor != nullptr && cursor->shape() == Qt::WaitCursor;
    // A function chosen, the address list moved up to "new", Alt+F4 typed.
    qz_test::PostClick(*form_->RbFpga);
    form_->ComboNet->setFocus();
    qz_test::PostKey(*form_->ComboNet, Qt::Key_Up, "");
    qz_test::PostKey(*form_->ComboNet, Qt::Key_F4, "", Qt::AltModifier);
    ++posts;
    late_posts += is_late;
    return false;
  });
  Choose("IP: 127.0.5.12");
  ASSERT_TRUE(ProcessEventsUntil([&] { return form_->Busy() == bsIdle; }));
  EXPECT_GE(Steady::now() - start, std::chrono::seconds(5));  // the data connection's wait
  // Served all through the wait: it ticked in it, not only around it, and
  // took input in its last second (the late posts).
  EXPECT_GE(ticks_in_read, 2);
  EXPECT_GE(ticks_in_wait, 2);
  EXPECT_TRUE(busy_cursor);
  EXPECT_GE(late_posts, 1) << posts << " posts";
  // Back in the event loop: the input stays dropped, the busy cursor goes.
  const Steady::time_point after = Steady::now();
  ProcessEventsUntil([&] { return Steady::now() - after > std::chrono::milliseconds(300); });
  EXPECT_FALSE(form_->RbFpga->isChecked());
  EXPECT_EQ(form_->ComboNet->currentText(), "IP: 127.0.5.12");
  EXPECT_TRUE(form_->isVisible());
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(device.sim.Count("CONNECT"), 1u);
}

TEST_F(DeviceWindow, ConfigurationWriteIsPressedInTheEditorWhichComesBackAfterIt) {
  TLanDevice device("127.0.5.4", 30);
  for (uint8_t n = 0; n < 16; ++n) device.processor->SetInteger(n, 0);
  device.processor->SetInteger(0, 0x00C0FFEE);
  device.processor->SetString(0, "lab-5");
  net_.Answer("127.0.5.4");
  Open(kExpert, "SubFunction=1\nFunction=1\nIPCount=1\nIP_0=127.0.5.4\nIP=127.0.5.4\n");
  ASSERT_EQ(LanIP(), "127.0.5.4");
  ASSERT_TRUE(esp_->isVisible());
  ASSERT_EQ(esp_->HostNameEdit->text(), "lab-5");
  RetypeText(esp_->HostNameEdit, "lab-6");
  // The window's configuration timer enables Start for the change.
  ASSERT_TRUE(esp_->WriteConfigBtn->isEnabled());
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->BtnStart->isEnabled(); }));
  int32_t mask = 0;
  starter_->on_start = [this, &mask] { mask = starter_->requests.back().Config->ChangeMask; };
  starter_->result = up_ThreadRunning;
  TypePassword("0000BEEF");
  esp_->WriteConfigBtn->click();
  ASSERT_EQ(starter_->requests.size(), 1u);
  EXPECT_EQ(starter_->requests[0].Dispatch.Call, oc_Config);
  EXPECT_EQ(mask & cm_NickName, cm_NickName);
  EXPECT_EQ(form_->Busy(), bsConfig);
  // Nothing is edited while the write runs.
  EXPECT_FALSE(esp_->UIEnabled());
  EXPECT_FALSE(esp_->gbIP->isEnabled());
  // No worker runs: the progress timer ends the write and the configuration
  // is read again, the editor enabled with it.
  ASSERT_TRUE(ProcessEventsUntil([this] {
    return form_->LastReadAgain() == ra_NewConfig && form_->Busy() == bsIdle &&
           !form_->ProgressTimer->isActive();
  }));
  EXPECT_TRUE(esp_->UIEnabled());
  EXPECT_TRUE(esp_->gbIP->isEnabled());
  EXPECT_TRUE(esp_->HostNameEdit->isEnabled());
}

}  // namespace
