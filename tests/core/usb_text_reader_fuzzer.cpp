// Any byte stream through the USB text reader: no crash, no read outside the
// buffer, every report it gives holds at least its identifier.
#include "reader_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz_test::DriveReader(
      data, size, peerColdfire,
      [](const qz_test::FuzzSetup& s) {
        s.reader.FIgnoreNextFormatError = (s.flags & 1) != 0;
        s.reader.FLogReportData = (s.flags & 2) != 0;
        s.reader.FUSBText.FMissingBF = (s.flags & 4) != 0;
      },
      [](TQZ_ReportDevice& r) {
        const uint32_t before = r.FDevice->GetReceiveCount();
        std::string report;
        const QZ_Result result = r.USBGetReport(report);
        if (result == QZ_No_Err && !report.empty() && report.size() < 2) __builtin_trap();
        if (result == QZ_Err_BadFormatIgnore) __builtin_trap();
        return !report.empty() || r.FDevice->GetReceiveCount() != before;
      });
  return 0;
}
