// The main window's USB list through the engine and the real libusb, on the
// USB test bed: devices with and without a serial-number string, the choice
// of one, and its read; the customer build's firmware label as devices
// are dropped (the LAN partner on 127.0.5.11).
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "about_form.h"
#include "device_lists.h"
#include "lan_device_sim.h"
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

const char kCustomer[] = "Q+Z VRX2 Uploader";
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
  // USB only by default, so that no LAN entry is read at start.
  void Open(const char* title = kExpert, const std::string& ini = "SubFunction=2\n") {
    dir_.Write(kIni, ini);
    TMainFormSetup setup;
    setup.Title = title;
    setup.ExeDir = dir_.Path();
    setup.LanTimeouts = TestLanTimeouts();
    form_ = std::make_unique<TMainForm>(setup);
    form_->SetSideWindows(new TMessagesForm(form_.get()), new TFormAbout(form_.get()));
    form_->show();
    form_->LosGehts();
  }
  void TearDown() override {
    form_.reset();
    lan_sim_.reset();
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

  // The LAN processor of the same device, on its own address.
  void AddLanPartner(const std::string& ip) {
    auto processor = std::make_shared<TSimVrx2Processor>();
    TSimVrx2Processor::TVersion v;
    v.Serial = processors_.back()->Version().Serial;
    v.Board = "W6";
    v.IP = ip;
    processor->SetVersion(v);
    processor->SetPartner(processors_.back().get());
    processors_.back()->SetPartner(processor.get());
    lan_sim_ = std::make_unique<TLanDeviceSim>(ip);
    AttachToLan(*lan_sim_, processor);
    lan_sim_->SetOpenDataConnection(true);
    net_.Answer(ip);
    processors_.push_back(processor);
  }

  std::vector<std::shared_ptr<TSimVrx2Processor>> processors_;
  std::unique_ptr<TLanDeviceSim> lan_sim_;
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

TEST_F(UsbDeviceWindow, CustomerFirmwareLabelShowsOnlyTheProcessorsStillHeld) {
  AddReadable("E1", 0x1A2B, "127.0.5.11");
  AddLanPartner("127.0.5.11");
  Open(kCustomer, "IPCount=1\nIP_0=127.0.5.11\nIP=127.0.5.11\n");
  TQZ_Uploader& u = form_->Updater();
  ASSERT_NE(u.GetDevice(upp_USB), nullptr);
  ASSERT_NE(u.GetDevice(upp_LAN), nullptr);
  const std::string usb = u.GetVersionInfo(upp_USB).FwString;
  const std::string lan = u.GetVersionInfo(upp_LAN).FwString;
  ASSERT_EQ(lan, "W6-1.14 240115");
  EXPECT_EQ(form_->LblFirmwareVersion->text().toStdString(), JoinFirmwareText({usb, lan}));
  // The configuration function takes the USB side: the LAN device is
  // dropped without a read, the USB one read again.
  ASSERT_TRUE(form_->RbConfig->isEnabled());
  form_->RbConfig->click();
  ASSERT_EQ(form_->SubFunction(), kSubUsb);
  ASSERT_EQ(u.GetDevice(upp_LAN), nullptr);
  EXPECT_EQ(form_->LblFirmwareVersion->text().toStdString(), usb);
  // A new listing drops the USB device without a read: nothing is held.
  ASSERT_TRUE(form_->BtnRefreshUsb->isEnabled());
  form_->BtnRefreshUsb->click();
  ASSERT_EQ(u.GetDevice(upp_USB), nullptr);
  EXPECT_EQ(form_->LblFirmwareVersion->text(), "-");
}

}  // namespace
