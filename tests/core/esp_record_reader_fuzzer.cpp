// Any byte stream through the ESP record reader; every record stays within
// its data array.
#include "reader_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz_test::DriveReader(
      data, size, peerESP,
      [](const qz_test::FuzzSetup& s) {
        // The flag bits preset state that changes the reader's branches: version known or not,
        // last NVS key, interval end or start, and firmware 1.10 or 1.14.
        s.device.FReported.FlagVersion = s.flags & 1;
        s.device.FSession.LastNVSKey = (s.flags & 2) != 0 ? 0 : 3;
        s.reader.FVRXMeasIntervalEnd = (s.flags & 4) != 0;
        s.reader.FVersion = (s.flags & 8) != 0 ? 110 : 114;
        if ((s.flags & 16) != 0) s.reader.FVersionString = "fuzz";
        if ((s.flags & 32) != 0) s.reader.FDeviceMs = 0;
      },
      [](TQZ_ReportDevice& r) {
        const uint32_t before = r.FDevice->GetReceiveCount();
        TQZ_ReportStruct rec;
        r.ESPGetReportStruct(rec);
        // The trap ends the process, so the fuzzer records this input as a crash.
        if (rec.DataLen < 0 || rec.DataLen > TQZ_ReportStruct::kMaxDataLen) __builtin_trap();
        (void)rec.ToString();
        // True while the call gave a record or changed the receive count.
        return rec.Kind != rdNone || r.FDevice->GetReceiveCount() != before;
      });
  return 0;
}
