// Any byte stream, delivered in two pieces to each stream reader (demo,
// serial, TCP stream, TCP archive): every call ends and the readers never
// read outside what they were given. The readers run on the test clock, which
// moves 600 ms per call, so that the serial poll after a silent second is
// reached and no input waits on the real clock.
#include <cstddef>
#include <cstdint>
#include <string>

#include "manual_clock.h"
#include "reader_fuzz_driver.h"
#include "report_device.h"
#include "test_device.h"

namespace {

using Reader = QZ_Result (TQZ_ReportDevice::*)(std::string&);

constexpr uint64_t kMsPerCall = 600;

ManualClock& FuzzClock() {
  static ManualClock* clock = [] {
    auto* c = new ManualClock();  // lives for the whole run
    SetClock(c);
    return c;
  }();
  return *clock;
}

void Run(TSourceType kind, Reader reader, const std::string& first, const std::string& second) {
  TTestDevice& device = qz_test::FuzzDevice(peerColdfire, kind);
  device.track_commands = false;
  device.SetUp().MissingIdCheck = kind == QZ_Simul;
  TQZ_ReportDevice rd(&device);
  device.FeedReceive(first);
  std::string report;
  const size_t bound = 4 * (first.size() + second.size()) + 16;
  for (size_t i = 0; i < bound; ++i) {
    (rd.*reader)(report);
    FuzzClock().Advance(kMsPerCall);
    if (i == bound / 2) device.FeedReceive(second);
  }
  if (kind != QZ_Simul) return;
  device.FeedReceive(first);
  TQZ_ReportStruct rec;
  for (size_t i = 0; i < bound; ++i) rd.DemoGetReportStruct(rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzClock();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  const std::string first = input.substr(0, cut);
  const std::string second = input.substr(cut);
  Run(QZ_Simul, &TQZ_ReportDevice::DemoGetReport, first, second);
  Run(QZ_Serial, &TQZ_ReportDevice::SerialGetReport, first, second);
  Run(QZ_TCP_Device, &TQZ_ReportDevice::TCPGetReport, first, second);
  Run(QZ_TCP_Archive, &TQZ_ReportDevice::TCPArchiveGetReport, first, second);
  return 0;
}
