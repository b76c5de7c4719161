/*
 * Checks how a report device reads recorded files in place of live hardware. A FileSource puts the
 * given bytes in a temporary file, opens it as a test device and sets a report device on top; the
 * tests then pull reports through the FGetReport pointer. Binary files start at a probing reader,
 * which finds out whether they hold ESP reports, USB frames or serial frames and repoints
 * FGetReport to match. Text files go line by line, with device time and version picked out on the
 * way. Commands queued for a file are dropped and logged.
 */
#include <gtest/gtest.h>

#include <vector>

#include "esp_report_builder.h"
#include "hex_bytes.h"
#include "log_capture.h"
#include "report_device.h"
#include "test_file_device.h"
#include "text_frame_builder.h"

namespace {

using qz_test::EncodeTextFrame;
using qz_test::EspReportBuilder;
using qz_test::TextReport;

struct FileSource {
  FileSource(TSourceType kind, const std::string& bytes, int log_id = -1)
      : file(bytes), device(kind, file.Path(), log_id), rd(&device) {}
  QZ_Result Read(std::string& report) { return rd.FGetReport(report); }
  // Reports until a call gives none.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    // The limit keeps a reader that never returns an empty report from hanging the test. Result
    // codes are dropped, so text from a failing call is collected too.
    for (int i = 0; i < 100; ++i) {
      std::string r;
      Read(r);
      if (r.empty()) break;
      out.push_back(r);
    }
    return out;
  }
  // Declaration order matters: device takes the path of file and rd a pointer to device, so they
  // are built in this order and destroyed in reverse.
  TTempFile file;
  TTestFileDevice device;
  TQZ_ReportDevice rd;
};

std::string EspFile() {
  return EspReportBuilder(0x74).Pair(0x11223344, 1).Pair(0x55667788, 2).Build() +
         EspReportBuilder(0x77).DoubleValue(1.5).Build() +
         EspReportBuilder(0x74).Pair(0xCAFE, 3).Build();
}

TEST(BinaryFile, EspReportsAreReadFromTheFirstByteAfterTheProbe) {
  FileSource f(QZ_BinFile, EspFile());
  ASSERT_TRUE(f.rd.FGetReport == &TQZ_ReportDevice::FileGetBinReport);
  const std::vector<std::string> got = f.Drain();
  EXPECT_TRUE(f.rd.FGetReport == &TQZ_ReportDevice::ESPGetReport);
  EXPECT_TRUE(f.rd.FGetReportStruct == &TQZ_ReportDevice::ESPGetReportStruct);
  EXPECT_EQ(f.device.FReported.PeerType, peerESP);
  // The probe consumes bytes before it can tell the format. One rewind gives them back, so the
  // first report is still in the list.
  EXPECT_EQ(f.device.rewind_calls, 1);

  // The same file read by the ESP reader from the start.
  TTempFile same(EspFile());
  TTestFileDevice direct(QZ_BinFile, same.Path());
  direct.FReported.PeerType = peerESP;
  TQZ_ReportDevice rd(&direct);
  std::vector<std::string> expected;
  // The comma drops the result code and tests r, which all rounds share: the loop ends only
  // because the reader empties r when nothing is left.
  for (std::string r; rd.FGetReport(r), !r.empty();) expected.push_back(r);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(got, expected);
}

TEST(BinaryFile, UsbFramesWithABrokenFirstFrameGetASecondTry) {
  // checksum_delta spoils the first frame's checksum, so that frame is lost, but the probe must
  // still settle on USB and return the other two.
  const std::string bytes = EncodeTextFrame(TextReport(0x7100, "one"), {.checksum_delta = 1}) +
                            EncodeTextFrame(TextReport(0x7100, "two")) +
                            EncodeTextFrame(TextReport(0x7100, "three"));
  TLogCapture log;
  FileSource f(QZ_BinFile, bytes, log.Id());
  const std::vector<std::string> got = f.Drain();
  EXPECT_TRUE(f.rd.FGetReport == &TQZ_ReportDevice::USBGetReport);
  EXPECT_EQ(f.device.FReported.PeerType, peerColdfire);
  EXPECT_EQ(got,
            (std::vector<std::string>{TextReport(0x7100, "two"), TextReport(0x7100, "three")}));
  const std::string text = log.Text();
  EXPECT_NE(text.find(".FileGetBinReport - ESP, ReadTransmitReport failed QZ_Err_BadFormat"),
            std::string::npos);
  EXPECT_NE(text.find(".FileGetBinReport: Umschalten auf USB-Binärdaten"), std::string::npos);
}

TEST(BinaryFile, SerialFramesFallToTheSerialReader) {
  // Serial frames: the text frame's body and end byte without the escape count.
  std::string bytes;
  std::vector<std::string> reports;
  for (int i = 0; i < 3; ++i) {
    reports.push_back(TextReport(0x7100, std::string(1, static_cast<char>('a' + i))));
    bytes += EncodeTextFrame(reports.back()).substr(1);
  }
  TLogCapture log;
  FileSource f(QZ_BinFile, bytes, log.Id());
  EXPECT_EQ(f.Drain(), reports);
  EXPECT_TRUE(f.rd.FGetReport == &TQZ_ReportDevice::SerialGetReport);
  // Two rewinds, against one for the ESP file; no report is missing, so the bytes read while
  // probing were given back.
  EXPECT_EQ(f.device.rewind_calls, 2);
  const std::string text = log.Text();
  EXPECT_NE(text.find(".FileGetBinReport - no CF-USB"), std::string::npos);
  EXPECT_NE(text.find(".FileGetBinReport: Umschalten auf serielle Binärdaten"), std::string::npos);
}

TEST(BinaryFile, TimestampsMarkTheFileDevice) {
  TLogCapture log;
  // 0x1F4 is 500 and 0x1F5 is 501, in steps of 100 ms: the last one gives FDeviceMs 501 * 100 =
  // 50100.
  const std::string bytes = EncodeTextFrame(TextReport(0x7016, FromHex("000001F4"))) +
                            EncodeTextFrame(TextReport(0x7016, FromHex("000001F5")));
  FileSource f(QZ_BinFile, bytes, log.Id());
  EXPECT_FALSE(f.device.TimestampReceived);
  f.Drain();
  EXPECT_TRUE(f.device.TimestampReceived);
  EXPECT_EQ(f.rd.FDeviceMs, 50100);
  const std::string text = log.Text();
  const size_t first = text.find("FileDevice.SetTimestampReceived");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("FileDevice.SetTimestampReceived", first + 1), std::string::npos);
}

TEST(TextFile, LinesKeepTheDeviceTimeAndVersion) {
  TLogCapture log;
  FileSource f(QZ_TxtFile,
               "7016 500\n0305 1.0 2.0\n0305 1.5 2.5\r\n"
               "7001VERSION HQ36: 80 S CF 240115 / F / 1A\n7015 7\n",
               log.Id());
  std::string report;
  EXPECT_EQ(f.Read(report), QZ_No_Err);
  EXPECT_EQ(report, "7016 500");
  // 7016 counts in steps of 100 ms, so 500 gives 50000 ms. The 7015 line further down counts
  // seconds: 7 becomes a counter of 70 and 7000 ms.
  EXPECT_EQ(f.rd.FDeviceMs, 50000);
  EXPECT_EQ(f.rd.F100msCounter, 500u);
  f.Read(report);
  // The first 0305 line after the timestamp keeps its time; the second lies 10 ms later, at 50010.
  EXPECT_EQ(f.rd.FDeviceMs, 50000);
  f.Read(report);
  EXPECT_EQ(report, "0305 1.5 2.5");
  EXPECT_EQ(f.rd.FDeviceMs, 50010);
  EXPECT_EQ(f.Read(report), QZ_No_Err);
  EXPECT_EQ(report, "7001VERSION HQ36: 80 S CF 240115 / F / 1A");
  EXPECT_EQ(f.rd.FVersion, 80);
  f.Read(report);
  EXPECT_EQ(f.rd.F100msCounter, 70u);
  EXPECT_EQ(f.rd.FDeviceMs, 7000);
  // The end of the file is the device's pending error, once.
  EXPECT_EQ(f.Read(report), QZ_Err_EndOfFile);
  EXPECT_EQ(report, "End of file");
  EXPECT_EQ(f.Read(report), QZ_No_Err);
  EXPECT_TRUE(report.empty());
  const std::string text = log.Text();
  EXPECT_NE(text.find(".FileGetTextReport FirmwareVersion=80"), std::string::npos);
  EXPECT_NE(
      text.find(
          "ERROR: TQZ_ReportDevice[0].FileGetTextReport.DeviceError(QZ_Err_EndOfFile)=End of file"),
      std::string::npos);
}

TEST(TextFile, TimestampThatIsNoNumberLeavesTheDeviceTime) {
  TLogCapture log;
  FileSource f(QZ_TxtFile, "7016 500\n7016 5x0\n7015 -3\n", log.Id());
  std::string report;
  // A bad timestamp is still an ordinary report with QZ_No_Err. Neither 5x0 nor the negative -3
  // moves the time away from 50000.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Read(report), QZ_No_Err);
  EXPECT_EQ(f.rd.FDeviceMs, 50000);
  EXPECT_NE(log.Text().find("invalid timestamp: 7016 5x0"), std::string::npos);
}

TEST(FileCommands, AreDroppedOneAtATime) {
  TLogCapture log;
  FileSource f(QZ_TxtFile, "7100 x\n", log.Id());
  f.rd.FCmdList = {FromHex("85 12 C7 A3"), FromHex("85 50")};
  f.rd.FCmdDone = false;
  std::string answer;
  EXPECT_EQ(f.rd.FProcessCommand(answer), QZ_No_Err);
  EXPECT_TRUE(f.rd.FCmdDone);
  EXPECT_EQ(f.rd.FCmdList.size(), 1u);
  TQZ_ReportStruct rec;
  // Filled beforehand, so that rdNone below proves the call cleared the record.
  rec.SetMessage(1, 1, "x");
  EXPECT_EQ(f.rd.FProcessCommandStruct(rec), QZ_No_Err);
  EXPECT_EQ(rec.Kind, rdNone);
  EXPECT_TRUE(f.rd.FCmdList.empty());
  const std::string text = log.Text();
  // A dropped command is logged by its first two bytes, with dots when more follow, so C7A3 must
  // not appear; the two-byte 8550 is shown whole.
  EXPECT_NE(text.find(".FileProcessCommand: ignore 8512..."), std::string::npos);
  EXPECT_EQ(text.find("C7A3"), std::string::npos);
  EXPECT_NE(text.find(".FileProcessCommandStruct: ignore 8550"), std::string::npos);
}

}  // namespace
