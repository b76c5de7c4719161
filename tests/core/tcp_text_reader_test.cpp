/*
 * Feeds raw bytes to a test device and checks what the TCP readers of TQZ_ReportDevice make of
 * them. A stream record is framed by $01, a decimal length and $02; an archive record has one
 * length byte in front. FGetReport delivers at most one record per call, and an empty report with
 * QZ_No_Err means that no whole record is there yet. Further tests cover errors, the turns given
 * to queued commands, a run over a real loopback connection, and the struct reader that swaps
 * itself for the ESP one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hex_bytes.h"
#include "log_capture.h"
#include "report_device.h"
#include "tcp_stream_test_device.h"
#include "test_device.h"
#include "text_frame_builder.h"

namespace {

using qz_test::TextReport;

// The record of a TCP text stream: $01, the length in decimal, $02, the report.
std::string StreamRecord(const std::string& report) {
  // A report of 4 bytes gives 01 34 02 and then the report; one of 302 bytes has the three digits
  // 33 30 32 between the marks.
  return "\x01" + std::to_string(report.size()) + "\x02" + report;
}

// The length has a single byte, so a report passed here may have at most 255 bytes.
std::string ArchiveRecord(const std::string& report) {
  return std::string(1, static_cast<char>(report.size())) + report;
}

// Couples a device with its reader. The device is declared first because rd takes its address:
// members are built in this order and destroyed in reverse.
struct Source {
  explicit Source(TSourceType kind, int log_id = -1)
      : device(kind, peerColdfire, log_id, 6), rd(&device) {}
  QZ_Result Read(std::string& report) { return rd.FGetReport(report); }
  TTestDevice device;
  TQZ_ReportDevice rd;
};

TEST(TcpStreamReader, ReadsOneRecordPerCall) {
  Source s(QZ_TCP_Device);
  s.device.FeedReceive(FromHex("01 34 02 79 01 00 05"));
  // Two bytes of report number and 300 of text make 302, which tests a length of several digits.
  const std::string long_report = TextReport(0x0305, std::string(300, 'v'));
  s.device.FeedReceive(StreamRecord(long_report));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, FromHex("79 01 00 05"));
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, long_report);
  // Both records are consumed, and a drained buffer is not an error.
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_TRUE(report.empty());
}

TEST(TcpStreamReader, BadHeaderResynchronisesAtTheNextStart) {
  TLogCapture log;
  Source s(QZ_TCP_Device, log.Id());
  // Three stray bytes in front of a good record. Their $02 comes before the first $01, which is
  // what makes the header invalid.
  s.device.FeedReceive(FromHex("02 41 42") + StreamRecord(TextReport(0x7100, "ok")));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_Err_BadFormat);
  // The message quotes eight bytes: the three stray ones and the first five of the good record.
  // Those five are shown but not consumed, as the next read still returns that record whole.
  EXPECT_EQ(report,
            "GetReport: Format error, no TCP string: " + FromHex("02 41 42 01 34 02 71 00"));
  EXPECT_TRUE(s.rd.FTCPText.FMissingBF);
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, TextReport(0x7100, "ok"));
  // The flag raised by the format error falls again with the next good record.
  EXPECT_FALSE(s.rd.FTCPText.FMissingBF);
  const std::string text = log.Text();
  // Positions count from 1: $01 is the fourth byte and $02 the first.
  EXPECT_NE(text.find(".TCPGetReport.FormatError i01=4, i02=1, s="), std::string::npos);
  EXPECT_NE(text.find(".TCPGetReport.missingBF überlesen (3): " + FromHex("02 41 42")),
            std::string::npos);
}

TEST(TcpStreamReader, BadLengthDigitsDoNotStallTheReader) {
  TLogCapture log;
  Source s(QZ_TCP_Device, log.Id());
  // The length reads "4X", which is no number. The failing call must still move on, or each later
  // call would meet the same header again.
  s.device.FeedReceive(FromHex("01 34 58 02 79") + StreamRecord(TextReport(0x7100, "ok")));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_Err_BadFormat);
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, TextReport(0x7100, "ok"));
  EXPECT_NE(log.Text().find("EXCEP: EConvertError"), std::string::npos);
}

TEST(TcpStreamReader, RecordStillArrivingIsLeftWhole) {
  Source s(QZ_TCP_Device);
  const std::string record = StreamRecord(TextReport(0x7100, "abcdefghij"));
  std::string report;
  // The report has 12 bytes, so the record is 01 31 32 02 and the report. The cuts fall after $01,
  // after the first digit (which alone would read as length 1), after both digits, after $02, and
  // five bytes into the report.
  for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{9}}) {
    Source t(QZ_TCP_Device);
    t.device.FeedReceive(record.substr(0, cut));
    EXPECT_EQ(t.Read(report), QZ_No_Err) << cut;
    EXPECT_TRUE(report.empty());
    // Nothing is consumed while the record is incomplete, so the next call can parse it again from
    // $01.
    EXPECT_EQ(t.device.GetReceiveCount(), cut);
    t.device.FeedReceive(record.substr(cut));
    EXPECT_EQ(t.Read(report), QZ_No_Err);
    EXPECT_EQ(report, TextReport(0x7100, "abcdefghij")) << cut;
  }
}

TEST(TcpStreamReader, DeviceErrorAndQueuedCommands) {
  Source s(QZ_TCP_Device);
  // With direct writing off, SendCommand leaves the command in the queue until a read call gives
  // it a turn.
  s.device.FSession.DirectCmdWrite = false;
  // The hex escape ends at Z, which is no hex digit, so the command is the two bytes 85 5A.
  std::string cmd = "\x85Z";
  s.rd.SendCommand(cmd);
  s.device.FResult.LastResult = QZ_Err_Disconnected;
  s.device.FResult.ErrorText = std::string("peer closed");
  std::string report;
  // A pending device error takes this call: its text comes back in place of a report and the
  // command keeps waiting. The next call returns QZ_No_Err, so the error is reported once.
  EXPECT_EQ(s.Read(report), QZ_Err_Disconnected);
  EXPECT_EQ(report, "peer closed");
  EXPECT_FALSE(s.rd.FCmdDone);
  EXPECT_EQ(s.Read(report), QZ_No_Err);  // the command's turn
  EXPECT_EQ(s.device.Writes(), std::vector<std::string>{"\x85Z"});
  EXPECT_TRUE(s.rd.FCmdDone);
}

TEST(TcpStreamReader, RecordsSplitAnyWayOverRealTcpArriveWhole) {
  TLoopbackSender server("127.0.0.1");
  TTcpStreamTestDevice device(QZ_TCP_Device, server.Address(), server.Port());
  TQZ_ReportDevice rd(&device);
  std::string err;
  ASSERT_TRUE(device.OpenPort(err)) << err;
  ASSERT_TRUE(server.Accept());

  std::string stream;
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    // Texts of 0 to 49 characters give report lengths from 2 to 51, so one-digit and two-digit
    // lengths both occur.
    sent.push_back(
        TextReport(static_cast<uint16_t>(0x0300 + i), std::string(i * 7 % 50, 'a' + i % 26)));
    stream += StreamRecord(sent.back());
  }
  std::thread writer([&] {
    // Pieces of 1 to 13 bytes with short pauses, so records arrive in parts.
    size_t at = 0;
    for (int k = 0; at < stream.size(); ++k) {
      const size_t n = std::min<size_t>(1 + k % 13, stream.size() - at);
      server.Send(stream.substr(at, n));
      at += n;
      if (k % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::string> got;
  // Bounds the loop: a lost record then shows up as a difference between got and sent instead of a
  // test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    std::string report;
    const QZ_Result r = rd.FGetReport(report);
    ASSERT_EQ(r, QZ_No_Err) << report;
    // Empty means that the next record is still incomplete, so the loop waits briefly and asks
    // again.
    if (!report.empty()) {
      got.push_back(report);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  writer.join();
  EXPECT_EQ(got, sent);
  device.ClosePort();
}

TEST(TcpArchiveReader, ReadsLengthPrefixedRecords) {
  Source s(QZ_TCP_Archive);
  s.device.FeedReceive(FromHex("03 79 01 00") +
                       ArchiveRecord(TextReport(0x7016, FromHex("000001F4"))));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, FromHex("79 01 00"));
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  // The report carries $1F4, which is 500, and the reader keeps 50000: one count stands for 100
  // ms.
  EXPECT_EQ(s.rd.FDeviceMs, 50000);
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_TRUE(report.empty());
}

TEST(TcpArchiveReader, RecordStillArrivingStaysInTheBuffer) {
  Source s(QZ_TCP_Archive);
  s.device.FeedReceive(FromHex("03 79"));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_TRUE(report.empty());
  // The length byte stays in the buffer too; taking it out early would make the rest of the record
  // unreadable.
  EXPECT_EQ(s.device.GetReceiveCount(), 2u);
  s.device.FeedReceive(FromHex("01 00"));
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, FromHex("79 01 00"));
}

// Both TCP readers let a queued command out after every call that read, or
// could not yet read, a record: neither a record still arriving nor a long
// stream of records holds the queue back.
TEST(TcpReaders, QueuedCommandsGoOutOnEveryTurn) {
  // The held bytes are in the receive buffer before the first read. The cut records end two bytes
  // into a four-byte report: 5 bytes with the stream header, 3 with the archive's length byte.
  struct Case {
    const char* name;
    TSourceType kind;
    std::string held;
  };
  const std::string report = TextReport(0x7100, "ok");
  const Case cases[] = {
      {"stream, nothing held", QZ_TCP_Device, ""},
      {"stream, record arriving", QZ_TCP_Device, StreamRecord(report).substr(0, 5)},
      {"stream, records waiting", QZ_TCP_Device, StreamRecord(report) + StreamRecord(report)},
      {"archive, nothing held", QZ_TCP_Archive, ""},
      {"archive, record arriving", QZ_TCP_Archive, ArchiveRecord(report).substr(0, 3)},
      {"archive, records waiting", QZ_TCP_Archive, ArchiveRecord(report) + ArchiveRecord(report)},
  };
  for (const Case& c : cases) {
    Source s(c.kind);
    s.device.FSession.DirectCmdWrite = false;
    if (!c.held.empty()) s.device.FeedReceive(c.held);
    std::string cmd = "\x85Z";
    s.rd.SendCommand(cmd);
    std::string r;
    s.Read(r);
    // The first call belongs to the receive side, even with an empty buffer. The second sends the
    // command, even when another whole record is waiting.
    EXPECT_FALSE(s.rd.FCmdDone) << c.name;
    EXPECT_EQ(s.Read(r), QZ_No_Err) << c.name;  // the command's turn
    EXPECT_EQ(s.device.Writes(), std::vector<std::string>{"\x85Z"}) << c.name;
  }
}

TEST(UnknownStructReader, ColdfireGivesEmptyRecordsAndEspHandsOver) {
  Source s(QZ_CDC);
  TQZ_ReportStruct rec;
  // Filled beforehand, so rdNone below proves that the reader emptied the record.
  rec.SetMessage(0x7100, 1, "x");
  EXPECT_EQ(s.rd.UnknownGetReportStruct(rec), QZ_No_Err);
  EXPECT_EQ(rec.Kind, rdNone);

  s.device.FReported.PeerType = peerESP;
  // Set back to the undecided reader, because the peer type changes on a device that is already in
  // use. The call then replaces both this pointer and FProcessCommandStruct with the routines for
  // ESP.
  s.rd.FGetReportStruct = &TQZ_ReportDevice::UnknownGetReportStruct;
  s.rd.FGetReportStruct(rec);
  EXPECT_TRUE(s.rd.FGetReportStruct == &TQZ_ReportDevice::ESPGetReportStruct);
  EXPECT_TRUE(s.rd.FProcessCommandStruct == &TQZ_ReportDevice::BaseProcessCommandStruct);
}

}  // namespace
