// A LAN device whose data connection is lost while this side closes or
// opens it: what the close and the open wait for, and what they leave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "esp_report_builder.h"
#include "lan_test_fixture.h"
#include "text_frame_builder.h"
#include "version_on_open.h"
#include "wait_hook_steps.h"
#include "wait_until.h"

namespace {

using TDrop = TLanDeviceSim::TDrop;
using TProcessor = TLanDeviceSim::TProcessor;
using namespace std::chrono_literals;

class LanLostConnection : public LanDeviceTest {};

// A data server whose first disconnect event, once it has looked for a newer
// connection, waits until `hold_first_close` holds (bounded as WaitUntil).
class HeldFirstClose : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  // The server's threads call this object's virtual functions: they end
  // before its own part is taken down.
  ~HeldFirstClose() override {
    ClosePort();
    StopServer();
  }
  std::function<bool()> hold_first_close;

 protected:
  void DataConnectionEvent(TDataEvent e, const TTCPConnectionPtr&) override {
    if (e == TDataEvent::Disconnect && hold_first_close && !held_.exchange(true)) {
      WaitUntil(hold_first_close);
    }
  }

 private:
  std::atomic<bool> held_{false};
};

// The device drops its data connection and holds its answer to the
// "DISCONN" that the loss owes. A close on the window's thread meanwhile (by
// ClosePort, by the device's destructor, or by a tools-mode open whose login
// met the loss) does not wait for that answer: it returns while the answer
// is still held, far inside the answer's time-out. The wait hook is set, so
// that the close waits as the window's thread does.
TEST_F(LanLostConnection, ACloseDoesNotWaitForTheDisconnOfALostConnection) {
  enum class TBy { ClosePort, Destructor, ToolsOpen };
  struct Case {
    const char* name;
    TBy by;
  };
  const std::vector<Case> cases = {{"ClosePort", TBy::ClosePort},
                                   {"destructor", TBy::Destructor},
                                   {"tools-mode open lost at its login", TBy::ToolsOpen}};
  int n = 301;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(n);
    TQZ_NetworkDevice& d = *device_;
    OwnServerPort();
    TLanTimeouts t = d.Timeouts();
    t.AnswerMs = 120000;  // only a close that does not wait returns in time
    d.SetTimeouts(t);
    sim_->HoldReply("DISCONN");
    const std::string login = "\x85\x12pw";
    if (c.by == TBy::ToolsOpen) {
      d.FReported.PeerType = peerColdfire;
      d.SetUp().ContextTool = true;
      d.SetCryptPassword("pw");
      sim_->SetPassword("pw");
      sim_->SetProcessor(TProcessor::Coldfire);
      sim_->SetOpenDataConnection(true);
      // The login is answered once the loss's "DISCONN" has gone out.
      sim_->DropDataOnCommand(login, TDrop::Close, 300);
    } else {
      OpenWith(TProcessor::Coldfire);
      sim_->CloseData(TDrop::Close);
      ASSERT_TRUE(WaitUntil([&] { return sim_->Count("DISCONN") == 1; }));
    }
    bool result = true;
    auto close = std::async(std::launch::async, [&] {
      TWaitHookSteps hook;
      if (c.by == TBy::ClosePort) {
        result = d.ClosePort();
      } else if (c.by == TBy::Destructor) {
        device_.reset();
      } else {
        std::string error;
        result = d.OpenPort(error);
      }
    });
    const bool returned = close.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the close waits for the held answer";
    EXPECT_EQ(sim_->Count("DISCONN"), 1u);
    sim_->ReleaseReply("DISCONN");
    close.get();
    if (c.by != TBy::Destructor) {
      if (c.by == TBy::ToolsOpen) {
        EXPECT_FALSE(result);
      }
      EXPECT_FALSE(d.FSession.PortIsOpened.load());
      EXPECT_FALSE(d.IsServerActive());
      EXPECT_TRUE(WaitUntil([&] { return d.FResult.LastResult.load() == QZ_Err_Disconnected; }));
    }
    device_.reset();
    MissingDisconnectList().Clear();
    ++n;
  }
}

// A device replaces its data connection twice in a row. The newest
// connection carries its stream, and the connection limit never refuses it:
// not while the close of a replaced one is still being handled (the device
// closes each replaced connection, and the first close's handling lasts until
// the third connection has come), nor while the replaced ones stay open. The
// device stays open on the third connection, no "DISCONN", and its data
// arrive.
TEST_F(LanLostConnection, TheNewestDataConnectionIsNeverRefused) {
  struct Case {
    const char* name;
    bool closes_replaced;
  };
  const std::vector<Case> cases = {{"replaced ones closed", true}, {"replaced ones kept", false}};
  int n = 311;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start<HeldFirstClose>(n);
    auto& d = static_cast<HeldFirstClose&>(*device_);
    sim_->SetClosesReplaced(c.closes_replaced, TDrop::Close);
    OpenWith(TProcessor::Coldfire);
    d.hold_first_close = [&] { return sim_->DataConnectionsOpened() >= 3; };
    ASSERT_TRUE(sim_->OpenReplacementDataConnection());
    ASSERT_TRUE(sim_->OpenReplacementDataConnection());
    const std::string frame = qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, "third"));
    ASSERT_TRUE(sim_->SendData(sim_->MakeBlock(frame)));
    EXPECT_TRUE(WaitUntil([&] { return d.GetReceiveCount() >= frame.size(); }));
    EXPECT_TRUE(d.FSession.PortIsOpened.load());
    EXPECT_TRUE(d.IsServerActive());
    EXPECT_EQ(sim_->Count("DISCONN"), 0u);
    EXPECT_NE(d.FResult.LastResult.load(), QZ_Err_Disconnected);
    EXPECT_TRUE(d.ClosePort());
    device_.reset();
    EXPECT_EQ(log_.Text().find("refused"), std::string::npos);
    MissingDisconnectList().Clear();
    ++n;
  }
}

// A data server whose accept loop, once `slow` is set, takes a connection
// that has come only after a disconnect event has looked for a newer one.
class SlowAccept : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  // The server's threads call this object's virtual functions: they end
  // before its own part is taken down.
  ~SlowAccept() override {
    ClosePort();
    StopServer();
  }
  std::atomic<bool> slow{false};
  std::atomic<bool> close_looked{false};

 protected:
  void DataConnectionEvent(TDataEvent e, const TTCPConnectionPtr&) override {
    if (e == TDataEvent::Accept && slow) WaitUntil([this] { return close_looked.load(); });
    if (e == TDataEvent::Disconnect) close_looked = true;
  }
};

// A device replaces its data connection and ends the old one at once, by
// FIN or RST, and the old one's close is handled before the server's accept
// loop has taken the replacement: the close's handling takes what the kernel
// holds ready itself, and the close is a replaced connection's, never a loss.
TEST_F(LanLostConnection, AReplacedConnectionsCloseHandledBeforeTheAcceptIsNoLoss) {
  int n = 313;
  for (const TDrop how : {TDrop::Close, TDrop::Reset}) {
    SCOPED_TRACE(how == TDrop::Close ? "FIN" : "RST");
    Start<SlowAccept>(n);
    auto& d = static_cast<SlowAccept&>(*device_);
    sim_->SetClosesReplaced(true, how);
    OpenWith(TProcessor::Coldfire);
    const TTCPConnectionPtr first = d.DataConnection();
    d.slow = true;
    ASSERT_TRUE(sim_->OpenReplacementDataConnection());
    EXPECT_TRUE(WaitUntil([&] {
      const TTCPConnectionPtr now = d.DataConnection();
      return now && now != first && now->Connected();
    }));
    d.slow = false;
    const std::string frame = qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, "new"));
    EXPECT_TRUE(sim_->SendData(sim_->MakeBlock(frame)));
    EXPECT_TRUE(WaitUntil([&] { return d.GetReceiveCount() >= frame.size(); }));
    // The close's handling may take the replacement from the kernel itself
    // before its disconnect event: the event can still be on its way here.
    EXPECT_TRUE(WaitUntil([&] { return d.close_looked.load(); }));
    EXPECT_TRUE(d.FSession.PortIsOpened.load());
    EXPECT_EQ(sim_->Count("DISCONN"), 0u);
    EXPECT_NE(d.FResult.LastResult.load(), QZ_Err_Disconnected);
    EXPECT_TRUE(d.ClosePort());
    device_.reset();
    EXPECT_EQ(log_.Text().find("unexpected"), std::string::npos);
    MissingDisconnectList().Clear();
    ++n;
  }
}

// A command for an open whose data connection is lost is refused without a
// request: it fails with QZ_Err_Disconnected and says why, whether it comes
// through DeviceWrite or straight to SendServerCmd.
TEST_F(LanLostConnection, ACommandOfAnOpenWhoseDataConnectionIsLostIsRefusedWith43) {
  Start(315);
  TQZ_NetworkDevice& d = *device_;
  OpenWith(TProcessor::Coldfire);
  sim_->CloseData(TDrop::Close);
  ASSERT_TRUE(WaitUntil([&] { return !d.FSession.PortIsOpened && sim_->Count("DISCONN") == 1; }));
  const std::string cmd("\x85\x42\x02", 3);
  const size_t commands = sim_->Count("CMD");
  d.FResult.LastResult = QZ_No_Err;
  EXPECT_FALSE(d.DeviceWrite(cmd));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Disconnected);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "Data connection to " + DeviceIP(315) + " lost");
  d.FResult.LastResult = QZ_No_Err;
  EXPECT_FALSE(d.SendServerCmd(cmd));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Disconnected);
  EXPECT_EQ(sim_->Count("CMD"), commands);
}

std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

class LanFeatureQueryOfEachOpen : public LanDeviceTest {};

// The device takes its time to accept the feature query: the first open is
// closed while its query still waits for the "ok", and the next open starts.
// The next open asks for the features all the same, and learns them.
TEST_F(LanFeatureQueryOfEachOpen, AnOpenAsksForItsFeaturesWhileTheQueryOfTheOneBeforeRuns) {
  Start(316);
  TQZ_NetworkDevice& d = *device_;
  OwnServerPort();
  TLanTimeouts t = d.Timeouts();
  t.AnswerMs = 60000;  // the first query holds on for the whole test
  d.SetTimeouts(t);
  constexpr uint32_t kFeatures = 0x00C0FFEE;
  sim_->SetProcessor(TProcessor::ESP);
  sim_->SetProcessorHook(std::make_shared<VersionOnOpen>());
  sim_->AnswerCommand(
      kFeatureQuery,
      qz_test::EspReportBuilder(0x78).Nvs('i', 5).LengthPrefixed(Le32(kFeatures)).Build());
  sim_->SetOpenDataConnection(true);
  sim_->HoldReply("CMD" + kFeatureQuery);
  auto queries = [&] {
    size_t count = 0;
    for (const auto& r : sim_->Requests()) count += r.Word == "CMD" && r.Cmd == kFeatureQuery;
    return count;
  };
  std::string error;
  ASSERT_TRUE(d.OpenPort(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return queries() == 1; }));
  EXPECT_TRUE(d.ClosePort());
  ASSERT_TRUE(d.OpenPort(error)) << error;
  EXPECT_TRUE(WaitUntil([&] { return queries() == 2; }, 10s));
  sim_->ReleaseReply("CMD" + kFeatureQuery);
  EXPECT_TRUE(WaitUntil([&] { return d.FReported.HardFeature32.load() == kFeatures; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return !d.HardFeaturePending(); }, 10s));
  EXPECT_TRUE(d.ClosePort());
  device_.reset();
  EXPECT_EQ(log_.Text().find("ReadHardFeature Previous Request is running"), std::string::npos);
}

// A feature query whose write is held, once its request is built, until a
// command of the driving thread has been accepted.
class QueryWrittenAfterACommand : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  // The server's threads call this object's virtual functions: they end
  // before its own part is taken down.
  ~QueryWrittenAfterACommand() override {
    ClosePort();
    StopServer();
  }
  std::string command;  // accepted before the query is written
  std::atomic<bool> query_held{false};

 protected:
  void WritingRequest(const std::string& Operation) override {
    if (Operation == "ReadHardFeature" && !held_.exchange(true)) {
      query_held = true;
      WaitUntil([this] { return FSession.LastCommand.Get() == command; });
    }
  }

 private:
  std::atomic<bool> held_{false};
};

// The feature query's thread has built its request when a command of the
// driving thread is written and accepted; the query is written after it. The
// device answers in the order of the writes: the last command is the query.
TEST_F(LanFeatureQueryOfEachOpen, TheLastCommandIsTheOneWrittenLast) {
  Start<QueryWrittenAfterACommand>(317);
  auto& d = static_cast<QueryWrittenAfterACommand&>(*device_);
  OwnServerPort();
  d.command = std::string("\x85\x42\x02", 3);
  sim_->SetProcessor(TProcessor::ESP);
  sim_->SetProcessorHook(std::make_shared<VersionOnOpen>());
  sim_->SetOpenDataConnection(true);
  std::string error;
  ASSERT_TRUE(d.OpenPort(error)) << error;
  // The query's request waits to be written.
  ASSERT_TRUE(WaitUntil([&] { return d.query_held.load(); }));
  ASSERT_TRUE(d.DeviceWrite(d.command)) << d.FResult.ErrorText.Get();
  ASSERT_TRUE(LogShows("TTCPThread(ReadHardFeature).Execute END"));
  EXPECT_EQ(d.FSession.LastCommand.Get(), kFeatureQuery);
  EXPECT_TRUE(d.ClosePort());
}

// The device restarts between two opens, and its stream begins again at the
// same place: the first block of the new stream is the same as the last one
// of the stream before, byte for byte in its header. It is the new stream's
// own first block, not a repeat, and arrives.
TEST_F(LanLostConnection, TheFirstBlockOfANewStreamIsNeverTakenForARepeat) {
  Start(318);
  TQZ_NetworkDevice& d = *device_;
  OwnServerPort();
  sim_->SetProcessor(TProcessor::Coldfire);
  sim_->SetGreets(false);
  sim_->SetOpenDataConnection(true);
  const std::string frame = qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, "first"));
  sim_->Reboot();  // its stream begins at address 0
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return sim_->DataConnected(); }));
    EXPECT_EQ(SendBlockAndReceive(frame), frame);
    EXPECT_TRUE(d.ClosePort());
    sim_->Reboot();
  }
  EXPECT_EQ(log_.Text().find("received same block"), std::string::npos);
}

// The device resets its data connection and is away at once, so the
// "DISCONN" that the loss owes hangs in its connect, far longer than the
// test. The close that follows finds no ping and sends no "DISCONN" of its
// own; whatever the loss started ends with that close. The device comes
// back, and the next open gets the command client at its first attempt.
TEST_F(LanLostConnection, AnOpenAfterACloseWithoutPingNeverMeetsTheLossOfTheSessionBefore) {
  Start(319);
  TQZ_NetworkDevice& d = *device_;
  TLanTimeouts t = d.Timeouts();
  t.ConnectMs = 600000;  // the loss's connect outlasts the test
  d.SetTimeouts(t);
  OpenWith(TProcessor::Coldfire);
  const size_t from = log_.Written().size();
  sim_->SetAway(true);
  sim_->CloseData(TDrop::Reset);
  ASSERT_TRUE(LogShows(".StopData: Peer=", from)) << "the loss's DISCONN did not start";
  EXPECT_FALSE(d.ClosePort());
  EXPECT_FALSE(d.FSession.PortIsOpened.load());
  sim_->SetAway(false);
  const size_t open_from = log_.Written().size();
  std::string error;
  EXPECT_TRUE(d.OpenPort(error)) << error;
  EXPECT_EQ(log_.Written().find("Previous Request is running", open_from), std::string::npos);
  // The loss owed one "DISCONN"; none reached the device before the open,
  // which the device still counted as its user, and the open sent one.
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
  EXPECT_TRUE(d.ClosePort());
}

}  // namespace
