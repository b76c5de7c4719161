// The requests of the command connection: "CONNECT", "DISCONN", "TRYBABY"
// and "CMD.... ", each one connection cycle with a two-letter answer.
#include <string.h>

#include <chrono>
#include <exception>
#include <functional>

#include "helpers.h"
#include "hooked_wait.h"
#include "lan_wire.h"
#include "logger.h"
#include "missing_disconnect_list.h"
#include "network_device.h"

namespace {

bool BeginsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// "ab" CR LF and the device's 16-byte table of its users.
constexpr size_t kTooManyUsersAnswerSize = 20;

bool IsLoginCmd(const std::string& cmd) {
  return cmd.size() >= 2 && cmd.compare(0, 2, "\x85\x12") == 0;
}

}  // namespace

// One request cycle on a client that the caller holds: connect, write, read
// the answer, disconnect. Every path ends with the client disconnected.
class TLanRequestCycle {
 public:
  // NotSent: the open the request was made for no longer holds.
  enum class TOutcome { Answered, ConnectFailed, PeerClosed, Failed, NotSent };

  TLanRequestCycle(TQZ_NetworkDevice& device, TTCPClient& client, std::string operation)
      : d_(device), client_(client), op_(std::move(operation)) {}

  // The answer is what one receive brings ("CONNECT"), else one line.
  bool single_receive = false;
  bool log_peer = true;
  // The open the request is made for; null for the requests that begin or
  // end a use of the device ("CONNECT", "DISCONN").
  TQZ_NetworkDevice::TOpenStatePtr open;
  // The open must not have ended either (the requests of its own threads).
  bool open_not_ended = true;
  // A request of a data server's thread, which a stop of this side ends.
  TQZ_NetworkDevice::TServerThreadRequest* server_request = nullptr;
  std::function<void()> on_connected;       // after the connect
  std::function<void()> before_write;       // before the request is built and written
  std::function<void()> before_disconnect;  // after the answer or a failed exchange

  TOutcome outcome = TOutcome::Failed;
  bool written = false;  // the request went out
  uint64_t ticket = 0;  // the request's place among those written (see AcceptedCommand)
  std::string answer;   // the answer text (before CR LF)
  std::string raw;      // the bytes of a single receive
  std::string error;    // the connect error text or the exception message
  bool timed_out = false;
  std::exception_ptr exception;  // of a failed connect or a failed exchange

  // Logs the cycle's exception with `text` in front (with the device's name).
  void LogException(const std::string& text) const {
    try {
      if (exception) std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      d_.LogExceptionN(text, e);
      return;
    }
    d_.LogErrorN(text);
  }

  void Run(const std::function<void(std::string& request, std::string& log_text)>& build,
           std::string& log_text) {
    if (open && (open_not_ended ? !open->Holds() : open->Lost.load())) {
      outcome = TOutcome::NotSent;
      return;
    }
    if (log_peer) {
      d_.LogN("." + op_ + ": Peer=" + client_.Host() + ":" + std::to_string(client_.Port()));
    }
    try {
      client_.Connect(d_.timeouts_.ConnectMs);
    } catch (const EIdSocketError& e) {
      d_.SocketError(error, e.LastError(), e.what());
      ConnectFailed();
      return;
    } catch (const std::exception& e) {
      error = Blanked(e.what());
      ConnectFailed();
      return;
    }
    try {
      if (on_connected) on_connected();
      if (before_write) before_write();
      std::string request;
      build(request, log_text);
      bool written = true;
      d_.WritingRequest(op_);
      try {
        if (open) {
          written = d_.SendForOpen(open, client_, request, open_not_ended, ticket);
        } else if (server_request != nullptr) {
          written = d_.SendForServerThread(*server_request, client_, request, ticket);
        } else {
          d_.WriteInOrder(client_, request, ticket);
        }
      } catch (...) {
        Wipe(request);
        throw;
      }
      Wipe(request);  // a login carries the password
      this->written = written;
      if (!written) {
        outcome = TOutcome::NotSent;
        Disconnect();
        return;
      }
      d_.LogN("." + op_ + " " + log_text + " -> Warte auf Antwort");
      if (single_receive) {
        raw = ReadWholeAnswer(d_.timeouts_.ConnectAnswerMs);
        const size_t end = raw.find("\r\n");
        answer = end == std::string::npos ? std::string() : raw.substr(0, end);
      } else {
        answer = client_.ReadLn(d_.timeouts_.AnswerMs);
        timed_out = client_.ReadLnTimedOut();
      }
      d_.LogN("." + op_ + " Antwort=" + AnswerText(answer));
      if (timed_out) {
        d_.LogN("." + op_ + " DisconnectSocket");
        client_.DisconnectSocket();
      }
      outcome = TOutcome::Answered;
    } catch (const EIdConnClosedGracefully& e) {
      outcome = TOutcome::PeerClosed;
      error = Blanked(e.what());
      exception = std::current_exception();
    } catch (const std::exception& e) {
      outcome = TOutcome::Failed;
      error = Blanked(e.what());
      exception = std::current_exception();
    }
    if (before_disconnect) before_disconnect();
    Disconnect();
  }

  // TCP may cut an answer anywhere: the receives are joined until the
  // answer's line end has come, and for "ab" its user table too, within the
  // one time-out of the answer. No answer is longer than "ab" with its table:
  // what a device sends beyond that is not read, so a flood neither fills
  // memory nor reaches the log.
  std::string ReadWholeAnswer(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string bytes;
    for (;;) {
      if (bytes.size() > kTooManyUsersAnswerSize) bytes.resize(kTooManyUsersAnswerSize);
      const size_t end = bytes.find("\r\n");
      if (end != std::string::npos &&
          (bytes.compare(0, end, "ab") != 0 || bytes.size() >= kTooManyUsersAnswerSize)) {
        return bytes;
      }
      if (bytes.size() >= kTooManyUsersAnswerSize) return bytes;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return bytes;
      std::string more;
      try {
        more = client_.ReadReceive(static_cast<int>(left));
      } catch (const EIdConnClosedGracefully&) {
        if (bytes.empty()) throw;
        return bytes;  // what came before the close is the answer
      }
      if (more.empty()) return bytes;
      bytes += more;
    }
  }

  void Disconnect() {
    client_.Disconnect();
    if (client_.Connected()) {
      d_.LogErrorN("." + op_ + " NOT disconnected -> free client");
      client_.DisconnectSocket();
    }
  }

 private:
  static void Wipe(std::string& bytes) { explicit_bzero(bytes.data(), bytes.size()); }

  // Each operation words and logs its own text for the failure.
  void ConnectFailed() {
    outcome = TOutcome::ConnectFailed;
    exception = std::current_exception();
    client_.DisconnectSocket();
  }

  TQZ_NetworkDevice& d_;
  TTCPClient& client_;
  const std::string op_;
};

// ---- Request builders ----

void TQZ_NetworkDevice::BuildConnectRequest(const std::string& Word, std::string& Request,
                                            std::string& LogText) {
  uint8_t user = CFUserID;
  if (Word == "CONNECT") {
    user = recovery_.KeptUserID;
    if (user == kNoUser) user = UserID;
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
    ErrorText = std::string("Previous Request is running");
    LastResult = QZ_Err_RepeatRequest;
    LogErrorN(".StartData " + ErrorText.Get());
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
    ErrorText = cycle.error;
    LastResult = QZ_Err_ConnectFailed;
    cycle.LogException(".StartData.Connect failed: " + cycle.error);
    return false;
  }
  if (cycle.outcome == O::PeerClosed) {
    ErrorText = std::string("CONNECT-Request failed: TCP-connection closed");
    LastResult = QZ_Err_RequestFailed;
    cycle.LogException(".StartData failed: " + ErrorText.Get());
    return false;
  }
  if (cycle.outcome == O::Failed) {
    ErrorText = cycle.error;
    LastResult = QZ_Err_RequestFailed;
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
    LastResult = QZ_Err_RequestTimeout;
    ErrorText = std::string("CONNECT-Request timed out");
  } else if (answer == "sv") {
    LastResult = QZ_Err_AlreadyConnected;
    ErrorText = std::string("Already connected");
    LogErrorN(".StartData failed: already connected");
    device_disconnect_neccessary_ = true;
    return false;
  } else if (answer == "ta" || BeginsWith(answer, "fe")) {
    LastResult = QZ_Err_RepeatRequest;
    ErrorText = "Please repeat CONNECT-Request(" + AnswerText(answer) + ")";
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
    LastResult = QZ_TooManyUser;
    LogN(".StartData response ab -> Too many users");
    ErrorText = "CONNECT-Request to " + FDeviceName + " failed: Too many users";
    if (cycle.raw.size() == kTooManyUsersAnswerSize) {
      const std::string table = cycle.raw.substr(4, 16);
      SetUserConnected(table);
      ErrorText = ErrorText.Get() + ". " + UserConnected.Get();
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
    LastResult = QZ_Err_RequestDenied;
    ErrorText = "CONNECT-Request to " + FDeviceName + " failed: " + AnswerText(answer);
  }
  LogErrorN(".StartData " + ErrorText.Get());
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
    ErrorText = cycle.error;
    LastResult = QZ_Err_ConnectFailed;
    cycle.LogException(".StopData.Connect failed: " + cycle.error);
    if (taken) device_disconnect_neccessary_ = true;
    return false;
  }
  bool ok = false;
  if (cycle.outcome != O::Answered) {
    ErrorText = cycle.outcome == O::PeerClosed
                    ? std::string("DISCONN-Request failed: TCP connection closed")
                    : cycle.error;
    LastResult = QZ_Err_RequestFailed;
    TakeBackDataClose(mark);
    cycle.LogException(".StopData failed: " + ErrorText.Get());
  } else {
    LogStream("{" + log_text + "}");
    LogStream("-> " + AnswerText(cycle.answer));
    const std::string& answer = cycle.answer;
    if (answer == "ok") {
      ok = true;
      LogN(".StopData successful");
    } else {
      if (answer.empty()) {
        LastResult = QZ_Err_RequestTimeout;
        ErrorText = "Request " + log_text + " timed out";
        TakeBackDataClose(mark);
      } else if (BeginsWith(answer, "fe")) {
        LastResult = QZ_Err_RepeatRequest;
        ErrorText = "repeat DISCONN-Request(" + AnswerText(answer) + ")";
      } else {
        LastResult = QZ_Err_RequestDenied;
        ErrorText = "Request " + log_text + " failed: " + AnswerText(answer);
        TakeBackDataClose(mark);
      }
      LogErrorN(".StopData " + ErrorText.Get());
    }
  }
  if (taken && LastResult == QZ_Err_RepeatRequest) device_disconnect_neccessary_ = true;
  return ok;
}

// ---- "TRYBABY" ----

bool TQZ_NetworkDevice::TestDataConnected() {
  uint64_t run = 0;
  {
    std::lock_guard<std::mutex> guard(recovery_.TryLock);
    run = recovery_.TryRun;
    recovery_.TryState = 1;
  }
  return TestDataConnected(run, CurrentOpen());
}

bool TQZ_NetworkDevice::TestDataConnected(uint64_t Run, const TOpenStatePtr& open) {
  std::string error;
  QZ_Result result = QZ_No_Err;
  // Finished only once the request has let go of its client, so that the
  // next test finds it free.
  const bool ok = TestDataConnectedCycle(open, error, result);
  std::lock_guard<std::mutex> guard(recovery_.TryLock);
  if (recovery_.TryRun != Run) {
    LogN(".TestDataConnected: the recovery that started it has ended -> outcome dropped");
    return ok;
  }
  recovery_.TryErrorText = error;
  recovery_.TryResult = result;
  recovery_.TryOk = ok;
  recovery_.TryState = 2;
  return ok;
}

void TQZ_NetworkDevice::ForgetConnectionTest() {
  std::lock_guard<std::mutex> guard(recovery_.TryLock);
  ++recovery_.TryRun;
  recovery_.TryState = 0;
}

bool TQZ_NetworkDevice::TestDataConnectedCycle(const TOpenStatePtr& open, std::string& Error,
                                               QZ_Result& Result) {
  // The test asks for the slot of the open that started it: once that open
  // no longer holds, the device may have given the slot to another user.
  auto not_sent = [&] {
    Error = NotSentText(*open);
    Result = QZ_Err_Disconnected;
    LogErrorN(".TestDataConnected not sent: " + Error);
    return false;
  };
  if (!open->Holds()) return not_sent();
  LogN(".TestDataConnected check IP via ping");
  if (!CheckIP(FIP)) {
    LogErrorN(".TestDataConnected ping " + FDeviceName + " failed -> do not send request");
    Error = "No connection to " + FDeviceName;
    Result = QZ_Err_PingFailed;
    return false;
  }
  TTCPClientUse use(*FTryClient);
  if (!use.Held()) {
    Error = std::string("Previous Request is running");
    Result = QZ_Err_RepeatRequest;
    LogErrorN(".TestDataConnected " + Error);
    return false;
  }
  TLanRequestCycle cycle(*this, *FTryClient, "TestDataConnected");
  cycle.open = open;
  cycle.on_connected = [this] {
    if (FServerIP.Get().empty()) ServerIP(FTryClient->LocalIP());
  };
  cycle.before_disconnect = [this] {
    if (FTryClient->HasSocket()) {
      LogN(".TestDataConnected disconnect, local port=" + std::to_string(FTryClient->LocalPort()));
    }
  };
  std::string log_text;
  cycle.Run([&](std::string& request,
                std::string& text) { BuildConnectRequest("TRYBABY", request, text); },
            log_text);
  using O = TLanRequestCycle::TOutcome;
  if (cycle.outcome == O::NotSent) return not_sent();
  bool ok = false;
  if (cycle.outcome == O::ConnectFailed) {
    Error = cycle.error;
    Result = QZ_Err_ConnectFailed;
    cycle.LogException(".TestDataConnected.Connect failed: " + cycle.error);
  } else if (cycle.outcome != O::Answered) {
    Error = cycle.outcome == O::PeerClosed
                ? std::string("Test Data Connected failed: TCP connection closed")
                : cycle.error;
    Result = QZ_Err_RequestFailed;
    cycle.LogException(".TestDataConnected failed: " + Error);
  } else if (cycle.answer == "ok") {
    ok = true;
    LogN(".TestDataConnected successful");
    Error = std::string();
    Result = QZ_No_Err;
  } else {
    const std::string& answer = cycle.answer;
    if (answer.empty()) {
      Error = "Request " + log_text + " timed out";
      Result = QZ_Err_RequestTimeout;
    } else if (BeginsWith(answer, "fe")) {
      Error = "repeat TRYBABY-Request(" + AnswerText(answer) + ")";
      Result = QZ_Err_RepeatRequest;
    } else {
      Error = "Request " + log_text + " failed: " + AnswerText(answer);
      Result = QZ_Err_RequestDenied;
      device_disconnect_neccessary_ = false;
    }
    LogErrorN(".TestDataConnected " + Error);
  }
  if (cycle.outcome != O::ConnectFailed) LogN(".TestDataConnected disconnected");
  return ok;
}

// ---- The hardware-feature query of an ESP peer ----

bool TQZ_NetworkDevice::ReadHardFeature() {
  return ReadHardFeature(CurrentOpen());
}

bool TQZ_NetworkDevice::ReadHardFeature(const TOpenStatePtr& open) {
  const std::string cmd("\x85\x45\x69\x05", 4);  // NVS integer 5: the hardware features
  if (!open->Holds()) {
    LogErrorN(".ReadHardFeature not sent: " + NotSentText(*open));
    EndHardFeatureWait(open);
    return false;
  }
  if (!TakeFeatureClient(open)) {
    LogErrorN(".ReadHardFeature " + (open->Holds() ? std::string("Previous Request is running")
                                                   : "not sent: " + NotSentText(*open)));
    EndHardFeatureWait(open);
    return false;
  }
  struct TRelease {
    TQZ_NetworkDevice& device;
    const TOpenStatePtr& open;
    ~TRelease() { device.ReleaseFeatureClient(open); }
  } release{*this, open};
  const TCmdResponseType remembered = CmdResponse;
  SetCmdResponse(crt_readNVS);
  TLanRequestCycle cycle(*this, *FHardFeatureClient, "ReadHardFeature");
  cycle.open = open;
  std::string log_text;
  cycle.Run([&](std::string& request, std::string& text) { BuildCmdRequest(cmd, request, text); },
            log_text);
  using O = TLanRequestCycle::TOutcome;
  const std::string hex = CmdToText(cmd);
  // A query the device did not take gets no answer: nothing waits for one.
  if (cycle.outcome != O::Answered || cycle.answer != "ok") EndHardFeatureWait(open);
  if (cycle.outcome == O::NotSent) {
    SetCmdResponse(remembered);
    LogErrorN(".ReadHardFeature not sent: " + NotSentText(*open));
    return false;
  }
  if (cycle.outcome == O::ConnectFailed) {
    SetCmdResponse(remembered);
    cycle.LogException(".ReadHardFeature.Connect failed: " + cycle.error);
    return false;
  }
  if (cycle.outcome != O::Answered) {
    SetCmdResponse(remembered);
    cycle.LogException(".ReadHardFeature failed: " +
                       (cycle.outcome == O::PeerClosed
                            ? std::string("ReadHardFeature Connected failed: TCP connection closed")
                            : cycle.error));
    return false;
  }
  LogStream("{" + hex + "} -> " + AnswerText(cycle.answer));
  if (cycle.answer == "ok") {
    LogN(".ReadHardFeature successful");
    LogStream("{" + hex + "}");
    AcceptedCommand(cycle.ticket, cmd);
    return true;
  }
  SetCmdResponse(remembered);
  const std::string& answer = cycle.answer;
  if (answer.empty()) {
    LogErrorN(".ReadHardFeature Request " + log_text + " timed out");
  } else if (BeginsWith(answer, "fe")) {
    LogErrorN(".ReadHardFeature repeat CMD-Request(" + AnswerText(answer) + ")");
  } else {
    LogErrorN(".ReadHardFeature Request " + log_text + " failed: " + AnswerText(answer));
  }
  return false;
}

bool TQZ_NetworkDevice::TakeFeatureClient(const TOpenStatePtr& open) {
  // The query before lets the client go at once when its open has ended; a
  // query of an open that still holds ends within a request's time.
  const int limit = timeouts_.ConnectMs + timeouts_.AnswerMs;
  std::unique_lock<std::mutex> guard(stream_lock_);
  WaitCondition(guard, data_wait_cv_, limit,
                [&] { return !open->Holds() || !FHardFeatureClient->InUse(); });
  if (!open->Holds() || !FHardFeatureClient->TryAcquire()) return false;
  open->HoldsFeatureClient = true;
  return true;
}

void TQZ_NetworkDevice::ReleaseFeatureClient(const TOpenStatePtr& open) {
  std::lock_guard<std::mutex> guard(stream_lock_);
  open->HoldsFeatureClient = false;
  FHardFeatureClient->Release();
  NotifyDataConnectionLocked();
}

void TQZ_NetworkDevice::EndHardFeatureWaitLocked(const TOpenStatePtr& open) {
  open->HardFeaturePending = false;
  NotifyDataConnectionLocked();
}

void TQZ_NetworkDevice::EndHardFeatureWait(const TOpenStatePtr& open) {
  std::lock_guard<std::mutex> guard(stream_lock_);
  EndHardFeatureWaitLocked(open);
}

void TQZ_NetworkDevice::AwaitHardFeatureAnswer() {
  const TOpenStatePtr open = CurrentOpen();
  if (!open->HardFeaturePending) return;
  LogN(".SendServerCmd: NVS read waits for the HardFeature answer");
  // The query's own answer line, then one read period of the data connection.
  const int limit = timeouts_.AnswerMs + kDataReadTimeoutMs;
  std::unique_lock<std::mutex> guard(stream_lock_);
  auto done = [&open] { return !open->HardFeaturePending || open->Ended; };
  if (WaitCondition(guard, data_wait_cv_, limit, done)) return;
  // Still under the lock the answer takes: it has not come, and is late.
  LogErrorN(".SendServerCmd: HardFeature answer missing after " + std::to_string(limit) +
            " ms -> taken as late");
  open->LateHardFeatureAnswer = true;
  EndHardFeatureWaitLocked(open);
}

void TQZ_NetworkDevice::StartTestDataConnected() {
  // The test belongs to the recovery that starts it. Running from here on,
  // so that no second test starts before the thread has begun.
  struct TTest {
    TQZ_NetworkDevice* device;
    uint64_t run;
    TOpenStatePtr open;  // the open whose data connection it tests
  };
  auto test = std::make_unique<TTest>(TTest{this, 0, CurrentOpen()});
  {
    std::lock_guard<std::mutex> guard(recovery_.TryLock);
    test->run = recovery_.TryRun;
    recovery_.TryState = 1;
  }
  one_shot_threads_.Start(
      LogId,
      [](void* data) {
        const std::unique_ptr<TTest> t(static_cast<TTest*>(data));
        return t->device->TestDataConnected(t->run, t->open);
      },
      test.get(), "");
  test.release();  // the thread owns it now
}

void TQZ_NetworkDevice::StartReadHardFeature() {
  StartReadHardFeature(CurrentOpen());
}

void TQZ_NetworkDevice::StartReadHardFeature(const TOpenStatePtr& open) {
  // The query belongs to the open that asked: its end ends that open's wait
  // alone.
  struct TQuery {
    TQZ_NetworkDevice* device;
    TOpenStatePtr open;
  };
  auto query = std::make_unique<TQuery>(TQuery{this, open});
  one_shot_threads_.Start(
      LogId,
      [](void* data) {
        const std::unique_ptr<TQuery> q(static_cast<TQuery*>(data));
        return q->device->ReadHardFeature(q->open);
      },
      query.get(), "(ReadHardFeature)");
  query.release();  // the thread owns it now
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
    ErrorText = "CMD too long (" + std::to_string(Cmd.size()) + ")";
    LastResult = QZ_Err_BadFormat;
    LogErrorN(".SendServerCmd failed: " + ErrorText.Get());
    return false;
  }
  // A command goes out for the open it is written in, only while that open's
  // data connection is not lost. A device not open takes it as it is.
  const TOpenStatePtr open = CurrentOpen();
  auto not_sent = [&] {
    ErrorText = NotSentText(*open);
    LastResult = QZ_Err_Disconnected;
    LogErrorN(".SendServerCmd(" + CmdToText(Cmd) + ") not sent: " + ErrorText.Get());
    return false;
  };
  if (open->Lost) return not_sent();
  if (ping_needed_ && !CheckIP(FIP)) {
    const std::string ping_error = FPingError.Get();
    ErrorText = "No connection to network device " + FIP +
                (ping_error.empty() ? std::string() : ": " + ping_error);
    LastResult = QZ_Err_ConnectFailed;
    LogErrorN(".SendServerCmd failed " + FDeviceName);
    return false;
  }
  ping_needed_ = false;
  if (IsReadNVSCmd(Cmd)) AwaitHardFeatureAnswer();
  WaitCommandDelay(".SendServerCommand: delay cmd [ms] ");
  TTCPClientUse use(*DeviceManagementConnection);
  if (!use.Held()) {
    ErrorText = std::string("Previous Request is running");
    LastResult = QZ_Err_RepeatRequest;
    return false;
  }
  const TCmdResponseType remembered = CmdResponse;
  if (PeerType == peerESP && IsReadNVSCmd(Cmd)) {
    SetCmdResponse(crt_readNVS);
    LogN(".SendServerCmd: IsReadNVSCmd -> wait CmdResponse=" + CmdResponseToStr(CmdResponse));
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
    ErrorText = "Command (" + shown + ") failed: " + cycle.error;
    LastResult = QZ_Err_ConnectFailed;
    ping_needed_ = true;
    cycle.LogException(".SendServerCmd.Connect (" +
                       CmdToText(std::string(1, static_cast<char>(Cmd.size())) + Cmd) +
                       ") failed: " + ErrorText.Get());
    return false;
  }
  if (cycle.outcome != O::Answered) {
    ErrorText =
        "Command (" + hex + ") failed: " +
        (cycle.outcome == O::PeerClosed ? std::string("TCP connection closed") : cycle.error);
    LastResult = QZ_Err_RequestFailed;
    cycle.LogException(".SendServerCmd failed: " + ErrorText.Get());
    return false;
  }
  LogStream("{" + hex + "} -> " + AnswerText(cycle.answer));
  const std::string shown = log_text.substr(0, 40);
  const std::string& answer = cycle.answer;
  if (answer != "ok") {
    if (answer.empty()) {
      ping_needed_ = true;
      ErrorText = "Request " + shown + " timed out -> PingNeeded";
      LastResult = QZ_Err_RequestTimeout;
    } else if (answer == "bu" || BeginsWith(answer, "fe")) {
      ErrorText = std::string("Command execution denied (busy), please repeat CMD");
      LastResult = QZ_Err_RepeatRequest;
    } else {
      ErrorText = "Request " + shown + " failed: " + AnswerText(answer);
      LastResult = QZ_Err_RequestDenied;
    }
    LogErrorN(".SendServerCmd " + ErrorText.Get());
    SetCmdResponse(remembered);
    return false;
  }
  ClearOwnError();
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
  if (PeerType == peerESP) {
    // A login is kept without its password: only its prefix matters for
    // the answers that follow.
    AcceptedCommand(cycle.ticket, IsLoginCmd(Cmd) ? Cmd.substr(0, 2) : Cmd);
    if (Is7020Cmd(Cmd)) {
      LogN(".SendServerCmd: Is7020Cmd");
      const uint8_t c = b0 & 0x7F;
      TCmdResponseType response = CmdResponse;
      if (c == 0x0A) {
        response = crt_phaseReset;
      } else if (c >= 0x20 && c <= 0x2F) {
        response = crt_interval;
      } else if (c >= 0x40 && c <= 0x4F) {
        response = crt_mode;
      } else if (c >= 0x50 && c <= 0x5F) {
        const uint16_t header = VRXReportHeader;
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
      LogN(".SendServerCmd: IsChannelCmd -> wait CmdResponse=" + CmdResponseToStr(CmdResponse));
    }
  }
  return true;
}
