// The uploader's hold on the LAN processor, end to end against the simulated
// device on loopback: selection, open and close in normal and tools mode,
// the login, the version read and its faults. (USB: device_access_usb_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "text_frame_builder.h"
#include "uploader_bed_test.h"
#include "wait_until.h"

namespace {

using qz_test::EspTextMessage;
using qz_test::EspVersionReport;
using qz_test::TEspVersion;
using qz_test::TUploaderTestBed;

// The device addresses of these tests: 127.0.0.130 to 127.0.0.134, and
// 127.0.9.1.
std::string Ip(int n) {
  return "127.0.0." + std::to_string(130 + n);
}
const std::string kAwayIp = "127.0.9.1";

// Long waits (the version read's 5000 ms) run on the test clock.
class LanDeviceAccessTest : public UploaderBedTest {
 protected:
  LanDeviceAccessTest() { UseManualClock(); }
};

TEST_F(LanDeviceAccessTest, OpenWithoutDeviceIsMissing) {
  EXPECT_EQ(up_.OpenDevice(upp_LAN, false, true), up_DeviceMissing);
  EXPECT_TRUE(bed_.Window().HasMessage("Q+Z device missing", mk_Error));
  EXPECT_EQ(up_.OpenDevice(upp_USB, true, false), up_DeviceMissing);
  EXPECT_EQ(up_.LastError(), "Q+Z device missing");
  EXPECT_EQ(up_.LastResult(), up_DeviceMissing);
  EXPECT_EQ(bed_.Window().Messages().size(), 1u);  // the second only went to the log
  EXPECT_EQ(up_.GetDeviceFirmwareVersion(upp_LAN), up_DeviceMissing);
}

TEST_F(LanDeviceAccessTest, OpensInBothModesReadsTheVersionAndKeepsTheServerPort) {
  TLanDeviceSim& sim = bed_.AddLanDevice(Ip(0));
  TEspVersion version;
  version.Firmware = "W5-1.25";
  version.IP = "192.168.1.17";
  bed_.SetLanVersion(version);
  uint16_t first_port = 0;
  for (bool tools : {false, true}) {
    SCOPED_TRACE(tools ? "tools mode" : "normal mode");
    ASSERT_EQ(up_.OpenDevice(upp_LAN, tools, true), up_NoError) << up_.LastError();
    if (first_port == 0) first_port = up_.ServerPort();
    // Every later open asks for the port the first one got.
    EXPECT_EQ(up_.ServerPort(), first_port);
    ASSERT_TRUE(bed_.LanGreeted());
    // The open's last request, beside the feature query its greeting brings.
    const auto requests = sim.Requests();
    const auto last = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) {
      return r.Cmd != std::string("\x85\x45\x69\x05", 4);
    });
    ASSERT_NE(last, requests.rend());
    EXPECT_EQ(last->Word, tools ? "CMD" : "CONNECT");
    EXPECT_EQ(up_.GetDeviceFirmwareVersion(upp_LAN), up_NoError);
    const TUp_VersionInfo v = up_.GetVersionInfo(upp_LAN);
    EXPECT_EQ(v.Major, 1);
    EXPECT_EQ(v.Minor, 25);
    EXPECT_EQ(v.FwString, "W5-1.25 240115");
    EXPECT_EQ(v.Date, "240115");
    EXPECT_EQ(v.Fpga, "240101.01");
    EXPECT_EQ(v.IP, "192.168.1.17");
    EXPECT_EQ(v.SerialNumber, 0x1A2B);
    EXPECT_EQ(v.HardFeatureString, "VRX");
    EXPECT_EQ(v.VersionText.rfind("VRX / # 00001A2B User 1 / ", 0), 0u) << v.VersionText;
    EXPECT_TRUE(bed_.Window().HasMessage("Firmware version: " + v.VersionText, mk_LanStatus));
    EXPECT_EQ(up_.GetFirmwareVersionNumber(upp_LAN), 125);
    EXPECT_TRUE(up_.IsW5());
    EXPECT_TRUE(up_.LoginNeeded());
    EXPECT_EQ(up_.GetProgressRow(ProgressRow(upp_LAN, st_ReadVersion)).State, ps_Done);
    ASSERT_NE(up_.GetReportDevice(upp_LAN, false), nullptr);
    up_.CloseDevice(upp_LAN, true);
    EXPECT_EQ(up_.GetReportDevice(upp_LAN, false), nullptr);
    EXPECT_FALSE(up_.NetDevice()->FSession.PortIsOpened.load());
  }
  std::vector<uint16_t> ports;
  for (const auto& r : sim.Requests())
    if (r.Word == "CONNECT") ports.push_back(r.ServerPort);
  EXPECT_EQ(ports, (std::vector<uint16_t>{first_port, first_port}));
  const auto splashes = bed_.Window().Splashes();
  EXPECT_NE(std::find(splashes.begin(), splashes.end(),
                      "Connecting to " + Ip(0) + ":1024. Please wait..."),
            splashes.end());
  EXPECT_EQ(splashes.back(), "");  // hidden after the close
}

TEST_F(LanDeviceAccessTest, AWrongPasswordFailsTheOpenAndIsForgotten) {
  TLanDeviceSim& sim = bed_.AddLanDevice(Ip(1));
  sim.SetPassword("the-device-password");
  auto& up = bed_.Up();
  up.SetPassword(kTestPassword);
  up.HandPasswordToLanDevice();
  EXPECT_EQ(up.OpenDevice(upp_LAN, true, true), up_OpenError);
  EXPECT_EQ(up.LastError(), "Login failed: invalid password");
  EXPECT_TRUE(bed_.Window().HasMessage("Login failed: invalid password", mk_Error));
  EXPECT_TRUE(up.PasswordEmpty());
  // Another open error leaves the password alone.
  up.SetPassword(kTestPassword);
  bed_.PingFails();
  EXPECT_EQ(up.OpenDevice(upp_LAN, false, false), up_OpenError);
  EXPECT_FALSE(up.PasswordEmpty());
  EXPECT_EQ(up.LastError().rfind("No connection to network device " + Ip(1), 0), 0u);
}

// What the device sends when its data connection opens, and what the version
// read makes of it.
TEST_F(LanDeviceAccessTest, VersionReadOutcomes) {
  bed_.AddLanDevice(Ip(2));
  bed_.SetLanGreeting({});  // a processor whose version is the case's
  TEspVersion without_ip;
  const std::string clock_error = "Reference clock missing";
  struct Case {
    const char* name;
    std::vector<qz_test::EspReportBuilder> reports;
    uint64_t silent_before_ms;  // the device's data stop this long before the read
    TUp_Result result;
    std::string error;  // the kind-3 message, empty for none
  };
  const std::vector<Case> cases = {
      {"clock error then version",
       {EspTextMessage(0x7FF9, clock_error), EspVersionReport({})},
       0,
       up_NoError,
       ""},
      {"clock error only",
       {EspTextMessage(0x7FF9, clock_error)},
       0,
       up_ReferenceClockError,
       clock_error},
      {"too many users", {EspTextMessage(0x7FFA, "Too many users")}, 0, up_TooManyUser, ""},
      {"silence", {}, 0, up_Timeout, "LAN: Reading firmware failed: Timeout"},
      {"hardware fault",
       {},
       TQZ_NetworkDevice::kReceiveTimeoutMs + 1,
       up_HardwareFault,
       "Device does not send measurement data: Please check measurement hardware!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(up_.OpenDevice(upp_LAN, false, true), up_NoError) << up_.LastError();
    // After the device's cleared buffer the case's reports, in the receive
    // buffer before the read starts.
    ASSERT_TRUE(bed_.LanGreeted());
    for (const auto& r : c.reports) ASSERT_TRUE(bed_.SendLan(r));
    clock_->Advance(c.silent_before_ms);
    const size_t before = bed_.Window().Messages().size();
    const uint64_t start = GetTicks();
    EXPECT_EQ(up_.GetDeviceFirmwareVersion(upp_LAN), c.result);
    const auto messages = bed_.Window().Messages();
    std::vector<std::string> errors;
    for (size_t i = before; i < messages.size(); ++i)
      if (messages[i].Kind == mk_Error) errors.push_back(messages[i].Text);
    EXPECT_EQ(errors,
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    if (c.result == up_Timeout || c.result == up_HardwareFault ||
        c.result == up_ReferenceClockError) {
      EXPECT_GE(GetTicks() - start, TQZ_Uploader::kFirmwareVersionTimeoutMs);
    }
    EXPECT_EQ(up_.GetProgressRow(ProgressRow(upp_LAN, st_ReadVersion)).State,
              c.result == up_NoError ? ps_Done : ps_Failed);
    if (c.result == up_NoError) {
      EXPECT_EQ(up_.GetVersionInfo(upp_LAN).IP, "-");
    }
    up_.CloseDevice(upp_LAN, false);
  }
}

TEST_F(LanDeviceAccessTest, TheVersionReadEndsOnACancelAndOnAnotherProcessor) {
  TLanDeviceSim& sim = bed_.AddLanDevice(Ip(3));
  ASSERT_EQ(up_.OpenDevice(upp_LAN, false, true), up_NoError) << up_.LastError();
  up_.SetCancelUpdate();
  EXPECT_EQ(up_.GetDeviceFirmwareVersion(upp_LAN), up_Canceled);
  EXPECT_TRUE(bed_.Window().HasMessage("Canceled by user", mk_Info));
  EXPECT_FALSE(up_.GetCancel());  // no worker: the request is used up
  up_.CloseDevice(upp_LAN, false);
  // A Coldfire processor is no VRX2 device: nothing is read. (A device object
  // keeps the processor its first data showed: the window makes a new one.)
  sim.SetProcessor(TLanDeviceSim::TProcessor::Coldfire);
  sim.SetProcessorHook(nullptr);  // its own processor greets
  bed_.RenewLanDevice();
  const TUp_Progress row = up_.GetProgressRow(ProgressRow(upp_LAN, st_ReadVersion));
  ASSERT_EQ(up_.OpenDevice(upp_LAN, false, true), up_NoError) << up_.LastError();
  const std::string frame = qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, "CF 1.00"));
  ASSERT_TRUE(bed_.SendLan(sim.MakeBlock(frame), false));
  ASSERT_TRUE(
      WaitUntil([&] { return up_.NetDevice()->FReported.PeerType.load() == peerColdfire; }));
  EXPECT_EQ(up_.GetDeviceFirmwareVersion(upp_LAN), up_InvalidParameter);
  EXPECT_TRUE(bed_.Window().HasMessage(Ip(3) + " is not an VRX2 device", mk_Warning));
  // The row is not started: it stays as it was.
  EXPECT_TRUE(ProgressEqual(up_.GetProgressRow(ProgressRow(upp_LAN, st_ReadVersion)), row));
}

// A device that goes away (a restart) and ends its data connection meanwhile:
// the lost connection's "DISCONN" finds no device to connect to. Once the
// device is back, an open goes through at once instead of failing behind it.
TEST_F(LanDeviceAccessTest, AnOpenAfterTheDeviceCameBackIsNotHeldUpByTheLostConnectionsDisconnect) {
  TLanDeviceSim& sim = bed_.AddLanDevice(kAwayIp);
  ASSERT_EQ(up_.OpenDevice(upp_LAN, false, true), up_NoError) << up_.LastError();
  ASSERT_TRUE(bed_.LanGreeted());
  sim.SetAway(true);
  sim.CloseData(TLanDeviceSim::TDrop::Close);
  // The loss is taken; its "DISCONN" waits for a device to connect to.
  ASSERT_TRUE(WaitUntil([&] { return up_.NetDevice()->DataConnection() == nullptr; }));
  up_.CloseDevice(upp_LAN, false);  // no ping answers: the close sends nothing
  sim.SetAway(false);
  EXPECT_EQ(up_.OpenDevice(upp_LAN, false, true), up_NoError) << up_.LastError();
  ASSERT_TRUE(bed_.LanGreeted());
  EXPECT_EQ(up_.GetDeviceFirmwareVersion(upp_LAN), up_NoError);
  up_.CloseDevice(upp_LAN, false);
  for (const auto& slot : sim.Slots()) EXPECT_FALSE(slot.Taken) << slot.ServerIP;
}

TEST_F(LanDeviceAccessTest, SelectionAndRows) {
  EXPECT_EQ(up_.GetUsbDevice(-1), nullptr);
  EXPECT_EQ(up_.GetUsbDevice(0), nullptr);
  bed_.AddLanDevice(Ip(4));
  TUp_Progress saved;
  saved.State = ps_Done;
  saved.Position = saved.Max = 7;
  up_.SetProgressRow(kSavedLanConfigRow, saved);
  // Only one processor selected: the same device; the partner read of the
  // LAN configuration is taken over.
  up_.DeviceInfo(upp_USB).PartnerFlash.Valid = true;
  EXPECT_TRUE(up_.CheckSameDevice());
  EXPECT_TRUE(up_.IsConfigAlreadyRead(upp_LAN));
  EXPECT_TRUE(ProgressEqual(up_.GetProgressRow(ProgressRow(upp_LAN, st_ReadConfig)), saved));
  EXPECT_TRUE(ProgressEqual(up_.GetProgressRow(kSavedLanConfigRow), TUp_Progress()));
  EXPECT_FALSE(up_.IsConfigAlreadyRead(upp_USB));
  EXPECT_EQ(TQZ_Uploader::GetPartnerProcessor(upp_USB), upp_LAN);
  // The selected device again changes nothing; another selection clears
  // what was known of the LAN processor.
  up_.DeviceInfo(upp_LAN).Version.Major = 1;
  up_.SetNetDevice(std::unique_ptr<TQZ_NetworkDevice>(up_.NetDevice()));
  ASSERT_NE(up_.NetDevice(), nullptr);
  EXPECT_EQ(up_.DeviceInfo(upp_LAN).Version.Major, 1);
  up_.SetNetDevice(nullptr);
  EXPECT_EQ(up_.GetDevice(upp_LAN), nullptr);
  EXPECT_EQ(up_.DeviceInfo(upp_LAN).Version.Major, -1);
  EXPECT_FALSE(up_.LoginNeeded());
}

}  // namespace
