// The uploader's hold on the USB processor, end to end against the simulated
// device under umockdev: enumeration, open and close in both modes, the
// version read, and the rules that tell whether the selected USB and LAN
// devices are one device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "uploader_bed_test.h"

namespace {

using qz_test::TEspVersion;

// The LAN partner of these tests: 127.0.0.135 (the LAN tests use .130 to .134).
std::string Ip(int n) {
  return "127.0.0." + std::to_string(130 + n);
}

// The USB processor under umockdev: the uploader's own enumeration finds
// the device; the version comes with the login answer.
class UsbDeviceAccessTest : public UploaderBedTest {};

TEST_F(UsbDeviceAccessTest, OpensInBothModesAndReadsTheVersion) {
  TEspVersion version;
  version.Hardware = "HRB3";
  version.Firmware = "W6-1.09";
  version.IP = "10.0.0.12";
  bed_.AddUsbDevice("1A2B_Lab Bench", version);
  ASSERT_NE(up_.UsbDevice(), nullptr);
  EXPECT_EQ(up_.GetUsbDevice(1), nullptr);
  for (bool tools : {true, false}) {
    SCOPED_TRACE(tools ? "tools mode" : "normal mode");
    ASSERT_EQ(up_.OpenDevice(upp_USB, tools, true), up_NoError) << up_.LastError();
    EXPECT_EQ(up_.UsbName(), "VID_303A&PID_4001#1A2B_Lab_Bench");
    EXPECT_EQ(up_.UsbDevicePath(), bed_.UsbSim().SysName());
    EXPECT_EQ(up_.GetWaitState(), waitNotSet);
    EXPECT_EQ(up_.GetDeviceFirmwareVersion(upp_USB), up_NoError);
    const TUp_VersionInfo v = up_.GetVersionInfo(upp_USB);
    EXPECT_EQ(up_.GetFirmwareVersionNumber(upp_USB), 109);
    EXPECT_EQ(v.IP, "10.0.0.12");
    EXPECT_TRUE(up_.IsHRB());
    EXPECT_TRUE(bed_.Window().HasMessage("Firmware version: " + v.VersionText, mk_UsbStatus));
    up_.CloseDevice(upp_USB, false);
    EXPECT_EQ(up_.GetReportDevice(upp_USB, false), nullptr);
  }
  // Selecting the selected device again changes nothing, its rows included.
  const TUp_ProgressArray rows = up_.GetProgress();
  up_.SetUsbDevice(up_.UsbDevice());
  EXPECT_EQ(up_.GetVersionInfo(upp_USB).Minor, 9);
  EXPECT_TRUE(ProgressEqual(up_.GetProgressRow(0), rows[0]));
}

// Which rule decides, first that applies: partner names, serial numbers,
// the configurations read, else "unknown" (the same device).
TEST_F(UsbDeviceAccessTest, SameDeviceRules) {
  bed_.AddUsbDevice("1A2B_Lab", TEspVersion{});
  bed_.AddLanDevice(Ip(5));
  TQZ_FlashVariables a;
  a.Valid = true;
  a.SerialNumber = 0x1A2B;
  TQZ_FlashVariables b = a;
  const std::string usb_name = up_.UsbDevice()->GetDisplayName();
  b.NickName = "other";
  struct Case {
    const char* name;
    std::string usb_partner;
    std::string lan_partner;
    int32_t lan_serial;
    bool flash_valid;
    bool flash_equal;
    bool same;
  };
  const std::vector<Case> cases = {
      {"USB partner is the LAN IP", Ip(5), "other", 0x9999, false, false, true},
      {"USB partner is another IP", "127.0.0.99", usb_name, 0x1A2B, true, true, false},
      {"LAN partner is the USB name", "", usb_name, 0x9999, false, false, true},
      {"LAN partner is another name", "", usb_name + "2", 0x1A2B, true, true, false},
      {"serial numbers equal", "", "", 0x1A2B, true, false, true},
      {"serial numbers differ", "", "", 0x1A2C, true, true, false},
      {"LAN serial unknown, configurations equal", "", "", -1, true, true, true},
      {"LAN serial 0, configurations differ", "", "", 0, true, false, false},
      {"nothing known", "", "", -1, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.DeviceInfo(upp_USB).PartnerName = c.usb_partner;
    up_.DeviceInfo(upp_LAN).PartnerName = c.lan_partner;
    up_.NetDevice()->FReported.SerialNumberValue = c.lan_serial;
    up_.NetDevice()->FReported.SerialNumberKnown = true;
    up_.DeviceInfo(upp_USB).Flash = c.flash_valid ? a : TQZ_FlashVariables();
    up_.DeviceInfo(upp_LAN).Flash = c.flash_valid ? (c.flash_equal ? a : b) : TQZ_FlashVariables();
    EXPECT_EQ(up_.CheckSameDevice(), c.same);
  }
}

}  // namespace
