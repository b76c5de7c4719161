// Text readers of TCP streams and TCP archives, and the record reader of the
// sources whose records are not decoded while the peer is not an ESP.
//
// Both TCP readers peek a whole record before they consume it: a record that
// is still arriving stays in the buffer untouched and is read by a later call.
#include <algorithm>

#include "helpers.h"
#include "logger.h"
#include "qz_exception.h"
#include "report_device.h"

namespace {

constexpr uint8_t kStart = 0x01;
constexpr uint8_t kLengthEnd = 0x02;
// The header ($01, the decimal length, $02) lies within the first 8 bytes.
constexpr uint32_t kHeaderPeek = 8;
// A record must fit the receive buffer's 16-bit skip.
constexpr uint32_t kMaxRecord = 0xFFFF;

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

QZ_Result TQZ_ReportDevice::TCPGetReport(std::string& Report) {
  Report.clear();
  if (!FCmdDone) return FProcessCommand(Report);
  auto release_queue = [this] {
    if (!FCmdList.empty()) FCmdDone = false;
  };
  auto no_data = [&] {
    const QZ_Result r = CheckDeviceError(Report);
    release_queue();
    return r;
  };
  if (FTCPText.FMissingBF) {
    std::string skipped;
    uint8_t c = 0;
    std::string piece;
    while (FDevice->DevicePeekChar(c) && c != kStart) {
      FDevice->DeviceRead(piece, 1);
      skipped += piece;
    }
    if (FDevice->DevicePeekChar(c) && c == kStart) FTCPText.FMissingBF = false;
    LogError(LogId, FName + ".TCPGetReport.missingBF überlesen (" + std::to_string(skipped.size()) +
                        "): " + skipped);
    if (FTCPText.FMissingBF) return no_data();
  }
  std::string s;
  FDevice->DevicePeek(s, static_cast<int32_t>(std::min(FDevice->GetReceiveCount(), kHeaderPeek)));
  if (s.empty()) return no_data();
  const size_t p01 = s.find(static_cast<char>(kStart));
  const size_t p02 = s.find(static_cast<char>(kLengthEnd));
  const size_t i01 = p01 == std::string::npos ? 0 : p01 + 1;
  const size_t i02 = p02 == std::string::npos ? 0 : p02 + 1;
  auto format_error = [&] {
    Report = "GetReport: Format error, no TCP string: " + s;
    FTCPText.FMissingBF = true;
    // The resynchronisation stops at the next $01; when the bad header itself
    // begins with one, step over it, or the same header fails for ever.
    if (static_cast<uint8_t>(s[0]) == kStart) FDevice->ConfirmPeekedData(1);
    release_queue();
    return QZ_Err_BadFormat;
  };
  if (i01 == 1 && i02 == 0 && s.size() < kHeaderPeek && (s.size() == 1 || AllDigits(s.substr(1)))) {
    // The header is still arriving.
    return no_data();
  }
  if (i01 != 1 || i02 < i01) {
    LogError(LogId, FName + ".TCPGetReport.FormatError i01=" + std::to_string(i01) +
                        ", i02=" + std::to_string(i02) + ", s=" + s);
    return format_error();
  }
  const std::string digits = s.substr(1, i02 - 2);
  if (!AllDigits(digits) || digits.size() > 5 ||
      i02 + std::stoul(digits) > static_cast<size_t>(kMaxRecord)) {
    LogException(LogId, FName + ".TCPGetReport.FormatError sub(len)=" + digits,
                 EConvertError("'" + digits + "' is not a valid record length"));
    return format_error();
  }
  const size_t length = std::stoul(digits);
  std::string record;
  FDevice->DevicePeek(record, static_cast<int32_t>(i02 + length));
  if (record.empty()) return no_data();
  FDevice->ConfirmPeekedData(static_cast<uint16_t>(record.size()));
  Report = record.substr(i02);
  CheckTimestampsReport(Report, 1);
  if (FLogReportData && LogIsOpen(LogId)) Log(LogId, FName + std::string(15, ' ') + Report);
  release_queue();
  FIgnoreNextFormatError = false;
  return QZ_No_Err;
}

QZ_Result TQZ_ReportDevice::TCPArchiveGetReport(std::string& Report) {
  Report.clear();
  if (!FCmdDone) return FProcessCommand(Report);
  // As in the stream reader, every call lets a waiting command out next: a
  // record still arriving or a long archive must not hold the queue back.
  if (!FCmdList.empty()) FCmdDone = false;
  uint8_t n = 0;
  if (!FDevice->DevicePeekChar(n)) return CheckDeviceError(Report);
  std::string record;
  FDevice->DevicePeek(record, n + 1);
  if (record.empty()) {
    // Not all there yet: it stays in the buffer for a later call.
    return CheckDeviceError(Report);
  }
  if (FLogReportData && LogIsOpen(LogId)) {
    Log(LogId, FName + std::string(15, ' ') + StringToHex(record));
  }
  Report = record.substr(1);
  CheckTimestampsReport(Report, 1);
  FDevice->ConfirmPeekedData(static_cast<uint16_t>(record.size()));
  return QZ_No_Err;
}

QZ_Result TQZ_ReportDevice::UnknownGetReportStruct(TQZ_ReportStruct& Rec) {
  if (FDevice->FReported.PeerType == peerESP) {
    Log(LogId, FName + ".UnknownGetReportStruct umhängen auf ESP");
    FGetReportStruct = &TQZ_ReportDevice::ESPGetReportStruct;
    FProcessCommandStruct = &TQZ_ReportDevice::BaseProcessCommandStruct;
    return ESPGetReportStruct(Rec);
  }
  Rec.Clear();
  return QZ_No_Err;
}
