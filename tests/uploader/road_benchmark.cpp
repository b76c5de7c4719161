// A firmware update of a 1 MiB image on each transport against the simulated
// devices with their device times set to zero (the programming answer comes
// at once, the device is away for one ping or one bus leave and arrive), on
// the system clock. Beside the wall time: the pauses the transports
// themselves require (LAN: 20 ms before each 1440-byte piece of the block
// transfer; USB: the ESP device's 5 ms after each command, 50 ms after the
// partition switch, and the hot-plug thread's pump of up to 100 ms at the
// leave and at the arrival). Run by hand under umockdev's preload:
//   LD_PRELOAD=libumockdev-preload.so.0 build-bench/tests/uploader/uploader_road_benchmark
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "lan_device_sim.h"
#include "libusb_classes.h"
#include "logger.h"
#include "missing_disconnect_list.h"
#include "network_device.h"
#include "scripted_window.h"
#include "sim_firmware_road.h"
#include "uploader.h"
#include "usb_enum.h"
#include "usb_ids.h"
#include "usb_test_bed.h"

using namespace qz_test;

namespace {

constexpr size_t kImageSize = 1048576;

std::string WriteImage(const std::string& name) {
  const auto path = std::filesystem::temp_directory_path() / name;
  std::string image(kImageSize, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + i / 977);
  std::ofstream(path, std::ios::binary) << image;
  return path.string();
}

// The uploader with a log file, as the program runs it.
struct TBenchUploader {
  TBenchUploader() : log(CreateLogger()) {
    LogOpen(log, (std::filesystem::temp_directory_path() / "qz_road_bench.log").string(), false);
    up = std::make_unique<TQZ_Uploader>(log);
    up->SetWindow(&window);
    up->SetEspDeviceFilter([](uint16_t vid, uint16_t pid) { return IsEspVidPid(vid, pid); });
  }
  ~TBenchUploader() {
    up.reset();
    LogOpen(log, "", false);
  }
  // Runs DoUpdate(upp) to the end of its worker: its wall time in seconds.
  double Update(TUp_ProcessorType upp) {
    const auto start = std::chrono::steady_clock::now();
    if (up->DoUpdate(upp) != up_ThreadRunning) return -1;
    while (up->ThreadRunning()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  void SetVersion(TUp_ProcessorType p) {
    TUp_VersionInfo& v = up->DeviceInfo(p).Version;
    v.Major = 1;
    v.Minor = 20;
    v.FwString = p == upp_LAN ? "W6" : "Y6";
    v.VersionText = "VRX2";
  }
  int log;
  TScriptedWindow window;
  std::unique_ptr<TQZ_Uploader> up;
};

void BM_FirmwareUpdateLan(benchmark::State& state) {
  const std::string file = WriteImage("qz_road_bench_W6.bin");
  const size_t pieces = (kImageSize + 1439) / 1440;
  const double required =
      static_cast<double>(pieces) * TQZ_NetworkDevice::kBlockPieceDelayMs / 1000.0;
  double wall = 0;
  for (auto _ : state) {
    TSimRoadNet net;
    TLanDeviceSim sim("127.0.0.165");
    sim.SetOpenDataConnection(true);
    auto processor = std::make_shared<TSimVrx2Processor>();
    TSimVrx2Processor::TVersion v;
    v.Major = 1;
    v.Minor = 20;
    processor->SetVersion(v);
    TSimFirmwareRoad road(processor);
    road.AttachLan(sim, net);
    // Away for one ping: the first ping after the switch goes unanswered.
    road.SetDowntimePings(1);
    {
      TBenchUploader b;
      b.up->SetNetDevice(
          std::make_unique<TQZ_NetworkDevice>(b.log, -1, nullptr, false, sim.IP(), ""));
      b.SetVersion(upp_LAN);
      b.up->SetFWFileName(file, false);
      const double t = b.Update(upp_LAN);
      state.SetIterationTime(t);
      wall += t;
      if (!road.SawCommand(std::string("\x85\x32", 2))) state.SkipWithError("no switch");
    }
    MissingDisconnectList().Clear();
  }
  wall /= static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall;
  state.counters["required_pauses_s"] = required;
  state.counters["ratio"] = wall / required;
}
BENCHMARK(BM_FirmwareUpdateLan)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

void BM_FirmwareUpdateUsb(benchmark::State& state) {
  if (!TUsbTestBed::InMockEnvironment()) {
    state.SkipWithError("run under umockdev's preload");
    return;
  }
  const std::string file = WriteImage("qz_road_bench_Y6.bin");
  // Code blocks and byte count 5 ms each, the switch 50 ms, the hot-plug pump.
  const double required = (kImageSize / 128 + 1) * 0.005 + 0.05 + 2 * 0.1;
  double wall = 0;
  for (auto _ : state) {
    auto processor = std::make_shared<TSimVrx2Processor>();
    TSimVrx2Processor::TVersion v;
    v.Major = 1;
    v.Minor = 20;
    processor->SetVersion(v);
    TSimFirmwareRoad road(processor);
    const TSimUsbSpec spec = EspCdcSpec("00001A2B_Bench");
    road.AttachUsb(spec);
    {
      TBenchUploader b;
      RegisterHotplugCallback(&TQZ_Uploader::USBAttached, b.up.get(), &TQZ_Uploader::USBDetached,
                              b.up.get());
      b.up->EnumUsbDevices(false);
      b.up->SetUsbDevice(b.up->GetUsbDevice(0));
      b.SetVersion(upp_USB);
      b.up->SetFWFileName(file, false);
      const double t = b.Update(upp_USB);
      state.SetIterationTime(t);
      wall += t;
      UnregisterHotplugCallback();
      if (!road.SawCommand(std::string("\x85\x32", 2))) state.SkipWithError("no switch");
    }
    TUsbTestBed::Instance().RemoveAll();
  }
  wall /= static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall;
  state.counters["required_pauses_s"] = required;
  state.counters["ratio"] = wall / required;
  state.counters["per_code_block_us"] = wall / (kImageSize / 128.0) * 1e6;
}
BENCHMARK(BM_FirmwareUpdateUsb)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
