// An uploader for engine tests, wired to real transports: a scripted window,
// a LAN device simulated at its own 127.0.0.N (with a stand-in ping that
// answers) and/or an ESP-based USB device on the umockdev test bed, found by
// the uploader's own enumeration. The USB part needs umockdev's preload
// (qz_add_usb_test, as uploader_usb_device_test does).
//
// The simulated devices answer what a test scripts: the LAN simulator's
// AnswerCommand, and the USB model's Answer (below), both with the binary
// reports of an ESP-based device. Both answer the read of the hardware
// features (NVS integer 5) by default, as a device does.
//
// Clock: the bed installs none. Tests whose waits are long install a manual
// clock (ManualClockFromNow) that outlives the bed; a USB test that opens
// with the real clock installs it after the open.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "esp_report_builder.h"
#include "lan_device_sim.h"
#include "manual_clock.h"
#include "scripted_window.h"
#include "stand_in_path.h"
#include "uploader.h"
#include "usb_device_models.h"

namespace qz_test {

// The uploader with its protected state opened up for tests.
class TTestUploader : public TQZ_Uploader {
 public:
  using TQZ_Uploader::HandPasswordToLanDevice;
  using TQZ_Uploader::TQZ_Uploader;
  void SetConfig(const TQZ_FlashVariables& Config) { LastRun()->Config = Config; }
};

// An ESP-based USB device that also answers scripted commands: every command
// the host writes (after its user switch) that equals a scripted one gets
// the scripted reports, sent to the user it was addressed to.
class TUploaderUsbModel : public TSimEspCdcModel {
 public:
  void Answer(const std::string& cmd, std::vector<EspReportBuilder> reports);
  void OnOut(TSimUsbDevice& device, uint8_t endpoint, const std::string& data) override;

 private:
  std::mutex answers_lock_;  // guards answers_
  std::vector<std::pair<std::string, std::vector<EspReportBuilder>>> answers_;
};

// The parts of an ESP-based device's version report and NVS answers.
struct TEspVersion {
  std::string Hardware = "VRX";  // "HRB3" names the HRB variant
  uint32_t Serial = 0x1A2B;
  int User = 1;
  std::string Firmware = "W6-1.14";
  std::string Date = "240115";
  std::string Fpga = "240101.01";
  std::string IP;  // dotted; empty: the report carries none
  std::string Text() const;
};
EspReportBuilder EspVersionReport(const TEspVersion& Version);
EspReportBuilder EspTextMessage(uint16_t Id, const std::string& Text);
// An answer that the transports put into the tools buffer as it is.
EspReportBuilder EspToolsAnswer(const std::string& Bytes);
EspReportBuilder EspNvsIntegerAnswer(uint8_t Item, uint32_t Value);
std::string Le32(uint32_t Value);

class TUploaderTestBed {
 public:
  static constexpr uint32_t kHardFeature = 0x00000001;

  explicit TUploaderTestBed(int LogId);
  ~TUploaderTestBed();
  TUploaderTestBed(const TUploaderTestBed&) = delete;
  TUploaderTestBed& operator=(const TUploaderTestBed&) = delete;

  TTestUploader& Up() { return *up_; }
  TScriptedWindow& Window() { return window_; }

  // A simulated ESP LAN device at Ip, selected in the uploader. The device
  // object gets answer time-outs of AnswerMs.
  TLanDeviceSim& AddLanDevice(const std::string& Ip, int AnswerMs = 300);
  TLanDeviceSim& Lan() { return *lan_; }
  // A new device object for the simulated device, selected in the uploader,
  // as the window makes one when the device is picked again.
  void RenewLanDevice();
  // Sends a report on the data connection once it is there, and waits until
  // the device's receive buffer holds it (Delivered) or only until it is sent.
  bool SendLan(const EspReportBuilder& Report, bool Delivered = true);
  bool SendLan(const std::string& Bytes, bool Delivered = true);
  // What the LAN device's processor sends when its data connection opens:
  // its cleared buffer, then these reports (default: the version report of
  // TEspVersion{}).
  void SetLanGreeting(std::vector<EspReportBuilder> Reports);
  void SetLanVersion(const TEspVersion& Version) { SetLanGreeting({EspVersionReport(Version)}); }
  // After the open: this open's greeting has arrived and been taken in, and
  // the hardware features that it made the device read are known. True when
  // both happened.
  bool LanGreeted();
  // The ping stand-in fails from now on (the device seems away).
  void PingFails();

  // A simulated ESP USB device with this serial string, enumerated by the
  // uploader and selected. Its login (BE) is answered with the buffer-cleared
  // status and Version.
  TUploaderUsbModel& AddUsbDevice(const std::string& Serial, const TEspVersion& Version);
  TUploaderUsbModel& UsbModel() { return *usb_model_; }
  TSimUsbDevice& UsbSim() { return *usb_sim_; }
  // The USB device leaves the bus; returns once libusb no longer lists it.
  void PullUsb();
  // Sends a report to USB user `User` (1..4).
  void SendUsb(const EspReportBuilder& Report, int User = 1);

 private:
  const int log_id_;
  TScriptedWindow window_;
  StandInPath ping_;
  std::unique_ptr<TLanDeviceSim> lan_;
  class TLanGreeting;
  std::shared_ptr<TLanGreeting> lan_greeting_;
  int lan_answer_ms_ = 0;
  std::shared_ptr<TUploaderUsbModel> usb_model_;
  std::shared_ptr<TSimUsbDevice> usb_sim_;
  std::unique_ptr<TTestUploader> up_;
};

// A manual clock that starts at the ticks of the clock in force, so that a
// device opened with the real clock sees time go on without a jump. Hold it
// in a member declared before the bed: the bed's threads read it to the end.
inline std::unique_ptr<ScopedManualClock> ManualClockFromNow() {
  return std::make_unique<ScopedManualClock>(GetTicks());
}

}  // namespace qz_test
