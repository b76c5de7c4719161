/*
 * Starts and stops the source library around small checks of its slot list. InitSources makes slot
 * 0 with its log ids and the device info list; AddSourceItem appends further slots, and
 * FinalizeSources takes everything down again. The logger has to be running before InitSources and
 * must outlast FinalizeSources, which still writes to the library log. The slots, the version
 * buffer and LibraryLogId are process-wide, so the fixture rebuilds them for each test, while the
 * last test runs outside the fixture because it drives start and shut-down itself.
 */
#include "source_slots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logger.h"
#include "report_device.h"
#include "test_device.h"

namespace {

namespace fs = std::filesystem;

class SourceSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogInitialize();
    InitSources();
  }
  // Reverse order of SetUp. It runs after the test body's locals are gone, so a slot must not
  // still point at one of them here.
  void TearDown() override {
    FinalizeSources();
    LogFinalize();
  }
};

TEST_F(SourceSlotsTest, StartMakesSlotZero) {
  ASSERT_TRUE(SourcesInitialized());
  TSourceItem* slot = GetSourceItem(0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->Name, "TSourceItem[0]");
  EXPECT_EQ(slot->Index, 0);
  EXPECT_EQ(LibraryLogId.load(), slot->LibraryLogId);
  EXPECT_NE(slot->StreamLogId, slot->LibraryLogId);
  EXPECT_NE(slot->StreamDbgLogId, slot->StreamLogId);
  EXPECT_EQ(slot->VersionText, "Device Version not received yet");
  // An index outside the list, on either side, gives nullptr instead of failing, so callers have
  // to check the result.
  EXPECT_EQ(GetSourceItem(1), nullptr);
  EXPECT_EQ(GetSourceItem(-1), nullptr);
  EXPECT_EQ(GetDefaultSource(), 0);
  ASSERT_NE(DeviceInfoList(), nullptr);
  EXPECT_EQ(DeviceInfoList()->Count(), 0);
  // The log files are never opened; the library logger keeps its lines in memory.
  EXPECT_FALSE(LogIsOpen(slot->LibraryLogId));
  EXPECT_TRUE(GetLogger(slot->LibraryLogId)->MemEnabled());
}

TEST_F(SourceSlotsTest, SecondStartDoesNothing) {
  TSourceItem* slot = GetSourceItem(0);
  TQZ_DeviceInfoList* list = DeviceInfoList();
  InitSources();
  // The same addresses and no slot 1 show that a repeated start neither adds a slot nor replaces
  // the list.
  EXPECT_EQ(GetSourceItem(0), slot);
  EXPECT_EQ(GetSourceItem(1), nullptr);
  EXPECT_EQ(DeviceInfoList(), list);
}

TEST_F(SourceSlotsTest, VersionTextAndHeaders) {
  const char* version = GetDllVersion();
  EXPECT_STREQ(version, "21.2.4 26-06-03");
  // The text is 15 characters long, so its terminator sits at index 15.
  EXPECT_EQ(version[std::strlen("21.2.4 26-06-03")], '\0');
  const TSourceItem* slot = GetSourceItem(0);
  const std::string header = "QZ-DLL Version: 21.2.4 26-06-03, ReportLog=False, LowLevelLog=False";
  EXPECT_EQ(LogGetHeader(slot->LibraryLogId), (TStringList{header, ""}));
  EXPECT_EQ(LogGetHeader(slot->StreamLogId), (TStringList{header, "", ""}));
  EXPECT_EQ(slot->GetLogHeaderLine(), "");
}

TEST_F(SourceSlotsTest, VersionBufferTakesAZeroByteAndStaysBounded) {
  SetVersionBuffer("");
  EXPECT_STREQ(GetDllVersion(), "21.2.4 26-06-03");
  // The explicit length 4 keeps the zero byte in the string; built from the bare literal it would
  // end after "abc".
  SetVersionBuffer(std::string("abc\0", 4));
  SetVersionBuffer(std::string(5000, 'x'));  // cut to the buffer
  const char* buffer = GetDllVersion();
  EXPECT_STREQ(buffer, "21.2.4 26-06-03");
  // The version text takes indexes 0 to 14 and its terminator 15. What SetVersionBuffer was given
  // last starts at 16, so it can't alter what GetDllVersion reads as a C string.
  EXPECT_EQ(std::string(buffer + 16, 10), std::string(10, 'x'));
  EXPECT_EQ(buffer[kVersionBufferSize - 1], '\0');
}

TEST_F(SourceSlotsTest, FurtherSlotsGetTheNextIndex) {
  EXPECT_EQ(AddSourceItem(), 1);
  TSourceItem* slot = GetSourceItem(1);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->Name, "TSourceItem[1]");
  EXPECT_FALSE(slot->Opt7019);
  slot->SetOpt7019(true);
  EXPECT_TRUE(slot->Opt7019);
}

TEST_F(SourceSlotsTest, ReportDeviceGivesHeadingAndOption) {
  TSourceItem* slot = GetSourceItem(0);
  TTestDevice esp(QZ_CDC, peerESP);
  TQZ_ReportDevice esp_reports(&esp);
  slot->ReportDevice = &esp_reports;
  // The heading follows the attached device. ESP and PYR are both QZ_CDC here, yet only the first
  // gets a heading, so the source type alone doesn't decide it.
  EXPECT_EQ(slot->GetLogHeaderLine(), "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values");
  // The slot hands the option on through ReportDevice, so it becomes visible in the device's own
  // Identity.
  slot->SetOpt7019(true);
  EXPECT_TRUE(esp.Identity().Opt7019);
  TTestDevice coldfire(QZ_Remote, peerColdfire);
  TQZ_ReportDevice coldfire_reports(&coldfire);
  slot->ReportDevice = &coldfire_reports;
  EXPECT_EQ(slot->GetLogHeaderLine(),
            "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved");
  TTestDevice pyr(QZ_CDC, peerPYR);
  TQZ_ReportDevice pyr_reports(&pyr);
  slot->ReportDevice = &pyr_reports;
  EXPECT_EQ(slot->GetLogHeaderLine(), "");
  // The slot outlives the devices on this stack frame, so the pointer is taken back before they
  // are destroyed.
  slot->ReportDevice = nullptr;
}

TEST_F(SourceSlotsTest, OpensAndClosesTheSlotLogs) {
  const fs::path dir = fs::path(testing::TempDir()) / "source_slots_logs";
  // Leftovers of an earlier run would let the exists check below pass without a new file.
  fs::remove_all(dir);
  fs::create_directories(dir);
  TSourceItem* slot = GetSourceItem(0);
  slot->LogDirectory = dir.string() + "/";
  // Starts non-empty, so the check below proves that a successful open clears it.
  std::string error = "x";
  slot->SetLibraryLog(error, true, "T1", false);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(LogIsOpen(slot->LibraryLogId));
  EXPECT_TRUE(fs::exists(dir / "QZ_DLL_LOG_T1.txt"));
  slot->SetStreamLogs(error, true, "T1", true);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(slot->StreamLogErrorOnly);
  EXPECT_TRUE(LogIsOpen(slot->StreamLogId));
  EXPECT_TRUE(LogIsOpen(slot->StreamDbgLogId));
  Log(slot->LibraryLogId, "a line");
  // The logs are closed before the file is read back, so the line logged above has reached it.
  slot->SetLibraryLog(error, false, "", false);
  slot->SetStreamLogs(error, false, "", false);
  EXPECT_FALSE(LogIsOpen(slot->LibraryLogId));
  EXPECT_FALSE(LogIsOpen(slot->StreamLogId));
  std::ifstream in(dir / "QZ_DLL_LOG_T1.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("QZ-DLL Version: 21.2.4 26-06-03, ReportLog=False"), std::string::npos);
  EXPECT_NE(text.str().find("a line"), std::string::npos);

  // Two directory levels that don't exist: the failed open is reported through the error text.
  slot->LogDirectory = (dir / "missing" / "deeper").string() + "/";
  slot->SetLibraryLog(error, true, "T2", false);
  EXPECT_NE(error, "");
  fs::remove_all(dir);
}

TEST(SourceSlotsLifecycleTest, ShutDownFreesEverythingAndLogsTheCount) {
  LogInitialize();
  InitSources();
  // Copied while the sources are up; the logger is looked up by this id after the shut-down.
  const int id = LibraryLogId;
  FinalizeSources();
  EXPECT_FALSE(SourcesInitialized());
  EXPECT_EQ(GetSourceItem(0), nullptr);
  EXPECT_EQ(DeviceInfoList(), nullptr);
  // This works only before LogFinalize. The last line kept in memory comes from the shut-down
  // itself, and its count of 1 matches the single slot made by InitSources.
  const TStringList lines = GetLogger(id)->MemLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("TMultiList.Destroy, count=1"), std::string::npos) << lines.back();
  FinalizeSources();  // a second shut-down finds nothing to free
  InitSources();      // and the library can start again
  EXPECT_NE(GetSourceItem(0), nullptr);
  FinalizeSources();
  LogFinalize();
}

}  // namespace
