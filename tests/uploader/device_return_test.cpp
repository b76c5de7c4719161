/*
 * Checks how the uploader finds the address of a device's other processor, and how it waits for a
 * LAN device to restart. Pings and name lookups go to a simulated network that answers from a
 * script and records what it was asked, so a test can tell an address that stayed silent from a
 * text that was refused before any ping. Inputs are written straight into the uploader's device
 * records, last run and new address; results come back through its getters, the log and the
 * scripted window. Waits run on a manual clock, which makes their length an exact number to
 * compare.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "manual_clock.h"
#include "network_device.h"
#include "scripted_window.h"
#include "sim_firmware_road.h"
#include "uploader.h"
#include "uploader_test_log.h"
#include "wait_until.h"

namespace {

using qz_test::TSimRoadNet;

// The uploader with the configuration of a write set as its starter sets it.
class TRoadUploader : public TQZ_Uploader {
 public:
  using TQZ_Uploader::TQZ_Uploader;
  // Writes into the last run's record directly, so GetConfigHostAndIP has a configuration to read
  // without a write being started.
  void SetConfig(const TQZ_FlashVariables& Config) { LastRun()->Config = Config; }
};

// Sets Valid, so the cases use a default-constructed value where a configuration was not read.
TQZ_FlashVariables Flash(const std::string& nick, int32_t serial, bool static_ip = false,
                         const std::string& ip = "") {
  TQZ_FlashVariables f;
  f.Valid = true;
  f.NickName = nick;
  f.SerialNumber = serial;
  f.IpAddress = ip;
  f.HardFeature = static_ip ? 0x40 : 0;  // the static-IP feature bit
  return f;
}

class AddressHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    up_ = std::make_unique<TRoadUploader>(log_.Id());
    up_->SetWindow(&window_);
  }
  // Gives the USB record a complete version in which only the address varies from case to case.
  void SetVersionIP(const std::string& ip) {
    TUp_VersionInfo& v = up_->DeviceInfo(upp_USB).Version;
    v.Major = 1;
    v.Minor = 20;
    v.VersionText = "VRX2 1.20";
    v.IP = ip;
  }

  ScopedManualClock clock_;
  TSimRoadNet net_;
  TUploaderTestLog log_;
  TScriptedWindow window_;
  // Declared last and so destroyed first: it holds a pointer to window_ and the id of log_, which
  // have to outlive it.
  std::unique_ptr<TRoadUploader> up_;
};

TEST_F(AddressHelpersTest, CheckIPPingsOnlyAnIPv4Text) {
  net_.Answer("127.0.0.150");
  struct Case {
    std::string ip;
    bool answered;
    bool pinged;
  };
  const std::vector<Case> cases = {
      {"127.0.0.150", true, true},        {"127.0.0.151", false, true},    {"-f", false, false},
      {"127.0.0.150 -f", false, false},   {"$(reboot)", false, false},     {"", false, false},
      {"device-1.example", false, false}, {"127.0.0.1\n-c", false, false},
  };
  for (const Case& c : cases) {
    // The list of pings grows over the whole test, so each case compares its length before and
    // after.
    const int before = static_cast<int>(net_.Pinged().size());
    EXPECT_EQ(up_->CheckIP(c.ip), c.answered) << c.ip;
    EXPECT_EQ(static_cast<int>(net_.Pinged().size()) - before, c.pinged ? 1 : 0) << c.ip;
  }
  const std::string log = log_.Text();
  EXPECT_NE(log.find("ERROR: TQZ_Uploader.CheckIP(127.0.0.151): Ping failed (PING 127.0.0.151"),
            std::string::npos);
  EXPECT_NE(log.find("ERROR: TQZ_Uploader.CheckIP(-f): not an IPv4 address, not pinged"),
            std::string::npos);
}

TEST_F(AddressHelpersTest, GetIPviaHostTakesTheFirstAddressThatAnswers) {
  net_.Resolve("dev-a", {"127.0.1.150", "127.0.1.151", "127.0.1.152"});
  net_.Answer("127.0.1.151");
  net_.Answer("127.0.1.152");
  EXPECT_EQ(up_->GetIPviaHost("dev-a"), "127.0.1.151");
  EXPECT_EQ(net_.Pinged(), (std::vector<std::string>{"127.0.1.150", "127.0.1.151"}));
  EXPECT_EQ(up_->GetIPviaHost("unknown-name"), "");
  // A name from a device or the user that could become an option or more
  // than one argument never reaches nslookup.
  EXPECT_EQ(up_->GetIPviaHost("-type=any"), "");
  EXPECT_EQ(up_->GetIPviaHost("a b"), "");
  // The two refused names are missing, while the unknown one was looked up and gave no address.
  EXPECT_EQ(net_.LookedUp(), (std::vector<std::string>{"dev-a", "unknown-name"}));
  // The name that resolved above now yields an empty text and a log line, not a stale address.
  net_.RemoveResolver();
  EXPECT_EQ(up_->GetIPviaHost("dev-a"), "");
  const std::string log = log_.Text();
  EXPECT_NE(log.find("ERROR: TQZ_Uploader.GetIPviaHost invalid IP 127.0.1.150"), std::string::npos);
  EXPECT_NE(log.find("ERROR: TQZ_Uploader.GetIPviaHost Error: executable nslookup not found"),
            std::string::npos);
  EXPECT_NE(log.find("ERROR: TQZ_Uploader.GetIPviaHost: not a host name, not looked up: -type=any"),
            std::string::npos);
}

// The nick name wins; without one the serial number stands in as eight upper-case hex digits, so
// 0x00AB12 gives "0000AB12" and -2, taken as unsigned, gives "FFFFFFFE". An unread configuration
// gives no name.
TEST_F(AddressHelpersTest, LanPartnerIsTheUsbSideByNickOrSerial) {
  struct Case {
    TQZ_FlashVariables flash;
    std::string name;
  };
  TQZ_FlashVariables unread;
  const std::vector<Case> cases = {
      {Flash("", 0x00AB12), "0000AB12"},
      {Flash("", -2), "FFFFFFFE"},
      {Flash("Lab Rack 3", 0x1234), "Lab Rack 3"},
      {unread, ""},
  };
  for (const Case& c : cases) {
    // PartnerName is the cache; left filled, it would answer for the next case.
    up_->DeviceInfo(upp_LAN).PartnerName.clear();
    up_->DeviceInfo(upp_LAN).Flash = c.flash;
    EXPECT_EQ(up_->GetPartnerName(upp_LAN), c.name);
  }
  // Cached: a later configuration does not change the answer.
  up_->DeviceInfo(upp_LAN).Flash = Flash("Lab Rack 3", 1);
  // The loop ended on the unread case, and its empty name does not count as cached: this call
  // still works out a name, and the next one has to keep it.
  EXPECT_EQ(up_->GetPartnerName(upp_LAN), "Lab Rack 3");
  up_->DeviceInfo(upp_LAN).Flash = Flash("other", 1);
  EXPECT_EQ(up_->GetPartnerName(upp_LAN), "Lab Rack 3");
}

TEST_F(AddressHelpersTest, UsbPartnerFromVersionThenConfiguration) {
  struct Case {
    std::string label;
    std::string version_ip;
    bool hrb;
    TQZ_FlashVariables flash;
    TQZ_FlashVariables partner_flash;
    std::string name;
    // The known address that stayed silent; it is reported even when another source then supplies
    // the partner, as in the second case.
    std::string invalid;
  };
  TQZ_FlashVariables unread;
  net_.Answer("127.0.0.150");
  net_.Answer("127.0.0.152");
  net_.Answer("127.0.1.153");
  net_.Resolve("rack-7", {"127.0.1.153"});
  const std::vector<Case> cases = {
      {"version ip answers", "127.0.0.150", false, unread, unread, "127.0.0.150", ""},
      {"version ip silent, static flash ip", "127.0.0.151", false,
       Flash("x", 1, true, "127.0.0.152"), unread, "127.0.0.152", "127.0.0.151"},
      {"partner flash first", "-", false, Flash("x", 1, true, "127.0.0.151"), Flash("rack-7", 1),
       "127.0.1.153", ""},
      {"flash ip silent", "", false, Flash("x", 1, true, "127.0.0.154"), unread, "", "127.0.0.154"},
      {"hrb has no partner", "127.0.0.150", true, Flash("x", 1, true, "127.0.0.152"), unread, "",
       ""},
      {"no address anywhere", "-", false, unread, unread, "", ""},
  };
  for (const Case& c : cases) {
    TUp_DeviceInfo& info = up_->DeviceInfo(upp_USB);
    // Drops the name cached by the case before, so it has to come before this case's values are
    // filled in.
    ClearDeviceInfo(info);
    SetVersionIP(c.version_ip);
    info.Version.HardFeatureString = c.hrb ? "VRX2 HRB" : "VRX2";
    info.Flash = c.flash;
    info.PartnerFlash = c.partner_flash;
    EXPECT_EQ(up_->GetPartnerName(upp_USB), c.name) << c.label;
    EXPECT_EQ(up_->GetInvalidPartnerIP(), c.invalid) << c.label;
  }
  // The answer is cached: no second ping.
  ClearDeviceInfo(up_->DeviceInfo(upp_USB));
  SetVersionIP("127.0.0.150");
  // The loop has pinged this address already, so only the increase counts: two calls, one ping.
  const int pings = net_.PingCount("127.0.0.150");
  EXPECT_EQ(up_->GetPartnerName(upp_USB), "127.0.0.150");
  EXPECT_EQ(up_->GetPartnerName(upp_USB), "127.0.0.150");
  EXPECT_EQ(net_.PingCount("127.0.0.150"), pings + 1);
}

// An address already set by the write comes first, then the cleared-configuration address, which
// beats even a static one in the same configuration, then the static address, then a lookup. The
// looked-up address is taken without an answering ping, but only if it is the sole one: rack-8 has
// two and gives none.
TEST_F(AddressHelpersTest, ConfigHostAndIPAfterAWrite) {
  up_->SetClearedConfigIP("127.0.0.160");
  net_.Resolve("rack-7", {"127.0.1.155"});
  net_.Resolve("rack-8", {"127.0.1.156", "127.0.1.157"});
  struct Case {
    std::string label;
    TQZ_FlashVariables config;
    std::string new_ip;  // FNewIP before
    bool hrb;
    // Host name first, without surrounding blanks or a trailing zero byte, then the address, empty
    // if undecided.
    std::vector<std::string> lines;
  };
  TQZ_FlashVariables cleared = Flash("rack-7", 1, true, "127.0.0.158");
  cleared.ClearAll = true;
  const std::vector<Case> cases = {
      {"set by the write", Flash("rack-7", 1), "127.0.0.159", false, {"rack-7", "127.0.0.159"}},
      {"cleared", cleared, "", false, {"rack-7", "127.0.0.160"}},
      {"static", Flash("rack-7", 1, true, "127.0.0.158"), "", false, {"rack-7", "127.0.0.158"}},
      {"resolved", Flash(std::string("rack-7\0", 7), 1), "", false, {"rack-7", "127.0.1.155"}},
      {"resolved twice", Flash(" rack-8 ", 1), "", false, {"rack-8", ""}},
      {"unsafe name", Flash("-rack", 1), "", false, {"-rack", ""}},
      {"hrb", Flash("rack-7", 1), "127.0.0.159", true, {"rack-7", ""}},
  };
  for (const Case& c : cases) {
    up_->SetConfig(c.config);
    up_->SetNewIP(c.new_ip);
    up_->DeviceInfo(upp_USB).Version.HardFeatureString = c.hrb ? "HRB" : "";
    const auto lines = up_->GetConfigHostAndIP();
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(*lines, c.lines) << c.label;
    EXPECT_EQ(up_->NewIP(), c.lines[1]) << c.label;
  }
  // Only the two resolved cases reach the resolver; the others are settled earlier or refused.
  EXPECT_EQ(net_.LookedUp(), (std::vector<std::string>{"rack-7", "rack-8"}));
}

// The LAN return wait against a device whose pings the test scripts: it goes
// away (stops answering) and comes back under the same or a new address.
class LanReturnWaitTest : public AddressHelpersTest {
 protected:
  static constexpr const char* kIP = "127.0.0.151";
  // The base set-up runs first because it creates the uploader used here. The small limits keep
  // the expected times short enough to work out by hand.
  void SetUp() override {
    AddressHelpersTest::SetUp();
    up_->SetNetDevice(std::make_unique<TQZ_NetworkDevice>(log_.Id(), -1, nullptr, false, kIP, ""));
    TQZ_Uploader::TUp_ReturnLimits limits;
    limits.PingsUntilGone = 5;
    limits.PingsUntilBack = 4;
    up_->SetReturnLimits(limits);
  }
};

TEST_F(LanReturnWaitTest, GoesAwayAndComesBack) {
  struct Case {
    std::string label;
    // 'y' is an answer, 'n' silence; the last letter goes on for all further pings, so "y" never
    // goes away.
    std::string old_pings;  // answers of kIP, one letter per ping
    std::string new_host;
    std::string new_ip;
    std::vector<std::pair<std::string, std::string>> others;  // address, answers
    TUp_Result result;
    std::string found;  // FNewIP afterwards
    std::vector<std::string> warnings;
    // An answered ping while waiting for the device to go costs 50, a silent one while waiting for
    // its return 1500; the silent ping that ends the first phase costs nothing. "yynnny" is thus
    // two answers, the ping that finds it gone, two silent ones and the return: 2 * 50 + 2 * 1500.
    // For rack-9 each address gets its own four tries: 4 * 1500 on the first, 1500 on the second.
    uint64_t ticks;  // the test clock's time that the wait took
  };
  net_.Resolve("rack-9", {"127.0.1.160", "127.0.1.161"});
  net_.Resolve("rack-10", {});
  const std::vector<Case> cases = {
      {"same address", "yynnny", "", kIP, {}, up_NoError, kIP, {}, 2 * 50 + 2 * 1500},
      {"new address",
       "yn",
       "",
       "127.0.0.152",
       {{"127.0.0.152", "nny"}},
       up_NoError,
       "127.0.0.152",
       {},
       50 + 2 * 1500},
      {"never goes", "y", "", kIP, {}, up_NoReset, kIP, {"LAN device reset failed"}, 5 * 50},
      {"never comes back",
       "n",
       "",
       kIP,
       {},
       up_NoReset,
       kIP,
       {std::string("No device IP ") + kIP + "..."},
       4 * 1500},
      {"second host address",
       "n",
       "rack-9",
       "",
       {{"127.0.1.160", "n"}, {"127.0.1.161", "ny"}},
       up_NoError,
       "127.0.1.161",
       {"No device IP 127.0.1.160..."},
       5 * 1500},
      {"host finds nothing", "n", "rack-10", "", {}, up_NoReset, "", {}, 0},
      {"host name refused", "n", "-rack", "", {}, up_NoReset, "", {}, 0},
  };
  for (const Case& c : cases) {
    net_.Script(kIP, c.old_pings);
    for (const auto& [ip, answers] : c.others) net_.Script(ip, answers);
    up_->SetNewHost(c.new_host);
    up_->SetNewIP(c.new_ip);
    // The window keeps the messages of earlier cases, so this case's begin at this index.
    const size_t messages = window_.Messages().size();
    const uint64_t start = clock_.Ticks();
    EXPECT_EQ(up_->WaitDeviceReadyNet(up_->LastRun()->Outcome), c.result) << c.label;
    EXPECT_EQ(clock_.Ticks() - start, c.ticks) << c.label;
    EXPECT_EQ(up_->NewIP(), c.found) << c.label;
    std::vector<std::string> warnings;
    const auto all = window_.Messages();
    for (size_t i = messages; i < all.size(); ++i) {
      EXPECT_EQ(all[i].Kind, mk_Warning) << all[i].Text;
      warnings.push_back(all[i].Text);
    }
    EXPECT_EQ(warnings, c.warnings) << c.label;
    const TUp_Progress row = up_->GetProgressRow(ProgressRow(upp_LAN, st_Reset));
    EXPECT_EQ(row.State, c.result == up_NoError ? ps_Done : ps_Failed) << c.label;
  }
  EXPECT_EQ(net_.PingCount("-rack"), 0);
  EXPECT_EQ(net_.LookedUp(), (std::vector<std::string>{"rack-9", "rack-10"}));
  const std::string log = log_.Text();
  EXPECT_NE(log.find("TQZ_Uploader.WaitDeviceReadyNet -> close connection"), std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.CloseDevice LAN"), std::string::npos);
}

TEST_F(LanReturnWaitTest, CancelInEitherPhase) {
  // Phase 1: a cancel request that is already pending ends the wait at once.
  net_.Answer(kIP);
  up_->SetCancelUpdate();
  EXPECT_EQ(up_->WaitDeviceReadyNet(up_->LastRun()->Outcome), up_Canceled);
  EXPECT_EQ(net_.PingCount(kIP), 0);
  EXPECT_FALSE(up_->GetCancel());  // no worker holds it any more
  // Phase 2: the device went away and the user gives up waiting.
  TQZ_Uploader::TUp_ReturnLimits limits;
  // So large that the cancel, not the ping limit, has to end this wait.
  limits.PingsUntilBack = 100000;
  up_->SetReturnLimits(limits);
  net_.Silence(kIP);
  up_->SetNewIP("127.0.0.153");
  std::thread user([&] {
    // The second ping of the new address proves that the wait has passed its first phase before
    // the cancel comes.
    WaitUntil([&] { return net_.PingCount("127.0.0.153") >= 2; });
    up_->SetCancelUpdate();
  });
  EXPECT_EQ(up_->WaitDeviceReadyNet(up_->LastRun()->Outcome), up_Canceled);
  user.join();
  // A cancelled wait keeps the address it was looking for.
  EXPECT_EQ(up_->NewIP(), "127.0.0.153");
  std::vector<std::string> texts;
  // Covers both waits: each leaves one plain notice and no warning about a missing device.
  for (const auto& m : window_.Messages()) {
    EXPECT_EQ(m.Kind, mk_Info);
    texts.push_back(m.Text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Canceled by user", "Canceled by user"}));
  EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_LAN, st_Reset)).State, ps_Failed);
}

}  // namespace
