// Takes the README's pictures: the program's real windows of one build on a
// real display (Xvfb under a window manager, see scripts/screenshots.sh), against a simulated
// device with its LAN processor on 127.0.0.240 and its USB processor on the
// USB test bed (run under umockdev's preload). It drives the window as a
// user would and writes one PNG file per scene into the output directory.
//
//   ui_screenshots customer|expert|fpga <output directory>
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QRadioButton>
#include <QScreen>
#include <QTableWidget>
#include <QThread>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "config_form_esp.h"
#include "lan_device_sim.h"
#include "logger.h"
#include "main_form.h"
#include "number_forms.h"
#include "operation_state.h"
#include "program_main.h"
#include "sim_firmware_road.h"
#include "sim_fpga.h"
#include "sim_vrx2_processor.h"
#include "source_slots.h"
#include "ui_test_support.h"
#include "usb_device_models.h"
#include "usb_test_bed.h"

using namespace qz_test;

namespace {

constexpr int kTransmitRow = 3;  // "Transmit code" in the progress grid
const char kLanIP[] = "127.0.0.240";
constexpr uint32_t kPassword = 0x0000BEEF;  // the device's remote-login password

// The device's configuration as both processors store it, so that the
// editor shows a device without differences.
void StoreConfiguration(TSimVrx2Processor& p) {
  for (uint8_t n = 0; n < TSimVrx2Processor::kIntegerItems; ++n) p.SetInteger(n, 0);
  p.SetInteger(0, 0x00C0FFEE);
  // Addresses with their first octet in the lowest byte.
  p.SetInteger(2, 0xF000007F);  // 127.0.0.240
  p.SetInteger(3, 0x00FFFFFF);  // 255.255.255.0
  p.SetInteger(4, 0x0100007F);  // 127.0.0.1
  p.SetString(0, "lab-3");
  p.SetInteger(1, kPassword);
}

// One VRX2 device on the firmware road: its LAN processor behind the LAN
// simulator and its USB processor (with the FPGA) on the USB test bed, each
// the other's partner.
class TSimDevice {
 public:
  TSimDevice(bool with_lan, int minor) {
    TSimVrx2Processor::TVersion v;
    v.Serial = 0x00C0FFEE;
    v.Minor = minor;
    v.IP = kLanIP;
    v.Board = "Y6";
    usb_->SetVersion(v);
    StoreConfiguration(*usb_);
    if (with_lan) {
      v.Board = "W6";
      lan_->SetVersion(v);
      StoreConfiguration(*lan_);
      lan_->SetPartner(usb_.get());
      usb_->SetPartner(lan_.get());
      sim_ = std::make_unique<TLanDeviceSim>(kLanIP);
      lan_road_ = std::make_unique<TSimFirmwareRoad>(lan_);
      lan_road_->AttachLan(*sim_, net_);
      sim_->SetOpenDataConnection(true);
      // Slow enough that the progress grid shows the code going out.
      sim_->SetBlockPause(200);
    }
    net_.Answer(kLanIP);
    const TSimUsbSpec spec = EspCdcSpec("VRX2-C0FFEE");
    usb_road_->AttachUsb(spec);
    AttachFpgaToRoad(*usb_road_, fpga_);
  }

  ~TSimDevice() {
    fpga_->Stop();  // before the road it answers through
    usb_road_.reset();
    // The simulator's end stops the LAN road's threads: while the road is there.
    sim_.reset();
    TUsbTestBed::Instance().RemoveAll();
  }

 private:
  TSimRoadNet net_;  // ping and nslookup stand-ins
  std::shared_ptr<TSimVrx2Processor> usb_ = std::make_shared<TSimVrx2Processor>();
  std::shared_ptr<TSimVrx2Processor> lan_ = std::make_shared<TSimVrx2Processor>();
  std::unique_ptr<TLanDeviceSim> sim_;
  std::unique_ptr<TSimFirmwareRoad> lan_road_;
  std::unique_ptr<TSimFirmwareRoad> usb_road_ = std::make_unique<TSimFirmwareRoad>(usb_);
  std::shared_ptr<TSimFpga> fpga_ = std::make_shared<TSimFpga>(usb_);
};

// The window as a user sees it: taken from the screen with the caption and
// frame that the window manager drew around it.
bool Save(QWidget& window, const std::string& path) {
  window.raise();
  window.activateWindow();
  window.repaint();
  // The window manager draws its frame and the display takes the contents.
  QElapsedTimer drawn;
  drawn.start();
  while (drawn.elapsed() < 500) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  const QRect frame = window.frameGeometry();
  const QPixmap picture =
      window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  const bool saved = picture.save(QString::fromStdString(path), "PNG");
  std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "could not write", path.c_str());
  return saved;
}

int Run(const std::string& edition, const std::string& title, const std::string& out) {
  // Firmware 1.30: older than the built-in image's USB half; the FPGA-only
  // build's device has the 1.32 that FPGA access needs.
  TSimDevice device(edition != "fpga", edition == "fpga" ? 32 : 30);
  TProgramDir dir;
  // The device is known from an earlier run: its address is in the settings.
  if (edition != "fpga") dir.Write("QZ_VRX2_FirmwareUploader.ini", "IPCount=1\nIP_0=127.0.0.240\n");
  TRecordedDialogs dialogs;  // no box may wait for a person
  TMainFormSetup setup;
  setup.Title = title;
  setup.ExeDir = dir.Path();
  TMainForm form(setup);
  CreateSideWindows(form);
  form.show();
  form.LosGehts();
  if (edition != "fpga") form.ComboNet->setCurrentIndex(form.ComboNet->findText("IP: 127.0.0.240"));
  // Taken once the read is over and its connections are closed: the timer's
  // last tick has put the connection indicators out.
  bool ok = ProcessEventsUntil([&form] {
    for (TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
      TQZ_BaseDevice* device = form.Updater().GetDevice(upp);
      if (device != nullptr && device->IsConnected()) return false;
    }
    return form.Busy() == bsIdle && !form.ProgressTimer->isActive();
  });
  ok = Save(form, out + "/" + edition + "-main.png") && ok;

  if (edition == "customer") {
    // A firmware update from the built-in image over both ports, taken while
    // the code goes out.
    TFormLogin* login = form.SideWindows().Login;
    UiDialogs().ShowModal = [login](QDialog& d) {
      if (&d != login) return int(QDialog::Rejected);
      return AnswerLoginDialog(*login, QString::number(kPassword, 16).rightJustified(8, '0'));
    };
    form.BtnStart->click();
    // Taken half-way through the USB side's code, the longer of the two
    // (its commands carry 128 bytes each), so both sides show progress.
    const bool sending = ProcessEventsUntil([&form] {
      const QTableWidgetItem* cell = form.GridProgress->item(kTransmitRow, 3);
      const int percent = cell != nullptr ? cell->text().toInt() : 0;
      return percent >= 40 && percent < 100;
    });
    if (!sending) std::fprintf(stderr, "the code transfer was not seen\n");
    ok = sending && Save(form, out + "/" + edition + "-update.png") && ok;
    // The operation runs to its end and the device is read again.
    ok =
        ProcessEventsUntil(
            [&form] { return form.Busy() == bsIdle && !form.ProgressTimer->isActive(); }, 120000) &&
        ok;
  }
  if (edition != "fpga") {
    // The configuration function reads the configuration into the editor.
    form.RbConfig->click();
    TConfigFormESP* esp = form.SideWindows().ConfigESP;
    ok = ProcessEventsUntil([esp] { return esp->isVisible() && esp->Flash().Valid; }) && ok;
    if (esp->ForceBtn->isVisible()) {
      // The expert build: "Force configuration" marks every value to be written.
      esp->ForceBtn->click();
      ok = ProcessEventsUntil([esp] { return esp->WriteConfigBtn->isEnabled(); }) && ok;
    }
    ok = Save(*esp, out + "/" + edition + "-config.png") && ok;
  }
  for (const QString& e : dialogs.errors) std::fprintf(stderr, "box: %s\n", qPrintable(e));
  ok = ok && dialogs.errors.isEmpty();
  form.close();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s customer|expert|fpga <output directory>\n", argv[0]);
    return 2;
  }
  const std::string edition = argv[1];
  std::string title;
  if (edition == "customer") title = QZ_TITLE_CUSTOMER;
  if (edition == "expert") title = QZ_TITLE_EXPERT;
  if (edition == "fpga") title = QZ_TITLE_FPGA;
  if (title.empty()) return 2;
  LogInitialize();
  InitSources();
  int result;
  {
    QApplication app(argc, argv);
    QApplication::setApplicationName("QZ_VRX2_FirmwareUploader");
    result = Run(edition, title, argv[2]);
  }
  FinalizeSources();
  LogFinalize();
  return result;
}
