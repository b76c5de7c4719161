// The recovery of a LAN device whose data stop, step by step on the test
// clock against the simulated device.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lan_test_fixture.h"
#include "network_device_test_peer.h"
#include "report_device.h"
#include "text_frame_builder.h"
#include "wait_until.h"

namespace {

using Reply = TLanDeviceSim::TReply;
using TProcessor = TLanDeviceSim::TProcessor;
using namespace std::chrono_literals;

class LanRecovery : public LanDeviceTest {
 protected:
  // Without `greets`, a device whose data connections bring no block until
  // it is asked for data.
  void Open(int n, bool greets = true) {
    Start(n);
    sim_->SetGreets(greets);
    OwnServerPort();
    device_->SetRecoverMode(1);
    sim_->SetProcessor(TProcessor::Coldfire);
    sim_->SetOpenDataConnection(true);
    std::string error;
    ASSERT_TRUE(device_->OpenPort(error)) << error;
    if (greets) TakeGreeting();
    Delivers(0x7001);
  }
  // The recovery has reopened the device: the first block of the new data
  // connection, its greeting, is checked against the repeat address, and
  // taken.
  void GreetingAfterReopenChecked() {
    TakeGreeting();
    EXPECT_FALSE(device_->Recovery().Reopened.load());
    EXPECT_NE(log_.Text().find("### CDC-Header-Block after reconnect"), std::string::npos);
    EXPECT_EQ(device_->FResult.LastResult.load(), QZ_No_Err);
  }
  // A Coldfire report that the receive buffer gets whole.
  void Delivers(uint16_t id) {
    const std::string frame = qz_test::EncodeTextFrame(qz_test::TextReport(id, "data"));
    // The simulated device takes its end of the connection a moment after
    // the server has seen it.
    ASSERT_TRUE(WaitUntil([&] { return sim_->DataConnected(); }));
    ASSERT_TRUE(sim_->SendData(sim_->MakeBlock(frame)));
    ASSERT_TRUE(WaitUntil([&] { return device_->GetReceiveCount() >= frame.size(); }));
    device_->PendingData();  // under the readers' lock: the receive is all taken apart
    std::string s;
    device_->ReceiveBuffer->ReadAnsiString(s, static_cast<uint32_t>(frame.size()));
    EXPECT_EQ(s, frame);
  }
  // One empty read after the receive time-out: one recovery step.
  void Step() {
    clock_.Advance(TQZ_NetworkDevice::kReceiveTimeoutMs + 1);
    std::string s;
    device_->DeviceRead(s, 4);
  }
  void AwaitTest() {
    ASSERT_TRUE(WaitUntil([&] { return device_->Recovery().TryState.load() == 2; }));
  }
};

// A machine quick with its data: an open returns only once the greeting of
// its data connection has been taken apart.
class GreetedWithinTheOpen : public TQZ_NetworkDevice {
 public:
  using TQZ_NetworkDevice::TQZ_NetworkDevice;
  // The server's threads call this object's virtual functions: they end
  // before its own part is taken down.
  ~GreetedWithinTheOpen() override {
    ClosePort();
    StopServer();
  }
  bool OpenPort(std::string& ErrText) override {
    const bool ok = TQZ_NetworkDevice::OpenPort(ErrText);
    if (ok) {
      WaitUntil([this] {
        PendingData();  // under the readers' lock: the receive is all taken apart
        return GetReceiveCount() > 0;
      });
    }
    return ok;
  }
};

// The greeting of the reopened data connection is its first block, whether
// it comes while the reopen runs or after: it is the one checked against the
// repeat address.
TEST_F(LanRecovery, TheGreetingThatComesWithinTheReopenIsCheckedAgainstTheRepeatAddress) {
  Start<GreetedWithinTheOpen>(153);
  TQZ_NetworkDevice& d = *device_;
  OwnServerPort();
  d.SetRecoverMode(1);
  OpenWith(TProcessor::Coldfire);
  sim_->CloseData();
  ASSERT_TRUE(WaitUntil([&] { return !d.FSession.PortIsOpened && !d.DataConnection(); }));
  Step();
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  GreetingAfterReopenChecked();
  Delivers(0x7002);
}

TEST_F(LanRecovery, TheReceiveTimeOutCountsOnlyOnceDataCameAndAllIsTakenApart) {
  Start(120);
  TQZ_NetworkDevice& d = *device_;
  clock_.Advance(100000);
  EXPECT_FALSE(d.ReceiveTimeExceeded());  // nothing ever came
  TNetworkDeviceTestPeer::SetLastReceiveTime(d, GetTicks());
  clock_.Advance(TQZ_NetworkDevice::kReceiveTimeoutMs);
  EXPECT_FALSE(d.ReceiveTimeExceeded());
  clock_.Advance(1);
  TNetworkDeviceTestPeer::SetUnprocessedBytes(d, 5);
  EXPECT_FALSE(d.ReceiveTimeExceeded());
  TNetworkDeviceTestPeer::SetUnprocessedBytes(d, 0);
  EXPECT_TRUE(d.ReceiveTimeExceeded());
  d.SetUp().ContextTool = true;
  EXPECT_TRUE(d.RecoverFromTCPError());
  EXPECT_EQ(sim_->Requests().size(), 0u);
}

// The device drops the data connection in the middle of its stream: the
// next step reopens, and the stream goes on where it stopped.
TEST_F(LanRecovery, ADroppedDataConnectionIsReopenedAndTheReportsGoOn) {
  Open(121);
  TQZ_NetworkDevice& d = *device_;
  sim_->CloseData();
  ASSERT_TRUE(WaitUntil([&] { return !d.FSession.PortIsOpened && !d.DataConnection(); }));
  Step();
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  GreetingAfterReopenChecked();
  EXPECT_EQ(sim_->Count("CONNECT"), 2u);
  EXPECT_EQ(d.Recovery().KeptUserID.load(), 1);
  EXPECT_EQ(sim_->Requests().back().UserField, '0');  // the slot it had
  Delivers(0x7002);
  EXPECT_FALSE(d.Recovery().Reopened.load());
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
}

// The device forgets its data connection without a word (a reboot, a cable
// pulled): no close comes, the data just stop. The test request finds the
// connection gone on the device's side, and the next step reopens.
TEST_F(LanRecovery, ADataConnectionThatEndsInSilenceIsFoundByTheTestAndReopened) {
  Open(215);
  TQZ_NetworkDevice& d = *device_;
  const TTCPConnectionPtr first = d.DataConnection();
  sim_->CloseData(TLanDeviceSim::TDrop::Silence);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.DataConnection(), first);  // nothing told this side
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  Step();
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_DataTransferInterrupted);
  AwaitTest();
  EXPECT_FALSE(d.Recovery().TryOk.load());
  EXPECT_EQ(d.Recovery().TryResult.load(), QZ_Err_RequestDenied);  // "nc": no data connection there
  Step();
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  GreetingAfterReopenChecked();
  EXPECT_NE(d.DataConnection(), first);
  EXPECT_GE(sim_->Count("CONNECT"), 2u);
  EXPECT_EQ(log_.Text().find("unexpected"), std::string::npos);
  Delivers(0x7005);
}

TEST_F(LanRecovery, ADeviceThatStaysAwayIsLostAndOneThatComesBackIsReopened) {
  Open(122);
  TQZ_NetworkDevice& d = *device_;
  PingFails();
  sim_->SetAway(true);
  sim_->CloseData();
  ASSERT_TRUE(WaitUntil([&] { return !d.FSession.PortIsOpened && !d.DataConnection(); }));
  EXPECT_FALSE(d.RecoverFromTCPError());
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_ConnectFailed);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "Network device lost, connection closed!");
  EXPECT_FALSE(d.FSession.PortIsOpened.load());
  PingAnswers();
  sim_->SetAway(false);
  Step();
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  GreetingAfterReopenChecked();
  Delivers(0x7003);
}

// "TRYBABY" answered "ok" twice while no data come: the connection is taken
// as dead although the device says otherwise.
TEST_F(LanRecovery, TwoGoodTestsWithoutDataCloseAndReopen) {
  Open(123);
  TQZ_NetworkDevice& d = *device_;
  Step();
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_DataTransferInterrupted);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "Network device: Data transfer interrupted. Please wait...");
  AwaitTest();
  Step();
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);  // the connection still stands
  EXPECT_EQ(d.Recovery().ErrorFlags.load(), 6);
  EXPECT_EQ(sim_->Count("CONNECT"), 1u);
  Step();
  AwaitTest();
  Step();
  EXPECT_EQ(sim_->Count("TRYBABY"), 2u);
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
  EXPECT_EQ(sim_->Count("CONNECT"), 2u);
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  GreetingAfterReopenChecked();
  Delivers(0x7004);
}

TEST_F(LanRecovery, ATestThatCannotReachTheDeviceCountsThePassesInItsText) {
  Open(124);
  TQZ_NetworkDevice& d = *device_;
  sim_->SetDefault("TRYBABY", Reply::Drop());
  for (int pass = 1; pass <= 4; ++pass) {
    Step();
    AwaitTest();
    Step();
    EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_RequestFailed) << pass;
    EXPECT_EQ(d.FResult.ErrorText.Get(),
              "Network device: Data transfer interrupted (" + std::to_string(pass) + "). " +
                  (pass > 3 ? "Please check device and network." : "Please wait..."));
  }
  EXPECT_EQ(sim_->Count("CONNECT"), 1u);
  // Data again: the reader clears the interruption.
  Delivers(0x7005);
  std::string s;
  ASSERT_TRUE(
      sim_->SendData(sim_->MakeBlock(qz_test::EncodeTextFrame(qz_test::TextReport(0x7006)))));
  ASSERT_TRUE(WaitUntil([&] { return d.GetReceiveCount() > 0; }));
  d.DeviceRead(s, 1);
  EXPECT_EQ(d.Recovery().InterruptCount.load(), 0u);
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
}

// The first step after a reset only reports it; the very next empty read
// closes, waits for the device's restart and reopens.
TEST_F(LanRecovery, AfterAResetTheNextReadReopensTheDevice) {
  Open(125);
  TQZ_NetworkDevice& d = *device_;
  // The reset restarts the device by itself: its slots are free when it is back.
  ASSERT_TRUE(d.DeviceWrite("\x85\x50"));
  EXPECT_TRUE(d.FSession.ResetCmdSent.load());
  ASSERT_TRUE(sim_->WaitRestarted(1));
  TNetworkDeviceTestPeer::Recovery(d).ErrorFlags = 0;
  Step();
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_DeviceResetted);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "Device Resetted");
  EXPECT_EQ(sim_->Count("CONNECT"), 1u);
  const uint64_t before = GetTicks();
  std::string s;
  d.DeviceRead(s, 4);                     // no time-out in between
  EXPECT_GE(GetTicks() - before, 1000u);  // the Coldfire restart wait
  EXPECT_FALSE(d.FSession.ResetCmdSent.load());
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  EXPECT_EQ(sim_->Count("CONNECT"), 2u);
  // The reset restarted the device's stream: the greeting tells of it.
  TakeGreeting();
  EXPECT_NE(log_.Text().find("### CDC-Header-Block after reconnect"), std::string::npos);
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Reconnected);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "Data lost! Device restarted");
}

// The data server closes the device on its own thread while the reader's
// recovery closes and reopens it.
TEST_F(LanRecovery, RecoveryWhileTheDataServerClosesIsSafe) {
  Open(126);
  TQZ_NetworkDevice& d = *device_;
  sim_->Script("DISCONN", {Reply::Silence()});  // holds the server's close
  sim_->CloseData();
  ASSERT_TRUE(sim_->WaitForRequests(2));  // the server's "DISCONN" waits for its answer
  // Reopened: a second "CONNECT" taken. The reopen's greeting consumes the
  // reopen's mark, so the mark cannot tell it.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!(d.FSession.PortIsOpened && sim_->Count("CONNECT") >= 2) &&
         std::chrono::steady_clock::now() < end) {
    Step();
    ASSERT_TRUE(WaitUntil([&] { return d.Recovery().TryState.load() != 1; }));
  }
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  EXPECT_TRUE(d.IsServerActive());
  GreetingAfterReopenChecked();
  Delivers(0x7007);
}

// A test belongs to the recovery that started it. Its outcome came, and then
// the data came again: the next silence, however much later, starts a test
// of its own instead of acting on the old one (a refusal there would reopen
// a healthy connection at once).
TEST_F(LanRecovery, TheNextSilenceTakesNothingOfATestOfAnEarlierOne) {
  Open(152);
  TQZ_NetworkDevice& d = *device_;
  sim_->Script("TRYBABY", {Reply::Answer("nc")});
  Step();
  AwaitTest();
  EXPECT_EQ(d.Recovery().TryResult.load(), QZ_Err_RequestDenied);
  Delivers(0x7002);
  Step();
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  EXPECT_EQ(sim_->Count("CONNECT"), 1u);
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_DataTransferInterrupted);
  AwaitTest();
  EXPECT_EQ(sim_->Count("TRYBABY"), 2u);
  EXPECT_TRUE(d.Recovery().TryOk.load());
  Step();
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);  // the connection still stands
  EXPECT_EQ(sim_->Count("CONNECT"), 1u);
}

// What a reader of the device is told, read by read: the reports, and the
// errors with their texts.
struct Told {
  std::vector<std::string> Reports;
  std::vector<std::pair<QZ_Result, std::string>> Errors;
};

// The reopen of a Coldfire device, by the recovery or by the daily
// reconnect, with the device's stream kept or begun anew by a restart: the
// first block of the new connection, its greeting, taken apart within the
// open, tells the reader whether data were lost, and nothing is repeated.
struct ReopenCase {
  const char* Name;
  int N;
  bool Daily;     // the daily reconnect reopens; else the recovery
  bool Restarts;  // the device restarts meanwhile; else its stream goes on
  QZ_Result Result;
  const char* Text;
};

class LanReopenReport : public LanRecovery, public ::testing::WithParamInterface<ReopenCase> {
 protected:
  // One read of the reader, its outcome added to `told`.
  static void Read(TQZ_ReportDevice& reader, Told& told) {
    std::string report;
    const QZ_Result r = reader.FGetReport(report);
    if (r != QZ_No_Err) {
      told.Errors.emplace_back(r, report);
    } else if (!report.empty()) {
      told.Reports.push_back(report);
    }
  }
  // Reads until a read gives nothing and no error.
  static void Drain(TQZ_ReportDevice& reader, Told& told) {
    for (int i = 0; i < 20; ++i) {
      const size_t before = told.Reports.size() + told.Errors.size();
      Read(reader, told);
      if (told.Reports.size() + told.Errors.size() == before) return;
    }
    ADD_FAILURE() << "the reader does not run dry";
  }
  void SendReport(const std::string& report) {
    ASSERT_TRUE(sim_->SendData(sim_->MakeBlock(qz_test::EncodeTextFrame(report))));
    ASSERT_TRUE(WaitUntil([&] {
      device_->PendingData();  // under the readers' lock: the receive is all taken apart
      return device_->GetReceiveCount() > 0;
    }));
  }
};

TEST_P(LanReopenReport, TheGreetingOfTheReopenedConnectionTellsTheReader) {
  const ReopenCase& c = GetParam();
  Start<GreetedWithinTheOpen>(c.N);
  TQZ_NetworkDevice& d = *device_;
  OwnServerPort();
  d.SetRecoverMode(1);
  OpenWith(TProcessor::Coldfire);
  TQZ_ReportDevice reader(&d);
  const std::string before = qz_test::TextReport(0x7002, "before");
  SendReport(before);
  Told told;
  if (c.Daily) {
    if (c.Restarts) sim_->Reboot();
    clock_.Advance(TQZ_NetworkDevice::kReconnectAfterMs + 1);
    Drain(reader, told);  // the read of the report runs the reconnect
    EXPECT_EQ(sim_->Count("CONNECT"), 2u);
    EXPECT_NE(log_.Written().find("### CDC-Header-Block after requested reconnect"),
              std::string::npos);
  } else {
    Drain(reader, told);
    if (c.Restarts) {
      sim_->Reboot();
    } else {
      sim_->CloseData(TLanDeviceSim::TDrop::Silence);
    }
    clock_.Advance(TQZ_NetworkDevice::kReceiveTimeoutMs + 1);
    Read(reader, told);  // the silence: the test starts
    ASSERT_EQ(told.Errors.size(), 1u);
    EXPECT_EQ(told.Errors[0].first, QZ_Err_DataTransferInterrupted);
    told.Errors.clear();
    AwaitTest();
    clock_.Advance(TQZ_NetworkDevice::kReceiveTimeoutMs + 1);
    Drain(reader, told);  // the test found no data connection: the reopen
    EXPECT_GE(sim_->Count("CONNECT"), 2u);
    EXPECT_NE(log_.Written().find("### CDC-Header-Block after reconnect"), std::string::npos);
  }
  EXPECT_TRUE(d.FSession.PortIsOpened.load());
  // The report before it once; the greeting is the reader's own business.
  EXPECT_EQ(told.Reports, std::vector<std::string>{before});
  if (c.Result == QZ_No_Err) {
    EXPECT_TRUE(told.Errors.empty());
  } else {
    ASSERT_EQ(told.Errors.size(), 1u);
    EXPECT_EQ(told.Errors[0].first, c.Result);
    EXPECT_EQ(told.Errors[0].second, c.Text);
  }
  // Told once.
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LanReopenReport,
    ::testing::Values(ReopenCase{"RecoveryStreamKept", 205, false, false, QZ_No_Err, ""},
                      ReopenCase{"RecoveryDeviceRestarted", 206, false, true, QZ_Err_Reconnected,
                                 "Data lost! Device restarted"},
                      ReopenCase{"DailyStreamKept", 207, true, false, QZ_No_Err, ""},
                      ReopenCase{"DailyDeviceRestarted", 208, true, true, QZ_Err_Reconnected,
                                 "Data lost! Device restarted"}),
    [](const ::testing::TestParamInfo<ReopenCase>& info) { return std::string(info.param.Name); });

// A command between the data loss that a reopen found and the reader's next
// read: its caller gets its own result, and the reader is still told of the
// loss, once.
struct LossThenCommandCase {
  const char* Name;
  int N;
  const char* Answer;  // the device's answer to the command
  QZ_Result Result;    // what the command's caller gets
};

class LanLossThenCommand : public LanReopenReport {
 protected:
  void Check(const LossThenCommandCase& c, TQZ_NetworkDevice& d);
};

TEST_F(LanLossThenCommand, NeitherTheSuccessNorTheFailureOfACommandWipesTheLoss) {
  const LossThenCommandCase cases[] = {{"CommandOk", 218, "ok", QZ_No_Err},
                                       {"CommandRefused", 219, "no", QZ_Err_RequestDenied}};
  for (const LossThenCommandCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Start<GreetedWithinTheOpen>(c.N);
    TQZ_NetworkDevice& d = *device_;
    OwnServerPort();
    d.SetRecoverMode(1);
    OpenWith(TProcessor::Coldfire);
    Check(c, d);
    device_.reset();
    MissingDisconnectList().Clear();
  }
}

void LanLossThenCommand::Check(const LossThenCommandCase& c, TQZ_NetworkDevice& d) {
  {
    TQZ_ReportDevice reader(&d);
    const std::string before = qz_test::TextReport(0x7002, "before");
    SendReport(before);
    sim_->Reboot();
    clock_.Advance(TQZ_NetworkDevice::kReconnectAfterMs + 1);
    Told told;
    for (int i = 0; i < 20 && sim_->Count("CONNECT") < 2; ++i) Read(reader, told);
    ASSERT_EQ(sim_->Count("CONNECT"), 2u);
    ASSERT_TRUE(told.Errors.empty());
    ASSERT_EQ(d.FResult.LastResult.load(), QZ_Err_Reconnected);  // published, not yet taken
    sim_->Script("CMD", {Reply::Answer(c.Answer)});
    std::string cmd("\x85\x58", 2);
    EXPECT_EQ(reader.SendCommand(cmd), c.Result);
    Drain(reader, told);
    EXPECT_EQ(told.Reports, std::vector<std::string>{before});
    const std::vector<std::pair<QZ_Result, std::string>> loss = {
        {QZ_Err_Reconnected, "Data lost! Device restarted"}};
    EXPECT_EQ(told.Errors, loss);
    EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
  }
}

// A reopen whose first block never came leaves its check to no one: the
// next ordinary open, after the device has restarted, takes its greeting
// without a repeat-address check and reports no loss.
TEST_F(LanRecovery, TheOrdinaryOpenAfterAReopenChecksNothing) {
  Open(216, false);
  TQZ_NetworkDevice& d = *device_;
  sim_->CloseData();
  ASSERT_TRUE(WaitUntil([&] { return !d.FSession.PortIsOpened && !d.DataConnection(); }));
  Step();
  ASSERT_TRUE(d.FSession.PortIsOpened.load());  // reopened, and no block came
  EXPECT_TRUE(d.ClosePort());
  sim_->Reboot();
  sim_->SetGreets(true);
  std::string error;
  ASSERT_TRUE(d.OpenPort(error)) << error;
  TakeGreeting();
  EXPECT_EQ(log_.Text().find("### CDC-Header-Block after reconnect"), std::string::npos);
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
  EXPECT_FALSE(d.Recovery().Reopened.load());
  Delivers(0x7004);
}

}  // namespace
