// Command writing: the result mapping and the one repeat of WriteDevice, the
// status requests, and the configuration write as the LAN device receives it.
// (USB: command_write_usb_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "step_clock.h"
#include "test_device.h"
#include "uploader_bed_test.h"
#include "wait_until.h"

namespace {

using qz_test::EspToolsAnswer;
using qz_test::Le32;
using qz_test::TEspVersion;
using qz_test::TUploaderTestBed;
using Reply = TLanDeviceSim::TReply;

// The device addresses of these tests: 127.0.0.136 to 127.0.0.139, 127.0.3.6,
// 127.0.3.10 to 127.0.3.13.
std::string Ip(int n) {
  return "127.0.0." + std::to_string(136 + n);
}

const std::string kReset("\x85P", 2);
const std::string kStatus("\x85\x42\x02", 3);
const std::string kUsers("\x85\x42\x01", 3);

class CommandWriteTest : public UploaderBedTest {
 protected:
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const auto& m : bed_.Window().Messages()) n += m.Text == text;
    return n;
  }
};

// The device layer's answer to each write, and what WriteDevice makes of it.
TEST_F(CommandWriteTest, ResultMappingAndTheOneRepeat) {
  struct Case {
    const char* name;
    TSourceType kind;
    std::string cmd;
    QZ_Result failure;
    int failures;
    TUp_Result result;
    size_t writes;
  };
  const std::vector<Case> cases = {
      {"written", QZ_Remote, kStatus, QZ_No_Err, 0, up_NoError, 1},
      {"timed out once", QZ_Remote, kStatus, QZ_Err_RequestTimeout, 1, up_NoError, 2},
      {"timed out twice", QZ_CDC, kStatus, QZ_Err_RequestTimeout, 2, up_Timeout, 2},
      {"USB reset timed out", QZ_CDC, kReset, QZ_Err_RequestTimeout, 2, up_Timeout, 2},
      {"LAN reset timed out", QZ_Remote, kReset, QZ_Err_RequestTimeout, 1, up_Timeout, 1},
      {"no connection", QZ_Remote, kStatus, QZ_Err_ConnectFailed, 1, up_NoConnection, 1},
      {"denied", QZ_CDC, kStatus, QZ_Err_RequestDenied, 1, up_CommandDenied, 1},
      {"write error", QZ_CDC, kStatus, QZ_WriteError, 1, up_WriteError, 1},
      {"failed without a reason", QZ_CDC, kStatus, QZ_No_Err, 1, up_WriteError, 1},
      {"reset failed otherwise", QZ_Remote, kReset, QZ_Err_RequestFailed, 1, up_Timeout, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTestDevice device(c.kind, peerESP, log_.Id());
    device.FailWrites(c.failure, "failed", c.failures);
    const size_t repeats = Count("Sending command timed out, repeat it once");
    EXPECT_EQ(up_.WriteDevice(&device, c.cmd), c.result);
    EXPECT_EQ(up_.LastResult(), c.result);
    EXPECT_EQ(device.Writes(), std::vector<std::string>(c.writes, c.cmd));
    EXPECT_EQ(Count("Sending command timed out, repeat it once") - repeats, c.writes - 1);
  }
  // A pending cancel sends nothing.
  TTestDevice device(QZ_CDC, peerESP, log_.Id());
  up_.SetCancelUpdate();
  EXPECT_EQ(up_.WriteDevice(&device, kStatus), up_Canceled);
  EXPECT_EQ(up_.LastResult(), up_Canceled);
  EXPECT_TRUE(device.Writes().empty());
  EXPECT_TRUE(bed_.Window().HasMessage("Canceled by user", mk_Info));
}

// The same over the real LAN transport: the simulated device's answers.
TEST_F(CommandWriteTest, LanAnswersAndTheResetThatIsNotRepeated) {
  // The silences are waited out in real time; an answer must not miss the
  // wait on a loaded machine.
  TLanDeviceSim& sim = bed_.AddLanDevice(Ip(0), 3000);
  TQZ_BaseDevice* device = up_.GetDevice(upp_LAN);
  struct Case {
    const char* name;
    std::string cmd;
    std::vector<Reply> replies;
    TUp_Result result;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"ok", kStatus, {Reply::Answer("ok")}, up_NoError, 1},
      {"silence, then ok", kStatus, {Reply::Silence(), Reply::Answer("ok")}, up_NoError, 2},
      {"silence twice", kStatus, {Reply::Silence(), Reply::Silence()}, up_Timeout, 2},
      {"reset, silence", kReset, {Reply::Silence()}, up_Timeout, 1},
      {"refused", kStatus, {Reply::Answer("no")}, up_CommandDenied, 1},
      {"connection dropped", kStatus, {Reply::Drop()}, up_WriteError, 1},
      {"reset, connection dropped", kReset, {Reply::Drop()}, up_Timeout, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = sim.Count("CMD");
    sim.Script("CMD", c.replies);
    EXPECT_EQ(up_.WriteDevice(device, c.cmd), c.result);
    EXPECT_EQ(sim.Count("CMD") - before, c.requests);
    ASSERT_FALSE(sim.Requests().empty());
    EXPECT_EQ(sim.Requests().back().Cmd, c.cmd);
  }
  // Nobody listens at the address: no connection.
  bed_.Up().SetNetDevice(
      std::make_unique<TQZ_NetworkDevice>(log_.Id(), -1, nullptr, false, Ip(3), ""));
  EXPECT_EQ(up_.WriteDevice(up_.GetDevice(upp_LAN), kStatus), up_NoConnection);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("TQZ_Uploader.WriteDevice.Timeout: DO NOT repeat reset cmd"),
            std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.WriteDevice failed after reset cmd"), std::string::npos);
  EXPECT_NE(log.find("{854202}"), std::string::npos);
}

TEST_F(CommandWriteTest, StatusRequestsOverLan) {
  TLanDeviceSim& sim = bed_.AddLanDevice(Ip(1));
  ASSERT_EQ(up_.OpenDevice(upp_LAN, false, true), up_NoError) << up_.LastError();
  ASSERT_TRUE(bed_.LanGreeted());
  TQZ_BaseDevice* device = up_.GetDevice(upp_LAN);
  const std::string answer = std::string("\x01", 1) + Le32(0x12345678);
  sim.AnswerCommand(kStatus, EspToolsAnswer(answer).Build());
  sim.AnswerCommand("\x85H\x02", EspToolsAnswer(answer.substr(0, 3)).Build());
  std::string got;
  EXPECT_EQ(up_.ReadStatus(device, false, "\x02", 5, got), up_NoError);
  EXPECT_EQ(got, answer);
  // A short answer is handed back, and the read error given.
  EXPECT_EQ(up_.ReadStatus(device, true, "\x02", 5, got), up_ReadError);
  EXPECT_EQ(got, answer.substr(0, 3));
  // A refused request gives nothing.
  sim.Script("CMD", {Reply::Answer("no")});
  EXPECT_EQ(up_.ReadStatus(device, false, "\x02", 5, got), up_CommandDenied);
  EXPECT_EQ(got, "");
  up_.CloseDevice(upp_LAN, false);
}

// A late answer to the open's feature query (NVS integer 5, it names its
// item) that comes in front of a status answer is not taken for a piece of
// it: the status read takes its own answer whole.
TEST_F(CommandWriteTest, AStatusReadTakesNoLateFeatureAnswer) {
  TLanDeviceSim& sim = bed_.AddLanDevice("127.0.3.12");
  ASSERT_EQ(up_.OpenDevice(upp_LAN, false, true), up_NoError) << up_.LastError();
  ASSERT_TRUE(bed_.LanGreeted());
  const std::string late =
      qz_test::EspReportBuilder(0x78).Nvs('i', 5).LengthPrefixed(Le32(0x0305)).Build();
  const std::string answer = std::string("\x01", 1) + Le32(0x12345678);
  sim.AnswerCommand(kStatus, late + EspToolsAnswer(answer).Build());
  std::string got;
  EXPECT_EQ(up_.ReadStatus(up_.GetDevice(upp_LAN), false, "\x02", 5, got), up_NoError);
  EXPECT_EQ(got, answer);
  up_.CloseDevice(upp_LAN, false);
}

// An answer to an earlier request that came after its read had ended (a
// plain one, naming no item) is held in the tools buffer when the status
// read begins: the read takes its own answer, not the late one.
TEST_F(CommandWriteTest, AStatusReadTakesNoLateAnswerOfAnEarlierRequest) {
  TLanDeviceSim& sim = bed_.AddLanDevice("127.0.3.13");
  ASSERT_EQ(up_.OpenDevice(upp_LAN, false, true), up_NoError) << up_.LastError();
  ASSERT_TRUE(bed_.LanGreeted());
  TQZ_BaseDevice& device = *up_.GetDevice(upp_LAN);
  const std::string late = std::string("\x01", 1) + Le32(0x11111111);
  ASSERT_TRUE(sim.SendData(EspToolsAnswer(late).Build()));
  ASSERT_TRUE(WaitUntil([&] { return device.ToolsAnswers.DataCount() == late.size(); }));
  sim.AnswerCommand(kStatus, EspToolsAnswer(std::string("\x01", 1) + Le32(0x12345678)).Build());
  std::string got;
  EXPECT_EQ(up_.ReadStatus(&device, false, "\x02", 5, got), up_NoError);
  EXPECT_EQ(StringToHex(got), "0178563412");
  up_.CloseDevice(upp_LAN, false);
}

// A device may send an answer in two reports: the status request waits for
// the rest within its time, and a time that runs out on half an answer is a
// read error.
TEST_F(CommandWriteTest, AStatusAnswerInTwoReportsIsReadWhole) {
  TLanDeviceSim& sim = bed_.AddLanDevice("127.0.3.6");
  ASSERT_EQ(up_.OpenDevice(upp_LAN, false, true), up_NoError) << up_.LastError();
  ASSERT_TRUE(bed_.LanGreeted());
  TQZ_BaseDevice* device = up_.GetDevice(upp_LAN);
  const std::string table = Le32(2) + Le32(0) + Le32(3) + Le32(0);
  struct Case {
    int pause_ms;  // between the two reports; -1: the second never comes
    std::string answer;
    TUp_Result result;
  };
  for (const Case& c : {Case{250, table, up_NoError}, Case{-1, table.substr(0, 6), up_ReadError}}) {
    SCOPED_TRACE(c.pause_ms);
    sim.AnswerCommand(kUsers, EspToolsAnswer(table.substr(0, 6)).Build());
    const size_t requests = sim.Requests().size();
    std::thread rest([&] {
      if (c.pause_ms < 0 || !sim.WaitForRequests(requests + 1)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
      sim.SendData(EspToolsAnswer(table.substr(6)).Build());
    });
    std::string got;
    EXPECT_EQ(up_.ReadStatus(device, false, "\x01", 16, got), c.result);
    EXPECT_EQ(got, c.answer);
    rest.join();
  }
  up_.CloseDevice(upp_LAN, false);
}

class StatusReadTest : public CommandWriteTest {
 protected:
  // The LAN device at Ip, open, its firmware 1.14 (it keeps a user table).
  TLanDeviceSim& OpenLan(const std::string& Ip) {
    TLanDeviceSim& sim = bed_.AddLanDevice(Ip);
    EXPECT_EQ(up_.OpenDevice(upp_LAN, false, true), up_NoError) << up_.LastError();
    EXPECT_TRUE(bed_.LanGreeted());
    up_.DeviceInfo(upp_LAN).Version.Major = 1;
    up_.DeviceInfo(upp_LAN).Version.Minor = 14;
    return sim;
  }
  // The test clock from now on, with Step run inside the read's first pause.
  TStepClock& StepInsideTheWait(std::function<void()> Step) {
    auto clock = std::make_unique<TStepClock>(GetTicks());
    clock->Arm(TQZ_Uploader::kReadStatusPauseMs, std::move(Step));
    TStepClock& step_clock = *clock;
    clock_ = std::move(clock);
    return step_clock;
  }
};

// The user-table read gives its own result: a result that the other
// processor's worker writes into the uploader's shared field meanwhile is
// not taken for the read's.
TEST_F(StatusReadTest, AStatusReadGivesItsOwnResult) {
  TLanDeviceSim& sim = OpenLan("127.0.3.10");
  // 6 of the table's 16 bytes.
  sim.AnswerCommand(kUsers, EspToolsAnswer(Le32(2) + Le32(0).substr(0, 2)).Build());
  TStepClock& clock = StepInsideTheWait([this] { up_.SetLastResult(up_OpenError); });
  EXPECT_EQ(up_.CheckConnectedUser(upp_LAN, false, true), up_ReadError);
  EXPECT_TRUE(clock.Ran());
  up_.CloseDevice(upp_LAN, false);
}

// A LAN device whose data connection is lost while the user-table read
// waits for its answer ends the read at once: no answer can come.
// (USB: command_write_usb_test.cpp.)
TEST_F(StatusReadTest, AStatusReadEndsAtOnceWhenTheDeviceIsGone) {
  TLanDeviceSim& sim = OpenLan("127.0.3.11");
  TQZ_BaseDevice& device = *up_.GetDevice(upp_LAN);
  TStepClock& clock = StepInsideTheWait([&] {
    sim.CloseData();
    ASSERT_TRUE(WaitUntil([&] { return TQZ_Uploader::DeviceGone(&device, true); }));
  });
  const uint64_t start = GetTicks();
  EXPECT_EQ(up_.CheckConnectedUser(upp_LAN, false, true), up_NoConnection);
  EXPECT_TRUE(clock.Ran());
  EXPECT_LT(GetTicks() - start, TQZ_Uploader::kReadStatusAnswerMs);
  EXPECT_FALSE(device.IsConnected());
}

// Which items a configuration write sends, in which order, for which firmware.
TEST_F(CommandWriteTest, ConfigurationWriteOverLan) {
  UseManualClock();
  TLanDeviceSim& sim = bed_.AddLanDevice(Ip(2));
  // The device takes commands only from a user: the write runs on an open device.
  ASSERT_EQ(up_.OpenDevice(upp_LAN, false, true), up_NoError) << up_.LastError();
  ASSERT_TRUE(bed_.LanGreeted());  // the transport's own feature query is over
  constexpr uint32_t kDevicePassword = 0x13572468;
  TQZ_FlashVariables config;
  config.Valid = true;
  config.SerialNumber = 1;
  config.Password = kDevicePassword;
  config.IpAddressValue = -1;
  config.SubnetmaskValue = 0x00FFFFFF;
  config.GatewayValue = 0x0101A8C0;
  config.HardFeature32 = 0x21;
  config.CANTxID = 0x80000123;
  config.CANRxID = 0x124;
  config.NickName = "";
  config.Customer = 8;
  config.ReservedString1 = std::string(41, 'r');
  config.ReservedInt9 = 9;
  config.PPI = 10;
  config.FPGA = 11;
  config.i12 = 12;
  config.i13 = 13;
  config.i14 = 14;
  config.i15 = 15;
  auto integer = [](int n, uint32_t v) { return std::string("\x85%i", 3) + char(n) + Le32(v); };
  const std::vector<std::string> base = {
      integer(0, 1),          integer(2, 0xFFFFFFFF),
      integer(3, 0x00FFFFFF), integer(4, 0x0101A8C0),
      integer(5, 0x21),       integer(6, 0x80000123),
      integer(7, 0x124),      std::string("\x85%s\x00", 4) + std::string(40, '\0'),
      integer(8, 8),          std::string("\x85%s\x01", 4) + std::string(41, 'r'),
  };
  std::vector<std::string> extended;
  for (int n = 9; n <= 15; ++n) extended.push_back(integer(n, static_cast<uint32_t>(n)));
  struct Case {
    const char* name;
    int32_t minor;  // firmware 1.minor
    bool access;
    int32_t mask;
    std::vector<std::string> sent;
  };
  std::vector<std::string> with_password = base;
  with_password.insert(with_password.begin() + 1, integer(1, kDevicePassword));
  std::vector<std::string> all = base;
  all.insert(all.end(), extended.begin(), extended.end());
  const std::vector<Case> cases = {
      {"1.13, password access", 13, true, 0x7FFFF, with_password},
      {"1.14, no password access", 14, false, 0x7FFFF, all},
      {"1.14, only the serial number", 14, true, cm_SerialNumber, {integer(0, 1)}},
      {"nothing changed", 14, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.DeviceInfo(upp_LAN).Version.Major = 1;
    up_.DeviceInfo(upp_LAN).Version.Minor = c.minor;
    up_.DeviceInfo(upp_LAN).PartnerName = "cached";
    config.PasswordAccess = c.access;
    config.ChangeMask = c.mask;
    const size_t before = sim.Requests().size();
    EXPECT_EQ(up_.WriteFlashESP(upp_LAN, config), up_NoError);
    std::vector<std::string> sent;
    const auto requests = sim.Requests();
    for (size_t i = before; i < requests.size(); ++i) sent.push_back(requests[i].Cmd);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(up_.DeviceInfo(upp_LAN).PartnerName, "");
    EXPECT_EQ(up_.GetProgressRow(ProgressRow(upp_LAN, st_WriteConfig)).State, ps_Done);
  }
  // Clear all: only the clear, then the device's pause, whatever the mask holds.
  config.ClearAll = true;
  size_t before = sim.Requests().size();
  const uint64_t start = GetTicks();
  EXPECT_EQ(up_.WriteFlashESP(upp_LAN, config), up_NoError);
  EXPECT_GE(GetTicks() - start, TQZ_Uploader::kClearAllPauseMs);
  ASSERT_EQ(sim.Requests().size(), before + 1);
  EXPECT_EQ(sim.Requests().back().Cmd, std::string("\x85$", 2));
  // The third write is refused: the sequence stops with its text.
  config.ClearAll = false;
  config.ChangeMask = 0x7FFFF;
  sim.Script("CMD", {Reply::Answer("ok"), Reply::Answer("ok"), Reply::Answer("no")});
  before = sim.Requests().size();
  EXPECT_EQ(up_.WriteFlashESP(upp_LAN, config), up_WriteError);
  EXPECT_EQ(sim.Requests().size(), before + 3);
  EXPECT_TRUE(bed_.Window().HasMessage("Writing IP configuration failed", mk_Error));
  EXPECT_EQ(up_.GetProgressRow(ProgressRow(upp_LAN, st_WriteConfig)).State, ps_Failed);
  sim.Script("CMD", {Reply::Answer("no")});
  config.ClearAll = true;
  EXPECT_EQ(up_.WriteFlashESP(upp_LAN, config), up_WriteError);
  EXPECT_TRUE(bed_.Window().HasMessage("Clear all failed", mk_Error));
  // A cancel shows only the cancel.
  config.ClearAll = false;
  const size_t messages = bed_.Window().Messages().size();
  up_.SetCancelUpdate();
  EXPECT_EQ(up_.WriteFlashESP(upp_LAN, config), up_Canceled);
  const auto after = bed_.Window().Messages();
  ASSERT_EQ(after.size(), messages + 1);
  EXPECT_EQ(after.back().Text, "Canceled by user");

  // The device password shows in no log line, neither as value nor as command bytes.
  const std::string log = log_.Text();
  EXPECT_NE(log.find("TQZ_Uploader.NVSWriteInteger nr=1 data=********"), std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.NVSWriteInteger nr=0 data=00000001"), std::string::npos);
  EXPECT_EQ(log.find("13572468"), std::string::npos);
  EXPECT_EQ(log.find("68245713"), std::string::npos);
}

}  // namespace
