// The requests of the command connection that the driving thread and the
// data server make: "CONNECT", "DISCONN" and "CMD.... ", each one connection
// cycle with a two-letter answer, and the builders of every request.
#include <string.h>

#include <chrono>
#include <exception>
#include <functional>

#include "helpers.h"
#include "lan_request_cycle.h"
#include "lan_wire.h"
#include "logger.h"
#include "missing_disconnect_list.h"
#include "network_device.h"

using namespace lan_requests;

// ---- Request builders ----

void TQZ_NetworkDevice::BuildConnectRequest(const std::string& Word, std::string& Request,
                                            std::string& LogText) {
  uint8_t user = FSession.CFUserID;
  if (Word == "CONNECT") {
    user = recovery_.KeptUserID;
    if (user == kNoUser) user = Identity().UserID;
  }
  const std::string word =
      Word + (user == kNoUser ? std::string(" ") : std::to_string(static_cast<int>(user) - 1));
  uint16_t port = server_port_;
  if (BeginsWith(word, "DISCONN")) {
    // The owed "DISCONN" names the server port of the earlier connection;
    // ServerPort itself is never changed for it, as requests built at the
    // same time on other threads read it.
    const std::string pending = missing_disconnect_.Update([](std::string& value) {
      std::string taken;
      taken.swap(value);
      return taken;
    });
    if (pending.size() >= 4) {
      port = static_cast<uint16_t>(std::stoul(pending.substr(pending.size() - 4), nullptr, 16));
    }
  }
  const std::string address = ServerAddr(port);
  Request = word + address + "\r\n";
  LogText = word + StringToHex(address);
}

void TQZ_NetworkDevice::BuildCmdRequest(const std::string& Cmd, std::string& Request,
                                        std::string& LogText) {
  std::string counted = std::string(1, static_cast<char>(Cmd.size())) + Cmd;
  const std::string address = ServerAddr();
  Request = "CMD.... " + address + " " + counted;
  LogText = "CMD.... " + StringToHex(address) + " " + CmdToText(counted);
  explicit_bzero(counted.data(), counted.size());  // a login carries the password
}

void TQZ_NetworkDevice::BuildBlockRequest(int32_t Len, int32_t Addr, bool Crypted,
                                          std::string& Request, std::string& LogText) {
  const std::string word = Crypted ? "BLO.... " : "BLK.... ";
  Request = word + ServerAddr() + " " + LittleEndian32(static_cast<uint32_t>(Len)) +
            LittleEndian32(static_cast<uint32_t>(Addr));
  LogText =
      word + StringToHex(ServerAddr()) + " " + std::to_string(Len) + " " + std::to_string(Addr);
}

// ---- "CONNECT" ----

bool TQZ_NetworkDevice::StartData() {
  TTCPClientUse use(*DeviceManagementConnection);
  if (!use.Held()) {
    // Only the data server's disconnect handler can hold it now; its
    // "DISCONN" must finish first.
    FResult.ErrorText = std::string("Previous Request is running");
    FResult.LastResult = QZ_Err_RepeatRequest;
    LogErrorN(".StartData " + FResult.ErrorText.Get());
    return false;
  }
  TLanRequestCycle cycle(*this, *DeviceManagementConnection, "StartData");
  cycle.single_receive = true;
  cycle.on_connected = [this] { ServerIP(DeviceManagementConnection->LocalIP()); };
  std::string log_text;
  std::string user_field;
  cycle.Run(
      [&](std::string& request, std::string& text) {
        BuildConnectRequest("CONNECT", request, text);
        user_field = request.substr(7, 1);
      },
      log_text);
  using O = TLanRequestCycle::TOutcome;
  if (cycle.outcome == O::ConnectFailed) {
    FResult.ErrorText = cycle.error;
    FResult.LastResult = QZ_Err_ConnectFailed;
    cycle.LogException(".StartData.Connect failed: " + cycle.error);
    return false;
  }
  if (cycle.outcome == O::PeerClosed) {
    FResult.ErrorText = std::string("CONNECT-Request failed: TCP-connection closed");
    FResult.LastResult = QZ_Err_RequestFailed;
    cycle.LogException(".StartData failed: " + FResult.ErrorText.Get());
    return false;
  }
  if (cycle.outcome == O::Failed) {
    FResult.ErrorText = cycle.error;
    FResult.LastResult = QZ_Err_RequestFailed;
    cycle.LogException(".CONNECT-Request failed: " + cycle.error);
    return false;
  }
  LogStream("{" + log_text + "}");
  LogStream("-> " + AnswerText(cycle.answer));
  const std::string& answer = cycle.answer;
  if (answer == "ok") {
    LogN(".StartData successful");
    FLastReceiveTime = GetTicks();
    return true;
  }
  if (answer.empty()) {
    FResult.LastResult = QZ_Err_RequestTimeout;
    FResult.ErrorText = std::string("CONNECT-Request timed out");
  } else if (answer == "sv") {
    FResult.LastResult = QZ_Err_AlreadyConnected;
    FResult.ErrorText = std::string("Already connected");
    LogErrorN(".StartData failed: already connected");
    device_disconnect_neccessary_ = true;
    return false;
  } else if (answer == "ta" || BeginsWith(answer, "fe")) {
    FResult.LastResult = QZ_Err_RepeatRequest;
    FResult.ErrorText = "Please repeat CONNECT-Request(" + AnswerText(answer) + ")";
  } else if (answer == "ab") {
    std::string candidate;
    if (user_field >= "0" && user_field <= "3") {
      const std::string slot = std::to_string(user_field[0] - '0' + 1);
      MissingDisconnectList().Walk([&](size_t index, const TMissingDisconnect& item) {
        if (item.IP == FIP && BeginsWith(item.Entry, ("UserID=" + slot).c_str())) {
          candidate = item.Entry;
          LogN(".StartData found misssing disconnect " + item.Entry);
          return true;
        }
        LogN(".StartData missing " + std::to_string(index) + " passt nicht: " + item.Entry);
        return false;
      });
    }
    FResult.LastResult = QZ_TooManyUser;
    LogN(".StartData response ab -> Too many users");
    FResult.ErrorText = "CONNECT-Request to " + FDeviceName + " failed: Too many users";
    if (cycle.raw.size() == kTooManyUsersAnswerSize) {
      const std::string table = cycle.raw.substr(4, 16);
      SetUserConnected(table);
      FResult.ErrorText = FResult.ErrorText.Get() + ". " + FReported.UserConnected.Get();
      if (!candidate.empty()) {
        const size_t s = static_cast<size_t>(user_field[0] - '0');
        if (BinStrToIP(table.substr(s * 4, 4)) == FServerIP.Get()) {
          device_disconnect_neccessary_ = true;
          missing_disconnect_ = candidate;
          LogN(".StartData Abmeldung zu missingDisconnect=" + candidate + " wiederholen");
        }
      }
    }
  } else {
    FResult.LastResult = QZ_Err_RequestDenied;
    FResult.ErrorText = "CONNECT-Request to " + FDeviceName + " failed: " + AnswerText(answer);
  }
  LogErrorN(".StartData " + FResult.ErrorText.Get());
  return false;
}

// ---- "DISCONN" ----

bool TQZ_NetworkDevice::StopData(bool Lost) {
  const TTCPConnectionPtr data = DataConnection();
  // A request that runs on the command client (the driving thread's, while
  // this runs on the data server's thread) is left alone.
  std::unique_ptr<TTCPClient> temporary;
  TTCPClient* client = DeviceManagementConnection.get();
  bool held = client->TryAcquire();
  if (!held) {
    temporary = std::make_unique<TTCPClient>(FIP, FPort);
    client = temporary.get();
    held = client->TryAcquire();  // held, so that a stop of this side can end it
  }
  // On a data server's thread the request is for a connection that is gone:
  // a stop of this side ends it, and takes over what it owes.
  const bool server_thread = OnServerThread();
  TServerThreadRequest server_request;
  server_request.Client = client;
  // What is owed is taken, so that a thread beside this one does not send it
  // again; given back when no request reached the device or it asks for a
  // repeat.
  bool taken = false;
  bool begun = true;
  if (server_thread) {
    begun = BeginServerThreadRequest(server_request, Lost, taken);
  } else {
    taken = device_disconnect_neccessary_.exchange(false);
  }
  auto end_request = [&] {
    if (server_thread && begun) EndServerThreadRequest(server_request);
    if (held) client->Release();
  };
  if (!begun) {
    end_request();
    LogErrorN(".StopData: the data server is being stopped -> DISCONN not sent");
    return false;
  }
  if (!Lost && !taken && !(data && data->Connected())) {
    end_request();
    return true;
  }
  if (temporary) LogN(".StopData temporären Client erzeugt");
  TLanRequestCycle cycle(*this, *client, "StopData");
  if (server_thread) cycle.server_request = &server_request;
  // The device may close the data connection as soon as it has read the
  // request: the close is expected from before the write on. Every path on
  // which no "DISCONN" reached the device takes the mark back, from the same
  // connection only.
  TCloseMark mark;
  cycle.before_write = [this, &mark] { mark = ExpectDataClose(); };
  std::string log_text;
  cycle.Run([&](std::string& request,
                std::string& text) { BuildConnectRequest("DISCONN", request, text); },
            log_text);
  end_request();
  if (temporary) LogN(".StopData temporären Client freigeben");
  // A stop of this side has ended the request and taken over what it owed.
  if (server_request.Ended) taken = false;
  if (server_request.Ended && cycle.outcome != TLanRequestCycle::TOutcome::Answered) {
    if (!cycle.written) TakeBackDataClose(mark);
    LogErrorN(std::string(".StopData: the data server is being stopped -> DISCONN ") +
              (cycle.written ? "not answered" : "not sent"));
    return false;
  }
  using O = TLanRequestCycle::TOutcome;
  if (cycle.outcome == O::ConnectFailed) {
    FResult.ErrorText = cycle.error;
    FResult.LastResult = QZ_Err_ConnectFailed;
    cycle.LogException(".StopData.Connect failed: " + cycle.error);
    if (taken) device_disconnect_neccessary_ = true;
    return false;
  }
  bool ok = false;
  if (cycle.outcome != O::Answered) {
    FResult.ErrorText = cycle.outcome == O::PeerClosed
                            ? std::string("DISCONN-Request failed: TCP connection closed")
                            : cycle.error;
    FResult.LastResult = QZ_Err_RequestFailed;
    TakeBackDataClose(mark);
    cycle.LogException(".StopData failed: " + FResult.ErrorText.Get());
  } else {
    LogStream("{" + log_text + "}");
    LogStream("-> " + AnswerText(cycle.answer));
    const std::string& answer = cycle.answer;
    if (answer == "ok") {
      ok = true;
      LogN(".StopData successful");
    } else {
      if (answer.empty()) {
        FResult.LastResult = QZ_Err_RequestTimeout;
        FResult.ErrorText = "Request " + log_text + " timed out";
        TakeBackDataClose(mark);
      } else if (BeginsWith(answer, "fe")) {
        FResult.LastResult = QZ_Err_RepeatRequest;
        FResult.ErrorText = "repeat DISCONN-Request(" + AnswerText(answer) + ")";
      } else {
        FResult.LastResult = QZ_Err_RequestDenied;
        FResult.ErrorText = "Request " + log_text + " failed: " + AnswerText(answer);
        TakeBackDataClose(mark);
      }
      LogErrorN(".StopData " + FResult.ErrorText.Get());
    }
  }
  if (taken && FResult.LastResult == QZ_Err_RepeatRequest) device_disconnect_neccessary_ = true;
  return ok;
}

// ---- "CMD.... " ----

void TQZ_NetworkDevice::AcceptedCommand(uint64_t Ticket, const std::string& Cmd) {
  std::lock_guard<std::mutex> guard(last_command_lock_);
  if (Ticket < last_command_ticket_) {
    LogN(".AcceptedCommand: " + CmdToText(Cmd) + " answered after a later command");
    return;
  }
  last_command_ticket_ = Ticket;
  SetLastCommand(Cmd);
}

bool TQZ_NetworkDevice::SendServerCmd(const std::string& Cmd) {
  // The request carries the length in one byte: a longer command cannot be
  // told to the device.
  if (Cmd.size() > kMaxCmdLen) {
    FResult.ErrorText = "CMD too long (" + std::to_string(Cmd.size()) + ")";
    FResult.LastResult = QZ_Err_BadFormat;
    LogErrorN(".SendServerCmd failed: " + FResult.ErrorText.Get());
    return false;
  }
  // A command goes out for the open it is written in, only while that open's
  // data connection is not lost. A device not open takes it as it is.
  const TOpenStatePtr open = CurrentOpen();
  auto not_sent = [&] {
    FResult.ErrorText = NotSentText(*open);
    FResult.LastResult = QZ_Err_Disconnected;
    LogErrorN(".SendServerCmd(" + CmdToText(Cmd) + ") not sent: " + FResult.ErrorText.Get());
    return false;
  };
  if (open->Lost) return not_sent();
  if (ping_needed_ && !CheckIP(FIP)) {
    const std::string ping_error = FPingError.Get();
    FResult.ErrorText = "No connection to network device " + FIP +
                        (ping_error.empty() ? std::string() : ": " + ping_error);
    FResult.LastResult = QZ_Err_ConnectFailed;
    LogErrorN(".SendServerCmd failed " + FDeviceName);
    return false;
  }
  ping_needed_ = false;
  AwaitHardFeatureAnswer(Cmd);
  WaitCommandDelay(".SendServerCommand: delay cmd [ms] ");
  TTCPClientUse use(*DeviceManagementConnection);
  if (!use.Held()) {
    FResult.ErrorText = std::string("Previous Request is running");
    FResult.LastResult = QZ_Err_RepeatRequest;
    return false;
  }
  const TCmdResponseType remembered = FSession.CmdResponse;
  if (FReported.PeerType == peerESP && IsReadNVSCmd(Cmd)) {
    SetCmdResponse(crt_readNVS);
    LogN(".SendServerCmd: IsReadNVSCmd -> wait CmdResponse=" +
         CmdResponseToStr(FSession.CmdResponse));
  }
  TLanRequestCycle cycle(*this, *DeviceManagementConnection, "SendServerCmd");
  cycle.log_peer = false;
  cycle.open = open;
  cycle.open_not_ended = false;
  // A device that switches its partition drops the data connection as soon
  // as it has taken the command: that close is expected from before the
  // write on, and the mark is taken back when the command did not go through.
  const bool drops_data =
      Cmd.size() >= 2 && static_cast<uint8_t>(Cmd[0]) == 0x85 && (Cmd[1] == '1' || Cmd[1] == '2');
  TCloseMark mark;
  if (drops_data) cycle.before_write = [this, &mark] { mark = ExpectDataClose(); };
  auto not_taken = [&] { TakeBackDataClose(mark); };
  std::string log_text;
  cycle.Run([&](std::string& request, std::string& text) { BuildCmdRequest(Cmd, request, text); },
            log_text);
  const std::string hex = CmdToText(Cmd);
  using O = TLanRequestCycle::TOutcome;
  if (cycle.outcome != O::Answered || cycle.answer != "ok") not_taken();
  if (cycle.outcome == O::NotSent) {
    SetCmdResponse(remembered);
    return not_sent();
  }
  if (cycle.outcome == O::ConnectFailed) {
    std::string shown = hex;
    if (Cmd.size() > 10) {
      shown = CmdToText(Cmd.substr(0, 10));
      if (shown.size() < 3 || shown.compare(shown.size() - 3, 3, "...") != 0) shown += "...";
    }
    FResult.ErrorText = "Command (" + shown + ") failed: " + cycle.error;
    FResult.LastResult = QZ_Err_ConnectFailed;
    ping_needed_ = true;
    cycle.LogException(".SendServerCmd.Connect (" +
                       CmdToText(std::string(1, static_cast<char>(Cmd.size())) + Cmd) +
                       ") failed: " + FResult.ErrorText.Get());
    return false;
  }
  if (cycle.outcome != O::Answered) {
    FResult.ErrorText =
        "Command (" + hex + ") failed: " +
        (cycle.outcome == O::PeerClosed ? std::string("TCP connection closed") : cycle.error);
    FResult.LastResult = QZ_Err_RequestFailed;
    cycle.LogException(".SendServerCmd failed: " + FResult.ErrorText.Get());
    return false;
  }
  LogStream("{" + hex + "} -> " + AnswerText(cycle.answer));
  const std::string shown = log_text.substr(0, 40);
  const std::string& answer = cycle.answer;
  if (answer != "ok") {
    if (answer.empty()) {
      ping_needed_ = true;
      FResult.ErrorText = "Request " + shown + " timed out -> PingNeeded";
      FResult.LastResult = QZ_Err_RequestTimeout;
    } else if (answer == "bu" || BeginsWith(answer, "fe")) {
      FResult.ErrorText = std::string("Command execution denied (busy), please repeat CMD");
      FResult.LastResult = QZ_Err_RepeatRequest;
    } else {
      FResult.ErrorText = "Request " + shown + " failed: " + AnswerText(answer);
      FResult.LastResult = QZ_Err_RequestDenied;
    }
    LogErrorN(".SendServerCmd " + FResult.ErrorText.Get());
    SetCmdResponse(remembered);
    return false;
  }
  FResult.ClearOwnError();
  const uint8_t b0 = static_cast<uint8_t>(Cmd[0]);
  const uint8_t b1 = Cmd.size() > 1 ? static_cast<uint8_t>(Cmd[1]) : 0;
  if ((b0 == 0x85 && (b1 == '#' || b1 == 'C')) || b0 == 0x02 || b0 == 0x03) {
    LogN(".SendServerCmd: FRAM access -> delay next command");
    SetDelayNextCmdMs(kFramDelayMs);
  } else if (b0 == 0x85 && b1 == '%') {
    LogN(".SendServerCmd: NVS access -> delay next command");
    SetDelayNextCmdMs(kNvsWriteDelayMs);
  } else if (b0 == 0x85 && (b1 == '1' || b1 == '2')) {
    LogN(".SendServerCmd: disconnect requested");  // marked before the write
  }
  if (FReported.PeerType == peerESP) {
    // A login is kept without its password: only its prefix matters for
    // the answers that follow.
    AcceptedCommand(cycle.ticket, IsLoginCmd(Cmd) ? Cmd.substr(0, 2) : Cmd);
    if (Is7020Cmd(Cmd)) {
      LogN(".SendServerCmd: Is7020Cmd");
      const uint8_t c = b0 & 0x7F;
      TCmdResponseType response = FSession.CmdResponse;
      if (c == 0x0A) {
        response = crt_phaseReset;
      } else if (c >= 0x20 && c <= 0x2F) {
        response = crt_interval;
      } else if (c >= 0x40 && c <= 0x4F) {
        response = crt_mode;
      } else if (c >= 0x50 && c <= 0x5F) {
        const uint16_t header = FReported.VRXReportHeader;
        if (header != 0xFFFF && (header & 0x30) == 0x30) {
          LogN(".SendServerCmd: Header=" + IntToHexDigits(header, 4) +
               " invalid scrambler cmd -> no wait CmdResponse");
        } else {
          response = crt_scrambler;
        }
      }
      SetCmdResponse(response);
    } else if (IsChannelCmd(Cmd)) {
      SetCmdResponse(crt_channel);
      LogN(".SendServerCmd: IsChannelCmd -> wait CmdResponse=" +
           CmdResponseToStr(FSession.CmdResponse));
    }
  }
  return true;
}
