// Throughput of the ring buffer: 1 MiB written, peeked and skipped in pieces,
// beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "circular_buffer.h"
#include "qz_event.h"

namespace {

constexpr uint32_t kBufferSize = 1048576;
constexpr size_t kTotal = 1048576;

void BM_RingWritePeekSkip(benchmark::State& state) {
  const uint32_t piece = static_cast<uint32_t>(state.range(0));
  TQZ_Event event;
  TCircularBuffer buffer(-1, &event, kBufferSize, true);
  const std::string data(piece, 'x');
  std::string out;
  for (auto _ : state) {
    for (size_t done = 0; done < kTotal; done += piece) {
      buffer.WriteAnsi(data);
      buffer.PeekAnsiString(out, piece);
      buffer.Skip(static_cast<uint16_t>(piece));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

// The same bytes, copied in and out of a 1 MiB array once each.
void BM_Memcpy(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> ring(kBufferSize);
  const std::string data(piece, 'x');
  std::string out(piece, '\0');
  size_t pos = 0;
  for (auto _ : state) {
    for (size_t done = 0; done < kTotal; done += piece) {
      std::memcpy(ring.data() + pos, data.data(), piece);
      std::memcpy(out.data(), ring.data() + pos, piece);
      pos = (pos + piece) & (kBufferSize - 1);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

BENCHMARK(BM_RingWritePeekSkip)->Arg(64)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096);

}  // namespace
