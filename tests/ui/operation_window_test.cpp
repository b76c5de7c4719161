// The main window starting and following an operation: the dispatch of Start
// to the uploader's starters (scripted here), the progress timer's end of an
// operation, cancel, the progress grid and the choice of a firmware or FPGA
// file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "about_form.h"
#include "config_form_diff.h"
#include "config_form_esp.h"
#include "config_form_hrb.h"
#include "engine_starters.h"
#include "main_form.h"
#include "messages_form.h"
#include "ui_test_support.h"
#include "uploader.h"

namespace {

const char kCustomer[] = "Q+Z VRX2 Uploader";
const char kExpert[] = "Q+Z VRX2 Uploader Profi";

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
  TUp_ThreadMethod worker;

 private:
  TQZ_Uploader& u_;
};

class OperationWindow : public testing::Test {
 protected:
  // `editors` adds the configuration editors and the difference window.
  void Open(const char* title, const std::string& ini = "", bool editors = false) {
    if (!ini.empty()) dir_.Write("QZ_VRX2_FirmwareUploader.ini", ini);
    TMainFormSetup setup;
    setup.Title = title;
    setup.ExeDir = dir_.Path();
    form_ = std::make_unique<TMainForm>(setup);
    messages_ = new TMessagesForm(form_.get());
    TSideWindows side{messages_, new TFormAbout(form_.get())};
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
    if (!form_) return;
    form_->BtnCancelClick();
    ProcessEventsUntil([this] { return !form_->Updater().ThreadRunning(); });
  }
  bool ListHolds(const QString& text) const {
    for (int i = 0; i < form_->ListBox->LineCount(); ++i) {
      if (form_->ListBox->LineText(i) == text) return true;
    }
    return false;
  }
  QString Cell(int row, int col) const {
    const QTableWidgetItem* item = form_->GridProgress->item(row, col);
    return item ? item->text() : QString();
  }
  std::string File(const std::string& name) {
    dir_.Write(name, "image");
    return dir_.Path() + name;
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
  // The events of `ms` milliseconds: the configuration timer ticks.
  static void Idle(int ms) {
    ProcessEventsUntil([] { return false; }, ms);
  }

  TProgramDir dir_;
  TRecordedDialogs dialogs_;
  std::unique_ptr<TMainForm> form_;
  TMessagesForm* messages_ = nullptr;
  TScriptedStarter* starter_ = nullptr;
  TConfigFormDiff* diff_ = nullptr;
  TConfigFormESP* esp_ = nullptr;
  TConfigFormHRB* hrb_ = nullptr;
};

TEST_F(OperationWindow, StartDispatchesByFunctionAndTransport) {
  Open(kExpert);
  TMainForm& f = *form_;
  struct Row {
    QRadioButton* function;
    QRadioButton* transport;
    TOperationCall call;
    TUp_ProcessorType upp;
    uint8_t busy;
  } rows[] = {
      {f.RbFirmware, f.RbBoth, oc_UpdateBoth, upp_USB, bsFirmware},
      {f.RbFirmware, f.RbLAN, oc_Update, upp_LAN, bsFirmware},
      {f.RbFactory, f.RbBoth, oc_FactoryBoth, upp_USB, bsFactory},
      {f.RbFactory, f.RbUSB, oc_FactoryPartition, upp_USB, bsFactory},
      {f.RbFpga, f.RbUSB, oc_Fpga, upp_USB, bsFpga},
  };
  f.CbFpgaErase->setChecked(true);
  f.CbFpgaVerify->setChecked(false);
  for (const Row& r : rows) {
    SCOPED_TRACE(OperationCallText(r.call));
    r.function->setChecked(true);
    r.transport->setChecked(true);
    starter_->requests.clear();
    starter_->result = up_ThreadRunning;
    f.BtnStartClick();
    ASSERT_EQ(starter_->requests.size(), 1u);
    EXPECT_EQ(starter_->requests[0].Dispatch.Call, r.call);
    if (r.call != oc_UpdateBoth && r.call != oc_FactoryBoth) {
      EXPECT_EQ(starter_->requests[0].Dispatch.Upp, r.upp);
    }
    if (r.call == oc_Fpga) {
      EXPECT_TRUE(starter_->requests[0].Erase);
      EXPECT_TRUE(starter_->requests[0].Program);
      EXPECT_FALSE(starter_->requests[0].Verify);
    }
    EXPECT_EQ(f.Busy(), r.busy);
    EXPECT_TRUE(f.ProgressTimer->isActive());
    // While it runs, a second Start and a new function are refused.
    f.BtnStartClick();
    EXPECT_EQ(starter_->requests.size(), 1u);
    const uint8_t function = f.Function();
    (function == ft_config ? f.RbFirmware : f.RbConfig)->setChecked(true);
    EXPECT_EQ(f.Function(), function);
    // Nothing runs in the engine: two ticks end the operation.
    f.ProgressTimerTimer();
    EXPECT_TRUE(f.LastRun());
    f.ProgressTimerTimer();
    EXPECT_EQ(f.Busy(), bsIdle);
    EXPECT_FALSE(f.ProgressTimer->isActive());
  }
}

TEST_F(OperationWindow, CustomerBuildAlwaysSendsTheBuiltInImage) {
  Open(kCustomer);
  form_->RbLAN->setChecked(true);
  form_->BtnStartClick();
  ASSERT_EQ(starter_->requests.size(), 1u);
  EXPECT_EQ(starter_->requests[0].Dispatch.Call, oc_UpdateStream);
}

TEST_F(OperationWindow, FailedStartReturnsToIdle) {
  Open(kExpert);
  starter_->result = up_OpenError;
  form_->BtnStartClick();
  EXPECT_EQ(starter_->requests.size(), 1u);
  EXPECT_EQ(form_->Busy(), bsIdle);
  // No device is open: nothing to follow.
  EXPECT_FALSE(form_->ProgressTimer->isActive());
  // Another user connected: nothing is started.
  starter_->connected_user_result = up_TooManyUser;
  form_->BtnStartClick();
  EXPECT_EQ(starter_->requests.size(), 1u);
  EXPECT_EQ(form_->Busy(), bsIdle);
}

TEST_F(OperationWindow, EngineStarterRefusalLeavesTheWindowIdle) {
  Open(kExpert);
  form_->SetOperationStarter(std::make_unique<TEngineStarters>(form_->Updater()));
  TOperationRequest request;
  request.Dispatch = DispatchOperation(form_->Variant(), ft_firmware, kSubBoth);
  // No file chosen: the engine's own starter refuses.
  EXPECT_EQ(TEngineStarters(form_->Updater()).Start(request), up_FileNotFound);
  request.Dispatch = DispatchOperation(form_->Variant(), ft_config, kSubLan);
  EXPECT_EQ(TEngineStarters(form_->Updater()).Start(request), up_InvalidParameter);
  form_->BtnStartClick();
  EXPECT_EQ(form_->Busy(), bsIdle);
  EXPECT_FALSE(form_->Updater().ThreadRunning());
}

TEST_F(OperationWindow, ConfigurationWrite) {
  Open(kExpert);
  int32_t mask = 0;
  std::string error;
  form_->SetConfigSource([&](bool, TQZ_FlashVariables& c) {
    c.ChangeMask = mask;
    return error;
  });
  form_->RbConfig->setChecked(true);
  // No USB device listed: Both becomes LAN.
  EXPECT_EQ(form_->SubFunction(), kSubLan);
  EXPECT_TRUE(form_->ConfigTimer->isActive());
  form_->BtnStartClick();
  EXPECT_TRUE(ListHolds("Firmware configuration already set; remain unchanged"));
  EXPECT_EQ(starter_->user_checks, 0);
  error = "Nick name too long";
  form_->BtnStartClick();
  EXPECT_TRUE(ListHolds("Nick name too long"));
  EXPECT_EQ(dialogs_.errors, QStringList{"Nick name too long"});
  EXPECT_TRUE(starter_->requests.empty());
  error.clear();
  mask = 0x12;
  form_->BtnStartClick();
  ASSERT_EQ(starter_->requests.size(), 1u);
  EXPECT_EQ(starter_->requests[0].Dispatch.Call, oc_Config);
  EXPECT_EQ(starter_->requests[0].Dispatch.Upp, upp_LAN);
  EXPECT_EQ(starter_->config_mask, 0x12);
  EXPECT_EQ(form_->Busy(), bsConfig);
  form_->ProgressTimerTimer();
  form_->ProgressTimerTimer();
  EXPECT_EQ(form_->LastReadAgain(), ra_NewConfig);
  form_->RbFirmware->setChecked(true);
  EXPECT_FALSE(form_->ConfigTimer->isActive());
}

TEST_F(OperationWindow, FunctionChangeClosesTheEditorsAndTheirWriteStartsOnlyAConfiguration) {
  OpenConfiguration();
  TQZ_FlashVariables partner = ReadConfiguration();
  partner.Gateway = "192.168.1.254";
  diff_->ShowDifferences(ReadConfiguration(), partner);
  diff_->show();
  hrb_->show();
  form_->RbFactory->click();
  EXPECT_FALSE(esp_->isVisible());
  EXPECT_FALSE(hrb_->isVisible());
  EXPECT_FALSE(diff_->isVisible());
  EXPECT_FALSE(form_->cmdShowConfig->isEnabled());
  // Should the editor be shown again, its Write starts no other function.
  esp_->show();
  esp_->ForceBtn->click();
  ASSERT_TRUE(esp_->WriteConfigBtn->isEnabled());
  esp_->WriteConfigBtn->click();
  EXPECT_TRUE(starter_->requests.empty());
  EXPECT_EQ(form_->Busy(), bsIdle);
  EXPECT_NE(DebugLogText(dir_).find("TMainForm.WriteConfigBtnClick refused"), std::string::npos);
}

TEST_F(OperationWindow, EditorsAreDisabledWhileTheWriteRuns) {
  OpenConfiguration();
  TQZ_Uploader& u = form_->Updater();
  std::atomic<bool> release{false};
  starter_->worker = [&release](TUp_ProcessorType, bool) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return up_NoError;
  };
  RetypeText(esp_->HostNameEdit, "vrx-lab2");
  ASSERT_TRUE(esp_->WriteConfigBtn->isEnabled());
  esp_->WriteConfigBtn->click();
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
  release = true;
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->Busy() == bsIdle; }));
  EXPECT_FALSE(u.ThreadRunning());
}

TEST_F(OperationWindow, AWriteThatDoesNotStartGivesTheEditorsBack) {
  OpenConfiguration();
  starter_->result = up_OpenError;
  RetypeText(esp_->HostNameEdit, "vrx-lab2");
  esp_->WriteConfigBtn->click();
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
  esp_->ForceBtn->click();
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
  esp_->WriteConfigBtn->click();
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
  Open(kExpert);
  TQZ_Uploader& u = form_->Updater();
  std::atomic<bool> release{false};
  starter_->worker = [&u, &release](TUp_ProcessorType, bool) {
    const int row = ProgressRow(upp_USB, st_TransmitCode);
    u.StartProgressRow(row, 200);
    u.AdvanceProgressRow(row, 50);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    u.FinishProgressRow(row);
    return up_NoError;
  };
  form_->RbUSB->setChecked(true);
  form_->BtnStartClick();
  ASSERT_EQ(form_->Busy(), bsFirmware);
  ASSERT_TRUE(form_->ProgressTimer->isActive());
  // The worker's rows reach the grid: firmware row 3 is "Transmit code".
  ASSERT_TRUE(ProcessEventsUntil([this] { return Cell(3, 1) == "Running"; }));
  EXPECT_EQ(Cell(3, 3), "25");
  EXPECT_EQ(Cell(3, 2), "50");
  EXPECT_EQ(form_->GridProgressDrawCell(2, 3).BarPixels, 50);
  EXPECT_TRUE(form_->GridProgressDrawCell(1, 3).Bold);
  EXPECT_FALSE(form_->LastRun());
  form_->ProgressTimer->stop();
  release = true;
  while (!u.WorkerFinished(upp_USB)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first tick frees the finished worker and finds none left.
  form_->ProgressTimerTimer();
  EXPECT_FALSE(u.WorkerExists(upp_USB));
  EXPECT_TRUE(form_->LastRun());
  EXPECT_EQ(form_->Busy(), bsFirmware);
  EXPECT_EQ(Cell(3, 1), "Done");
  EXPECT_EQ(Cell(3, 3), "100");
  form_->ProgressTimer->start();
  form_->ProgressTimerTimer();
  EXPECT_EQ(form_->Busy(), bsIdle);
  EXPECT_FALSE(form_->ProgressTimer->isActive());
  EXPECT_EQ(form_->LastReadAgain(), ra_Versions);
}

TEST_F(OperationWindow, CancelEndsTheOperation) {
  Open(kExpert);
  TQZ_Uploader& u = form_->Updater();
  starter_->worker = [&u](TUp_ProcessorType upp, bool) {
    while (!u.CancelRequested(upp)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    u.UpdateCancelFlag();
    return up_Canceled;
  };
  form_->RbFpga->setChecked(true);
  form_->BtnStartClick();
  ASSERT_EQ(form_->Busy(), bsFpga);
  form_->BtnCancelClick();
  // The real timer ends it.
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->Busy() == bsIdle; }));
  EXPECT_FALSE(form_->ProgressTimer->isActive());
  EXPECT_EQ(form_->LastReadAgain(), ra_Devices);
}

TEST_F(OperationWindow, GridFollowsTheFunction) {
  Open(kExpert);
  form_->RbFactory->setChecked(true);
  EXPECT_EQ(Cell(1, 0), "Read version");
  EXPECT_EQ(Cell(3, 0), "Reset");
  EXPECT_EQ(Cell(4, 0), "-");
  EXPECT_EQ(form_->BtnStart->text(), "Reset to factory partition");
  TQZ_Uploader& u = form_->Updater();
  u.SetProgressRow(ProgressRow(upp_LAN, st_Reset), {ps_Failed, 1, 4});
  u.SetProgressRow(ProgressRow(upp_USB, st_ReadVersion), {ps_Running, 0, 0});
  form_->ProgressTimerTimer();
  EXPECT_EQ(Cell(3, 4), "Failed");
  EXPECT_EQ(Cell(3, 6), "25");
  EXPECT_EQ(Cell(1, 1), "Running");
  EXPECT_EQ(form_->GridProgressDrawCell(4, 3).Colour, cc_Red);
  // Both "State" headings follow the USB "Read version" step.
  EXPECT_EQ(form_->GridProgressDrawCell(4, 0).Colour, cc_Green);
  EXPECT_TRUE(form_->GridProgressDrawCell(1, 0).Bold);
  form_->RbFpga->setChecked(true);
  EXPECT_EQ(Cell(5, 0), "FPGA action");
  EXPECT_EQ(form_->BtnStart->text(), "Update FPGA");
}

TEST_F(OperationWindow, TransportShowsItsSide) {
  Open(kExpert);
  form_->RbUSB->setChecked(true);
  EXPECT_EQ(form_->SubFunction(), kSubUsb);
  EXPECT_FALSE(form_->PnlLan->isEnabled());
  EXPECT_TRUE(form_->PnlUsb->isEnabled());
  EXPECT_EQ(form_->PnlLan->palette().color(QPalette::WindowText), QColor(192, 192, 192));
  EXPECT_TRUE(ListHolds("LAN: -"));
  form_->RbBoth->setChecked(true);
  EXPECT_TRUE(form_->PnlLan->isEnabled());
  EXPECT_NE(form_->PnlLan->palette().color(QPalette::WindowText), QColor(192, 192, 192));
  // While an operation runs, the file list and the transport stay as they are.
  form_->BtnStartClick();
  ASSERT_EQ(form_->Busy(), bsFirmware);
  form_->RbLAN->setChecked(true);
  EXPECT_EQ(form_->SubFunction(), kSubBoth);
  EXPECT_TRUE(form_->RbBoth->isChecked());
  EXPECT_FALSE(form_->GbFile->isEnabled());
}

TEST_F(OperationWindow, FirmwareFileChoice) {
  const std::string y6 = File("Y6_1_32.bin");
  const std::string plain = File("plain.bin");
  const std::string w6 = File("W6_2_07.bin");
  const std::string bi3 = File("Y6_1_32.bi3");
  Open(kExpert, "FileCount=4\nFile_0=" + y6 + "\nFile_1=" + plain + "\nFile_2=" + w6 +
                    "\nFile_3=" + bi3 + "\n");
  form_->RbUSB->setChecked(true);
  ASSERT_EQ(form_->ComboFile->count(), 1);
  EXPECT_EQ(form_->ComboFile->itemText(0).toStdString(), y6);
  EXPECT_EQ(form_->FileExtensions(), TStringList{".bin"});
  EXPECT_EQ(form_->OpenDialog().Filter, "Y6-Binary (Y6_*.bin Y6_*.bi3);;ESP-Binary (*.bin *.bi3)");
  EXPECT_EQ(form_->OpenDialog().DefaultExt, ".bin");

  // A browsed file that the list's rules drop: the newest listed one is taken.
  dialogs_.open_answer = QString::fromStdString(plain);
  form_->BtnBrowseClick();
  EXPECT_EQ(form_->FileList()[0], plain);
  EXPECT_EQ(form_->ComboFile->currentText().toStdString(), y6);
  EXPECT_EQ(form_->Updater().FileName(), y6);
  EXPECT_TRUE(dialogs_.questions.isEmpty());

  // With the filter of every image, the file is listed and asked about.
  dialogs_.open_filter_index = 2;
  dialogs_.answer = false;
  form_->BtnBrowseClick();
  EXPECT_EQ(dialogs_.questions,
            QStringList{"File name may not match. Needed: *Y6_*.bin\r\nDo you want to continue?"});
  EXPECT_TRUE(ListHolds("File name does not match. Needed: *Y6_*.bin"));
  EXPECT_EQ(form_->ComboFile->currentIndex(), -1);
  EXPECT_EQ(form_->Updater().FileName(), "");
  // The list keeps the path; ".bi3" files are never listed.
  EXPECT_EQ(form_->ComboFile->count(), 3);
  dialogs_.answer = true;
  form_->BtnBrowseClick();
  EXPECT_EQ(form_->ComboFile->currentText().toStdString(), plain);
  EXPECT_EQ(form_->Updater().FileName(), plain);

  // Both processors need the mixed image.
  form_->RbBoth->setChecked(true);
  dialogs_.open_answer = QString::fromStdString(w6);
  form_->BtnBrowseClick();
  EXPECT_TRUE(ListHolds("File name does not match. Needed: W6_Y6_*.bin"));
  EXPECT_EQ(form_->ComboFile->currentIndex(), -1);
}

TEST_F(OperationWindow, FpgaFileChoice) {
  const std::string jbc = File("design.jbc");
  const std::string da3 = File("design.da3");
  const std::string dat = File("other.dat");
  Open(kExpert, "FileCount=3\nFile_0=" + jbc + "\nFile_1=" + da3 + "\nFile_2=" + dat + "\n");
  form_->Updater().FpgaInfo().FpgaType = ft_MicroSemi;
  form_->RbFpga->setChecked(true);
  EXPECT_EQ(form_->FileExtensions(), (TStringList{".dat", ".da3"}));
  ASSERT_EQ(form_->ComboFile->count(), 2);
  EXPECT_EQ(form_->ComboFile->itemText(0).toStdString(), da3);
  EXPECT_EQ(form_->ComboFile->itemText(1).toStdString(), dat);
  EXPECT_EQ(form_->OpenDialog().Filter, "MicroSemi FPGA files (*.dat);;all files (*.*)");
  EXPECT_TRUE(form_->GbFpga->isVisibleTo(form_.get()));
  EXPECT_TRUE(form_->PnlFileFpga->isVisibleTo(form_.get()));
  // An Altera file for a MicroSemi device is refused.
  dialogs_.open_answer = QString::fromStdString(jbc);
  dialogs_.open_filter_index = 2;
  form_->BtnBrowseClick();
  // Not listed: the newest listed file is taken and handed over.
  EXPECT_EQ(form_->ComboFile->currentText().toStdString(), da3);
  EXPECT_EQ(form_->Updater().FpgaInfo().FileName.empty(), form_->ComboFile->currentIndex() < 0);
  // Without header information the FPGA message window says so.
  form_->ComboFile->setCurrentIndex(1);
  form_->BtnFileInfoClick();
  ASSERT_GE(messages_->ListBox->LineCount(), 1);
  EXPECT_EQ(messages_->ListBox->LineText(messages_->ListBox->LineCount() - 1).toStdString(),
            "No FPGA file infos for file " + dat);
  // A recent file that has gone is refused, not half taken.
  std::filesystem::remove(dat);
  form_->ComboFile->setCurrentIndex(0);
  form_->ComboFile->setCurrentIndex(1);
  EXPECT_TRUE(ListHolds(QString::fromStdString("File cannot be read: " + dat)));
  EXPECT_EQ(form_->ComboFile->currentIndex(), -1);
  EXPECT_EQ(form_->Updater().FpgaInfo().FileName, "");
}

}  // namespace
