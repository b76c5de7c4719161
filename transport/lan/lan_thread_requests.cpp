// The requests of the device's one-shot threads: the recovery's connection
// test ("TRYBABY") and the hardware-feature query of an ESP peer, each on a
// command client of its own.
#include "hooked_wait.h"
#include "lan_request_cycle.h"
#include "logger.h"
#include "network_device.h"

using namespace lan_requests;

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
  const TCmdResponseType remembered = FSession.CmdResponse;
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

bool TQZ_NetworkDevice::FeatureAnswerIsPlainTools() const {
  // Known as such: an ESP peer of a known version (0: unknown) before 1.09.
  const int32_t version = FReported.FirmwareVersionNumber;
  return FReported.PeerType == peerESP && version > 0 && version < kFeatureNvsVersion;
}

void TQZ_NetworkDevice::AwaitHardFeatureAnswer(const std::string& Cmd) {
  const bool plain = FeatureAnswerIsPlainTools();
  if (!IsReadNVSCmd(Cmd) && !plain) return;
  const TOpenStatePtr open = CurrentOpen();
  std::unique_lock<std::mutex> guard(stream_lock_);
  // A plain answer is told from another's by its place alone: a command
  // that the device took before the query, which the open's first data
  // start, would be answered first. So it waits for that start too.
  const bool unasked = plain && !open->HardFeatureAsked && (open->Running || FSession.PortIsOpened);
  if (!open->HardFeaturePending && !unasked) return;
  LogN(".SendServerCmd(" + CmdToText(Cmd) + ") waits for the HardFeature answer");
  // The query's own answer line, then one read period of the data
  // connection (its first data come at once).
  const int limit = timeouts_.AnswerMs + kDataReadTimeoutMs;
  auto done = [&] {
    return ((open->HardFeatureAsked || !unasked) && !open->HardFeaturePending) || !open->Holds();
  };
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
