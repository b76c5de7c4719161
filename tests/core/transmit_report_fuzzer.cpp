// Any byte string, taken as a report: FromString never reads past its input
// and every routine of the record stays inside it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transmit_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (bool header_only : {true, false}) {
    TTransmitReport r;
    const bool ok = r.FromString(input, header_only);
    if (ok && !header_only && !r.IsEmpty() && r.ToBinString() != input.substr(0, r.GetSize()))
      __builtin_trap();
    for (uint8_t use_flags : {0, 1, 255}) {
      (void)r.ToTextReport(use_flags);
      (void)r.ToText(use_flags);
      (void)r.GetVRXReportHeader(use_flags);
    }
    (void)r.ToLogLine();
    (void)r.GetData();
    (void)r.FindMagicInValues();
    (void)r.GetNextBufferPtr();
    if (r.GetSize() > TTransmitReport::MaxSize) __builtin_trap();
  }
  (void)TTransmitReport::HasSecondMagic(input);
  TTransmitReport message;
  message.SetMessage7F21(input);
  if (message.GetValueCount() > TTransmitReport::MaxValueCount) __builtin_trap();
  return 0;
}
