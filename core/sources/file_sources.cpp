// Readers of recorded report streams: the binary-file reader finds out which
// stream a file holds and hands over to the matching live reader for good;
// the text-file reader parses one report line per call. Commands given to a
// file source are dropped.
#include <cstdlib>
#include <exception>

#include "file_device.h"
#include "helpers.h"
#include "logger.h"
#include "report_device.h"
#include "transmit_report.h"

// Tests for ESP data by its magic, then for USB frames, and takes serial data as the fallback
// without a test of its own. Each of the three outcomes replaces FGetReport, so later calls
// through that pointer bypass this search.
QZ_Result TQZ_ReportDevice::FileGetBinReport(std::string& Report) {
  Report.clear();
  Log(LogId, FName + ".FileGetBinReport: Binärdaten von ESP, USB oder seriell?");
  bool esp = false;
  // A probe that throws counts as "no ESP", just like a failed read or a missing magic, and the
  // search goes on with USB.
  try {
    TTransmitReport probe;
    std::string text;
    const QZ_Result r = ReadTransmitReport(probe, text);
    if (r != QZ_No_Err) {
      Log(LogId, FName + ".FileGetBinReport - ESP, ReadTransmitReport failed " + ResultToStr(r) +
                     ": " + text);
    } else if (!probe.HasMagic()) {
      Log(LogId, FName + ".FileGetBinReport - no ESP");
    } else {
      esp = true;
    }
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".FileGetBinReport - ESP, ReadTransmitReport failed", e);
  }
  if (esp) {
    Log(LogId, FName + ".FileGetBinReport: Umschalten auf ESP-Binärdaten");
    FGetReport = &TQZ_ReportDevice::ESPGetReport;
    FGetReportStruct = &TQZ_ReportDevice::ESPGetReportStruct;
    FProcessCommandStruct = &TQZ_ReportDevice::BaseProcessCommandStruct;
    FDevice->SetPeerType(peerESP);
    // The probe has already consumed the first report; without this rewind ESPGetReport would
    // start behind it.
    FDevice->Rewind();
    return ESPGetReport(Report);
  }
  FDevice->Rewind();
  FDevice->SetPeerType(peerColdfire);
  // A first frame cut or broken gets a second chance. Only a report proves
  // the frames: serial bytes too few to fill the frame they seem to begin
  // would also read as "nothing yet".
  QZ_Result r = USBGetReport(Report);
  // There is no rewind between the two tries, so the second reads on from where the first one
  // stopped.
  if (r != QZ_No_Err || Report.empty()) r = USBGetReport(Report);
  if (r == QZ_No_Err && !Report.empty()) {
    Log(LogId, FName + ".FileGetBinReport: Umschalten auf USB-Binärdaten");
    FGetReport = &TQZ_ReportDevice::USBGetReport;
    // No rewind here, because Report already holds the first report and would otherwise be
    // delivered twice.
    return r;
  }
  Log(LogId, FName + ".FileGetBinReport - no CF-USB");
  FDevice->Rewind();
  Log(LogId, FName + ".FileGetBinReport: Umschalten auf serielle Binärdaten");
  FGetReport = &TQZ_ReportDevice::SerialGetReport;
  return SerialGetReport(Report);
}

QZ_Result TQZ_ReportDevice::FileGetTextReport(std::string& Report) {
  FDevice->DeviceRead(Report, 0);
  // No line means either an error or nothing to read. On an error Report holds the error text, so
  // callers must check the result before using Report as data.
  if (Report.empty()) {
    const QZ_Result r = CheckDeviceError(Report);
    if (r != QZ_No_Err) {
      LogError(LogId, FName + ".FileGetTextReport.DeviceError(" + ResultToStr(r) + ")=" + Report);
    }
    return r;
  }
  if (ExtractFirmwareVersionDateTextReport(Report)) {
    Log(LogId, FName + ".FileGetTextReport FirmwareVersion=" + std::to_string(FVersion) +
                   ", Feature=" + IntToHexDigits(static_cast<int32_t>(FFeature), 4) +
                   ", Date=" + FDate);
  } else {
    CheckTimestampsTextReport(Report);
  }
  if (FLogReportData && LogIsOpen(LogId)) Log(LogId, FName + std::string(15, ' ') + Report);
  return QZ_No_Err;
}

void TQZ_ReportDevice::CheckTimestampsTextReport(const std::string& Report) {
  if (Report.size() < 4) return;
  char* end = nullptr;
  const std::string idtext = Report.substr(0, 4);
  const unsigned long raw_id = std::strtoul(idtext.c_str(), &end, 16);
  // strtoul must have consumed all four characters: "70G5" stops at the G and is skipped without
  // an error.
  if (end != idtext.c_str() + 4) return;  // not a report line
  const uint16_t id = static_cast<uint16_t>(raw_id & 0x7FFF);
  std::string data = Report.size() > 5 ? Report.substr(5) : std::string();
  const size_t first = data.find_first_not_of(" \t\r\n");
  const size_t last = data.find_last_not_of(" \t\r\n");
  data = first == std::string::npos ? std::string() : data.substr(first, last - first + 1);
  if (id == 0x7015 || id == 0x7016) {
    char* data_end = nullptr;
    const unsigned long long v = std::strtoull(data.c_str(), &data_end, 10);
    // Both ids end up in units of 100 ms. 7016 carries them directly, 7015 carries seconds: "7015
    // 12" gives 120 and a device time of 12000 ms. The limit on v itself is needed as well,
    // because v * 10 can wrap in 64 bits: 1844674407370955162 would become 4.
    const unsigned long long scaled = id == 0x7016 ? v : v * 10;
    if (data.empty() || *data_end != '\0' || data[0] == '-' || v > 0xFFFFFFFFull ||
        scaled > 0xFFFFFFFFull) {
      // The device time stays as it was rather than jumping to a guess.
      LogError(LogId, FName + ".CheckTimestampsTextReport invalid timestamp: " + Report);
      return;
    }
    const uint32_t counter = static_cast<uint32_t>(scaled);
    F100msCounter = counter;
    FDeviceMs = static_cast<int64_t>(counter) * 100;
    FMeasSinceTimestamp = 0;
    FDevice->UpdateRunningSince(FDeviceMs);
    if (FDevice->Identity().LowLevelLog) {
      Log(LogId, FName + ".CheckTimestampsTextReport " + (id == 0x7016 ? "7016=" : "7015=") +
                     std::to_string(counter) + " FDeviceMs=" + Int64ToStrSep(FDeviceMs, '.'));
    }
  } else if (id < 0x7000 && FDeviceMs != -1) {
    // Bits 8 to 11 of the id select the interval, so 0x0312 uses entry 3.
    const int32_t interval = kReportIntervalMs[(id >> 8) & 15];
    // The first measurement after a timestamp keeps the timestamp's time; only later ones add
    // their interval. With 250 ms intervals after 12000 ms the times are 12000, 12250 and 12500.
    if (FMeasSinceTimestamp > 0) FDeviceMs += interval;
    ++FMeasSinceTimestamp;
    if (FDevice->Identity().LowLevelLog) {
      Log(LogId, FName + ".CheckTimestampsTextReport Measurement ms=" + std::to_string(interval) +
                     " FDeviceMs=" + Int64ToStrSep(FDeviceMs, '.'));
    }
  }
}

// Drops at most one command per call, the oldest, and reports success with an empty answer.
// FCmdDone is set even when the queue was empty.
QZ_Result TQZ_ReportDevice::FileProcessCommand(std::string& Answer) {
  Answer.clear();
  if (!FCmdList.empty()) {
    const std::string c = std::move(FCmdList.front());
    FCmdList.pop_front();
    Log(LogId, FName + ".FileProcessCommand: ignore " + FDevice->CmdToText(c));
  }
  FCmdDone = true;
  return QZ_No_Err;
}

// The counterpart of FileProcessCommand for callers that take records: a cleared Rec stands for
// the empty answer.
QZ_Result TQZ_ReportDevice::FileProcessCommandStruct(TQZ_ReportStruct& Rec) {
  Rec.Clear();
  if (!FCmdList.empty()) {
    const std::string c = std::move(FCmdList.front());
    FCmdList.pop_front();
    Log(LogId, FName + ".FileProcessCommandStruct: ignore " + FDevice->CmdToText(c));
  }
  FCmdDone = true;
  return QZ_No_Err;
}
