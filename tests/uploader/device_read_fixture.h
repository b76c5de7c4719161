// The engine against simulated VRX2 devices through the real transports:
// a LAN device at its own loopback address, a USB device under umockdev,
// each with its simulated processor, the test clock, a scripted window and
// a log file of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lan_device_sim.h"
#include "login_token_decoder.h"
#include "manual_clock.h"
#include "missing_disconnect_list.h"
#include "network_device.h"
#include "scripted_window.h"
#include "sim_vrx2_processor.h"
#include "sim_work.h"
#include "stand_in_path.h"
#include "uploader.h"
#include "uploader_test_log.h"
#include "usb_device_models.h"
#include "usb_test_bed.h"
#include "usb_thread.h"
#include "wait_until.h"

// The suites build twice: once for the LAN device alone, once for the USB
// device under umockdev's preload (whose wrappers of the file calls hide
// them from the thread sanitizer, so the LAN tests stay out of it).
#ifndef QZ_DEVICE_READ_USB
#define QZ_DEVICE_READ_USB 0
#endif

namespace qz_test {

inline constexpr bool kThroughUsb = QZ_DEVICE_READ_USB != 0;

// The test clock for waits against a device that answers in real time: a
// pause of the code under test takes a fraction of its time really (a fifth
// by default), so the device's answers keep their order against the report
// device's NVS repeat (600 ms) while a 5000-ms wait passes in one second.
// The clock moves on only while the simulated devices have nothing in
// flight (sim_work.h), so a slow machine delays an answer but never lets a
// wait pass it by.
class TScaledClock : public ScopedManualClock {
 public:
  // 1: pauses take their full time (for waits on the transports' own
  // threads, which pause in real time).
  void SetScale(uint64_t scale) { scale_ = scale; }
  void Sleep(uint64_t ms) override {
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / scale_.load()));
    ScopedManualClock::Sleep(ms);
  }
  // Waits (real time, bounded as WaitUntil) until `pred` holds, the clock
  // running meanwhile as in a sleep: a transport thread's pause on the clock
  // (the delay before a command) ends although no code under test sleeps.
  template <class Pred>
  bool RunUntil(Pred pred) {
    return WaitUntil([&] {
      if (pred()) return true;
      TSimWork::WaitDone();
      Advance(1);
      return false;
    });
  }

 private:
  std::atomic<uint64_t> scale_{5};
};

// One device with its two processors and a fresh engine; a test table makes
// one per row, so that the rows of a test share its loopback address.
class TDeviceBench {
 public:
  // Loopback addresses of these suites: 127.0.0.140 to 127.0.0.149, one per
  // test (CTest runs the tests side by side).
  static std::string LanIP(int n) { return "127.0.0." + std::to_string(140 + n); }

  explicit TDeviceBench(int LogId) : up_(LogId), log_id_(LogId) {
    // The reachability checks of the LAN device get a stand-in that answers.
    ping_.Add("ping", "for h; do :; done\n" + TLanDeviceSim::PingGuard() +
                          "echo PING\necho 'reply'\nexit 0\n");
    up_.SetWindow(&window_);
    lan_->SetVersion(Version("W6", 1, 14));
    usb_->SetVersion(Version("Y6", 1, 14));
  }
  ~TDeviceBench() {
    up_.CloseDevice(upp_USB, false);
    up_.CloseDevice(upp_LAN, false);
    up_.SetUsbDevice(nullptr);
    up_.SetNetDevice(nullptr);
    MissingDisconnectList().Clear();
    usb_model_->SetStream(nullptr);
    if (usb_device_) TUsbTestBed::Instance().RemoveAll();
  }

  static TSimVrx2Processor::TVersion Version(const std::string& board, int major, int minor) {
    TSimVrx2Processor::TVersion v;
    v.Board = board;
    v.Major = major;
    v.Minor = minor;
    return v;
  }

  // The LAN processor behind a simulated device at LanIP(n), selected.
  void SelectLan(int n) {
    sim_ = std::make_unique<TLanDeviceSim>(LanIP(n));
    ASSERT_TRUE(sim_->Listening());
    sim_->SetOpenDataConnection(true);
    AttachToLan(*sim_, lan_);
    auto device = std::make_unique<TQZ_NetworkDevice>(log_id_, -1, nullptr, false, LanIP(n), "");
    TLanTimeouts t;
    // Long enough for a loaded machine under a sanitizer, short for silence.
    t.ConnectAnswerMs = 2000;
    t.AnswerMs = 2000;
    t.BlockAnswerMs = 2000;
    device->SetTimeouts(t);
    up_.SetNetDevice(std::move(device));
  }

  // The USB processor behind a simulated ESP device, enumerated and selected.
  void SelectUsb() {
    const TSimUsbSpec spec = EspCdcSpec("1A2B_Lab");
    usb_device_ = TUsbTestBed::Instance().Add(spec);
    usb_model_->SetProcessor(usb_);
    usb_device_->SetModel(usb_model_);
    usb_model_->StreamOnOwnTiming(usb_device_);
    ASSERT_EQ(up_.EnumUsbDevices(false), 1);
    up_.SetUsbDevice(up_.GetUsbDevice(0));
  }

  // The two processors of one device see each other.
  void Partners() {
    lan_->SetPartner(usb_.get());
    usb_->SetPartner(lan_.get());
  }

  // Open in normal mode and read the version, as the window reads a device.
  void OpenAndReadVersion(TUp_ProcessorType upp) {
    ASSERT_EQ(up_.OpenDevice(upp, false, true), up_NoError) << up_.LastError();
    ASSERT_EQ(up_.GetDeviceFirmwareVersion(upp), up_NoError);
    // The LAN device asks for the hardware features once the stream has
    // begun; its answer is the transport's own.
    WaitForHardFeatures(upp);
  }
  // The transports ask for the hardware features once the stream has
  // begun; the answer is theirs, and the test's reads come after it.
  void WaitForHardFeatures(TUp_ProcessorType upp = upp_LAN) {
    const std::string request{'\x85', 'E', 'i', '\x05'};
    ASSERT_TRUE(clock_.RunUntil([&] {
      if (upp == upp_LAN) {
        return lan_->CountCommands(request) > 0 && !up_.NetDevice()->HardFeaturePending();
      }
      TQZ_UsbThread* thread = up_.UsbDevice()->UsbThread.load();
      return usb_->CountCommands(request) > 0 && thread != nullptr &&
             !thread->FHardFeaturePending.load();
    }));
  }

  // The NVS reads that reached a processor, in order.
  static std::vector<std::string> NVSReads(const TSimVrx2Processor& p) {
    std::vector<std::string> reads;
    for (const auto& c : p.Commands()) {
      if (c.size() == 4 && static_cast<uint8_t>(c[0]) == 0x85 && (c[1] == 'E' || c[1] == 'G'))
        reads.push_back(c);
    }
    return reads;
  }
  static std::string Read(char who, char key, uint8_t n) {
    return std::string{'\x85', who, key, static_cast<char>(n)};
  }

  bool HasKind(TUp_MessageKind kind) const {
    for (const auto& m : window_.Messages()) {
      if (m.Kind == kind) return true;
    }
    return false;
  }

  TScaledClock clock_;
  StandInPath ping_;
  TScriptedWindow window_;
  std::shared_ptr<TSimVrx2Processor> lan_ = std::make_shared<TSimVrx2Processor>();
  std::shared_ptr<TSimVrx2Processor> usb_ = std::make_shared<TSimVrx2Processor>();
  std::shared_ptr<TSimEspCdcModel> usb_model_ = std::make_shared<TSimEspCdcModel>();
  std::shared_ptr<TSimUsbDevice> usb_device_;
  std::unique_ptr<TLanDeviceSim> sim_;
  TQZ_Uploader up_;
  const int log_id_;
};

}  // namespace qz_test
