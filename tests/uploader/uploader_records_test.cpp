/*
 * Pins the plain helpers behind the uploader's records by calling them directly, with no device,
 * worker thread or clock involved. Result codes, processors and states are turned into text,
 * progress records are taken through start, advance, fail, finish and clear, and version and
 * device records are filled and then cleared. Each test builds its own records, so the tests can
 * run in any order. Within a test the order counts, because later checks build on what earlier
 * calls left in the same record.
 */
#include <gtest/gtest.h>

#include "uploader_records.h"

TEST(UploaderRecords, ResultTexts) {
  // The last two rows lie just outside the known codes on either side, 4 and -23, and show the
  // fallback text that carries the number itself.
  const std::pair<TUp_Result, const char*> table[] = {
      {-22, "Operating system not supported"},
      {-21, "FPGA read action error"},
      {-20, "Hardware fault"},
      {-19, "Reference clock error"},
      {-18, "Re-Power needed"},
      {-17, "Too many user"},
      {-16, "No reset, please reset Q+Z device manually"},
      {-15, "Not a firmware file"},
      {-14, "Not a bootloader file"},
      {-13, "Access via network not supported, Firmwareversion >=19 needed"},
      {-12, "Command denied"},
      {-11, "No connection"},
      {-10, "Timeout"},
      {-9, "Q+Z device missing"},
      {-8, "Invalid parameter"},
      {-7, "Download failed"},
      {-6, "Programming failed"},
      {-5, "Read error"},
      {-4, "Format error in S-Record"},
      {-3, "Write error"},
      {-2, "Open error"},
      {-1, "File not found"},
      {0, "No error"},
      {1, "Canceled by user"},
      {2, "Flash unchanged"},
      {3, "Thread running"},
      {4, "Unknown: 4"},
      {-23, "Unknown: -23"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(UpResultToStr(code), text) << code;
}

TEST(UploaderRecords, ProcessorAndStateTexts) {
  EXPECT_EQ(ProcessorTypeToStr(upp_USB), "USB");
  EXPECT_EQ(ProcessorTypeToStr(upp_LAN), "LAN");
  // The position in this array is the numeric value of the state, so a state inserted in the
  // middle shifts every text after it.
  const char* states[] = {"None", "Running", "Done", "Failed", "Detached", "Attached"};
  for (int s = 0; s < 6; ++s)
    EXPECT_EQ(ProgressStateToStr(static_cast<TUp_ProgressState>(s)), states[s]);
}

TEST(UploaderRecords, ProgressRowsOfSteps) {
  EXPECT_EQ(ProgressRow(upp_USB, st_ReadVersion), 0);
  EXPECT_EQ(ProgressRow(upp_USB, st_Reset), 6);
  // The LAN rows follow the USB rows: USB ends at row 6, so the LAN step with offset 0 lands on 7
  // and its reset on 7 + 6 = 13.
  EXPECT_EQ(ProgressRow(upp_LAN, st_ReadVersion), 7);
  EXPECT_EQ(ProgressRow(upp_LAN, st_ReadConfig), 8);
  EXPECT_EQ(ProgressRow(upp_LAN, st_Reset), 13);
  EXPECT_EQ(kProgressRecords, 16);
  EXPECT_EQ(sizeof(TUp_Progress), 12u);
}

TEST(UploaderRecords, ProgressArithmetic) {
  TUp_Progress p;
  StartProgress(p, 200);
  EXPECT_EQ(p.State, ps_Running);
  AdvanceProgress(p, 50);
  EXPECT_EQ(GetProgressPercent(p), 25);
  AdvanceProgress(p, 1000);
  EXPECT_EQ(p.Position, 200);  // clamped to Max
  FailProgress(p);
  EXPECT_EQ(p.State, ps_Failed);
  EXPECT_EQ(p.Position, 200);
  StartProgress(p, 1000);
  AdvanceProgress(p, 333);
  FailProgress(p);
  EXPECT_EQ(p.Position, 333);  // a failed row still shows how far it got
  FinishProgress(p);
  EXPECT_EQ(p.State, ps_Done);
  EXPECT_EQ(p.Position, 1000);
  ClearProgress(p);
  EXPECT_TRUE(ProgressEqual(p, TUp_Progress()));
  EXPECT_EQ(GetProgressPercent(p), 0);  // Max 0

  // The percentage is formed in 64 bits.
  TUp_Progress big{ps_Running, 2000000000, 2100000000};
  // 2000000000 * 100 does not fit in 32 bits; the quotient of about 95.2 is cut to 95.
  EXPECT_EQ(GetProgressPercent(big), 95);
  // The plain sum, 4000000000, is beyond a signed 32-bit position, so the clamp to Max must hold
  // even here.
  AdvanceProgress(big, 2000000000);
  EXPECT_EQ(big.Position, 2100000000);
}

TEST(UploaderRecords, ProgressArraysIgnoreTheSavedRecords) {
  TUp_ProgressRows a{}, b{};
  EXPECT_TRUE(ProgressArraysEqual(a, b));
  // Row 13 is the LAN reset, the last row in use, so the comparison has to reach the end.
  b[13].Position = 1;
  EXPECT_FALSE(ProgressArraysEqual(a, b));
  TUp_ProgressArray x{}, y{};
  y[kSavedLanConfigRow].Max = 7;
  TUp_ProgressRows rx{}, ry{};
  // Only the first kProgressRows records are copied, which drops the changed saved record before
  // the comparison.
  std::copy_n(x.begin(), kProgressRows, rx.begin());
  std::copy_n(y.begin(), kProgressRows, ry.begin());
  EXPECT_TRUE(ProgressArraysEqual(rx, ry));
}

TEST(UploaderRecords, VersionNumbers) {
  TUp_VersionInfo v;
  EXPECT_EQ(GetVersionNumber(v), -1);
  v.Major = 1;
  // 1 * 100 + (-1) = 99.
  EXPECT_EQ(GetVersionNumber(v), 99);  // only the pair -1/-1 is unset
  v.Minor = 14;
  EXPECT_EQ(GetVersionNumber(v), 114);
  v.FwString = "ESP32-xW5y";
  // The match is case-sensitive and may sit anywhere in the text.
  EXPECT_TRUE(VersionIsW5(v));
  v.FwString = "w5";
  EXPECT_FALSE(VersionIsW5(v));
  v.HardFeatureString = "VRX2 HRB";
  EXPECT_TRUE(VersionIsHRB(v));
  ClearVersionInfo(v);
  EXPECT_EQ(v.Major, -1);
  EXPECT_EQ(v.SerialNumber, -1);
  EXPECT_EQ(v.HardFeature, 0);
  EXPECT_TRUE(v.FwString.empty());
}

TEST(UploaderRecords, DeviceInfoClearing) {
  TUp_DeviceInfo d;
  d.UserCount = 0;
  d.PartnerUserCount = 2;
  d.UsersText = "a";
  d.PartnerDateString = "20240101";
  d.PartnerVersionString = "0132";
  d.PartnerName = "p";
  d.InvalidPartnerIP = "1.2.3.4";
  d.Flash.Valid = true;
  d.PartnerFlash.SerialNumber = 5;
  d.Version.VersionText = "V";
  d.Version.SerialNumber = 77;
  EXPECT_EQ(GetDeviceSerialNumber(d), 77);
  // Major and Minor are still -1 here, so a missing version is not judged by its number.
  EXPECT_FALSE(DeviceVersionMissing(d));
  ClearDeviceUsers(d);
  EXPECT_EQ(d.UserCount, -1);  // unknown, not 0
  EXPECT_EQ(d.PartnerUserCount, -1);
  EXPECT_TRUE(d.PartnerDateString.empty());
  EXPECT_TRUE(d.PartnerVersionString.empty());
  // Clearing the users keeps the partner's name; only clearing the whole record drops it.
  EXPECT_EQ(d.PartnerName, "p");
  ClearDeviceInfo(d);
  EXPECT_TRUE(d.PartnerName.empty());
  EXPECT_TRUE(d.InvalidPartnerIP.empty());
  EXPECT_FALSE(d.Flash.Valid);
  EXPECT_EQ(d.PartnerFlash.SerialNumber, -1);
  EXPECT_TRUE(DeviceVersionMissing(d));
  EXPECT_EQ(GetDeviceVersionNumber(d), -1);
}

TEST(UploaderRecords, BoundsTexts) {
  EXPECT_EQ(ControlBoundsToStr(10, 20, 300, 400), "10,20,300,400");
  // The last two numbers are width and height: 0 - (-1920) = 1920.
  EXPECT_EQ(RectToStr(TUp_Rect{-1920, 0, 0, 1080}), "-1920,0,1920,1080");
}
