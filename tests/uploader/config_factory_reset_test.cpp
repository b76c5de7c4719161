#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "road_test_bed.h"

namespace road_test {
namespace {

const std::string kResetP("\x85P");
const std::string kResetQ("\x85Q");
const std::string kFactory("\x85\x31", 2);

class LanResetTest : public RoadTest {};

TEST_F(LanResetTest, ResetAndItsFaults) {
  struct Case {
    std::string label;
    std::function<void(LanResetTest&)> setup;
    bool reset_q;
    TUp_Result result;
    std::vector<TMessageRecord> messages;
    std::string command;  // the reset command the device got ("": none)
  };
  const std::string back_ip = "127.0.0.161";
  const std::vector<Case> cases = {
      {"back at its address", [](LanResetTest&) {}, false, up_NoError, {}, kResetP},
      {"after a configuration write", [](LanResetTest&) {}, true, up_NoError, {}, kResetQ},
      {"back at a new address",
       [&](LanResetTest& t) {
         t.lan_road_->SetReturnIP(back_ip);
         t.up_->SetNewIP(back_ip);
       },
       false,
       up_NoError,
       {},
       kResetP},
      {"never goes away",
       [](LanResetTest& t) { t.lan_road_->SetRestart(TSimFirmwareRoad::TRestart::NeverGone); },
       false,
       up_NoReset,
       {{"LAN device reset failed", mk_Warning},
        {"Reset LAN failed: No reset, please reset Q+Z device manually", mk_Error}},
       kResetP},
      {"never comes back",
       [](LanResetTest& t) { t.lan_road_->SetRestart(TSimFirmwareRoad::TRestart::NeverBack); },
       false,
       up_NoReset,
       {{"No device IP 127.0.0.160...", mk_Warning},
        {"Reset LAN failed: No reset, please reset Q+Z device manually", mk_Error}},
       kResetP},
      {"reset refused",
       [](LanResetTest& t) {
         t.lan_sim_->Script("CMD" + kResetP, {TLanDeviceSim::TReply::Answer("no")});
       },
       false,
       up_CommandDenied,
       {{"Reset LAN failed: Command denied", mk_Error}},
       kResetP},
      {"open fails",
       [](LanResetTest& t) { t.lan_sim_->SetAway(true); },
       false,
       up_OpenError,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AddLan(160);
    c.setup(*this);
    if (up_->NewIP().empty()) up_->SetNewIP(lan_ip_);
    up_->SetResetQ(c.reset_q);
    const size_t from = Messages().size();
    EXPECT_EQ(up_->DoReset(upp_LAN), c.result);
    EXPECT_EQ(MessagesFrom(from), c.messages);
    const auto commands = LanCommands();
    EXPECT_EQ(SentPrefix(commands, kResetP), c.command == kResetP);
    EXPECT_EQ(SentPrefix(commands, kResetQ), c.command == kResetQ);
    // The flag is used up by a reset command that was sent, and kept otherwise.
    EXPECT_EQ(up_->ResetQ(), c.reset_q && c.command.empty());
    EXPECT_FALSE(up_->NetDevice()->IsConnected());
    if (c.result == up_NoError) {
      EXPECT_EQ(up_->NewIP(), c.label == "back at a new address" ? back_ip : lan_ip_);
    }
    up_->SetNewIP("");
    up_->SetNetDevice(nullptr);
    lan_sim_.reset();
    lan_road_.reset();
  }
}

}  // namespace
}  // namespace road_test

namespace road_test {
namespace {

class UsbResetTest : public RoadTest {};

TEST_F(UsbResetTest, ResetAndItsFaults) {
  const std::string box = "Device will be installed. Please confirm when installation has finished";
  struct Case {
    std::string label;
    std::function<void(UsbResetTest&)> setup;
    bool reset_q;
    TUp_Result result;
    std::vector<TMessageRecord> messages;
    std::vector<std::string> questions;
    std::string command;
    TUp_WaitState state;
    uint64_t pause;  // test-clock time of the wait's pause after a failure
  };
  const std::vector<Case> cases = {
      {"leaves and arrives",
       [](UsbResetTest&) {},
       false,
       up_NoError,
       {},
       {},
       kResetP,
       waitAttached,
       0},
      {"after a configuration write",
       [](UsbResetTest&) {},
       true,
       up_NoError,
       {},
       {},
       kResetQ,
       waitAttached,
       0},
      {"never leaves",
       [](UsbResetTest& t) { t.usb_road_->SetRestart(TSimFirmwareRoad::TRestart::NeverGone); },
       false,
       up_NoReset,
       {{"Reset USB failed: No reset, please reset Q+Z device manually", mk_Error}},
       {},
       kResetP,
       waitDetachAttach,
       5000},
      {"leaves and never arrives",
       [](UsbResetTest& t) { t.usb_road_->SetRestart(TSimFirmwareRoad::TRestart::NeverBack); },
       false,
       up_DeviceMissing,
       {{"Reset USB failed: Q+Z device missing", mk_Error}},
       {box},
       kResetP,
       waitDetachedAttach,
       5000},
      {"open fails",
       [](UsbResetTest& t) { qz_test::TUsbTestBed::Instance().Remove(t.usb_road_->UsbDevice()); },
       false,
       up_OpenError,
       {},
       {},
       "",
       waitNotSet,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AddUsb();
    c.setup(*this);
    up_->SetResetQ(c.reset_q);
    const size_t from = Messages().size();
    const size_t asked = window_.Questions().size();
    const uint64_t start = clock_.Ticks();
    EXPECT_EQ(up_->DoReset(upp_USB), c.result);
    EXPECT_EQ(MessagesFrom(from), c.messages);
    std::vector<std::string> questions;
    for (size_t i = asked; i < window_.Questions().size(); ++i)
      questions.push_back(window_.Questions()[i].Text);
    EXPECT_EQ(questions, c.questions);
    EXPECT_EQ(usb_road_->SawCommand(kResetP), c.command == kResetP);
    EXPECT_EQ(usb_road_->SawCommand(kResetQ), c.command == kResetQ);
    EXPECT_EQ(up_->ResetQ(), c.reset_q && c.command.empty());
    if (!c.command.empty()) {
      EXPECT_EQ(up_->GetWaitState(), c.state);
    }
    EXPECT_GE(clock_.Ticks() - start, c.pause);
    EXPECT_LT(clock_.Ticks() - start, c.pause + 1000);
    EXPECT_FALSE(up_->UsbDevice()->IsConnected());
    const TUp_Progress row = up_->GetProgressRow(ProgressRow(upp_USB, st_Reset));
    if (!c.command.empty()) {
      EXPECT_EQ(row.State, c.result == up_NoError ? ps_Done : ps_Failed);
    }
    up_->SetUsbDevice(nullptr);
    usb_road_.reset();
    qz_test::TUsbTestBed::Instance().RemoveAll();
  }
}

}  // namespace
}  // namespace road_test
