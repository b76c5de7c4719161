// Commands per second through a USB thread's queue to a simulated device:
// with no pauses (Coldfire owner, plain commands) and with the ESP pause of
// 5 ms that the device protocol puts after a command. Run by hand under
// umockdev's preload:
//   LD_PRELOAD=libumockdev-preload.so.0 build-bench/tests/transport/transport_usb_thread_bench
#include <benchmark/benchmark.h>

#include <memory>

#include "usb_device_models.h"
#include "usb_ids.h"
#include "usb_test_bed.h"
#include "usb_thread.h"

using namespace qz_test;

namespace {

void RunQueue(benchmark::State& state, TSimUsbKind kind, uint16_t vid, uint16_t pid) {
  static int serial = 0;
  TSimUsbSpec spec;
  spec.Kind = kind;
  spec.VID = vid;
  spec.PID = pid;
  spec.Serial = "BENCH" + std::to_string(++serial);
  auto device = TUsbTestBed::Instance().Add(spec);
  device->SetModel(std::make_shared<TSimCdcModel>());
  TQZ_UsbDeviceDesc desc;
  desc.Kind = QZ_CDC;
  desc.VID = vid;
  desc.PID = pid;
  desc.SerialNumber = spec.Serial;
  desc.Path = device->SysName();
  TQZ_UsbDevice owner(-1, 0, nullptr, false, desc);
  owner.SetUp().ContextTool = true;  // the caller sends: the queue and the write path alone
  {
    TQZ_UsbThread thread(&owner, false, true);
    const std::string cmd("\x02\x70\x01", 3);
    for (auto _ : state) {
      thread.AddCommand(cmd, &owner);
      thread.SendPendingCommand();
    }
    state.SetItemsProcessed(state.iterations());
  }
  TUsbTestBed::Instance().Remove(device);
}

void BM_QueueNoPause(benchmark::State& state) {
  RunQueue(state, TSimUsbKind::ColdfireCdc, kColdfireCdcPair.VID, kColdfireCdcPair.PID);
}
BENCHMARK(BM_QueueNoPause)->UseRealTime()->MinTime(2.0);

void BM_QueueEspPause(benchmark::State& state) {
  RunQueue(state, TSimUsbKind::EspCdc, kEspressifVendorId, kEspressifCdcProductId);
}
BENCHMARK(BM_QueueEspPause)->UseRealTime()->MinTime(2.0);

}  // namespace
