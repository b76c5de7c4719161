// Command writing: every command of the operations, the wait for a USB
// device's queue, the status requests, and the configuration write as NVS
// write and clear commands.
#include <string.h>

#include <algorithm>

#include "clock.h"
#include "helpers.h"
#include "logger.h"
#include "uploader.h"

namespace {

const std::string kResetCmd("\x85P", 2);
const std::string kNvsClearCmd("\x85$", 2);

// Writes straight to the device. The write's own answer decides: a failed
// write that left no result counts as a write error, and the result of an
// earlier failure that nobody cleared does not fail a write that went out.
QZ_Result WriteStraight(TQZ_BaseDevice& Device, const std::string& Cmd) {
  if (Device.DeviceWrite(Cmd)) return QZ_No_Err;
  const QZ_Result r = Device.FResult.LastResult.load();
  return r == QZ_No_Err ? QZ_WriteError : r;
}

TUp_Result MapWriteResult(QZ_Result R, bool Reset, int LogId, const std::string& Name) {
  switch (R) {
    case QZ_No_Err:
      return up_NoError;
    case QZ_Err_ConnectFailed:
    case QZ_DeviceNotConnected:  // the device is gone
      return up_NoConnection;
    case QZ_Err_RequestTimeout:
      return up_Timeout;
    case QZ_Err_RequestDenied:
      return up_CommandDenied;
    default:
      // A device that takes the reset may break the connection before it answers.
      if (Reset) {
        Log(LogId, Name + ".WriteDevice failed after reset cmd");
        return up_Timeout;
      }
      return up_WriteError;
  }
}

// Why a queued write failed, for the window: the transports put the
// command's bytes in front of the reason ("... failed: <reason>"), and those
// belong in the log only.
std::string WriteFailureReason(const TQZ_BaseDevice& Device, TUp_Result Result) {
  static const std::string kFailed = "failed: ";
  const std::string why = Device.FResult.ErrorText.Get();
  const size_t at = why.rfind(kFailed);
  if (at != std::string::npos && at + kFailed.size() < why.size())
    return why.substr(at + kFailed.size());
  return UpResultToStr(Result);
}

const char* WriteFailText(int32_t Bit) {
  switch (Bit) {
    case cm_SerialNumber:
      return "Writing SerialNumber failed";
    case cm_Password:
      return "Writing Password failed";
    case cm_IpAddress:
    case cm_Subnetmask:
    case cm_Gateway:
      return "Writing IP configuration failed";
    case cm_HardFeature:
      return "Writing hardware features failed";
    case cm_CANTxID:
    case cm_CANRxID:
      return "Writing CAN ID failed";
    case cm_NickName:
      return "Writing nick name failed";
    case cm_Customer:
      return "Writing Customer ID failed";
    case cm_ReservedString1:
      return "Writing ReservedString1 failed";
    case cm_ReservedInt9:
      return "Writing ReservedInt9 failed";
    case cm_PPI:
      return "Writing PPI failed";
    case cm_FPGA:
      return "Writing FPGA failed";
    case cm_i12:
      return "Writing i12 failed";
    case cm_i13:
      return "Writing i13 failed";
    case cm_i14:
      return "Writing i14 failed";
    case cm_i15:
      return "Writing i15 failed";
    default:
      return "Writing failed";
  }
}

}  // namespace

TUp_Result TQZ_Uploader::WriteDevice(TQZ_BaseDevice* Device, const std::string& Cmd) {
  if (CancelRequested(FDevices.ProcessorOf(Device))) {
    FDevices.SetLastResult(CanceledByUser(FName + ".WriteDevice"));
    return up_Canceled;
  }
  if (Device == nullptr) {
    LogError(LogId, FName + ".WriteDevice: no device");
    FDevices.SetLastResult(up_DeviceMissing);
    return up_DeviceMissing;
  }
  TQZ_ReportDevice* reports = GetReportDevice(FDevices.ProcessorOf(Device), false);
  QZ_Result r;
  if (reports != nullptr && reports->FDevice == Device) {
    std::string cmd = Cmd;
    r = reports->SendCommand(cmd);
    // A failed write leaves its error text in cmd, taken off the device;
    // the callers' messages read it from the device.
    if (r != QZ_No_Err) Device->FResult.ErrorText = cmd;
  } else {
    r = WriteStraight(*Device, Cmd);
  }
  const bool reset = Cmd == kResetCmd;
  if (r == QZ_Err_RequestTimeout) {
    if (Device->SourceType == QZ_Remote && reset) {
      // The device may have taken it: a second reset could hit the restarted device.
      Log(LogId, FName + ".WriteDevice.Timeout: DO NOT repeat reset cmd");
    } else {
      Log(LogId, FName + ".WriteDevice.Timeout: Repeat once");
      Device->ClearError();
      DoMessage("Sending command timed out, repeat it once", mk_Info);
      ProcessWindowEvents();
      Log(LogId, "{" + Device->CmdToText(Cmd) + "}");
      r = WriteStraight(*Device, Cmd);
    }
  }
  // A write that fails at once reports its own failure here: it is not left
  // for a later wait for the queue.
  if (r != QZ_No_Err) Device->FResult.TakeQueuedWriteFailure();
  const TUp_Result result = MapWriteResult(r, reset, LogId, FName);
  FDevices.SetLastResult(result);
  return result;
}

TUp_Result TQZ_Uploader::WaitCmdsSend(TQZ_BaseDevice* Device, bool* AllSent) {
  if (AllSent != nullptr) *AllSent = false;
  if (Device == nullptr) return up_DeviceMissing;
  // A queued command counts as sent once its write has succeeded: the queue
  // counts the one being written, and a failed write is recorded.
  int32_t left = Device->GetPendingCmdsCount();
  if (left <= 0) {
    if (Device->FResult.QueuedWriteFailure.Get().empty()) {
      Log(LogId, "WaitCmdsSend: no commands");
      if (AllSent != nullptr) *AllSent = true;
      return up_NoError;
    }
    return QueuedWriteFailed(Device, left);
  }
  const uint64_t limit =
      std::max<uint64_t>(kWaitCmdsPerCommandMs * static_cast<uint64_t>(left), kWaitCmdsMinMs);
  const uint64_t start = GetTicks();
  const TUp_ProcessorType upp = FDevices.ProcessorOf(Device);
  while (left > 0 && TicksSince(start) < limit && !CancelRequested(upp) &&
         Device->FResult.QueuedWriteFailure.Get().empty() && !DeviceGone(Device, true)) {
    SleepMs(1);
    left = Device->GetPendingCmdsCount();
  }
  Log(LogId, "WaitCmdsSend: max timeout=" + std::to_string(limit) +
                 "ms, elapsed=" + std::to_string(TicksSince(start)));
  // What a gone device still has queued will never be written.
  const bool gone = left > 0 && DeviceGone(Device, true);
  if (gone) Device->FResult.SetQueuedWriteFailed(Device->FResult.ErrorText.Get());
  if (!Device->FResult.QueuedWriteFailure.Get().empty())
    return QueuedWriteFailed(Device, left, gone);
  if (left > 0) {
    TUp_Result result;
    const QZ_Result error = Device->FResult.LastResult.load();
    if (error != QZ_No_Err) {
      LogError(LogId, "WaitCmdsSend failed Device error=" + ResultToStr(error) +
                          " commands left=" + std::to_string(left));
      result = up_WriteError;
    } else if (CancelRequested(upp)) {
      result = CanceledByUser(FName + ".WaitCmdsSend");
    } else {
      LogError(LogId, "WaitCmdsSend: Timeout commands left=" + std::to_string(left));
      result = up_Timeout;
    }
    // No late command may reach the device after the failure was reported;
    // the one being written is not taken back, and whether it went out is
    // known only once its write has ended.
    Log(LogId, "WaitCmdsSend: delete commands " + std::to_string(left));
    const bool ended = Device->EndCommands();
    if (!Device->FResult.QueuedWriteFailure.Get().empty()) {
      const TUp_Result failed = QueuedWriteFailed(Device, left);
      if (result != up_Canceled) return failed;
      FDevices.SetLastResult(result);
      return result;
    }
    if (ended) Log(LogId, "WaitCmdsSend: every command was written");
    if (AllSent != nullptr) *AllSent = ended;
    return result;
  }
  const int32_t delay = Device->GetDelayNextCmdMs();
  if (delay >= 2) {
    Log(LogId, "WaitCmdsSend: command delay=" + std::to_string(delay));
    SleepMs(static_cast<uint64_t>(delay));
  }
  if (AllSent != nullptr) *AllSent = true;
  return up_NoError;
}

TUp_Result TQZ_Uploader::QueuedWriteFailed(TQZ_BaseDevice* Device, int32_t Left, bool Gone) {
  const std::string why = Device->FResult.TakeQueuedWriteFailure();
  LogError(LogId, "WaitCmdsSend failed: " + why + ", commands left=" + std::to_string(Left));
  // Nothing queued after the refused command may reach the device.
  Device->DeleteCommands();
  // The transport ended its session on the failed write, or the device is
  // gone; the device is closed, so that what follows (the reset) opens it
  // anew.
  const TUp_ProcessorType upp = FDevices.ProcessorOf(Device);
  if (Device->IsConnected() || Gone) {
    Log(LogId, FName + ".WaitCmdsSend " + ProcessorTypeToStr(upp) + " -> close device");
    CloseDevice(upp, false);
  }
  Device->FResult.ErrorText = why;
  const TUp_Result result = Gone ? up_NoConnection : up_WriteError;
  FDevices.SetLastResult(result);
  return result;
}

bool TQZ_Uploader::TakeRefusedWrite(TQZ_BaseDevice& Device, const std::string& Where,
                                    std::string& Why) {
  const std::string failure = Device.FResult.TakeQueuedWriteFailure();
  if (failure.empty()) return false;
  LogError(LogId, Where + ": command not written: " + failure);
  Device.FResult.ErrorText = failure;
  Why = WriteFailureReason(Device, up_WriteError);
  return true;
}

TUp_Result TQZ_Uploader::SendQueuedCommands(TUp_ProcessorType upp, const std::string& Cmd) {
  TQZ_ReportDevice* reports = GetReportDevice(upp, false);
  if (reports == nullptr || reports->QueuedCommandCount() == 0) return up_NoError;
  Log(LogId, FName + ".SendQueuedCommands " + ProcessorTypeToStr(upp) +
                 " commands=" + std::to_string(reports->QueuedCommandCount()));
  const uint64_t start = GetTicks();
  // A reader call reads first and hands out a queued command only on the
  // call after it; that read may take the device's whole read time-out when
  // the device is silent. Two calls are always made, so that a command
  // held back by a short command delay is not dropped unsent.
  for (int calls = 0; reports->QueuedCommandCount() > 0; ++calls) {
    if (calls >= 2 && TicksSince(start) > kQueuedCommandsMs) {
      LogError(LogId, FName + ".SendQueuedCommands: Timeout commands left=" +
                          std::to_string(reports->QueuedCommandCount()));
      reports->DeleteCommands();
      return up_Timeout;
    }
    // The report reader sends the next queued command once its delay is over.
    const size_t queued = reports->QueuedCommandCount();
    std::string report;
    const QZ_Result r = reports->FGetReport(report);
    if (r != QZ_No_Err && reports->QueuedCommandCount() < queued) {
      // The call wrote a queued command and the write failed; its error
      // text came back in place of a report.
      LogError(LogId, FName + ".SendQueuedCommands: queued command failed(" + ResultToStr(r) + ")");
      if (TQZ_BaseDevice* device = GetDevice(upp)) {
        device->FResult.ErrorText = report;
        device->FResult.TakeQueuedWriteFailure();  // reported here
      }
      reports->DeleteCommands();
      // The result is this call's own: in a run on both processors the other
      // worker may write the shared field meanwhile.
      const TUp_Result result = MapWriteResult(r, Cmd == kResetCmd, LogId, FName);
      FDevices.SetLastResult(result);
      return result;
    }
  }
  return up_NoError;
}

TUp_Result TQZ_Uploader::ReadStatus(TQZ_BaseDevice* Device, bool Partner, const std::string& Arg,
                                    uint8_t Len, std::string& Answer) {
  // Every result here is this read's own: the uploader's shared result may
  // be written meanwhile by the other processor's worker.
  Answer.clear();
  if (Device == nullptr) return up_DeviceMissing;
  const TUp_ProcessorType upp = FDevices.ProcessorOf(Device);
  const bool was_open = Device->FSession.PortIsOpened;
  const int32_t pending = Device->GetPendingCmdsCount();
  const std::string cmd = std::string("\x85") + (Partner ? 'H' : 'B') + Arg;
  BeginToolsRequests(*Device, ".ReadStatus");
  const TUp_Result written = WriteDevice(Device, cmd);
  if (written != up_NoError) return written;
  // Each pass may end the read: a cancel, or a device that is gone, from
  // which no answer can come; up_NoError while it goes on. No report reader
  // runs meanwhile, so the pass lets the transport take in a thread that
  // ended (the USB thread ends when its device leaves the bus), as a reader
  // does.
  auto stopped = [&]() -> TUp_Result {
    if (CancelRequested(upp)) return CanceledByUser(FName + ".ReadStatus");
    Device->CheckThreadEnd();
    if (DeviceGone(Device, was_open)) return EndOnGoneDevice(upp, "ReadStatus");
    if (std::string why; TakeRefusedWrite(*Device, FName + ".ReadStatus", why))
      return up_WriteError;
    return up_NoError;
  };
  // The USB thread takes the request from its queue; a thread that never
  // does must not hold the caller for ever.
  const uint64_t queued = GetTicks();
  while (Device->GetPendingCmdsCount() > pending) {
    if (const TUp_Result r = stopped(); r != up_NoError) return r;
    if (TicksSince(queued) >= kReadStatusPendingMaxMs) {
      LogError(LogId, FName + ".ReadStatus: request not sent within " +
                          std::to_string(kReadStatusPendingMaxMs) + " ms");
      return up_Timeout;
    }
    SleepMs(kReadStatusPauseMs);
  }
  // The answer may reach the tools buffer in pieces: it is gathered until it
  // is whole or the time is up, and read once more after the last pause.
  const uint64_t start = GetTicks();
  while (true) {
    if (const TUp_Result r = stopped(); r != up_NoError) {
      Answer.clear();
      return r;
    }
    // The tools read is all or nothing: what is held of data that names no
    // item is taken as it is, else a short answer would stay behind and mix
    // into the next one's.
    const uint32_t held = std::min<uint32_t>(Len - static_cast<uint32_t>(Answer.size()),
                                             Device->ToolsAnswers.DataCount());
    if (held > 0) {
      std::string piece;
      Device->ToolsReadData(piece, static_cast<uint8_t>(held));
      Answer += piece;
    }
    if (Answer.size() >= Len || TicksSince(start) >= kReadStatusAnswerMs) break;
    SleepMs(kReadStatusPauseMs);
  }
  if (!Answer.empty()) Log(LogId, FName + ".ReadStatus " + StringToHex(Answer));
  return Answer.size() == Len ? up_NoError : up_ReadError;
}

TUp_Result TQZ_Uploader::NVSClear(TQZ_BaseDevice* Device) {
  Log(LogId, FName + ".NVSClear");
  if (Device == nullptr || WriteStraight(*Device, kNvsClearCmd) != QZ_No_Err) {
    LogError(LogId, FName + ".NVSWClear write cmd failed");
    return up_WriteError;
  }
  return up_NoError;
}

TUp_Result TQZ_Uploader::NVSWriteInteger(TQZ_BaseDevice* Device, uint8_t Nr, int32_t Value) {
  const std::string data = NVSItemLogText(Nr, Value);
  Log(LogId, FName + ".NVSWriteInteger nr=" + std::to_string(Nr) + " data=" + data);
  if (CancelRequested(FDevices.ProcessorOf(Device)))
    return CanceledByUser(FName + ".NVSWriteInteger");
  std::string cmd("\x85%i", 3);
  cmd += static_cast<char>(Nr);
  const uint32_t v = static_cast<uint32_t>(Value);
  for (int shift = 0; shift < 32; shift += 8) cmd += static_cast<char>((v >> shift) & 0xFF);
  const bool failed = Device == nullptr || WriteStraight(*Device, cmd) != QZ_No_Err;
  explicit_bzero(cmd.data(), cmd.size());
  if (failed) {
    LogError(LogId, FName + ".NVSWriteInteger write cmd failed");
    return up_WriteError;
  }
  return up_NoError;
}

TUp_Result TQZ_Uploader::NVSWriteString(TQZ_BaseDevice* Device, uint8_t Nr,
                                        const std::string& Text) {
  Log(LogId, FName + ".NVSWriteString nr=" + std::to_string(Nr) + " data=" + Text);
  if (CancelRequested(FDevices.ProcessorOf(Device)))
    return CanceledByUser(FName + ".NVSWriteString");
  std::string cmd("\x85%s", 3);
  cmd += static_cast<char>(Nr);
  cmd += Text;
  if (Text.size() < kNvsStringLength) cmd.append(kNvsStringLength - Text.size(), '\0');
  if (Device == nullptr || WriteStraight(*Device, cmd) != QZ_No_Err) {
    LogError(LogId, FName + ".NVSWriteString write cmd failed");
    return up_WriteError;
  }
  return up_NoError;
}

TUp_Result TQZ_Uploader::WriteFlashESP(TUp_ProcessorType upp, const TQZ_FlashVariables& Config,
                                       int32_t* Written) {
  Log(LogId, FName + ".WriteFlashESP " + ProcessorTypeToStr(upp));
  int32_t sent = 0;  // the items whose command the device took
  // The write may change what the partner name was derived from.
  FDeviceInfo[upp].PartnerName.clear();
  TQZ_BaseDevice* device = GetDevice(upp);
  const int row = ProgressRow(upp, st_WriteConfig);
  const bool extended = GetDeviceVersionNumber(FDeviceInfo[upp]) >= kFlashExtendedItemsVersion;
  int32_t max = 1;
  if (!Config.ClearAll) {
    const int32_t last = extended ? 15 : 9;
    max = Config.PasswordAccess ? last + 1 : last;
  }
  Log(LogId, Asterisks());
  StartProgressRow(row, max);
  std::string error;
  TUp_Result result = up_NoError;
  if (device == nullptr) {
    result = up_DeviceMissing;
    error = UpResultToStr(up_DeviceMissing);
  } else if (Config.ClearAll) {
    result = NVSClear(device);
    AdvanceProgressRow(row, 1);
    if (result != up_NoError) {
      error = "Clear all failed";
    } else {
      sent = kClearWritten;
      SleepMs(kClearAllPauseMs);  // the device rebuilds its store
    }
  } else {
    for (const TFlashWriteItem& item : kFlashWriteOrder) {
      if (item.NeedsExtendedItems && !extended) break;
      const bool send = (Config.ChangeMask & item.Bit) != 0 &&
                        (!item.NeedsPasswordAccess || Config.PasswordAccess);
      if (send) {
        result = item.Kind == TFlashItemKind::Integer
                     ? NVSWriteInteger(device, item.Item,
                                       static_cast<int32_t>(FlashIntegerItem(Config, item.Item)))
                     : NVSWriteString(device, item.Item, FlashStringItem(Config, item.Item));
        // A queued command counts as written only once it has gone out:
        // each item is awaited, so that a refusal is its own item's failure.
        // A wait that a cancel ends still counts the item whose write was
        // under way once that write went out.
        const bool queued = result == up_NoError && upp == upp_USB;
        bool written = result == up_NoError;
        if (queued) result = WaitCmdsSend(device, &written);
        if (written) sent |= item.Bit;
        if (result != up_NoError) {
          error = WriteFailText(item.Bit);
          if (queued && result != up_Canceled) error += ": " + WriteFailureReason(*device, result);
          break;
        }
      }
      AdvanceProgressRow(row, 1);
    }
  }
  if (error.empty()) {
    Log(LogId, FName + ".WriteFlashESP wait commands send");
    result = WaitCmdsSend(device);
  }
  Log(LogId, Asterisks());
  // The row has its state before the error box waits for the user.
  if (result == up_NoError)
    FinishProgressRow(row);
  else
    FailProgressRow(row);
  if (!error.empty()) {
    if (result != up_Canceled) DoMessage(error, mk_Error);
  } else if (result == up_WriteError || result == up_NoConnection) {
    DoMessage("Writing failed: " + WriteFailureReason(*device, result), mk_Error);
  } else if (result != up_NoError && result != up_Canceled) {
    DoMessage("Writing failed: Timeout", mk_Error);
  }
  if (Written != nullptr) *Written = sent;
  return result;
}
