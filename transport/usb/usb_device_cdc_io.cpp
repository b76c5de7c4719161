// The command and read paths of a CDC device: commands queue on the worker
// thread of the physical device (in tools mode the driving thread sends and
// reads itself), the reads and peeks behind the receive and tools buffers,
// and the settings that belong to the physical device and so to the
// thread's owner (next-command delay, time-outs).
#include "logger.h"
#include "usb_thread.h"

bool TQZ_UsbDevice::CDCWrite(const std::string& Cmd) {
  TQZ_UsbThread* t = UsbThread;
  if (!t) return false;
  if (IgnoreFirstVersionCmd && FReported.PeerType == peerESP && !Cmd.empty()) {
    const uint8_t c = static_cast<uint8_t>(Cmd[0]);
    if (c == 0x01 || c == 0x80 || c == 0x81) {
      Log(LogId, "TQZ_UsbDevice.CDCWrite(" + CmdToText(Cmd) + "): ignore first version command");
      IgnoreFirstVersionCmd = false;
      return true;
    }
  }
  t->AddCommand(std::string(1, static_cast<char>(Cmd.size() & 0xFF)) + Cmd, this);
  if (t->Terminated()) {
    // No worker sends any more: the write goes out here, and is judged by
    // its own outcome, not by the result the thread's end left.
    if (!t->SendCommandsOf(this)) {
      LogError(LogId, "TQZ_UsbDevice.CDCWrite after Thread terminated: " + FResult.ErrorText.Get());
      return false;
    }
    return true;
  }
  if (Identity().ContextTool) {
    if (!t->SendPendingCommand()) {
      FResult.SystemLastError = t->ErrorCode();
      FResult.ErrorText.Set(t->ErrorText());
      FResult.LastResult = QZ_System_Err;
      CDCCheckThreadEnd();
      return false;
    }
  }
  return true;
}

void TQZ_UsbDevice::CDCRead(std::string& Data, uint8_t Count) {
  TQZ_BaseDevice::DeviceRead(Data, Count);
  if (!Data.empty() || !Identity().ContextTool) return;
  TQZ_UsbThread* t = UsbThread;
  if (t && t->Read()) TQZ_BaseDevice::DeviceRead(Data, Count);
}

bool TQZ_UsbDevice::DeviceWrite(const std::string& Cmd) {
  if (FSession.WriteHandler) return FSession.WriteHandler(Cmd);
  FResult.LastResult = QZ_DeviceNotConnected;
  FResult.ErrorText.Set("TQZ_UsbDevice.DeviceWrite: not connected");
  return false;
}

void TQZ_UsbDevice::DeviceRead(std::string& S, uint8_t N) {
  if (FSession.ReadHandler) {
    FSession.ReadHandler(S, N);
  } else {
    TQZ_BaseDevice::DeviceRead(S, N);
  }
}

void TQZ_UsbDevice::ToolsRead(std::string& S, uint8_t N) {
  if (SourceType != QZ_CDC) {
    if (FSession.ReadHandler) FSession.ReadHandler(S, N);
    return;
  }
  if (FSession.FlashReadState == 1 || FSession.FlashReadState == 2) {
    Log(LogId, "UsbDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  }
  TQZ_UsbThread* t = UsbThread;
  if (Identity().ContextTool && t) {
    TQZ_BaseDevice::ToolsRead(S, N);
    if (!S.empty()) return;
    t->Read();
  }
  TQZ_BaseDevice::ToolsRead(S, N);
}

void TQZ_UsbDevice::DevicePeek(std::string& S, int32_t N) {
  TQZ_BaseDevice::DevicePeek(S, N);
  if (!S.empty() || !Identity().ContextTool) return;
  TQZ_UsbThread* t = UsbThread;
  if (t && t->Read()) TQZ_BaseDevice::DevicePeek(S, N);
}

bool TQZ_UsbDevice::DevicePeekChar(uint8_t& C) {
  if (TQZ_BaseDevice::DevicePeekChar(C)) return true;
  TQZ_UsbThread* t = UsbThread;
  if (Identity().ContextTool && t && t->Read()) return TQZ_BaseDevice::DevicePeekChar(C);
  return false;
}

int32_t TQZ_UsbDevice::GetPendingCmdsCount() {
  TQZ_UsbThread* t = UsbThread;
  int32_t count = 0;
  if (t) {
    count = t->GetCommandCount();
  } else if (!Identity().ContextTool && HIDThread) {
    count = static_cast<int32_t>(HIDThread->GetCommandCount());
  }
  if (count != 0) Log(LogId, "UsbDevice.GetPendingCmdsCount: " + std::to_string(count));
  return count;
}

void TQZ_UsbDevice::SetReadTimeoutMs(uint32_t Ms) {
  if (ClampReadTimeoutMs(Ms) == Identity().ReadTimeoutMs) return;
  Log(LogId, "TQZ_UsbDevice.SetReadTimeoutMs: " + std::to_string(Ms));
  SetUp().ReadTimeoutMs = ClampReadTimeoutMs(Ms);
  TQZ_UsbThread* t = UsbThread;
  if (SourceType == QZ_CDC && t)
    t->SetLibUsbTimeouts(static_cast<uint32_t>(Identity().ReadTimeoutMs));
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
  } else if (!Identity().ContextTool && HIDThread) {
    HIDThread->DeleteCommands();
  }
}

bool TQZ_UsbDevice::EndCommands() {
  if (TQZ_UsbThread* t = UsbThread) return t->EndCommandsOf(this);
  // The HID thread writes under the lock its deletion takes: a report under
  // way has ended once the deletion returns.
  DeleteCommands();
  return false;
}

QZ_Result TQZ_UsbDevice::SimulateDataLoss() {
  TQZ_UsbThread* t = UsbThread;
  if (!t || FReported.PeerType != peerESP) return QZ_DLL_internalError;
  t->SimulateDataLoss();
  return QZ_No_Err;
}

TQZ_UsbDevice* TQZ_UsbDevice::GetThreadOwner() {
  TQZ_UsbThread* t = UsbThread;
  return t ? t->Owner() : nullptr;
}

void TQZ_UsbDevice::SetReadTries(int32_t N) {
  if (TQZ_UsbThread* t = UsbThread) t->ReadTries = N;
}
