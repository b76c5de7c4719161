// The LAN device's data path: the data server, the two data streams, and
// opening and closing against the simulated device.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "esp_report_builder.h"
#include "lan_test_fixture.h"
#include "text_frame_builder.h"
#include "wait_hook_steps.h"
#include "wait_until.h"

namespace {

using Reply = TLanDeviceSim::TReply;
using TProcessor = TLanDeviceSim::TProcessor;
using qz_test::EspReportBuilder;
using namespace std::chrono_literals;

class LanData : public LanDeviceTest {
 protected:
  // Reads `n` bytes from the receive buffer once they are there.
  std::string Received(size_t n, std::chrono::milliseconds limit = 5000ms) {
    if (!WaitUntil([&] { return device_->GetReceiveCount() >= n; }, limit)) return {};
    device_->PendingData();  // under the readers' lock: the receive is all taken apart
    std::string s;
    device_->ReceiveBuffer->ReadAnsiString(s, static_cast<uint32_t>(n));
    return s;
  }
  // A report as the simulated device's processor sends it, and the bytes the
  // receive buffer gets for it.
  struct Sent {
    std::string wire;
    std::string received;
  };
  Sent Report(TProcessor p, uint16_t id, const std::string& data) {
    if (p == TProcessor::Coldfire) {
      const std::string frame = qz_test::EncodeTextFrame(qz_test::TextReport(id, data));
      return {sim_->MakeBlock(frame), frame};
    }
    const std::string r =
        EspReportBuilder(0x70).Word(id).Pointer(0x100).LengthPrefixed(data).Build();
    return {r, r};
  }
  // The simulated device sends a report; the receive buffer gets it.
  void Delivers(TProcessor p, uint16_t id, const std::string& data) {
    const Sent r = Report(p, id, data);
    // The simulated device takes its end of the connection a moment after
    // the server has seen it.
    ASSERT_TRUE(WaitUntil([&] { return sim_->DataConnected(); }));
    ASSERT_TRUE(sim_->SendData(r.wire));
    EXPECT_EQ(Received(r.received.size()), r.received);
  }
};

std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// Open, the version report, a command and its answer, close; the second open
// listens on the same port again.
TEST_F(LanData, OpenReadCommandAndCloseForBothProcessors) {
  int n = 50;
  for (TProcessor p : {TProcessor::ESP, TProcessor::Coldfire}) {
    Start(n++);
    TQZ_NetworkDevice& d = *device_;
    const std::string hard_feature_cmd("\x85\x45\x69\x05", 4);
    sim_->AnswerCommand(
        hard_feature_cmd,
        EspReportBuilder(0x78).Nvs('i', 5).LengthPrefixed(Le32(0x00C0FFEE)).Build());
    OpenWith(p);
    EXPECT_TRUE(d.FSession.PortIsOpened.load());
    EXPECT_TRUE(d.IsServerActive());
    const uint16_t port = d.ServerPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(sim_->Requests().at(0).ServerPort, port);
    // The version report came with the greeting.
    EXPECT_TRUE(IsVersionReport(d.FReported.PeerType, greeting_));
    EXPECT_EQ(d.FReported.PeerType.load(), p == TProcessor::ESP ? peerESP : peerColdfire);
    if (p == TProcessor::ESP) {
      // The hardware features come on the data connection, not to the reader.
      ASSERT_TRUE(WaitUntil([&] {
        return d.FReported.HardFeature32.load() == 0x00C0FFEEu && !d.HardFeaturePending();
      }));
    }
    const std::string cmd("\x85\x42\x02", 3);
    const Sent answer = Report(p, 0x7042, "answer");
    sim_->AnswerCommand(cmd, answer.wire);
    ASSERT_TRUE(d.DeviceWrite(cmd));
    EXPECT_EQ(Received(answer.received.size()), answer.received);
    EXPECT_TRUE(d.ClosePort());
    EXPECT_FALSE(d.FSession.PortIsOpened.load());
    EXPECT_FALSE(d.IsServerActive());
    EXPECT_EQ(sim_->Count("DISCONN"), 1u);
    EXPECT_FALSE(sim_->DataConnected());
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    TakeGreeting();
    EXPECT_EQ(d.ServerPort(), port);
    // After the "CONNECT" only the feature query that an ESP device's greeting
    // starts.
    const auto requests = sim_->Requests();
    const bool esp = p == TProcessor::ESP;
    EXPECT_EQ(requests.at(requests.size() - (esp ? 2 : 1)).Word, "CONNECT");
    EXPECT_EQ(requests.at(requests.size() - (esp ? 2 : 1)).ServerPort, port);
    if (esp) {
      EXPECT_EQ(requests.back().Cmd, kFeatureQuery);
    }
    EXPECT_TRUE(d.OpenPort(error));  // open already: nothing is sent
    EXPECT_EQ(sim_->Count("CONNECT"), 2u);
    EXPECT_TRUE(d.ClosePort());
    device_.reset();
  }
}

// The feature query's "ok" comes only after a later command has been
// accepted: the last command stays the later one, which the streams read to
// route its answers.
TEST_F(LanData, AFeatureQueryAcceptedLateDoesNotOvertakeALaterCommand) {
  Start(257);
  TQZ_NetworkDevice& d = *device_;
  sim_->AnswerCommand(kFeatureQuery,
                      EspReportBuilder(0x78).Nvs('i', 5).LengthPrefixed(Le32(0x00C0FFEE)).Build());
  sim_->HoldReply("CMD" + kFeatureQuery);
  OwnServerPort();
  sim_->SetProcessor(TProcessor::ESP);
  sim_->SetOpenDataConnection(true);
  std::string error;
  ASSERT_TRUE(d.OpenPort(error)) << error;
  // The query has been taken and its answer has come on the data connection.
  ASSERT_TRUE(WaitUntil([&] { return d.FReported.HardFeature32.load() == 0x00C0FFEEu; }));
  const std::string cmd("\x85\x42\x02", 3);
  ASSERT_TRUE(d.DeviceWrite(cmd)) << d.FResult.ErrorText.Get();
  EXPECT_EQ(d.FSession.LastCommand.Get(), cmd);
  sim_->ReleaseReply("CMD" + kFeatureQuery);
  ASSERT_TRUE(LogShows("TTCPThread(ReadHardFeature).Execute END"));
  EXPECT_EQ(d.FSession.LastCommand.Get(), cmd);
  EXPECT_TRUE(d.ClosePort());
  device_.reset();
}

// A data connection that comes late is waited for; one that comes twice is
// taken as the newest, whichever connect event runs first, and the end of the
// older one, while the device is open, changes nothing.
TEST_F(LanData, ADataConnectionThatComesLateOrTwiceIsTaken) {
  Start(102);
  TQZ_NetworkDevice& d = *device_;
  sim_->SetDataConnectionDelay(300);
  OpenWith(TProcessor::Coldfire);
  EXPECT_EQ(sim_->DataConnectionsOpened(), 1u);
  ASSERT_TRUE(d.ClosePort());
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
  // Twice: the newest connection wins, the end of the older one changes nothing.
  sim_->SetDataConnectionDelay(0);
  sim_->SetDataConnectionCount(2);
  // A device that greets on neither connection: which of two greetings the
  // reader takes would hang on the order of the connections' events.
  sim_->SetGreets(false);
  std::string error;
  ASSERT_TRUE(d.OpenPort(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return sim_->DataConnectionsOpened() == 3; }));
  // The newest one's data arrive: a replaced connection's would be dropped.
  Delivers(TProcessor::Coldfire, 0x7001, "x");
  const size_t from = log_.Written().size();
  ASSERT_TRUE(sim_->EndReplacedConnections());
  ASSERT_TRUE(LogShows("TQZ_NetworkDevice.ServerDisconnect: not DeviceDataConnection!", from));
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  EXPECT_TRUE(d.IsServerActive());
  EXPECT_NE(d.FResult.LastResult.load(), QZ_Err_Disconnected);
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
  Delivers(TProcessor::Coldfire, 0x7001, "y");
  EXPECT_TRUE(d.ClosePort());
  EXPECT_EQ(sim_->Count("DISCONN"), 2u);
  device_.reset();
  const std::string log = log_.Text();
  // Logged by whichever connect event runs second.
  EXPECT_NE(log.find("TQZ_NetworkDevice.ServerConnect: another DeviceDataConnection"),
            std::string::npos);
  EXPECT_EQ(log.find("unexpected"), std::string::npos);
}

// Only the device's own address may open the data connection; one that never
// comes ends the open after the wait with one "DISCONN".
TEST_F(LanData, AForgedDataConnectionIsRefusedAndTheOpenGivesUp) {
  Start(103);
  TQZ_NetworkDevice& d = *device_;
  TLanTimeouts t = d.Timeouts();
  t.DataConnectionMs = 400;
  d.SetTimeouts(t);
  sim_->SetDataSourceIP(DeviceIP(104));
  sim_->SetOpenDataConnection(true);
  std::string error;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_RequestFailed);
  EXPECT_EQ(error, "No Data connection to " + DeviceIP(103) + ". Please check firewall settings");
  EXPECT_EQ(sim_->Count("CONNECT"), 1u);
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
  EXPECT_FALSE(d.IsServerActive());
  EXPECT_FALSE(d.FSession.PortIsOpened.load());
  device_.reset();
  EXPECT_NE(log_.Text().find("TTCPServer: connection from " + DeviceIP(104)), std::string::npos);
}

// A device that still counts this system as its user answers "sv"; the open
// frees the slot with "DISCONN" and connects again.
TEST_F(LanData, AStaleSlotOfThisSystemIsFreedAndTheOpenConnectsAgain) {
  Start(151);
  TQZ_NetworkDevice& d = *device_;
  OwnServerPort();
  sim_->SeatLanUser(3, "127.0.0.1", d.ServerPort());
  OpenWith(TProcessor::ESP);
  EXPECT_EQ(sim_->Count("CONNECT"), 2u);
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
  EXPECT_EQ(sim_->SlotOf("127.0.0.1", d.ServerPort()), 1);  // the lowest free slot
}

// A faulty device that keeps answering "sv" although it accepts every
// "DISCONN".
TEST_F(LanData, ADeviceThatStaysAlreadyConnectedGetsFourConnectsOrOneInToolsMode) {
  Start(105);
  OwnServerPort();  // the second open listens on the port anew
  TQZ_NetworkDevice& d = *device_;
  sim_->SetDefault("CONNECT", Reply::Answer("sv"));
  sim_->SetDefault("DISCONN", Reply::Answer("ok"));
  std::string error;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_AlreadyConnected);
  EXPECT_EQ(error, "Already connected");
  EXPECT_EQ(sim_->Count("CONNECT"), 4u);
  EXPECT_EQ(sim_->Count("DISCONN"), 4u);
  d.SetUp().ContextTool = true;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(sim_->Count("CONNECT"), 5u);
  EXPECT_EQ(sim_->Count("DISCONN"), 5u);
}

TEST_F(LanData, ToolsModeLogsInAndAWrongPasswordEndsTheOpen) {
  Start(106);
  TQZ_NetworkDevice& d = *device_;
  sim_->SetPassword("right");
  d.FReported.PeerType = peerColdfire;  // known from an earlier open
  d.SetUp().ContextTool = true;
  d.SetCryptPassword("right");
  OpenWith(TProcessor::Coldfire);
  std::vector<std::string> cmds;
  for (const auto& r : sim_->Requests()) {
    if (r.Word == "CMD") cmds.push_back(r.Cmd);
  }
  EXPECT_EQ(cmds, (std::vector<std::string>{"\x80", "\x85\x12right", "\x85\x10"}));
  EXPECT_TRUE(d.ClosePort());
  EXPECT_EQ(sim_->Requests().at(sim_->Requests().size() - 2).Cmd, "\x85\x11");
  EXPECT_EQ(sim_->Requests().back().Word, "DISCONN");
  d.SetCryptPassword("wrong");
  std::string error;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(error, "Login failed: invalid password");
  EXPECT_FALSE(d.IsServerActive());
  EXPECT_FALSE(d.FSession.PortIsOpened.load());
}

// The device drops its data connection by itself: the owed "DISCONN" goes
// out, the device is closed on this side and the slot is recorded.
TEST_F(LanData, AnUnexpectedDropClosesTheDeviceAndOwesTheSlot) {
  Start(107);
  TQZ_NetworkDevice& d = *device_;
  sim_->SeatOtherUser(1, TLanDeviceSim::kUsbUser);  // slot 1 is taken: this system gets 2
  OpenWith(TProcessor::Coldfire);
  Delivers(TProcessor::Coldfire, 0x7001, "x");
  EXPECT_EQ(d.FSession.CFUserID.load(), 2);
  sim_->CloseData();
  ASSERT_TRUE(WaitUntil([&] { return !d.FSession.PortIsOpened && !d.IsServerActive(); }));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Disconnected);
  ASSERT_TRUE(WaitUntil([&] { return MissingDisconnectList().Count() == 1; }));
  EXPECT_EQ(MissingDisconnectList().Items()[0].Entry, MissingDisconnectEntry(2, d.ServerPort()));
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
}

// A closed command 0x05 of an ESP peer drops the data connection, and the
// server then closes the device on this side.
TEST_F(LanData, CommandFiveOfAnEspPeerClosesThroughTheDataServer) {
  Start(108);
  TQZ_NetworkDevice& d = *device_;
  OpenWith(TProcessor::ESP);
  Delivers(TProcessor::ESP, 0x7001, "x");
  ASSERT_TRUE(d.DeviceWrite(std::string(1, '\x05')));
  ASSERT_TRUE(WaitUntil([&] { return !d.FSession.PortIsOpened && !d.IsServerActive(); }));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Disconnected);
  EXPECT_EQ(MissingDisconnectList().Count(), 0u);
}

TEST_F(LanData, AClosedDeviceThatDoesNotAnswerThePingKeepsItsServerForTheNextOpen) {
  Start(109);
  TQZ_NetworkDevice& d = *device_;
  OpenWith(TProcessor::Coldfire);
  Delivers(TProcessor::Coldfire, 0x7001, "x");  // the device's user slot
  const uint16_t port = d.ServerPort();
  PingFails();
  EXPECT_FALSE(d.ClosePort());
  EXPECT_FALSE(d.FSession.PortIsOpened.load());
  EXPECT_TRUE(d.IsServerActive());
  // The close of the data connection is over, taken by its own close event
  // before the close returned: a late one would meet the next open.
  EXPECT_EQ(d.DataConnection(), nullptr);
  ASSERT_EQ(MissingDisconnectList().Count(), 1u);
  EXPECT_EQ(sim_->Count("DISCONN"), 0u);
  PingAnswers();
  std::string error;
  ASSERT_TRUE(d.OpenPort(error)) << error;
  EXPECT_EQ(d.ServerPort(), port);
  EXPECT_TRUE(d.ClosePort());
  device_.reset();
  const std::string log = log_.Text();
  EXPECT_EQ(log.find("ServerDisconnect: not DeviceDataConnection!"), std::string::npos);
  EXPECT_NE(log.find("TQZ_NetworkDevice.ServerDisconnect: DeviceDataConnection"),
            std::string::npos);
}

TEST_F(LanData, TheDailyReconnectClosesAndReopensAColdfireDevice) {
  Start(110);
  TQZ_NetworkDevice& d = *device_;
  OpenWith(TProcessor::Coldfire);
  Delivers(TProcessor::Coldfire, 0x7001, "x");
  std::string s;
  clock_.Advance(TQZ_NetworkDevice::kReconnectAfterMs - 1000);
  d.DeviceRead(s, 4);
  EXPECT_EQ(sim_->Count("CONNECT"), 1u);
  clock_.Advance(2000);
  d.DeviceRead(s, 4);
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
  EXPECT_EQ(sim_->Count("CONNECT"), 2u);
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  // The first block after it, the greeting, follows the last one seen: it is
  // checked and delivered.
  TakeGreeting();
  EXPECT_FALSE(d.Reconnecting());
  EXPECT_NE(log_.Text().find("### CDC-Header-Block after requested reconnect"), std::string::npos);
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
  Delivers(TProcessor::Coldfire, 0x7002, "y");
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
}

// Bytes in front of the first recognisable report are dropped; data too
// short to be recognised go whole and leave the peer unknown.
TEST_F(LanData, TheFirstBytesTellTheProcessor) {
  Start(114);
  TQZ_NetworkDevice& d = *device_;
  d.CheckPeer(std::string(20, '\xBF'));
  EXPECT_EQ(d.FReported.PeerType.load(), peerUnknown);
  // An ESP device whose line noise comes ahead of its greeting.
  struct NoiseFirst : TLanDeviceSim::IProcessor {
    std::string greeting;
    std::string DataOpened() override { return std::string(20, '\xBF') + "abcde" + greeting; }
    std::string CommandAccepted(const std::string&) override { return {}; }
    std::optional<uint32_t> LoginPassword() override { return std::nullopt; }
  };
  auto noise = std::make_shared<NoiseFirst>();
  const Sent r = Report(TProcessor::ESP, 0x7001, "x");
  noise->greeting = r.wire;
  sim_->SetProcessorHook(noise);
  OpenWith(TProcessor::ESP);
  EXPECT_EQ(greeting_, r.received);
  EXPECT_EQ(d.FReported.PeerType.load(), peerESP);
  EXPECT_EQ(d.GetReceiveCount(), 0u);
}

// After a reset command, a read that finds nothing makes the receive
// time-out pass at once.
TEST_F(LanData, AnEmptyReadAfterAResetEndsTheReceiveTimeOut) {
  Start(115);
  TQZ_NetworkDevice& d = *device_;
  OpenWith(TProcessor::Coldfire);
  Delivers(TProcessor::Coldfire, 0x7001, "x");
  EXPECT_FALSE(d.ReceiveTimeExceeded());
  d.FSession.ResetCmdSent = true;
  EXPECT_TRUE(WaitUntil([&] { return d.ReceiveTimeExceeded(); }, 5000ms));
}

// Minutes of 10 ms measurements, cut into receives at random places, arrive
// whole and in order through the receive buffer while a reader takes them.
TEST_F(LanData, ALongStreamArrivesWithoutLossOrDuplication) {
  int n = 213;
  for (TProcessor p : {TProcessor::ESP, TProcessor::Coldfire}) {
    Start(n++);
    TQZ_NetworkDevice& d = *device_;
    OpenWith(p);
    constexpr int kReports = 3 * 60 * 100;  // three minutes
    std::string wire, expected;
    uint32_t ptr = 0;
    for (int i = 0; i < kReports; ++i) {
      if (p == TProcessor::ESP) {
        const std::string r = EspReportBuilder(0x03)
                                  .Pointer(ptr)
                                  .Pair(static_cast<uint32_t>(i), 0x11111111)
                                  .Pair(static_cast<uint32_t>(i) * 7, 0x22222222)
                                  .Build();
        ptr = (ptr + 8) & 0x1FFFF;
        wire += r;
        expected += r;
      } else {
        const std::string frame =
            qz_test::EncodeTextFrame(qz_test::TextReport(0x1300, Le32(static_cast<uint32_t>(i))));
        wire += sim_->MakeBlock(frame);
        expected += frame;
      }
    }
    std::string got;
    std::thread reader([&] {
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (got.size() < expected.size() && std::chrono::steady_clock::now() < end) {
        std::string s;
        const uint32_t n = std::min<uint32_t>(4096, d.GetReceiveCount());
        d.ReceiveBuffer->ReadAnsiString(s, n);
        if (s.empty()) std::this_thread::sleep_for(1ms);
        got += s;
      }
    });
    std::mt19937 random(7);
    for (size_t at = 0; at < wire.size();) {
      const size_t piece = std::min<size_t>(wire.size() - at, 1 + random() % 3000);
      ASSERT_TRUE(sim_->SendData(wire.substr(at, piece)));
      at += piece;
      clock_.Advance(10);
    }
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
    device_.reset();
  }
}

// A lone short report (the device's 16-byte ready report) reaches the
// receive buffer at once, not at the data connection's next read time-out:
// here that time-out is longer than the test, so only a delivery on arrival
// can pass.
TEST_F(LanData, ALoneShortReportIsDeliveredAtOnce) {
  Start(119);
  OpenWith(TProcessor::ESP);
  const std::string ready = EspReportBuilder(0x73).Word(0xFD).Build();
  ASSERT_EQ(ready.size(), 16u);
  // The greeting's reports have come and gone first.
  Delivers(TProcessor::ESP, 0x7001, "V1.23 20261216");
  const TTCPConnectionPtr data = device_->DataConnection();
  ASSERT_NE(data, nullptr);
  data->SetReadTimeout(static_cast<int>(kLongerThanAnyTestMs));
  // The read under way may still end at the old time-out, once; every later
  // one waits with the new.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sim_->SendData(ready));
    EXPECT_EQ(Received(ready.size(), 60s), ready) << "report " << i;
  }
}

// Idle, an open device's threads sleep in their own waits: the process
// wakes a few times a second (the data connection's read time-out), not at
// a busy thread's rate. Wake-ups, not CPU seconds, so that the load of a
// shared machine cannot cross the margin.
TEST_F(LanData, AnIdleOpenDeviceCostsNoCpu) {
  Start(113);
  OpenWith(TProcessor::ESP);
  auto switches = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
  };
  const long before = switches();
  std::this_thread::sleep_for(3s);
  const long used = switches() - before;
  RecordProperty("idle_context_switches_per_3s", std::to_string(used));
  std::printf("idle: %ld context switches in 3 s\n", used);
  // A thread that waits 1 ms in a loop makes some 3000; one that spins is
  // preempted hundreds of times.
  EXPECT_LT(used, 150);
}

// On the window's thread a silent device holds no wait without the wait
// hook: the wait for the data connection, a command's answer and the NVS
// read's wait for the hardware features each run it all through. Told by
// the waits, each one that times out after its lines, not by how long the
// hook was left: each waits its time however loaded the machine, and no two
// in a row go without the hook inside. Only the waits themselves count:
// what the device does between them runs the hook on its own, and may take
// the call a wait left due; so two waits in a row without it would need the
// machine to hold the thread back for nearly each whole wait (a second).
// The hook's period itself is the slices' (hooked_wait_test).
TEST_F(LanData, ASilentDeviceHoldsNoWaitWithoutTheWaitHook) {
  constexpr int kWaits = 2;
  Start(247);
  OwnServerPort();
  sim_->SetProcessor(TProcessor::ESP);
  sim_->SetOpenDataConnection(false);  // behind a firewall
  const TLanTimeouts kept = device_->Timeouts();
  {
    SCOPED_TRACE("the data connection");
    TLanTimeouts t = kept;
    t.DataConnectionMs = 1000;
    // The answers that come are waited for, however loaded the machine.
    t.AnswerMs = static_cast<int>(kLongerThanAnyTestMs);
    device_->SetTimeouts(t);
    TWaitHookSteps hook(WaitsBetween(log_, ".StartData successful", ".OpenPort: No Data"));
    for (int i = 0; i < kWaits; ++i) {
      std::string error;
      EXPECT_FALSE(device_->OpenPort(error));
      EXPECT_EQ(error,
                "No Data connection to " + DeviceIP(247) + ". Please check firewall settings");
    }
    EXPECT_EQ(hook.Steps(), 2u * kWaits);
    EXPECT_TRUE(hook.NoTwoWaitsInARowWithoutTheHook(kWaits));
  }
  TLanTimeouts t = kept;
  t.AnswerMs = 3000;
  device_->SetTimeouts(t);
  {
    SCOPED_TRACE("the hardware features");
    // The hardware-feature query is accepted; its answer never comes. An
    // open for each wait.
    TWaitHookSteps hook(
        WaitsBetween(log_, "waits for the HardFeature answer", "HardFeature answer missing after"));
    for (int i = 0; i < kWaits; ++i) {
      if (i > 0) device_->ClosePort();
      OpenWith(TProcessor::ESP);
      ASSERT_TRUE(WaitUntil([&] { return device_->HardFeaturePending(); }));
      const auto start = std::chrono::steady_clock::now();
      device_->SendServerCmd(std::string("\x85\x45\x69\x01", 4));
      EXPECT_GE(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(t.AnswerMs - 100));
    }
    EXPECT_EQ(hook.Steps(), 2u * kWaits);
    EXPECT_TRUE(hook.NoTwoWaitsInARowWithoutTheHook(kWaits));
  }
  {
    SCOPED_TRACE("a command's answer");
    ASSERT_FALSE(device_->HardFeaturePending());  // taken as late
    sim_->Script("CMD", std::vector<Reply>(kWaits, Reply::Silence()));
    TWaitHookSteps hook(
        WaitsBetween(log_, " 03854202 -> Warte auf Antwort", ".SendServerCmd Antwort="));
    for (int i = 0; i < kWaits; ++i) {
      EXPECT_FALSE(device_->SendServerCmd(std::string("\x85\x42\x02", 3)));
    }
    EXPECT_EQ(hook.Steps(), 2u * kWaits);
    EXPECT_TRUE(hook.NoTwoWaitsInARowWithoutTheHook(kWaits));
  }
  device_->ClosePort();
}

}  // namespace
