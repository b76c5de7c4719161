// The text-report reader of the ESP-based devices: each binary report becomes
// a text report of the Coldfire form (identifier, data), with the checks of
// the measurement stream, synthesised timestamps for older firmware, the
// heartbeat watch and the version message on the way.
#include <exception>

#include "helpers.h"
#include "logger.h"
#include "report_device.h"
#include "transmit_report.h"

namespace {

std::string Id(uint16_t id) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
}

}  // namespace

// Hands out at most one text report a call. A waiting command is processed first, then reports
// saved by earlier calls are returned one by one, and only then is a new binary report read. When
// one binary report yields several texts, the first goes into Report and the others into
// FSavedTextReports in the order the caller must see them. An empty Report with QZ_No_Err means
// that there was nothing to pass on.
QZ_Result TQZ_ReportDevice::ESPGetReport(std::string& Report) {
  Report.clear();
  if (!FCmdDone) return FProcessCommand(Report);

  QZ_Result result = QZ_No_Err;
  if (FDevice->Identity().MissingIdCheck) {
    Log(LogId, FName + ".ESPGetReport umschalten auf Demodaten");
    FGetReport = &TQZ_ReportDevice::DemoGetReport;
    return FGetReport(Report);
  }
  const bool raw_log = FDevice->Identity().LowLevelLog && LogIsOpen(LogId);
  if (!FESPStream.FSavedTextReports.empty()) {
    // The front entry is moved out before the erase; taking from the front keeps the saved reports
    // in order.
    Report = std::move(FESPStream.FSavedTextReports.front());
    FESPStream.FSavedTextReports.erase(FESPStream.FSavedTextReports.begin());
    if (raw_log) Log(LogId, FName + ".ESPGetReport saved data=" + StringToHex(Report));
    return QZ_No_Err;
  }

  TTransmitReport report;
  result = ReadTransmitReport(report, Report);
  if (report.IsEmpty() || result != QZ_No_Err) return result;

  // Early returns past this point still let a waiting command go out next:
  // a stream that never reaches the finishing step must not starve the queue.
  auto early = [&](QZ_Result r) {
    // Clearing FCmdDone makes the next call start with FProcessCommand.
    if (!FCmdList.empty()) FCmdDone = false;
    return r;
  };

  try {
    if (report.IsToolsString()) {
      const std::string data = report.GetData();
      // A tools string has no key in its header, so the identifier is chosen here: four data bytes
      // become $7019, other sizes $7901 or $7902 depending on the last NVS key. ToTextReport makes
      // the same split for NVS blobs by index.
      if (data.size() == 4) {
        Report = Id(0x7019) + data;
      } else {
        Report = Id(FDevice->FSession.LastNVSKey == 0 ? 0x7901 : 0x7902) + data;
      }
    } else {
      Report = report.ToTextReport(FDevice->FReported.FlagVersion);
    }

    if (report.IsTimestamp()) {
      if (!CheckESP_Timestamp(report)) Report.clear();
    } else if (report.IsVRXMeasurement()) {
      std::string err;
      if (!CheckESP_VRXMeasurement(err, report, ".ESPGetReport")) return early(QZ_No_Err);
      if (!err.empty()) {
        // The error text goes out first and the measurement it concerns follows with the next
        // call.
        FESPStream.FSavedTextReports.push_back(Report);
        Report = Id(0x7FF4) + err;
      }
      const TESPTimestamp timestamp = ESPCountTime(report);
      const bool recovered = FDevice->FResult.LastResult == QZ_No_Err_Recovered;
      if (timestamp == tsAfter) {
        // The timestamp belongs behind the measurement, so it is queued. After a check error the
        // queue already holds the measurement, and the caller sees error, measurement, timestamp.
        const std::string ts = MakeTimestamp7016Raw(F100msCounter + 1);
        if (raw_log)
          Log(LogId, FName + ".ESPGetReport create QZtimestampReport=" + StringToHex(ts));
        if (recovered) {
          // With a recovery to announce, the current text is queued too, ahead of the timestamp,
          // because CheckDeviceError gets Report for its own use.
          FESPStream.FSavedTextReports.push_back(Report);
          FESPStream.FSavedTextReports.push_back(ts);
          result = CheckDeviceError(Report);
        } else {
          FESPStream.FSavedTextReports.push_back(ts);
        }
      } else if (timestamp == tsBefore) {
        FESPStream.FSavedTextReports.push_back(Report);
        Report = MakeTimestamp7016(F100msCounter);
        if (raw_log) {
          Log(LogId, FName + ".ESPGetReport create QZtimestampReport=" + StringToHex(Report));
        }
        if (recovered) {
          // The report was just pushed as the last entry; inserting before it keeps the timestamp
          // in front of the report it precedes.
          FESPStream.FSavedTextReports.insert(FESPStream.FSavedTextReports.end() - 1, Report);
          result = CheckDeviceError(Report);
        }
      }
    } else if (report.IsMessage()) {
      switch (report.GetMessageId()) {
        case 0x7001:
          // The version has arrived, so a request for it at the head of the queue need not be sent
          // any more.
          if (!FCmdList.empty() && IsVersionRequest(FCmdList.front())) {
            Log(LogId, FName + ".ESPGetReport version received -> delete version cmd");
            FCmdList.pop_front();
          }
          if (FVersionReceived) {
            if (raw_log) {
              Log(LogId,
                  FName + ".ESPGetReport Ignore multiple version string: " + StringToHex(Report));
            }
            Report.clear();
          } else if (!ESPExtractFirmware(Report)) {
            LogError(LogId, FName + ".ESPGetReport invalid version string -> send cmd");
            // FVersionReceived stays false on this path, so the next $7001 is parsed again.
            FDevice->DeviceWrite(std::string(1, '\x01'));
            return early(QZ_No_Err);
          } else {
            Log(LogId, FName + ".ESPGetReport" + " FirmwareVersion=" + std::to_string(FMajor) +
                           "." + std::to_string(FMinor) + " -> " + std::to_string(FVersion) +
                           " Date=" + FDate + " Feature=" + IntToHexDigits(FFeature, 4) +
                           " FPGAVersion=" + FFPGAVersion + " SerialNumber=0x" +
                           IntToHexDigits(FSerialNumber, 8) + " IP=" + FIP +
                           " User-ID=" + std::to_string(FUserID));
            FVersionReceived = true;
            // The caller gets a text rebuilt from the parsed fields, not the device's own string.
            Report = Id(0x7001) + ESPVersionText();
          }
          break;
        case 0x7020:
        case 0x7022:
          // An expected time worked out before this message must not be held against the
          // measurements that follow.
          FESPStream.FExpectedFPGATime = -1;
          break;
        default:
          if (!NoteESPMessage(report.GetMessageId(), Report,
                              ".ESPGetReport StatusTBO -> ignore 7FF2 Transmit Buffer Overflow"))
            Report.clear();
          break;
      }
    } else if (report.IsHeartbeat()) {
      const std::string warning = FDevice->Identity().ContextTool
                                      ? std::string()
                                      : ESPSilenceWarning(".ESPGetReport.Heartbeat");
      if (!warning.empty()) {
        // The warning overtakes the heartbeat, which is returned by the next call.
        FESPStream.FSavedTextReports.push_back(Report);
        LogError(LogId, FName + ".ESPGetReport: " + warning);
        Report = Id(0x7FF7) + warning;
      }
    } else if (report.IsTransmitBufferOverflow()) {
      FESPStream.FOverflowSeen = true;
      FDevice->AddTransmitBufferOverflow();
      FESPStream.FExpectedFPGATime = -1;
    }

    // The test of result skips this when the measurement branch already took another result from
    // CheckDeviceError; otherwise Report would be queued twice.
    if (result == QZ_No_Err && FDevice->FResult.LastResult == QZ_No_Err_Recovered) {
      // The caller learns of the recovery first and gets the report next.
      if (!Report.empty()) FESPStream.FSavedTextReports.push_back(Report);
      result = CheckDeviceError(Report);
    }
    // The overflow report that sets the flag is exempt. The next report of another kind that gets
    // here with the flag still set logs the error once and clears it.
    if (FESPStream.FOverflowSeen && !report.IsTransmitBufferOverflow()) {
      LogError(LogId, FName + ".ESPGetReport Status TransmitBufferOverflow ohne 7FF2");
      FESPStream.FOverflowSeen = false;
    }
    if (!FCmdList.empty()) FCmdDone = false;
  } catch (const std::exception& e) {
    LogException(LogId, FName + "ESPGetReport.finishReport", e);
    // The exception passes on to the caller after logging, and FCmdDone is left as it was.
    throw;
  }
  return result;
}
