// The routing and delivery of the ESP report reader: which user a complete
// report belongs to (a new user registers by its login reports, a "too many
// users" answer goes to the user the device turned away), the check of its
// buffer pointer against the repeat address around a reconnect, and where an
// accepted report ends up (receive buffer, tools buffer, or consumed here)
// with the awaited command answers it ends.
//
// Runs on the reading thread under FLock (order in usb_thread.h); the users'
// ring buffers lock themselves. Deliver and ResetFullBuffer serve the
// Coldfire block reader as well.
#include <algorithm>

#include "helpers.h"
#include "logger.h"
#include "usb_thread.h"

namespace {

// How long reports off the expected address are merely dropped during a reconnect before
// ReadESPCheckRepeatAddr marks the reconnect as failed.
constexpr uint64_t kRepeatAddrWaitMs = 1000;

// Lowest byte first: the bytes 01 02 00 00 give 0x00000201. Input shorter than four bytes leaves
// the upper bytes zero, and the cast to uint8_t keeps a byte of 0x80 or more from being
// sign-extended over the others.
uint32_t LittleDword(const std::string& d) {
  uint32_t h = 0;
  for (size_t i = 0; i < 4 && i < d.size(); ++i)
    h |= uint32_t{static_cast<uint8_t>(d[i])} << (8 * i);
  return h;
}

}  // namespace

// A false from WriteAnsi is taken as a full buffer. The buffer is then reset and the write
// repeated once, so Bytes must not depend on anything still unread in it.
void TQZ_UsbThread::Deliver(TQZ_UsbDevice* Device, const std::string& Bytes) {
  if (Device->ReceiveBuffer->WriteAnsi(Bytes)) return;
  // Full: the overflow is flagged on the user and the newest report kept.
  ResetFullBuffer(Device);
  Device->ReceiveBuffer->WriteAnsi(Bytes);
}

void TQZ_UsbThread::ResetFullBuffer(TQZ_UsbDevice* Target) {
  Target->SetBufferOverflow();
  Target->ReceiveBuffer->Reset();
  // The loss report put in just before went with the reset (held or still
  // waiting for a report boundary), and with it the reader's only word of
  // the loss: it goes in again, ahead of the data that overflowed.
  if (Target == FLossTarget) Target->ReceiveBuffer->InsertAnsiString(FLossReport);
}

// Expects Report to be at the front of FremainingData. With 64 bytes held and a report of 40, the
// last 24 stay; a size beyond what is held empties the buffer.
void TQZ_UsbThread::DropReport(const TTransmitReport& Report) {
  // Only the report itself: in the single-report read bytes of the next
  // report may follow it.
  FremainingData.erase(
      0, std::min<size_t>(FremainingData.size(), static_cast<size_t>(Report.GetSize())));
}

// ---------------------------------------------------------------------------
// Routing

TQZ_UsbDevice* TQZ_UsbThread::ReadESPRoute(const TTransmitReport& Report, const char* Stage) {
  // On a null return the report has already been dropped and the owner's repeat address moved past
  // it, so the caller must not drop it again. With a target returned, the report is still at the
  // front of FremainingData.
  const std::string stage = Stage;
  // A "too many users" answer is folded into id 255. That id has to be tested before the range
  // check, which would otherwise discard it as a user without a slot.
  uint8_t u = Report.IsTooManyUsers() ? 255 : Report.GetUserID();
  TQZ_UsbDevice* target = nullptr;
  if (u == 255) {
    target = ReadESPCheckTooMany(Report);
  } else if (u > kMaxUsers) {
    // No slot for users 5 and up: dropped (logged once), the stream moves on
    // past it.
    ValidLogOffId(u);
    FOwner->SetRepeatAddress(Report.GetNextBufferPtr());
    DropReport(Report);
    return nullptr;
  } else if (!FDevices[u]) {
    target = ReadESPCheckNewTarget(Report);
    if (!target) {
      LogError(LogIdNow(), stage + ": new target not found");
      return nullptr;
    }
    // An NVS answer under an id without a user may have been redirected to a registered one, so
    // the target's own id can differ from the report's.
    if (target->FSession.CFUserID != u) {
      Log(LogIdNow(), stage + ": change userId old=" + std::to_string(u) +
                          " new=" + std::to_string(target->FSession.CFUserID.load()));
      u = target->FSession.CFUserID;
    }
  } else {
    target = FDevices[u];
  }
  if (!target) return nullptr;
  if (target->LogId != LogIdNow()) {
    if (target->Identity().LowLevelLog) {
      Log(target->LogId,
          stage + "(" + std::to_string(FremainingData.size()) + "): " + MaskedHex(FremainingData));
    }
    LogReport(target->LogId, stage + ": ", Report);
  }
  return target;
}

void TQZ_UsbThread::ReadESPAccept(TQZ_UsbDevice* Target, const TTransmitReport& Report,
                                  const char* Stage) {
  FTimeoutCount = 0;
  FFirstReceive = false;
  // The login wait ends only when both hold: the user still waits for crt_login, and
  // ReadESPCheckNewTarget has seen the login through to registered.
  if (Target->FSession.CmdResponse == crt_login && Target->Session()->LoginState == registered) {
    LogBoth(Target, std::string(Stage) + " Login ok: -> reset wait CmdResponse crt_login");
    Target->SetCmdResponse(crt_none);
  }
  FLossTarget = nullptr;
  if (FErrorCode == kErrorDataLoss) {
    // The loss reaches the reader as a text report ahead of what follows it.
    TTransmitReport loss;
    // The text has to be fetched here, before FErrorText is cleared below.
    loss.SetMessage7F21(ErrorText());
    LogError(LogIdNow(), "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " +
                             loss.ToText(FOwner->FReported.FlagVersion));
    FLossReport = loss.ToBinString();
    Deliver(Target, FLossReport);
    // Set only after the loss report's own delivery. Were it set earlier, an overflow in that
    // delivery would make ResetFullBuffer insert the report and Deliver's second write add it
    // again.
    FLossTarget = Target;
    FErrorCode = 0;
    // Taken last, so that neither the delivery nor the logging above runs with this lock held.
    std::lock_guard<std::mutex> guard(error_lock_);
    FErrorText.clear();
  }
  ReadESPProcessReport(Target, Report);
  // The loss report belongs to this one report: an overflow on a later one must not bring it back.
  FLossTarget = nullptr;
}

TQZ_UsbDevice* TQZ_UsbThread::ReadESPCheckNewTarget(const TTransmitReport& Report) {
  uint8_t u = Report.GetUserID();
  const int32_t id = LogIdNow();
  TQZ_UsbDevice* target = nullptr;
  // A user that already carries the id, or asked for it and has none yet, comes first, wherever it
  // stands in the list. Only without such a user does the next search take one that asked for no
  // particular id.
  auto it = std::find_if(FNewDevices.begin(), FNewDevices.end(), [&](TQZ_UsbDevice* d) {
    return d->FSession.CFUserID == u || (d->FSession.CFUserID == 255 && d->Identity().UserID == u);
  });
  if (it == FNewDevices.end()) {
    it = std::find_if(FNewDevices.begin(), FNewDevices.end(), [](TQZ_UsbDevice* d) {
      return d->Identity().UserID == 255 && d->FSession.CFUserID == 255;
    });
  }
  if (it != FNewDevices.end()) {
    TQZ_UsbDevice* d = *it;
    // The login takes two reports in this order: buffer cleared, then message 0x7001. One report
    // moves the state by one step at most, and until registered is reached target stays null and
    // the report is dropped at the end of the method.
    if (d->Session()->LoginState == waitBufferCleared && Report.IsBufferCleared()) {
      d->SetLoginState(waitVersion);
    } else if (d->Session()->LoginState == waitVersion && Report.IsMessage() &&
               Report.GetMessageId() == 0x7001) {
      d->SetLoginState(registered);
    }
    if (d->Session()->LoginState == registered) {
      target = d;
    } else {
      Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget: target not registered");
    }
  } else if (Report.IsNVS()) {
    // No user logging in fits this NVS answer, so it goes to the first occupied slot, counted from
    // 1.
    for (int j = 1; j <= kMaxUsers; ++j) {
      if (!FDevices[j]) continue;
      Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget NVS userId(" + std::to_string(u) +
                  ") umbiegen auf FDevices[" + std::to_string(j) + "]=" + UserText(FDevices[j]));
      target = FDevices[j];
      // From here on the target's own id counts. With the report's id kept, the registration below
      // would enter the same user in a second slot.
      u = target->FSession.CFUserID;
      break;
    }
  }
  if (!target && it == FNewDevices.end()) {
    if (!HasMissingDisconnect(u)) {
      LogError(id, "TQZ_UsbThread.ReadESPCheckNewTarget FDevices[" + std::to_string(u) +
                       "]=nil, aber FNewDevices NICHT gefunden");
    } else {
      LogError(id, "TQZ_UsbThread.ReadESPCheckNewTarget orphaned userId=" + std::to_string(u));
    }
  }
  if (target && u >= 1 && u <= kMaxUsers) {
    Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget FDevices[" + std::to_string(u) +
                "]=" + UserText(target));
    // The channel is still at the user's login, unless something moved it.
    if (ChannelAtLoginOf(target)) FCurrentDevice = target;
    // The repeat address and hardware features describe the device rather than one user, so a
    // joining user takes them over from the owner, which holds them already.
    if (target != FOwner) {
      target->SetRepeatAddress(FOwner->Session()->RepeatAddress);
      target->SetHardFeature32(FOwner->FReported.HardFeature32);
    }
    const std::string entry = "UserID=" + std::to_string(u);
    // Walks backwards so that an erase does not shift entries still to be looked at; duplicates of
    // the id go too, and an empty list ends the loop at once.
    for (size_t k = MissingDisconnects.size(); k-- > 0;) {
      if (MissingDisconnects[k] != entry) continue;
      Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget delete MissingDisconnect=" + entry);
      MissingDisconnects.erase(MissingDisconnects.begin() + static_cast<ptrdiff_t>(k));
    }
    // Bit u - 1 stands for user u: for user 3 the mask is 0xFB, which clears 0x04 and leaves the
    // other users' bits alone.
    FClosedDevices &= static_cast<uint8_t>(~(1u << (u - 1)));
    RegisterDevice(target, u);  // its slot, and its id last
    return target;
  }
  if (target) return target;
  Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget: -> ignore report");
  DropReport(Report);
  FOwner->SetRepeatAddress(Report.GetNextBufferPtr());
  if (!HasMissingDisconnect(u)) {
    const uint8_t bit = static_cast<uint8_t>(1u << (u - 1));
    // A set bit excuses one unmatched report and is used up by it. The next one for the same id is
    // entered as a missing disconnect.
    if (FClosedDevices & bit) {
      Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget no MissingDisconnect: userId=" +
                  std::to_string(u) + " FClosedDevices=" + IntToHexDigits(FClosedDevices, 2));
      FClosedDevices &= static_cast<uint8_t>(~bit);
    } else {
      AddMissingDisconnect(u);
      LogError(id,
               "TQZ_UsbThread.ReadESPCheckNewTarget MissingDisconnect=UserID=" + std::to_string(u));
    }
  }
  // Even an ignored report shows that the device is sending.
  FTimeoutCount = 0;
  return nullptr;
}

TQZ_UsbDevice* TQZ_UsbThread::ReadESPCheckTooMany(const TTransmitReport& Report) {
  for (TQZ_UsbDevice* d : FNewDevices) {
    // A user already turned away is passed over, so with two users logging in a second such answer
    // reaches the second of them.
    if (d->Session()->TooManyUsers) continue;
    d->SetTooManyUsers();
    Log(LogIdNow(), "TQZ_UsbThread.ReadESPCheckTooMany userid = $FF, target=" + UserText(d));
    return d;
  }
  LogError(LogIdNow(),
           "TQZ_UsbThread.ReadESPCheckTooMany userid = $FF, aber in FNewDevices "
           "NICHT gefunden -> ignore");
  LogDevices();
  LogNewDevices();
  DropReport(Report);
  FOwner->SetRepeatAddress(Report.GetNextBufferPtr());
  return nullptr;
}

// True means the report is to be processed; false means it has already been dropped here. The
// repeat address is the buffer pointer expected next, and 0 accepts whatever pointer comes.
bool TQZ_UsbThread::ReadESPCheckRepeatAddr(TQZ_UsbDevice* Target, const TTransmitReport& Report) {
  const uint32_t p = Report.GetBufferPtr();
  const uint32_t r = FOwner->Session()->RepeatAddress;
  const int32_t id = LogIdNow();
  const std::string u = "BufferPtr[" + std::to_string(Report.GetUserID()) + "]: ";
  if (p == r || r == 0) {
    FOwner->SetRepeatAddress(Report.GetNextBufferPtr());
    if (IsReconnected) {
      // Remembers where the stream resumed, so that the same report sent again is recognised. If
      // 0x100 is accepted with next pointer 0x120 and 0x140 is expected by now, a repeated 0x100
      // is dropped and 0x120 becomes the next repeat to drop, until 0x140 fits again.
      FRepeatedReportPtr = p;
      Log(id, "TQZ_UsbThread.ReadESPCheckRepeatAddr reset IsReconnected");
      IsReconnected = false;
    }
    if (FOwner->Session()->IsReconnected) FOwner->SetDeviceBufferAmount(0);
    return true;
  }
  if (!IsReconnected && p == FRepeatedReportPtr) {
    LogBoth(Target, "TQZ_UsbThread.ReadESPCheckRepeatAddr " + u + "ignore repeated report", true);
    DropReport(Report);
    FRepeatedReportPtr = Report.GetNextBufferPtr();
    return false;
  }
  const std::string mismatch = "TQZ_UsbThread.ReadESPCheckRepeatAddr " + u + "expected=0x" +
                               UIntToHexDigits(r, 5) + " found=0x" + UIntToHexDigits(p, 5);
  LogWarning(id, mismatch);
  if (Target->LogId != id) LogError(Target->LogId, mismatch);
  if (IsReconnected || FOwner->Session()->IsReconnected) {
    // Read once, so that the zero test and the time difference use the same value. Zero means no
    // time is running, and then the reconnect is not marked as failed.
    const uint64_t since = FRepeatAddrTicks;
    if (since != 0 && TicksSince(since) > kRepeatAddrWaitMs) {
      FOwner->SetReconnectFailed(false, Report.IsBufferCleared());
      if (Target != FOwner) Target->SetReconnectFailed(false, Report.IsBufferCleared());
    }
    LogBoth(Target, "TQZ_UsbThread.ReadESPCheckRepeatAddr " + u + "ignore report during reconnect",
            true);
    DropReport(Report);
    return false;
  }
  // Outside a reconnect a wrong pointer is only logged: the report still counts, and the repeat
  // address is left as it was.
  return true;
}

// ---------------------------------------------------------------------------
// Delivery

void TQZ_UsbThread::ReadESPProcessReport(TQZ_UsbDevice* Target, const TTransmitReport& Report) {
  const size_t s = static_cast<size_t>(Report.GetSize());
  const int32_t id = LogIdNow();
  const int32_t tid = Target->LogId;
  const bool old_firmware = Target->FReported.FirmwareVersionNumber < 109;
  // Firmware before 1.09 answers the hardware-feature read with a plain
  // tools string.
  const bool old_feature_answer = Report.IsToolsString() && FHardFeaturePending && old_firmware;
  // The two flags pick one of three ends: tools data goes to the tools path, whatever deliverable
  // says; a deliverable report goes to the receive buffer; a report that is neither is consumed
  // here and only erased from FremainingData.
  bool tools = false;
  bool deliverable = true;
  if (Report.IsToolsData()) {
    // With Opt7019 the old firmware's answer stays out of the tools path and reaches the user raw.
    // Without it the answer takes the tools path, where it is only evaluated as the hardware
    // feature.
    if (old_feature_answer && Target->Identity().Opt7019) {
      Log(tid, "response to readHardFeature");
    } else {
      tools = true;
    }
  } else if (Report.IsNVS() && !Report.IsNVSBlob() && !FHardFeaturePending) {
    tools = true;
  } else if (Report.IsDebugText()) {
    if (Target->Identity().LowLevelLog) Log(tid, "Debug" + Report.ValuesToString());
    Log(tid + 2, Report.ToText(FOwner->FReported.FlagVersion));
    deliverable = false;
  } else if (Report.IsBufferCleared()) {
    Target->ReceiveBuffer->Clear();
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport TransmitReport BufferCleared ###");
    Target->ReceiveBuffer->SetReceivedDataIgnored();
    deliverable = false;
  } else if (Report.IsJTAGResponse()) {
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport JTAG response ###");
    tools = true;
  } else if (Report.IsDummyData()) {
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport Dummy data ###");
    deliverable = false;
  }

  if (Report.Is7020()) {
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport TransmitReport Is7020 old: CmdResponse=" +
                 CmdResponseToStr(Target->FSession.CmdResponse));
    // A channel command outlasts this report: its wait ends with the next VRX measurement, in
    // ProcessMeasurementAnswer.
    if (Target->FSession.CmdResponse != crt_channel) Target->SetCmdResponse(crt_none);
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport TransmitReport Is7020 new: CmdResponse=" +
                 CmdResponseToStr(Target->FSession.CmdResponse));
  } else if ((Report.IsNVS() || (Report.IsToolsString() && old_firmware)) &&
             Target->FSession.CmdResponse == crt_readNVS) {
    // Firmware before 1.09 answers an NVS read of its hardware features
    // with a tools string: the read is answered all the same.
    Target->SetCmdResponse(crt_none);
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport TransmitReport IsNVS -> CmdResponse=" +
                 CmdResponseToStr(Target->FSession.CmdResponse));
  }

  // Shared by the three places that can hold the answer. The value goes to every occupied slot,
  // not just to Target, and the pending request ends.
  auto hard_feature = [&](uint32_t h, int32_t log_id) {
    Log(log_id,
        "TQZ_UsbThread.ReadESPProcessReport HardFeature Received 0x" + UIntToHexDigits(h, 8));
    for (int i = 1; i <= kMaxUsers; ++i) {
      if (FDevices[i]) FDevices[i]->SetHardFeature32(h);
    }
    FHardFeaturePending = false;
  };

  if (tools) {
    const std::string d = Report.GetData();
    if (Target->Identity().LowLevelLog) {
      Log(tid, "TQZ_UsbThread.ReadESPProcessReport ToolsData Received(" +
                   std::to_string(Report.GetValuesSize()) + "->" + std::to_string(d.size()) +
                   "): " + Report.DataToHex());
    }
    if (old_feature_answer) {
      hard_feature(LittleDword(d), id);
    } else {
      Target->DeliverToolsData(Report, d);
      // The flag asks for one answer only. Sixteen bytes of data are passed on a second time,
      // wrapped as a 7030 message in the receive buffer; data of another length leaves the flag
      // set for a later report.
      if (ReadConnectedUsers && d.size() == 16) {
        ReadConnectedUsers = false;
        Log(tid, "TQZ_UsbThread.ReadESPProcessReport ConnectedUsers Received 0x" + StringToHex(d));
        TTransmitReport users;
        users.SetMessage7030(d);
        Log(tid, "TQZ_UsbThread.ReadESPProcessReport ConnectedUsers tReport=" +
                     users.ToText(FOwner->FReported.FlagVersion));
        Deliver(Target, users.ToBinString());
      }
    }
  } else if (deliverable) {
    bool deliver = true;
    if (Report.Is7019()) {
      if (!Target->Identity().LowLevelLog) {
        Log(id, "TQZ_UsbThread.ReadESPProcessReport Received(" + std::to_string(s) +
                    "): " + MaskedHex(FremainingData.substr(0, s)));
      }
      hard_feature(LittleDword(Report.GetData()), tid);
      // The value has been taken over in either case; the report itself is shown only to users who
      // opted for it.
      deliver = Target->Identity().Opt7019;
    } else if (old_feature_answer) {
      // Delivered raw for Opt7019, it is the request's answer all the same:
      // a request left pending would take every later NVS answer for its
      // own, and no configuration read would get one.
      hard_feature(LittleDword(Report.GetData()), tid);
    }
    if (deliver) {
      const std::string raw = FremainingData.substr(0, s);
      Deliver(Target, raw);
      Target->SaveBinaryData(raw.data(), raw.size());
      // Comes after Deliver, so the measurement has been put in the buffer before the command's
      // wait is ended.
      if (Report.IsVRXMeasurement()) ProcessMeasurementAnswer(Target, Report);
    }
  }
  // Done last because the log and the raw copy above read the report from FremainingData. Every
  // branch runs through here, so nothing above may erase the report or return early.
  FremainingData.erase(0, std::min(s, FremainingData.size()));
}

void TQZ_UsbThread::ProcessMeasurementAnswer(TQZ_UsbDevice* Target, const TTransmitReport& Report) {
  const int32_t tid = Target->LogId;
  FOwner->FSession.LastValueCount = Report.GetValueCount();
  // Has to be saved before the new header overwrites it: the scrambler case below compares the
  // two.
  const uint16_t old = Target->FReported.VRXReportHeader;
  Target->SetVRXReportHeader(Report.GetVRXReportHeader(Target->FReported.FlagVersion));
  const TCmdResponseType waiting = Target->FSession.CmdResponse;
  // The value count and header are kept up to date even when no command is waiting.
  if (waiting == crt_none) return;
  const uint16_t header = Target->FReported.VRXReportHeader;
  const std::string last = Target->FSession.LastCommand.Get();
  const uint8_t c = last.empty() ? 0xFF : static_cast<uint8_t>(last[0]);
  const std::string pre = "TQZ_UsbThread.ReadESPProcessReport VRXMeasurement";
  const std::string hdr = IntToHexDigits(header, 4);
  switch (waiting) {
    case crt_interval:
      // Bits 8 to 11 of the header must equal the low four bits of the command byte: header 0x2345
      // gives 3. A measurement that does not match leaves the wait in place for the next one.
      if (((header >> 8) & 0xF) == (c & 0xF)) {
        Log(tid, pre + ", interval ok: Cmd=" + IntToHexDigits(c, 2) + ", Header=" + hdr);
        Target->SetCmdResponse(crt_none);
      }
      break;
    case crt_mode:
      // The same comparison with the top four bits: header 0x2345 gives 2.
      if (((header >> 12) & 0xF) == (c & 0xF)) {
        Log(tid, pre + ", mode ok: Cmd=" + IntToHexDigits(c, 2) + ", Header=" + hdr);
        Target->SetCmdResponse(crt_none);
      }
      break;
    case crt_scrambler: {
      // For any other command byte, -1 matches no header, since the masked bits are never
      // negative.
      const int expected = c == 0x50 ? 0x00 : c == 0x5E ? 0x10 : c == 0x5F ? 0x20 : -1;
      // A previous header of 0xFFFF is no basis for detecting a change, so only the expected bits
      // end the wait: command 0x5E needs 0x10, as in header 0x2310.
      if (old == 0xFFFF && (header & 0x30) == expected) {
        Log(tid, pre + ", scrambler ok: old=FFFF, new=" + hdr);
        Target->SetCmdResponse(crt_none);
      } else if (old != 0xFFFF && (old & 0x30) != (header & 0x30)) {
        // With a previous header any change of these bits counts, whatever the new value.
        // Unchanged bits end the wait only if they are already the expected ones, as when the
        // current scrambler is chosen again.
        Log(tid, pre + ", scrambler changed: old=" + IntToHexDigits(old, 4) + ", new=" + hdr);
        Target->SetCmdResponse(crt_none);
      } else if (old != 0xFFFF && (header & 0x30) == expected) {
        Log(tid, pre + ", same scrambler: old=" + IntToHexDigits(old, 4) + ", new=" + hdr);
        Target->SetCmdResponse(crt_none);
      }
      break;
    }
    case crt_channel:
      Log(tid, pre + " for channel cmd");
      // No header bits are compared here: the first measurement after the command is enough, as it
      // is for the phase reset.
      Target->SetCmdResponse(crt_none);
      break;
    case crt_phaseReset:
      Log(tid, pre + " for phase reset");
      Target->SetCmdResponse(crt_none);
      break;
    default:
      break;
  }
  Log(tid, pre + " CmdResponse=" + CmdResponseToStr(Target->FSession.CmdResponse));
}
