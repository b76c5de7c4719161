// The text-report reader of the Coldfire devices over USB and LAN: one
// escaped frame per call out of the receive buffer, with resynchronisation
// after broken frames, and the device-time bookkeeping of every text reader.
#include <exception>

#include "file_device.h"
#include "helpers.h"
#include "logger.h"
#include "report_device.h"
#include "text_frame.h"
#include "transmit_report.h"

namespace {

using text_frame::IsEnd;

std::string Hex2(uint8_t b) {
  return IntToHexDigits(b, 2);
}

// Runs one stage of the reader; an exception is logged under the stage's
// text and passed on.
template <class Fn>
auto RunStage(int32_t log_id, const std::string& text, Fn fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    LogException(log_id, text, e);
    throw;
  }
}

}  // namespace

QZ_Result TQZ_ReportDevice::USBGetReport(std::string& Report) {
  Report.clear();
  if (!FCmdDone) return FProcessCommand(Report);

  QZ_Result result = QZ_No_Err;
  if (FDevice->Identity().MissingIdCheck) {
    Log(LogId, FName + ".USBGetReport umschalten auf Demodaten");
    FGetReport = &TQZ_ReportDevice::DemoGetReport;
    return FGetReport(Report);
  }
  if (FDevice->FReported.PeerType == peerESP) {
    Log(LogId, FName + ".USBGetReport umschalten auf ESP");
    FGetReport = &TQZ_ReportDevice::ESPGetReport;
    return FGetReport(Report);
  }

  const bool log_data = FLogReportData && LogIsOpen(LogId);

  // The no-data exit: a pending device error is the only news.
  auto no_data = [&]() {
    const QZ_Result r = CheckDeviceError(Report);
    if (r != QZ_No_Err) {
      LogError(LogId, FName + ".USBGetReport.DeviceError(" + ResultToStr(r) + ")=" + Report);
    }
    if (!FCmdList.empty()) FCmdDone = false;
    return r;
  };

  // The end byte of the frame returned last time.
  if (FUSBText.FIgnoreNextBF) {
    const bool have = RunStage(LogId, FName + ".USBGetReport.ignoreNextBF", [&] {
      uint8_t c = 0;
      if (!FDevice->DevicePeekChar(c)) return false;
      FUSBText.FIgnoreNextBF = false;
      if (IsEnd(c)) {
        std::string dropped;
        FDevice->DeviceRead(dropped, 1);
      } else if (log_data) {
        Log(LogId, FName + ".USBGetReport.ignoreNextBF: NICHT überlesen=" + Hex2(c));
      }
      return true;
    });
    if (!have) return no_data();
  }

  // After a broken frame everything up to and including the next end byte goes.
  if (FUSBText.FMissingBF) {
    RunStage(LogId, FName + ".USBGetReport.missingBF", [&] {
      std::string skipped;
      uint8_t c = 0;
      std::string one;
      while (FDevice->DevicePeekChar(c) && !IsEnd(c)) {
        FDevice->DeviceRead(one, 1);
        if (one.empty()) break;
        skipped += one;
      }
      if (FDevice->DevicePeekChar(c) && IsEnd(c)) {
        FUSBText.FMissingBF = false;
        FDevice->DeviceRead(one, 1);
        skipped += one;
      }
      LogError(LogId, FName + ".USBGetReport.missingBF überlesen (" +
                          std::to_string(skipped.size()) + "): " + StringToHex(skipped));
    });
    if (FUSBText.FMissingBF) return no_data();
  }

  // Escape count and length byte.
  std::string esc_len;
  uint32_t len_claimed = 0;
  uint32_t total = 0;
  uint8_t checksum = 0;
  const bool have_head = RunStage(LogId, FName + ".USBGetReport.ESC and Len", [&] {
    FDevice->DevicePeek(esc_len, 2);
    if (esc_len.size() < 2) return false;
    const auto n = static_cast<uint8_t>(esc_len[0]);
    const auto l = static_cast<uint8_t>(esc_len[1]);
    checksum = l;
    // Only the low 8 bits of the length are stored: 0-3 stand for 256-259.
    len_claimed = l <= 3 ? l + 256u : l;
    total = n + 1u + len_claimed;
    return true;
  });
  if (!have_head) return no_data();
  uint32_t consumed = 2;

  // The whole frame, or nothing yet.
  std::string raw;
  const bool have_frame = RunStage(LogId, FName + ".USBGetReport.ReadReport", [&] {
    FDevice->DevicePeek(raw, static_cast<int32_t>(total));
    return raw.size() >= total;
  });
  if (!have_frame) return no_data();
  if (raw.compare(0, 2, esc_len) != 0) {
    LogError(LogId, FName + ".USBGetReport.escLenStr(" + StringToHex(esc_len) +
                        ") stimmt nicht mehr. Wurde Puffer gelöscht? s=" + StringToHex(raw));
    return QZ_No_Err;
  }

  // A broken frame: a pending device error wins; an error the reader was told
  // to expect (cut by the opening of the connection) may be swallowed once.
  auto format_error = [&](const char* text, bool swallowable) {
    const QZ_Result r = CheckDeviceError(Report);
    if (r != QZ_No_Err) {
      LogError(LogId, FName + ".USBGetReport.DeviceError(" + ResultToStr(r) + ")=" + Report);
      return r;
    }
    if (swallowable && FIgnoreNextFormatError) {
      Log(LogId, FName + ".USBGetReport.IgnoreNextFormatError");
      FIgnoreNextFormatError = false;
      Report.clear();
      return QZ_Err_BadFormatIgnore;
    }
    Report = text;
    return QZ_Err_BadFormat;
  };

  RunStage(LogId, FName + ".USBGetReport.checkReport", [&] {
    std::string decoded;
    decoded.reserve(total);
    int e = 0;
    bool verdict = false;
    for (uint32_t pos = 2; pos < total; ++pos) {
      const auto b = static_cast<uint8_t>(raw[pos]);
      ++consumed;
      if (b == text_frame::kEscape) {
        e = -static_cast<int>(text_frame::kEscapeOffset);
        continue;
      }
      if (IsEnd(b)) {
        LogError(LogId,
                 FName + ".USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############");
        Log(LogId, FName + ".USBGetReport.bisher verarbeitet($BF/$BD): " + StringToHex(esc_len) +
                       StringToHex(decoded));
        // The end byte is consumed and the next byte starts a frame: no resync.
        result = format_error("GetReport: unexpected end character received", true);
        verdict = true;
        break;
      }
      if (b == text_frame::kIllegal) {
        LogError(LogId, FName + ".USBGetReport.unerlaubtes $BE empfangen ! ####");
        Log(LogId, FName + ".USBGetReport.bisher verarbeitet($BE): " + StringToHex(esc_len) +
                       StringToHex(decoded));
        result = format_error("GetReport: received illegal $BE", false);
        FUSBText.FMissingBF = true;
        verdict = true;
        break;
      }
      const auto v = static_cast<uint8_t>(b + e);
      e = 0;
      checksum = static_cast<uint8_t>(checksum + v);
      if (pos + 1 < total) {
        decoded += static_cast<char>(v);
        continue;
      }
      // The last counted byte is the checksum.
      verdict = true;
      uint8_t check = checksum;
      if (!decoded.empty() && (static_cast<uint8_t>(decoded[0]) & 0x80) != 0) check &= 0x7F;
      if (check != 0) {
        LogError(LogId, FName + ".USBGetReport.CHK error:" + " Len=" + std::to_string(len_claimed) +
                            " ChkFound=" + Hex2(check) + " ChkClaimed=" + Hex2(b));
        Log(LogId, FName + ".USBGetReport.bisher verarbeitet(CheckSum): " + StringToHex(esc_len) +
                       StringToHex(decoded) + Hex2(b));
        result = format_error("GetReport: CheckSum error", true);
        FUSBText.FMissingBF = true;
      } else if (decoded.size() < 2) {
        // More escapes than counted left no room for an identifier.
        LogError(LogId, FName + ".USBGetReport.CHK error: report without identifier");
        result = format_error("GetReport: CheckSum error", true);
        FUSBText.FMissingBF = true;
      } else {
        Report = std::move(decoded);
        FIgnoreNextFormatError = false;
        CheckTimestampsReport(Report, 1);
      }
    }
    if (!verdict) {
      // The frame ends inside an escape pair: no checksum was reached.
      LogError(LogId, FName + ".USBGetReport.CHK error: frame ends with an escape byte");
      result = format_error("GetReport: CheckSum error", true);
      FUSBText.FMissingBF = true;
    }
    FDevice->ConfirmPeekedData(static_cast<uint16_t>(consumed));
  });

  RunStage(LogId, FName + "USBGetReport.finishReport", [&] {
    if (result == QZ_No_Err) {
      uint8_t c = 0;
      if (FDevice->DevicePeekChar(c)) {
        FUSBText.FIgnoreNextBF = false;
        if (IsEnd(c)) {
          std::string end;
          FDevice->DeviceRead(end, 1);
          raw += end;
        } else {
          LogError(LogId, FName + ".USBGetReport nächstes Zeichen kein BF: " + Hex2(c));
        }
      } else {
        FUSBText.FIgnoreNextBF = true;
        Log(LogId, FName + ".USBGetReport.ignoreNextBF");
      }
      if (ExtractFirmware(Report)) {
        if (FVersionReceived) {
          Log(LogId,
              FName + ".USBGetReport Ignore multiple version string: " + StringToHexGrouped(raw));
          Report.clear();
          raw.clear();
        } else {
          Log(LogId, FName + ".USBGetReport FirmwareVersion=" + std::to_string(FVersion) +
                         ", Feature=" + IntToHexDigits(FFeature, 4) + ", Date=" + FDate +
                         ", FPGAVersion=" + FFPGAVersion);
          FVersionReceived = true;
        }
      } else if (Report.size() >= 2 && static_cast<uint8_t>(Report[0]) == 0x79 &&
                 static_cast<uint8_t>(Report[1]) == 0x01) {
        Log(LogId, FName + ".USBGetReport 7901 -> reset cmd delay");
        FDevice->SetDelayNextCmdMs(0);
      }
      if (!raw.empty() && FLogReportData && LogIsOpen(LogId)) {
        Log(LogId, FName + std::string(15, ' ') + StringToHexGrouped(raw));
      }
    }
    if (result == QZ_Err_BadFormatIgnore) result = QZ_No_Err;
    if (!FCmdList.empty()) FCmdDone = false;
  });
  return result;
}

void TQZ_ReportDevice::CheckTimestampsReport(const std::string& Report, int32_t Pos) {
  const size_t at = Pos > 0 ? static_cast<size_t>(Pos - 1) : 0;
  if (Report.size() < at + 2) return;
  const auto id = static_cast<uint16_t>(
      (static_cast<uint8_t>(Report[at]) << 8 | static_cast<uint8_t>(Report[at + 1])) & 0x7FFF);
  UpdateDeviceMs(id, Report.substr(at + 2));
}

void TQZ_ReportDevice::UpdateDeviceMs(uint16_t Id, const std::string& Data) {
  if (Id == 0x7015 || Id == 0x7016) {
    // A timestamp too short to hold its counter tells nothing.
    if (Data.size() < 4) return;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(Data[i]);
    if (Id == 0x7015) v *= 10;
    F100msCounter = v;
    FDeviceMs = static_cast<int64_t>(v) * 100;
    FMeasSinceTimestamp = 0;
    FDevice->UpdateRunningSince(FDeviceMs);
    MarkFileTimestamp(*FDevice);
    return;
  }
  if (Id < 0x7000 && FDeviceMs != -1) {
    // The first measurement after a timestamp carries the timestamp's time.
    if (FMeasSinceTimestamp > 0) FDeviceMs += kReportIntervalMs[(Id >> 8) & 15];
    ++FMeasSinceTimestamp;
  }
}
