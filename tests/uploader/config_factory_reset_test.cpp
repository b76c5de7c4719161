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

TEST_F(UsbResetTest, ResetLeavesAndArrives) {
  AddUsb();
  EXPECT_EQ(up_->DoReset(upp_USB), up_NoError);
  EXPECT_TRUE(usb_road_->SawCommand(kResetP));
  EXPECT_EQ(up_->GetWaitState(), waitAttached);
  EXPECT_EQ(Messages(), std::vector<TMessageRecord>{});
}

}  // namespace
}  // namespace road_test
