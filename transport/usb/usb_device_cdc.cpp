// The connection of a USB device: opening and closing (a CDC device through
// the worker thread of its physical device, a HID device through the HID path
// of usb_device_hid.cpp), the CDC command and read paths (tools mode: the
// driving thread sends and reads itself), and the recovery after the data
// stream broke off.
#include <chrono>
#include <memory>

#include "clock.h"

#include "helpers.h"
#include "logger.h"
#include "usb_enum.h"
#include "usb_thread.h"
#include "usb_thread_list.h"

namespace {

constexpr int32_t kSystemErrorException = 574;
constexpr uint32_t kWaitStepMs = 100;
// Bounded passes of SendStopCmd's wait for this user's pending commands.
constexpr int kStopWaitPasses = 200;
// An owner whose reopen failed while a device is attached retries this often
// before it reports the device as not connected.
constexpr int32_t kReopenRetries = 3;

double WallMs(WallTime t) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::string InUseText(const TQZ_UsbDevice& d) {
  return "Error open Q+Z device \"" + d.GetDisplayName() + "\": USB device is already in use";
}

std::string Bytes2(uint8_t a, uint8_t b) {
  return std::string{static_cast<char>(a), static_cast<char>(b)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Open and close

bool TQZ_UsbDevice::OpenPort(std::string& ErrText) {
  ClosePort();
  ClearRecoveryState();
  Log(LogId, "TQZ_UsbDevice.OpenPort " + ToString() + (BlockingIO ? " (BlockingIO)" : ""));
  ErrText.clear();
  std::string first;
  CFUserID = 255;
  Statistics.Update([](TQZ_Statistics& s) { s.DeviceBufferAmount.Init(); });
  SetVRXReportHeader(0xFFFF);
  LastValueCount = 0;
  SetCmdResponse(crt_none);
  if (SourceType == QZ_HID) {
    PortIsOpened = HIDOpen();
    if (PortIsOpened && ContextTool) {
      DirectCmdWrite = false;
      ReadHandler = [this](std::string& Data, uint8_t Count) { HIDToolsRead(Data, Count); };
      WriteHandler = [this](const std::string& Cmd) { return HIDWrite(Cmd); };
      first = Bytes2(0x85, 0x10);
    } else if (PortIsOpened) {
      DirectCmdWrite = true;
      HIDStartThread();
      ReadHandler = [this](std::string& Data, uint8_t Count) { HIDThreadRead(Data, Count); };
      WriteHandler = [this](const std::string& Cmd) {
        return HIDThread ? HIDThread->WriteCommand(Cmd) : false;
      };
      if (!IsBootloader()) first = std::string(1, '\x01');
    }
  } else if (SourceType != QZ_CDC) {
    LastResult = QZ_DLL_internalError;
    ErrorText.Set("TQZ_UsbDevice.OpenPort: not a USB device");
    ErrText = ErrorText.Get();
    return false;
  } else {
    PortIsOpened = CDCOpen(true);
  }
  if (PortIsOpened && SourceType == QZ_CDC) {
    ReadHandler = [this](std::string& Data, uint8_t Count) { CDCRead(Data, Count); };
    WriteHandler = [this](const std::string& Cmd) { return CDCWrite(Cmd); };
    DirectCmdWrite = true;
    if (ContextTool && PeerType == peerColdfire) {
      first = Bytes2(0x85, 0x10);
    } else if (UserID == 255) {
      first = std::string(1, '\xBE');
    } else {
      first = Bytes2(0xBE, static_cast<uint8_t>(UserID - 1));
    }
  }
  if (!PortIsOpened) {
    if (SystemLastError == 6 && OpenFoundDeviceGone()) {
      SetDeviceNotConnected();
    } else if (SystemLastError == 6) {
      ErrorText.Set(InUseText(*this));
    }
    ErrText = ErrorText.Get();
    return false;
  }
  Statistics.Update([](TQZ_Statistics& s) { s.Init(); });
  if (!first.empty()) {
    if (!DeviceWrite(first)) {
      PortIsOpened = false;
      ErrText = "Can not write to device";
      return false;
    }
    if (PeerType == peerESP) {
      if (ContextTool) {
        WaitSleep(100);
        Log(LogId, "TQZ_UsbDevice.OpenPort ESP ContextTool");
        DeviceWrite(Bytes2(0x85, 0x10));
      } else {
        SetCmdResponse(crt_login);
      }
      TQZ_UsbThread* t = UsbThread;
      if (!ContextTool && t && t->Owner() == this) {
        if (HardFeature32 == 0) {
          Log(LogId, "TQZ_UsbDevice.OpenPort ESP -> read HardFeature");
          WaitSleep(100);
          t->RequestHardFeature();
        } else {
          Log(LogId,
              "TQZ_UsbDevice.OpenPort ESP HardFeature=0x" + UIntToHexDigits(HardFeature32, 8));
        }
      }
    }
  }
  if (PortIsOpened) {
    Log(LogId, "### Device opened " + ToString() + " ###");
    if (ContextTool) {
      Log(LogId, "TQZ_UsbDevice.OpenPort ContextTool without login");
      SetLoginState(registered);
    }
  }
  return PortIsOpened;
}

bool TQZ_UsbDevice::ClosePort() {
  bool result = true;
  bool send_stop = true;
  if (!PortIsOpened) {
    if (!RecoverNeeded) return true;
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
  IsClosing = false;
  PortIsOpened = false;
  LoginState = waitBufferCleared;
  Log(LogId, "### Device Closed " + ToString() +
                 ", Self=" + std::to_string(reinterpret_cast<uintptr_t>(this)) + " ###");
  return result;
}

bool TQZ_UsbDevice::SendStopCmd() {
  auto clear_response = [this] {
    if (CmdResponse == crt_none) return;
    Log(LogId, "TQZ_UsbDevice.SendStopCmd: clear CmdResponse=" + CmdResponseToStr(CmdResponse));
    SetCmdResponse(crt_none);
  };
  clear_response();
  if (!WriteHandler) return false;
  bool result = true;
  if (ContextTool && !IsBootloader()) {
    result = WriteHandler(Bytes2(0x85, 0x11));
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
  if (result) result = WriteHandler(Bytes2(0x85, 0x60));
  return result;
}

bool TQZ_UsbDevice::CDCOpen(bool ClearBuffer) {
  Log(LogId, std::string("TQZ_UsbDevice.CDCOpen clearBuffer=") + BoolText(ClearBuffer) +
                 ", ContextTool=" + BoolText(ContextTool));
  if (ClearBuffer) ReceiveBuffer->Clear();
  OpenLibUsbError = 0;
  if (ContextTool && TQZ_UsbThreadList::Count() > 0) {
    ErrorText.Set("No other USB connection allowed");
    LastResult = QZ_DLL_internalError;
    return false;
  }
  TQZ_UsbThread* t =
      TQZ_UsbThreadList::GetThread(this, !IsSlave && RepeatAddress != 0, ContextTool);
  UsbThread = t;
  if (!t) {
    LogError(LogId, "TQZ_UsbDevice.CDCOpen Thread=nil -> TooManyUser");
    LastResult = QZ_TooManyUser;
    ErrorText.Set(InUseText(*this));
    return false;
  }
  if (t->Terminated()) {
    LogError(LogId, "TQZ_UsbDevice.CDCOpen Thread.Terminated");
    if (t->Owner() == this) {
      Log(LogId, "Free CDC Thread");
      TQZ_UsbThreadList::RemoveThread(t);
      delete t;
      UsbThread = nullptr;
    }
    return false;
  }
  return LastResult == QZ_No_Err;
}

bool TQZ_UsbDevice::CDCClose(bool SendStop) {
  bool result = true;
  if (IsUsbClosed() && !RecoverNeeded) {
    // A thread whose device is closed may still be attached (it failed).
    if (UsbThread) CDCCheckThreadEnd();
    return true;
  }
  if (SendStop) {
    WaitSleep(10);
    result = SendStopCmd();
  }
  auto budget = [this] { return (PeerType == peerESP ? 10 : 2) * (ReadTimeoutMs / 100); };
  int32_t n = budget();
  auto wait_thread_end = [&] {
    n = budget();
    RecoverNeeded = false;
    while (!CDCCheckThreadEnd() && n >= 0) {
      Log(LogId, "Thread still running, retry(" + std::to_string(n) + ") wait...");
      if (TQZ_UsbThread* t = UsbThread) t->WaitStateChange(kWaitStepMs);
      --n;
    }
  };
  auto force_end = [this] {
    TQZ_UsbThread* t = UsbThread;
    if (!ContextTool || !t) return;
    Log(LogId, "TQZ_UsbDevice.CDCClose ContextTool -> force thread.CloseUSB and terminate");
    t->CloseUSB();
    t->Terminate();
  };
  if (MultiUSB) {
    if (SendStop) {
      while (!StopSent && n >= 0) {
        TQZ_UsbThread* t = UsbThread;
        if (!t) {
          Log(LogId, "TQZ_UsbDevice.CDCClose MultiUSB wait StopSent -> Thread=nil");
          StopSent = true;
        } else {
          Log(LogId,
              "TQZ_UsbDevice.CDCClose MultiUSB wait StopSent, retry(" + std::to_string(n) + ")");
          t->WaitStateChange(kWaitStepMs);
          --n;
        }
      }
      Log(LogId, "TQZ_UsbDevice.CDCClose MultiUSB end procedure");
    }
    StopSent = false;
    if (TQZ_UsbThread* t = UsbThread) {
      if (t->RemoveDevice(this) == 0) {
        Log(LogId, "TQZ_UsbDevice.CDCClose MultiUSB last device -> wait CDC Thread End");
        force_end();
        wait_thread_end();
        if (TQZ_UsbThread* left = UsbThread) {
          LogError(LogId, "TQZ_UsbDevice.CDCClose: thread <> nil -> terminate");
          left->Terminate();
          TQZ_UsbThreadList::RemoveThread(left);
          left->ReleaseUsers(this);
          delete left;
          UsbThread = nullptr;
        }
      } else {
        // The others keep the thread; it now belongs to its new owner.
        UsbThread = nullptr;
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

// ---------------------------------------------------------------------------
// Commands and reading

bool TQZ_UsbDevice::CDCWrite(const std::string& Cmd) {
  TQZ_UsbThread* t = UsbThread;
  if (!t) return false;
  if (IgnoreFirstVersionCmd && PeerType == peerESP && !Cmd.empty()) {
    const uint8_t c = static_cast<uint8_t>(Cmd[0]);
    if (c == 0x01 || c == 0x80 || c == 0x81) {
      Log(LogId, "TQZ_UsbDevice.CDCWrite(" + CmdToText(Cmd) + "): ignore first version command");
      IgnoreFirstVersionCmd = false;
      return true;
    }
  }
  t->AddCommand(std::string(1, static_cast<char>(Cmd.size() & 0xFF)) + Cmd, this);
  if (t->Terminated()) {
    t->SendPendingCommand();
    if (LastResult != QZ_No_Err) {
      LogError(LogId, "TQZ_UsbDevice.CDCWrite after Thread terminated: " + ErrorText.Get());
      return false;
    }
    return true;
  }
  if (ContextTool) {
    if (!t->SendPendingCommand()) {
      SystemLastError = t->ErrorCode();
      ErrorText.Set(t->ErrorText());
      LastResult = QZ_System_Err;
      CDCCheckThreadEnd();
      return false;
    }
  }
  return true;
}

void TQZ_UsbDevice::CDCRead(std::string& Data, uint8_t Count) {
  TQZ_BaseDevice::DeviceRead(Data, Count);
  if (!Data.empty() || !ContextTool) return;
  TQZ_UsbThread* t = UsbThread;
  if (t && t->Read()) TQZ_BaseDevice::DeviceRead(Data, Count);
}

bool TQZ_UsbDevice::DeviceWrite(const std::string& Cmd) {
  if (WriteHandler) return WriteHandler(Cmd);
  LastResult = QZ_DeviceNotConnected;
  ErrorText.Set("TQZ_UsbDevice.DeviceWrite: not connected");
  return false;
}

void TQZ_UsbDevice::DeviceRead(std::string& S, uint8_t N) {
  if (ReadHandler) {
    ReadHandler(S, N);
  } else {
    TQZ_BaseDevice::DeviceRead(S, N);
  }
}

void TQZ_UsbDevice::ToolsRead(std::string& S, uint8_t N) {
  if (SourceType != QZ_CDC) {
    if (ReadHandler) ReadHandler(S, N);
    return;
  }
  if (FlashReadState == 1 || FlashReadState == 2) {
    Log(LogId, "UsbDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  }
  TQZ_UsbThread* t = UsbThread;
  if (ContextTool && t) {
    TQZ_BaseDevice::ToolsRead(S, N);
    if (!S.empty()) return;
    t->Read();
  }
  TQZ_BaseDevice::ToolsRead(S, N);
}

void TQZ_UsbDevice::DevicePeek(std::string& S, int32_t N) {
  TQZ_BaseDevice::DevicePeek(S, N);
  if (!S.empty() || !ContextTool) return;
  TQZ_UsbThread* t = UsbThread;
  if (t && t->Read()) TQZ_BaseDevice::DevicePeek(S, N);
}

bool TQZ_UsbDevice::DevicePeekChar(uint8_t& C) {
  if (TQZ_BaseDevice::DevicePeekChar(C)) return true;
  TQZ_UsbThread* t = UsbThread;
  if (ContextTool && t && t->Read()) return TQZ_BaseDevice::DevicePeekChar(C);
  return false;
}

int32_t TQZ_UsbDevice::GetPendingCmdsCount() {
  TQZ_UsbThread* t = UsbThread;
  int32_t count = 0;
  if (t) {
    count = t->GetCommandCount();
  } else if (!ContextTool && HIDThread) {
    count = static_cast<int32_t>(HIDThread->GetCommandCount());
  }
  if (count != 0) Log(LogId, "UsbDevice.GetPendingCmdsCount: " + std::to_string(count));
  return count;
}

void TQZ_UsbDevice::SetReadTimeoutMs(uint32_t Ms) {
  if (ClampReadTimeoutMs(Ms) == ReadTimeoutMs) return;
  Log(LogId, "TQZ_UsbDevice.SetReadTimeoutMs: " + std::to_string(Ms));
  ReadTimeoutMs = ClampReadTimeoutMs(Ms);
  TQZ_UsbThread* t = UsbThread;
  if (SourceType == QZ_CDC && t) t->SetLibUsbTimeouts(static_cast<uint32_t>(ReadTimeoutMs));
}

int32_t TQZ_UsbDevice::GetDelayNextCmdMs() {
  // The delay belongs to the physical device: kept on the thread's owner.
  TQZ_UsbThread* t = UsbThread;
  if (t && t->Owner() != this) return t->OwnerDelayNextCmdMs();
  return TQZ_BaseDevice::GetDelayNextCmdMs();
}

void TQZ_UsbDevice::SetDelayNextCmdMs(int32_t Ms) {
  TQZ_UsbThread* t = UsbThread;
  if (t && t->Owner() != this) {
    t->SetOwnerDelayNextCmdMs(Ms);
  } else {
    TQZ_BaseDevice::SetDelayNextCmdMs(Ms);
  }
}

void TQZ_UsbDevice::DeleteCommands() {
  if (TQZ_UsbThread* t = UsbThread) {
    t->DeleteCommands(this);
  } else if (!ContextTool && HIDThread) {
    HIDThread->DeleteCommands();
  }
}

QZ_Result TQZ_UsbDevice::SimulateDataLoss() {
  TQZ_UsbThread* t = UsbThread;
  if (!t || PeerType != peerESP) return QZ_DLL_internalError;
  t->SimulateDataLoss();
  return QZ_No_Err;
}

bool TQZ_UsbDevice::IsUsbClosed() {
  if (SourceType == QZ_HID) return !LibDeviceHID;
  if (SourceType != QZ_CDC) return true;
  TQZ_UsbThread* t = UsbThread;
  return !t || !t->GetUSBOpened();
}

TQZ_UsbDevice* TQZ_UsbDevice::GetThreadOwner() {
  TQZ_UsbThread* t = UsbThread;
  return t ? t->Owner() : nullptr;
}

void TQZ_UsbDevice::SetReadTries(int32_t N) {
  if (TQZ_UsbThread* t = UsbThread) t->ReadTries = N;
}

void TQZ_UsbDevice::DetachThread() {
  TQZ_UsbThread* t = UsbThread;
  if (!t) return;
  UsbThread = nullptr;
  if (t->HasUser(this) && t->RemoveDevice(this) > 0) return;  // the others keep it
  if (t->Owner() != this && t->DeviceCount() > 0) return;
  t->Terminate();
  TQZ_UsbThreadList::RemoveThread(t);
  t->ReleaseUsers(this);
  delete t;
}

// ---------------------------------------------------------------------------
// The thread's end and the recovery

bool TQZ_UsbDevice::CheckThreadEnd() {
  if (SourceType == QZ_HID) return HIDCheckThreadEnd();
  return SourceType == QZ_CDC ? CDCCheckThreadEnd() : false;
}

bool TQZ_UsbDevice::CDCCheckThreadEnd() {
  bool result = false;
  TQZ_UsbThread* t = UsbThread;
  if (!t) {
    result = true;
    Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: Thread=nil");
    if (RecoverNeeded) RecoverFromUSBError();
  } else if (t->Terminated()) {
    Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: Thread terminated");
    // A worker that ended itself has finished its loop soon after; wait for
    // it so that nothing runs on a freed thread.
    const int32_t code = t->ErrorCode();
    bool no_recover = false;
    if (IsClosing && code == TQZ_UsbThread::kErrorTimeout && t->EndedOnClose()) {
      // The end this close asked for: no error is left behind.
      Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: ended on close");
    } else if (code == TQZ_UsbThread::kErrorTimeout) {
      LastResult = QZ_WriteError;
      ErrorText.Set("Writing to USB device failed: timeout");
    } else {
      no_recover = !(ContextTool || ResetCmdSent || IsHRB) && RecoverMode == 0;
    }
    if (!IsClosing && code == TQZ_UsbThread::kErrorTimeout) {
      if (IsReconnected && PeerType == peerESP) {
        LogError(LogId,
                 "TQZ_UsbDevice.CDCCheckThreadEnd: after timeout ESP reconnect failed -> reset "
                 "device");
        if (WriteHandler) WriteHandler(Bytes2(0x85, 0x50));
        t->SetDeviceResetted();
      } else {
        Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: after timeout -> send stop cmd");
        t->DeleteCommands(this);
        if (!SendStopCmd()) {
          LogError(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: SendStopCmd failed " + ErrorText.Get());
        }
      }
    }
    if (t->Owner() == this) {
      try {
        t->CloseUSB();
      } catch (const std::exception& e) {
        LogException(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd CloseUSB failed", e);
        SetSystemError(kSystemErrorException, e.what());
      }
      Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd Free CDC Thread");
      TQZ_UsbThreadList::RemoveThread(t);
      UsbThread = nullptr;
      t->ReleaseUsers(this);
      delete t;  // joins the worker
      IsSlave = false;
    } else {
      Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: SLAVE no close");
      UsbThread = nullptr;
      IsSlave = true;
    }
    result = true;
    if (TooManyUsers) {
      Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: UsbDevice reports too many users -> no recover");
    } else if (no_recover) {
      LastResult = QZ_HardwareFault;
      ErrorText.Set("UsbDevice does not send measurement data: Please check measurement hardware!");
      LogError(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: " + ErrorText.Get() + " -> no recover");
    } else if (LastResult != QZ_WriteError && !IsClosing) {
      const double last = LastInterruptTime;
      if (last != 0 && WallMs(ReceiveBuffer->GetLastWriteTime()) > last) InterruptCount = 0;
      if (InterruptCount == 0) {
        if (ResetCmdSent) {
          LastResult = QZ_Err_DeviceResetted;
          ErrorText.Set("Device resetted!");
        } else {
          LastResult = QZ_Err_DataTransferInterrupted;
          ErrorText.Set("UsbDevice: Data transfer interrupted. Please wait...");
        }
      }
      LastInterruptTime = WallMs(Clock().Now());
      InterruptCount = InterruptCount + 1;
      LogError(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd: " + ErrorText.Get() + " (" +
                          std::to_string(InterruptCount.load()) +
                          ") ErrorCode=" + ResultToStr(LastResult));
      PortIsOpened = false;
      RecoverFromUSBError();
    }
  } else {
    if (IsReconnected || t->OwnerIsReconnected()) {
      Log(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd isReconnected " + ErrorText.Get());
      ReconnectTimeoutMs = kReconnectTimeoutMs;
      const uint64_t start = ReconnectStart;
      if (start != 0 && TicksSince(start) > static_cast<uint64_t>(kReconnectTimeoutMs)) {
        LogError(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd isReconnected timed out (" +
                            std::to_string(kReconnectTimeoutMs) + ") -> recover");
        result = true;
        RecoverFromUSBError();
      }
    }
  }
  if (BufferOverflow) {
    BufferOverflow = false;
    LastResult = QZ_Err_ReceiveBufferOverflow;
    ErrorText.Set("UsbDevice: Receive buffer overflow, buffer cleared");
    LogError(LogId, "TQZ_UsbDevice.CDCCheckThreadEnd " + ErrorText.Get());
  }
  return result;
}

void TQZ_UsbDevice::RecoverFromUSBError() {
  if (RecoverIsRunning) {
    LogError(LogId, "TQZ_UsbDevice.RecoverFromUSBError cancel: RecoverIsRunning");
    return;
  }
  Log(LogId, "##### TQZ_UsbDevice.RecoverFromUSBError     ###############");
  RecoverIsRunning = true;
  RecoverNeeded = false;
  try {
    bool go_on = true;
    if (IsReconnected) {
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
    } else if (!IsSlave) {
      if (!ClosedForRecover) Log(LogId, "### Close Device ");
      if (TQZ_UsbThread* t = UsbThread) t->ResetUSB();
      go_on = SourceType == QZ_HID ? HIDClose() : CDCClose(false);
      ClosedForRecover = true;
    }
    if (go_on) {
      WaitSleep(100);
      const bool was_interrupted = LastResult == QZ_Err_DataTransferInterrupted;
      const std::string text = ErrorText.Get();
      bool ok;
      if (IsSlave) {
        Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError SLAVE -> CheckThread");
        ok = TQZ_UsbThreadList::CheckThread(this) && CDCOpen(false);
      } else if (SourceType == QZ_HID) {
        ok = HIDOpen();
      } else {
        ok = CDCOpen(false);
      }
      if (ok) {
        ClosedForRecover = false;
        Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: reopened USB:" + DevicePath.Get() +
                       " #####################");
        PortIsOpened = true;
        Log(LogId, "### Open Device ");
        ReopenFailures = 0;
        std::string cmd;
        const uint32_t address = RepeatAddress;
        const std::string at = IntToBinStr(static_cast<int32_t>(address));
        const bool esp = PeerType == peerESP;
        const uint8_t cf = CFUserID;
        bool clear_address = false;
        if (IsReconnected) {
          LastResult = QZ_Err_Reconnected;
          ErrorText.Set("Data lost! Data transfer restarted");
          LogError(LogId, "TQZ_UsbDevice.RecoverFromUSBError after reconnect: " + ErrorText.Get());
          ReceiveBuffer->Clear();
          cmd = Bytes2(0xBE, static_cast<uint8_t>(cf - 1));
          clear_address = true;
        } else if (ResetCmdSent) {
          cmd = Bytes2(0xBE, static_cast<uint8_t>(cf - 1));
        } else if (address != 0 && esp && IsSlave) {
          Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError ESP-RecoverSlave: no cmd");
        } else if (address != 0 && esp) {
          cmd = Bytes2(0x04, 0x73) + at;
        } else if (address != 0 && FirmwareVersionNumber < 64) {
          cmd = Bytes2(0x85, 0x73) + at;
        } else if (address != 0) {
          const uint8_t k = cf >= 1 && cf <= 4 ? static_cast<uint8_t>(0x73 + cf) : 0x74;
          cmd = Bytes2(0x85, k) + at;
        } else if (RecoverMode > 0 && !esp) {
          cmd = Bytes2(0x85, 0x72) + std::string(1, static_cast<char>(RecoverMode & 0xFF));
        } else if (ContextTool) {
          cmd = Bytes2(0x85, 0x10);
        } else if (cf >= 1 && cf <= 4) {
          cmd = Bytes2(0xBE, static_cast<uint8_t>(cf - 1));
        } else if (UserID == 255) {
          cmd = std::string(1, '\xBE');
        } else {
          cmd = Bytes2(0xBE, static_cast<uint8_t>(UserID - 1));
        }
        const bool written = cmd.empty() || DeviceWrite(cmd);
        if (clear_address) RepeatAddress = 0;
        if (written) {
          if (was_interrupted) {
            if (DataLoss) {
              Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: DataLoss -> isInterrupted ignorieren");
              SetDataLoss(false);
            } else {
              Log(LogId,
                  "TQZ_UsbDevice.RecoverFromUSBError: QZ_Err_DataTransferInterrupted reassigned");
              LastResult = QZ_Err_DataTransferInterrupted;
              ErrorText.Set(text);
            }
          }
          if (ResetCmdSent) {
            Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError re-Open ok after reset -> clear flag");
            ResetCmdSent = false;
            RepeatAddress = 0;
          } else {
            if (RepeatAddress == 0) {
              Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: clear receive buffer");
              ReceiveBuffer->Clear();
            }
            TQZ_UsbThread* t = UsbThread;
            if (!esp || (t && t->Owner() == this)) {
              Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: is reconnected");
              IsReconnected = true;
              ReconnectStart = GetTicks();
            } else {
              Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: ignore reconnect, no Owner");
            }
          }
          if (DeviceResetted) {
            LastResult = QZ_Err_Reconnected;
            ErrorText.Set("Data lost! Data transfer restarted");
            LogError(LogId,
                     "TQZ_UsbDevice.RecoverFromUSBError after device resetted: " + ErrorText.Get());
            DeviceResetted = false;
          }
        }
      } else {
        if (!IsSlave) {
          LogError(LogId,
                   "TQZ_UsbDevice.RecoverFromUSBError: failed to reopen USB:" + DevicePath.Get() +
                       ", SystemLastError=" + std::to_string(SystemLastError.load()));
        }
        const int32_t e = SystemLastError;
        const bool gone_code = e == 2 || e == 433 || OpenFoundDeviceGone();
        if (!gone_code && IsDevicePresent()) {
          if (IsSlave) {
            Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError SLAVE: RecoverNeeded = True");
            RecoverNeeded = true;
          } else if (++ReopenFailures <= kReopenRetries) {
            // The device is there but would not open: try again at the next read.
            Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: reopen failed (" +
                           std::to_string(ReopenFailures) + ") -> RecoverNeeded = True");
            RecoverNeeded = true;
          } else {
            ReopenFailures = 0;
            SetDeviceNotConnected();
          }
        } else {
          if (ResetCmdSent) {
            LastResult = QZ_Err_DeviceResetted;
            ErrorText.Set("Device resetted!");
          } else {
            SetDeviceNotConnected();
          }
          WaitSleep(100);
          RecoverNeeded = true;
          Log(LogId, "TQZ_UsbDevice.RecoverFromUSBError: RecoverNeeded = True, ErrorCode=" +
                         ResultToStr(LastResult));
        }
      }
    }
  } catch (...) {
    RecoverIsRunning = false;
    Log(LogId, "##### TQZ_UsbDevice.RecoverFromUSBError END ###############");
    throw;
  }
  RecoverIsRunning = false;
  Log(LogId, "##### TQZ_UsbDevice.RecoverFromUSBError END ###############");
}

void TQZ_UsbDevice::ClearRecoveryState() {
  // A fresh open is no reconnect: a session's recovery must not make the
  // next session's first report look like a resumed stream.
  IsReconnected = false;
  ReconnectStart = 0;
  RecoverNeeded = false;
  ClosedForRecover = false;
  IsSlave = false;
  DeviceResetted = false;
  DataLoss = false;
  InterruptCount = 0;
  LastInterruptTime = 0;
  ReopenFailures = 0;
}

bool TQZ_UsbDevice::OpenFoundDeviceGone() const {
  const int32_t code = OpenLibUsbError;
  return code == LIBUSB_ERROR_NO_DEVICE || code == LIBUSB_ERROR_NOT_FOUND;
}

void TQZ_UsbDevice::SetDeviceNotConnected() {
  SetSystemError(6, GetDisplayName());
  LastResult = QZ_DeviceNotConnected;
  if (!NotConnectedLogged) LogError(LogId, "### " + ErrorText.Get() + " ###");
  NotConnectedLogged = true;
}

bool TQZ_UsbDevice::IsDevicePresent() {
  if (SourceType != QZ_CDC && SourceType != QZ_HID) return false;
  std::string error;
  try {
    const auto list =
        SourceType == QZ_CDC ? QZ_EnumCDCDevices(LogId, error) : QZ_EnumHIDDevices(LogId, error);
    return list && list->IndexOf(this) >= 0;
  } catch (const std::exception& e) {
    LogException(LogId, "TQZ_UsbDevice.IsDevicePresent", e);
    return false;
  }
}
