/*
 * Chooses a device's report and command handlers at construction and runs the command queue behind
 * them. SendCommand writes at once only when no delay, running command, awaited answer or older
 * queue entry stands in the way; otherwise the command goes to the end of FCmdList. The two base
 * command handlers later take at most one command per call from NextCommand and write it through
 * WriteQueued. Write errors are taken over from the device's result by CheckDeviceError, which
 * clears them there. Records that must wait for a later read go through a small ring.
 */
#include "report_device.h"

#include <exception>

#include "logger.h"

namespace {

// The text of a write that failed without the device saying why: a failure
// must never come back as success.
constexpr const char* kSilentWriteFailure = "Device write failed";

}  // namespace

// Device must not be null, since the initialisers already read from it. The peer type is sampled
// once, so the choice below reflects the peer known at this moment.
TQZ_ReportDevice::TQZ_ReportDevice(TQZ_BaseDevice* Device)
    : FName("TQZ_ReportDevice[" + std::to_string(Device->DeviceIndex) + "]"),
      LogId(Device->LogId),
      FDevice(Device) {
  const TSourceType kind = Device->SourceType;
  const bool esp = Device->FReported.PeerType == peerESP;
  FDeviceBufferSize = kind == QZ_CDC ? 0x100000 : 0x80000;
  using T = TQZ_ReportDevice;
  switch (kind) {
    case QZ_Serial:
      FGetReport = esp ? &T::ESPGetReport : &T::SerialGetReport;
      FProcessCommand = esp ? &T::BaseProcessCommand : &T::ProcessCommandSerial;
      FGetReportStruct = esp ? &T::ESPGetReportStruct : &T::UnknownGetReportStruct;
      FProcessCommandStruct = &T::BaseProcessCommandStruct;
      FSerialLine = TSerialLineState::NewLine();
      break;
    case QZ_HID:
    case QZ_CDC:
    case QZ_Remote:
      FGetReport = esp ? &T::ESPGetReport : &T::USBGetReport;
      FProcessCommand = &T::BaseProcessCommand;
      FGetReportStruct = esp ? &T::ESPGetReportStruct : &T::UnknownGetReportStruct;
      FProcessCommandStruct = &T::BaseProcessCommandStruct;
      FIgnoreNextFormatError = true;
      break;
    case QZ_BinFile:
      FGetReport = esp ? &T::ESPGetReport : &T::FileGetBinReport;
      FProcessCommand = &T::FileProcessCommand;
      FGetReportStruct = esp ? &T::ESPGetReportStruct : &T::UnknownGetReportStruct;
      FProcessCommandStruct = &T::FileProcessCommandStruct;
      break;
    // Both text handlers are set here but FGetReportStruct stays empty, so a record read from a
    // text file ends in MissingHandler with QZ_DLL_internalError. The TCP kinds leave both record
    // fields empty in the same way, and QZ_PYR leaves both text fields empty.
    case QZ_TxtFile:
      FGetReport = &T::FileGetTextReport;
      FProcessCommand = &T::FileProcessCommand;
      FProcessCommandStruct = &T::FileProcessCommandStruct;
      break;
    case QZ_TCP_Device:
      FGetReport = &T::TCPGetReport;
      FProcessCommand = &T::BaseProcessCommand;
      break;
    case QZ_TCP_Archive:
      FGetReport = &T::TCPArchiveGetReport;
      FProcessCommand = &T::BaseProcessCommand;
      break;
    case QZ_Simul:
      FGetReport = &T::DemoGetReport;
      FProcessCommand = &T::DemoProcessCommand;
      FGetReportStruct = &T::DemoGetReportStruct;
      FProcessCommandStruct = &T::DemoProcessCommandStruct;
      break;
    case QZ_PYR:
      FGetReportStruct = &T::PYRGetReportStruct;
      FProcessCommandStruct = &T::BaseProcessCommandStruct;
      break;
    default:  // raw file, CAN, FPGA sources: no handlers
      break;
  }
}

TQZ_ReportDevice::~TQZ_ReportDevice() {
  TQZ_ReportDevice* self = this;
  // Clears the session's pointer only while it still names this object; a pointer to another
  // report device stays. The exchange needs a local variable because a failed comparison
  // overwrites it.
  FDevice->FSession.FHRReportDevice.compare_exchange_strong(self, nullptr);
}

bool TQZ_ReportDevice::IsNVSCmd(const std::string& Cmd) {
  // The literal is split because E is a hex digit: written in one piece, the escape would swallow
  // it and no longer mean byte 0x85 followed by a letter. The pair may stand anywhere in the
  // command, not just at its start.
  return Cmd.find(
             "\x85"
             "E") != std::string::npos ||
         Cmd.find(
             "\x85"
             "G") != std::string::npos;
}

QZ_Result TQZ_ReportDevice::SendCommand(std::string& Cmd) {
  QZ_Result r = QZ_No_Err;
  try {
    const std::string cmdtext = FDevice->CmdToText(Cmd);
    const bool version = IsVersionRequest(Cmd);
    // Sampled once for all tests below. With an ESP peer and no answer awaited, a delay of 1
    // becomes 0 and the command may go out now, while a delay of 2 still queues it.
    int32_t d = FDevice->GetDelayNextCmdMs();
    // A last millisecond of delay does not hold back a command to an ESP device.
    if (d == 1 && FDevice->FReported.PeerType == peerESP &&
        FDevice->FSession.CmdResponse == crt_none) {
      FDevice->SetDelayNextCmdMs(0);
      d = 0;
    }
    // One copy serves both the test and the log line, so the logged response type is the one that
    // held the command back.
    const TCmdResponseType awaited = FDevice->FSession.CmdResponse;
    if (d != 0) {
      Log(LogId, FName + ".SendCommand: delay cmd for " + std::to_string(d) +
                     " -> add to CmdList=" + cmdtext);
      FCmdList.push_back(Cmd);
    } else if (!FCmdDone) {
      Log(LogId, FName + ".SendCommand: Command is running -> add to CmdList=" + cmdtext);
      FCmdList.push_back(Cmd);
    } else if (awaited != crt_none) {
      Log(LogId, FName + ".SendCommand: Wait CmdResponse " + CmdResponseToStr(awaited) +
                     " -> add to CmdList=" + cmdtext);
      FCmdList.push_back(Cmd);
    } else if (!FDevice->FSession.DirectCmdWrite || !FCmdList.empty()) {
      FCmdList.push_back(Cmd);
      Log(LogId, FName + ".SendCommand: add to CmdList=" + cmdtext);
    } else {
      Log(LogId, FName + ".SendCommand: " + cmdtext);
      if (!FDevice->DeviceWrite(Cmd)) {
        // Cmd doubles as the error text from here on. CheckDeviceError leaves it untouched when
        // the device recorded nothing, hence the fallback text and code.
        r = CheckDeviceError(Cmd);
        if (r == QZ_No_Err) {
          r = QZ_WriteError;
          Cmd = kSilentWriteFailure;
        }
      }
    }
    // Applies to a queued request as well as a written one, so FVersionReceived is already false
    // while the request waits in the queue.
    if (r == QZ_No_Err && version) {
      Log(LogId, FName + ".SendCommand: version command");
      FVersionReceived = false;
    }
    return r;
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".SendCommand failed", e);
    throw;
  }
}

// Takes the error over: the text is fetched before ClearError, and Text is left alone when there
// is none. An exception on the way becomes QZ_Err_Exception instead of reaching the caller.
QZ_Result TQZ_ReportDevice::CheckDeviceError(std::string& Text) {
  try {
    const QZ_Result r = FDevice->FResult.LastResult;
    if (r == QZ_No_Err) return QZ_No_Err;
    Text = FDevice->FResult.ErrorText.Get();
    FDevice->ClearError();
    if (r == QZ_Err_ReceiveBufferOverflow || r == QZ_Err_Reconnected) FIgnoreNextFormatError = true;
    return r;
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".CheckDeviceError", e);
    Text = "check device error failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
    return QZ_Err_Exception;
  }
}

QZ_Result TQZ_ReportDevice::DeleteCommands() {
  if (!FCmdList.empty()) {
    Log(LogId, FName + ".DeleteCommands " + std::to_string(FCmdList.size()));
    FCmdList.clear();
  }
  // The device is told even when the local queue was empty.
  FDevice->DeleteCommands();
  return QZ_No_Err;
}

// False means nothing is to be written now, and C is then unchanged. A pending delay is tested
// first, so it also holds back the repeat of an NVS read.
bool TQZ_ReportDevice::NextCommand(const char* Stage, uint64_t RepeatMs, std::string& C) {
  const std::string stage = FName + Stage;
  const int32_t d = FDevice->GetDelayNextCmdMs();
  if (d != 0) {
    Log(LogId, stage + ": delay cmd for " + std::to_string(d));
    return false;
  }
  const TCmdResponseType awaited = FDevice->FSession.CmdResponse;
  if (awaited != crt_none) {
    Log(LogId, stage + ": Wait CmdResponse " + CmdResponseToStr(awaited));
    // The limit must be exceeded: with RepeatMs 600, an age of 600 still waits and 601 repeats.
    // The repeat comes from LastCommand, so FCmdList keeps its entries and order.
    if (awaited == crt_readNVS && TicksSince(FDevice->FSession.LastCommandTicks) > RepeatMs) {
      // The device may drop the answer to an NVS read: ask again.
      const std::string last = FDevice->FSession.LastCommand.Get();
      LogError(LogId, stage + " NVS missing, last command=" + FDevice->CmdToText(last));
      if (IsNVSCmd(last)) {
        Log(LogId, stage + " repeat last command");
        ++FNVSRepeats;
        C = last;
        return true;
      }
      LogError(LogId, stage + " invalid last command -> ignore");
      // Ending the wait lets a later call reach the queue; this call still returns false.
      FDevice->SetCmdResponse(crt_none);
    }
    return false;
  }
  if (FCmdList.empty()) return false;
  // The command leaves the queue before it is written, so a failed write does not put it back.
  C = std::move(FCmdList.front());
  FCmdList.pop_front();
  Log(LogId, stage + ": cmd=" + FDevice->CmdToText(C));
  return true;
}

void TQZ_ReportDevice::LogStreamCmd(const std::string& Cmd) {
  const TSourceType kind = FDevice->SourceType;
  // These transports log their written commands themselves.
  if (kind == QZ_CDC || kind == QZ_Remote || kind == QZ_CAN_Quelto || kind == QZ_Simul ||
      (kind == QZ_Serial && FDevice->FReported.PeerType == peerESP)) {
    return;
  }
  std::string line = "{";
  line += FDevice->CmdToText(Cmd);
  line += '}';
  Log(LogId, line);
  // Id "none" has no stream log; its successor would be the library's own.
  if (LogId >= 0) Log(LogId + 1, line);
}

// Logs the command only after a successful write. On failure R is never QZ_No_Err, even if the
// device recorded no error.
bool TQZ_ReportDevice::WriteQueued(const std::string& C, std::string& ErrText, QZ_Result& R) {
  if (FDevice->DeviceWrite(C)) {
    LogStreamCmd(C);
    return true;
  }
  R = CheckDeviceError(ErrText);
  if (R == QZ_No_Err) {
    R = QZ_WriteError;
    ErrText = kSilentWriteFailure;
  }
  // The caller of a reader gets no command back: the step that queued it
  // learns of the failure from the device, on either transport.
  FDevice->FResult.SetQueuedWriteFailed(ErrText);
  return false;
}

QZ_Result TQZ_ReportDevice::BaseProcessCommand(std::string& Answer) {
  QZ_Result r = QZ_No_Err;
  Answer.clear();
  std::string c;
  if (NextCommand(".BaseProcessCommand", kNVSRepeatMs, c) && !WriteQueued(c, Answer, r)) {
    LogError(LogId, FName + ".BaseProcessCommand: " + FDevice->CmdToText(c) + " failed(" +
                        ResultToStr(r) + ")=" + Answer);
  }
  // Set after a failed write too; while it is false, SendCommand queues every command.
  FCmdDone = true;
  return r;
}

// A failed write is reported in Rec alone: the return value is QZ_No_Err either way, so callers
// must look at the record.
QZ_Result TQZ_ReportDevice::BaseProcessCommandStruct(TQZ_ReportStruct& Rec) {
  Rec.Clear();
  std::string c;
  if (NextCommand(".BaseProcessCommandStruct", kNVSRepeatStructMs, c)) {
    std::string text;
    QZ_Result r = QZ_No_Err;
    if (!WriteQueued(c, text, r)) {
      Rec.SetError(r, text);
      LogError(LogId, FName + ".BaseProcessCommandStruct: " + FDevice->CmdToText(c) + " failed(" +
                          ResultToStr(r) + ")=" + text);
    }
  }
  FCmdDone = true;
  return QZ_No_Err;
}

void TQZ_ReportDevice::PushSavedReport(const TQZ_ReportStruct& Rec) {
  // Equal indices mean empty, so the 16 slots hold at most 15 records. With read index 0 and write
  // index 15, next is 0: the read index moves to 1, slot 15 is filled and the write index becomes
  // 0.
  const int32_t next = (FSavedWriteIndex + 1) % kSavedReportsSize;
  if (next == FSavedReadIndex) {
    // A full ring would look empty after this write: drop the oldest instead.
    LogError(LogId, FName + ".PushSavedReport: ring full, oldest record dropped");
    FSavedReadIndex = (FSavedReadIndex + 1) % kSavedReportsSize;
  }
  FSavedReports[FSavedWriteIndex] = Rec;
  FSavedWriteIndex = next;
}

// An empty ring gives a cleared record and no other sign.
void TQZ_ReportDevice::PopSavedReport(TQZ_ReportStruct& Rec) {
  if (FSavedReadIndex == FSavedWriteIndex) {
    Rec.Clear();
    return;
  }
  Rec = FSavedReports[FSavedReadIndex];
  FSavedReadIndex = (FSavedReadIndex + 1) % kSavedReportsSize;
}

// Reached when an empty handler field is called; Name is that field's name, and the field's
// argument type selects the overload. Here the message replaces the report text.
QZ_Result TQZ_ReportDevice::MissingHandler(const char* Name, std::string& Report) {
  Report =
      FName + "." + Name + ": no handler for source kind " + SourceTypeToStr(FDevice->SourceType);
  LogError(LogId, Report);
  return QZ_DLL_internalError;
}

// Unlike a failed write in BaseProcessCommandStruct, the error is both in the record and in the
// return value.
QZ_Result TQZ_ReportDevice::MissingHandler(const char* Name, TQZ_ReportStruct& Rec) {
  const std::string text =
      FName + "." + Name + ": no handler for source kind " + SourceTypeToStr(FDevice->SourceType);
  LogError(LogId, text);
  Rec.SetError(QZ_DLL_internalError, text);
  return QZ_DLL_internalError;
}
