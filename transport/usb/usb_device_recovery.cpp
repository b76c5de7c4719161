// The end of a USB device's worker thread and the recovery after the data
// stream broke off: a terminated thread is freed by its owner (or forgotten by
// a further user), its cause becomes the device's result, and the device is
// reopened and its stream resumed from the repeat address where it can be.
#include <chrono>
#include <optional>
#include <utility>

#include "clock.h"
#include "helpers.h"
#include "logger.h"
#include "usb_enum.h"
#include "usb_thread.h"
#include "usb_thread_list.h"

namespace {

// An owner whose reopen failed while a device is attached retries this often
// before it reports the device as not connected.
constexpr int32_t kReopenRetries = 3;

// The milliseconds come back as a double so that they compare directly with LastInterruptTime,
// where 0 stands for no interruption yet.
double WallMs(WallTime t) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

// A source type that is neither HID nor CDC yields false, the same answer as a CDC thread that
// still runs normally.
bool TQZ_UsbDevice::CheckThreadEnd() {
  if (SourceType == QZ_HID) return HIDCheckThreadEnd();
  return SourceType == QZ_CDC ? CDCCheckThreadEnd() : false;
}

// While no recovery is running, a context tool, a sent reset command, an HRB device or a nonzero
// RecoverMode is each enough to permit one. With none of the four the answer is true, and the
// thread's end becomes a final error.
bool TQZ_UsbDevice::NoRecover() const {
  // An end that comes while the recovery runs (its reopen's first write
  // failed) has no recovery of its own: the running one gives up.
  if (RecoverIsRunning) return true;
  return !(Identity().ContextTool || Session()->ResetCmdSent || FReported.IsHRB) &&
         Identity().RecoverMode == 0;
}

// Decides whether CDCCheckThreadEnd still sends a command to the device before it lets the ended
// thread go. A cut write on an open device gives true; the same cut while closing gives true only
// if no stop was sent yet. Silence or data loss counts when the device is not closing and no
// recovery will follow, since a recovery sends its own command after the reopen.
bool TQZ_UsbDevice::LogOffDue(const TUsbThreadEnd& End) const {
  using C = TUsbEndCause;
  if (End.Gone || (Session()->TooManyUsers && GivenSlot() == 0)) return false;
  if (IsClosing && (End.Cause == C::closed || End.Cause == C::silence)) return false;
  const bool timed_out = End.Cause == C::writeCut || End.Cause == C::loginWait;
  const bool refused = End.Cause == C::writeRefused && (IsClosing || NoRecover());
  if (timed_out || refused) return !IsClosing || !Session()->StopSent;
  const bool stream_ended = End.Cause == C::silence || End.Cause == C::dataLoss;
  return stream_ended && !IsClosing && NoRecover();
}

// Returns true when there is no thread, when it has ended, or when a reconnect took too long;
// false while it runs. The call does more than check: it may send a log-off, release the thread,
// set the device's result and run a whole recovery before it returns.
bool TQZ_UsbDevice::CDCCheckThreadEnd() {
  bool result = false;
  TQZ_UsbThread* t = UsbThread;
  if (!t) {
    result = true;
    Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: Thread=nil");
    // The owner freed the ended thread and handed this user its end: told
    // as if this user had looked first (its log-off went out then).
    if (std::optional<TUsbThreadEnd> held = TakeHeldThreadEnd()) {
      ReportThreadEnd(*held);
    } else if (Session()->RecoverNeeded) {
      // This is where a reopen that failed earlier is tried again: RecoverFromUSBError left
      // RecoverNeeded set, and with no thread present the next check comes through here.
      RecoverFromUSBError();
    }
  } else if (t->Terminated()) {
    Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: Thread terminated");
    // The end is copied because ReleaseThread below may free the thread, while the report still
    // needs the cause and text.
    const TUsbThreadEnd end = t->End();
    // The owner may have taken this user's end already: it is held then.
    const bool mine = t->TakeEnd(this);
    // The log-off is tied to taking the end, so a user whose end was already taken for it does not
    // send a second one.
    if (mine && LogOffDue(end)) {
      t->ClearCutFrame();
      if (!IsClosing && Session()->IsReconnected && FReported.PeerType == peerESP) {
        LogError(LogId,
                 "TQZ_UsbDevice.CDCCheckThreadEnd: after timeout ESP reconnect failed -> reset "
                 "device");
        if (FSession.WriteHandler) FSession.WriteHandler(Bytes2(0x85, 0x50));
        t->SetDeviceResetted();
      } else {
        Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: after timeout -> send stop cmd");
        t->DropCommands(this, "the USB thread ended on a timeout");
        // A failed stop command is just logged; the thread is still released and its end reported
        // below.
        if (!SendStopCmd()) {
          LogError(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: SendStopCmd failed " +
                              FResult.ErrorText.Get());
        }
      }
    }
    Log(LogId, t->Owner() == this ? "TQZ_UsbDevice.CDCCheckThreadEnd Free CDC Thread"
                                  : "TQZ_UsbDevice.CDCCheckThreadEnd: SLAVE no close");
    // From here on t must not be used, which is why the ownership is logged first. The release
    // also has to precede ReportThreadEnd, as that may reopen the device and needs the ended
    // thread out of the way.
    ReleaseThread(0);
    result = true;
    if (mine) {
      ReportThreadEnd(end);
    } else if (std::optional<TUsbThreadEnd> held = TakeHeldThreadEnd()) {
      ReportThreadEnd(*held);
    }
  } else {
    // The thread runs, but a resumed stream has a time limit. The limit is measured from this
    // session's own ReconnectStart, so a user whose start is 0 does not time out, even when the
    // owner is the one reconnecting.
    if (Session()->IsReconnected || t->OwnerIsReconnected()) {
      Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd isReconnected " + FResult.ErrorText.Get());
      ReconnectTimeoutMs = kReconnectTimeoutMs;
      const uint64_t start = Session()->ReconnectStart;
      if (start != 0 && TicksSince(start) > static_cast<uint64_t>(kReconnectTimeoutMs)) {
        LogError(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd isReconnected timed out (" +
                            std::to_string(kReconnectTimeoutMs) + ") -> recover");
        result = true;
        RecoverFromUSBError();
      }
    }
  }
  // Handled last, so an overflow replaces any result set above. Clearing the flag reports it once,
  // and the return value is not affected.
  if (Session()->BufferOverflow) {
    Session()->BufferOverflow = false;
    FResult.LastResult = QZ_Err_ReceiveBufferOverflow;
    FResult.ErrorText.Set("UsbDevice: Receive buffer overflow, buffer cleared");
    LogError(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd " + FResult.ErrorText.Get());
  }
  return result;
}

// Hands out the held end and leaves the slot empty in one update, so that the same end is not
// reported twice.
std::optional<TUsbThreadEnd> TQZ_UsbDevice::TakeHeldThreadEnd() {
  return Session()->HeldThreadEnd.Update(
      [](std::optional<TUsbThreadEnd>& v) { return std::exchange(v, std::nullopt); });
}

// Works in two steps: the first chain settles closing and failed writes, the second picks between
// a final error and a recovery. A result of QZ_WriteError keeps the second chain from recovering,
// even if it was already there before this call.
void TQZ_UsbDevice::ReportThreadEnd(const TUsbThreadEnd& End) {
  using C = TUsbEndCause;
  // Each end is reported by its own cause: a device that fell silent is no
  // failed write, and a write it refused or cut short is no silence.
  const bool timed_out = End.Cause == C::writeCut || End.Cause == C::loginWait;
  const bool refused = End.Cause == C::writeRefused;
  const bool silence = End.Cause == C::silence;
  const bool lost = End.Cause == C::dataLoss;
  // Stays false for a clean close and for a timed-out write, so that the final-error branches
  // below cannot overwrite what was decided for them.
  bool no_recover = false;
  if (IsClosing && (End.Cause == C::closed || silence)) {
    // The end this close asked for (commands it left carry their own
    // failure): no error is left behind.
    Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: ended on close");
  } else if (timed_out && !End.Gone) {
    FResult.LastResult = QZ_WriteError;
    FResult.ErrorText.Set("Writing to USB device failed: timeout");
  } else {
    no_recover = NoRecover();
    // A refused write that no recovery follows is the failed write it was.
    if (refused && !End.Gone && (IsClosing || no_recover)) {
      FResult.LastResult = QZ_WriteError;
      FResult.ErrorText.Set("Writing to USB device failed: " + End.Text);
      // Reset so that the hardware-fault branch below does not replace the write error just set.
      no_recover = false;
    }
  }
  // Too many users comes before every other outcome: no recovery is started, and a result set
  // above is kept.
  if (Session()->TooManyUsers) {
    Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: UsbDevice reports too many users -> no recover");
  } else if (no_recover && End.Gone) {
    // Not silent but unplugged: no hardware fault.
    SetDeviceNotConnected();
    LogError(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: device gone -> no recover");
  } else if (no_recover && lost) {
    // The device did send: what it sent was malformed.
    FResult.LastResult = QZ_Err_BadFormat;
    FResult.ErrorText.Set(End.Text);
    LogError(LogId,
             "TQZ_UsbDevice.CDCCheckThreadEnd: " + FResult.ErrorText.Get() + " -> no recover");
  } else if (no_recover) {
    FResult.LastResult = QZ_HardwareFault;
    FResult.ErrorText.Set(
        "UsbDevice does not send measurement data: Please check measurement hardware!");
    LogError(LogId,
             "TQZ_UsbDevice.CDCCheckThreadEnd: " + FResult.ErrorText.Get() + " -> no recover");
  } else if (FResult.LastResult != QZ_WriteError && !IsClosing) {
    // Counts interruptions without data in between. If the last one was at 5000 and the buffer was
    // written at 5200, the count restarts at 0, the message is set and the count becomes 1. If the
    // last write was at 4900, a count of 1 stays, the earlier result is left alone and the count
    // becomes 2.
    const double last = Session()->LastInterruptTime;
    if (last != 0 && WallMs(ReceiveBuffer->GetLastWriteTime()) > last)
      Session()->InterruptCount = 0;
    if (Session()->InterruptCount == 0) {
      if (Session()->ResetCmdSent) {
        FResult.LastResult = QZ_Err_DeviceResetted;
        FResult.ErrorText.Set("Device resetted!");
      } else {
        FResult.LastResult = QZ_Err_DataTransferInterrupted;
        FResult.ErrorText.Set("UsbDevice: Data transfer interrupted. Please wait...");
      }
    }
    // Stamped before the recovery, so that data from the resumed stream is newer than this time
    // and restarts the count.
    Session()->LastInterruptTime = WallMs(Clock().Now());
    Session()->InterruptCount = Session()->InterruptCount + 1;
    LogError(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: " + FResult.ErrorText.Get() + " (" +
                        std::to_string(Session()->InterruptCount.load()) +
                        ") ErrorCode=" + ResultToStr(FResult.LastResult));
    FSession.PortIsOpened = false;
    RecoverFromUSBError();
  }
}

// Closes or detaches, waits, reopens, then sends one command that resumes or restarts the stream.
// A failed reopen leaves RecoverNeeded set for a later check, or ends in a not-connected result.
// The guard matters because a failing first write during the reopen can lead back here.
void TQZ_UsbDevice::RecoverFromUSBError() {
  if (RecoverIsRunning) {
    LogError(LogId, "TQZ_UsbDevice.RecoverFromUSBError cancel: RecoverIsRunning");
    return;
  }
  Log(LogId, "##### TQZ_UsbDevice.RecoverFromUSBError     ###############");
  RecoverIsRunning = true;
  Session()->RecoverNeeded = false;
  try {
    bool go_on = true;
    if (Session()->IsReconnected) {
      Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError reconnect failed -> StopCmd");
      if (!SendStopCmd()) {
        LogError(LogId, "TQZ_UsbDevice.RecoverFromUSBError reconnect failed, StopCmd failed");
      }
      if (UsbThread) {
        Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError reconnect failed -> RemoveDevice");
        // A thread left without users is ended here, its device released and
        // closed: the reopen below must not find it dying, nor open a second
        // handle beside it (the device refuses one while the first holds it).
        DetachThread();
      }
    } else if (!Session()->IsSlave) {
      if (!Session()->ClosedForRecover) Log(LogId, "### Close Device ");
      if (TQZ_UsbThread* t = UsbThread) t->ResetUSB();
      go_on = SourceType == QZ_HID ? HIDClose() : CDCClose(false);
      Session()->ClosedForRecover = true;
    }
    if (go_on) {
      WaitSleep(100);
      // Kept now because the reopen may overwrite the result; both are put back after the command
      // is written.
      const bool was_interrupted = FResult.LastResult == QZ_Err_DataTransferInterrupted;
      const std::string text = FResult.ErrorText.Get();
      bool ok;
      if (Session()->IsSlave) {
        Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError SLAVE -> CheckThread");
        // A slave opens only after CheckThread succeeds for it; otherwise the open is skipped and
        // counts as failed.
        ok = TQZ_UsbThreadList::CheckThread(this) && CDCOpen(false);
      } else if (SourceType == QZ_HID) {
        ok = HIDOpen();
      } else {
        ok = CDCOpen(false);
      }
      if (ok) {
        Session()->ClosedForRecover = false;
        Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: reopened USB:" +
                       Identity().DevicePath.Get() + " #####################");
        FSession.PortIsOpened = true;
        Log(LogId, "### Open Device ");
        Session()->ReopenFailures = 0;
        // The order of the cases is the priority: a failed reconnect or a reset restarts the
        // stream, a known repeat address resumes it, and the rest start it by mode, tool or user.
        // An empty command means nothing needs to be written.
        std::string cmd;
        const uint32_t address = Session()->RepeatAddress;
        const std::string at = IntToBinStr(static_cast<int32_t>(address));
        const bool esp = FReported.PeerType == peerESP;
        const uint8_t cf = FSession.CFUserID;
        bool clear_address = false;
        if (Session()->IsReconnected) {
          FResult.ReportDataLoss("Data lost! Data transfer restarted");
          LogError(LogId,
                   "TQZ_UsbDevice.RecoverFromUSBError after reconnect: " + FResult.ErrorText.Get());
          // The stream starts afresh, so buffered data from before the break would not join up
          // with what follows.
          ReceiveBuffer->Clear();
          cmd = Bytes2(0xBE, static_cast<uint8_t>(cf - 1));
          clear_address = true;
        } else if (Session()->ResetCmdSent) {
          cmd = Bytes2(0xBE, static_cast<uint8_t>(cf - 1));
        } else if (address != 0 && esp && Session()->IsSlave) {
          Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError ESP-RecoverSlave: no cmd");
        } else if (address != 0 && esp) {
          cmd = Bytes2(0x04, 0x73) + at;
        } else if (address != 0 && FReported.FirmwareVersionNumber < 64) {
          cmd = Bytes2(0x85, 0x73) + at;
        } else if (address != 0) {
          // Users 1 to 4 have codes of their own: cf = 2 gives 0x73 + 2 = 0x75. Any other value
          // gets 0x74, the code of user 1.
          const uint8_t k = cf >= 1 && cf <= 4 ? static_cast<uint8_t>(0x73 + cf) : 0x74;
          cmd = Bytes2(0x85, k) + at;
        } else if (Identity().RecoverMode > 0 && !esp) {
          // Only the low byte of RecoverMode is sent, so mode 1 gives 0x85 0x72 0x01.
          cmd =
              Bytes2(0x85, 0x72) + std::string(1, static_cast<char>(Identity().RecoverMode & 0xFF));
        } else if (Identity().ContextTool) {
          cmd = Bytes2(0x85, 0x10);
        } else if (cf >= 1 && cf <= 4) {
          // The user number is sent counted from zero: cf = 3 gives 0xBE 0x02.
          cmd = Bytes2(0xBE, static_cast<uint8_t>(cf - 1));
        } else if (Identity().UserID == 255) {
          cmd = std::string(1, '\xBE');
        } else {
          cmd = Bytes2(0xBE, static_cast<uint8_t>(Identity().UserID - 1));
        }
        // If the write fails, the steps below are skipped: no reconnect time starts, and
        // ResetCmdSent stays set.
        const bool written = cmd.empty() || DeviceWrite(cmd);
        if (clear_address) Session()->RepeatAddress = 0;
        if (written) {
          // The reader should still learn of the interruption after a successful reopen, unless a
          // data loss was flagged; then that flag is cleared instead.
          if (was_interrupted) {
            if (Session()->DataLoss) {
              Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: DataLoss -> isInterrupted ignorieren");
              SetDataLoss(false);
            } else {
              Log(LogId,
                  "TQZ_UsbDevice.RecoverFromUSBError: QZ_Err_DataTransferInterrupted reassigned");
              FResult.LastResult = QZ_Err_DataTransferInterrupted;
              FResult.ErrorText.Set(text);
            }
          }
          // After a reset the old repeat address no longer applies. This path does not set
          // IsReconnected, so no reconnect limit runs.
          if (Session()->ResetCmdSent) {
            Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError re-Open ok after reset -> clear flag");
            Session()->ResetCmdSent = false;
            Session()->RepeatAddress = 0;
          } else {
            // Without a repeat address nothing is resumed and the old data goes; with one, the
            // buffer is kept because the stream continues from that address.
            if (Session()->RepeatAddress == 0) {
              Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: clear receive buffer");
              ReceiveBuffer->Clear();
            }
            TQZ_UsbThread* t = UsbThread;
            // For an ESP only the thread's owner enters the reconnect state. ReconnectStart begins
            // the time limit that CDCCheckThreadEnd watches.
            if (!esp || (t && t->Owner() == this)) {
              Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: is reconnected");
              Session()->IsReconnected = true;
              Session()->ReconnectStart = GetTicks();
            } else {
              Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: ignore reconnect, no Owner");
            }
          }
          if (Session()->DeviceResetted) {
            FResult.ReportDataLoss("Data lost! Data transfer restarted");
            LogError(LogId, "TQZ_UsbDevice.RecoverFromUSBError after device resetted: " +
                                FResult.ErrorText.Get());
            Session()->DeviceResetted = false;
          }
        }
      } else {
        if (!Session()->IsSlave) {
          LogError(LogId, "TQZ_UsbDevice.RecoverFromUSBError: failed to reopen USB:" +
                              Identity().DevicePath.Get() + ", SystemLastError=" +
                              std::to_string(FResult.SystemLastError.load()));
        }
        const int32_t e = FResult.SystemLastError;
        // The error codes are looked at first; the device list is enumerated only when they do not
        // already say the device is gone.
        const bool gone_code = e == 2 || e == 433 || OpenFoundDeviceGone();
        if (!gone_code && IsDevicePresent()) {
          if (Session()->IsSlave) {
            Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError SLAVE: RecoverNeeded = True");
            Session()->RecoverNeeded = true;
          } else if (++Session()->ReopenFailures <= kReopenRetries) {
            // The device is there but would not open: try again at the next read.
            Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: reopen failed (" +
                           std::to_string(Session()->ReopenFailures) + ") -> RecoverNeeded = True");
            Session()->RecoverNeeded = true;
          } else {
            Session()->ReopenFailures = 0;
            SetDeviceNotConnected();
          }
        } else {
          // A device that was told to reset may be absent for a while, so that is reported as a
          // reset. Either way RecoverNeeded is set without a count, so the tries go on until the
          // device returns.
          if (Session()->ResetCmdSent) {
            FResult.LastResult = QZ_Err_DeviceResetted;
            FResult.ErrorText.Set("Device resetted!");
          } else {
            SetDeviceNotConnected();
          }
          WaitSleep(100);
          Session()->RecoverNeeded = true;
          Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: RecoverNeeded = True, ErrorCode=" +
                         ResultToStr(FResult.LastResult));
        }
      }
    }
  } catch (...) {
    // The flag must fall on an exception too, or later recoveries would be cancelled and NoRecover
    // would keep answering true.
    RecoverIsRunning = false;
    Log(LogId, "##### TQZ_UsbDevice.RecoverFromUSBError END ###############");
    throw;
  }
  RecoverIsRunning = false;
  Log(LogId, "##### TQZ_UsbDevice.RecoverFromUSBError END ###############");
}

// Judges by the libusb code kept from the open, which tells a missing device from one that is
// there but refuses.
bool TQZ_UsbDevice::OpenFoundDeviceGone() const {
  const int32_t code = OpenLibUsbError;
  return code == LIBUSB_ERROR_NO_DEVICE || code == LIBUSB_ERROR_NOT_FOUND;
}

void TQZ_UsbDevice::SetDeviceNotConnected() {
  SetSystemError(kErrorDeviceGone, GetDisplayName());
  FResult.LastResult = QZ_DeviceNotConnected;
  // Repeated tries with the device away come through here again, so the error is logged once while
  // the result is set each time.
  if (!Session()->NotConnectedLogged) LogError(LogId, "### " + FResult.ErrorText.Get() + " ###");
  Session()->NotConnectedLogged = true;
}

// Looks for this device in a fresh enumeration. Another source type, a missing list or an
// exception all count as absent, which sends the recovery down its device-gone path.
bool TQZ_UsbDevice::IsDevicePresent() {
  if (SourceType != QZ_CDC && SourceType != QZ_HID) return false;
  std::string error;
  try {
    const auto list =
        SourceType == QZ_CDC ? QZ_EnumCDCDevices(LogId, error) : QZ_EnumHIDDevices(LogId, error);
    // IndexOf compares with IsSameDevice, not by pointer, as the enumeration builds new device
    // objects.
    return list && list->IndexOf(this) >= 0;
  } catch (const std::exception& e) {
    LogException(LogId, "TQZ_UsbDevice.IsDevicePresent", e);
    return false;
  }
}
