// Reading the binary reports of the ESP-based devices out of the receive
// buffer, the checks of their FPGA time, timestamps, heartbeats and version
// messages, and the record reader that turns each report into a record.
#include <exception>
#include <vector>

#include "fhr_settings.h"
#include "file_device.h"
#include "helpers.h"
#include "logger.h"
#include "report_device.h"
#include "transmit_report.h"

namespace {

// How much of the receive buffer one look for the next magic takes.
constexpr uint32_t kResyncWindow = 4096;

// The byte size of the value area divided by 8 gives the count, so a trailing piece shorter than 8
// bytes is dropped: 20 bytes yield two values.
std::vector<double> Doubles(const TTransmitReport& r) {
  std::vector<double> v;
  const int n = r.GetValuesSize() / 8;
  for (int i = 0; i < n; ++i) v.push_back(r.GetValueDouble(i));
  return v;
}

// The same walk as Doubles, but the 64-bit patterns stay unconverted, because heartbeat slots hold
// integers and packed word pairs.
std::vector<uint64_t> Slots(const TTransmitReport& r) {
  std::vector<uint64_t> v;
  const int n = r.GetValuesSize() / 8;
  for (int i = 0; i < n; ++i) v.push_back(r.GetValueUInt64(i));
  return v;
}

void SetMessageText(TQZ_ReportStruct& rec, uint16_t id, const std::string& data) {
  rec.SetMessage(id, static_cast<int32_t>(data.size()), data);
}

}  // namespace

// Called once the front of the buffer has failed as a header. It drops bytes window by window
// until a magic stands at the front, so the next ReadTransmitReport starts on a report. A magic
// cut off at the end of a window is kept.
void TQZ_ReportDevice::ResyncTransmitReports() {
  static const std::string magic(TransmitReportMagic);
  std::string window;
  uint32_t skipped = 0;
  for (;;) {
    const uint32_t held = FDevice->GetReceiveCount();
    // Too few bytes to hold a magic: they stay for a later call, whose header check decides about
    // them.
    if (held < magic.size()) break;
    const uint32_t n = held < kResyncWindow ? held : kResyncWindow;
    FDevice->DevicePeek(window, static_cast<int32_t>(n));
    if (window.size() < n) break;
    // The bad header itself begins the first window; any later window may
    // begin with the magic.
    const size_t at = window.find(magic, skipped == 0 ? 1 : 0);
    if (at != std::string::npos) {
      // The match itself is not consumed. The offset lies below the 4096-byte window and so fits
      // the 16-bit count; a larger window must respect that limit.
      FDevice->ConfirmPeekedData(static_cast<uint16_t>(at));
      skipped += static_cast<uint32_t>(at);
      break;
    }
    // Keep a tail that may be the start of a magic still arriving.
    size_t keep = magic.size() - 1;
    while (keep > 0 && window.compare(window.size() - keep, keep, magic, 0, keep) != 0) --keep;
    // keep is now the longest tail equal to a beginning of the magic. A full window whose longest
    // such tail is one byte drops 4095 of its 4096 bytes.
    const auto drop = static_cast<uint16_t>(window.size() - keep);
    if (drop == 0) break;
    FDevice->ConfirmPeekedData(drop);
    skipped += drop;
    // The kept tail now heads the buffer. The next header read judges it, and if it was no magic
    // after all, the search starts again one byte further on.
    if (keep > 0) break;
  }
  LogError(LogId, FName + ".ReadTransmitReport resync: " + std::to_string(skipped) +
                      " bytes skipped up to the next report");
}

// Reads at most one report: the header is peeked and checked, then header and values are fetched
// together. QZ_No_Err with an empty Report means that nothing complete has arrived, so callers
// must test IsEmpty. The exits without a report let a waiting command run next; after a complete
// report that is left to the caller.
QZ_Result TQZ_ReportDevice::ReadTransmitReport(TTransmitReport& Report, std::string& ErrText) {
  ErrText.clear();
  Report.Clear();
  const uint8_t flags = FDevice->FReported.FlagVersion;

  // Takes over a device error met while reading; a lost connection or a
  // cleared buffer restarts the checks of the stream.
  auto device_error = [&](QZ_Result r) {
    if (r == QZ_Err_ReceiveBufferOverflow) {
      // -1 means that no time is expected, so the first measurement after the gap is not compared
      // with one from before it.
      FESPStream.FExpectedFPGATime = -1;
      ErrText = "Buffer cleared after buffer overflow";
    } else if (r == QZ_DeviceNotConnected) {
      FESPStream.FExpectedFPGATime = -1;
      FESPStream.RestartWatch();
    }
  };

  std::string header;
  try {
    // Only peeked, since the header must still be in the buffer when the whole report is read by
    // its full size further down.
    FDevice->DevicePeek(header, TTransmitReport::HeaderSize);
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".ReadTransmitReport Header failed", e);
    throw;
  }
  if (header.size() < static_cast<size_t>(TTransmitReport::HeaderSize)) {
    const QZ_Result r = CheckDeviceError(ErrText);
    if (r != QZ_No_Err) {
      const std::string line =
          FName + ".ReadTransmitReport Header DeviceError(" + ResultToStr(r) + ")=" + ErrText;
      // The end of a file is the normal way for a replay to finish, so it does not go to the error
      // log.
      if (r == QZ_Err_EndOfFile) {
        Log(LogId, line);
      } else {
        LogError(LogId, line);
      }
      device_error(r);
    }
    // With FCmdDone false, the next ESPGetReportStruct call goes to the command processor instead
    // of reading. An idle line therefore does not hold the queue back.
    if (!FCmdList.empty()) FCmdDone = false;
    return r;
  }

  // A header is checked before it sizes a read: a wrong magic or count is a
  // format error, and reading goes on at the next magic.
  if (!Report.FromString(header, true)) {
    LogError(LogId, FName + ".ReadTransmitReport invalid header=" + StringToHex(header));
    // Wipes whatever the failed parse left behind. The expected FPGA time is kept, so measurements
    // lost in the skipped bytes show up as a time error at the next one.
    Report.Clear();
    ResyncTransmitReports();
    ErrText = "ReadTransmitReport: invalid report header";
    if (!FCmdList.empty()) FCmdDone = false;
    return QZ_Err_BadFormat;
  }

  // The size covers header and values. It is passed on as a uint8_t, so the read relies on a value
  // of at most 255.
  const int n = Report.GetSize();
  std::string bytes;
  FDevice->DeviceRead(bytes, static_cast<uint8_t>(n));
  if (bytes.size() < static_cast<size_t>(n)) {
    // Not all values are there yet: the report stays in the buffer whole
    // and is read by a later call.
    const std::string head = Report.HeaderToString(flags);
    // The header text had to be taken before this. The cleared report tells the caller that there
    // is nothing to handle yet.
    Report.Clear();
    const QZ_Result r = CheckDeviceError(ErrText);
    if (r != QZ_No_Err) {
      LogError(LogId,
               FName + ".ReadTransmitReport total DeviceError(" + ResultToStr(r) + ")=" + ErrText);
      device_error(r);
      LogError(LogId, FName + ".ReadTransmitReport Header=" + head);
    }
    if (!FCmdList.empty()) FCmdDone = false;
    return r;
  }
  Report.FromString(bytes, false);

  if (FDevice->Identity().LowLevelLog && LogIsOpen(LogId)) {
    const std::string line = FName + ".ReadTransmitReport " + Report.ToText(flags);
    if (Report.GetMessageId() >= 0x7F00) {
      LogError(LogId, line);
    } else {
      Log(LogId, line);
    }
  }
  if (FDevice->SourceType == QZ_BinFile && LogId >= 0) Log(LogId + 1, Report.ToLogLine());
  // Three values are required because the fill level is read from index 2.
  if (Report.IsHeartbeat() && Report.GetValueCount() >= 3) {
    // Word counts of the device's transmit buffer.
    const uint64_t v = Report.GetValueUInt64(2);
    // The low half is the write position and the high half the read position, both in 32-bit
    // words.
    const auto w = static_cast<uint32_t>(v);
    const auto rp = static_cast<uint32_t>(v >> 32);
    uint32_t amount = 0;
    if (w < rp) {
      // The write position has wrapped round. With a buffer of 4096 bytes, or 1024 words, write 10
      // and read 1000 give 10 + 1024 - 1000 = 34 words, reported below as 136 bytes.
      amount = w + static_cast<uint32_t>(FDeviceBufferSize) / 4 - rp;
      Log(LogId, FName + ".ReadTransmitReport Heartbeat WritePtr=" + IntToHexDigits(w, 8) +
                     " ReadPtr=" + IntToHexDigits(rp, 8) + " Result=" + IntToHexDigits(amount, 8));
    } else {
      amount = w - rp;
    }
    FDevice->SetDeviceBufferAmount(amount * 4);
  }
  // Set by the first complete report of any kind, not just a heartbeat. ESPSilenceWarning measures
  // from here until a timestamp or measurement has been seen.
  if (FESPStream.FHeartbeatTicks == 0) FESPStream.FHeartbeatTicks = GetTicks();
  return QZ_No_Err;
}

// Takes the device clock from a timestamp report. FPGA time 1200 with counter 57 gives a device
// time of 5700 ms and a last 100 ms mark of 1200. The clock fields are set even when false is
// returned; false only means that the caller gets no record.
bool TQZ_ReportDevice::CheckESP_Timestamp(const TTransmitReport& Report) {
  const int32_t t = Report.GetWord();
  F100msCounter = Report.GetCounterOrFlags();
  FDeviceMs = static_cast<int64_t>(F100msCounter) * 100 + t % 100;
  FESPStream.FLast100msFPGATime = t / 100 * 100;
  // A time off the 100 ms grid, such as 1234, is not passed on, and the next measurement starts a
  // new sequence.
  if (t % 100 != 0) {
    if (FDevice->Identity().LowLevelLog && LogIsOpen(LogId)) {
      Log(LogId, FName + ".CheckESP_Timestamp ersten timestamp ignorieren:" + " FPGAtime=" +
                     std::to_string(t) + " 100msCount=" + std::to_string(F100msCounter) +
                     " FDeviceMs=" + Int64ToStrSep(FDeviceMs, '.'));
    }
    FESPStream.FExpectedFPGATime = -1;
    return false;
  }
  FDevice->UpdateRunningSince(FDeviceMs);
  MarkFileTimestamp(*FDevice);
  // FTimestampTicks stays 0 here, so a clock standing at zero does not count as a sign of life and
  // the silence warning can still come.
  if (FESPStream.FTimestampTicks == 0 && FDeviceMs == 0) {
    // The device's clock stands at zero: the heartbeat warning asks for a re-power.
    FESPStream.FTimestampWithoutHistory = true;
  } else {
    FESPStream.FTimestampTicks = GetTicks();
    // A running clock arms the silence warning again.
    FESPStream.FHeartbeatWarned = false;
  }
  return true;
}

// Checks a measurement's place in the stream. A time error does not reject it: true comes back
// with ErrText filled, and ESPGenerateTimestamps puts the error in front of the measurement. False
// is returned only for a live device whose version is still unknown.
bool TQZ_ReportDevice::CheckESP_VRXMeasurement(std::string& ErrText, const TTransmitReport& Report,
                                               const std::string& Where) {
  ErrText.clear();
  const bool file = FDevice->SourceType == QZ_BinFile;
  // The version decides how times are read below. Files are let through without one, as it can be
  // inferred from their times.
  if (!file && FVersionString.empty()) {
    Log(LogId, FName + Where + " no version string -> ignore measurement");
    return false;
  }
  // Noted before the time checks, so even a measurement with a wrong time proves that the device
  // is sending.
  FESPStream.FMeasurementTicks = GetTicks();
  FESPStream.FHeartbeatWarned = false;
  const uint8_t type = Report.GetType();
  // 255 stands for no mode seen yet. A later change restarts the sequence, since the old interval
  // no longer predicts the next time.
  if (FESPStream.FModeRate == 255) {
    FESPStream.FModeRate = type;
  } else if (FESPStream.FModeRate != type) {
    Log(LogId, FName + Where + " ModeRate changed" + " old=" +
                   IntToHexDigits(FESPStream.FModeRate, 2) + " new=" + IntToHexDigits(type, 2));
    FESPStream.FExpectedFPGATime = -1;
    FESPStream.FModeRate = type;
  }
  // This firmware sends the 100 ms counter with each measurement; ESPCountTime relies on it being
  // taken over here and does not advance it in this mode.
  if (FVRXMeasIntervalEnd && FVersion < 114) F100msCounter = Report.GetCounterOrFlags();
  const int32_t t = CheckedFPGATime(Report);
  const int32_t interval = Report.GetIntervalMs();
  // Rates without an interval cannot be checked for alignment or continuity.
  if (interval <= 0) {
    FESPStream.FExpectedFPGATime = t;
    return true;
  }
  // Infers the firmware kind from the time. With a 10 ms interval, 19 means interval-end times and
  // 114, while 13 means 110. A time of 20 fits neither test, so FVersion stays -1 and the next
  // measurement tries again.
  if (file && FVersion == -1) {
    if ((t + 1) % interval == 0) {
      FVRXMeasIntervalEnd = true;
      FVersion = 114;
    } else if (t % interval != 0) {
      FVRXMeasIntervalEnd = false;
      FVersion = 110;
    }
    Log(LogId, FName + Where + " FileData" + " FVersion=" + std::to_string(FVersion) +
                   " FVRXMeasIntervalEnd=" + BoolText(FVRXMeasIntervalEnd));
  }
  // How far T lies past the last time the stream may start at: an interval
  // start, or with interval-end firmware the millisecond before one.
  const int32_t rest = (FVRXMeasIntervalEnd ? t + 1 : t) % interval;
  // Alignment is tested only at the start of a sequence. With interval-end times and 10 ms, a
  // start at 24 leaves a rest of 5, so 19 is named as expected. Adding the range before the modulo
  // keeps the result from going negative near zero.
  if (rest != 0 && FESPStream.FExpectedFPGATime == -1) {
    const int32_t aligned = (t - rest + kFPGATimeRange) % kFPGATimeRange;
    ErrText =
        "FPGA time Error, expected=" + std::to_string(aligned) + " found=" + std::to_string(t);
    LogError(LogId, FName + Where + " falscher Startwert: " + ErrText +
                        " ms=" + std::to_string(interval) + " aInt=" + std::to_string(rest));
  }
  if (FESPStream.FExpectedFPGATime == -1) {
    FESPStream.FExpectedFPGATime = t;
  } else {
    // FExpectedFPGATime holds the last time seen, not the next one: after 40 at 10 ms, 50 must
    // follow. The modulo carries the sequence over the wrap of the FPGA time.
    const int32_t expected = (FESPStream.FExpectedFPGATime + interval) % kFPGATimeRange;
    if (expected != t) {
      ErrText =
          "FPGA time Error, expected=" + std::to_string(expected) + " found=" + std::to_string(t);
      LogError(LogId, FName + Where + ": " + ErrText);
    }
  }
  // Stored even after a mismatch, so one gap gives one error and not one for each later
  // measurement.
  FESPStream.FExpectedFPGATime = t;
  return true;
}

// Moves the device time on with a measurement and tells whether a 100 ms timestamp has to be made
// up before or after it. CheckESP_VRXMeasurement must run first, because it settles the version,
// the interval mode and, for some firmware, the counter.
TQZ_ReportDevice::TESPTimestamp TQZ_ReportDevice::ESPCountTime(const TTransmitReport& Report) {
  // The time as sent: the type-$60 shift serves the stream checks only, and
  // here it would move the device time ahead and back again.
  const int32_t t = Report.GetWord();
  const int32_t interval = Report.GetIntervalMs();
  TESPTimestamp timestamp = tsNone;
  if (FVersion < 114 && interval > 0 && interval <= 100) {
    if (FVRXMeasIntervalEnd) {
      // A measurement ending at 199 completes the step to 200, so the timestamp belongs after it.
      if ((t + 1) % 100 == 0) timestamp = tsAfter;
    } else {
      // Counts the 100 ms steps since the last mark. From mark 1200, a time of 1350 gives 150, so
      // the counter rises by one and the mark moves to 1300. A negative difference means that the
      // FPGA time wrapped.
      int32_t d = t - FESPStream.FLast100msFPGATime;
      if (d < 0) d += kFPGATimeRange;
      F100msCounter += static_cast<uint32_t>(d / 100);
      FESPStream.FLast100msFPGATime = t / 100 * 100;
      if (t % 100 == 0) timestamp = tsBefore;
    }
  }
  // A negative device time means that no timestamp has set the clock yet, and it is left so.
  if (FDeviceMs >= 0) FDeviceMs = static_cast<int64_t>(F100msCounter) * 100 + t % 100;
  return timestamp;
}

std::string TQZ_ReportDevice::ESPSilenceWarning(const std::string& Where) {
  // One warning per silence: the flag holds until a measurement or a running clock clears it. A
  // reported reference clock error already explains the silence.
  if (FESPStream.FHeartbeatWarned || FESPStream.FReferenceClockError) return {};
  bool silent = false;
  if (FESPStream.FTimestampTicks == 0 && FESPStream.FMeasurementTicks == 0) {
    silent = TicksSince(FESPStream.FHeartbeatTicks) > kSilentDeviceMs;
  } else {
    // Both must be old; either timestamps or measurements alone keep the device from counting as
    // silent.
    silent = TicksSince(FESPStream.FTimestampTicks) > kSilentDeviceMs &&
             TicksSince(FESPStream.FMeasurementTicks) > kSilentDeviceMs;
  }
  if (!silent) return {};
  LogError(LogId, FName + Where + ": no measurement/timestamp received -> 7FF7");
  FESPStream.FHeartbeatWarned = true;
  FESPStream.RestartWatch();
  return FESPStream.FTimestampWithoutHistory
             ? "Device does not send measurement data: Please check reference clock and re-power!"
             : "Device does not send measurement data: Please check reference!";
}

// False marks a repeated version message, which the caller drops. True also covers an unreadable
// one, so callers must look at FVersionReceived to tell the two apart.
bool TQZ_ReportDevice::CheckESP_Version(const std::string& Data) {
  // The answer is already here, so a version request at the head of the queue need not be sent.
  // Requests further back stay.
  if (!FCmdList.empty() && IsVersionRequest(FCmdList.front())) {
    Log(LogId, FName + ".CheckESP_Version version received -> delete version cmd");
    FCmdList.pop_front();
  }
  if (FVersionReceived) {
    if (FDevice->Identity().LowLevelLog && LogIsOpen(LogId)) {
      Log(LogId, FName + ".CheckESP_Version Ignore multiple version string: " + StringToHex(Data));
    }
    return false;
  }
  // Data comes without its message id, so 0x7001 is put in front as two bytes for the parser.
  if (ESPExtractFirmware(std::string("\x70\x01", 2) + Data)) {
    Log(LogId, FName + ".CheckESP_Version" + " FirmwareVersion=" + std::to_string(FMajor) + "." +
                   std::to_string(FMinor) + " -> " + std::to_string(FVersion) + " Date=" + FDate +
                   " Feature=" + IntToHexDigits(FFeature, 4) + " FPGAVersion=" + FFPGAVersion +
                   " SerialNumber=0x" + IntToHexDigits(FSerialNumber, 8) + " IP=" + FIP +
                   " User-ID=" + std::to_string(FUserID));
    FVersionReceived = true;
    return true;
  }
  LogError(LogId, FName + ".CheckESP_Version invalid version string -> send cmd");
  // Written directly, past the queue. FVersionReceived stays false, so the next version message is
  // parsed anew.
  FDevice->DeviceWrite(std::string(1, '\x01'));
  return true;
}

// Updates the stream state for messages that interrupt or explain the measurements. False tells
// the caller to drop the message as a duplicate.
bool TQZ_ReportDevice::NoteESPMessage(uint16_t Id, const std::string& Data,
                                      const std::string& IgnoreLine) {
  switch (Id) {
    case 0x7F21:
    case 0x7F51:
      FESPStream.FExpectedFPGATime = -1;
      break;
    case 0x7FF8:
      FESPStream.FExpectedFPGATime = -1;
      FESPStream.FReferenceClockError = false;
      break;
    case 0x7FF9:
      FESPStream.FExpectedFPGATime = -1;
      // Mutes ESPSilenceWarning until 0x7FF8 arrives.
      FESPStream.FReferenceClockError = true;
      break;
    case 0x7FF2:
      FESPStream.FExpectedFPGATime = -1;
      if (Data.find("Transmit Buffer Overflow") != std::string::npos) {
        // The overflow status report before this message was already counted and passed on as
        // 0x7FF2, so this text would report the same overflow twice.
        if (FESPStream.FOverflowSeen) {
          Log(LogId, FName + IgnoreLine);
          FESPStream.FOverflowSeen = false;
          return false;
        }
        FDevice->AddTransmitBufferOverflow();
      }
      break;
    default:
      break;
  }
  return true;
}

void TQZ_ReportDevice::ESPGenerateTimestamps(TQZ_ReportStruct& Rec, TESPTimestamp Timestamp,
                                             const TQZ_ReportStruct& Measurement,
                                             const std::string& ErrText) {
  // The records in the order the caller gets them: an FPGA-time error before
  // its measurement, a synthesised timestamp where its step begins or ends.
  std::vector<TQZ_ReportStruct> records;
  TQZ_ReportStruct ts;
  if (Timestamp != tsNone) {
    // With tsAfter the counter still belongs to the step that is ending: at time 199 with counter
    // 1 the timestamp gets 2.
    ts.SetTimestamp7016(Timestamp == tsAfter ? F100msCounter + 1 : F100msCounter);
    ts.SetMs(FDeviceMs);
    if (FDevice->Identity().LowLevelLog && LogIsOpen(LogId)) {
      Log(LogId, FName + ".ESPGenerateTimestamps create timestampReport=" + ts.ToString());
    }
  }
  if (Timestamp == tsBefore) records.push_back(ts);
  if (!ErrText.empty()) {
    TQZ_ReportStruct error;
    SetMessageText(error, 0x7FF4, ErrText);
    error.SetMs(FDeviceMs);
    records.push_back(error);
  }
  records.push_back(Measurement);
  if (Timestamp == tsAfter) records.push_back(ts);

  // Without a made-up timestamp, the recovery is handled at the end of ESPGetReportStruct instead.
  if (Timestamp != tsNone && FDevice->FResult.LastResult == QZ_No_Err_Recovered) {
    // The caller learns of the recovery first.
    for (const TQZ_ReportStruct& r : records) PushSavedReport(r);
    std::string text;
    const QZ_Result r = CheckDeviceError(text);
    Rec.Clear();
    Rec.SetError(r, text);
    Log(LogId,
        FName + ".ESPGenerateTimestamps save VRX- and" + " timestampReport, return error message");
    return;
  }
  // The list holds at least the measurement, so there is a first record. With tsBefore and an
  // error, the caller gets the timestamp now, then the error and the measurement from the saved
  // reports.
  Rec = records.front();
  for (size_t i = 1; i < records.size(); ++i) PushSavedReport(records[i]);
  if (Timestamp == tsAfter) {
    Log(LogId, FName + ".ESPGenerateTimestamps save timestampReport," + " return VRX-Report");
  } else if (Timestamp == tsBefore) {
    Log(LogId, FName + ".ESPGenerateTimestamps save VRX-Report," + " return timeReport");
  }
}

// Heartbeats are the moment to look for silence, as they show a device that is connected but sends
// no data. A warning takes the heartbeat's place, and the heartbeat follows as a saved report.
void TQZ_ReportDevice::CheckESP_Heartbeat(TQZ_ReportStruct& Rec,
                                          const TQZ_ReportStruct& Heartbeat) {
  Rec = Heartbeat;
  const std::string warning = ESPSilenceWarning(".CheckESP_Heartbeat");
  if (warning.empty()) return;
  PushSavedReport(Heartbeat);
  Rec.Clear();
  SetMessageText(Rec, 0x7FF7, warning);
  Rec.SetMs(FDeviceMs);
  LogError(LogId, FName + ".CheckESP_Heartbeat: " + Rec.ToString());
}

// Delivers at most one record per call: from a pending command, from the saved reports or from a
// newly read report. Errors travel inside Rec, so the result is QZ_No_Err in each case; a Rec of
// kind rdNone means nothing to deliver.
QZ_Result TQZ_ReportDevice::ESPGetReportStruct(TQZ_ReportStruct& Rec) {
  if (!FCmdDone) {
    FProcessCommandStruct(Rec);
    return QZ_No_Err;
  }
  const bool raw_log = FDevice->Identity().LowLevelLog && LogIsOpen(LogId);
  // Saved records come before new reading, otherwise a newer report would overtake them.
  PopSavedReport(Rec);
  if (Rec.Kind != rdNone) {
    if (raw_log) Log(LogId, FName + ".ESPGetReportStruct saved report=" + Rec.ToString());
    return QZ_No_Err;
  }

  TTransmitReport report;
  std::string err;
  const QZ_Result r = ReadTransmitReport(report, err);
  if (r != QZ_No_Err) {
    Rec.SetError(r, err);
    Rec.SetMs(FDeviceMs);
    if (raw_log) LogError(LogId, FName + ".ESPGetReportStruct SetError " + Rec.ToString());
    return QZ_No_Err;
  }
  Rec.Clear();
  if (report.IsEmpty()) return QZ_No_Err;

  const uint8_t flags = FDevice->FReported.FlagVersion;
  auto record7901 = [&](const std::string& data) {
    T7901Values values{};
    Convert7901Values(values, data, FDevice->FReported.Divisor7901);
    Rec.SetDoubles(0x7901, static_cast<int32_t>(values.size()), values);
  };
  auto record7902 = [&](const std::string& data) {
    std::string result;
    FDevice->Check7902Report(result, data);
    // The first six characters of the result are cut off. A result no longer than that still gives
    // a record, with empty text, while an empty result gives none.
    if (!result.empty()) SetMessageText(Rec, 0x7902, result.size() > 6 ? result.substr(6) : "");
  };

  try {
    if (report.IsToolsString()) {
      const std::string data = report.GetData();
      // Three contents share this report type: four bytes make a 0x7019 message, and for other
      // lengths the last requested NVS key chooses between 0x7901 and 0x7902.
      if (data.size() == 4) {
        SetMessageText(Rec, 0x7019, data);
      } else if (FDevice->FSession.LastNVSKey == 0) {
        record7901(data);
      } else {
        record7902(data);
      }
    } else if (report.IsVRXMeasurement()) {
      if (!CheckESP_VRXMeasurement(err, report, ".CheckESP_VRXMeasurement")) {
        Rec.Clear();
        // This early return skips the release at the end of the method, so a waiting command is
        // let out here.
        if (!FCmdList.empty()) FCmdDone = false;
        return QZ_No_Err;
      }
      // Must follow the check above, which may have just changed the version, the interval mode or
      // the counter.
      const TESPTimestamp timestamp = ESPCountTime(report);
      const std::vector<double> values = Doubles(report);
      TQZ_ReportStruct meas;
      meas.SetDoubles(report.GetVRXReportHeader(flags), static_cast<int32_t>(values.size()),
                      values);
      meas.SetMs(FDeviceMs);
      ESPGenerateTimestamps(Rec, timestamp, meas, err);
    } else if (report.Is7900()) {
      const std::vector<double> values = Doubles(report);
      Rec.SetDoubles(0x7900, static_cast<int32_t>(values.size()), values);
    } else if (report.Is7100()) {
      std::string text;
      for (int i = 0; i < report.GetValuesSize() / 8; ++i) {
        text += ' ';
        // The cast keeps the low 32 bits of each value.
        text += IntToHexDigits(static_cast<int32_t>(report.GetValueUInt64(i)), 8);
      }
      SetMessageText(Rec, 0x7100, text);
    } else if (report.IsTimestamp()) {
      // If the timestamp is refused, Rec stays empty and the caller gets no record from this
      // report.
      if (CheckESP_Timestamp(report)) {
        Rec.SetTimestamp7016(report.GetCounterOrFlags());
        Rec.SetMs(FDeviceMs);
      }
    } else if (report.IsMessage()) {
      const uint16_t id = report.GetMessageId();
      const std::string data = report.GetData();
      SetMessageText(Rec, id, data);
      switch (id) {
        case 0x7001:
          if (!CheckESP_Version(data)) {
            Rec.Clear();  // a repeated version message
          } else if (FVersionReceived) {
            // A version just accepted is passed on in the text form built from the parsed fields,
            // not as the device sent it.
            SetMessageText(Rec, 0x7001, ESPVersionText());
          }
          // An invalid version text goes on as it came while the device is asked again.
          break;
        default:
          if (!NoteESPMessage(id, data, ".ESPGetReportStruct ignore 7FF2 TransmitBufferOverflow"))
            Rec.Clear();
          break;
      }
    } else if (report.IsNVSBlob()) {
      if (report.GetBlobIndex() == 0) {
        record7901(report.GetData());
      } else {
        record7902(report.GetData());
      }
    } else if (report.Is7019()) {
      SetMessageText(Rec, 0x7019, report.GetData());
    } else if (report.Is7020()) {
      // The first two characters of the text are left out. A shorter text would make substr throw,
      // which is logged below and passed on.
      SetMessageText(Rec, 0x7020, report.ToTextReport(flags).substr(2));
      FESPStream.FExpectedFPGATime = -1;
    } else if (report.IsBufferCleared()) {
      SetMessageText(Rec, 0x7022, "");
      FESPStream.FExpectedFPGATime = -1;
    } else if (report.IsTooManyUsers()) {
      SetMessageText(Rec, 0x7FFA, "Too many users");
    } else if (report.Is7EFE()) {
      SetMessageText(Rec, 0x7EFE, "");
    } else if (report.Is7EFD()) {
      SetMessageText(Rec, 0x7EFD, "");
    } else if (report.IsTransmitBufferOverflow()) {
      SetMessageText(Rec, 0x7FF2, "Transmit Buffer Overflow");
      // Lets NoteESPMessage recognise the 0x7FF2 text that may follow as the same overflow.
      FESPStream.FOverflowSeen = true;
      FESPStream.FExpectedFPGATime = -1;
      FDevice->AddTransmitBufferOverflow();
    } else if (report.IsHeartbeat()) {
      const std::vector<uint64_t> slots = Slots(report);
      TQZ_ReportStruct beat;
      beat.SetInt32s(0x7EFF, static_cast<int32_t>(slots.size()), slots);
      beat.SetMs(FDeviceMs);
      CheckESP_Heartbeat(Rec, beat);
    } else {
      // Kinds not handled above are not lost; they reach the caller as hex text.
      SetMessageText(Rec, 0x7F20, report.GenericReportHex());
    }

    if (Rec.Kind != rdNone) Rec.SetMs(FDeviceMs);
    // The mark lasts for one following report only. If that was not the matching 0x7FF2, it is
    // dropped, so a later overflow message counts as a new one.
    if (FESPStream.FOverflowSeen && !report.IsTransmitBufferOverflow()) {
      LogError(LogId, FName + ".ESPGetReportStruct Status TransmitBufferOverflow ohne 7FF2");
      FESPStream.FOverflowSeen = false;
    }
    // The recovery notice goes ahead of the record, which is saved for a later call.
    if (FDevice->FResult.LastResult == QZ_No_Err_Recovered) {
      if (Rec.Kind != rdNone) PushSavedReport(Rec);
      std::string text;
      const QZ_Result rr = CheckDeviceError(text);
      Rec.Clear();
      Rec.SetError(rr, text);
      Log(LogId, FName + ".ESPGetReportStruct QZ_No_Err_Recovered vorziehen");
    }
    // A waiting command gets its turn after each report, so a steady stream cannot starve the
    // queue.
    if (!FCmdList.empty()) FCmdDone = false;
  } catch (const std::exception& e) {
    LogException(LogId, FName + "ESPGetReportStruct.finishReport", e);
    throw;
  }
  return QZ_No_Err;
}
