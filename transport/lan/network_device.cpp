/*
 * Builds and tears down the LAN device object and carries its reads, its command writes and its
 * address settings. DeviceRead and the peeks ask the base class first; when nothing comes,
 * HandleNothingRead decides between reporting the silence, starting recovery and waiting for data.
 * DeviceWrite passes commands to SendServerCmd and keeps marks on the current open that tell how
 * incoming data are to be treated. Teardown has a fixed order: port, server, one-shot threads,
 * password.
 */
#include "network_device.h"

#include <string.h>

#include <exception>

#include "clock.h"
#include "helpers.h"
#include "logger.h"
#include "missing_disconnect_list.h"
#include "ping.h"

namespace {

const char* TrueFalse(bool b) {
  return b ? "True" : "False";
}

}  // namespace

// Three clients go to the same address and port, so that a connection test or a feature query on
// its own thread does not share a client with DeviceManagementConnection.
TQZ_NetworkDevice::TQZ_NetworkDevice(int32_t LogId, int32_t DeviceIndex, TQZ_Event* ReceiveEvent,
                                     bool ResetEventOnEmpty, const std::string& IP,
                                     const std::string& HostName)
    : TQZ_BaseDevice(QZ_Remote, LogId, DeviceIndex, ReceiveEvent, ResetEventOnEmpty),
      FHostName(HostName),
      FIP(IP),
      FDeviceName(IP + ":" + std::to_string(kDevicePort)),
      DeviceManagementConnection(std::make_unique<TTCPClient>(IP, kDevicePort)),
      FTryClient(std::make_unique<TTCPClient>(IP, kDevicePort)),
      FHardFeatureClient(std::make_unique<TTCPClient>(IP, kDevicePort)) {
  MissingDisconnectList();  // exists from the first device on
  FSession.DirectCmdWrite = true;
  LogN(".Created: " + ToString() + ", Self=" + std::to_string(reinterpret_cast<uintptr_t>(this)));
}

TQZ_NetworkDevice::~TQZ_NetworkDevice() {
  LogN(".Destroy: " + ToString() + ", Self=" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  try {
    // An exception that left the destructor would end the program, so it is logged here and the
    // rest of the teardown still runs.
    ClosePort();
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".Destroy: ClosePort failed", e);
  }
  {
    // No server event runs after this; a stop from one of them returns at
    // once instead of waiting for the lock held here, and a request of one
    // of them ends.
    if (EndServerThreadRequests()) {
      device_disconnect_neccessary_ = true;
      StopData();
    }
    std::unique_lock<std::mutex> guard(server_lock_, std::defer_lock);
    LockServer(guard);
    server_stopping_ = true;
    if (FServer) FServer->Deactivate();
    FServer.reset();
    FreeRetiredServers();
    server_exists_ = false;
    server_active_ = false;
  }
  // The one-shot threads work on this object: wake their requests and let
  // them end before anything goes.
  FTryClient->Abort();
  FHardFeatureClient->Abort();
  if (!one_shot_threads_.WaitAll(timeouts_.ThreadEndMs)) {
    LogErrorN(".Destroy: one-shot threads still run -> wait");
    // There is no upper limit to this wait: the threads use this object, so the destructor must
    // not return before the last one has ended. The aborts are repeated each round, as a thread
    // may have reached its client only after the previous one.
    while (!one_shot_threads_.WaitAll(timeouts_.ThreadEndMs)) {
      FTryClient->Abort();
      FHardFeatureClient->Abort();
    }
  }
  WipePassword();
  LogN(" Destroyed");
}

void TQZ_NetworkDevice::LogN(const std::string& Text) const {
  Log(LogId, FName + Text);
}

void TQZ_NetworkDevice::LogErrorN(const std::string& Text) const {
  LogError(LogId, FName + Text);
}

void TQZ_NetworkDevice::LogExceptionN(const std::string& Text, const std::exception& E) const {
  LogException(LogId, FName + Text, E);
}

void TQZ_NetworkDevice::LogStream(const std::string& Text) const {
  // The stream log is the one after the device's own: LogId 4 writes to 5. A negative LogId must
  // be dropped here, since -1 would otherwise turn into log 0.
  if (LogId >= 0) Log(LogId + 1, Text);
}

std::string TQZ_NetworkDevice::ToString() const {
  std::string s = "QZ_Network: Device=" + FDeviceName;
  if (server_exists_) {
    s += ", Server=" + GetServerAddress() + ", active=" + TrueFalse(IsServerActive());
  }
  s += ", PeerType=" + PeerTypeToStr(FReported.PeerType);
  if (FReported.PeerType == peerESP && !FHostName.empty()) s += ", Host=" + FHostName;
  return s;
}

// A value of -1 without SerialNumberKnown means not read yet. Only a Coldfire peer is then asked,
// through ReadFlash; for other peers, and when the read brings nothing, the caller gets -1 back.
int32_t TQZ_NetworkDevice::GetSerialNumberValue() {
  if (FReported.SerialNumberKnown || FReported.SerialNumberValue != -1)
    return FReported.SerialNumberValue;
  if (FReported.PeerType == peerColdfire) {
    Log(LogId, "NetworkDevice.GetSerialNumberValue -> ReadFlash");
    ReadFlash();
  } else if (FReported.PeerType == peerESP) {
    Log(LogId, "NetworkDevice.GetSerialNumberValue: ESP, nothing read");
  }
  return FReported.SerialNumberValue;
}

void TQZ_NetworkDevice::ClearInterruption() {
  // With no interruption counted the error state is left alone, so that ordinary successful reads
  // do not wipe an error that has another cause.
  if (recovery_.InterruptCount == 0) return;
  Log(LogId, "### NetworkDevice: Fehler Empfangsunterbrechung zurücksetzen ###");
  recovery_.InterruptCount = 0;
  FResult.ClearOwnError();
}

// True tells the caller to try its read once more; it comes only with BlockingIO and after
// WaitReceiveEvent has returned true. An exceeded receive time gives false in either mode, whether
// recovery was started or QZ_HardwareFault was recorded.
bool TQZ_NetworkDevice::HandleNothingRead() {
  // Without recovery nothing restarts the time-out: one silence is reported
  // once, and the reads stay quiet until data flow again or the device is
  // opened anew.
  const TOpenStatePtr open = CurrentOpen();
  if (Identity().RecoverMode == 0 && open->SilenceReported) return false;
  if (ReceiveTimeExceeded()) {
    if (Identity().RecoverMode != 0) {
      RecoverFromTCPError();
    } else {
      FResult.LastResult = QZ_HardwareFault;
      FResult.ErrorText = std::string(
          "NetworkDevice does not send measurement data: Please check measurement hardware!");
      LogError(LogId, FResult.ErrorText.Get() + " -> no recover");
      open->SilenceReported = true;
    }
    return false;
  }
  return Identity().BlockingIO && WaitReceiveEvent();
}

void TQZ_NetworkDevice::DeviceRead(std::string& S, uint8_t N) {
  TQZ_BaseDevice::DeviceRead(S, N);
  if (S.empty()) {
    if (Identity().ContextTool) {
      Log(LogId, "NetworkDevice.DeviceRead: ToolsModus nichts gelesen");
      return;
    }
    // At most one second try; if that is empty too, the caller gets an empty S.
    if (HandleNothingRead()) TQZ_BaseDevice::DeviceRead(S, N);
  }
  if (!S.empty()) ClearInterruption();
  // Reached with or without data; only an empty read in ContextTool mode has returned before this.
  CheckReconnect();
}

void TQZ_NetworkDevice::DevicePeek(std::string& S, int32_t N) {
  TQZ_BaseDevice::DevicePeek(S, N);
  if (S.empty() && !Identity().ContextTool && HandleNothingRead()) TQZ_BaseDevice::DevicePeek(S, N);
}

bool TQZ_NetworkDevice::DevicePeekChar(uint8_t& C) {
  if (TQZ_BaseDevice::DevicePeekChar(C)) return true;
  if (Identity().ContextTool || !HandleNothingRead()) return false;
  return ReceiveBuffer->PeekChar(C);
}

// Peeking leaves the interruption count as it is. Only confirming the peeked bytes clears it, as a
// non-empty DeviceRead does.
bool TQZ_NetworkDevice::ConfirmPeekedData(uint16_t N) {
  const bool ok = TQZ_BaseDevice::ConfirmPeekedData(N);
  if (ok) ClearInterruption();
  return ok;
}

void TQZ_NetworkDevice::ToolsRead(std::string& S, uint8_t N) {
  if (FSession.FlashReadState == 1 || FSession.FlashReadState == 2) {
    Log(LogId, "NetworkDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  }
  TQZ_BaseDevice::ToolsRead(S, N);
}

// True does not prove that the bytes went out: a skipped version command and an ESP's 0x05, which
// becomes TestCloseDataConnection, also return true. Every other command goes through
// SendServerCmd, and after a failure FResult tells why.
bool TQZ_NetworkDevice::DeviceWrite(const std::string& Cmd) {
  if (Cmd.empty()) return false;
  // A plain char may be signed; 0x85 would then compare as -123 and miss the range checks below.
  const uint8_t b = static_cast<uint8_t>(Cmd[0]);
  const std::string hex = CmdToText(Cmd);
  // The exchange stands last in the condition, so the mark is used up only by a version command to
  // an ESP peer. The next such command finds it false and is sent.
  if (FReported.PeerType == peerESP && (b == 0x01 || b == 0x80 || b == 0x81) &&
      CurrentOpen()->IgnoreFirstVersionCmd.exchange(false)) {
    LogN(".DeviceWrite(" + hex + "): ignore first version command");
    return true;
  }
  if (FReported.PeerType == peerESP && b == 0x05) {
    LogErrorN(".DeviceWrite(" + hex + "): -> TestCloseDataConnection");
    TestCloseDataConnection();
    return true;
  }
  // The marks belong to the open the command goes out in, and hold only
  // for a command that went out: a failed one gives them back. They are set
  // before the write, as the answer may come before the "ok" is read.
  const TOpenStatePtr open = CurrentOpen();
  const bool users_query = Cmd == std::string("\x85\x42\x01", 3);
  bool users_before = false;
  if (users_query) {
    // The former value is kept, so that a failed query does not take away a mark that an earlier
    // query had set.
    users_before = open->ReadConnectedUsers.exchange(true);
    LogN(".DeviceWrite -> ReadConnectedUsers");
  }
  // Covers commands from 0x80 up, except 0x85 and 0xBC to 0xBF: 0x90 sets the mark, while 0x20,
  // 0x85 and 0xBD leave it alone.
  const bool ignores_data = b >= 0x80 && b != 0x85 && !(b >= 0xBC && b <= 0xBF);
  bool remembered = false;
  if (ignores_data) {
    remembered = open->IgnoreData.exchange(true);
    LogN(".DeviceWrite(" + hex + "): IgnoreDataUntilStreamInterrupted ###");
  }
  bool ok = false;
  // Only QZ_Err_RepeatRequest leads to another try; any other failure ends the loop at once. The
  // delay is not slept here but stored for the next command. It is also set after the last try,
  // and then applies to whatever command follows.
  for (int attempt = 0; attempt < kSendTries; ++attempt) {
    ok = SendServerCmd(Cmd);
    if (ok || FResult.LastResult != QZ_Err_RepeatRequest) break;
    LogN(".DeviceWrite: Repeat");
    SetDelayNextCmdMs(kRepeatDelayMs);
  }
  const bool login = Cmd.size() >= 2 && Cmd.compare(0, 2, "\x85\x12") == 0;
  if (ok) {
    Log(LogId, "{" + hex + "}");  // a login shows as {8512...}
    if (Cmd == "\x85\x50" || Cmd == "\x85\x51") {
      LogN(".DeviceWrite ResetCmdSent");
      FSession.ResetCmdSent = true;
    }
  } else if (login && FResult.LastResult == QZ_Err_RequestDenied) {
    // Only a denied request is reworded. A login that timed out or found no connection keeps its
    // own error text.
    LogN(".DeviceWrite(8512...): change error message ###");
    FResult.ErrorText = std::string("Login failed: invalid password");
  }
  if (users_query && !ok) open->ReadConnectedUsers = users_before;
  if (ignores_data) {
    if (!ok) {
      open->IgnoreData = remembered;
      LogErrorN(".DeviceWrite(" + hex + ") failed -> restore IgnoreDataUntilStreamInterrupted " +
                TrueFalse(remembered));
    } else if (open->IgnoreData) {
      // Cleared only while the mark still stands. If it was taken back during the write, the
      // buffer may already hold data that belong after the command, and those must stay.
      ReceiveBuffer->Clear();
    }
  }
  return ok;
}

void TQZ_NetworkDevice::SetCryptPassword(const std::string& Value) {
  if (Value == FCryptPassword) return;
  LogN(".SetCryptPassword");
  // Wiped before the assignment, which could otherwise free the old buffer, or overwrite only part
  // of it, with old characters left in memory.
  WipePassword();
  FCryptPassword = Value;  // the bytes as they are
}

void TQZ_NetworkDevice::WipePassword() {
  // Must come before clear(), after which the size is 0 and nothing would be overwritten. Unlike a
  // plain memset, explicit_bzero is not optimized away.
  explicit_bzero(FCryptPassword.data(), FCryptPassword.size());
  FCryptPassword.clear();
}

std::string TQZ_NetworkDevice::GetServerAddress() const {
  const std::string ip = FServerIP.Get();
  return (ip.empty() ? std::string("0.0.0.0") : ip) + ":" + std::to_string(server_port_.load());
}

std::string TQZ_NetworkDevice::ServerAddr() const {
  return ServerAddr(server_port_);
}

// The binary counterpart of GetServerAddress. Without usable address bytes the result is empty as
// a whole, never just a colon and a port.
std::string TQZ_NetworkDevice::ServerAddr(uint16_t Port) const {
  const std::string bytes = FServerIPBytes.Get();
  if (bytes.empty()) return std::string();
  return bytes + ":" + WordToBinStr(Port);
}

void TQZ_NetworkDevice::ServerIP(const std::string& IP) {
  FServerIP = IP;
  std::string bytes;
  try {
    bytes = IPToBinStr(IP);
  } catch (const std::exception& e) {
    LogExceptionN(".ServerIP: " + IP, e);
  }
  // Stored even when the conversion failed: empty bytes make ServerAddr return an empty string
  // instead of the previous address. The text form in FServerIP keeps the new value in either
  // case.
  FServerIPBytes = bytes;
  LogN(".ServerIP: " + IP + " = 0x" + StringToHex(bytes));
}

void TQZ_NetworkDevice::SetServerPort(uint16_t Port) {
  const uint16_t old = server_port_;
  LogN(".SetServerPort: old=" + std::to_string(old) + ", new=" + std::to_string(Port));
  // The first port other than 0 stays: after 5000, a second 5000 passes silently, while 5001 is
  // logged and refused.
  if (old == 0) {
    server_port_ = Port;
  } else if (Port != old) {
    LogErrorN(".SetServerPort failed, already running");
  }
}

bool TQZ_NetworkDevice::IsServerActive() const {
  return server_active_;
}

// FPingError is emptied first, so after a success it holds no older failure. An exception counts
// as a failed ping and does not reach the caller.
bool TQZ_NetworkDevice::CheckIP(const std::string& IP) {
  const uint64_t start = GetTicks();
  FPingError = std::string();
  try {
    std::string output;
    if (Ping(IP, kPingTimeoutMs, output)) return true;
    FPingError = ReplaceCRLF(output, ' ');
    LogErrorN(".CheckIP(" + IP + "): Ping failed (" + FPingError.Get() +
              ") after ticks=" + std::to_string(TicksSince(start)));
  } catch (const std::exception& e) {
    FPingError = std::string(e.what());
    LogExceptionN(".CheckIP failed", e);
  }
  return false;
}

// Text is output only. A code without a wording of its own keeps its number and Msg: 5 gives
// "NetworkDevice.SocketError(5): " followed by Msg.
void TQZ_NetworkDevice::SocketError(std::string& Text, int Code, const std::string& Msg) {
  if (Code == 101) {
    Text = "No connection to network";
  } else if (Code == 113) {
    Text = "No connection to network device";
  } else {
    Text = "NetworkDevice.SocketError(" + std::to_string(Code) + "): " + Msg;
  }
  LogError(LogId, "NetworkDevice.SocketError=" + std::to_string(Code) + " -> " + Text);
}

std::string TQZ_NetworkDevice::BindingToString(const TTCPConnection* Binding) {
  if (!Binding) return std::string();
  return "Peer=" + Binding->PeerIP() + ":" + std::to_string(Binding->PeerPort()) +
         ", IP=" + Binding->LocalIP() + ":" + std::to_string(Binding->LocalPort());
}

// For an ESP peer a delay of 1 is not slept but reset to 0, so the command goes out at once. Any
// other delay is slept in full, and this method does not reset it. The number is appended to
// `what` for the log.
void TQZ_NetworkDevice::WaitCommandDelay(const std::string& what) {
  const int32_t d = GetDelayNextCmdMs();
  if (d == 0) return;
  if (FReported.PeerType == peerESP && d == 1) {
    SetDelayNextCmdMs(0);
    return;
  }
  LogN(what + std::to_string(d));
  WaitSleep(static_cast<uint32_t>(d));
}
