// The edges of a LAN device's data connection: a device that replaces it, a
// loss whose close event comes late, and a device that floods its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "esp_report_builder.h"
#include "lan_test_fixture.h"
#include "text_frame_builder.h"
#include "version_on_open.h"
#include "wait_until.h"

namespace {

using TDrop = TLanDeviceSim::TDrop;
using TProcessor = TLanDeviceSim::TProcessor;

// A data server whose connect or disconnect events begin late: the events of
// two connections then run in the order the test needs.
class LateDataEvents : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  // The connect events of every connection after the first pause this long,
  // and that of the first one.
  std::atomic<int> later_connects_ms{0};
  std::atomic<int> first_connect_ms{0};
  // The next disconnect event pauses, just before it judges its close, until
  // this holds (bounded as WaitUntil). Its look for a newer connection comes
  // before: the copies of the connection it takes there would take the
  // count's releases of a close as an order.
  std::function<bool()> hold_disconnect;
  std::atomic<bool> disconnect_held{false};
  // The open's last command goes out only once the device's slot is known
  // (from the cleared-buffer block that the command before it brought): the
  // order a machine that keeps up with its data has.
  std::atomic<bool> slot_before_last_command{false};

  bool DeviceWrite(const std::string& Cmd) override {
    if (slot_before_last_command && Cmd == "\x85\x10")
      WaitUntil([this] { return GetCFUserID() != kNoUser; });
    return TQZ_NetworkDevice::DeviceWrite(Cmd);
  }

 protected:
  void DataConnectionEvent(TDataEvent e, const TTCPConnectionPtr&) override {
    if (e == TDataEvent::Connect) {
      const int ms = connects_++ > 0 ? later_connects_ms.load() : first_connect_ms.load();
      if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    if (e == TDataEvent::Disconnect && hold_disconnect && !disconnect_held.exchange(true)) {
      WaitUntil(hold_disconnect);
    }
  }

 private:
  std::atomic<int> connects_{0};
};

class LanDataEdges : public LanDeviceTest {
 protected:
  LateDataEvents& Late() { return static_cast<LateDataEvents&>(*device_); }
};

// A device replaces its data connection and closes the old one at once, by
// FIN or RST; the old one's close reaches this side before the new one's
// connect event. That close is a replaced connection's: no "DISCONN", the
// device stays open on the new connection, whose data arrive. So too when the
// replacement comes while the open waits for the data connection.
TEST_F(LanDataEdges, TheCloseOfAReplacedDataConnectionIsNeverALoss) {
  struct Case {
    const char* name;
    bool during_open;
    TDrop how;
  };
  const std::vector<Case> cases = {{"open device, FIN", false, TDrop::Close},
                                   {"open device, RST", false, TDrop::Reset},
                                   {"during the open, FIN", true, TDrop::Close},
                                   {"during the open, RST", true, TDrop::Reset}};
  int n = 220;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start<LateDataEvents>(n);
    LateDataEvents& d = Late();
    d.later_connects_ms = 300;
    sim_->SetClosesReplaced(true, c.how);
    if (c.during_open) sim_->SetDataConnectionCount(2);
    OpenWith(TProcessor::Coldfire);
    const TTCPConnectionPtr first = d.DataConnection();
    if (!c.during_open) {
      ASSERT_NE(first, nullptr);
      ASSERT_TRUE(sim_->OpenReplacementDataConnection());
    }
    ASSERT_TRUE(WaitUntil([&] { return sim_->DataConnectionsOpened() == 2; }));
    EXPECT_TRUE(WaitUntil([&] {
      const TTCPConnectionPtr now = d.DataConnection();
      return now && (c.during_open || now != first) && now->Connected();
    }));
    // Both events have run by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(d.FSession.PortIsOpened.load());
    EXPECT_TRUE(d.IsServerActive());
    EXPECT_EQ(sim_->Count("DISCONN"), 0u);
    EXPECT_NE(d.FResult.LastResult.load(), QZ_Err_Disconnected);
    EXPECT_EQ(MissingDisconnectList().Count(), 0u);
    const std::string frame = qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, "new"));
    ASSERT_TRUE(sim_->SendData(sim_->MakeBlock(frame)));
    EXPECT_TRUE(WaitUntil([&] { return d.GetReceiveCount() >= frame.size(); }));
    EXPECT_TRUE(d.ClosePort());
    device_.reset();
    MissingDisconnectList().Clear();
    ++n;
  }
}

// The device drops the data connection on the open's last command and its
// close event comes only after the open has looked: the open takes the loss
// over itself, under its own name, and the late event changes nothing more.
TEST_F(LanDataEdges, ALossWhoseCloseEventComesLateIsTheOpensOwn) {
  Start<LateDataEvents>(224);
  LateDataEvents& d = Late();
  OwnServerPort();
  d.FReported.PeerType = peerColdfire;  // known before
  d.SetUp().ContextTool = true;
  // Held until the open has taken the connection away.
  d.hold_disconnect = [&] { return d.DataConnection() == nullptr; };
  d.slot_before_last_command = true;
  sim_->SetProcessor(TProcessor::Coldfire);
  sim_->SetOpenDataConnection(true);
  // The answer comes once the device has let the connection go.
  sim_->DropDataOnCommand("\x85\x10", TDrop::Close, 200);
  std::string error;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Disconnected);
  EXPECT_EQ(error, "Data connection to " + DeviceIP(224) + " lost");
  EXPECT_FALSE(d.FSession.PortIsOpened.load());
  EXPECT_FALSE(d.IsServerActive());
  EXPECT_TRUE(d.disconnect_held.load());
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
  EXPECT_EQ(MissingDisconnectList().Count(), 1u);
  device_.reset();
  const std::string log = log_.Text();
  EXPECT_NE(log.find("TQZ_NetworkDevice.OpenPort: unexpected -> StopData"), std::string::npos);
  EXPECT_NE(log.find("TQZ_NetworkDevice.OpenPort added missing disconnect"), std::string::npos);
  EXPECT_EQ(log.find("ServerDisconnect: unexpected"), std::string::npos);
}

// A buffer command is taken, and the data connection drops before the
// device could report its cleared buffer: the mark that drops data until
// that report belongs to the lost open, and the next open's data arrive.
TEST_F(LanDataEdges, TheIgnoreMarkOfALostOpenDoesNotReachTheNext) {
  Start(228);
  TQZ_NetworkDevice& d = *device_;
  sim_->DropDataOnCommand(std::string(1, '\x81'), TDrop::Close, 100);
  OpenWith(TProcessor::Coldfire);
  ASSERT_TRUE(d.DeviceWrite(std::string(1, '\x81'))) << d.FResult.ErrorText.Get();
  ASSERT_TRUE(WaitUntil([&] { return sim_->Count("DISCONN") == 1 && !d.FSession.PortIsOpened; }));
  OpenWith(TProcessor::Coldfire);
  EXPECT_FALSE(d.IgnoreDataUntilStreamInterrupted());
  const std::string frame = qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, "second"));
  EXPECT_EQ(SendBlockAndReceive(frame), frame);
  EXPECT_TRUE(d.ClosePort());
}

// The device's data connection comes and goes before the open's wait has
// seen it up: the loss ends the wait at once, and the open fails with it.
TEST_F(LanDataEdges, ADataConnectionThatComesAndGoesEndsTheOpensWaitAtOnce) {
  Start<LateDataEvents>(230);
  LateDataEvents& d = Late();
  OwnServerPort();
  TLanTimeouts t = d.Timeouts();
  t.DataConnectionMs = 60000;  // only the loss can end the wait in time
  d.SetTimeouts(t);
  d.first_connect_ms = 200;  // the close has come by the connect event
  sim_->SetProcessor(TProcessor::Coldfire);
  sim_->SetOpenDataConnection(true);
  sim_->SetDropsDataOnOpen(true);
  std::string error;
  auto open = std::async(std::launch::async, [&] { return d.OpenPort(error); });
  ASSERT_EQ(open.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(open.get());
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Disconnected);
  EXPECT_EQ(error, "Data connection to " + DeviceIP(230) + " lost");
  EXPECT_FALSE(d.IsServerActive());
}

// A device that no longer answers the ping is closed on this side; the close
// event of its data connection comes only after the close has stopped
// waiting for it. The close takes the connection itself, and the late event
// finds it taken: no "DISCONN", no second missing disconnect, the server kept
// for the next open. Nothing orders the close's take before the event's look
// but the connection's lock: the event is let go through a relaxed store, and
// nothing of the program is asked until it has looked.
TEST_F(LanDataEdges, ACloseWithoutPingTakesAConnectionWhoseCloseEventIsLate) {
  Start<LateDataEvents>(234);
  LateDataEvents& d = Late();
  OpenWith(TProcessor::Coldfire);
  // The device's data tell this side its user slot.
  ASSERT_TRUE(
      sim_->SendData(sim_->MakeBlock(qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, "x")))));
  ASSERT_TRUE(WaitUntil([&] { return d.FSession.CFUserID.load() != TQZ_NetworkDevice::kNoUser; }));
  // Held until the close has returned, beyond its wait.
  std::atomic<bool> closed{false};
  d.hold_disconnect = [&] { return closed.load(std::memory_order_relaxed); };
  PingFails();
  EXPECT_FALSE(d.ClosePort());
  EXPECT_FALSE(d.FSession.PortIsOpened.load());
  EXPECT_TRUE(d.IsServerActive());
  EXPECT_EQ(MissingDisconnectList().Count(), 1u);
  closed.store(true, std::memory_order_relaxed);
  // The event has looked at the link once its line is in the log file, which
  // is read without a lock of the program.
  ASSERT_TRUE(LogShows("TQZ_NetworkDevice.ServerDisconnect: not DeviceDataConnection!"));
  EXPECT_TRUE(d.disconnect_held.load());
  EXPECT_EQ(d.DataConnection(), nullptr);
  EXPECT_EQ(sim_->Count("DISCONN"), 0u);
  EXPECT_TRUE(d.IsServerActive());
  EXPECT_EQ(MissingDisconnectList().Count(), 1u);
  device_.reset();
  const std::string log = log_.Text();
  EXPECT_EQ(log.find("unexpected"), std::string::npos);
}

// A device that floods the command connection with its "CONNECT" answer: no
// more is read than the longest answer, and nothing of the flood reaches the
// error text or the log.
TEST_F(LanDataEdges, AFloodedConnectAnswerIsReadNoFurtherThanTheLongestAnswer) {
  Start(225);
  TQZ_NetworkDevice& d = *device_;
  OwnServerPort();
  sim_->Script("CONNECT", {TLanDeviceSim::TReply::Raw(std::string(200000, 'x') + "\r\n")});
  std::string error;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_RequestTimeout);
  EXPECT_EQ(error, "CONNECT-Request timed out");
  device_.reset();
  EXPECT_EQ(log_.Text().find(std::string(64, 'x')), std::string::npos);
}

}  // namespace

namespace {

using TDrop = TLanDeviceSim::TDrop;
using TProcessor = TLanDeviceSim::TProcessor;

std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

const std::string kFeatureQuery("\x85\x45\x69\x05", 4);
const std::string kReadItem0("\x85\x45\x69\x00", 4);
constexpr uint32_t kFeatures = 0x00C0FFEE;
constexpr uint32_t kSerial = 0x00012345;

std::string NvsAnswer(uint8_t index, uint32_t value) {
  return qz_test::EspReportBuilder(0x78).Nvs('i', index).LengthPrefixed(Le32(value)).Build();
}

class LanFeatureQuery : public LanDeviceTest {
 protected:
  // The first open ends before the answer to its feature query came; the
  // second open must learn the features without waiting for that answer.
  void FirstOpenEndsBeforeTheAnswer(int n, bool refused_login) {
    Start(n);
    TQZ_NetworkDevice& d = *device_;
    OwnServerPort();
    sim_->SetProcessor(TProcessor::ESP);
    sim_->SetProcessorHook(std::make_shared<VersionOnOpen>());
    sim_->AnswerCommand(kFeatureQuery, NvsAnswer(5, kFeatures));
    sim_->AnswerCommand(kReadItem0, NvsAnswer(0, kSerial));
    sim_->SetOpenDataConnection(true);
    std::string error;
    if (refused_login) {
      d.SetUp().ContextTool = true;
      sim_->SetPassword("right");
      d.SetCryptPassword("wrong");
      // The query is taken before the login is refused, its answer would
      // come only after.
      sim_->DelayReply("CMD\x85\x12wrong", 300);
      sim_->DelayAnswer(kFeatureQuery, 1000);
      EXPECT_FALSE(d.OpenPort(error));
      EXPECT_EQ(error, "Login failed: invalid password");
      d.SetCryptPassword("right");
    } else {
      sim_->DropDataOnCommand(kFeatureQuery, TDrop::Close, 0);
      d.OpenPort(error);  // the drop may come before or after the open has ended
      ASSERT_TRUE(
          WaitUntil([&] { return sim_->Count("DISCONN") == 1 && !d.FSession.PortIsOpened; }));
    }
    ASSERT_EQ(d.FReported.PeerType.load(), peerESP);
    ASSERT_TRUE(d.OpenPort(error)) << error;
    EXPECT_TRUE(WaitUntil([&] { return d.FReported.HardFeature32.load() == kFeatures; }));
    EXPECT_TRUE(WaitUntil([&] { return !d.HardFeaturePending(); }));
    ASSERT_TRUE(d.DeviceWrite(kReadItem0)) << d.FResult.ErrorText.Get();
    EXPECT_EQ(ToolsAnswer(d), Le32(kSerial));
    EXPECT_TRUE(d.ClosePort());
    device_.reset();
    EXPECT_EQ(log_.Text().find("HardFeature answer missing"), std::string::npos);
  }
};

// A feature query that the device refuses, or whose request fails, gets no
// answer: nothing waits for one.
TEST_F(LanFeatureQuery, ARefusedOrFailedQueryLeavesNothingWaiting) {
  using Reply = TLanDeviceSim::TReply;
  int n = 231;
  for (const Reply& reply : {Reply::Answer("no"), Reply::Drop()}) {
    SCOPED_TRACE(n);
    Start(n);
    TQZ_NetworkDevice& d = *device_;
    sim_->Script("CMD" + kFeatureQuery, {reply});
    sim_->SetProcessorHook(std::make_shared<VersionOnOpen>());
    OpenWith(TProcessor::ESP);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Count("CMD") == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return !d.HardFeaturePending(); }));
    EXPECT_TRUE(d.ClosePort());
    device_.reset();
    ++n;
  }
}

// The hardware-feature query of an ESP device belongs to the open that made
// it. An open that ends before the answer came leaves nothing waiting; the
// next open asks anew, learns the features, and its reads do not wait for the
// first query's answer.
TEST_F(LanFeatureQuery, AnOpenWhoseDataConnectionIsLostDuringTheQueryLeavesNothingWaiting) {
  FirstOpenEndsBeforeTheAnswer(226, false);
}

TEST_F(LanFeatureQuery, AnOpenWhoseLoginIsRefusedBeforeTheAnswerLeavesNothingWaiting) {
  FirstOpenEndsBeforeTheAnswer(227, true);
}

// A device whose feature query's write is held, once its request is built,
// until the test lets it go (bounded as WaitUntil).
class HeldFeatureQuery : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  // The server's threads call this object's virtual functions: they end
  // before its own part is taken down.
  ~HeldFeatureQuery() override {
    Release();
    ClosePort();
    StopServer();
  }
  void Release() { released_ = true; }
  std::atomic<bool> held{false};

 protected:
  void WritingRequest(const std::string& Operation) override {
    if (Operation != "ReadHardFeature") return;
    held = true;
    WaitUntil([this] { return released_.load(); });
  }

 private:
  std::atomic<bool> released_{false};
};

// Firmware before 1.09 answers the feature query with a plain tools text, as
// it answers the FPGA code read: nothing tells the two apart but their order.
// A command of the driving thread waits for the feature answer: while the
// query's write is under way, and before the open's first data have started
// the query at all. Otherwise a device that took the command first would have
// its answer taken for the features, and the features for it.
TEST_F(LanFeatureQuery, OnOldFirmwareACommandWaitsForTheFeatureAnswer) {
  constexpr uint32_t kCodes = 0x3F8141CF;
  const std::string code_read("\x85\x44\x02", 3);
  const std::string version =
      qz_test::EspReportBuilder(0x70).Word(0x7001).LengthPrefixed("V").Build();
  for (const bool first_data_late : {false, true}) {
    SCOPED_TRACE(first_data_late ? "first data late" : "query written late");
    Start<HeldFeatureQuery>(first_data_late ? 332 : 331);
    auto& d = static_cast<HeldFeatureQuery&>(*device_);
    d.SetFirmwareVersionNumber(108);
    OwnServerPort();
    sim_->AnswerCommand(kFeatureQuery,
                        qz_test::EspReportBuilder(0x71).LengthPrefixed(Le32(kFeatures)).Build());
    sim_->AnswerCommand(code_read,
                        qz_test::EspReportBuilder(0x71).LengthPrefixed(Le32(kCodes)).Build());
    sim_->SetProcessor(TProcessor::ESP);
    sim_->SetOpenDataConnection(true);
    if (first_data_late) {
      // An ESP peer known from an open before; its first data come when the
      // test sends them.
      d.FReported.PeerType = peerESP;
      d.Release();
      sim_->SetGreets(false);
    } else {
      sim_->SetProcessorHook(std::make_shared<VersionOnOpen>());
    }
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    if (!first_data_late) {
      ASSERT_TRUE(WaitUntil([&] { return d.held.load(); }));
      ASSERT_TRUE(d.HardFeaturePending());
    }
    std::atomic<bool> written{false};
    std::thread reader([&] { written = d.DeviceWrite(code_read); });
    // The device takes the command before the query, or the command waits.
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& r : sim_->Requests())
        if (r.Word == "CMD" && r.Cmd == code_read) return true;
      return log_.Written().find("waits for the HardFeature answer") != std::string::npos;
    }));
    if (first_data_late) {
      ASSERT_TRUE(sim_->SendData(version));
    } else {
      d.Release();
    }
    reader.join();
    EXPECT_TRUE(written.load()) << d.FResult.ErrorText.Get();
    EXPECT_TRUE(WaitUntil([&] { return !d.HardFeaturePending(); }));
    EXPECT_EQ(d.FReported.HardFeature32.load(), kFeatures);
    EXPECT_EQ(ToolsAnswer(d), Le32(kCodes));
    EXPECT_TRUE(d.ClosePort());
    device_.reset();
    MissingDisconnectList().Clear();
  }
}

}  // namespace
