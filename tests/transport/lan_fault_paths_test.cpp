// Fault paths of the LAN device against the simulated device: a close that
// is expected once only, a drop that comes while "DISCONN" is written, a
// device that falls silent (also part-way through a block), a replaced data
// connection that goes on sending, and requests built while an owed
// "DISCONN" is built.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "esp_report_builder.h"
#include "lan_test_fixture.h"
#include "network_device_test_peer.h"
#include "text_frame_builder.h"
#include "wait_until.h"

namespace {

using Reply = TLanDeviceSim::TReply;
using TProcessor = TLanDeviceSim::TProcessor;
using qz_test::EspReportBuilder;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Frame(uint16_t id, const std::string& data = "data") {
  return qz_test::EncodeTextFrame(qz_test::TextReport(id, data));
}

class LanFaults : public LanDeviceTest {
 protected:
  // One report that reaches the receive buffer whole; it also tells the
  // device its user slot.
  void Delivers(TProcessor p) {
    const std::string wire =
        p == TProcessor::Coldfire
            ? sim_->MakeBlock(Frame(0x7001))
            : EspReportBuilder(0x70).Word(0x7001).Pointer(0x100).LengthPrefixed("x").Build();
    const size_t expected = p == TProcessor::Coldfire ? Frame(0x7001).size() : wire.size();
    ASSERT_TRUE(sim_->SendData(wire));
    ASSERT_TRUE(WaitUntil([&] { return device_->GetReceiveCount() >= expected; }));
    device_->PendingData();  // under the readers' lock: the receive is all taken apart
    std::string s;
    device_->ReceiveBuffer->ReadAnsiString(s, device_->GetReceiveCount());
  }
  // The device drops its data connection without being asked: the drop must
  // be taken as a lost connection.
  void DropIsTakenAsLost(size_t disconns_before) {
    TQZ_NetworkDevice& d = *device_;
    sim_->CloseData();
    EXPECT_TRUE(WaitUntil([&] {
      return !d.FSession.PortIsOpened && !d.IsServerActive() &&
             d.FResult.LastResult == QZ_Err_Disconnected;
    }));
    EXPECT_TRUE(WaitUntil([&] { return sim_->Count("DISCONN") == disconns_before + 1; }));
    EXPECT_TRUE(WaitUntil([&] { return MissingDisconnectList().Count() == 1; }));
  }
};

// An expected close is expected once: whatever the open or the command
// before asked for, a later drop by the device is a lost connection.
TEST_F(LanFaults, ADropAfterAnEarlierExpectedCloseIsStillALostConnection) {
  struct Case {
    const char* name;
    TProcessor processor;
    std::function<void()> before;  // leaves the device open
  };
  const std::vector<Case> cases = {
      {"the open had to send DISCONN (sv)", TProcessor::Coldfire,
       [this] {
         OwnServerPort();  // this system's stale slot: the device answers "sv"
         sim_->SeatLanUser(1, "127.0.0.1", device_->ServerPort());
         OpenWith(TProcessor::Coldfire);
         EXPECT_EQ(sim_->Count("DISCONN"), 1u);
       }},
      {"an earlier open whose data connection never came", TProcessor::Coldfire,
       [this] {
         OwnServerPort();  // the second open listens on the port anew
         TLanTimeouts timeouts = device_->Timeouts();
         timeouts.DataConnectionMs = 200;
         device_->SetTimeouts(timeouts);
         std::string error;
         EXPECT_FALSE(device_->OpenPort(error));
         EXPECT_EQ(sim_->Count("DISCONN"), 1u);
         OpenWith(TProcessor::Coldfire);
       }},
      {"a reopen after command 0x05", TProcessor::ESP,
       [this] {
         OpenWith(TProcessor::ESP);
         Delivers(TProcessor::ESP);
         ASSERT_TRUE(device_->DeviceWrite(std::string(1, '\x05')));
         ASSERT_TRUE(WaitUntil([&] { return !device_->FSession.PortIsOpened; }));
         std::string error;
         ASSERT_TRUE(device_->OpenPort(error)) << error;
         ASSERT_TRUE(WaitUntil([&] { return sim_->DataConnected(); }));
       }},
  };
  int n = 141;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(n++);
    c.before();
    ASSERT_TRUE(device_->FSession.PortIsOpened.load());
    Delivers(c.processor);
    DropIsTakenAsLost(sim_->Count("DISCONN"));
    device_.reset();
    MissingDisconnectList().Clear();
  }
}

// The device closes the data connection the moment it reads "DISCONN". A
// device whose close comes while the request is still being written
// (the requesting thread paused there) must not be taken as lost.
class CloseWhileDisconnIsWritten : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  std::function<void()> on_disconn;
  void BuildConnectRequest(const std::string& Word, std::string& Request,
                           std::string& LogText) override {
    TQZ_NetworkDevice::BuildConnectRequest(Word, Request, LogText);
    if (Word == "DISCONN" && on_disconn) on_disconn();
  }
  // The same for a command request.
  std::function<void(const std::string&)> on_cmd;
  void BuildCmdRequest(const std::string& Cmd, std::string& Request,
                       std::string& LogText) override {
    TQZ_NetworkDevice::BuildCmdRequest(Cmd, Request, LogText);
    if (on_cmd) on_cmd(Cmd);
  }
};

TEST_F(LanFaults, ADropWhileDisconnIsWrittenIsTheExpectedClose) {
  Start<CloseWhileDisconnIsWritten>(144);
  auto& d = static_cast<CloseWhileDisconnIsWritten&>(*device_);
  OpenWith(TProcessor::Coldfire);
  Delivers(TProcessor::Coldfire);
  std::atomic<bool> once{false};
  d.on_disconn = [&] {
    if (once.exchange(true)) return;
    sim_->CloseData();
    // The data server's thread takes the close before the write goes on.
    WaitUntil([&] { return !d.DataConnection(); }, std::chrono::milliseconds(2000));
  };
  EXPECT_TRUE(d.ClosePort());
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
  EXPECT_NE(d.FResult.LastResult.load(), QZ_Err_Disconnected);
  EXPECT_EQ(MissingDisconnectList().Count(), 0u);
  device_.reset();
  EXPECT_EQ(log_.Text().find("unexpected"), std::string::npos);
}

// The data connection drops while a tools-mode open runs, and the two sides
// meet in the order in which each could take the loss's "DISCONN" for its own:
// the close event has begun that request when the open, finding the loss
// after its login, stops its server. The loss owes one "DISCONN".
class LossBesideAFailingOpen : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  static inline const std::string kLogin{"\x85\x12pw"};
  std::thread::id driver;              // the thread that opens
  std::function<bool()> open_stopped;  // the open's server stop is past its "DISCONN"
  std::atomic<bool> event_disconn{false};
  std::atomic<bool> driver_disconn{false};

  void BuildConnectRequest(const std::string& Word, std::string& Request,
                           std::string& LogText) override {
    TQZ_NetworkDevice::BuildConnectRequest(Word, Request, LogText);
    if (Word != "DISCONN") return;
    if (std::this_thread::get_id() == driver) {
      driver_disconn = true;
    } else if (!event_disconn.exchange(true)) {
      // The close event's request waits until the open has sent its own or
      // has let it be.
      WaitUntil([this] { return driver_disconn || open_stopped(); });
    }
  }
  bool DeviceWrite(const std::string& Cmd) override {
    const bool ok = TQZ_NetworkDevice::DeviceWrite(Cmd);
    if (Cmd == kLogin) WaitUntil([this] { return event_disconn.load(); });
    return ok;
  }
};

TEST_F(LanFaults, ALossDuringTheOpenSendsItsDisconnOnce) {
  Start<LossBesideAFailingOpen>(255);
  auto& d = static_cast<LossBesideAFailingOpen&>(*device_);
  OwnServerPort();
  d.driver = std::this_thread::get_id();
  d.open_stopped = [this] {
    return log_.Written().find(".StopServer: Server has still connections") != std::string::npos;
  };
  d.SetUp().ContextTool = true;
  d.SetCryptPassword("pw");
  sim_->SetPassword("pw");
  sim_->SetProcessor(TProcessor::ESP);
  sim_->SetOpenDataConnection(true);
  sim_->DropDataOnCommand(LossBesideAFailingOpen::kLogin, TLanDeviceSim::TDrop::Close, 0);
  std::string error;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(error, "Data connection to " + d.GetIP() + " lost");
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Disconnected);
  EXPECT_TRUE(d.event_disconn.load());
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
  EXPECT_FALSE(d.DeviceDisconnectNeccessary());
  device_.reset();
  MissingDisconnectList().Clear();
}

// A device that switches its partition drops its data connection the moment
// it has read the command: a close that comes while the command is still
// being written is the expected one; a refused switch expects none.
TEST_F(LanFaults, ADropWhileAPartitionSwitchIsWrittenIsTheExpectedClose) {
  Start<CloseWhileDisconnIsWritten>(149);
  auto& d = static_cast<CloseWhileDisconnIsWritten&>(*device_);
  OpenWith(TProcessor::ESP);
  Delivers(TProcessor::ESP);
  const std::string kSwitch("\x85\x32", 2);
  sim_->Script("CMD" + kSwitch, {Reply::Answer("no")});
  EXPECT_FALSE(d.DeviceWrite(kSwitch));
  EXPECT_FALSE(d.DataCloseExpected());
  d.on_cmd = [&](const std::string& cmd) {
    if (cmd != kSwitch) return;
    sim_->CloseData();
    // The data server's thread takes the close before the write goes on.
    WaitUntil([&] { return !d.DataConnection(); }, std::chrono::milliseconds(2000));
  };
  EXPECT_TRUE(d.DeviceWrite(kSwitch)) << d.FResult.ErrorText.Get();
  EXPECT_EQ(sim_->Count("DISCONN"), 0u);
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  EXPECT_NE(d.FResult.LastResult.load(), QZ_Err_Disconnected);
  EXPECT_EQ(MissingDisconnectList().Count(), 0u);
  device_.reset();
  EXPECT_EQ(log_.Text().find("unexpected"), std::string::npos);
}

// A device that falls silent (RecoverMode 0) is reported once per silence,
// by each of the three reads: one error, then quiet until data flow again.
TEST_F(LanFaults, SilenceIsReportedOncePerSilenceByEveryRead) {
  struct Case {
    const char* name;
    std::function<void(TQZ_NetworkDevice&)> read;
  };
  const std::vector<Case> cases = {
      {"DeviceRead",
       [](TQZ_NetworkDevice& d) {
         std::string s;
         d.DeviceRead(s, 4);
       }},
      {"DevicePeek",
       [](TQZ_NetworkDevice& d) {
         std::string s;
         d.DevicePeek(s, 4);
       }},
      {"DevicePeekChar",
       [](TQZ_NetworkDevice& d) {
         uint8_t c = 0;
         d.DevicePeekChar(c);
       }},
  };
  const std::string fault =
      "NetworkDevice does not send measurement data: Please check measurement hardware!";
  int n = 145;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(n++);
    TQZ_NetworkDevice& d = *device_;
    Log(log_.Id(), std::string("=== ") + c.name);
    OpenWith(TProcessor::Coldfire);
    Delivers(TProcessor::Coldfire);
    clock_.Advance(TQZ_NetworkDevice::kReceiveTimeoutMs - 1);
    c.read(d);
    EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);  // not silent yet
    clock_.Advance(2);
    for (int i = 0; i < 500; ++i) c.read(d);
    EXPECT_EQ(d.FResult.LastResult.load(), QZ_HardwareFault);
    EXPECT_EQ(d.FResult.ErrorText.Get(), fault);
    // Data flow again; the next silence is reported again, once.
    Delivers(TProcessor::Coldfire);
    d.ClearError();
    c.read(d);
    EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
    clock_.Advance(TQZ_NetworkDevice::kReceiveTimeoutMs + 1);
    for (int i = 0; i < 500; ++i) c.read(d);
    EXPECT_EQ(d.FResult.LastResult.load(), QZ_HardwareFault);
    device_.reset();
  }
  const std::string text = log_.Text();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const size_t from = text.find(std::string("=== ") + cases[i].name);
    const size_t to =
        i + 1 < cases.size() ? text.find(std::string("=== ") + cases[i + 1].name) : text.size();
    ASSERT_NE(from, std::string::npos);
    const std::string part = text.substr(from, to - from);
    EXPECT_EQ(Occurrences(part, fault + " -> no recover"), 2u);
    EXPECT_EQ(Occurrences(part, "NetworkDevice: ReceiveTimeExceeded"), 2u);
  }
}

// A device that stops part-way through a block is silent: the kept tail is
// not fresh data. It is reported, or the recovery starts.
TEST_F(LanFaults, ADeviceThatStopsPartWayThroughABlockIsSeenAsSilent) {
  for (int recover : {0, 1}) {
    SCOPED_TRACE(recover);
    Start(136 + recover);
    TQZ_NetworkDevice& d = *device_;
    d.SetRecoverMode(recover);
    OpenWith(TProcessor::Coldfire);
    Delivers(TProcessor::Coldfire);
    const int64_t before = d.Stats().Statistics.Get().BytesReceived;
    const std::string block = sim_->MakeBlock(Frame(0x7002));
    ASSERT_TRUE(sim_->SendPartOf(block, block.size() / 2));
    // The receive has been taken apart once its tail is kept.
    ASSERT_TRUE(WaitUntil([&] {
      return d.Stats().Statistics.Get().BytesReceived >=
                 before + static_cast<int64_t>(block.size() / 2) &&
             !d.PendingData().empty();
    }));
    clock_.Advance(TQZ_NetworkDevice::kReceiveTimeoutMs + 1);
    std::string s;
    for (int i = 0; i < 50; ++i) d.DeviceRead(s, 4);
    EXPECT_EQ(d.FResult.LastResult.load(),
              recover == 0 ? QZ_HardwareFault : QZ_Err_DataTransferInterrupted);
    device_.reset();
  }
  EXPECT_EQ(log_.Text().find("ReceiveTimeExceeded BUT unprocessedBytes="), std::string::npos);
}

// A replaced data connection that goes on sending: its bytes reach neither
// the receive buffer nor the tail of the newest connection, whichever comes
// first.
TEST_F(LanFaults, AReplacedDataConnectionThatGoesOnSendingIsIgnored) {
  Start(138);
  TQZ_NetworkDevice& d = *device_;
  OpenWith(TProcessor::Coldfire);
  const TTCPConnectionPtr first = d.DataConnection();
  ASSERT_TRUE(sim_->OpenReplacementDataConnection());
  ASSERT_TRUE(WaitUntil([&] { return d.DataConnection() && d.DataConnection() != first; }));
  TakeGreeting();  // the replacement's
  const std::string old_block = sim_->MakeBlock(Frame(0x7031, "old data"));
  const std::string frame = Frame(0x7001, "new");
  const std::string new_block = sim_->MakeBlock(frame);
  // The old stream's first part is read before the new block comes.
  ASSERT_TRUE(sim_->SendOnReplacedConnection(old_block.substr(0, 40)));
  ASSERT_TRUE(WaitUntil([&] { return first->BytesDelivered() >= 40; }));
  d.PendingData();  // under the readers' lock: that receive is done with
  ASSERT_TRUE(sim_->SendData(new_block));
  ASSERT_TRUE(WaitUntil([&] { return d.GetReceiveCount() >= frame.size(); }));
  // And the rest of the old block after it.
  ASSERT_TRUE(sim_->SendOnReplacedConnection(old_block.substr(40)));
  ASSERT_TRUE(WaitUntil([&] { return first->BytesDelivered() >= old_block.size(); }));
  d.PendingData();
  std::string s;
  d.ReceiveBuffer->ReadAnsiString(s, d.GetReceiveCount());
  EXPECT_EQ(s, frame);
  EXPECT_EQ(d.PendingData(), "");
}

// A tail kept of the first connection (a block cut by its replacement) is
// not put in front of the new connection's first block.
TEST_F(LanFaults, AReplacedConnectionsKeptTailIsDroppedBeforeTheNewStream) {
  Start(217);
  TQZ_NetworkDevice& d = *device_;
  OpenWith(TProcessor::Coldfire);
  const TTCPConnectionPtr first = d.DataConnection();
  const std::string cut_block = sim_->MakeBlock(Frame(0x7031, "cut off"));
  ASSERT_TRUE(sim_->SendPartOf(cut_block, 40));
  ASSERT_TRUE(WaitUntil([&] { return !d.PendingData().empty(); }));
  ASSERT_TRUE(sim_->OpenReplacementDataConnection());
  ASSERT_TRUE(WaitUntil([&] { return d.DataConnection() && d.DataConnection() != first; }));
  TakeGreeting();  // the replacement's, whole: no kept tail in front of it
  const std::string frame = Frame(0x7001, "new");
  EXPECT_EQ(SendBlockAndReceive(frame), frame);
}

// Requests built while another thread builds an owed "DISCONN" carry the
// server port they were built with.
TEST_F(LanFaults, RequestsBuiltBesideAnOwedDisconnCarryTheirOwnPort) {
  Start(139);
  TQZ_NetworkDevice& d = *device_;
  d.ServerIP("127.0.0.1");  // as the first request learns it
  d.SetServerPort(0x1234);
  std::atomic<bool> stop{false};
  std::thread owed([&] {
    while (!stop) {
      TNetworkDeviceTestPeer::SetMissingDisconnect(d, MissingDisconnectEntry(1, 0xABCD));
      std::string request, text;
      d.BuildConnectRequest("DISCONN", request, text);
      if (request.substr(13, 2) != "\xAB\xCD") ADD_FAILURE() << "owed DISCONN port";
    }
  });
  int wrong = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string request, text;
    d.BuildCmdRequest(std::string(1, '\x01'), request, text);
    if (request.substr(13, 2) != "\x12\x34") ++wrong;
  }
  stop = true;
  owed.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
