/*
 * Checks how version texts are split into the fields of a report device and when those values are
 * handed on to the device below it. Coldfire reports, lines of a text file and ESP reports each
 * have their own parser. Parsing fills the F fields of rd step by step, while the device is
 * updated at a later point, so a text that breaks off can leave values in rd that the device never
 * receives. Table cases therefore build a new Fixture each time.
 */
#include <gtest/gtest.h>

#include "device_info.h"
#include "report_device.h"
#include "source_slots.h"
#include "test_device.h"
#include "text_frame_builder.h"

namespace {

using qz_test::TextReport;

std::string V(const std::string& text) {
  return TextReport(0x7001, text);
}

struct Fixture {
  explicit Fixture(TPeerType peer) : device(QZ_CDC, peer), rd(&device) {}
  TTestDevice device;
  TQZ_ReportDevice rd;
};

TEST(ExtractFirmware, ColdfireTextGivesEveryField) {
  Fixture f(peerColdfire);
  EXPECT_TRUE(f.rd.ExtractFirmware(
      V("VERSION VRX: 73 U CF 240115 / 240101.01 / 0012AB34 / 10.1.2.3 / User2\r\n\0")));
  EXPECT_EQ(f.rd.FVersion, 73);
  // 0x0001 for the VRX model plus 0x0002 for the letter U; VRX without a letter gives 0x0001 in
  // the model table below.
  EXPECT_EQ(f.rd.FFeature, 0x0003);
  EXPECT_EQ(f.rd.FDate, "240115");
  EXPECT_EQ(f.rd.FFPGAVersion, "240101.01");
  EXPECT_EQ(f.rd.FSerialNumber, 0x0012AB34);
  EXPECT_EQ(f.rd.FIP, "10.1.2.3");
  EXPECT_EQ(f.rd.FUserID, 2);
  // The leading "VERSION " and the line end are cut off; the rest is kept as received.
  EXPECT_EQ(f.rd.FVersionString, "VRX: 73 U CF 240115 / 240101.01 / 0012AB34 / 10.1.2.3 / User2");
  // Handed on to the device.
  EXPECT_EQ(f.device.FReported.FirmwareVersionNumber, 73);
  EXPECT_EQ(f.device.FReported.HardFeature, 0x0003);
  EXPECT_EQ(f.device.FSession.CFUserID, 2);
  EXPECT_EQ(f.device.FReported.SerialNumberValue, 0x0012AB34);
  EXPECT_EQ(f.device.FReported.FPGAVersion.Get(), "240101.01");
}

TEST(ExtractFirmware, SerialAndIPDependOnTheVersion) {
  // The texts differ only in the version number: 39 yields neither field, 45 the serial number, 50
  // the IP as well. A field not taken stays at -1 or empty.
  struct Case {
    int version;
    int32_t serial;
    std::string ip;
  } cases[] = {{39, -1, ""}, {45, 0x0012AB34, ""}, {50, 0x0012AB34, "10.1.2.3"}};
  for (const auto& c : cases) {
    Fixture f(peerColdfire);
    EXPECT_TRUE(f.rd.ExtractFirmware(V("VERSION VRX: " + std::to_string(c.version) +
                                       " CF 240115 / F / 0012AB34 / 10.1.2.3 / User2")));
    EXPECT_EQ(f.rd.FSerialNumber, c.serial) << c.version;
    EXPECT_EQ(f.rd.FIP, c.ip) << c.version;
  }
}

TEST(ExtractFirmware, ModelPrefixesAndFlagLetters) {
  // An unknown model such as XYZ gets 0x8000 but is still accepted, and its version is read.
  struct Case {
    std::string text;
    uint16_t feature;
    int version;
  } cases[] = {
      {"VERSION VRX: 12 CF 1", 0x0001, 12},    {"VERSION HQ36: 80 S CF 1", 0x000C, 80},
      {"VERSION LDW: 5 CF 1", 0x0002, 5},      {"VERSION MBT: 7 CF 1", 0x2001, 7},
      {"VERSION RawVRX: 9 F CF 1", 0x4001, 9}, {"VERSION XYZ: 33 CF 1", 0x8000, 33},
      {"VERSION VRX: 12 US", 0x0001, 12},  // no "CF ": no flag letters
  };
  for (const auto& c : cases) {
    Fixture f(peerColdfire);
    EXPECT_TRUE(f.rd.ExtractFirmware(V(c.text))) << c.text;
    EXPECT_EQ(f.rd.FFeature, c.feature) << c.text;
    EXPECT_EQ(f.rd.FVersion, c.version) << c.text;
  }
}

TEST(ExtractFirmware, NotAVersionReport) {
  Fixture f(peerColdfire);
  // A wrong report id leaves FVersion at -1. With the right id but no version in the text, feature
  // and string are set although the call returns false.
  EXPECT_FALSE(f.rd.ExtractFirmware(TextReport(0x7002, "VERSION VRX: 1")));
  EXPECT_EQ(f.rd.FVersion, -1);
  EXPECT_FALSE(f.rd.ExtractFirmware(V("no version here")));
  EXPECT_EQ(f.rd.FFeature, 0x8000);
  EXPECT_EQ(f.rd.FVersionString, "no version here");
  EXPECT_EQ(f.device.FReported.FirmwareVersionNumber, 0);  // no setter ran
}

TEST(ExtractFirmware, UserFollowedByBlankKeepsTheVersion) {
  Fixture f(peerColdfire);
  EXPECT_TRUE(f.rd.ExtractFirmware(V("VERSION VRX: 60 CF 1 / F / User ")));
  // 255 stands for no user: no digit follows the word User.
  EXPECT_EQ(f.rd.FUserID, 255);
  EXPECT_EQ(f.rd.FVersion, 60);
}

TEST(ExtractFirmware, TextFileForm) {
  Fixture f(peerColdfire);
  EXPECT_TRUE(
      f.rd.ExtractFirmwareVersionDateTextReport("7001VERSION HQ36: 80 S CF 240115 / F / 1A"));
  EXPECT_EQ(f.rd.FVersion, 80);
  EXPECT_EQ(f.rd.FFeature, 0x000C);
  EXPECT_EQ(f.rd.FDate, "240115");
  EXPECT_EQ(f.rd.FFPGAVersion, "");  // not taken from this form
  EXPECT_EQ(f.device.FReported.FirmwareVersionNumber, 80);
  EXPECT_FALSE(f.rd.ExtractFirmwareVersionDateTextReport("7001VERSION nothing"));
  EXPECT_FALSE(f.rd.ExtractFirmwareVersionDateTextReport("7002VERSION VRX: 1"));
}

TEST(ESPExtractFirmware, FullText) {
  // The lookup by serial number below reads the shared device list, so the sources must be set up
  // first. The inner block destroys the fixture before FinalizeSources.
  InitSources();
  {
    Fixture f(peerESP);
    EXPECT_TRUE(f.rd.ESPExtractFirmware(
        V("HRB3 / 1A2B 1 / FW: W6-1.14 240115 / HW: 240101.01 / IP: 302010A\r\n")));
    EXPECT_EQ(f.rd.FMajor, 1);
    EXPECT_EQ(f.rd.FMinor, 14);
    // Major times 100 plus minor: 1 * 100 + 14.
    EXPECT_EQ(f.rd.FVersion, 114);
    EXPECT_EQ(f.rd.FVersionNumberText, "1.14");
    EXPECT_EQ(f.rd.FDate, "240115");
    EXPECT_EQ(f.rd.FFPGAVersion, "240101.01");
    EXPECT_EQ(f.rd.FSerialNumber, 0x1A2B);
    EXPECT_EQ(f.rd.FUserID, 1);
    // The IP comes as one hex number with its first part in the lowest byte: 0x0302010A holds 0A,
    // 01, 02, 03 from the bottom up, thus 10.1.2.3.
    EXPECT_EQ(f.rd.FIP, "10.1.2.3");
    EXPECT_EQ(f.rd.FHardFeatureString, "HRB3");
    EXPECT_EQ(f.rd.FFwString, "W6-1.14 240115");
    EXPECT_TRUE(f.rd.FVRXMeasIntervalEnd);
    EXPECT_TRUE(f.device.FReported.IsHRB);
    EXPECT_EQ(f.device.FReported.FlagVersion, 1);  // firmware above 113 sends flags
    EXPECT_EQ(f.device.FReported.ESPFirmwareMajor, 1);
    EXPECT_EQ(f.device.FReported.ESPFirmwareMinor, 14);
    EXPECT_EQ(f.device.FSession.CFUserID, 1);
    EXPECT_EQ(f.rd.ESPVersionText(),
              "VERSION HRB3 / # 00001A2B User 1 / W6-1.14 240115 / HW: 240101.01 / IP: 10.1.2.3");
    TQZ_DeviceInfo info;
    ASSERT_TRUE(DeviceInfoList()->CopyBySerial(0x1A2B, info));
    EXPECT_EQ(info.IP, "10.1.2.3");
  }
  FinalizeSources();
}

TEST(ESPExtractFirmware, PartialTexts) {
  // The version column shows how far parsing came. An accepted major part is stored as 100 before
  // the minor is tried, so 1.x returns false yet leaves 100; -1 means that no major was accepted.
  struct Case {
    std::string text;
    bool result;
    int32_t version;
  } cases[] = {
      {"VRX / 1A2B 1", false, -1},                  // two fields: no setter
      {"VRX / 1A2B 1 / FW: W6-1.x D", false, 100},  // minor does not convert
      {"VRX / 1A2B 1 / FW: W6-x.10 D", false, -1},  // major does not convert
      {"VRX / 1A2B 1 / FX: W6-1.10 D", false, -1},
      {"VRX / zz 1 / FW: W6-1.10 D", true, 110},  // a bad serial number is only logged
      {"VRX / 1A2B 1 / FW: W6-1.10 D / HX / IP: nothex", true, 110},
      {"   ", false, -1},
      // Parts beyond any firmware number would overflow the version.
      {"VRX / 1A2B 1 / FW: W6-1849236624.1 D", false, -1},
      {"VRX / 1A2B 1 / FW: W6-1.1849236624 D", false, 100},
      {"VRX / 1A2B 1 / FW: W6--3.10 D", false, -1},
  };
  for (const auto& c : cases) {
    Fixture f(peerESP);
    EXPECT_EQ(f.rd.ESPExtractFirmware(V(c.text)), c.result) << c.text;
    EXPECT_EQ(f.rd.FVersion, c.version) << c.text;
    // The device gets the number only when the call succeeds; otherwise it stays at 0, even where
    // FVersion holds 100.
    EXPECT_EQ(f.device.FReported.FirmwareVersionNumber, c.result ? c.version : 0) << c.text;
  }
  Fixture f(peerESP);
  // Two fields are enough to fill the serial number and user in rd, but the user is not passed on:
  // CFUserID stays at 255.
  f.rd.ESPExtractFirmware(V("VRX / 1A2B 3"));
  EXPECT_EQ(f.rd.FSerialNumber, 0x1A2B);
  EXPECT_EQ(f.rd.FUserID, 3);
  EXPECT_EQ(f.device.FSession.CFUserID, 255);
  // HX lacks the HW: label and nothex is no hex number, so FPGA version and IP stay empty without
  // spoiling the version.
  f.rd.ESPExtractFirmware(V("VRX / 1A2B 1 / FW: W6-1.10 D / HX / IP: nothex"));
  EXPECT_FALSE(f.rd.FVRXMeasIntervalEnd);  // 1.10 marks the start of its interval
  EXPECT_EQ(f.rd.FFPGAVersion, "");
  EXPECT_EQ(f.rd.FIP, "");
}

}  // namespace
