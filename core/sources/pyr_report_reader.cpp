// The record reader of devices served by the PYR library.
#include <cstring>

#include "logger.h"
#include "pyr_library.h"
#include "report_device.h"

QZ_Result TQZ_ReportDevice::PYRGetReportStruct(TQZ_ReportStruct& Rec) {
  if (!FCmdDone) return FProcessCommandStruct(Rec);
  PopSavedReport(Rec);
  if (Rec.Kind != rdNone) {
    if (FDevice->Identity().LowLevelLog && LogIsOpen(LogId)) {
      Log(LogId, FName + ".PYRGetReportStruct saved report=" + Rec.ToString());
    }
    return QZ_No_Err;
  }
  auto* device = dynamic_cast<PYRDevice*>(FDevice);
  if (!device) {
    const std::string text = FName + ".PYRGetReportStruct: the device is not a PYR device";
    LogError(LogId, text);
    // The error travels in Rec; the method still returns QZ_No_Err, here and for failed reads
    // below.
    Rec.SetError(QZ_DLL_internalError, text);
    return QZ_No_Err;
  }
  TPYRData data;
  QZ_Result r = device->GetData(data);
  if (r != QZ_No_Err) {
    std::string text;
    const QZ_Result taken = CheckDeviceError(text);
    // An error code taken from the device replaces the one GetData returned; without one, r
    // stands.
    if (taken != QZ_No_Err) r = taken;
    if (r == QZ_PYR_BufferToSmall) r = QZ_Err_ReceiveBufferOverflow;
    Rec.SetError(r, text);
  } else if (data.ItemCount == 0 || !PYRDataFits(data)) {
    Rec.Clear();
  } else {
    // PYRDataFits has limited this product to 64 bytes, for example 4 phases of 16 bytes or 8
    // doubles.
    const size_t bytes = static_cast<size_t>(data.ItemCount) * static_cast<size_t>(data.ItemSize);
    if (PYRDataHasPhases(data)) {
      std::array<TQZ_Phase, TQZ_ReportStruct::kMaxValues> phases{};
      std::memcpy(phases.data(), data.Items.data(), bytes);
      Rec.SetPhases(device->ReportId, data.ItemCount, phases);
    } else {
      std::array<double, TQZ_ReportStruct::kMaxValues> values{};
      std::memcpy(values.data(), data.Items.data(), bytes);
      Rec.SetDoubles(device->ReportId, data.ItemCount, values);
    }
    // -1 means that no device time is known yet, so this is logged only for the first one.
    if (FDeviceMs == -1) {
      Log(LogId,
          FName + ".PYRGetReportStruct set first FDeviceMs=" + UInt64ToStrSep(data.DeviceMs, '.'));
    }
    FDeviceMs = static_cast<int64_t>(data.DeviceMs);
  }
  // With commands waiting, the next call goes to FProcessCommandStruct before data is read again.
  // Saved reports return earlier and do not reach this line.
  if (!FCmdList.empty()) FCmdDone = false;
  return QZ_No_Err;
}
