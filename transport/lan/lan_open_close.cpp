// Opening and closing a LAN device: ping, the data server, "CONNECT" and the
// device's data connection, the tools-mode login; and the way back.
#include <string.h>

#include <exception>

#include "helpers.h"
#include "logger.h"
#include "missing_disconnect_list.h"
#include "network_device.h"

bool TQZ_NetworkDevice::OpenPort(std::string& ErrText) {
  ErrText.clear();
  if (FSession.PortIsOpened) return true;
  FOpenTicks = 0;
  LogN(".OpenPort " + FDeviceName + (Identity().BlockingIO ? " (BlockingIO)" : ""));
  if (!CheckIP(FIP)) {
    const std::string ping_error = FPingError.Get();
    FResult.ErrorText = "No connection to network device " + FIP +
                        (ping_error.empty() ? std::string() : ": " + ping_error);
    FResult.LastResult = QZ_Err_ConnectFailed;
    LogErrorN(".OpenPort failed " + FDeviceName);
    ErrText = FResult.ErrorText.Get();
    return false;
  }
  // The user slot is kept only over the close that command 0x05 asked for.
  if (!test_close_came_.exchange(false)) FSession.CFUserID = kNoUser;
  const TOpenStatePtr open = std::make_shared<TOpenState>();
  open->Running = true;
  {
    // The marks of a close belong to the link of their connection: the open
    // has none to clear, and a connection it gets starts with its own.
    std::lock_guard<std::mutex> guard(stream_lock_);
    // Nothing of the open before holds for this one. Only a reopen checks
    // its first Coldfire block, which can come while the open runs.
    EndOpenLocked(open_);
    open_ = open;
    recovery_.Reopened = reopen_kind_ == TReopenKind::Recovery;
    FReconnecting = reopen_kind_ == TReopenKind::DailyReconnect;
  }
  InitDeviceBufferAmount();
  FSession.LastValueCount = 0;
  FLastReceiveTime = 0;
  bool connected = false;  // the data connection came
  bool ok = false;
  if (StartServer()) {
    connected = OpenAttempts(open);
    ok = connected && (!Identity().ContextTool || OpenToolsMode(open));
  }
  // The open holds only while the data connection it waited for is still the
  // current one and up; a drop at any moment of it fails it, also one that the
  // connection's thread has not read to yet (the kernel has it). The check and
  // the open state are one step under the connection's lock, so a drop is
  // either seen here or handled after the open as a drop of an open device.
  bool lost = false;
  bool take_over = false;  // its close event has not come: the handling is the open's
  // A connection that replaced the awaited one is the open's too, even before
  // its connect event.
  const TTCPConnectionPtr newest = connected ? NewestDataConnection() : TTCPConnectionPtr();
  {
    std::lock_guard<std::mutex> guard(stream_lock_);
    if (newest) AdoptLocked(newest);
    const bool ours = connected && link_ && link_->Open == open;
    lost = open->Lost || (ok && !(ours && link_->Connection->Up()));
    if (lost && ours) {
      TakeLinkLocked();
      take_over = true;
    }
    open->Running = false;
    if (!ok || lost) {
      EndOpenLocked(open_);
      recovery_.Reopened = false;
      FReconnecting = false;
    }
    if (ok && !lost) {
      // A reopen continues the stream: a loss its reader was not told of
      // stays. An open of its own begins a new one.
      if (reopen_kind_ == TReopenKind::None) FResult.ForgetDataLoss();
      FResult.ClearOwnError();
      if (!open->DataLost.empty()) FResult.ReportDataLoss(open->DataLost);
      FSession.PortIsOpened = true;
    }
  }
  if (lost) {
    LogErrorN(".OpenPort: data connection lost");
    if (take_over) {
      DataConnectionLost("OpenPort");
    } else {
      StopServer();
    }
    FSession.PortIsOpened = false;
    FResult.LastResult = QZ_Err_Disconnected;
    FResult.ErrorText = "Data connection to " + FIP + " lost";
    ok = false;
  } else if (!connected) {
    StopServer();  // a failed tools mode has stopped it itself
  }
  if (ok) {
    LogN(".OpenPort ok " + FDeviceName);
    FOpenTicks = GetTicks();
    return true;
  }
  FSession.PortIsOpened = false;
  LogErrorN(".OpenPort failed " + FDeviceName);
  if (FResult.LastResult == QZ_Err_RepeatRequest) {
    FResult.ErrorText = "Connect to " + FDeviceName + " failed - command execution denied";
  }
  ErrText = FResult.ErrorText.Get();
  return false;
}

// "CONNECT" and the wait for the data connection, repeated while the device
// asks for it.
bool TQZ_NetworkDevice::OpenAttempts(const TOpenStatePtr& open) {
  bool ok = false;
  for (int attempt = 1; attempt <= kOpenTries; ++attempt) {
    if (attempt > 1) WaitSleep(100);
    ok = StartData();
    if (ok) {
      open->IgnoreFirstVersionCmd = FReported.PeerType != peerColdfire;
      const bool connected = WaitDataConnection(
          [this, &open] {
            const TTCPConnectionPtr c = DataConnectionLocked();
            return (c && c->Connected()) || open->Lost;
          },
          timeouts_.DataConnectionMs);
      if (open->Lost) return false;  // came and went: the open ends
      if (connected) {
        LogN(".OpenPort DataConnection connected");
      } else {
        FResult.ErrorText = "No Data connection to " + FIP + ". Please check firewall settings";
        FResult.LastResult = QZ_Err_RequestFailed;
        LogErrorN(".OpenPort: " + FResult.ErrorText.Get());
        device_disconnect_neccessary_ = true;
        LogN(".OpenPort -> Abmeldung senden");
        ok = false;
      }
    }
    if (!ok && device_disconnect_neccessary_) {
      // The device still counts this computer as connected, or the data
      // connection did not come.
      if (FResult.LastResult == QZ_TooManyUser) LogN(".OpenPort fehlende Abmeldung wiederholen");
      WaitSleep(50);
      StopData();
      if ((FResult.LastResult == QZ_TooManyUser || FResult.LastResult == QZ_Err_AlreadyConnected) &&
          attempt < kOpenTries) {
        LogN(".OpenPort Too many user/ Already connected -> retry StopData");
        FResult.LastResult = QZ_Err_RepeatRequest;
      }
    }
    if (Identity().ContextTool) break;
    if (ok || FResult.LastResult != QZ_Err_RepeatRequest) break;
  }
  return ok;
}

bool TQZ_NetworkDevice::OpenToolsMode(const TOpenStatePtr& open) {
  // No command goes out for an open whose data connection is lost: the device
  // would take it from a user it has let go. Each request holds that rule
  // itself (SendForOpen); a loss seen here ends the open at once.
  auto lost = [&] { return open->Lost.load(); };
  if (lost()) return false;
  if (FReported.PeerType == peerColdfire) {
    LogN(".OpenPort ToolsMode -> send ClearBuffer cmd");
    if (!DeviceWrite(std::string(1, '\x80'))) {
      StopServer();
      return false;
    }
  }
  if (lost()) return false;
  if (!FCryptPassword.empty()) {
    LogN(".OpenPort DoLogin");
    std::string login = "\x85\x12" + FCryptPassword;
    const bool accepted = DeviceWrite(login);
    explicit_bzero(login.data(), login.size());
    if (!accepted) {
      LogError(LogId, "Login falied");
      StopServer();
      // Set after the stop, whose "DISCONN" may leave a text of its own.
      FResult.ErrorText = std::string("Login failed: invalid password");
      return false;
    }
    LogN(".OpenPort Login successful");
  }
  if (lost()) return false;
  if (!DeviceWrite("\x85\x10")) {
    StopServer();
    return false;
  }
  return true;
}

bool TQZ_NetworkDevice::ClosePort() {
  if (!FSession.PortIsOpened) return true;
  Log(LogId, "### Close NetworkDevice " + FDeviceName + " ###");
  if (!CheckIP(FIP)) {
    EndOpen();
    EndSessionRequests();
    LogError(LogId, "TQZ_NetworkDevice.ClosePort " + FDeviceName +
                        ": no connection -> do not send DISCONNECT");
    if (!FSession.ResetCmdSent) AddMissingDisconnect("ClosePort");
    FSession.PortIsOpened = false;
    if (const TCloseMark mark = ExpectDataClose(); mark.Link) {
      LogError(LogId, "TQZ_NetworkDevice.ClosePort disconnect DeviceDataConnection");
      mark.Link->Connection->Disconnect();
      // The server goes on and the next open uses it. A close not taken by
      // its own event within the wait is taken here, its link with it, and
      // its late event finds another connection.
      AwaitDataConnectionClosed();
      std::lock_guard<std::mutex> guard(stream_lock_);
      if (link_ == mark.Link) TakeLinkLocked();
    } else {
      Log(LogId, "TQZ_NetworkDevice.ClosePort DeviceDataConnection already disconnected");
    }
    // The server stays; the next open uses it again.
    Log(LogId, "TQZ_NetworkDevice.ClosePort END");
    return false;
  }
  if (FSession.CmdResponse != crt_none) {
    Log(LogId,
        "TQZ_NetworkDevice.ClosePort: clear CmdResponse=" + CmdResponseToStr(FSession.CmdResponse));
    SetCmdResponse(crt_none);
  }
  if (Identity().ContextTool) DeviceWrite("\x85\x11");
  // The open ends with its last command.
  EndOpen();
  if (FSession.ForcedClose) {
    LogError(LogId, "TQZ_NetworkDevice.ClosePort ForcedClose -> DeviceDisconnectNeccessary");
    device_disconnect_neccessary_ = true;
  }
  FSession.ForcedClose = false;
  bool stopped = false;
  for (int i = 0; i < kSendTries; ++i) {
    stopped = StopData();
    if (stopped || FResult.LastResult != QZ_Err_RepeatRequest) break;
  }
  if (stopped) {
    AwaitDataConnectionClosed();
    const TTCPConnectionPtr data = DataConnection();
    if (!data) {
      Log(LogId, "### NetworkDevice.ClosePort: DeviceDataConnection closed");
    } else if (data->Connected()) {
      LogError(LogId, "### NetworkDevice.ClosePort: DeviceDataConnection NOT closed -> force");
      data->Disconnect();
    } else {
      LogError(LogId, "### NetworkDevice.ClosePort: DeviceDataConnection disconnected but not nil");
    }
  }
  const bool result = StopServer();
  FSession.PortIsOpened = false;
  return result;
}

void TQZ_NetworkDevice::AwaitDataConnectionClosed() {
  for (int n = 1; n <= 20 && DataConnection(); ++n) {
    Log(LogId, "### NetworkDevice.ClosePort: " + std::to_string(n) + ". Sleep 10 ms");
    WaitDataConnection([this] { return !link_; }, 10);
  }
}

void TQZ_NetworkDevice::TestCloseDataConnection() {
  const TTCPConnectionPtr connection = DataConnection();
  if (!connection) {
    LogErrorN(".TestCloseDataConnection: no data connection");
  } else if (connection->Connected()) {
    LogErrorN(".TestCloseDataConnection: disconnect data connection");
    {
      std::lock_guard<std::mutex> guard(stream_lock_);
      if (link_ && link_->Connection == connection) link_->TestClose = true;
    }
    connection->Disconnect();
  } else {
    LogErrorN(".TestCloseDataConnection: data connection NOT connected");
  }
}

void TQZ_NetworkDevice::CheckReconnect() {
  const uint64_t opened = FOpenTicks;
  if (opened == 0 || FReported.PeerType == peerESP || TicksSince(opened) <= kReconnectAfterMs)
    return;
  Log(LogId, FName + "CheckReconnect: more than one day elapsed");
  if (!ClosePort()) {
    LogError(LogId, FName + "CheckReconnect: close failed");
    return;
  }
  std::string error;
  if (!OpenAgain(TReopenKind::DailyReconnect, error)) {
    LogError(LogId, FName + "CheckReconnect: open failed " + error);
  }
}

bool TQZ_NetworkDevice::OpenAgain(TReopenKind Kind, std::string& ErrText) {
  reopen_kind_ = Kind;
  const bool ok = OpenPort(ErrText);
  reopen_kind_ = TReopenKind::None;
  return ok;
}
