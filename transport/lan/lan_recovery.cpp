// The recovery of a LAN device whose data have stopped: one step per empty
// read after the receive time-out, telling a paused device (the "TRYBABY"
// test still finds the data connection) from a lost one, which is closed and
// opened again.
#include "helpers.h"
#include "logger.h"
#include "network_device.h"

bool TQZ_NetworkDevice::ReceiveTimeExceeded() {
  const uint64_t last = FLastReceiveTime;
  if (last == 0 || TicksSince(last) <= kReceiveTimeoutMs) return false;
  const int32_t unprocessed = FUnprocessedBytes;
  if (unprocessed > 0) {
    LogError(LogId, "NetworkDevice: ReceiveTimeExceeded BUT unprocessedBytes=" +
                        std::to_string(unprocessed));
    return false;
  }
  LogError(LogId, "NetworkDevice: ReceiveTimeExceeded");
  return true;
}

bool TQZ_NetworkDevice::RecoverFromTCPError() {
  if (Identity().ContextTool) return true;
  // Data came since the last step (the stream readers cleared the flags):
  // this step begins a new recovery, which takes nothing of a test that an
  // earlier one started, however late that test ended.
  if ((recovery_.ErrorFlags & 2) == 0) ForgetConnectionTest();
  if (FSession.ResetCmdSent) {
    FResult.LastResult = QZ_Err_DeviceResetted;
    FResult.ErrorText = std::string("Device Resetted");
    if (recovery_.ErrorFlags == 0) {
      // This step only reports the reset; the next empty read reopens (the
      // reopen waits for the device's restart itself).
      recovery_.ErrorFlags |= 2;
      LogN(".RecoverFromTCPError device resetted");
      return true;
    }
    return CloseAndReopen();
  }
  recovery_.ErrorFlags |= 2;
  LogN(".RecoverFromTCPError FErrorFlags=" + UIntToHexDigits(recovery_.ErrorFlags, 2) + " #####");
  if (!DataConnection()) {
    LogN(".RecoverFromTCPError connection for measurement data already closed");
    return CloseAndReopen();
  }
  const uint8_t state = recovery_.TryState;
  if (state == 0) {
    if (recovery_.InterruptCount == 0) {
      FResult.LastResult = QZ_Err_DataTransferInterrupted;
      FResult.ErrorText = std::string("Network device: Data transfer interrupted. Please wait...");
      LogN(
          ".RecoverFromTCPError Peer antwortet nicht (QZ_Err_DataTransferInterrupted) -> 1. "
          "TRY-Request ausführen");
    }
    StartTestDataConnected();
    FLastReceiveTime = GetTicks();
    LogN(".RecoverFromTCPError END #####");
    return true;
  }
  if (state == 1) {
    FLastReceiveTime = GetTicks();
    Log(LogId, "##### RecoverFromTCPError END, TryIsRunning #####");
    return true;
  }
  if (recovery_.TryOk) {
    if (recovery_.ErrorFlags > 3) {
      // The test before this one was ok as well, and still no data came.
      LogN(".RecoverFromTCPError FErrorFlags=" + UIntToHexDigits(recovery_.ErrorFlags, 2) +
           " TRY-Request antwortet ok, aber kein Empfang -> ClosePort");
      if (!server_exists_) {
        LogN(".RecoverFromTCPError Server=nil -> force close");
        FSession.ForcedClose = true;  // ClosePort then sends the owed "DISCONN"
      }
      ClosePort();
      return CloseAndReopen();
    }
    recovery_.ErrorFlags |= 4;
    recovery_.InterruptCount = 0;
    FLastReceiveTime = GetTicks();
    FResult.ClearOwnError();
    Log(LogId, "##### RecoverFromTCPError END, Verbindung besteht noch #####");
    recovery_.TryState = 0;
    return true;
  }
  const QZ_Result result = recovery_.TryResult;
  const bool unreachable = result == QZ_Err_ConnectFailed || result == QZ_Err_RequestTimeout ||
                           result == QZ_Err_RequestFailed || result == QZ_Err_RepeatRequest ||
                           result == QZ_Err_PingFailed;
  recovery_.ErrorFlags &= static_cast<uint8_t>(~4u);
  if (!unreachable) {
    Log(LogId, "##### RecoverFromTCPError TRY-Request failed -> CF lost connection");
    recovery_.TryState = 0;
    return CloseAndReopen();
  }
  if (ReceiveTimeExceeded()) {
    FResult.LastResult = result;
    const uint32_t count = ++recovery_.InterruptCount;
    FResult.ErrorText = "Network device: Data transfer interrupted (" + std::to_string(count) +
                        "). " + (count > 3 ? "Please check device and network." : "Please wait...");
    Log(LogId, "### Peer antwortet nicht (" + std::to_string(count) +
                   ") -> weiter warten, ErrorCode=" + ResultToStr(result) + " ###");
    FLastReceiveTime = GetTicks();
    LogError(LogId, "(" + ResultToStr(result) + ") " + FResult.ErrorText.Get());
    Log(LogId, "##### RecoverFromTCPError END #####");
  } else {
    recovery_.InterruptCount = 0;
    FResult.ClearOwnError();
    Log(LogId, "##### RecoverFromTCPError END, Messdaten empfangen #####");
  }
  recovery_.TryState = 0;
  return true;
}

bool TQZ_NetworkDevice::CloseAndReopen() {
  LogErrorN(".RecoverFromTCPError connection lost");
  ForgetConnectionTest();
  if (const TTCPConnectionPtr data = DataConnection(); data && data->Connected()) {
    LogN(".RecoverFromTCPError: Disconnect DeviceDataConnection ####");
    ExpectDataClose(data);
    data->Disconnect();
    const TTCPConnectionPtr now = DataConnection();
    if (!now || !now->Connected()) {
      LogN(".RecoverFromTCPError.DeviceDataConnection disconnected");
    } else {
      LogErrorN(".RecoverFromTCPError.DeviceDataConnection NOT disconnected");
    }
  }
  if (DeviceManagementConnection->Connected()) {
    // The client is kept for the next request; only its connection goes.
    TTCPClientUse use(*DeviceManagementConnection);
    if (use.Held()) {
      LogN(".RecoverFromTCPError: Disconnect DeviceManagementConnection ####");
      DeviceManagementConnection->Disconnect();
    }
  }
  LogN(".RecoverFromTCPError: Close Device ");
  ClosePort();
  if (FSession.ResetCmdSent) {
    LogN(".RecoverFromTCPError after reset wait before re-Open");
    WaitSleep(FReported.PeerType == peerESP ? 3000 : 1000);
    LogN(".RecoverFromTCPError clear ResetCmdSent");
    FSession.ResetCmdSent = false;
  }
  recovery_.InterruptCount = 0;
  recovery_.KeptUserID = FSession.CFUserID.load();
  bool reopened = false;
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    LogN(".RecoverFromTCPError -> OpenPort");
    std::string error;
    // The open's success has cleared the errors before it; a clear here
    // would also wipe what the new connection reported since (a data loss).
    if (OpenAgain(TReopenKind::Recovery, error)) {
      Log(LogId, "##### RecoverFromTCPError: reopened  #####################");
      Log(LogId, "### Open Device ");
      reopened = true;
      break;
    }
    if (FResult.LastResult != QZ_Err_RepeatRequest) {
      FResult.ErrorText = std::string("Network device lost, connection closed!");
      break;
    }
    Log(LogId, "#### RecoverFromTCPError: retry reopen");
  }
  Log(LogId, "(" + ResultToStr(FResult.LastResult) + ") " + FResult.ErrorText.Get());
  LogN(".RecoverFromTCPError END #####");
  return reopened;
}
