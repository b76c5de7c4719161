// The two data streams of a LAN device: CDC blocks of a Coldfire-based
// device and binary reports of an ESP-based one, taken apart by position and
// routed into the receive and tools buffers.
#include <string_view>

#include "cdc_header_block.h"
#include "helpers.h"
#include "lan_wire.h"
#include "logger.h"
#include "network_device.h"
#include "text_frame.h"
#include "transmit_report.h"

namespace {

// Marks in the stream log the place where the receive buffer was emptied, so that the hex lines
// before and after it are not read as one run.
constexpr const char* kBufferClearedLine =
    "############################ BUFFER CLEARED ############################";

std::string Num(size_t n) {
  return std::to_string(n);
}

}  // namespace

// Cuts Data after each end byte and logs every piece on its own line, the end byte included. With
// E as the end byte, "abEcdEf" gives "abE", "cdE" and "f"; a tail without an end byte is logged as
// it is, and empty Data logs nothing.
void TQZ_NetworkDevice::LogHexByFrames(int32_t Id, const std::string& Data) {
  size_t start = 0;
  while (start < Data.size()) {
    size_t end = Data.find(static_cast<char>(text_frame::kEnd), start);
    end = end == std::string::npos ? Data.size() : end + 1;
    Log(Id, StringToHex(Data.substr(start, end - start)));
    start = end;
  }
}

// Tries the write once; if the buffer refuses it, ReceiveOverflow empties the buffer and the same
// data is written again. An overflow therefore costs the unread older data, while the newest block
// is the one offered to the emptied buffer. LogCleared only decides whether the stream log gets
// the marker line.
void TQZ_NetworkDevice::WriteReceive(const std::string& Data, bool LogCleared) {
  if (ReceiveBuffer->WriteAnsi(Data)) return;
  ReceiveOverflow(LogCleared);
  ReceiveBuffer->WriteAnsi(Data);
}

void TQZ_NetworkDevice::ReceiveOverflow(bool LogCleared) {
  // The fill level has to be read before the Reset below, otherwise the log would show the count
  // of an already emptied buffer.
  LogError(LogId, "NetworkDevice BufferAmount=" + UInt64ToStrSep(GetReceiveCount(), '.'));
  FResult.LastResult = QZ_Err_ReceiveBufferOverflow;
  FResult.ErrorText = std::string("NetworkDevice: Receive buffer overflow, buffer cleared");
  LogError(LogId, FResult.ErrorText.Get());
  ReceiveBuffer->Reset();
  if (LogCleared) LogStream(kBufferClearedLine);
}

void TQZ_NetworkDevice::ReportDataLostLocked(const std::string& Text) {
  LogError(LogId, "### NetworkDevice after reconnect: " + Text);
  // While the open is still running, the text is parked in open_->DataLost instead of going into
  // FResult; outside that phase it is reported at once.
  if (open_->Running) {
    open_->DataLost = Text;
    return;
  }
  FResult.ReportDataLoss(Text);
}

// Works through Data block by block with pos as the read position. An incomplete tail is stored in
// FPendingData and ends the call. The parser never reads FPendingData itself, so the caller has to
// put that tail in front of the next bytes, or the block can never be completed.
void TQZ_NetworkDevice::ServerExecute_CDC(std::string Data) {
  size_t pos = 0;
  while (pos < Data.size()) {
    const size_t left = Data.size() - pos;
    TCDCHeaderBlock h;
    // A negative result means a malformed header, a positive one a header that is still too short,
    // and zero a usable one. Near the end of Data, substr simply returns fewer bytes, which is how
    // the short case arises.
    const int parsed = ParseCDCHeader(Data.substr(pos, kCDCHeaderSize), h);
    if (parsed < 0) {
      // Resynchronise on the next magic, at least one byte on.
      size_t next = Data.find(CDCMagic, pos + 1);
      // Without a further magic the whole rest is dropped and the loop ends, since pos then equals
      // Data.size().
      if (next == std::string::npos) next = Data.size();
      const std::string dropped = Data.substr(pos, next - pos);
      FUnprocessedBytes -= static_cast<int32_t>(dropped.size());
      LogError(LogId, "### NetworkDevice CDC-Header-Block has bad format: ignore=" +
                          StringToHex(dropped) + " bad header=" + h.ToHex());
      // The second log has the id LogId + 1, so a negative LogId must be tested first: -1 + 1
      // would address log 0.
      if (LogId >= 0) LogError(LogId + 1, "bad CDC block=" + StringToHex(dropped));
      pos = next;
      continue;
    }
    if (parsed > 0) {
      Log(LogId, "### NetworkDevice: CDC-Header-Block too small, Length=" + Num(left) +
                     " -> remaining data ###");
      FPendingData = Data.substr(pos);
      return;
    }
    if (Identity().LowLevelLog) {
      Log(LogId, "### CDC-Header-Block: " + h.ToHex() + " ###");
      Log(LogId, h.ToText());
    }
    LogStream(h.ToHex());
    const uint8_t user = h.GetCFUserID();
    if (user != FSession.CFUserID) {
      FSession.CFUserID = user;
      Log(LogId, "### NetworkDevice: CF-UserID=" + std::to_string(user));
    }
    SetDeviceBufferAmount(h.GetBufferAmount());
    const uint32_t repeat = h.GetRepeatAddress();
    // The subtraction is unsigned and relies on a zero result from the parser meaning that a full
    // header is present; with fewer bytes it would wrap to a huge value and every block would look
    // complete.
    const bool complete = left - kCDCHeaderSize >= h.Size;
    // The step to the next block uses Size, while the payload is only ByteCount bytes starting at
    // the offset. With Size 64, offset 4 and ByteCount 50, the payload is bytes 4 to 53 after the
    // header, yet pos moves on by the header plus 64.
    const size_t block_size = kCDCHeaderSize + static_cast<size_t>(h.Size);
    // Captures pos by reference, so it must be called before pos is advanced, and only for a
    // complete block, because substr would otherwise return a shortened payload.
    auto payload_of_block = [&] {
      return Data.substr(pos + kCDCHeaderSize + h.GetOffset(), h.ByteCount);
    };
    // The first good header after a reconnect decides whether the stream continues without a gap.
    // The flag is cleared right away, so later blocks are not compared again on its account.
    if (FReconnecting || recovery_.Reopened) {
      if (FReconnecting) {
        Log(LogId, "### CDC-Header-Block after requested reconnect ");
        FReconnecting = false;
      } else {
        Log(LogId, "### CDC-Header-Block after reconnect ");
        recovery_.Reopened = false;
      }
      // The repeat address of a block lies behind its payload. With 1000 stored and a ByteCount of
      // 200, a repeat address of 1200 is the direct continuation, 1000 is the block already
      // received, and any other value means that data is missing.
      if (FSession.RepeatAddress + h.ByteCount == repeat) {
        Log(LogId, "### CDC-Header-Block fits");
      } else if (repeat == FSession.RepeatAddress) {
        if (complete) {
          const std::string payload = payload_of_block();
          // The repeated block is stepped over as a whole and its payload goes to the logs only;
          // delivering it would give the reader the same data twice.
          pos += block_size;
          FUnprocessedBytes -= static_cast<int32_t>(payload.size());
          if (Identity().LowLevelLog) {
            Log(LogId, "### CDC-Header-Block repeated -> ignore " + StringToHex(payload));
          }
          if (LogId >= 0) LogHexByFrames(LogId + 1, payload);
          continue;
        }
      } else {
        ReportDataLostLocked(h.IsDeviceRestarted() ? "Data lost! Device restarted"
                                                   : "Data lost! Data transfer restarted");
        // What is still buffered belongs to the stream before the gap, so it is removed before
        // data from after the gap can be appended to it.
        ReceiveBuffer->Clear();
        LogStream(kBufferClearedLine);
        // If the header itself announces a cleared buffer, the branch for that case further down
        // makes this call, so it is left out here.
        if (!h.IsBufferCleared()) ReceiveBuffer->SetReceivedDataIgnored();
      }
    }
    FSession.RepeatAddress = repeat;
    if (!complete) {
      LogError(LogId,
               "### NetworkDevice: too less data received, Length=" + Num(left) +
                   " -> remaining data" +
                   (Identity().LowLevelLog ? ": " + StringToHex(Data.substr(pos)) : std::string()));
      // The block is kept from its header on, so the next call parses the same header again. This
      // is why the return comes before LastBlockHex is set and before the channel report is
      // inserted: the second pass would otherwise take the block for a duplicate or insert the
      // report twice.
      FPendingData = Data.substr(pos);
      return;
    }
    // Has to run before the payload is handled: the old content goes first, and ending IgnoreData
    // here lets the payload of this same block through to the reader.
    if (h.IsBufferCleared()) {
      ReceiveBuffer->Clear();
      Log(LogId, "### NetworkDevice Buffer cleared ###");
      LogStream(kBufferClearedLine);
      if (open_->IgnoreData.exchange(false)) {
        Log(LogId, "### NetworkDevice Reset IgnoreDataUntilStreamInterrupted");
      }
      ReceiveBuffer->SetReceivedDataIgnored();
    }
    uint32_t channels = 0;
    // This device sends the channel selection inside the block header, so a report is built from
    // it and inserted before the payload is written. If the buffer is full, it is cleared and the
    // insertion repeated, as WriteReceive does for ordinary data.
    if (h.HasChannelSelection(channels)) {
      std::string frame;
      BuildReport7021(frame, static_cast<int32_t>(channels));
      if (!ReceiveBuffer->InsertAnsiString(frame)) {
        ReceiveOverflow(true);
        ReceiveBuffer->InsertAnsiString(frame);
      }
      SaveBinaryData(frame.data(), frame.size());
      Log(LogId, "### NetworkDevice ChannelSelectionData added: " + StringToHex(frame));
    }
    std::string payload = payload_of_block();
    pos += block_size;
    FUnprocessedBytes -= static_cast<int32_t>(payload.size());
    const std::string header_hex = h.ToHex();
    // A block counts as a duplicate when its complete header equals that of the block before it;
    // the payloads are not compared. Clearing the payload makes the test below skip delivery, and
    // bit 0 of ErrorFlags stays set until a block with a payload is accepted.
    if (header_hex == open_->LastBlockHex) {
      LogError(LogId, "### NetworkDevice: received same block -> ignore it");
      if (!Identity().LowLevelLog)
        LogError(LogId, "### NetworkDevice: blockData=" + open_->LastBlockHex);
      LogError(LogId, "### NetworkDevice: Data=" + StringToHex(payload));
      if (LogId >= 0) LogHexByFrames(LogId + 1, payload);
      payload.clear();
      recovery_.ErrorFlags |= 1;
    } else {
      open_->LastBlockHex = header_hex;
    }
    // Blocks without payload end here, so they neither refresh FLastReceiveTime nor reset
    // ErrorFlags.
    if (payload.empty()) continue;
    recovery_.ErrorFlags = 0;
    FFirstReceive = false;
    FLastReceiveTime = GetTicks();
    if (!h.IsToolsData() && FReported.DeviceStartState == ssUnknown) CheckTimeStampBytes(payload);
    // Tools data is tested before IgnoreData, so answers for the tools reader still arrive while
    // the measurement stream is being ignored.
    if (h.IsToolsData()) {
      if (Identity().LowLevelLog) {
        Log(LogId, "NetworkDevice ToolsData Received(" + Num(payload.size()) +
                       "): " + StringToHex(payload));
      }
      LogStream("Tools  " + StringToHex(payload));
      ToolsBuffer->WriteAnsi(payload);
      // The size is tested first, so a tools answer of another length leaves the request flag set.
      // The exchange then takes the request exactly once, and the 16 bytes are also framed and put
      // into the receive buffer.
      if (payload.size() == 16 && open_->ReadConnectedUsers.exchange(false)) {
        Log(LogId, "NetworkDevice ConnectedUsers Received 0x" + StringToHex(payload));
        std::string frame;
        BuildReportFrame(frame, "p0" + payload);
        WriteReceive(frame, false);
      }
    } else if (open_->IgnoreData) {
      // The payload is discarded for the reader but still logged, and the buffer is told about it.
      // This lasts until a cleared-buffer block resets IgnoreData.
      Log(LogId, "NetworkDevice: IgnoreDataUntilStreamInterrupted (" + Num(payload.size()) +
                     "): " + StringToHex(payload));
      ReceiveBuffer->SetReceivedDataIgnored();
      if (LogId >= 0) LogHexByFrames(LogId + 1, payload);
    } else {
      WriteReceive(payload, true);
      if (LogId >= 0) LogHexByFrames(LogId + 1, payload);
      SaveBinaryData(payload.data(), payload.size());
      if (Identity().LowLevelLog) {
        Log(LogId, "NetworkDevice Received(" + Num(payload.size()) + "): " + StringToHex(payload));
      }
    }
  }
}

// Works through Data report by report: find the magic, wait for the full length, sort out reports
// cut short, classify, then deliver to the tools or the receive buffer. As in ServerExecute_CDC,
// an incomplete tail goes to FPendingData and must be passed in again ahead of new bytes.
void TQZ_NetworkDevice::ServerExecute_ESP(std::string Data) {
  constexpr std::string_view magic = TransmitReportMagic;
  size_t P = 0;
  while (P < Data.size()) {
    // Resynchronise on the magic; a value count above 24 is no header either.
    for (;;) {
      const size_t left = Data.size() - P;
      if (left < 4) break;
      const bool has_magic = Data.compare(P, 4, magic) == 0;
      // With fewer than 6 bytes the value count at offset 5 has not arrived yet, so the magic
      // alone is accepted and the length test below decides.
      if (has_magic &&
          (left < 6 || static_cast<uint8_t>(Data[P + 5]) <= TTransmitReport::MaxValueCount)) {
        break;
      }
      const std::string word = FFirstReceive ? "first receive" : "";
      const std::string found = Data.substr(P, 4);
      const std::string window = Data.substr(P, TTransmitReport::MaxSize);
      if (has_magic) {
        LogError(LogId, "### NetworkDevice: TransmitReport " + word + " invalid value count=" +
                            std::to_string(static_cast<uint8_t>(Data[P + 5])));
      } else {
        LogError(LogId, "### NetworkDevice: TransmitReport " + word + " Magic missing: '" + found +
                            "'=0x" + StringToHex(found) + ", expected '" + std::string(magic) +
                            "'");
      }
      LogError(LogId, "### NetworkDevice: " + word + " ansi=" + StringToHex(window));
      // The search starts at 1, so a magic with an invalid value count is not found again at the
      // same place and the loop moves on by at least one byte.
      const size_t at = window.find(magic, 1);
      size_t skip;
      if (at != std::string::npos) {
        skip = at;
        Log(LogId, "### NetworkDevice: TransmitReport " + word + " Magic on pos=" + Num(at + 1));
        if (FFirstReceive) {
          LogStream(StringToHex(window.substr(0, skip)));
        } else if (LogId >= 0) {
          LogError(LogId + 1, StringToHex(window.substr(0, skip)));
        }
      } else {
        // The last 3 bytes may begin a magic that the window cut.
        skip = window.size() > 3 ? window.size() - 3 : 1;
        LogError(LogId, "### NetworkDevice: TransmitReport " + word + " no Magic found");
        LogStream(StringToHex(window.substr(0, skip)));
      }
      P += skip;
      FUnprocessedBytes -= static_cast<int32_t>(skip);
      // Junk before the first good report is expected when joining a running stream, so only later
      // junk counts as lost data.
      if (!FFirstReceive) FDataLostPending = true;
    }
    const size_t left = Data.size() - P;
    if (left < 4) {
      LogError(LogId,
               "### NetworkDevice: TransmitReport Magic Rest=" + StringToHex(Data.substr(P)));
      FPendingData = Data.substr(P);
      return;
    }
    // Each value takes 8 bytes, so a count of 3 adds 24 to the header size. While the count byte
    // is missing, the header size alone is used, which is still more than the bytes at hand, so
    // the rest is stored.
    const size_t S =
        TTransmitReport::HeaderSize + (left >= 6 ? 8u * static_cast<uint8_t>(Data[P + 5]) : 0u);
    if (left < S) {
      FPendingData = Data.substr(P);
      Log(LogId, "### NetworkDevice: TransmitReport too small, Length=" + Num(left) +
                     " needed=" + Num(S) + " -> remaining data ###" +
                     (Identity().LowLevelLog ? ": " + StringToHex(FPendingData) : std::string()));
      return;
    }
    FFirstReceive = false;
    TTransmitReport rec;
    // The loss is reported only now that a good report has been found, so the reader gets one
    // message for a whole run of junk, placed directly before the data that follows the gap.
    if (FDataLostPending) {
      rec.SetMessage7F21("Read error on Network. Data lost!");
      LogError(
          LogId,
          "NetworkDevice TransmitReport Lesen jetzt ok -> Fehlermeldung Formaterror nachholen: " +
              rec.ToText(FReported.FlagVersion));
      WriteReceive(rec.ToBinString(), false);
      FDataLostPending = false;
    }
    const std::string bytes = Data.substr(P, S);
    rec.FromString(bytes, false);
    // A next pointer below the current one means the device's buffer has wrapped, where a report
    // can be cut off and followed at once by a new one. The search from 4 passes over the report's
    // own magic; if a second one turns up, the fragment is dropped and parsing resumes there.
    // Without a wrap, magic bytes among the values do not split a report.
    if (rec.GetNextBufferPtr17() < rec.GetBufferPtr17()) {
      const size_t second = bytes.find(magic, 4);
      if (second != std::string::npos) {
        LogError(LogId,
                 "NetworkDevice TransmitReport on buffer limit contains second magic at position " +
                     Num(second + 1));
        LogError(LogId, "Start of report=" + StringToHex(bytes.substr(0, second)) +
                            " remainder=" + rec.ToHex());
        LogStream(StringToHex(bytes.substr(0, second)));
        P += second;
        FUnprocessedBytes -= static_cast<int32_t>(second);
        continue;
      }
    }
    const bool alarm = rec.IsMessage() && rec.GetMessageId() >= 0x7F00;
    if (Identity().LowLevelLog) {
      const std::string text =
          "NetworkDevice Received(" + Num(S) + "): " + rec.ToText(FReported.FlagVersion);
      alarm ? LogError(LogId, text) : Log(LogId, text);
    }
    bool tools = false;
    // A feature answer of old firmware that no reader asked for: it reaches
    // neither buffer.
    bool features_only = false;
    // While the feature query waits, only an answer of its own kind is taken
    // for its answer; every other NVS answer is a tools answer as always. A
    // late one is known by its place: the device answers in order, so it
    // comes before the answers of the NVS reads that waited for it.
    TOpenState& open = *open_;
    // Must be evaluated before the next statement, which may clear LateHardFeatureAnswer on this
    // very report; the late answer would then be taken for a tools answer.
    const bool feature_answer =
        rec.Is7019() && (open.HardFeaturePending || open.LateHardFeatureAnswer);
    if (rec.IsNVS() && !rec.IsNVSBlob() && !rec.IsToolsData()) open.LateHardFeatureAnswer = false;
    if (rec.IsToolsData()) {
      tools = true;
      // Older firmware answers the feature query with a plain tools string, so only the pending
      // flag tells it from an answer that a tools reader asked for.
      if (rec.IsToolsString() && FReported.FirmwareVersionNumber < kFeatureNvsVersion) {
        if (open.HardFeaturePending) {
          const uint32_t value = ReadLittleEndian32(rec.GetData());
          Log(LogId, "NetworkDevice HardFeature Received 0x" + UIntToHexDigits(value, 8));
          SetHardFeature32(value);
          EndHardFeatureWaitLocked(open_);
          // The query is this device's own, as that of newer firmware, whose
          // answer reaches no tools reader either: a reader waiting for its
          // own tools answer would take it.
          tools = false;
          // With Opt7019 set, the report stays out of the tools buffer but takes the normal path
          // into the receive buffer; without it, features_only blocks that path too.
          features_only = !Identity().Opt7019;
          Log(LogId, Identity().Opt7019
                         ? std::string("response to readHardFeature -> toolsData=False")
                         : std::string("response to readHardFeature -> not delivered"));
        } else if (FSession.LastCommand.Get().rfind("\x85\x45\x62", 0) == 0) {
          // When the last command began with these three bytes, the answer is a blob for the
          // receive side and is therefore kept from the tools reader.
          tools = false;
          Log(LogId, "response is blob -> toolsData=False");
        }
        if (Identity().LowLevelLog && tools)
          Log(LogId, "Tools: tReport=" + rec.ToText(FReported.FlagVersion));
        if (FSession.CmdResponse == crt_readNVS) SetCmdResponse(crt_none);
      }
    } else if (rec.IsNVSBlob() || !rec.IsNVS() || feature_answer) {
      if (rec.IsDebugText()) {
        if (Identity().LowLevelLog) Log(LogId, "Debug" + rec.ValuesToString());
        if (LogId >= 0) Log(LogId + 2, rec.ToText(FReported.FlagVersion));
      } else if (rec.IsBufferCleared()) {
        // The clearing report itself is not delivered, see skipped_kind; it only empties the
        // buffer and ends IgnoreData.
        ReceiveBuffer->Clear();
        Log(LogId, "### NetworkDevice TransmitReport BufferCleared ###");
        if (open_->IgnoreData.exchange(false)) {
          Log(LogId, "### NetworkDevice Reset IgnoreDataUntilStreamInterrupted");
        }
        ReceiveBuffer->SetReceivedDataIgnored();
      } else {
        const uint8_t user = rec.GetUserID();
        // User ids 0 to 4 are taken over. A larger one is logged and leaves CFUserID unchanged,
        // but the report is still delivered.
        if (user <= 4 && user != FSession.CFUserID) {
          FSession.CFUserID = user;
          Log(LogId, "### NetworkDevice: CF-UserID=" + std::to_string(user));
        }
        if (user > 4) {
          LogError(LogId, "### NetworkDevice: TransmitReport invalid userId=0x" +
                              UIntToHexDigits(user, 2));
        }
      }
    } else {
      tools = true;
      if (Identity().LowLevelLog) Log(LogId, "Tools: tReport=" + rec.ToText(FReported.FlagVersion));
    }
    if (LogId >= 0) {
      alarm ? LogError(LogId + 1, rec.ToLogLine()) : Log(LogId + 1, rec.ToLogLine());
    }
    recovery_.ErrorFlags = 0;
    FLastReceiveTime = GetTicks();
    if (rec.Is7020()) {
      Log(LogId, FName + ".ServerExecute_ESP TransmitReport Is7020 old: CmdResponse=" +
                     CmdResponseToStr(FSession.CmdResponse));
      // This report ends a wait for any answer except that of a channel command, which goes on
      // until CheckMeasurementAnswer sees the next measurement report.
      if (FSession.CmdResponse != crt_channel) SetCmdResponse(crt_none);
      Log(LogId, FName + ".ServerExecute_ESP TransmitReport Is7020 new: CmdResponse=" +
                     CmdResponseToStr(FSession.CmdResponse));
    }
    if (rec.IsNVS() && FSession.CmdResponse == crt_readNVS) {
      SetCmdResponse(crt_none);
      Log(LogId, FName + ".ServerExecute_ESP TransmitReport IsNVS -> CmdResponse=" +
                     CmdResponseToStr(FSession.CmdResponse));
    }
    const bool skipped_kind = rec.IsBufferCleared() || rec.IsDebugText() || features_only;
    if (tools) {
      const std::string data = rec.GetData();
      if (Identity().LowLevelLog) {
        Log(LogId, "NetworkDevice ToolsData Received(" + Num(rec.GetValuesSize()) + "->" +
                       Num(data.size()) + "): " + rec.DataToHex());
      }
      // The data was copied out of rec beforehand, because rec is reused below to build the
      // connected-users report for the receive buffer.
      DeliverToolsData(rec, data);
      if (data.size() == 16 && open_->ReadConnectedUsers.exchange(false)) {
        Log(LogId, "NetworkDevice ConnectedUsers Received 0x" + StringToHex(data));
        rec.SetMessage7030(data);
        Log(LogId, "NetworkDevice ConnectedUsers tReport=" + rec.ToText(FReported.FlagVersion));
        WriteReceive(rec.ToBinString(), false);
      }
    } else if (!skipped_kind) {
      bool deliver = true;
      if (rec.Is7019()) {
        // The hardware features of newer firmware.
        if (!Identity().LowLevelLog)
          Log(LogId, "NetworkDevice Received(" + Num(S) + "): " + rec.ToHex());
        const uint32_t value = ReadLittleEndian32(rec.GetData());
        Log(LogId, "NetworkDevice HardFeature Received 0x" + UIntToHexDigits(value, 8));
        SetHardFeature32(value);
        EndHardFeatureWaitLocked(open_);
        // The feature value is always stored and its wait ended; Opt7019 only decides whether the
        // reader sees the report as well.
        deliver = Identity().Opt7019;
      }
      if (deliver) {
        // The received bytes are passed on unchanged rather than rebuilt from rec.
        WriteReceive(bytes, false);
        SaveBinaryData(bytes.data(), bytes.size());
      }
      if (rec.IsVRXMeasurement()) {
        FSession.LastValueCount = rec.GetValueCount();
        // The awaited kind is read once and handed over, since the check may reset CmdResponse
        // while it runs.
        const TCmdResponseType awaited = FSession.CmdResponse;
        if (awaited != crt_none) CheckMeasurementAnswer(rec, awaited);
      }
    }
    // Uses S and not the size of rec, which may by now hold a different report.
    FUnprocessedBytes -= static_cast<int32_t>(S);
    P += S;
  }
}

// A measurement report may end the wait for the answer of a command that
// changes the measurement (interval, mode, scrambler, channel, phase reset).
void TQZ_NetworkDevice::CheckMeasurementAnswer(const TTransmitReport& Report,
                                               TCmdResponseType Awaited) {
  // The old header has to be saved before the setter replaces it, as the scrambler check compares
  // the two.
  const uint16_t old_header = FReported.VRXReportHeader;
  SetVRXReportHeader(Report.GetVRXReportHeader(FReported.FlagVersion));
  const uint16_t header = FReported.VRXReportHeader;
  const std::string last = FSession.LastCommand.Get();
  // Without a last command, c becomes 0xFF, which matches none of the three scrambler commands and
  // avoids reading the first byte of an empty string.
  const uint8_t c = last.empty() ? 0xFF : static_cast<uint8_t>(last[0]);
  const std::string head = FName + ".ServerExecute_ESP VRXMeasurement";
  // The scrambler state is held in bits 4 and 5: header 0x1A20 gives 2, which fits command 0x5F.
  auto scrambler = [](uint16_t h) { return (h >> 4) & 3; };
  auto rule = [&](uint16_t h) {
    return (c == 0x50 && scrambler(h) == 0) || (c == 0x5E && scrambler(h) == 1) ||
           (c == 0x5F && scrambler(h) == 2);
  };
  const std::string cmd_hex = UIntToHexDigits(c, 2);
  bool ends = false;
  switch (Awaited) {
    case crt_interval:
      // Compares the third hex digit from the right with the low digit of the command: header
      // 0x3A21 has A there and so confirms a command byte that ends in A.
      ends = ((header >> 8) & 0xF) == (c & 0xF);
      if (ends) {
        Log(LogId,
            head + ", interval ok: Cmd=" + cmd_hex + ", Header=" + UIntToHexDigits(header, 4));
      }
      break;
    case crt_mode:
      // Same comparison with the top hex digit: header 0x3A21 confirms a command byte that ends in
      // 3.
      ends = ((header >> 12) & 0xF) == (c & 0xF);
      if (ends) {
        Log(LogId, head + ", mode ok: Cmd=" + cmd_hex + ", Header=" + UIntToHexDigits(header, 4));
      }
      break;
    case crt_scrambler:
      // With 0xFFFF as the old header there is no earlier state to compare with, so the new header
      // must match the command itself.
      if (old_header == 0xFFFF) {
        ends = rule(header);
        if (ends) Log(LogId, head + ", scrambler ok: old=FFFF, new=" + UIntToHexDigits(header, 4));
      } else if (scrambler(header) != scrambler(old_header)) {
        ends = true;
        Log(LogId, head + ", scrambler changed: old=" + UIntToHexDigits(old_header, 4) +
                       ", new=" + UIntToHexDigits(header, 4));
      } else if (rule(old_header)) {
        // The scrambler did not change, but the state already was the one the command asks for.
        // Without this case, the wait would go on for a change that cannot come.
        ends = true;
        Log(LogId, head + ", same scrambler: old=" + UIntToHexDigits(old_header, 4) +
                       ", new=" + UIntToHexDigits(header, 4));
      }
      break;
    case crt_channel:
      // The report header is not compared for a channel command or a phase reset, so the next
      // measurement report ends the wait.
      ends = true;
      Log(LogId, head + " for channel cmd");
      break;
    case crt_phaseReset:
      ends = true;
      Log(LogId, head + " for phase reset");
      break;
    // Other waits, such as the one for an NVS read, are not ended by a measurement report.
    default:
      break;
  }
  if (ends) SetCmdResponse(crt_none);
  Log(LogId, head + " CmdResponse=" + CmdResponseToStr(FSession.CmdResponse));
}

// Returns a copy made under stream_lock_, so the caller holds no reference into a string the
// parsers replace. The mutex is not recursive: code that already holds it must read the field
// directly.
std::string TQZ_NetworkDevice::PendingData() const {
  std::lock_guard<std::mutex> guard(stream_lock_);
  return FPendingData;
}

// Same locking rule as PendingData. The value is the header of the last accepted CDC block in hex,
// without its payload.
std::string TQZ_NetworkDevice::LastBlockHex() const {
  std::lock_guard<std::mutex> guard(stream_lock_);
  return open_->LastBlockHex;
}
