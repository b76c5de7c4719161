/*
 * Takes demo records out of the device's receive buffer and hands each on as a text report or as a
 * filled TQZ_ReportStruct. A record is a header with a four-byte demo ID, a two-byte report ID and
 * a count byte, followed by 8-byte doubles or plain payload bytes. Bytes are peeked first and
 * confirmed later, so a record that has only half arrived stays in the buffer for the next call. A
 * wrong demo ID sets FDemoResync, and the following call then searches for a new start before it
 * reads. Both readers step aside for another reader once MissingIdCheck is off.
 */
#include "demo_source.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "fhr_settings.h"
#include "helpers.h"
#include "logger.h"
#include "qz_types.h"
#include "report_device.h"

namespace {

// The cast keeps bytes from 0x80 up positive where char is signed; otherwise the comparisons with
// 0xFB and the shifts would go wrong. The index is not checked, so callers test the size first.
uint8_t Byte(const std::string& s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

uint16_t RecordId(const std::string& record) {
  return static_cast<uint16_t>(Byte(record, 4) << 8 | Byte(record, 5));
}

uint32_t BigEndian(const std::string& s, size_t from, size_t count) {
  uint32_t v = 0;
  // Stops at the end of the string, so a short payload gives the value of the bytes it has: 01 02
  // read with count 4 gives 258, an empty one 0.
  for (size_t i = from; i < from + count && i < s.size(); ++i) v = v << 8 | Byte(s, i);
  return v;
}

constexpr const char* kMissingDemoId = "missing demo ID";

}  // namespace

std::string DemoValuesToText(const std::string& Record) {
  if (Record.size() < kDemoHeaderSize) return StringToHex(Record);
  std::string s = IntToHexDigits(RecordId(Record), 4);
  // The count byte is capped by the doubles really present: a count of 5 with 20 bytes behind the
  // header prints two values and leaves out the last four bytes.
  const size_t n = std::min<size_t>(Byte(Record, 6), (Record.size() - kDemoHeaderSize) / 8);
  for (size_t i = 0; i < n; ++i) {
    double v;
    // Copied rather than cast because the doubles need not be aligned inside the string; their
    // bytes are taken in the host's order.
    std::memcpy(&v, Record.data() + kDemoHeaderSize + 8 * i, sizeof v);
    s += "; " + FloatToText(v);
  }
  return s;
}

std::string DemoReportToText(const std::string& Record) {
  if (Record.size() < kDemoHeaderSize) return StringToHex(Record);
  const uint16_t id = RecordId(Record);
  // The size test above keeps the start inside the record, and substr shortens a count that
  // reaches past the end.
  const std::string payload = Record.substr(kDemoHeaderSize, Byte(Record, 6));
  std::string s = IntToHexDigits(id, 4);
  switch (id) {
    case 0x7001:
      return s + payload;
    case 0x7015:
    case 0x7016:
      // Prints the raw counter; the tenfold scale of 0x7015 is applied only in UpdateDeviceMs.
      return s + "; " + std::to_string(BigEndian(payload, 0, 4));
    case 0x7020:
      return s + "; " + IntToHexDigits(static_cast<int32_t>(BigEndian(payload, 0, 2)), 4);
    case 0x7100:
    case 0x7F51:
      return s + "; " + payload;
    default:
      return s + "; " + StringToHex(payload);
  }
}

// The stages both demo readers share. Text and record differ only in what
// they make of a record and in their log prefixes.
namespace {

// kRecord: a whole record was taken; kNone: no report this call;
// kBadId: the bytes in front do not begin with a demo ID; kDeviceError: not
// enough bytes, the device's pending error decides.
enum class DemoStep { kRecord, kNone, kBadId, kDeviceError };

// Skips to the next demo ID. True when one was found and a record may be
// read at once; false when the call ends here (Step says why).
bool DemoResync(TQZ_ReportDevice& rd, const std::string& stage, DemoStep& step) {
  TQZ_BaseDevice& d = *rd.FDevice;
  std::string s;
  const uint32_t n = std::min(d.GetReceiveCount(), kDemoResyncPeek);
  d.DevicePeek(s, static_cast<int32_t>(n));
  // Nothing to search: FDemoResync stays set and the caller asks for a pending device error
  // instead.
  if (s.empty()) {
    step = DemoStep::kDeviceError;
    return false;
  }
  const std::string line = rd.FName + stage + " missingKennung überlesen (" +
                           std::to_string(s.size()) + "): " + StringToHex(s);
  size_t first_fb = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    const uint8_t b = Byte(s, i);
    if (first_fb == std::string::npos) {
      if (b == 0xFB) first_fb = i;
    } else if (b != 0xFB) {
      // A start is the first 0xFB of a run that is followed by some other byte. With 12 FB FB 01
      // only the 12 is dropped, so DemoTakeRecord sees the whole run.
      rd.FDemoResync = false;
      if (first_fb > 0) d.ConfirmPeekedData(static_cast<uint16_t>(first_fb));
      LogError(rd.LogId, line);
      return true;
    }
  }
  // A run of 0xFB at the end may be the start of a record still arriving:
  // keep it (its last four bytes at least, so that every call makes progress).
  size_t drop = s.size();
  // Examples: 12 34 without 0xFB goes completely, 12 FB FB loses one byte, ten times 0xFB loses
  // six, and three times 0xFB stays untouched until more arrives.
  if (first_fb != std::string::npos) {
    drop = first_fb > 0 ? first_fb : (s.size() > 4 ? s.size() - 4 : 0);
  }
  if (!d.ConfirmPeekedData(static_cast<uint16_t>(drop))) {
    LogError(rd.LogId, rd.FName + stage + " confirmPeekedData failed!");
  }
  LogError(rd.LogId, line);
  step = DemoStep::kNone;
  return false;
}

// Peeks the next whole record into Record and drops it from the buffer.
DemoStep DemoTakeRecord(TQZ_ReportDevice& rd, const std::string& stage, std::string& Record,
                        uint32_t& DemoId) {
  TQZ_BaseDevice& d = *rd.FDevice;
  std::string head;
  d.DevicePeek(head, kDemoHeaderSize);
  // Nothing has been confirmed yet, so the next call peeks the same header again.
  if (head.size() < kDemoHeaderSize) return DemoStep::kDeviceError;
  DemoId = BigEndian(head, 0, 4);
  const uint32_t n = Byte(head, 6);
  uint32_t len = 0;
  if (DemoId == kDemoValueId) {
    // For a value record the count byte counts doubles, for a report record bytes: a count of 3
    // means 24 bytes behind the header in the first case and 3 in the second.
    len = kDemoHeaderSize + 8 * n;
  } else if (DemoId == kDemoReportId) {
    len = kDemoHeaderSize + n;
  } else {
    Log(rd.LogId,
        rd.FName + stage + " falsche Kennung: " + IntToHexDigits(static_cast<int32_t>(DemoId), 8));
    rd.FDemoResync = true;
    // A resynchronisation would stop at this very 0xFB again and the record
    // would be rejected on every call: step over it.
    if (Byte(head, 0) == 0xFB) d.ConfirmPeekedData(1);
    return DemoStep::kBadId;
  }
  d.DevicePeek(Record, static_cast<int32_t>(len));
  if (Record.size() < len) return DemoStep::kDeviceError;
  d.ConfirmPeekedData(static_cast<uint16_t>(len));
  return DemoStep::kRecord;
}

}  // namespace

QZ_Result TQZ_ReportDevice::DemoGetReport(std::string& Report) {
  Report.clear();
  if (!FCmdDone) return DemoProcessCommand(Report);
  // USBGetReport tests the same flag the other way round, so the two readers can replace each
  // other without calling back and forth within one call.
  if (!FDevice->Identity().MissingIdCheck) {
    Log(LogId, FName + ".DemoGetReport umschalten auf CDC-Daten");
    FGetReport = &TQZ_ReportDevice::USBGetReport;
    return USBGetReport(Report);
  }
  const std::string stage = ".DemoGetReport";
  QZ_Result r = QZ_No_Err;
  DemoStep step = DemoStep::kRecord;
  std::string record;
  uint32_t demo_id = 0;
  // When DemoResync returns false it has already set step, and no record may be read in this call.
  if (!FDemoResync || DemoResync(*this, stage, step)) {
    step = DemoTakeRecord(*this, stage, record, demo_id);
  }
  if (step == DemoStep::kDeviceError) {
    r = CheckDeviceError(Report);
    if (r != QZ_No_Err) {
      LogError(LogId, FName + ".DemoGetReport.DeviceError(" + ResultToStr(r) + ")=" + Report);
    }
  } else if (step == DemoStep::kBadId) {
    Report = kMissingDemoId;
    r = QZ_Err_BadFormat;
  } else if (step == DemoStep::kRecord) {
    const bool log_data = FLogReportData && LogIsOpen(LogId);
    const std::string payload = record.substr(kDemoHeaderSize);
    // Drops the demo ID and the count byte, leaving report ID plus payload. That is the layout
    // CheckTimestampsReport expects at position 1.
    Report = record.substr(4, 2) + payload;
    if (demo_id == kDemoValueId) {
      CheckTimestampsReport(Report, 1);
      if (log_data) Log(LogId, FName + std::string(15, ' ') + DemoValuesToText(record));
    } else {
      if (log_data) Log(LogId, FName + std::string(15, ' ') + DemoReportToText(record));
      switch (RecordId(record)) {
        case 0x7015:
        case 0x7016:
          CheckTimestampsReport(Report, 1);
          break;
        case 0x7001:
          Log(LogId, FName + ".DemoGetReport " + payload);
          FFeature = payload.find("LDW") != std::string::npos ? 0x4003 : 0x4001;
          FDevice->SetHardFeature(static_cast<uint16_t>(FFeature));
          break;
        case 0x7902:
          // The raw record must not remain in Report, as Check7902Report supplies the text that is
          // returned.
          Report.clear();
          FDevice->Check7902Report(Report, payload);
          Log(LogId, FName + ".DemoGetReport -> 7902=" + Report);
          break;
        default:
          break;
      }
    }
  }
  // Reached after errors too: a waiting command gets its turn on the next call, before another
  // record is read.
  if (!FCmdList.empty()) FCmdDone = false;
  return r;
}

QZ_Result TQZ_ReportDevice::DemoGetReportStruct(TQZ_ReportStruct& Rec) {
  Rec.Clear();
  if (!FCmdDone) return DemoProcessCommandStruct(Rec);
  if (!FDevice->Identity().MissingIdCheck) {
    if (FDevice->FReported.PeerType == peerESP) {
      Log(LogId, FName + ".DemoGetReportStruct umschalten auf ESP");
      FGetReportStruct = &TQZ_ReportDevice::ESPGetReportStruct;
      return ESPGetReportStruct(Rec);
    }
    Log(LogId, FName + ".DemoGetReportStruct umschalten auf nil");
    // With the pointer null there is no struct reader left, so callers must test it before calling
    // through it. This call still ends normally with an empty Rec.
    FGetReportStruct = nullptr;
    return QZ_No_Err;
  }
  const std::string stage = ".DemoGetReportStruct";
  DemoStep step = DemoStep::kRecord;
  std::string record;
  uint32_t demo_id = 0;
  if (!FDemoResync || DemoResync(*this, stage, step)) {
    step = DemoTakeRecord(*this, stage, record, demo_id);
  }
  if (step == DemoStep::kDeviceError) {
    std::string text;
    const QZ_Result r = CheckDeviceError(text);
    if (r != QZ_No_Err) {
      LogError(LogId, FName + ".DemoGetReportStruct.DeviceError(" + ResultToStr(r) + ")=" + text);
      // Unlike the text reader, which returns the error code, this one puts the error into Rec and
      // still returns QZ_No_Err.
      Rec.SetError(r, text);
    }
  } else if (step == DemoStep::kBadId) {
    Rec.SetError(QZ_Err_BadFormat, kMissingDemoId);
  } else if (step == DemoStep::kRecord) {
    const bool log_data = FLogReportData && LogIsOpen(LogId);
    const uint16_t id = RecordId(record);
    const std::string payload = record.substr(kDemoHeaderSize);
    if (demo_id == kDemoValueId) {
      // Must run before SetMs at the end, so that Rec carries the time of this very measurement
      // and not that of the one before.
      UpdateDeviceMs(id, payload);
      Rec.SetData(id, static_cast<int32_t>(payload.size()), payload);
      if (log_data) Log(LogId, FName + std::string(15, ' ') + DemoValuesToText(record));
    } else {
      if (log_data) Log(LogId, FName + std::string(15, ' ') + DemoReportToText(record));
      Rec.SetMessage(id, static_cast<int32_t>(payload.size()), payload);
      switch (id) {
        case 0x7015:
        case 0x7016:
          // A 0x7015 counter of 12 becomes 120 tenths of a second, so FDeviceMs is 12000; the same
          // counter under 0x7016 gives 1200.
          UpdateDeviceMs(id, payload);
          break;
        case 0x7001:
          Log(LogId, FName + ".DemoGetReportStruct Version " + payload);
          FFeature = payload.find("LDW") != std::string::npos ? 0x4003 : 0x4001;
          FDevice->SetHardFeature(static_cast<uint16_t>(FFeature));
          break;
        case 0x7902: {
          std::string result;
          FDevice->Check7902Report(result, payload);
          if (result.empty()) {
            Rec.Clear();
          } else {
            // The struct form leaves out the first six characters of the text, which DemoGetReport
            // returns whole; a text of six or fewer gives empty data.
            const std::string data = result.size() > 6 ? result.substr(6) : std::string();
            Rec.SetMessage(0x7902, static_cast<int32_t>(data.size()), data);
          }
          Log(LogId, FName + ".DemoGetReportStruct report=" + Rec.ToString());
          break;
        }
        case 0x7901: {
          // Zeroed first because SetDoubles is given the full kMaxValues, whatever number the
          // payload fills. The doubles then replace the raw message set above.
          T7901Values values{};
          Convert7901Values(values, payload, FDevice->FReported.Divisor7901);
          Rec.SetDoubles(0x7901, TQZ_ReportStruct::kMaxValues, values);
          break;
        }
        default:
          break;
      }
    }
  }
  if (!FCmdList.empty()) FCmdDone = false;
  // FDeviceMs is passed on as it stands, which can be -1 while no timestamp has arrived.
  if (Rec.Kind != rdNone) Rec.SetMs(FDeviceMs);
  return QZ_No_Err;
}

QZ_Result TQZ_ReportDevice::DemoProcessCommand(std::string& Answer) {
  if (FDevice->SourceType == QZ_Simul) return BaseProcessCommand(Answer);
  // Without this the next call would come straight back here instead of reading a record.
  FCmdDone = true;
  Answer = "Commands not supported";
  return QZ_DLL_internalError;
}

QZ_Result TQZ_ReportDevice::DemoProcessCommandStruct(TQZ_ReportStruct& Rec) {
  Rec.Clear();
  if (FDevice->SourceType == QZ_Simul) return BaseProcessCommandStruct(Rec);
  LogError(LogId,
           "TQZ_ReportDevice.DemoProcessCommandStruct no demo device -> Commands not supported");
  FCmdDone = true;
  Rec.SetError(QZ_DLL_internalError, "Commands not supported");
  return QZ_No_Err;
}
