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
      // A reset that did not reach the device says so.
      {"open fails",
       [](LanResetTest& t) { t.lan_sim_->SetAway(true); },
       false,
       up_OpenError,
       {{"Reset LAN failed: Open error", mk_Error}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AddLan(160);
    c.setup(*this);
    if (up_->NewIP().empty()) up_->SetNewIP(lan_ip_);
    TUp_Run& run = *up_->LastRun();
    run.Processor[upp_LAN].ResetQ = c.reset_q;
    const size_t from = Messages().size();
    EXPECT_EQ(up_->DoReset(upp_LAN, run), c.result);
    EXPECT_EQ(MessagesFrom(from), c.messages);
    const auto commands = LanCommands();
    EXPECT_EQ(SentPrefix(commands, kResetP), c.command == kResetP);
    EXPECT_EQ(SentPrefix(commands, kResetQ), c.command == kResetQ);
    // The flag is used up by a reset command that was sent, and kept otherwise.
    EXPECT_EQ(run.Processor[upp_LAN].ResetQ, c.reset_q && c.command.empty());
    EXPECT_FALSE(up_->NetDevice()->IsConnected());
    if (c.result == up_NoError) {
      EXPECT_EQ(up_->NewIP(), c.label == "back at a new address" ? back_ip : lan_ip_);
    }
    RemoveLan();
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
       {{"Reset USB failed: Open error", mk_Error}},
       {},
       "",
       waitNotSet,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AddUsb();
    c.setup(*this);
    TUp_Run& run = *up_->LastRun();
    run.Processor[upp_USB].ResetQ = c.reset_q;
    const size_t from = Messages().size();
    const size_t asked = window_.Questions().size();
    const uint64_t start = clock_.Ticks();
    const uint64_t skipped = clock_.Skipped();
    EXPECT_EQ(up_->DoReset(upp_USB, run), c.result);
    EXPECT_EQ(MessagesFrom(from), c.messages);
    std::vector<std::string> questions;
    for (size_t i = asked; i < window_.Questions().size(); ++i)
      questions.push_back(window_.Questions()[i].Text);
    EXPECT_EQ(questions, c.questions);
    EXPECT_EQ(usb_road_->SawCommand(kResetP), c.command == kResetP);
    EXPECT_EQ(usb_road_->SawCommand(kResetQ), c.command == kResetQ);
    EXPECT_EQ(run.Processor[upp_USB].ResetQ, c.reset_q && c.command.empty());
    if (!c.command.empty()) {
      EXPECT_EQ(up_->GetWaitState(), c.state);
    }
    EXPECT_GE(clock_.Ticks() - start, c.pause);
    EXPECT_LT(clock_.Skipped() - skipped, c.pause + 10000);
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

namespace road_test {
namespace {

// The user presses Cancel while the reset opens the device, on either
// transport: the reset is sent all the same, the device restarts, and the
// kept cancel ends the return wait as a cancel; a reset that reached the
// device is reported neither as failed nor as needing a manual reset.
class ResetCancelTest : public RoadTest {};

TEST_F(ResetCancelTest, ACancelAsTheResetOpensEndsOnlyItsWaitAsACancel) {
  for (const TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
    SCOPED_TRACE(ProcessorTypeToStr(upp));
    if (upp == upp_USB) {
      AddUsb();
    } else {
      AddLanAt("127.0.3.7");
      up_->SetNewIP(lan_ip_);
    }
    TSimFirmwareRoad& road = upp == upp_USB ? *usb_road_ : *lan_road_;
    road.SetOnOpen([this](int opens) {
      if (opens == 1) up_->SetCancelUpdate();
    });
    TUp_Run& run = *up_->LastRun();
    const size_t from = Messages().size();
    const size_t asked = window_.Questions().size();
    EXPECT_EQ(up_->DoReset(upp, run), up_Canceled);
    road.SetOnOpen(nullptr);
    EXPECT_EQ(MessagesFrom(from), (std::vector<TMessageRecord>{{"Canceled by user", mk_Info}}));
    EXPECT_EQ(window_.Questions().size(), asked);
    EXPECT_TRUE(road.SawCommand(kResetP));
    EXPECT_FALSE(up_->GetCancel());
    EXPECT_FALSE(up_->GetDevice(upp)->IsConnected());
    if (upp == upp_USB) {
      EXPECT_TRUE(usb_road_->WaitRestarted(1));
      up_->SetUsbDevice(nullptr);
      usb_road_.reset();
      qz_test::TUsbTestBed::Instance().RemoveAll();
    } else {
      RemoveLan();
    }
  }
}

class FactoryTest : public RoadTest {};

TEST_F(FactoryTest, SwitchBackToTheFactoryPartitionIsNeverFollowedByAReset) {
  struct Case {
    std::string label;
    bool usb;
    bool lan;
    std::function<void(FactoryTest&)> setup;
    std::vector<TMessageRecord> messages;
    bool switched;  // the factory command reached the device
  };
  const std::string lan_note = "LAN: Switch back to factory partition...";
  const std::string usb_note = "USB: Switch back to factory partition...";
  const std::string both_note = "Switch back to factory partition...";
  const std::string no_reset = "No reset, please reset Q+Z device manually";
  const std::vector<Case> cases = {
      {"LAN", false, true, [](FactoryTest&) {}, {{lan_note, mk_Info}}, true},
      {"LAN switch refused",
       false,
       true,
       [](FactoryTest& t) {
         t.lan_sim_->Script("CMD" + kFactory, {TLanDeviceSim::TReply::Answer("no")});
       },
       {{lan_note, mk_Info},
        {"LAN: Switch back to Factory Partition failed: Command denied", mk_Error}},
       false},
      {"LAN never back",
       false,
       true,
       [](FactoryTest& t) { t.lan_road_->SetRestart(TSimFirmwareRoad::TRestart::NeverBack); },
       {{lan_note, mk_Info},
        {"No device IP 127.0.0.162...", mk_Warning},
        {"LAN: Switch back to Factory Partition failed: " + no_reset, mk_Error}},
       true},
      {"LAN cancel during the return wait",
       false,
       true,
       [](FactoryTest& t) {
         TQZ_Uploader::TUp_ReturnLimits limits;
         limits.PingsUntilBack = 100000;
         t.up_->SetReturnLimits(limits);
         t.lan_road_->SetDowntimePings(100000);
         const int pings = t.net_.PingCount(t.lan_ip_);
         t.user_ = std::thread([&t, pings] {
           WaitUntil([&] { return t.net_.PingCount(t.lan_ip_) >= pings + 4; });
           t.up_->SetCancelUpdate();
         });
       },
       {{lan_note, mk_Info},
        {"Canceled by user", mk_Info},
        {"LAN: Switch back to Factory Partition failed: Canceled by user", mk_Error}},
       true},
      {"LAN open refused",
       false,
       true,
       [](FactoryTest& t) { t.lan_sim_->SetAway(true); },
       {{lan_note, mk_Info}, {"*", mk_Error}},
       false},
      {"USB", true, false, [](FactoryTest&) {}, {{usb_note, mk_Info}}, true},
      {"USB never leaves",
       true,
       false,
       [](FactoryTest& t) { t.usb_road_->SetRestart(TSimFirmwareRoad::TRestart::NeverGone); },
       {{usb_note, mk_Info},
        {"USB: Switch back to Factory Partition failed: " + no_reset, mk_Error}},
       true},
      {"both", true, true, [](FactoryTest&) {}, {{both_note, mk_Info}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.lan) AddLan(162);
    if (c.usb) AddUsb();
    c.setup(*this);
    const size_t from = Messages().size();
    const TUp_Result started =
        c.usb && c.lan ? up_->DoFactoryBoth() : up_->DoFactoryPartition(c.usb ? upp_USB : upp_LAN);
    EXPECT_EQ(started, up_ThreadRunning);
    WaitForWorkers();
    if (user_.joinable()) user_.join();
    ExpectMessages(from, c.messages);
    for (auto* road : {lan_road_.get(), usb_road_.get()}) {
      if (road == nullptr) continue;
      EXPECT_EQ(road->SawCommand(kFactory), c.switched);
      EXPECT_FALSE(road->SawCommand(kResetP));
      EXPECT_FALSE(road->SawCommand(kResetQ));
    }
    if (c.lan) {
      EXPECT_EQ(SentPrefix(LanCommands(), kFactory), c.label != "LAN open refused");
      EXPECT_FALSE(up_->NetDevice()->IsConnected());
      up_->SetNetDevice(nullptr);
      lan_sim_.reset();
      lan_road_.reset();
    }
    if (c.usb) {
      EXPECT_FALSE(up_->UsbDevice()->IsConnected());
      up_->SetUsbDevice(nullptr);
      usb_road_.reset();
      qz_test::TUsbTestBed::Instance().RemoveAll();
    }
    up_->SetReturnLimits(limits_);
  }
}

}  // namespace
}  // namespace road_test

namespace road_test {
namespace {

class ConfigTest : public RoadTest {};

TQZ_FlashVariables Config(const std::string& nick, bool static_ip = false,
                          const std::string& ip = "") {
  TQZ_FlashVariables f;
  f.Valid = true;
  f.SerialNumber = 0x1A2B;
  f.NickName = nick;
  f.HardFeature = static_ip ? 0x40 : 0;  // the static-IP feature bit
  f.HardFeature32 = f.HardFeature;
  if (!ip.empty()) {
    f.IpAddress = ip;
    f.IpAddressValue = static_cast<int32_t>(IPToDWord(ip));
  }
  return f;
}

std::string NickWrite(const std::string& nick) {
  std::string cmd = std::string("\x85%s", 3) + '\0' + nick;
  cmd.resize(4 + 40, '\0');
  return cmd;
}

TEST_F(ConfigTest, WriteThenResetAndFindTheDeviceAgain) {
  struct Case {
    std::string label;
    bool usb;
    TQZ_FlashVariables current;
    TQZ_FlashVariables config;
    std::function<void(ConfigTest&)> setup;
    std::vector<TMessageRecord> messages;
    std::string reset;                     // the reset command the device got ("": none)
    std::vector<std::string> host_and_ip;  // what the window then asks for (LAN)
  };
  const std::string lan_ip = "127.0.0.163";
  TQZ_FlashVariables nick = Config("rack-4");
  nick.ChangeMask = cm_NickName;
  TQZ_FlashVariables to_static = Config("rack-3", true, "127.0.0.164");
  to_static.ChangeMask = cm_IpAddress | cm_HardFeature;
  TQZ_FlashVariables to_dynamic = Config("rack-5");
  to_dynamic.ChangeMask = cm_NickName | cm_HardFeature;
  // The address items of a static address, the subnet mask among them.
  TQZ_FlashVariables moved = Config("rack-3", true, "127.0.0.164");
  moved.SubnetmaskValue = 0x00FFFFFF;
  moved.ChangeMask = cm_IpAddress | cm_Subnetmask | cm_HardFeature;
  const std::string subnet_write = std::string("\x85%i\x03\xFF\xFF\xFF\x00", 8);
  const std::string features_write = std::string("\x85%i\x05\x40\x00\x00\x00", 8);
  TQZ_FlashVariables cleared = Config("rack-3");
  cleared.ClearAll = true;
  TQZ_FlashVariables usb_nick = Config("Lab Rack 9");
  usb_nick.ChangeMask = cm_NickName;
  TQZ_FlashVariables usb_same = Config("Lab Rack");
  usb_same.ChangeMask = cm_Customer;
  const std::vector<Case> cases = {
      {"dynamic address unchanged",
       false,
       Config("rack-3"),
       nick,
       [](ConfigTest&) {},
       {},
       kResetQ,
       {"rack-4", lan_ip}},
      {"new static address",
       false,
       Config("rack-3"),
       to_static,
       [](ConfigTest& t) { t.lan_road_->SetReturnIP("127.0.0.164"); },
       {},
       kResetQ,
       {"rack-3", "127.0.0.164"}},
      {"static to dynamic",
       false,
       Config("rack-3", true, lan_ip),
       to_dynamic,
       [](ConfigTest& t) {
         t.net_.Resolve("rack-5", {"127.0.1.165", "127.0.1.166"});
         t.lan_road_->SetReturnIP("127.0.1.166");
       },
       {{"No device IP 127.0.1.165...", mk_Warning}},
       kResetQ,
       {"rack-5", "127.0.1.166"}},
      // The address mode went in before the refusal: the device comes back
      // under DHCP with the nick name it kept.
      {"static to dynamic, the nick name refused",
       false,
       Config("rack-3", true, lan_ip),
       to_dynamic,
       [](ConfigTest& t) {
         t.lan_sim_->Script("CMD" + NickWrite("rack-5"), {TLanDeviceSim::TReply::Answer("no")});
         t.net_.Resolve("rack-3", {"127.0.1.167"});
         t.lan_road_->SetReturnIP("127.0.1.167");
       },
       {{"Writing nick name failed", mk_Error}},
       kResetQ,
       {"rack-3", "127.0.1.167"}},
      // The new address went in, the static mode stays: a later item's
      // refusal does not keep the device at its old address.
      {"new static address, the subnet mask refused",
       false,
       Config("rack-3", true, lan_ip),
       moved,
       [subnet_write](ConfigTest& t) {
         t.lan_sim_->Script("CMD" + subnet_write, {TLanDeviceSim::TReply::Answer("no")});
         t.lan_road_->SetReturnIP("127.0.0.164");
       },
       {{"Writing IP configuration failed", mk_Error}},
       kResetQ,
       {"rack-3", "127.0.0.164"}},
      // A new address without the static mode: the device stays under DHCP
      // where it is.
      {"dynamic to static, the address mode refused",
       false,
       Config("rack-3"),
       moved,
       [features_write](ConfigTest& t) {
         t.lan_sim_->Script("CMD" + features_write, {TLanDeviceSim::TReply::Answer("no")});
       },
       {{"Writing hardware features failed", mk_Error}},
       kResetQ,
       {"rack-3", lan_ip}},
      {"whole configuration cleared",
       false,
       Config("rack-3"),
       cleared,
       [](ConfigTest& t) { t.lan_road_->SetReturnIP("127.0.0.169"); },
       {},
       kResetQ,
       {"rack-3", "127.0.0.169"}},
      {"W5 board",
       false,
       Config("rack-3"),
       nick,
       [](ConfigTest& t) { t.SetVersion(upp_LAN, 1, 20, "W5"); },
       {},
       kResetP,
       {"rack-4", lan_ip}},
      {"firmware 1.13",
       false,
       Config("rack-3"),
       nick,
       [](ConfigTest& t) { t.SetVersion(upp_LAN, 1, 13, "W6"); },
       {},
       kResetP,
       {"rack-4", lan_ip}},
      {"write refused",
       false,
       Config("rack-3"),
       nick,
       [](ConfigTest& t) {
         t.lan_sim_->Script("CMD" + NickWrite("rack-4"), {TLanDeviceSim::TReply::Answer("no")});
       },
       {{"Writing nick name failed", mk_Error}},
       kResetQ,
       {"rack-3", lan_ip}},  // the device kept its nick name
      {"open refused",
       false,
       Config("rack-3"),
       nick,
       [](ConfigTest& t) { t.lan_sim_->SetAway(true); },
       // The open's failure, then the reset's: the device was not reset.
       {{"*", mk_Error}, {"Reset LAN failed: Open error", mk_Error}},
       "",
       {"rack-3", lan_ip}},  // nothing written
      {"USB new nick name",
       true,
       Config("Lab Rack"),
       usb_nick,
       [](ConfigTest& t) { t.usb_road_->SetReturnSerial("00001A2B_Lab Rack 9"); },
       {},
       kResetQ,
       {}},
      {"USB name unchanged",
       true,
       Config("Lab Rack"),
       usb_same,
       [](ConfigTest&) {},
       {},
       kResetQ,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TUp_ProcessorType upp = c.usb ? upp_USB : upp_LAN;
    if (c.usb)
      AddUsb();
    else
      AddLan(163);
    up_->DeviceInfo(upp).Flash = c.current;
    c.setup(*this);
    const size_t from = Messages().size();
    EXPECT_EQ(up_->DoConfig(upp, c.config), up_ThreadRunning);
    WaitForWorkers();
    ExpectMessages(from, c.messages);
    TSimFirmwareRoad& road = c.usb ? *usb_road_ : *lan_road_;
    EXPECT_EQ(road.SawCommand(kResetP), c.reset == kResetP);
    EXPECT_EQ(road.SawCommand(kResetQ), c.reset == kResetQ);
    if (c.config.ClearAll) {
      EXPECT_EQ(road.Processor()->NVSCommands(), std::vector<std::string>{"\x85$"});
    }
    if (c.usb) {
      const std::string expected = c.label == "USB new nick name"
                                       ? "VID_303A&PID_4001#00001A2B_Lab_Rack_9"
                                       : "VID_303A&PID_4001#00001A2B_Lab_Rack";
      EXPECT_EQ(up_->UsbNameNeu(), expected);
      // The device's restart ends on its own thread, just after its arrival.
      EXPECT_TRUE(usb_road_->WaitRestarted(1));
      EXPECT_EQ(usb_road_->UsbDevice()->Spec().Serial,
                c.label == "USB new nick name" ? "00001A2B_Lab Rack 9" : kUsbSerial);
      EXPECT_FALSE(up_->UsbDevice()->IsConnected());
      up_->SetUsbDevice(nullptr);
      usb_road_.reset();
      qz_test::TUsbTestBed::Instance().RemoveAll();
    } else {
      const auto host_and_ip = up_->GetConfigHostAndIP();
      EXPECT_EQ(*host_and_ip, c.host_and_ip);
      EXPECT_FALSE(up_->NetDevice()->IsConnected());
      RemoveLan();
    }
  }
}

// The USB device refuses one NVS write of a configuration write (it stalls
// the transfer). The write counts as sent only once it has gone out: the
// operation fails with the refusal's reason, nothing queued after it reaches
// the device, and the reset that follows does. The device is then expected
// under the name it was given: a name item that was not written leaves it
// under its old one, for the return wait and the window alike.
TEST_F(ConfigTest, AUsbWriteRefusedFailsTheWriteAndTheResetStillGoesOut) {
  struct Case {
    std::string label;
    std::string refused;    // prefix of the refused command
    int32_t serial;         // the serial number written with the nick name
    bool customer_written;  // the item after it reached the device
    std::string message;    // the item's text, then the reason
    std::string usb_name;   // the name the device is expected under
    std::string nick;       // the nick name the window looks for
    bool static_ip;         // a new static address written before the nick name
  };
  const std::string serial_write("\x85%i\x00", 4);
  const std::string nick_write("\x85%s\x00", 4);
  const std::string customer_write("\x85%i\x08", 4);
  const std::string old_name = "VID_303A&PID_4001#00001A2B_Lab_Rack";
  const std::string kStaticIp = "127.0.0.164";
  const std::vector<Case> cases = {
      {"the last write refused", customer_write, 0x1A2B, false, "Writing Customer ID failed: *",
       "VID_303A&PID_4001#00001A2B_Lab_Rack_9", "Lab Rack 9", false},
      {"a write before the last refused", nick_write, 0x1A2B, false, "Writing nick name failed: *",
       old_name, "Lab Rack", false},
      {"the serial number refused", serial_write, 0x1A2C, false, "Writing SerialNumber failed: *",
       old_name, "Lab Rack", false},
      {"the nick name refused after a new serial number", nick_write, 0x1A2C, false,
       "Writing nick name failed: *", "VID_303A&PID_4001#00001A2C_Lab_Rack", "Lab Rack", false},
      // The static address and its mode went in: the device is looked for
      // there, whatever came after them.
      {"the nick name refused after a new static address", nick_write, 0x1A2B, false,
       "Writing nick name failed: *", old_name, "Lab Rack", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TQZ_FlashVariables config = Config("Lab Rack 9", c.static_ip, c.static_ip ? kStaticIp : "");
    config.Customer = 77;
    config.SerialNumber = c.serial;
    config.ChangeMask = cm_NickName | cm_Customer | (c.serial != 0x1A2B ? cm_SerialNumber : 0) |
                        (c.static_ip ? cm_IpAddress | cm_HardFeature : 0);
    AddUsb();
    up_->DeviceInfo(upp_USB).Flash = Config("Lab Rack");
    usb_road_->RefuseUsbCommand(c.refused);
    const size_t from = Messages().size();
    ASSERT_EQ(up_->DoConfig(upp_USB, config), up_ThreadRunning);
    EXPECT_EQ(WorkerResults(), (std::map<TUp_ProcessorType, TUp_Result>{{upp_USB, up_WriteError}}));
    ExpectMessages(from, {{c.message, mk_Error}});
    // The reason, not the command's bytes: those go to the log only.
    const std::string shown = MessagesFrom(from).front().Text;
    EXPECT_NE(shown.find("LIBUSB_ERROR_PIPE"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Sending command"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("8525"), std::string::npos) << shown;
    bool customer = false;
    for (const std::string& cmd : usb_road_->Processor()->NVSCommands())
      customer |= cmd.compare(0, customer_write.size(), customer_write) == 0;
    EXPECT_EQ(customer, c.customer_written);
    EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_USB, st_WriteConfig)).State, ps_Failed);
    EXPECT_EQ(up_->UsbNameNeu(), c.usb_name);
    const auto host_and_ip = up_->GetConfigHostAndIP();
    EXPECT_EQ(host_and_ip->at(0), c.nick);
    // A nick name with a blank is no host name to look up.
    EXPECT_EQ(host_and_ip->at(1), c.static_ip ? kStaticIp : "");
    // The reset reached the device, which restarted.
    EXPECT_TRUE(usb_road_->SawCommand(kResetQ));
    EXPECT_TRUE(usb_road_->WaitRestarted(1));
    EXPECT_FALSE(up_->UsbDevice()->IsConnected());
    up_->SetUsbDevice(nullptr);
    usb_road_.reset();
    qz_test::TUsbTestBed::Instance().RemoveAll();
  }
}

// The user presses Cancel while the device holds the nick name's write (it
// NAKs the transfer). The write under way cannot be taken back: whether the
// device took it is known only once it has ended, and the device is then
// expected under the name it was given. Nothing queued after it goes out,
// and the run stays cancelled.
TEST_F(ConfigTest, ACancelDuringAUsbWriteCountsTheWriteUnderWayByItsOutcome) {
  enum class TEnd { taken, refused, timedOut };
  struct Case {
    std::string label;
    TEnd end;
    std::string usb_name;  // the name the device is expected under
  };
  const std::string nick_write = NickWrite("Lab Rack 9");
  const std::string customer_write("\x85%i\x08", 4);
  const std::vector<Case> cases = {
      {"the device takes it", TEnd::taken, "VID_303A&PID_4001#00001A2B_Lab_Rack_9"},
      {"the device refuses it", TEnd::refused, "VID_303A&PID_4001#00001A2B_Lab_Rack"},
      {"the host gives up on it", TEnd::timedOut, "VID_303A&PID_4001#00001A2B_Lab_Rack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TQZ_FlashVariables config = Config("Lab Rack 9");
    config.Customer = 77;
    config.ChangeMask = cm_NickName | cm_Customer;
    AddUsb();
    up_->DeviceInfo(upp_USB).Flash = Config("Lab Rack");
    const std::shared_ptr<qz_test::TSimUsbDevice> device = usb_road_->UsbDevice();
    // The length byte, then the command.
    device->HoldOut([nick_write](const std::string& data) {
      return data.size() > 1 && data.compare(1, std::string::npos, nick_write) == 0;
    });
    const size_t from = Messages().size();
    ASSERT_EQ(up_->DoConfig(upp_USB, config), up_ThreadRunning);
    ASSERT_TRUE(WaitUntil([&] { return device->HeldOut() == 1; }, std::chrono::seconds(60)));
    up_->SetCancelUpdate();
    // The run has taken the cancel: its wait for the queue ended with it.
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const TMessageRecord& m : MessagesFrom(from))
            if (m.Text == "Canceled by user") return true;
          return false;
        },
        std::chrono::seconds(60)));
    if (c.end != TEnd::timedOut) device->ReleaseOut(c.end == TEnd::taken);
    EXPECT_EQ(WorkerResults(), (std::map<TUp_ProcessorType, TUp_Result>{{upp_USB, up_Canceled}}));
    ExpectMessages(from, {{"Canceled by user", mk_Info}});
    const std::vector<std::string> nvs = usb_road_->Processor()->NVSCommands();
    EXPECT_EQ(SentPrefix(nvs, nick_write), c.end == TEnd::taken);
    EXPECT_FALSE(SentPrefix(nvs, customer_write));
    EXPECT_EQ(up_->UsbNameNeu(), c.usb_name);
    EXPECT_EQ(up_->GetConfigHostAndIP()->at(0), c.end == TEnd::taken ? "Lab Rack 9" : "Lab Rack");
    // The reset reached the device, which restarted.
    EXPECT_TRUE(usb_road_->SawCommand(kResetQ));
    EXPECT_TRUE(usb_road_->WaitRestarted(1));
    EXPECT_FALSE(up_->UsbDevice()->IsConnected());
    device->HoldOut(nullptr);
    up_->SetUsbDevice(nullptr);
    usb_road_.reset();
    qz_test::TUsbTestBed::Instance().RemoveAll();
  }
}

// The device holds the reset's write after a configuration write (it NAKs
// the transfer) until the wait for the queue has run out on the clock, then
// takes it or refuses it, or never answers, so that the host gives up after
// the write's own time-out. A reset that went out is awaited as any reset:
// the device restarts and the reset is no failure. One that did not go out
// is the reset's failure, with the write's reason, and no restart is awaited.
TEST_F(ConfigTest, AResetWrittenAfterItsQueueWaitRanOutCountsByItsOwnWrite) {
  enum class TEnd { taken, refused, timedOut };
  struct Case {
    std::string label;
    TEnd end;
  };
  const std::vector<Case> cases = {
      {"the device takes it", TEnd::taken},
      {"the device refuses it", TEnd::refused},
      {"the host gives up on it", TEnd::timedOut},
  };
  // The length byte, then the command.
  const std::string reset_write = std::string(1, '\x02') + kResetQ;
  const std::string ran_out = "WaitCmdsSend: Timeout commands left=1";
  // The host waits for the held write for its own time-out, in real time; a
  // loaded machine may let that pass before the queue wait has run out and
  // the test has answered. The run is then the one the device never answered,
  // judged as that, and the row is tried again.
  constexpr int kTries = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bool judged = false;
    for (int attempt = 0; attempt < kTries && !judged; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      TQZ_FlashVariables config = Config("Lab Rack");
      config.Customer = 77;
      config.ChangeMask = cm_Customer;
      AddUsb();
      up_->DeviceInfo(upp_USB).Flash = Config("Lab Rack");
      const std::shared_ptr<qz_test::TSimUsbDevice> device = usb_road_->UsbDevice();
      device->HoldOut([reset_write](const std::string& data) { return data == reset_write; });
      const size_t from = Messages().size();
      const size_t logged = log_.Written().size();
      const uint64_t skipped = clock_.Skipped();
      uint64_t own = 0;  // the test's own skips
      ASSERT_EQ(up_->DoConfig(upp_USB, config), up_ThreadRunning);
      ASSERT_TRUE(WaitUntil([&] { return device->HeldOut() == 1; }, std::chrono::seconds(60)));
      // The queue wait's time-out passes on the clock while the write is held.
      ASSERT_TRUE(WaitUntil(
          [&] {
            if (log_.Written().find(ran_out, logged) != std::string::npos) return true;
            clock_.Skip(TQZ_Uploader::kWaitCmdsMinMs);
            own += TQZ_Uploader::kWaitCmdsMinMs;
            return false;
          },
          std::chrono::seconds(60)));
      const bool answered =
          c.end != TEnd::timedOut && device->ReleaseOut(c.end == TEnd::taken) == 1;
      const bool sent = answered && c.end == TEnd::taken;
      judged = answered || c.end == TEnd::timedOut;
      // The reset's result is not the operation's.
      EXPECT_EQ(WorkerResults(), (std::map<TUp_ProcessorType, TUp_Result>{{upp_USB, up_NoError}}));
      if (sent) {
        ExpectMessages(from, {});
        EXPECT_TRUE(usb_road_->WaitRestarted(1));
        EXPECT_EQ(up_->GetWaitState(), waitAttached);
      } else {
        ExpectMessages(from, {{"Reset USB failed: Write error", mk_Error}});
        EXPECT_EQ(usb_road_->Restarts(), 0);
        EXPECT_EQ(up_->GetWaitState(), waitNotSet);
        // Nothing is left to wait for: not the return wait's pause after a
        // reset that failed, of which the clock skips all but a fiftieth.
        EXPECT_LT(clock_.Skipped() - skipped - own,
                  limits_.UsbFailPauseMs - limits_.UsbFailPauseMs / TRoadClock::kShortenBy);
      }
      EXPECT_EQ(usb_road_->SawCommand(kResetQ), sent);
      // The row counts the return wait, which only a reset that went out has.
      EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_USB, st_Reset)).State,
                sent ? ps_Done : ps_None);
      EXPECT_FALSE(up_->UsbDevice()->IsConnected());
      device->HoldOut(nullptr);
      up_->SetUsbDevice(nullptr);
      usb_road_.reset();
      qz_test::TUsbTestBed::Instance().RemoveAll();
    }
    EXPECT_TRUE(judged) << "the host gave up on the held reset before each of " << kTries
                        << " answers";
  }
}

}  // namespace
}  // namespace road_test
