// Clearing a device right before a programming or unscramble request, so
// that the programming wait sees only what the device says after it.
#include "logger.h"
#include "report_device.h"
#include "uploader.h"

namespace {

// Reports a device may have queued before the request (the greeting's
// two, a few answers); a device that keeps sending is not drained forever.
constexpr int kMaxStaleReports = 32;

int64_t BytesReceived(TQZ_BaseDevice& Device) {
  return Device.Stats().Statistics.Get().BytesReceived;
}

}  // namespace

void TQZ_Uploader::ClearBeforeProgrammingRequest(TQZ_BaseDevice* Device) {
  if (Device == nullptr) return;
  TQZ_ReportDevice* reports = GetReportDevice(FDevices.ProcessorOf(Device), true);
  if (Device->IsUSB() && reports != nullptr) {
    // In tools mode the USB device is read only when a reader asks: the
    // greeting's cleared-buffer report would still be waiting there and
    // end an old firmware's programming wait at once.
    std::string report;
    for (int i = 0; i < kMaxStaleReports; ++i) {
      const int64_t before = BytesReceived(*Device);
      reports->FGetReport(report);
      if (BytesReceived(*Device) == before) break;
    }
  }
  const bool cleared = Device->ReceiveBuffer->GetBufferCleared();
  Device->ReceiveBuffer->Clear();
  Device->ReceiveBuffer->CheckBufferCleared();
  if (cleared) Log(LogId, FName + ".WaitESPReady vorhandenes BufferCleared abgeräumt");
}

void TQZ_Uploader::ReadProgrammingReport(TQZ_ReportDevice& Reports, TQZ_BaseDevice& Device,
                                         std::string& Report) {
  if (Device.IsUSB()) {
    // A USB read in tools mode waits for the device itself.
    Reports.FGetReport(Report);
    return;
  }
  // A LAN read in tools mode returns at once: without this wait a report
  // arriving a moment later would lie unread through the pass's pause. The
  // event is taken back first, so a write after the empty read wakes the
  // wait and a stale signal does not.
  Device.ReceiveEvent->ResetEvent();
  Reports.FGetReport(Report);
  if (Report.empty() && !Device.ReceiveBuffer->GetBufferCleared() && Device.WaitReceiveEvent())
    Reports.FGetReport(Report);
}
