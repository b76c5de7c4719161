// Cost of one Log line into an open file, from one thread and from four
// threads sharing the logger (its lock serialises them).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "logger.h"

namespace {

std::string& BenchmarkFileName() {
  static std::string name;
  return name;
}

int OpenBenchmarkLog() {
  std::string& name = BenchmarkFileName();
  name = (std::filesystem::temp_directory_path() /
          ("qz_logger_benchmark_" + std::to_string(getpid()) + ".txt"))
             .string();
  const int id = CreateLogger();
  // Overwrite mode bounds the file at the default 20 MiB however long the run.
  LogSetLimits(id, logOverwrite, 0);
  LogOpen(id, name, false);
  std::atexit([] {
    // The file is only a by-product of the measurement.
    LogFinalize();
    std::filesystem::remove(BenchmarkFileName());
  });
  return id;
}

int BenchmarkLogId() {
  static const int id = OpenBenchmarkLog();
  return id;
}

void BM_LogToOpenFile(benchmark::State& state) {
  const int id = BenchmarkLogId();
  if (!LogIsOpen(id)) {
    state.SkipWithError("the log file could not be opened");
    return;
  }
  const std::string text = "TQZ_ReportDevice[0].ReadReport result=QZ_No_Err id=7001 len=42";
  for (auto _ : state) Log(id, text);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LogToOpenFile)->Threads(1)->UseRealTime();
BENCHMARK(BM_LogToOpenFile)->Threads(4)->UseRealTime();

namespace {

// The same line into the memory ring (no file): the cost of formatting alone.
void BM_LogToRing(benchmark::State& state) {
  static const int id = [] {
    const int ring_id = CreateLogger();
    LogEnableMemory(ring_id, true);
    return ring_id;
  }();
  const std::string text = "TQZ_ReportDevice[0].ReadReport result=QZ_No_Err id=7001 len=42";
  for (auto _ : state) Log(id, text);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LogToRing)->Threads(1)->UseRealTime();
