// The serial-line text reader: frames arrive one byte at a time and each is
// answered with an acknowledge byte; a queued command goes out byte by byte
// in place of an acknowledge, each byte after the device echoed the one
// before, and the postponed acknowledge follows the complete echo.

#include "helpers.h"
#include "logger.h"
#include "report_device.h"
#include "text_frame.h"

namespace {

// Sent after a second without a byte, so that the device speaks again.
constexpr uint8_t kPoll = 0xBC;

// Raw entries go to the device's log and its stream log.
void RawWrite(const TQZ_ReportDevice& rd, const std::string& text) {
  LogWrite(rd.LogId, text);
  if (rd.LogId >= 0) LogWrite(rd.LogId + 1, text);
}

void RawEndLine(const TQZ_ReportDevice& rd) {
  LogEndLine(rd.LogId);
  if (rd.LogId >= 0) LogEndLine(rd.LogId + 1);
}

void RawLine(const TQZ_ReportDevice& rd, const std::string& text) {
  Log(rd.LogId, text);
  if (rd.LogId >= 0) Log(rd.LogId + 1, text);
}

void RawError(const TQZ_ReportDevice& rd, const std::string& text) {
  LogError(rd.LogId, text);
  if (rd.LogId >= 0) LogError(rd.LogId + 1, text);
}

// How many leading bytes of Cmd a log may show: the command text's cut keeps
// logins and other secret data out of the byte-wise logs too.
size_t VisibleBytes(const TQZ_BaseDevice& d, const std::string& cmd) {
  const std::string text = d.CmdToText(cmd);
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "...") == 0) {
    return (text.size() - 3) / 2;
  }
  return cmd.size();
}

// Byte `pos` (from 1) of the command being sent, as a log shows it.
std::string CmdByteText(const TQZ_ReportDevice& rd, int32_t pos, uint8_t b) {
  if (static_cast<size_t>(pos) > VisibleBytes(*rd.FDevice, rd.FSerialLine.FSerialCommand))
    return "..";
  return IntToHexDigits(b, 2);
}

bool WriteByte(TQZ_BaseDevice& d, uint8_t b) {
  return d.DeviceWrite(std::string(1, static_cast<char>(b)));
}

}  // namespace

QZ_Result TQZ_ReportDevice::WriteFailResult() {
  return FDevice->FResult.LastResult == QZ_Err_DataTransferInterrupted
             ? QZ_Err_DataTransferInterrupted
             : QZ_WriteError;
}

QZ_Result TQZ_ReportDevice::SerialGetReport(std::string& Report) {
  TSerialLineState& serial = FSerialLine;
  Report.clear();
  if (!FCmdDone) return FProcessCommand(Report);
  if (FDevice->FReported.PeerType == peerESP) {
    Log(LogId, FName + ".SerialGetReport umschalten auf ESP");
    FGetReport = &TQZ_ReportDevice::ESPGetReport;
    FProcessCommand = &TQZ_ReportDevice::BaseProcessCommand;
    return ESPGetReport(Report);
  }
  // A failed write ends the call with the device's text in Report.
  auto write_failed = [&](const std::string& line) {
    const QZ_Result r = WriteFailResult();
    Report = FDevice->FResult.ErrorText.Get();
    LogError(LogId, FName + line);
    FDevice->ClearError();
    return r;
  };
  std::string piece;
  for (;;) {
    FDevice->DeviceRead(piece, 1);
    if (piece.empty()) {
      QZ_Result r = CheckDeviceError(Report);
      if (r != QZ_No_Err) return r;
      if (serial.FSerialLastByteTime < 0) {
        serial.FSerialLastByteTime = static_cast<int64_t>(GetTicks());
      } else if (TicksSince(static_cast<uint64_t>(serial.FSerialLastByteTime)) > kSerialPollMs) {
        // The line was silent: forget the half frame and ask the device.
        serial.ResetFrame();
        RawLine(*this, "<BC>");
        if (!WriteByte(*FDevice, kPoll)) r = write_failed(".SerialGetReport BC");
        serial.FSerialLastByteTime = static_cast<int64_t>(GetTicks());
      }
      return r;
    }
    const uint8_t b = static_cast<uint8_t>(piece[0]);
    serial.FSerialLastByteTime = static_cast<int64_t>(GetTicks());
    RawWrite(*this, IntToHexDigits(b, 2));
    if (b == text_frame::kEscape) {
      serial.FSerialEscape = -4;
      continue;
    }
    if (b == text_frame::kIllegal) {
      // Not stored, so a frame around it fails its length test and is sent
      // again. The call ends here so that no report comes with this error.
      Report = "SerialGetReport: received illegal $BE";
      LogError(LogId, "### " + Report);
      return QZ_Err_BadFormat;
    }
    if (text_frame::IsEnd(b) && serial.FSerialLenFound == 0) {
      // An end byte without a body: the device repeats its end byte.
      if (b == serial.FLastEOL) {
        RawWrite(*this, "{lA" + IntToHexDigits(serial.FLastAckn, 2) + "}");
        RawEndLine(*this);
        if (!WriteByte(*FDevice, serial.FLastAckn)) {
          return write_failed(".SerialGetReport LastEOL=" + IntToHexDigits(serial.FLastAckn, 2));
        }
      } else {
        const uint8_t answer = b & 0xFE;
        RawLine(*this, "{of" + IntToHexDigits(answer, 2) + "}");
        if (!WriteByte(*FDevice, answer))
          return write_failed(".SerialGetReport OLD=" + IntToHexDigits(answer, 2));
      }
      continue;
    }
    if (text_frame::IsEnd(b)) {
      serial.FLastEOL = b;
      const uint8_t first =
          static_cast<uint8_t>(serial.FSerialFrame.empty() ? 0 : serial.FSerialFrame[0]);
      const int32_t claimed = first <= 3 ? first + 256 : first;
      QZ_Result r = QZ_No_Err;
      if (claimed != serial.FSerialLenFound || serial.FSerialChecksum != 0) {
        serial.FLastAckn = b & 0xFE;
        RawWrite(*this, "{LA" + IntToHexDigits(serial.FLastAckn, 2) + "}");
        if (!WriteByte(*FDevice, serial.FLastAckn)) {
          r = write_failed(".SerialGetReport LastAckn " + IntToHexDigits(serial.FLastAckn, 2));
        }
        LogError(LogId, FName + ".SerialGetReport LEN or CHK error: LenFound=" +
                            std::to_string(serial.FSerialLenFound) +
                            " LenClaimed=" + std::to_string(claimed) +
                            " ChkFound=" + std::to_string(serial.FSerialChecksum) +
                            " ChkClaimed=" + std::to_string(serial.FSerialLastByte));
      } else {
        serial.FLastAckn = b;
        Report = serial.FSerialFrame.substr(1, static_cast<size_t>(serial.FSerialLenFound) - 2);
        ExtractFirmware(Report);
        if (Report.size() >= 2 && static_cast<uint8_t>(Report[0]) == 0x79 && Report[1] == 0x01) {
          Log(LogId, FName + ".SerialGetReport 7901 -> reset cmd delay");
          FDevice->SetDelayNextCmdMs(0);
        }
        FDevice->SerialReportCountInc();
        CheckTimestampsReport(Report, 1);
        bool start_command = !FCmdList.empty() && FDevice->GetDelayNextCmdMs() == 0;
        if (start_command) {
          serial.FSerialCommand = FCmdList.front();
          FCmdList.pop_front();
          start_command = !serial.FSerialCommand.empty();  // an empty entry sends nothing
        }
        if (!start_command) {
          RawWrite(*this, "{La" + IntToHexDigits(serial.FLastAckn, 2) + "}");
          RawEndLine(*this);
          if (!WriteByte(*FDevice, serial.FLastAckn)) {
            r = write_failed(".SerialGetReport LastEOL=" + IntToHexDigits(serial.FLastAckn, 2));
          }
        } else {
          // The command goes out in place of the acknowledge.
          FCmdDone = false;
          serial.FSerialEcho.clear();
          serial.FSerialCmdPos = 1;
          const uint8_t c = static_cast<uint8_t>(serial.FSerialCommand[0]);
          RawEndLine(*this);
          RawWrite(*this, "{Cs" + CmdByteText(*this, 1, c) + "}");
          if (!WriteByte(*FDevice, c)) {
            r = write_failed(".SerialGetReport Cmd[1] " +
                             FDevice->CmdToText(serial.FSerialCommand));
          }
        }
      }
      serial.ResetFrame();
      return r;
    }
    if (serial.FSerialLenFound == 0) serial.FSerialFrame.reserve(kSerialMaxFrame);
    ++serial.FSerialLenFound;
    if (serial.FSerialLenFound > kSerialMaxFrame) {
      LogError(LogId, FName + ".SerialGetReport too many bytes received: " +
                          std::to_string(serial.FSerialLenFound) +
                          ", maximal length: " + std::to_string(kSerialMaxFrame));
    } else {
      const uint8_t value = static_cast<uint8_t>(b + serial.FSerialEscape);
      serial.FSerialFrame.push_back(static_cast<char>(value));
      serial.FSerialChecksum = (serial.FSerialChecksum + value) & 0xFF;
    }
    serial.FSerialEscape = 0;
    serial.FSerialLastByte = b;
  }
}

QZ_Result TQZ_ReportDevice::ProcessCommandSerial(std::string& Answer) {
  TSerialLineState& serial = FSerialLine;
  Answer.clear();
  QZ_Result r = QZ_No_Err;
  if (serial.FSerialCommand.empty()) {
    // Nothing is being sent: hand the turn back to the reader.
    FCmdDone = true;
    return r;
  }
  auto write_failed = [&](const std::string& line) {
    r = WriteFailResult();
    Answer = FDevice->FResult.ErrorText.Get();
    LogError(LogId, line);
    FDevice->ClearError();
  };
  const std::string cmdtext = FDevice->CmdToText(serial.FSerialCommand);
  std::string piece;
  for (;;) {
    FDevice->DeviceRead(piece, 1);
    if (piece.empty()) {
      // A write that failed on the way cleared the device's error: its result
      // must not turn into success here.
      const QZ_Result e = CheckDeviceError(Answer);
      return e != QZ_No_Err ? e : r;
    }
    const uint8_t b = static_cast<uint8_t>(piece[0]);
    if (b == serial.FLastEOL) {
      Log(LogId, "ProcessCommandSerial Ignore LastEOL [" + IntToHexDigits(b, 2) + "]");
      continue;
    }
    serial.FSerialEcho.push_back(static_cast<char>(b));
    RawWrite(*this,
             "[" + CmdByteText(*this, static_cast<int32_t>(serial.FSerialEcho.size()), b) + "]");
    if (serial.FSerialEcho.size() < serial.FSerialCommand.size()) {
      if (static_cast<size_t>(serial.FSerialCmdPos) >= serial.FSerialCommand.size()) continue;
      ++serial.FSerialCmdPos;
      const uint8_t c = static_cast<uint8_t>(
          serial.FSerialCommand[static_cast<size_t>(serial.FSerialCmdPos) - 1]);
      RawEndLine(*this);
      RawWrite(*this, "{cs" + CmdByteText(*this, serial.FSerialCmdPos, c) + "}");
      if (!WriteByte(*FDevice, c)) {
        write_failed("ProcessCommandSerial CharCount=" + std::to_string(serial.FSerialCmdPos) +
                     " " + cmdtext);
      }
      continue;
    }
    if (serial.FSerialEcho != serial.FSerialCommand) {
      serial.FSerialEcho.clear();
      serial.FSerialCmdPos = 1;
      const uint8_t c = static_cast<uint8_t>(serial.FSerialCommand[0]);
      RawEndLine(*this);
      RawWrite(*this, "{cs" + CmdByteText(*this, 1, c) + "}");
      if (!WriteByte(*FDevice, c)) {
        write_failed("ProcessCommandSerial CharCount=1 " + cmdtext);
      }
      RawError(*this, " EchoErr->{" + CmdByteText(*this, 1, c) + "}");
      continue;
    }
    FCmdDone = true;
    serial.FSerialCommand.clear();
    serial.FSerialEcho.clear();
    serial.FSerialCmdPos = 1;
    RawWrite(*this, "{la" + IntToHexDigits(serial.FLastAckn, 2) + "}");
    RawEndLine(*this);
    if (!WriteByte(*FDevice, serial.FLastAckn)) {
      write_failed("ProcessCommandSerial LastAckn=" + IntToHexDigits(serial.FLastAckn, 2));
    }
    return r;
  }
}
