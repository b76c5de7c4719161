// A 1 MiB block transfer to the simulated LAN device on loopback, in 1440-byte
// pieces as the uploader sends them. "paced" runs on the real clock, so the
// 20 ms pause after every piece is really waited: its time should sit just
// above pieces x 20 ms. "unpaced" runs on the test clock, where the pauses
// pass at once: what is left is the program's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "lan_device_sim.h"
#include "manual_clock.h"
#include "network_device.h"

namespace {

constexpr size_t kBlock = 1048576;
constexpr size_t kPiece = 1440;

void Transfer(benchmark::State& state, bool paced) {
  std::unique_ptr<ScopedManualClock> clock;
  if (!paced) clock = std::make_unique<ScopedManualClock>();
  TLanDeviceSim sim("127.0.0.199");
  if (!sim.Listening()) {
    state.SkipWithError("the simulator cannot listen on 127.0.0.199:1024");
    return;
  }
  TQZ_NetworkDevice device(-1, -1, nullptr, false, "127.0.0.199", "");
  device.ServerIP("127.0.0.1");
  const std::string image(kBlock, '\x5A');
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = device.BlockTransferStart(static_cast<int32_t>(kBlock), 0, false);
    for (size_t at = 0; ok && at < kBlock; at += kPiece) {
      ok = device.BlockTransferContinue(image.substr(at, kPiece));
    }
    ok = ok && device.BlockTransferStop();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError(device.FResult.ErrorText.Get().c_str());
  }
  const double pieces = static_cast<double>((kBlock + kPiece - 1) / kPiece);
  const double runs = static_cast<double>(state.iterations());
  state.counters["MB/s"] = kBlock * runs / seconds / 1e6;
  state.counters["s_per_MiB"] = seconds / runs;
  state.counters["pacing_s"] = pieces * TQZ_NetworkDevice::kBlockPieceDelayMs / 1000.0;
}

void BM_LanBlockTransferPaced(benchmark::State& state) {
  Transfer(state, true);
}
void BM_LanBlockTransferUnpaced(benchmark::State& state) {
  Transfer(state, false);
}

BENCHMARK(BM_LanBlockTransferPaced)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LanBlockTransferUnpaced)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
