// Opening a LAN device against a simulated device that misbehaves on the
// way: answers cut into TCP segments, a data connection that drops while the
// open still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "text_frame_builder.h"

#include "esp_report_builder.h"
#include "lan_test_fixture.h"
#include "network_device_test_peer.h"
#include "sim_work.h"
#include "wait_until.h"

namespace {

using Reply = TLanDeviceSim::TReply;
using TProcessor = TLanDeviceSim::TProcessor;

class LanOpen : public LanDeviceTest {};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// TCP may cut any answer: a "CONNECT" answer that comes in two segments is
// read whole, within its time-out. "ok" cut after its first letter seats
// this system; "ab" cut before its user table still shows the table.
TEST_F(LanOpen, AConnectAnswerInTwoSegmentsIsReadWhole) {
  Start(201);
  TQZ_NetworkDevice& d = *device_;
  sim_->SplitAnswers("CONNECT", 1, 100);
  OpenWith(TProcessor::ESP);
  EXPECT_EQ(sim_->Count("CONNECT"), 1u);
  EXPECT_EQ(sim_->SlotOf("127.0.0.1", d.ServerPort()), 1);
  EXPECT_TRUE(d.ClosePort());
  EXPECT_EQ(sim_->SlotOf("127.0.0.1", d.ServerPort()), 0);

  for (uint8_t slot = 1; slot <= 4; ++slot) sim_->SeatOtherUser(slot, TLanDeviceSim::kUsbUser);
  sim_->SplitAnswers("CONNECT", 4, 100);
  std::string error;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_TooManyUser);
  EXPECT_EQ(error, "CONNECT-Request to " + DeviceIP(201) + ":1024 failed: Too many users. " +
                       d.FReported.UserConnected.Get());
  EXPECT_NE(d.FReported.UserConnected.Get(), "");
}

// After a reset command the device's data connection stays open and silent.
// Only received bytes end a silence: one report of it, however many empty
// receives come.
TEST_F(LanOpen, ASilenceAfterAResetIsReportedOnce) {
  Start(202);
  TQZ_NetworkDevice& d = *device_;
  OpenWith(TProcessor::Coldfire);
  ASSERT_TRUE(
      sim_->SendData(sim_->MakeBlock(qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, "x")))));
  ASSERT_TRUE(WaitUntil([&] { return d.GetReceiveCount() > 0; }));
  ASSERT_TRUE(d.DeviceWrite(std::string("\x85\x50", 2)));
  ASSERT_TRUE(d.FSession.ResetCmdSent.load());
  // The data connection's empty receives come once a second, in real time;
  // the reads go on meanwhile, the test clock with them.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(3 * TQZ_NetworkDevice::kDataReadTimeoutMs + 500);
  std::string s;
  d.ReceiveBuffer->ReadAnsiString(s, d.GetReceiveCount());
  while (std::chrono::steady_clock::now() < end) {
    d.DeviceRead(s, 4);
    clock_.Advance(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_HardwareFault);
  device_.reset();
  const std::string text = log_.Text();
  EXPECT_EQ(Occurrences(text, "Please check measurement hardware! -> no recover"), 1u);
  EXPECT_EQ(Occurrences(text, ".ServerExecute: device resetted"), 1u);
}

// A machine slow with the feature query that an ESP device's greeting
// starts: its request is made only once the data connection the greeting came
// on is gone.
class FeatureQueryAfterTheDrop : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  void BuildCmdRequest(const std::string& Cmd, std::string& Request,
                       std::string& LogText) override {
    if (Cmd == std::string("\x85\x45\x69\x05", 4)) {
      WaitUntil([this] { return DataConnection() == nullptr; });
    }
    TQZ_NetworkDevice::BuildCmdRequest(Cmd, Request, LogText);
  }
};

// The device drops the data connection while the open still runs (in tools
// mode the login's command round trips are part of it): the open fails with
// the lost-connection result, leaves the device closed, and no command goes
// out after the drop, the feature query of an ESP device's greeting neither.
TEST_F(LanOpen, ADataConnectionLostWhileTheOpenRunsFailsTheOpen) {
  using TDrop = TLanDeviceSim::TDrop;
  struct Case {
    const char* name;
    TProcessor processor;
    std::string at;  // the command the device drops the connection on
    TDrop how;
  };
  const std::string login = "\x85\x12secret";
  const std::vector<Case> cases = {
      {"clear buffer, FIN", TProcessor::Coldfire, std::string(1, '\x80'), TDrop::Close},
      {"login, FIN", TProcessor::Coldfire, login, TDrop::Close},
      {"tools mode on, FIN", TProcessor::Coldfire, "\x85\x10", TDrop::Close},
      {"tools mode on, RST", TProcessor::ESP, "\x85\x10", TDrop::Reset},
  };
  int n = 248;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start<FeatureQueryAfterTheDrop>(n);
    TQZ_NetworkDevice& d = *device_;
    OwnServerPort();
    d.FReported.PeerType =
        c.processor == TProcessor::Coldfire ? peerColdfire : peerESP;  // known before
    d.SetUp().ContextTool = true;
    d.SetCryptPassword("secret");
    sim_->SetProcessor(c.processor);
    sim_->SetOpenDataConnection(true);
    // The answer comes well after the device has let the connection go.
    sim_->DropDataOnCommand(c.at, c.how, 500);
    std::string error;
    EXPECT_FALSE(d.OpenPort(error));
    EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Disconnected);
    EXPECT_EQ(error, "Data connection to " + DeviceIP(n) + " lost");
    EXPECT_FALSE(d.FSession.PortIsOpened.load());
    EXPECT_FALSE(d.IsServerActive());
    // The owed "DISCONN" has freed the slot; the command it dropped on was
    // the last one of the open, the feature query of an ESP device's greeting
    // included.
    EXPECT_TRUE(WaitUntil([&] { return sim_->SlotOf("127.0.0.1", d.ServerPort()) == 0; }));
    if (c.processor == TProcessor::ESP) {
      // The feature query's thread, if the greeting started one, has ended,
      // and the device has handled the connection it may have made, whether
      // a request came on it or none: a thread that starts only after the
      // drop makes none. A data connection thread that takes the greeting
      // apart only once the drop has failed the open starts none at all.
      EXPECT_TRUE(WaitUntil([&] { return TNetworkDeviceTestPeer::RequestThreadsRunning(d) == 0; }));
      qz_test::TSimWork::WaitDone();
    }
    const auto requests = sim_->Requests();
    size_t cmds_after = 0;
    bool seen = false;
    for (const auto& r : requests) {
      if (r.Word != "CMD") continue;
      if (seen) ++cmds_after;
      seen = seen || r.Cmd == c.at;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(cmds_after, 0u);
    EXPECT_TRUE(d.ClosePort());  // closed: nothing is sent
    EXPECT_EQ(sim_->Requests().size(), requests.size());
    device_.reset();
    MissingDisconnectList().Clear();
    ++n;
  }
}

// A machine slow with the data connection's thread: it takes its first data
// only once the open has come to its verdict.
std::atomic<TLogCapture*> verdict_log{nullptr};
size_t verdict_log_from = 0;  // where this open's lines begin; set before verdict_log

class DataThreadBehindTheOpen : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  void ServerExecute(const TTCPConnectionPtr& AContext) override {
    if (!held_.exchange(true)) {
      WaitUntil([] {
        const TLogCapture* log = verdict_log.load();
        if (log == nullptr) return true;
        const std::string text = log->Written();
        for (const char* verdict :
             {".OpenPort ok", ".OpenPort: data connection lost", ".OpenPort failed"}) {
          if (text.find(verdict, verdict_log_from) != std::string::npos) return true;
        }
        return false;
      });
    }
    TQZ_NetworkDevice::ServerExecute(AContext);
  }

 private:
  std::atomic<bool> held_{false};
};

// The device closes the data connection in order while the open runs, and
// this side's thread of it has not yet read to the close: the open fails all
// the same. The kernel has the close, though bytes before it wait unread.
TEST_F(LanOpen, AConnectionTheDeviceClosedFailsTheOpenBeforeItsThreadReadsToTheClose) {
  struct Case {
    const char* name;
    std::string at;  // the command the device drops the connection on
  };
  const std::vector<Case> cases = {{"clear buffer", std::string(1, '\x80')},
                                   {"login", "\x85\x12secret"},
                                   {"tools mode on", "\x85\x10"}};
  int n = 252;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start<DataThreadBehindTheOpen>(n);
    TQZ_NetworkDevice& d = *device_;
    OwnServerPort();
    d.FReported.PeerType = peerColdfire;
    d.SetUp().ContextTool = true;
    d.SetCryptPassword("secret");
    sim_->SetProcessor(TProcessor::Coldfire);
    sim_->SetOpenDataConnection(true);
    sim_->DropDataOnCommand(c.at, TLanDeviceSim::TDrop::Close, 500);
    verdict_log_from = log_.Written().size();
    verdict_log.store(&log_);
    std::string error;
    EXPECT_FALSE(d.OpenPort(error));
    EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Disconnected);
    EXPECT_EQ(error, "Data connection to " + DeviceIP(n) + " lost");
    EXPECT_FALSE(d.FSession.PortIsOpened.load());
    EXPECT_TRUE(WaitUntil([&] { return sim_->SlotOf("127.0.0.1", d.ServerPort()) == 0; }));
    device_.reset();
    verdict_log.store(nullptr);
    MissingDisconnectList().Clear();
    ++n;
  }
}

std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// A configuration read while the hardware-feature answer of an ESP device
// comes late: every item's answer is taken for its own item, the feature
// answer for the features. So too when it comes only after the first read
// has stopped waiting for it: the device answers in order, so it comes
// before that read's answer.
TEST_F(LanOpen, AReadOfNvsItemsTakesNoAnswerForAnotherWhenTheFeatureAnswerIsLate) {
  const std::vector<uint32_t> values = {0x00012345, 0x11111111, 0x7F000002, 0x00FFFFFF,
                                        0x7F000001, 0x00C0FFEE, 0x00000123};
  auto read_cmd = [](size_t n) { return std::string("\x85\x45\x69", 3) + static_cast<char>(n); };
  struct Case {
    int n;
    int delay_ms;  // of the feature answer
  };
  // The reads wait the answer time-out (1000 ms here) and a read period for
  // the feature answer.
  for (const Case c : {Case{209, 600}, Case{229, 2500}}) {
    SCOPED_TRACE(c.delay_ms);
    Start(c.n);
    TQZ_NetworkDevice& d = *device_;
    for (size_t n = 0; n < values.size(); ++n) {
      sim_->AnswerCommand(read_cmd(n), qz_test::EspReportBuilder(0x78)
                                           .Nvs('i', static_cast<uint8_t>(n))
                                           .LengthPrefixed(Le32(values[n]))
                                           .Build());
    }
    // The feature query is the first read of item 5; its answer comes late.
    sim_->DelayAnswer(read_cmd(5), c.delay_ms);
    OpenWith(TProcessor::ESP);
    ASSERT_TRUE(sim_->SendData(
        qz_test::EspReportBuilder(0x70).Word(0x7001).Pointer(0x100).LengthPrefixed("V").Build()));
    ASSERT_TRUE(WaitUntil([&] { return d.FReported.PeerType.load() == peerESP; }));
    for (size_t n = 0; n < values.size(); ++n) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(d.DeviceWrite(read_cmd(n))) << d.FResult.ErrorText.Get();
      EXPECT_EQ(ToolsAnswer(d), Le32(values[n]));
    }
    EXPECT_EQ(d.FReported.HardFeature32.load(), values[5]);
    EXPECT_FALSE(d.HardFeaturePending());
    std::string left;
    d.ToolsRead(left, 255);
    EXPECT_EQ(left, "");
    device_.reset();
  }
}

}  // namespace

namespace {

class LanAnswers : public LanDeviceTest {};

// A device's raw answer bytes reach the error text, the window and the log
// escaped, never as they are.
TEST_F(LanAnswers, RawAnswerBytesAreShownEscaped) {
  const std::string raw("\xFF\x00\xFE\\", 4);
  const std::string shown = "\\xFF\\x00\\xFE\\x5C";
  Start(203);
  TQZ_NetworkDevice& d = *device_;
  sim_->Script("CONNECT", {Reply::Answer(raw)});
  std::string error;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(error, "CONNECT-Request to " + DeviceIP(203) + ":1024 failed: " + shown);

  Register(false);
  sim_->Script("CMD", {Reply::Answer(raw)});
  EXPECT_FALSE(d.DeviceWrite(std::string("\x85\x42\x02", 3)));
  const std::string cmd_error = d.FResult.ErrorText.Get();
  EXPECT_EQ(cmd_error.substr(cmd_error.size() - shown.size()), shown) << cmd_error;

  sim_->Script("END", {Reply::Answer(raw)});
  ASSERT_TRUE(d.BlockTransferStart(4, 0, false)) << d.FResult.ErrorText.Get();
  ASSERT_TRUE(d.BlockTransferContinue("abcd"));
  EXPECT_FALSE(d.BlockTransferStop());
  EXPECT_EQ(d.FResult.ErrorText.Get(), "Blocktransfer denied: " + shown);
  device_.reset();
  const std::string log = log_.Text();
  EXPECT_EQ(log.find(raw.substr(0, 3)), std::string::npos);
  EXPECT_NE(log.find(shown), std::string::npos);
}

}  // namespace

namespace {

// A data connection's thread that is slow after it has decided whether its
// connection is the current one: the decision must still hold when it acts.
class SlowDataThread : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  mutable std::atomic<const TTCPConnection*> slow{nullptr};  // its next decision pauses
  mutable std::atomic<bool> paused{false};
  mutable std::atomic<bool> resumed{false};
  std::function<bool()> until;  // the pause ends when this holds, or after 1.5 s

 protected:
  bool IsCurrentDataConnection(const TTCPConnectionPtr& c) const override {
    const bool current = TQZ_NetworkDevice::IsCurrentDataConnection(c);
    const TTCPConnection* armed = c.get();
    if (slow.compare_exchange_strong(armed, nullptr)) {
      paused = true;
      WaitUntil(until, std::chrono::milliseconds(1500));
      resumed = true;
    }
    return current;
  }
};

class LanConnectionLock : public LanDeviceTest {};

// The old connection's receive is taken apart while it is the current one;
// the replacement that comes meanwhile keeps its own stream: its greeting
// (whose cleared buffer voids the old block once that has been taken) and then
// its first block, cut in two, arrive whole, after the old one's.
TEST_F(LanConnectionLock, AReplacementWhileAReceiveIsTakenApartKeepsItsStream) {
  Start<SlowDataThread>(204);
  auto& d = static_cast<SlowDataThread&>(*device_);
  OpenWith(TProcessor::Coldfire);
  const TTCPConnectionPtr first = d.DataConnection();
  ASSERT_NE(first, nullptr);
  const std::string old_frame = qz_test::EncodeTextFrame(qz_test::TextReport(0x7031, "old"));
  const std::string new_frame = qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, "new"));
  const std::string old_block = sim_->MakeBlock(old_frame);
  const std::string new_block = sim_->MakeBlock(new_frame);
  const size_t cut = 40;
  const int64_t before = d.Stats().Statistics.Get().BytesReceived;
  // The pause lasts until the replacement has taken the first part of its
  // block, where nothing holds that up. It runs on the paused thread, under
  // the lock of the current connection.
  d.until = [&] {
    return d.Stats().Statistics.Get().BytesReceived >= before + static_cast<int64_t>(cut);
  };
  d.slow = first.get();
  ASSERT_TRUE(sim_->SendData(old_block));
  ASSERT_TRUE(WaitUntil([&] { return d.paused.load(); }));
  ASSERT_TRUE(sim_->OpenReplacementDataConnection());
  ASSERT_TRUE(sim_->SendData(new_block.substr(0, cut)));
  ASSERT_TRUE(WaitUntil([&] { return d.resumed.load(); }));
  ASSERT_TRUE(sim_->SendData(new_block.substr(cut)));
  const size_t whole = greeting_.size() + new_frame.size();
  EXPECT_TRUE(WaitUntil([&] { return d.GetReceiveCount() >= whole; }));
  d.PendingData();  // under the readers' lock: the receive is all taken apart
  EXPECT_TRUE(d.CheckBufferCleared());
  std::string s;
  d.ReceiveBuffer->ReadAnsiString(s, d.GetReceiveCount());
  EXPECT_EQ(s, greeting_ + new_frame);
  // The server's threads end before the stand-in's part of the object goes.
  EXPECT_TRUE(d.ClosePort());
}

// A disconnect event that pauses once it has taken its connection and before
// it judges the close: meanwhile the test makes the next "CONNECT".
class PausedCloseJudgement : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  std::atomic<bool> armed{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> go{false};  // the pause ends, or after 3 s

 protected:
  void DataConnectionTaken(const TTCPConnectionPtr&) override {
    if (!armed.exchange(false)) return;
    paused = true;
    WaitUntil([&] { return go.load(); }, std::chrono::milliseconds(3000));
  }
};

// The close this side asked for ("DISCONN", a partition switch) stays the
// expected close of its connection, however soon the next "CONNECT" follows
// it: no "DISCONN" of its own, no server stop, the next connection kept.
TEST_F(LanConnectionLock, ACloseAskedForStaysExpectedWhenTheNextConnectFollowsAtOnce) {
  using TDrop = TLanDeviceSim::TDrop;
  struct Case {
    const char* name;
    bool by_disconn;  // else by a partition switch that drops the connection
    size_t disconns;  // "DISCONN" requests in all
    bool reconnects;  // the next "CONNECT" is accepted
  };
  const std::vector<Case> cases = {{"DISCONN", true, 1, true},
                                   {"partition switch", false, 0, false}};
  int n = 211;
  const std::string kSwitch("\x85\x32", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start<PausedCloseJudgement>(n);
    auto& d = static_cast<PausedCloseJudgement&>(*device_);
    Register();
    const TTCPConnectionPtr first = d.DataConnection();
    ASSERT_NE(first, nullptr);
    d.armed = true;
    if (c.by_disconn) {
      ASSERT_TRUE(d.StopData());
    } else {
      // The device restarts after the switch and is away meanwhile: the
      // next "CONNECT" finds nobody.
      sim_->SetRestartTime(TLanDeviceSim::kNeverBack);
      sim_->DropDataOnCommand(kSwitch, TDrop::Close, 0);
      ASSERT_TRUE(d.DeviceWrite(kSwitch));
    }
    ASSERT_TRUE(WaitUntil([&] { return d.paused.load(); }));
    EXPECT_EQ(d.DataConnection(), nullptr);
    // The next request of the kind an open makes, while that close is judged.
    EXPECT_EQ(d.StartData(), c.reconnects) << d.FResult.ErrorText.Get();
    d.go = true;
    if (c.reconnects) {
      EXPECT_TRUE(WaitUntil([&] { return d.DataConnection() && d.DataConnection() != first; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim_->Count("DISCONN"), c.disconns);
    EXPECT_TRUE(d.IsServerActive());
    EXPECT_NE(d.FResult.LastResult.load(), QZ_Err_Disconnected);
    EXPECT_EQ(MissingDisconnectList().Count(), 0u);
    EXPECT_EQ(log_.Text().find("unexpected"), std::string::npos);
    // The server's threads end before the stand-in's part of the object goes.
    TNetworkDeviceTestPeer::SetDeviceDisconnectNeccessary(d, false);
    d.StopServer();
    device_.reset();
    MissingDisconnectList().Clear();
    ++n;
  }
}

}  // namespace
