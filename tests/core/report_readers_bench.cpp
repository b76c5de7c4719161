// Reports per second through the two main readers, over a buffer of typical
// reports: a 10-ms measurement stream with timestamps, heartbeats and messages.
#include <benchmark/benchmark.h>

#include "esp_report_builder.h"
#include "report_device.h"
#include "test_device.h"
#include "text_frame_builder.h"

namespace {

// One FPGA-time cycle of 10-ms measurements, so that batches join up.
constexpr int kMeasurements = 2000;

// Returns the raw bytes and, through reports, how many reports they hold: 2000 measurements plus a
// timestamp before every tenth one make 2200.
std::string ColdfireStream(int& reports) {
  std::string s;
  reports = 0;
  for (int i = 0; i < kMeasurements; ++i) {
    if (i % 10 == 0) {
      // The length 4 is given because the payload starts with zero bytes, at which a plain C
      // string would end.
      s += qz_test::EncodeTextFrame(qz_test::TextReport(0x7016, std::string("\0\0\x01\xF4", 4)));
      ++reports;
    }
    // Three channels of 3-byte values, some of which need escapes.
    std::string data;
    for (int c = 0; c < 9; ++c) data += static_cast<char>((i * 7 + c * 31) & 0xFF);
    s += qz_test::EncodeTextFrame(qz_test::TextReport(0x0310, data));
    ++reports;
  }
  return s;
}

// Holds 2000 measurements, 200 timestamps and 20 pair reports, 2220 in all.
std::string EspStream(int& reports) {
  using qz_test::EspReportBuilder;
  std::string s;
  reports = 0;
  for (int i = 0; i < kMeasurements; ++i) {
    if (i % 10 == 0) {
      s += EspReportBuilder(0x72)
               .Word(static_cast<uint16_t>(i * 10 % 20000))
               .CounterOrFlags(i / 10)
               .Build();
      ++reports;
    }
    if (i % 100 == 0) {
      s += EspReportBuilder(0x7D).Pair(1, 2).Pair(3, 4).Pair(0x100, 0x80).Build();
      ++reports;
    }
    EspReportBuilder m(0x03);
    // Measurement times run from 9 to 19999, so they stay within the 20000 cycle of the timestamps
    // and fit in 16 bits.
    m.Word(static_cast<uint16_t>(i * 10 + 9));
    for (int c = 0; c < 8; ++c) m.DoubleValue(i * 0.25 + c);
    s += m.Build();
    ++reports;
  }
  return s;
}

template <class Read>
void RunReader(benchmark::State& state, TTestDevice& device, TQZ_ReportDevice& rd,
               const std::string& stream, int reports, Read read) {
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Refilling happens while timing is paused, so only reading is measured.
    device.FeedReceive(stream);
    state.ResumeTiming();
    std::string report;
    for (;;) {
      read(rd, report);
      // An empty report alone does not end the loop, since a call may return nothing while bytes
      // are still waiting.
      if (report.empty() && device.GetReceiveCount() == 0) break;
    }
    // Counts the reports fed in, not those returned by the reader.
    total += reports;
  }
  state.SetItemsProcessed(total);
}

void BM_USBGetReport(benchmark::State& state) {
  TTestDevice device(QZ_CDC, peerColdfire);
  TQZ_ReportDevice rd(&device);
  int reports = 0;
  const std::string stream = ColdfireStream(reports);
  RunReader(state, device, rd, stream, reports,
            [](TQZ_ReportDevice& r, std::string& rep) { r.USBGetReport(rep); });
}

void BM_ESPGetReport(benchmark::State& state) {
  TTestDevice device(QZ_CDC, peerESP);
  TQZ_ReportDevice rd(&device);
  // Sets version and interval state by hand, as the stream carries only 0x72, 0x7D and 0x03
  // reports.
  rd.FVersionString = "bench";
  rd.FVersion = 114;
  rd.FVRXMeasIntervalEnd = true;
  device.FReported.FlagVersion = 1;
  int reports = 0;
  const std::string stream = EspStream(reports);
  RunReader(state, device, rd, stream, reports,
            [](TQZ_ReportDevice& r, std::string& rep) { r.ESPGetReport(rep); });
}

}  // namespace

BENCHMARK(BM_USBGetReport);
BENCHMARK(BM_ESPGetReport);
