// The main window starting and following an operation: the dispatch of Start
// to the uploader's starters (scripted here), the progress timer's end of an
// operation, cancel, the progress grid and the choice of a firmware or FPGA
// file. Start is pressed as a user presses it, with the devices it needs
// selected and read through the engine: one device whose USB processor is on
// the USB test bed (umockdev's preload) and whose LAN processor is on
// 127.0.5.10.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "about_form.h"
#include "config_form_diff.h"
#include "config_form_esp.h"
#include "config_form_hrb.h"
#include "display_input.h"
#include "engine_starters.h"
#include "image_makers.h"
#include "lan_device_sim.h"
#include "main_form.h"
#include "messages_form.h"
#include "number_forms.h"
#include "sim_firmware_road.h"
#include "sim_fpga.h"
#include "sim_vrx2_processor.h"
#include "ui_test_support.h"
#include "uploader.h"
#include "usb_device_models.h"
#include "usb_test_bed.h"
#include "wait_until.h"

using namespace qz_test;

namespace {

const char kCustomer[] = "Q+Z VRX2 Uploader";
const char kExpert[] = "Q+Z VRX2 Uploader Profi";
const char kLanIP[] = "127.0.5.10";
const uint32_t kSerialNumber = 0x1A2B;

// Records every start; answers with `result`, or runs a real worker through
// the engine's starter pattern when `worker` is set.
class TScriptedStarter : public IOperationStarter {
 public:
  explicit TScriptedStarter(TQZ_Uploader& u) : u_(u) {}
  int32_t CheckConnectedUser() override {
    ++user_checks;
    return connected_user_result;
  }
  TUp_Result Start(const TOperationRequest& r) override {
    requests.push_back(r);
    if (r.Config) config_mask = r.Config->ChangeMask;
    if (!worker) return result;
    TUp_StartRequest request;
    request.LogText = "scripted operation";
    request.Usb = true;
    request.Method = worker;
    return u_.StartOperation(request);
  }
  std::vector<TOperationRequest> requests;
  int user_checks = 0;
  int32_t connected_user_result = 0;
  int32_t config_mask = -1;
  TUp_Result result = up_ThreadRunning;
  TUp_RunMethod worker;

 private:
  TQZ_Uploader& u_;
};

// What the window showed after each tick of its progress timer, and whether
// the USB worker had finished before it. Ticks inside a tick (the reads after
// an operation run the event loop) are left out.
class TTickLog : public QObject {
 public:
  struct TTick {
    bool WorkerDoneBefore = false;
    bool LastRun = false;
    uint8_t Busy = bsIdle;
    bool WorkerExists = false;
    QString State, Percent;  // firmware row 3 ("Transmit code"), USB side
  };
  explicit TTickLog(TMainForm& form) : form_(form) {
    form.ProgressTimer->installEventFilter(this);
    // Connected after the window's own handler: runs after it.
    connect(form.ProgressTimer, &QTimer::timeout, this, [this] { After(); });
  }
  ~TTickLog() override { form_.ProgressTimer->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Timer) {
      TQZ_Uploader& u = form_.Updater();
      done_before_.push_back(!u.WorkerExists(upp_USB) || u.WorkerFinished(upp_USB));
    }
    return false;
  }
  std::vector<TTick> ticks;

 private:
  void After() {
    if (done_before_.empty()) return;
    const bool done = done_before_.back();
    done_before_.pop_back();
    if (!done_before_.empty()) return;  // a tick inside a tick
    TTick t;
    t.WorkerDoneBefore = done;
    t.LastRun = form_.LastRun();
    t.Busy = form_.Busy();
    t.WorkerExists = form_.Updater().WorkerExists(upp_USB);
    auto cell = [this](int row, int col) {
      const QTableWidgetItem* item = form_.GridProgress->item(row, col);
      return item ? item->text() : QString();
    };
    t.State = cell(3, 1);
    t.Percent = cell(3, 3);
    ticks.push_back(t);
  }
  TMainForm& form_;
  std::vector<bool> done_before_;
};

class OperationWindow : public testing::Test {
 protected:
  // The device's USB processor on the bed (with its FPGA), plugged in.
  void AddUsb() {
    usb_ = std::make_shared<TSimVrx2Processor>();
    TSimVrx2Processor::TVersion v;
    v.Serial = kSerialNumber;
    v.Board = "Y6";
    v.Minor = 32;  // FPGA access from 1.32 on
    usb_->SetVersion(v);
    FillNvs(*usb_);
    usb_road_ = std::make_unique<TSimFirmwareRoad>(usb_);
    fpga_ = std::make_shared<TSimFpga>(usb_);
    fpga_->SetCodes(0x3F8141CF, 0x23050131);
    AttachFpgaToRoad(*usb_road_, fpga_);
    const TSimUsbSpec spec = EspCdcSpec("00001A2B_Lab Rack");
    usb_road_->AttachUsb(spec);
    Pair();
  }
  // The device's LAN processor on its own address.
  void AddLan() {
    lan_ = std::make_shared<TSimVrx2Processor>();
    TSimVrx2Processor::TVersion v;
    v.Serial = kSerialNumber;
    v.Board = "W6";
    v.Minor = 20;
    v.IP = kLanIP;
    lan_->SetVersion(v);
    FillNvs(*lan_);
    lan_sim_ = std::make_unique<TLanDeviceSim>(kLanIP);
    lan_sim_->SetOpenDataConnection(true);
    lan_road_ = std::make_unique<TSimFirmwareRoad>(lan_);
    lan_road_->AttachLan(*lan_sim_, net_);
    net_.Answer(kLanIP);
    Pair();
  }
  // A configuration every input check passes: a static address.
  static void FillNvs(TSimVrx2Processor& p) {
    for (uint8_t n = 0; n < 16; ++n) p.SetInteger(n, 0);
    p.SetInteger(0, kSerialNumber);
    p.SetInteger(1, 0x0000BEEF);
    p.SetInteger(2, 0x0A000005);  // 10.0.0.5
    p.SetInteger(3, int32_t(0xFFFFFF00));
    p.SetInteger(4, 0x0A000001);
    p.SetInteger(5, 0x41);  // static address
    p.SetInteger(9, 1152);  // 115200 baud
    p.SetString(0, "Lab-Rack");
  }
  // The two processors of one device know each other.
  void Pair() {
    if (!usb_ || !lan_) return;
    usb_->SetPartner(lan_.get());
    lan_->SetPartner(usb_.get());
    TSimVrx2Processor::TVersion u = usb_->Version();
    u.IP = kLanIP;
    usb_->SetVersion(u);
  }

  // The window of build `title`; `ini` adds to the settings that list the
  // LAN processor, when there is one. `editors` adds the
  // configuration editors and the difference window.
  void Open(const char* title, const std::string& ini = "", bool editors = false) {
    std::string settings;
    if (lan_) settings = std::string("IPCount=1\nIP_0=") + kLanIP + "\nIP=" + kLanIP + "\n";
    dir_.Write("QZ_VRX2_FirmwareUploader.ini", settings + ini);
    TMainFormSetup setup;
    setup.Title = title;
    setup.ExeDir = dir_.Path();
    setup.LanTimeouts = TestLanTimeouts();
    form_ = std::make_unique<TMainForm>(setup);
    messages_ = new TMessagesForm(form_.get());
    TSideWindows side{messages_, new TFormAbout(form_.get())};
    side.Login = login_ = new TFormLogin(form_.get());
    // The login dialog is the only modal one: it gets the device's password.
    UiDialogs().ShowModal = [this](QDialog& d) {
      ++logins_asked_;
      EXPECT_EQ(&d, login_);
      return AnswerLoginDialog(*login_, "0000BEEF");
    };
    if (editors) {
      side.ConfigDiff = diff_ = new TConfigFormDiff(form_.get());
      side.ConfigESP = esp_ = new TConfigFormESP(form_.get());
      side.ConfigHRB = hrb_ = new TConfigFormHRB(form_.get());
    }
    form_->SetSideWindows(side);
    form_->show();
    form_->LosGehts();
    auto starter = std::make_unique<TScriptedStarter>(form_->Updater());
    starter_ = starter.get();
    form_->SetOperationStarter(std::move(starter));
  }
  void TearDown() override {
    if (form_) {
      release_ = true;  // a held worker too, whatever the test left
      form_->BtnCancel->click();
      ProcessEventsUntil([this] { return !form_->Updater().ThreadRunning(); });
      form_.reset();
    }
    if (fpga_) fpga_->Stop();  // before the road it sends through
    usb_road_.reset();
    lan_sim_.reset();  // its processor hook refers to the road
    lan_road_.reset();
    bed_.RemoveAll();
  }
  bool ListHolds(const QString& text) const {
    for (int i = 0; i < form_->ListBox->LineCount(); ++i) {
      if (form_->ListBox->LineText(i) == text) return true;
    }
    return false;
  }
  std::string AllLines() const {
    std::string all;
    for (int i = 0; i < form_->ListBox->LineCount(); ++i) {
      all += form_->ListBox->LineText(i).toStdString() + "\n";
    }
    return all;
  }
  QString Cell(int row, int col) const {
    const QTableWidgetItem* item = form_->GridProgress->item(row, col);
    return item ? item->text() : QString();
  }
  std::string File(const std::string& name, const std::string& content = "image") {
    dir_.Write(name, content);
    return dir_.Path() + name;
  }
  // The user picks `path` through Browse.
  void Browse(const std::string& path) {
    dialogs_.open_answer = QString::fromStdString(path);
    ASSERT_TRUE(form_->BtnBrowse->isEnabled());
    form_->BtnBrowse->click();
  }
  // Pressed as a user presses them: only an enabled control takes a click.
  static void Press(QAbstractButton* b) {
    ASSERT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    b->click();
  }
  void PressStart() { Press(form_->BtnStart); }
  // Until the operation and the reads after it have ended.
  bool FollowToTheEnd() {
    return ProcessEventsUntil(
        [this] { return form_->Busy() == bsIdle && !form_->ProgressTimer->isActive(); });
  }
  // A worker that runs until the test lets it end.
  void HoldTheOperation() {
    starter_->worker = [this](TUp_ProcessorType, bool, TUp_Run&) {
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return up_NoError;
    };
  }
  // The held worker ends before the window's timer ticks again: the log's
  // look before a tick and the window's own query in it are two steps, and a
  // worker ending between them would be found gone by a tick logged as
  // running.
  void EndTheHeldWorker() {
    release_ = true;
    ASSERT_TRUE(WaitUntil([this] { return form_->Updater().WorkerFinished(upp_USB); }));
  }
  // The first tick that ran after the worker had finished found none left
  // and set LastRun; the next one ended the operation.
  void ExpectTheEndInTwoTicks(const TTickLog& log, uint8_t busy) {
    size_t first = 0;
    while (first < log.ticks.size() && !log.ticks[first].WorkerDoneBefore) ++first;
    ASSERT_LT(first + 1, log.ticks.size());
    const TTickLog::TTick& a = log.ticks[first];
    EXPECT_TRUE(a.LastRun);
    EXPECT_EQ(a.Busy, busy);
    EXPECT_FALSE(a.WorkerExists);
    for (size_t i = 0; i < first; ++i) EXPECT_FALSE(log.ticks[i].LastRun) << i;
    EXPECT_EQ(log.ticks[first + 1].Busy, bsIdle);
  }
  // The events of `ms` milliseconds: the window's timers tick.
  static void Idle(int ms) {
    ProcessEventsUntil([] { return false; }, ms);
  }

  // The configuration function with a configuration read into the editors
  // (a device read stands in), the ESP editor shown.
  void OpenConfiguration() {
    Open(kExpert, "Function=1\n", true);
    ASSERT_EQ(form_->SubFunction(), kSubLan);
    esp_->UpdateCaption("VRX2", upp_LAN);
    esp_->SetConfig(ReadConfiguration());
    hrb_->SetConfig(ReadConfiguration());
    form_->cmdShowConfig->trigger();
    ASSERT_TRUE(esp_->isVisible());
    ASSERT_FALSE(esp_->Changed());
  }

  TUsbTestBed& bed_ = TUsbTestBed::Instance();
  TSimRoadNet net_;  // ping and nslookup stand-ins
  std::shared_ptr<TSimVrx2Processor> usb_, lan_;
  std::unique_ptr<TSimFirmwareRoad> usb_road_, lan_road_;
  std::unique_ptr<TLanDeviceSim> lan_sim_;
  std::shared_ptr<TSimFpga> fpga_;
  std::atomic<bool> release_{false};
  TProgramDir dir_;
  TRecordedDialogs dialogs_;
  std::unique_ptr<TMainForm> form_;
  TMessagesForm* messages_ = nullptr;
  TScriptedStarter* starter_ = nullptr;
  TConfigFormDiff* diff_ = nullptr;
  TConfigFormESP* esp_ = nullptr;
  TConfigFormHRB* hrb_ = nullptr;
  TFormLogin* login_ = nullptr;
  int logins_asked_ = 0;
};

TEST_F(OperationWindow, StartDispatchesByFunctionAndTransport) {
  AddUsb();
  AddLan();
  const std::string mixed =
      File("W6_Y6_1.21.bin", MakeMixedImage(std::string(1440, 'l'), std::string(128, 'u')));
  const std::string w6 = File("W6_1.21.bin", std::string(1440, 'w'));
  TDatHeaderFields fields;
  fields.DeviceID = 0x0F8141CF;
  fields.SiliconSignature = 0x23050131;
  const std::string dat = File("vrx2_3he.dat", MakeDatFile(fields, std::string(3000, 'z')));
  Open(kExpert);
  TMainForm& f = *form_;
  ASSERT_NE(f.Updater().GetDevice(upp_USB), nullptr) << AllLines();
  ASSERT_NE(f.Updater().GetDevice(upp_LAN), nullptr) << AllLines();
  struct Row {
    QRadioButton* function;
    QRadioButton* transport;
    std::string file;
    TOperationCall call;
    TUp_ProcessorType upp;
    uint8_t busy;
  } rows[] = {
      {f.RbFirmware, f.RbBoth, mixed, oc_UpdateBoth, upp_USB, bsFirmware},
      {f.RbFirmware, f.RbLAN, w6, oc_Update, upp_LAN, bsFirmware},
      {f.RbFactory, f.RbBoth, "", oc_FactoryBoth, upp_USB, bsFactory},
      {f.RbFactory, f.RbUSB, "", oc_FactoryPartition, upp_USB, bsFactory},
      {f.RbFpga, f.RbUSB, dat, oc_Fpga, upp_USB, bsFpga},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(OperationCallText(r.call));
    if (!r.function->isChecked()) Press(r.function);
    if (!r.transport->isChecked()) Press(r.transport);
    ASSERT_TRUE(r.transport->isChecked());
    if (!r.file.empty()) Browse(r.file);
    if (r.call == oc_Fpga) {
      // Erase on, verify off.
      ASSERT_FALSE(f.CbFpgaErase->isChecked());
      ASSERT_TRUE(f.CbFpgaVerify->isChecked());
      Press(f.CbFpgaErase);
      Press(f.CbFpgaVerify);
    }
    starter_->requests.clear();
    starter_->result = up_ThreadRunning;
    release_ = false;
    HoldTheOperation();
    TTickLog ticks(f);
    PressStart();
    ASSERT_EQ(starter_->requests.size(), 1u) << AllLines();
    EXPECT_EQ(starter_->requests[0].Dispatch.Call, r.call);
    if (r.call != oc_UpdateBoth && r.call != oc_FactoryBoth) {
      EXPECT_EQ(starter_->requests[0].Dispatch.Upp, r.upp);
    }
    if (r.call == oc_Fpga) {
      EXPECT_EQ(starter_->requests[0].FileName, dat);
      EXPECT_TRUE(starter_->requests[0].Erase);
      EXPECT_TRUE(starter_->requests[0].Program);
      EXPECT_FALSE(starter_->requests[0].Verify);
    }
    EXPECT_EQ(f.Busy(), r.busy);
    EXPECT_TRUE(f.ProgressTimer->isActive());
    // While it runs, a second Start and a new function are refused: the
    // user's clicks, as the display server sends them, change nothing.
    const uint8_t function = f.Function();
    qz_test::PostClick(*f.BtnStart);
    qz_test::PostClick(function == ft_config ? *f.RbFirmware : *f.RbConfig);
    Idle(200);
    EXPECT_EQ(starter_->requests.size(), 1u);
    EXPECT_EQ(f.Function(), function);
    EXPECT_EQ(f.Busy(), r.busy);
    // The worker ends: two ticks end the operation.
    EndTheHeldWorker();
    ASSERT_TRUE(FollowToTheEnd()) << AllLines();
    ExpectTheEndInTwoTicks(ticks, r.busy);
    EXPECT_EQ(f.LastReadAgain(), ReadAgainAfter(r.busy));
    starter_->worker = nullptr;
  }
}

TEST_F(OperationWindow, CustomerBuildAlwaysSendsTheBuiltInImage) {
  AddUsb();
  AddLan();
  Open(kCustomer);
  // The transport is not the user's choice in this build.
  EXPECT_FALSE(form_->PnlSub->isEnabled());
  EXPECT_EQ(form_->SubFunction(), kSubBoth);
  PressStart();
  ASSERT_EQ(starter_->requests.size(), 1u);
  EXPECT_EQ(starter_->requests[0].Dispatch.Call, oc_UpdateStream);
}

TEST_F(OperationWindow, FailedStartReturnsToIdle) {
  AddLan();
  const std::string w6 = File("W6_1.21.bin", std::string(1440, 'w'));
  Open(kExpert, "SubFunction=1\n");
  Browse(w6);
  starter_->result = up_OpenError;
  // Pressed while the timer still follows the start-up's read: the start
  // that ran nothing ends that follow too.
  ASSERT_TRUE(form_->ProgressTimer->isActive());
  PressStart();
  EXPECT_EQ(form_->Busy(), bsIdle);
  ASSERT_TRUE(FollowToTheEnd());
  PressStart();
  EXPECT_EQ(starter_->requests.size(), 2u);
  EXPECT_EQ(form_->Busy(), bsIdle);
  // No device is open: nothing to follow.
  EXPECT_FALSE(form_->ProgressTimer->isActive());
  // Another user connected: nothing is started.
  starter_->connected_user_result = up_TooManyUser;
  PressStart();
  EXPECT_EQ(starter_->user_checks, 3);
  EXPECT_EQ(starter_->requests.size(), 2u);
  EXPECT_EQ(form_->Busy(), bsIdle);
  EXPECT_TRUE(form_->BtnStart->isEnabled());
}

TEST_F(OperationWindow, EngineStarterRefusalLeavesTheWindowIdle) {
  AddLan();
  const std::string w6 = File("W6_1.21.bin", std::string(1440, 'w'));
  Open(kExpert, "SubFunction=1\n");
  TOperationRequest request;
  request.Dispatch = DispatchOperation(form_->Variant(), ft_firmware, kSubBoth);
  // No file chosen: the engine's own starter refuses.
  EXPECT_EQ(TEngineStarters(form_->Updater()).Start(request), up_FileNotFound);
  request.Dispatch = DispatchOperation(form_->Variant(), ft_config, kSubLan);
  EXPECT_EQ(TEngineStarters(form_->Updater()).Start(request), up_InvalidParameter);
  // The chosen file is gone when Start is pressed: the engine refuses.
  form_->SetOperationStarter(std::make_unique<TEngineStarters>(form_->Updater()));
  Browse(w6);
  std::filesystem::remove(w6);
  PressStart();
  EXPECT_EQ(form_->Busy(), bsIdle) << AllLines();
  EXPECT_FALSE(form_->Updater().ThreadRunning());
  ASSERT_TRUE(FollowToTheEnd());
  EXPECT_FALSE(form_->Updater().GetDevice(upp_LAN)->IsConnected());
}

TEST_F(OperationWindow, ConfigurationWrite) {
  AddLan();
  Open(kExpert, "Function=1\n", true);
  // No USB device listed: Both becomes LAN.
  EXPECT_EQ(form_->SubFunction(), kSubLan);
  EXPECT_TRUE(form_->ConfigTimer->isActive());
  ASSERT_TRUE(esp_->isVisible()) << AllLines();
  ASSERT_EQ(esp_->HostNameEdit->text(), "Lab-Rack");
  EXPECT_FALSE(form_->BtnStart->isEnabled());
  // Forced without a change: nothing to write.
  Press(esp_->ForceBtn);
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->BtnStart->isEnabled(); }));
  PressStart();
  EXPECT_TRUE(ListHolds("Firmware configuration already set; remain unchanged"));
  EXPECT_EQ(starter_->user_checks, 0);
  // An input that fails its check: the message, the box, no write.
  EXPECT_FALSE(esp_->Changed());
  RetypeText(esp_->IpAddressEdit, "");
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->BtnStart->isEnabled(); }));
  PressStart();
  EXPECT_TRUE(ListHolds("Missing input IP address")) << AllLines();
  EXPECT_EQ(dialogs_.errors, QStringList{"Missing input IP address"});
  EXPECT_TRUE(starter_->requests.empty());
  // The password and the gateway changed: their bits go out.
  Press(esp_->UndoConfigBtn);
  RetypeText(esp_->PasswordEdit, "0000CAFE");
  RetypeText(esp_->GatewayEdit, "10.0.0.254");
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->BtnStart->isEnabled(); }));
  PressStart();
  ASSERT_EQ(starter_->requests.size(), 1u);
  EXPECT_EQ(starter_->requests[0].Dispatch.Call, oc_Config);
  EXPECT_EQ(starter_->requests[0].Dispatch.Upp, upp_LAN);
  EXPECT_EQ(starter_->config_mask, cm_Password | cm_Gateway);
  EXPECT_EQ(form_->Busy(), bsConfig);
  ASSERT_TRUE(FollowToTheEnd()) << AllLines();
  EXPECT_EQ(form_->LastReadAgain(), ra_NewConfig);
  Press(form_->RbFirmware);
  EXPECT_FALSE(form_->ConfigTimer->isActive());
}

TEST_F(OperationWindow, FunctionChangeClosesTheEditorsAndTheirWriteStartsOnlyAConfiguration) {
  OpenConfiguration();
  TQZ_FlashVariables partner = ReadConfiguration();
  partner.Gateway = "192.168.1.254";
  diff_->ShowDifferences(ReadConfiguration(), partner);
  diff_->show();
  hrb_->show();
  Press(form_->RbFactory);
  EXPECT_FALSE(esp_->isVisible());
  EXPECT_FALSE(hrb_->isVisible());
  EXPECT_FALSE(diff_->isVisible());
  EXPECT_FALSE(form_->cmdShowConfig->isEnabled());
  // Should the editor be shown again, its Write starts no other function.
  esp_->show();
  Press(esp_->ForceBtn);
  Press(esp_->WriteConfigBtn);
  EXPECT_TRUE(starter_->requests.empty());
  EXPECT_EQ(form_->Busy(), bsIdle);
  EXPECT_NE(DebugLogText(dir_).find("TMainForm.WriteConfigBtnClick refused"), std::string::npos);
}

TEST_F(OperationWindow, EditorsAreDisabledWhileTheWriteRuns) {
  OpenConfiguration();
  TQZ_Uploader& u = form_->Updater();
  HoldTheOperation();
  RetypeText(esp_->HostNameEdit, "vrx-lab2");
  Press(esp_->WriteConfigBtn);
  ASSERT_EQ(form_->Busy(), bsConfig);
  ASSERT_EQ(starter_->config_mask, cm_NickName);
  for (QWidget* w : std::initializer_list<QWidget*>{
           esp_->gbIP, esp_->gbCAN, esp_->GbPPI, esp_->gbPassword, esp_->gbConfig,
           esp_->GbHardFeatureProfi, esp_->gbReservedProfi, esp_->gbSerialNumberProfi,
           esp_->WriteConfigBtn, esp_->UndoConfigBtn, hrb_->GbNickName, hrb_->gbConfig,
           hrb_->WriteConfigBtn}) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  }
  Idle(250);
  EXPECT_FALSE(esp_->gbIP->isEnabled());
  release_ = true;
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->Busy() == bsIdle; }));
  EXPECT_FALSE(u.ThreadRunning());
}

TEST_F(OperationWindow, AWriteThatDoesNotStartGivesTheEditorsBack) {
  OpenConfiguration();
  starter_->result = up_OpenError;
  RetypeText(esp_->HostNameEdit, "vrx-lab2");
  Press(esp_->WriteConfigBtn);
  ASSERT_EQ(starter_->requests.size(), 1u);
  EXPECT_EQ(form_->Busy(), bsIdle);
  EXPECT_TRUE(esp_->gbIP->isEnabled());
  EXPECT_TRUE(esp_->WriteConfigBtn->isEnabled());
  EXPECT_TRUE(esp_->UndoConfigBtn->isEnabled());
  EXPECT_EQ(esp_->HostNameEdit->text(), "vrx-lab2");
  EXPECT_TRUE(hrb_->gbConfig->isEnabled());
}

TEST_F(OperationWindow, ForceAndTheFocusSurviveTheConfigurationTimer) {
  OpenConfiguration();
  ASSERT_TRUE(form_->ConfigTimer->isActive());
  Press(esp_->ForceBtn);
  Idle(350);
  EXPECT_TRUE(esp_->Changed());
  EXPECT_TRUE(esp_->WriteConfigBtn->isEnabled());
  for (QWidget* w : std::initializer_list<QWidget*>{esp_->PasswordEdit, esp_->CANRxIDEdit,
                                                    esp_->GatewayEdit, esp_->HardBoxes[0]}) {
    EXPECT_TRUE(TConfigFormESP::IsMarked(w)) << w->objectName().toStdString();
  }
  // The user empties the address and goes on in the name.
  RetypeText(esp_->IpAddressEdit, "");
  esp_->HostNameEdit->setFocus();
  Idle(350);
  EXPECT_EQ(esp_->focusWidget(), esp_->HostNameEdit);
  EXPECT_TRUE(dialogs_.errors.isEmpty());
  // Write checks the inputs: the message, and the focus on the edit in error.
  Press(esp_->WriteConfigBtn);
  EXPECT_EQ(dialogs_.errors, QStringList{"Missing input IP address"});
  EXPECT_TRUE(ListHolds("Missing input IP address"));
  EXPECT_EQ(esp_->focusWidget(), esp_->IpAddressEdit);
  EXPECT_TRUE(starter_->requests.empty());
}

TEST_F(OperationWindow, AnIdleSecondOfTheConfigurationFunctionWritesNoLogLine) {
  OpenConfiguration();
  ASSERT_TRUE(form_->cmdDebugLog->isChecked());
  ASSERT_TRUE(form_->ConfigTimer->isActive());
  Idle(100);
  const std::string before = DebugLogText(dir_);
  ASSERT_FALSE(before.empty());
  Idle(1000);
  EXPECT_EQ(DebugLogText(dir_).size(), before.size()) << DebugLogText(dir_).substr(before.size());
}

TEST_F(OperationWindow, EndOfAnOperationInTwoTicks) {
  AddUsb();
  const std::string y6 = File("Y6_1.21.bin", std::string(128 * 3, 'y'));
  Open(kExpert, "SubFunction=2\n");
  Browse(y6);
  TQZ_Uploader& u = form_->Updater();
  starter_->worker = [&u, this](TUp_ProcessorType, bool, TUp_Run&) {
    const int row = ProgressRow(upp_USB, st_TransmitCode);
    u.StartProgressRow(row, 200);
    u.AdvanceProgressRow(row, 50);
    while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    u.FinishProgressRow(row);
    return up_NoError;
  };
  TTickLog ticks(*form_);
  PressStart();
  ASSERT_EQ(form_->Busy(), bsFirmware);
  ASSERT_TRUE(form_->ProgressTimer->isActive());
  // The worker's rows reach the grid: firmware row 3 is "Transmit code".
  ASSERT_TRUE(ProcessEventsUntil([this] { return Cell(3, 1) == "Running"; }));
  EXPECT_EQ(Cell(3, 3), "25");
  EXPECT_EQ(Cell(3, 2), "50");
  EXPECT_EQ(form_->GridProgressDrawCell(2, 3).BarPixels, 50);
  EXPECT_TRUE(form_->GridProgressDrawCell(1, 3).Bold);
  EXPECT_FALSE(form_->LastRun());
  EndTheHeldWorker();
  ASSERT_TRUE(FollowToTheEnd()) << AllLines();
  // The first tick after the worker's end frees it and finds none left,
  // with the row's end in the grid; the next one ends the operation.
  ExpectTheEndInTwoTicks(ticks, bsFirmware);
  size_t first = 0;
  while (first < ticks.ticks.size() && !ticks.ticks[first].WorkerDoneBefore) ++first;
  ASSERT_LT(first, ticks.ticks.size());
  EXPECT_EQ(ticks.ticks[first].State, "Done");
  EXPECT_EQ(ticks.ticks[first].Percent, "100");
  EXPECT_FALSE(form_->ProgressTimer->isActive());
  EXPECT_EQ(form_->LastReadAgain(), ra_Versions);
}

// Alt+F4 during an operation asks whether to cancel it. An operation that
// ends while the box is up takes the box with it: the close goes on as the
// close of an idle window, nothing cancelled and nothing read again.
TEST_F(OperationWindow, TheCloseQuestionGoesWithTheOperationItAsksAbout) {
  AddUsb();
  const std::string y6 = File("Y6_1.21.bin", std::string(128 * 3, 'y'));
  Open(kExpert, "SubFunction=2\n");
  Browse(y6);
  HoldTheOperation();
  PressStart();
  ASSERT_EQ(form_->Busy(), bsFirmware);
  UiDialogs().YesNoWhile = dialogs_.Before().YesNoWhile;  // the real box
  // The user reads the box and answers nothing; the operation ends
  // meanwhile. A box that never goes is answered No at last.
  QString asked;
  bool read_while_asked = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  QTimer user;
  user.setInterval(0);
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    if (asked.isEmpty()) {
      asked = box->text();
      release_ = true;
    }
    read_while_asked = read_while_asked || form_->Busy() == bsReadVersion;
    if (std::chrono::steady_clock::now() > give_up) box->done(QMessageBox::No);
  });
  user.start();
  qz_test::PostClose(*form_);
  ASSERT_TRUE(ProcessEventsUntil([this] { return !form_->isVisible(); })) << AllLines();
  EXPECT_TRUE(asked.startsWith("An operation is running.")) << asked.toStdString();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_FALSE(read_while_asked);
  EXPECT_EQ(form_->LastReadAgain(), ra_None);
  EXPECT_FALSE(form_->Updater().GetCancel());
}

TEST_F(OperationWindow, CancelEndsTheOperation) {
  AddUsb();
  TDatHeaderFields fields;
  fields.DeviceID = 0x0F8141CF;
  fields.SiliconSignature = 0x23050131;
  const std::string dat = File("vrx2_3he.dat", MakeDatFile(fields, std::string(3000, 'z')));
  Open(kExpert, "SubFunction=2\nFunction=2\n");
  Browse(dat);
  TQZ_Uploader& u = form_->Updater();
  starter_->worker = [&u](TUp_ProcessorType upp, bool, TUp_Run&) {
    while (!u.CancelRequested(upp)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    u.UpdateCancelFlag();
    return up_Canceled;
  };
  PressStart();
  ASSERT_EQ(form_->Busy(), bsFpga);
  Press(form_->BtnCancel);
  // The real timer ends it.
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->Busy() == bsIdle; }));
  EXPECT_EQ(form_->LastReadAgain(), ra_Devices);
  ASSERT_TRUE(FollowToTheEnd());
  EXPECT_FALSE(form_->ProgressTimer->isActive());
}

TEST_F(OperationWindow, GridFollowsTheFunction) {
  AddUsb();
  AddLan();
  Open(kExpert, "Function=3\n");
  EXPECT_EQ(Cell(1, 0), "Read version");
  EXPECT_EQ(Cell(3, 0), "Reset");
  EXPECT_EQ(Cell(4, 0), "-");
  EXPECT_EQ(form_->BtnStart->text(), "Reset to factory partition");
  TQZ_Uploader& u = form_->Updater();
  starter_->worker = [&u, this](TUp_ProcessorType, bool, TUp_Run&) {
    u.SetProgressRow(ProgressRow(upp_LAN, st_Reset), {ps_Failed, 1, 4});
    u.SetProgressRow(ProgressRow(upp_USB, st_ReadVersion), {ps_Running, 0, 0});
    while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return up_NoError;
  };
  PressStart();
  ASSERT_EQ(form_->Busy(), bsFactory);
  // The real timer brings the worker's rows into the grid.
  ASSERT_TRUE(ProcessEventsUntil([this] { return Cell(3, 4) == "Failed"; }));
  EXPECT_EQ(Cell(3, 6), "25");
  EXPECT_EQ(Cell(1, 1), "Running");
  EXPECT_EQ(form_->GridProgressDrawCell(4, 3).Colour, cc_Red);
  // Both "State" headings follow the USB "Read version" step.
  EXPECT_EQ(form_->GridProgressDrawCell(4, 0).Colour, cc_Green);
  EXPECT_TRUE(form_->GridProgressDrawCell(1, 0).Bold);
  release_ = true;
  ASSERT_TRUE(FollowToTheEnd());
  Press(form_->RbFpga);
  EXPECT_EQ(Cell(5, 0), "FPGA action");
  EXPECT_EQ(form_->BtnStart->text(), "Update FPGA");
}

TEST_F(OperationWindow, TransportShowsItsSide) {
  AddUsb();
  AddLan();
  const std::string mixed =
      File("W6_Y6_1.21.bin", MakeMixedImage(std::string(1440, 'l'), std::string(128, 'u')));
  Open(kExpert);
  Press(form_->RbUSB);
  EXPECT_EQ(form_->SubFunction(), kSubUsb);
  EXPECT_FALSE(form_->PnlLan->isEnabled());
  EXPECT_TRUE(form_->PnlUsb->isEnabled());
  EXPECT_EQ(form_->PnlLan->palette().color(QPalette::WindowText), QColor(192, 192, 192));
  EXPECT_TRUE(ListHolds("LAN: -"));
  Press(form_->RbBoth);
  EXPECT_TRUE(form_->PnlLan->isEnabled());
  EXPECT_NE(form_->PnlLan->palette().color(QPalette::WindowText), QColor(192, 192, 192));
  // While an operation runs, the file list and the transport stay as they are.
  Browse(mixed);
  HoldTheOperation();
  PressStart();
  ASSERT_EQ(form_->Busy(), bsFirmware);
  qz_test::PostClick(*form_->RbLAN);
  Idle(200);
  EXPECT_EQ(form_->SubFunction(), kSubBoth);
  EXPECT_TRUE(form_->RbBoth->isChecked());
  EXPECT_FALSE(form_->GbFile->isEnabled());
  release_ = true;
  ASSERT_TRUE(FollowToTheEnd());
}

TEST_F(OperationWindow, FirmwareFileChoice) {
  const std::string y6 = File("Y6_1_32.bin");
  const std::string plain = File("plain.bin");
  const std::string w6 = File("W6_2_07.bin");
  const std::string bi3 = File("Y6_1_32.bi3");
  Open(kExpert, "FileCount=4\nFile_0=" + y6 + "\nFile_1=" + plain + "\nFile_2=" + w6 +
                    "\nFile_3=" + bi3 + "\n");
  Press(form_->RbUSB);
  ASSERT_EQ(form_->ComboFile->count(), 1);
  EXPECT_EQ(form_->ComboFile->itemText(0).toStdString(), y6);
  EXPECT_EQ(form_->FileExtensions(), TStringList{".bin"});
  EXPECT_EQ(form_->OpenDialog().Filter, "Y6-Binary (Y6_*.bin Y6_*.bi3);;ESP-Binary (*.bin *.bi3)");
  EXPECT_EQ(form_->OpenDialog().DefaultExt, ".bin");

  // A browsed file that the list's rules drop: the newest listed one is taken.
  Browse(plain);
  EXPECT_EQ(form_->FileList()[0], plain);
  EXPECT_EQ(form_->ComboFile->currentText().toStdString(), y6);
  EXPECT_EQ(form_->Updater().FileName(), y6);
  EXPECT_TRUE(dialogs_.questions.isEmpty());

  // With the filter of every image, the file is listed and asked about.
  dialogs_.open_filter_index = 2;
  dialogs_.answer = false;
  Browse(plain);
  EXPECT_EQ(dialogs_.questions,
            QStringList{"File name may not match. Needed: *Y6_*.bin\r\nDo you want to continue?"});
  EXPECT_TRUE(ListHolds("File name does not match. Needed: *Y6_*.bin"));
  EXPECT_EQ(form_->ComboFile->currentIndex(), -1);
  EXPECT_EQ(form_->Updater().FileName(), "");
  // The list keeps the path; ".bi3" files are never listed.
  EXPECT_EQ(form_->ComboFile->count(), 3);
  dialogs_.answer = true;
  Browse(plain);
  EXPECT_EQ(form_->ComboFile->currentText().toStdString(), plain);
  EXPECT_EQ(form_->Updater().FileName(), plain);

  // Both processors need the mixed image.
  Press(form_->RbBoth);
  Browse(w6);
  EXPECT_TRUE(ListHolds("File name does not match. Needed: W6_Y6_*.bin"));
  EXPECT_EQ(form_->ComboFile->currentIndex(), -1);
}

TEST_F(OperationWindow, FpgaFileChoice) {
  AddUsb();
  const std::string jbc = File("design.jbc");
  const std::string da3 = File("design.da3");
  const std::string dat = File("other.dat");
  Open(kExpert,
       "SubFunction=2\nFileCount=3\nFile_0=" + jbc + "\nFile_1=" + da3 + "\nFile_2=" + dat + "\n");
  // The device's read tells its FPGA: a MicroSemi one.
  Press(form_->RbFpga);
  ASSERT_EQ(form_->Updater().FpgaInfo().FpgaType, ft_MicroSemi) << AllLines();
  EXPECT_EQ(form_->FileExtensions(), (TStringList{".dat", ".da3"}));
  ASSERT_EQ(form_->ComboFile->count(), 2);
  EXPECT_EQ(form_->ComboFile->itemText(0).toStdString(), da3);
  EXPECT_EQ(form_->ComboFile->itemText(1).toStdString(), dat);
  EXPECT_EQ(form_->OpenDialog().Filter, "MicroSemi FPGA files (*.dat);;all files (*.*)");
  EXPECT_TRUE(form_->GbFpga->isVisibleTo(form_.get()));
  EXPECT_TRUE(form_->PnlFileFpga->isVisibleTo(form_.get()));
  // An Altera file for a MicroSemi device is refused.
  dialogs_.open_filter_index = 2;
  Browse(jbc);
  // Not listed: the newest listed file is taken and handed over.
  EXPECT_EQ(form_->ComboFile->currentText().toStdString(), da3);
  EXPECT_EQ(form_->Updater().FpgaInfo().FileName.empty(), form_->ComboFile->currentIndex() < 0);
  // Without header information the FPGA message window says so.
  ASSERT_TRUE(ChooseEntry(*form_->ComboFile, QString::fromStdString(dat)));
  Press(form_->BtnFileInfo);
  ASSERT_GE(messages_->ListBox->LineCount(), 1);
  EXPECT_EQ(messages_->ListBox->LineText(messages_->ListBox->LineCount() - 1).toStdString(),
            "No FPGA file infos for file " + dat);
  // A recent file that has gone is refused, not half taken.
  std::filesystem::remove(dat);
  ASSERT_TRUE(ChooseEntry(*form_->ComboFile, QString::fromStdString(da3)));
  ASSERT_TRUE(ChooseEntry(*form_->ComboFile, QString::fromStdString(dat)));
  EXPECT_TRUE(ListHolds(QString::fromStdString("File cannot be read: " + dat)));
  EXPECT_EQ(form_->ComboFile->currentIndex(), -1);
  EXPECT_EQ(form_->Updater().FpgaInfo().FileName, "");
}

}  // namespace
