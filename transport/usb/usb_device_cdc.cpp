// The connection of a USB device: opening and closing (a CDC device through
// the worker thread of its physical device, a HID device through the HID path
// of usb_device_hid.cpp), the stop command that ends a user's stream, and a
// user leaving its thread for good. The command and read paths are in
// usb_device_cdc_io.cpp, the thread's end and the recovery in
// usb_device_recovery.cpp.
#include "helpers.h"
#include "libusb_context.h"
#include "logger.h"
#include "usb_thread.h"
#include "usb_thread_list.h"

namespace {

constexpr uint32_t kWaitStepMs = 100;
// Bounded passes of SendStopCmd's wait for this user's pending commands.
constexpr int kStopWaitPasses = 200;
// How long a thread that is ended at once still gets for its queued commands.
constexpr uint32_t kFlushMs = 1000;
constexpr int32_t kSystemErrorException = 574;

std::string InUseText(const TQZ_UsbDevice& d) {
  return "Error open Q+Z device \"" + d.GetDisplayName() + "\": USB device is already in use";
}

std::string NoPermissionText(const TQZ_UsbDevice& d) {
  return "Error open Q+Z device \"" + d.GetDisplayName() +
         "\": no permission to open the USB device: install the udev rule " + kUsbUdevRuleFile +
         " as the README says and plug the device in again";
}

}  // namespace

bool TQZ_UsbDevice::OpenPort(std::string& ErrText) {
  ClosePort();
  // A new stream: a loss of the old one is no longer told.
  FResult.ForgetDataLoss();
  // A session of its own: what an earlier one left does not make this open a
  // reconnect, nor its first interruption a reset.
  NewSession();
  Log(LogId,
      "TQZ_UsbDevice.OpenPort " + ToString() + (Identity().BlockingIO ? " (BlockingIO)" : ""));
  ErrText.clear();
  std::string first;
  FSession.CFUserID = 255;
  InitDeviceBufferAmount();
  SetVRXReportHeader(0xFFFF);
  FSession.LastValueCount = 0;
  SetCmdResponse(crt_none);
  if (SourceType == QZ_HID) {
    FSession.PortIsOpened = HIDOpen();
    if (FSession.PortIsOpened && Identity().ContextTool) {
      FSession.DirectCmdWrite = false;
      FSession.ReadHandler = [this](std::string& Data, uint8_t Count) {
        HIDToolsRead(Data, Count);
      };
      FSession.WriteHandler = [this](const std::string& Cmd) { return HIDWrite(Cmd); };
      first = Bytes2(0x85, 0x10);
    } else if (FSession.PortIsOpened) {
      FSession.DirectCmdWrite = true;
      HIDStartThread();
      FSession.ReadHandler = [this](std::string& Data, uint8_t Count) {
        HIDThreadRead(Data, Count);
      };
      FSession.WriteHandler = [this](const std::string& Cmd) {
        return HIDThread ? HIDThread->WriteCommand(Cmd) : false;
      };
      if (!IsBootloader()) first = std::string(1, '\x01');
    }
  } else if (SourceType != QZ_CDC) {
    FResult.LastResult = QZ_DLL_internalError;
    FResult.ErrorText.Set("TQZ_UsbDevice.OpenPort: not a USB device");
    ErrText = FResult.ErrorText.Get();
    return false;
  } else {
    FSession.PortIsOpened = CDCOpen(true);
  }
  if (FSession.PortIsOpened && SourceType == QZ_CDC) {
    FSession.ReadHandler = [this](std::string& Data, uint8_t Count) { CDCRead(Data, Count); };
    FSession.WriteHandler = [this](const std::string& Cmd) { return CDCWrite(Cmd); };
    FSession.DirectCmdWrite = true;
    if (Identity().ContextTool && FReported.PeerType == peerColdfire) {
      first = Bytes2(0x85, 0x10);
    } else if (Identity().UserID == 255) {
      first = std::string(1, '\xBE');
    } else {
      first = Bytes2(0xBE, static_cast<uint8_t>(Identity().UserID - 1));
    }
  }
  if (!FSession.PortIsOpened) {
    if (FResult.SystemLastError == kErrorDeviceGone && OpenFoundDeviceGone()) {
      SetDeviceNotConnected();
    } else if (FResult.SystemLastError == kErrorDeviceGone &&
               OpenLibUsbError == LIBUSB_ERROR_ACCESS) {
      FResult.ErrorText.Set(NoPermissionText(*this));
    } else if (FResult.SystemLastError == kErrorDeviceGone) {
      FResult.ErrorText.Set(InUseText(*this));
    }
    ErrText = FResult.ErrorText.Get();
    return false;
  }
  InitStatistics();
  if (!first.empty()) {
    // The login's answer is awaited from before the login can go out: the
    // thread may read it before this write returns.
    const bool login_wait = FReported.PeerType == peerESP && !Identity().ContextTool;
    if (login_wait) SetCmdResponse(crt_login);
    if (!DeviceWrite(first)) {
      if (login_wait) SetCmdResponse(crt_none);
      // What the open took (its thread, its user) goes with it.
      ClosePort();
      ErrText = "Can not write to device";
      return false;
    }
    if (FReported.PeerType == peerESP) {
      if (Identity().ContextTool) {
        WaitSleep(100);
        Log(LogId, "TQZ_UsbDevice.OpenPort ESP ContextTool");
        DeviceWrite(Bytes2(0x85, 0x10));
      }
      TQZ_UsbThread* t = UsbThread;
      if (!Identity().ContextTool && t && t->Owner() == this) {
        if (FReported.HardFeature32 == 0) {
          Log(LogId, "TQZ_UsbDevice.OpenPort ESP -> read HardFeature");
          WaitSleep(100);
          t->RequestHardFeature();
        } else {
          Log(LogId, "TQZ_UsbDevice.OpenPort ESP HardFeature=0x" +
                         UIntToHexDigits(FReported.HardFeature32, 8));
        }
      }
    }
  }
  if (FSession.PortIsOpened && SourceType == QZ_CDC && IsUsbClosed()) {
    // A first command failed and no recovery brought the thread back: the
    // open failed (its user logged off as the thread ended).
    ClosePort();
    ErrText = "Can not write to device";
    return false;
  }
  if (FSession.PortIsOpened) {
    Log(LogId, "### Device opened " + ToString() + " ###");
    if (Identity().ContextTool) {
      Log(LogId, "TQZ_UsbDevice.OpenPort ContextTool without login");
      SetLoginState(registered);
    }
  }
  return FSession.PortIsOpened;
}

bool TQZ_UsbDevice::ClosePort() {
  bool result = true;
  bool send_stop = true;
  if (!FSession.PortIsOpened) {
    if (!Session()->RecoverNeeded && !LogOffOwed()) return true;
    send_stop = false;
  }
  Log(LogId, "### Close Device " + ToString() + " ###");
  IsClosing = true;
  if (SourceType == QZ_CDC) {
    result = CDCClose(send_stop);
  } else if (SourceType == QZ_HID) {
    if (send_stop && !IsBootloader()) SendStopCmd();
    HIDCloseThread();
    result = HIDClose();
  }
  SendOwedLogOff();
  // The session ends here: what it could free of the device, it has.
  Session()->LogOffOwed = false;
  IsClosing = false;
  FSession.PortIsOpened = false;
  Session()->LoginState = waitBufferCleared;
  Log(LogId, "### Device Closed " + ToString() +
                 ", Self=" + std::to_string(reinterpret_cast<uintptr_t>(this)) + " ###");
  return result;
}

bool TQZ_UsbDevice::LogOffOwed() const {
  return Session()->LogOffOwed && (!Session()->TooManyUsers || GivenSlot() != 0);
}

uint8_t TQZ_UsbDevice::GivenSlot() const {
  const uint8_t slot = FSession.CFUserID;
  return slot >= 1 && slot <= TQZ_UsbThread::kMaxUsers ? slot : 0;
}

void TQZ_UsbDevice::SendOwedLogOff() {
  if (SourceType != QZ_CDC || !LogOffOwed() || UsbThread) return;
  Log(LogId, "TQZ_UsbDevice.SendOwedLogOff " + GetUserText());
  // What the session ended with stays its result.
  const QZ_Result result = FResult.LastResult;
  const std::string text = FResult.ErrorText.Get();
  const int32_t system = FResult.SystemLastError;
  if (CDCOpen(false)) {
    CDCClose(true);
  } else {
    LogError(LogId, "TQZ_UsbDevice.SendOwedLogOff: no connection for the log-off");
  }
  FResult.LastResult = result;
  FResult.ErrorText.Set(text);
  FResult.SystemLastError = system;
}

bool TQZ_UsbDevice::SendStopCmd() {
  auto clear_response = [this] {
    if (FSession.CmdResponse == crt_none) return;
    Log(LogId,
        "TQZ_UsbDevice.SendStopCmd: clear CmdResponse=" + CmdResponseToStr(FSession.CmdResponse));
    SetCmdResponse(crt_none);
  };
  clear_response();
  if (!FSession.WriteHandler) return false;
  bool result = true;
  if (Identity().ContextTool && !IsBootloader()) {
    result = FSession.WriteHandler(Bytes2(0x85, 0x11));
    // In tools mode no thread runs: what is still queued is sent here, and
    // the wait is bounded (an answer the device never gives must not hold
    // the close for ever).
    for (int pass = 0; result && GetPendingCmdsCount() > 0 && pass < kStopWaitPasses; ++pass) {
      TQZ_UsbThread* t = UsbThread;
      if (t && !t->SendPendingCommand()) break;
      if (GetPendingCmdsCount() == 0) break;
      WaitSleep(5);
      clear_response();
    }
  }
  if (result) result = FSession.WriteHandler(Bytes2(0x85, 0x60));
  return result;
}

bool TQZ_UsbDevice::CDCOpen(bool ClearBuffer) {
  Log(LogId, std::string("TQZ_UsbDevice.CDCOpen clearBuffer=") + BoolText(ClearBuffer) +
                 ", ContextTool=" + BoolText(Identity().ContextTool));
  if (ClearBuffer) ReceiveBuffer->Clear();
  OpenLibUsbError = 0;
  // A thread that an earlier close left attached (it outran the close's
  // budget) is let go first: the new one takes its place, and it is no
  // other connection that tools mode must wait for.
  if (UsbThread) ReleaseThread(kFlushMs);
  if (Identity().ContextTool && TQZ_UsbThreadList::Count() > 0) {
    FResult.ErrorText.Set("No other USB connection allowed");
    FResult.LastResult = QZ_DLL_internalError;
    return false;
  }
  TQZ_UsbThread* t = TQZ_UsbThreadList::GetThread(
      this, !Session()->IsSlave && Session()->RepeatAddress != 0, Identity().ContextTool);
  UsbThread = t;
  if (!t) {
    LogError(LogId, "TQZ_UsbDevice.CDCOpen Thread=nil -> TooManyUser");
    FResult.LastResult = QZ_TooManyUser;
    FResult.ErrorText.Set(InUseText(*this));
    return false;
  }
  if (t->Terminated()) {
    LogError(LogId, "TQZ_UsbDevice.CDCOpen Thread.Terminated");
    ReleaseThread(0);
    return false;
  }
  // A held data loss stays shown through the open: it is no failure of it.
  return FResult.LastResult == QZ_No_Err || FResult.ShowsHeldDataLoss();
}

bool TQZ_UsbDevice::CDCClose(bool SendStop) {
  bool result = true;
  if (IsUsbClosed() && !Session()->RecoverNeeded) {
    // A thread whose device is closed may still be attached (it failed).
    if (UsbThread) CDCCheckThreadEnd();
    return true;
  }
  if (SendStop) {
    WaitSleep(10);
    result = SendStopCmd();
  }
  auto budget = [this] {
    return (FReported.PeerType == peerESP ? 10 : 2) * (Identity().ReadTimeoutMs / 100);
  };
  int32_t n = budget();
  auto wait_thread_end = [&] {
    n = budget();
    Session()->RecoverNeeded = false;
    while (!CDCCheckThreadEnd() && n >= 0) {
      Log(LogId, "Thread still running, retry(" + std::to_string(n) + ") wait...");
      if (TQZ_UsbThread* t = UsbThread) t->WaitState(kWaitStepMs, [t] { return t->Terminated(); });
      --n;
    }
  };
  auto force_end = [this] {
    TQZ_UsbThread* t = UsbThread;
    if (!Identity().ContextTool || !t) return;
    Log(LogId, "TQZ_UsbDevice.CDCClose ContextTool -> force thread.CloseUSB and terminate");
    t->CloseUSB();
    t->Terminate();
  };
  if (MultiUSB) {
    if (SendStop) {
      // A user still without its seat waits for it as long as its login may
      // take: its stop must reach its own user, or none.
      auto waits = [&](TQZ_UsbThread* t) {
        return t->HasCommandsOf(this) && (n >= 0 || t->AwaitsSeat(this));
      };
      while (!Session()->StopSent) {
        TQZ_UsbThread* t = UsbThread;
        if (!t) {
          Log(LogId, "TQZ_UsbDevice.CDCClose MultiUSB wait StopSent -> Thread=nil");
          Session()->StopSent = true;
        } else if (!waits(t)) {
          break;
        } else {
          Log(LogId,
              "TQZ_UsbDevice.CDCClose MultiUSB wait StopSent, retry(" + std::to_string(n) + ")");
          t->WaitState(kWaitStepMs, [&] { return Session()->StopSent || !waits(t); });
          --n;
        }
      }
      Log(LogId, "TQZ_UsbDevice.CDCClose MultiUSB end procedure");
    }
    Session()->StopSent = false;
    if (TQZ_UsbThread* t = UsbThread) {
      if (TQZ_UsbThreadList::LeaveThread(t, this) == 0) {
        Log(LogId, "TQZ_UsbDevice.CDCClose MultiUSB last device -> wait CDC Thread End");
        force_end();
        wait_thread_end();
        if (UsbThread) {
          LogError(LogId, "TQZ_UsbDevice.CDCClose: thread <> nil -> terminate");
          ReleaseThread(0);
        }
      } else {
        // The others keep the thread; it now belongs to its new owner, and
        // a stop this user left queued goes out with it.
        UsbThread = nullptr;
        Session()->LogOffOwed = false;
      }
    }
    return result;
  }
  Log(LogId, "CDCClose: Close Handle after Thread End");
  force_end();
  if (TQZ_UsbThread* t = UsbThread) t->Close();
  wait_thread_end();
  return result;
}

bool TQZ_UsbDevice::IsUsbClosed() {
  if (SourceType == QZ_HID) return !LibDeviceHID;
  if (SourceType != QZ_CDC) return true;
  TQZ_UsbThread* t = UsbThread;
  return !t || !t->GetUSBOpened();
}

void TQZ_UsbDevice::DetachThread() {
  ReleaseThread(kFlushMs);
}

void TQZ_UsbDevice::ReleaseThread(uint32_t FlushMs) {
  TQZ_UsbThread* t = UsbThread.exchange(nullptr);
  if (!t) return;
  if (t->Terminated() && t->Owner() != this) {
    Log(LogId, "TQZ_UsbDevice.ReleaseThread: SLAVE no close");
    Session()->IsSlave = true;  // its owner frees it
    return;
  }
  if (!t->Terminated()) {
    if (t->HasUser(this) && TQZ_UsbThreadList::LeaveThread(t, this) > 0) return;
    if (t->Owner() != this && t->DeviceCount() > 0) return;  // the others keep it
    // What the leaving user queued last (its stop) still goes out.
    if (FlushMs > 0) t->FlushCommands(FlushMs);
  }
  Log(LogId, "TQZ_UsbDevice.ReleaseThread: Free CDC Thread");
  t->Terminate();
  // An end of its own reaches every other user too, whichever looks first.
  if (t->EndCause() != TUsbEndCause::none) t->HandOverEnd(this, t->End());
  try {
    t->CloseUSB();  // before an open that waits for it goes on
  } catch (const std::exception& e) {
    LogException(LogId, "TQZ_UsbDevice.ReleaseThread CloseUSB failed", e);
    SetSystemError(kSystemErrorException, e.what());
  }
  TQZ_UsbThreadList::RemoveThread(t);
  t->ReleaseUsers(this);
  delete t;  // joins the worker
  Session()->IsSlave = false;
}
