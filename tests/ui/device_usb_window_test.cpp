// The main window's USB list through the engine and the real libusb, on the
// USB test bed: devices with and without a serial-number string, the choice
// of one, and its read.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "about_form.h"
#include "main_form.h"
#include "messages_form.h"
#include "sim_firmware_road.h"
#include "sim_vrx2_processor.h"
#include "ui_test_support.h"
#include "uploader.h"
#include "usb_device_models.h"
#include "usb_ids.h"
#include "usb_test_bed.h"

using namespace qz_test;

namespace {

const char kExpert[] = "Q+Z VRX2 Uploader Profi";
const char kIni[] = "QZ_VRX2_FirmwareUploader.ini";

TSimUsbSpec EspDevice(std::string serial) {
  TSimUsbSpec d;
  d.Kind = TSimUsbKind::EspCdc;
  d.VID = kEspressifCdcPair.VID;
  d.PID = kEspressifCdcPair.PID;
  d.Serial = std::move(serial);
  return d;
}

class UsbDeviceWindow : public testing::Test {
 protected:
  void Open() {
    // USB only, so that no LAN entry is read at start.
    dir_.Write(kIni, "SubFunction=2\n");
    TMainFormSetup setup;
    setup.Title = kExpert;
    setup.ExeDir = dir_.Path();
    form_ = std::make_unique<TMainForm>(setup);
    form_->SetSideWindows(new TMessagesForm(form_.get()), new TFormAbout(form_.get()));
    form_->show();
    form_->LosGehts();
  }
  void TearDown() override {
    form_.reset();
    bed_.RemoveAll();
  }
  QStringList UsbEntries() const { return ComboEntries(*form_->ComboUsb); }
  std::string Log() const { return DebugLogText(dir_); }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // A device whose processor answers, so that a read of it ends at once.
  void AddReadable(const std::string& serial, uint32_t serial_number, const std::string& ip = "") {
    auto processor = std::make_shared<TSimVrx2Processor>();
    TSimVrx2Processor::TVersion v;
    v.Serial = serial_number;
    v.Board = "Y6";
    v.IP = ip;
    processor->SetVersion(v);
    auto model = std::make_shared<TSimEspCdcModel>();
    model->SetProcessor(processor);
    bed_.Add(EspDevice(serial))->SetModel(model);
    processors_.push_back(processor);
  }

  std::vector<std::shared_ptr<TSimVrx2Processor>> processors_;
  TUsbTestBed& bed_ = TUsbTestBed::Instance();
  TSimRoadNet net_;  // ping and nslookup stand-ins
  TProgramDir dir_;
  TRecordedDialogs dialogs_;
  std::unique_ptr<TMainForm> form_;
};

TEST_F(UsbDeviceWindow, DevicesWithoutSerialAreLeftOutAndOnlyLoggedBesideValidOnes) {
  AddReadable("A1", 0xA1);
  bed_.Add(EspDevice(""));
  AddReadable("A3", 0xA3);
  Open();
  QStringList entries = UsbEntries();
  entries.sort();
  EXPECT_EQ(entries, (QStringList{"USB: A1", "USB: A3"}));
  EXPECT_EQ(Count(Log(), " is invalid."), 1u);
  EXPECT_NE(Log().find("2 VRX2 USB devices found"), std::string::npos);
  EXPECT_TRUE(dialogs_.errors.isEmpty());
}

TEST_F(UsbDeviceWindow, OnlyInvalidDevicesGiveOneErrorBoxWithTheRepowerRequest) {
  bed_.Add(EspDevice(""));
  Open();
  EXPECT_TRUE(dialogs_.errors.isEmpty());  // at start without messages
  EXPECT_EQ(Count(Log(), "Please re-power Q+Z Device and click Refresh button"), 1u);
  bed_.Add(EspDevice(""));
  form_->BtnRefreshUsb->click();
  ASSERT_EQ(dialogs_.errors.size(), 1);
  const QString box = dialogs_.errors[0];
  EXPECT_EQ(box.count(" is invalid.\r\n"), 2);
  EXPECT_TRUE(box.endsWith("Please re-power Q+Z Devices and click Refresh button"))
      << box.toStdString();
  EXPECT_EQ(form_->ComboUsb->count(), 0);
}

TEST_F(UsbDeviceWindow, ChosenDeviceIsHeldAndRead) {
  net_.Answer("127.0.0.189");
  AddReadable("B1", 0xBEEF, "127.0.0.189");
  Open();
  ASSERT_EQ(UsbEntries(), QStringList{"USB: B1"});
  // Listed at start with the first entry shown; the transport's handler
  // took it.
  ASSERT_NE(form_->Updater().GetDevice(upp_USB), nullptr);
  EXPECT_EQ(GetDeviceName(form_->Updater().GetDevice(upp_USB)), "USB: B1");
  EXPECT_EQ(form_->LblUsbSerialNumber->text(), "0000BEEF");
  EXPECT_EQ(form_->LblUsbPartnerName->text(), "127.0.0.189");
  // The address the USB processor names becomes the first known address and
  // the LAN list's choice; no LAN device is made for it.
  ASSERT_FALSE(form_->IPList().empty());
  EXPECT_EQ(form_->IPList()[0], "127.0.0.189");
  EXPECT_EQ(form_->ComboNet->currentText(), "IP: 127.0.0.189");
  EXPECT_EQ(form_->Updater().GetDevice(upp_LAN), nullptr);
  EXPECT_FALSE(form_->Updater().GetDevice(upp_USB)->IsConnected());
  // A new listing drops the held device first (its object is freed).
  form_->BtnRefreshUsb->click();
  EXPECT_EQ(form_->Updater().GetDevice(upp_USB), nullptr);
  EXPECT_EQ(form_->ComboUsb->currentIndex(), -1);
  form_->ComboUsb->setCurrentIndex(0);
  EXPECT_NE(form_->Updater().GetDevice(upp_USB), nullptr);
}

TEST_F(UsbDeviceWindow, RefreshFollowsDevicesThatArriveAndLeave) {
  Open();
  EXPECT_EQ(form_->ComboUsb->count(), 0);
  AddReadable("C1", 0xC1);
  // The hot-plug events reach the uploader only; the list follows on Refresh.
  EXPECT_EQ(form_->ComboUsb->count(), 0);
  form_->BtnRefreshUsb->click();
  EXPECT_EQ(UsbEntries(), QStringList{"USB: C1"});
  bed_.RemoveAll();
  form_->BtnRefreshUsb->click();
  EXPECT_EQ(form_->ComboUsb->count(), 0);
  EXPECT_EQ(form_->Updater().GetDevice(upp_USB), nullptr);
}

}  // namespace
