// The fixture of the firmware road's end-to-end tests: the uploader with a
// scripted window on a test clock (below), a LAN processor (simulated device at its
// own loopback address, reached by stand-in pings) and a USB processor (the
// real libusb path under umockdev, with hot-plug), each played by a
// simulated processor with its part of the road.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "clock.h"
#include "clock_hold.h"
#include "lan_device_sim.h"
#include "libusb_classes.h"
#include "log_tail.h"
#include "missing_disconnect_list.h"
#include "network_device.h"
#include "scripted_window.h"
#include "sim_firmware_road.h"
#include "sim_vrx2_processor.h"
#include "sim_work.h"
#include "uploader.h"
#include "uploader_test_log.h"
#include "usb_enum.h"
#include "usb_ids.h"
#include "usb_test_bed.h"
#include "wait_until.h"

namespace road_test {

using qz_test::TSimFirmwareRoad;
using qz_test::TSimRoadNet;
using qz_test::TSimVrx2Processor;

// The clock of the road's tests: it runs with real time, so that the
// transports' threads and their short pauses go on as on a real machine,
// while a pause of 50 ms or more (the engine's long waits: pings' time-outs,
// the programming wait's passes, the pause after a failed USB wait) takes a
// fiftieth of its time and the clock skips the rest, so a simulated device
// still gets a moment to answer within each of them. A skip waits until the
// simulated devices have handled what they have taken in (sim_work.h): a
// loaded machine delays a device's answer or return, but the clock never
// passes it by; a device's own delays and silences still run on real time.
class TRoadClock : public IClock {
 public:
  static constexpr uint64_t kShortenFromMs = 50;
  static constexpr uint64_t kShortenBy = 50;
  TRoadClock() : previous_(SetClock(this)) {}
  ~TRoadClock() override { SetClock(previous_); }
  TRoadClock(const TRoadClock&) = delete;
  TRoadClock& operator=(const TRoadClock&) = delete;

  uint64_t Ticks() override { return RealMs() + skipped_.load(); }
  WallTime Now() override {
    return WallTime(std::chrono::milliseconds(1700000000000LL + static_cast<int64_t>(Ticks())));
  }
  // Moves the clock on without sleeping (a test's long wait of its own).
  void Skip(uint64_t ms) {
    qz_test::TSimWork::WaitDone();
    Hold.Wait();
    skipped_ += ms;
  }
  // The time the clock has skipped so far: what the code's long pauses add,
  // whatever real time a loaded machine takes besides. An upper bound on a
  // wait's own pauses is taken on this.
  uint64_t Skipped() const { return skipped_.load(); }
  // A stall of the machine as load makes one: at the first pause on the
  // clock at which `begins` holds, it begins (`begun` runs, on that thread)
  // and lasts `ms` of real time; each thread that pauses on the clock
  // meanwhile stays runnable without getting on (it gives its core up in a
  // loop), then pauses as it asked. `ended` runs once, on the first thread
  // that goes on. `begins` runs on the code's threads: it takes no lock the
  // code may hold.
  void StallPauses(std::function<bool()> begins, std::chrono::milliseconds ms,
                   std::function<void()> begun, std::function<void()> ended) {
    auto stall = std::make_shared<TStall>();
    stall->Begins = std::move(begins);
    stall->Ms = ms;
    stall->Begun = std::move(begun);
    stall->Ended = std::move(ended);
    std::lock_guard<std::mutex> guard(stall_lock_);
    stall_ = std::move(stall);
  }
  void Sleep(uint64_t ms) override {
    HoldInStall();
    if (ms >= kShortenFromMs) {
      const uint64_t real = ms / kShortenBy;
      std::this_thread::sleep_for(std::chrono::milliseconds(real));
      Skip(ms - real);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }

 private:
  static uint64_t RealMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  struct TStall {
    std::function<bool()> Begins;
    std::chrono::milliseconds Ms{0};
    std::function<void()> Begun, Ended;
    std::once_flag Beginning, Ending;
    std::atomic<std::chrono::steady_clock::rep> Until{0};  // 0 until it began
  };
  void HoldInStall() {
    using Steady = std::chrono::steady_clock;
    std::shared_ptr<TStall> stall;
    {
      std::lock_guard<std::mutex> guard(stall_lock_);
      stall = stall_;
    }
    if (!stall) return;
    if (stall->Until.load() == 0) {
      if (!stall->Begins()) return;
      std::call_once(stall->Beginning, [&] {
        stall->Until = (Steady::now() + stall->Ms).time_since_epoch().count();
        stall->Begun();
      });
    }
    const Steady::time_point until{Steady::duration(stall->Until.load())};
    while (Steady::now() < until) sched_yield();
    std::call_once(stall->Ending, [&] { stall->Ended(); });
  }
  std::atomic<uint64_t> skipped_{0};
  std::mutex stall_lock_;
  std::shared_ptr<TStall> stall_;  // guarded by stall_lock_
  IClock* const previous_;

 public:
  TClockHold Hold;  // a condition of the test's own that holds the skips
};

// The uploader with the few fields a test sets as the window would.
class TRoadUploader : public TQZ_Uploader {
 public:
  using TQZ_Uploader::TQZ_Uploader;
  void SetConfig(const TQZ_FlashVariables& Config) { LastRun()->Config = Config; }
  // The result of the worker of upp once its body has returned, before the
  // poll frees it; nullopt while there is none.
  std::optional<TUp_Result> WorkerResult(TUp_ProcessorType upp) const {
    std::lock_guard<std::mutex> guard(FThreadLock);
    const auto& worker = upp == upp_USB ? FUsbThread : FLanThread;
    if (!worker || worker->Running()) return std::nullopt;
    return worker->Result();
  }
};

struct TMessageRecord {
  std::string Text;
  TUp_MessageKind Kind;
  bool operator==(const TMessageRecord& o) const { return Text == o.Text && Kind == o.Kind; }
};
inline std::ostream& operator<<(std::ostream& os, const TMessageRecord& m) {
  return os << "{\"" << m.Text << "\", " << static_cast<int>(m.Kind) << "}";
}

// Public members: the fault tables of the tests reach into them.
class RoadTest : public ::testing::Test {
 public:
  static constexpr const char* kUsbSerial = "00001A2B_Lab Rack";

  void SetUp() override {
    up_ = std::make_unique<TRoadUploader>(log_.Id());
    up_->SetWindow(&window_);
    up_->SetPassword(kTestPassword);
    up_->SetEspDeviceFilter([](uint16_t vid, uint16_t pid) { return IsEspVidPid(vid, pid); });
    up_->SetWaitEventPassMs(2);
    limits_.PingsUntilGone = 30;
    limits_.PingsUntilBack = 60;  // the simulated device's reboot runs in real time
    limits_.UsbWaitSteps = 1000;  // 2 s of real time at most
    up_->SetReturnLimits(limits_);
    up_->SetClearedConfigIP("127.0.0.169");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& m : window_.Messages()) std::cerr << "MSG " << m.Text << "\n";
    }
    WaitForWorkers();
    if (user_.joinable()) user_.join();
    if (hotplug_) UnregisterHotplugCallback();
    up_.reset();
    usb_road_.reset();
    lan_sim_.reset();  // its processor hook refers to the road
    lan_road_.reset();
    if (usb_) qz_test::TUsbTestBed::Instance().RemoveAll();
    MissingDisconnectList().Clear();
    ShowLogOfFailedTest(log_.Text());
  }

  // The LAN processor at 127.0.0.<host>, selected in the uploader.
  void AddLan(int host, int major = 1, int minor = 20, const std::string& board = "W6") {
    AddLanAt("127.0.0." + std::to_string(host), major, minor, board);
  }
  // The LAN processor leaves the bed; the uploader expects no new address.
  void RemoveLan() {
    up_->SetNetDevice(nullptr);
    up_->SetNewIP("");
    lan_sim_.reset();
    lan_road_.reset();
  }
  // The LAN processor at a loopback address of its own.
  void AddLanAt(const std::string& ip, int major = 1, int minor = 20,
                const std::string& board = "W6") {
    lan_ip_ = ip;
    lan_processor_ = std::make_shared<TSimVrx2Processor>();
    TSimVrx2Processor::TVersion v;
    v.Board = board;
    v.Major = major;
    v.Minor = minor;
    v.IP = lan_ip_;
    lan_processor_->SetVersion(v);
    lan_sim_ = std::make_unique<TLanDeviceSim>(lan_ip_);
    ASSERT_TRUE(lan_sim_->Listening());
    lan_sim_->SetOpenDataConnection(true);
    lan_road_ = std::make_unique<TSimFirmwareRoad>(lan_processor_);
    lan_road_->AttachLan(*lan_sim_, net_);
    auto device = std::make_unique<TQZ_NetworkDevice>(log_.Id(), -1, nullptr, false, lan_ip_, "");
    TLanTimeouts t;
    // Real-time waits: long enough for a simulated device that answers late
    // on a loaded machine under ThreadSanitizer (no road test scripts a
    // silent answer, so none of them waits these out).
    t.ConnectAnswerMs = 3000;
    t.AnswerMs = 3000;
    t.BlockAnswerMs = 3000;
    device->SetTimeouts(t);
    up_->SetNetDevice(std::move(device));
    SetVersion(upp_LAN, major, minor, board);
  }

  // The USB processor with this serial-number string, enumerated and selected.
  void AddUsb(int major = 1, int minor = 20, const std::string& serial = kUsbSerial) {
    usb_ = true;
    usb_processor_ = std::make_shared<TSimVrx2Processor>();
    TSimVrx2Processor::TVersion v;
    v.Board = "Y6";
    v.Major = major;
    v.Minor = minor;
    usb_processor_->SetVersion(v);
    usb_road_ = std::make_unique<TSimFirmwareRoad>(usb_processor_);
    qz_test::TSimUsbSpec spec;
    spec.Kind = qz_test::TSimUsbKind::EspCdc;
    spec.VID = kEspressifVendorId;
    spec.PID = kEspressifCdcProductId;
    spec.Serial = serial;
    usb_road_->AttachUsb(spec);
    ASSERT_TRUE(LibUsbHasHotplug());
    if (!hotplug_) {
      ASSERT_TRUE(RegisterHotplugCallback(&TQZ_Uploader::USBAttached, up_.get(),
                                          &TQZ_Uploader::USBDetached, up_.get()));
      hotplug_ = true;
    }
    ASSERT_EQ(up_->EnumUsbDevices(false), 1);
    up_->SetUsbDevice(up_->GetUsbDevice(0));
    ASSERT_NE(up_->UsbDevice(), nullptr);
    SetVersion(upp_USB, major, minor, "Y6");
  }

  // What the window's version read left in the processor's record.
  void SetVersion(TUp_ProcessorType upp, int major, int minor, const std::string& board) {
    TUp_VersionInfo& v = up_->DeviceInfo(upp).Version;
    v.Major = major;
    v.Minor = minor;
    v.FwString = board;
    v.HardFeatureString = "VRX";
    v.VersionText = "VRX2 " + board;
  }

  // The results of the workers that exist, once both have ended.
  std::map<TUp_ProcessorType, TUp_Result> WorkerResults() {
    std::map<TUp_ProcessorType, TUp_Result> results;
    for (TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
      if (!up_->WorkerExists(upp)) continue;
      EXPECT_TRUE(
          WaitUntil([&] { return up_->WorkerResult(upp).has_value(); }, std::chrono::seconds(60)));
      results[upp] = up_->WorkerResult(upp).value_or(up_NoError);
    }
    WaitForWorkers();
    return results;
  }
  void WaitForWorkers() {
    if (!up_) return;
    ASSERT_TRUE(WaitUntil([&] { return !up_->ThreadRunning(); }, std::chrono::seconds(60)));
  }

  std::vector<TMessageRecord> Messages() const {
    std::vector<TMessageRecord> out;
    for (const auto& m : window_.Messages()) out.push_back({m.Text, m.Kind});
    return out;
  }
  // The messages since `from`, in order.
  std::vector<TMessageRecord> MessagesFrom(size_t from) const {
    auto all = Messages();
    return std::vector<TMessageRecord>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                       all.end());
  }
  // Every command the LAN device got, accepted or not.
  std::vector<std::string> LanCommands() const {
    std::vector<std::string> out;
    for (const auto& r : lan_sim_->Requests())
      if (r.Word == "CMD") out.push_back(r.Cmd);
    return out;
  }
  // The messages since `from` against the expected ones; an expected text
  // ending in "*" matches every text that begins with what precedes it, one
  // beginning with "*" every text that ends with what follows it.
  void ExpectMessages(size_t from, const std::vector<TMessageRecord>& expected) const {
    const auto actual = MessagesFrom(from);
    bool same = actual.size() == expected.size();
    for (size_t i = 0; same && i < actual.size(); ++i) {
      const std::string& e = expected[i].Text;
      const std::string& a = actual[i].Text;
      const bool prefix = !e.empty() && e.back() == '*';
      const bool suffix = !prefix && !e.empty() && e.front() == '*';
      same = actual[i].Kind == expected[i].Kind &&
             (prefix   ? a.compare(0, e.size() - 1, e, 0, e.size() - 1) == 0
              : suffix ? a.size() >= e.size() - 1 &&
                             a.compare(a.size() - (e.size() - 1), e.size() - 1, e, 1) == 0
                       : a == e);
    }
    EXPECT_TRUE(same) << ::testing::PrintToString(actual) << "\n  expected "
                      << ::testing::PrintToString(expected);
  }
  static bool SentPrefix(const std::vector<std::string>& commands, const std::string& prefix) {
    for (const auto& c : commands)
      if (c.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  TRoadClock clock_;
  TSimRoadNet net_;
  TUploaderTestLog log_;
  TScriptedWindow window_;
  std::unique_ptr<TRoadUploader> up_;
  std::string lan_ip_;
  std::shared_ptr<TSimVrx2Processor> lan_processor_;
  std::unique_ptr<TLanDeviceSim> lan_sim_;
  std::unique_ptr<TSimFirmwareRoad> lan_road_;
  std::shared_ptr<TSimVrx2Processor> usb_processor_;
  std::unique_ptr<TSimFirmwareRoad> usb_road_;
  bool usb_ = false;
  bool hotplug_ = false;
  TQZ_Uploader::TUp_ReturnLimits limits_;
  std::thread user_;  // a user who presses Cancel at some point
};

// A road test with a scratch folder of its own for the image files it writes.
class RoadFileTest : public RoadTest {
 public:
  void SetUp() override {
    RoadTest::SetUp();
    // A parameterized test's name holds a '/': one folder, removed whole.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() /
           ("qz_road_files_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    RoadTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 protected:
  std::filesystem::path dir_;
};

}  // namespace road_test
