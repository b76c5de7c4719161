// Device state taken from reports: the operations of the device that the
// readers and transports call to store what they learnt. Only what the
// device model itself needs is here so far.
#include "base_device.h"
#include "logger.h"
#include "report_device.h"

void TQZ_BaseDevice::SetDeviceStartState(TDeviceStartState State) {
  if (State != DeviceStartState) {
    Log(LogId, "TQZ_BaseDevice.SetDeviceStartState: " + StartStateToStr(State));
  }
  DeviceStartState = State;
}

void TQZ_BaseDevice::SetDeviceBufferAmount(uint32_t Amount) {
  Statistics.Update([Amount](TQZ_Statistics& s) { s.DeviceBufferAmount.SetValue(Amount); });
}

bool TQZ_BaseDevice::ReadFHRData(TQZ_ReportDevice* ReportDevice) {
  FHRReportDevice = ReportDevice;
  const int32_t count = FHRReadCount;
  Log(LogId, "TQZ_BaseDevice.ReadFHRData: FHRReadCount=" + std::to_string(count));
  if (count < 0 || count > 3) {
    LogError(LogId,
             "TQZ_BaseDevice.ReadFHRData failed: invalid FHRReadCount=" + std::to_string(count));
    FHRReadCount = 0;
    FHRLastReadCount = -1;
    return false;
  }
  const char slice = static_cast<char>(count + 1);
  std::string cmd = PeerType == peerESP ? std::string(
                                              "\x85"
                                              "Eb") +
                                              slice
                                        : std::string("\x03") + slice;
  if (FHRLastReadCount == count) {
    LogError(LogId, "TQZ_BaseDevice.ReadFHRData repeat FHRReadCount=" + std::to_string(count));
    if (GetDelayNextCmdMs() == 1) SetDelayNextCmdMs(0);
  }
  if (!ReportDevice) return false;
  const QZ_Result r = ReportDevice->SendCommand(cmd);
  FHRLastReadCount = count;
  return r == QZ_No_Err;
}
