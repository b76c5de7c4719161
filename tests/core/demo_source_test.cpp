/*
 * Feeds demo records, whole, broken or in parts, into a test device and checks what the demo
 * readers of TQZ_ReportDevice make of them. Bytes pass from FeedReceive into the receive buffer,
 * from which one call takes a report either as text through FGetReport or as a record through
 * FGetReportStruct. Both are replaceable function pointers that a reader may itself exchange
 * during a call. After a wrong start the first call only reports the error, and the next one
 * searches for the following record.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "demo_record_builder.h"
#include "demo_source.h"
#include "hex_bytes.h"
#include "log_capture.h"
#include "report_device.h"
#include "test_device.h"

namespace {

using qz_test::DemoReportRecord;
using qz_test::DemoValueRecord;

// Copies the double in the machine's own byte order, which is how values appear in the text
// report; the report id before them has its high byte first.
std::string DoubleBytes(double v) {
  char raw[8];
  std::memcpy(raw, &v, sizeof raw);
  return std::string(raw, sizeof raw);
}

// A device that delivers demo records.
struct Demo {
  explicit Demo(int log_id = -1, TSourceType kind = QZ_Simul, TPeerType peer = peerColdfire)
      : device(kind, peer, log_id, 1), rd(&device) {
    // With this off, the demo readers hand over to others when no demo data arrives.
    device.SetUp().MissingIdCheck = true;
    // With this off, queued commands and reads take turns, and a call may serve a command instead
    // of delivering a report.
    device.FSession.DirectCmdWrite = true;
    rd.FGetReport = &TQZ_ReportDevice::DemoGetReport;
    rd.FProcessCommand = &TQZ_ReportDevice::DemoProcessCommand;
    rd.FGetReportStruct = &TQZ_ReportDevice::DemoGetReportStruct;
    rd.FProcessCommandStruct = &TQZ_ReportDevice::DemoProcessCommandStruct;
  }
  // Calls through the pointer and not a fixed function, so a reader exchanged by an earlier call
  // is the one used.
  QZ_Result Text(std::string& report) { return rd.FGetReport(report); }
  // No result code is passed on; a failure shows as Kind rdError in the record.
  TQZ_ReportStruct Record() {
    TQZ_ReportStruct rec;
    rd.FGetReportStruct(rec);
    return rec;
  }
  // Has to stay above rd: members are built in this order, and rd is given the device's address.
  TTestDevice device;
  TQZ_ReportDevice rd;
};

TEST(DemoSource, ValueRecordGivesIdAndValueBytesAndLogsTheValues) {
  TLogCapture log;
  Demo d(log.Id());
  d.rd.FLogReportData = true;
  d.device.FeedReceive(DemoValueRecord(0x0123, {1.5, -2.25}));
  std::string report;
  EXPECT_EQ(d.Text(report), QZ_No_Err);
  // Two id bytes and then eight bytes for each value, without the record's header.
  EXPECT_EQ(report, FromHex("0123") + DoubleBytes(1.5) + DoubleBytes(-2.25));
  EXPECT_EQ(d.device.GetReceiveCount(), 0u);
  EXPECT_NE(log.Text().find(std::string(15, ' ') + "0123; 1.5; -2.25"), std::string::npos);
}

TEST(DemoSource, ValueRecordAsRecordAndTooManyValues) {
  Demo d;
  d.device.FeedReceive(DemoValueRecord(0x0305, {4.0}));
  d.device.FeedReceive(qz_test::DemoValueRecordOfCount(0x0305, 70));
  TQZ_ReportStruct rec = d.Record();
  EXPECT_EQ(rec.Kind, rdDouble);
  EXPECT_EQ(rec.ReportId, 0x0305);
  EXPECT_EQ(rec.GetValueCount(), 1);
  rec = d.Record();
  EXPECT_EQ(rec.Kind, rdError);
  // The length is in bytes: 70 values of 8 bytes make 560.
  EXPECT_EQ(rec.GetErrorText(), "Invalid data len 560");
}

TEST(DemoSource, VersionRecordSetsTheHardwareFeature) {
  for (auto [text, feature] : {std::pair{"V LDW", 0x4003}, std::pair{"V 80S", 0x4001}}) {
    Demo d;
    d.device.FeedReceive(DemoReportRecord(0x7001, text));
    std::string report;
    EXPECT_EQ(d.Text(report), QZ_No_Err);
    EXPECT_EQ(report, FromHex("7001") + text);
    EXPECT_EQ(d.device.FReported.HardFeature, feature) << text;
    EXPECT_EQ(d.rd.FFeature, static_cast<uint32_t>(feature));

    // A second device, so that the feature found here comes from the record reader and is not left
    // over from the text reader.
    Demo r;
    r.device.FeedReceive(DemoReportRecord(0x7001, text));
    const TQZ_ReportStruct rec = r.Record();
    EXPECT_EQ(rec.Kind, rdMessage);
    EXPECT_EQ(rec.GetDataString(), text);
    EXPECT_EQ(r.device.FReported.HardFeature, feature);
  }
}

TEST(DemoSource, WrongIdResynchronisesOnTheNextDemoId) {
  TLogCapture log;
  Demo d(log.Id());
  d.device.FeedReceive(FromHex("00 11") + DemoValueRecord(0x0305, {7.0}));
  std::string report;
  // The first call only notices the wrong start and raises FDemoResync. All 17 bytes stay: 2 stray
  // ones, 7 of header and 8 of value.
  EXPECT_EQ(d.Text(report), QZ_Err_BadFormat);
  EXPECT_TRUE(d.rd.FDemoResync);
  EXPECT_EQ(d.device.GetReceiveCount(), 2u + 7 + 8);  // nothing removed
  // The second call drops the two stray bytes and delivers the record behind them, which ends the
  // search.
  EXPECT_EQ(d.Text(report), QZ_No_Err);
  EXPECT_EQ(report, FromHex("0305") + DoubleBytes(7.0));
  EXPECT_FALSE(d.rd.FDemoResync);
  const std::string text = log.Text();
  EXPECT_NE(text.find("DemoGetReport falsche Kennung: 0011FBFB"), std::string::npos);
  EXPECT_NE(
      text.find("ERROR: TQZ_ReportDevice[1].DemoGetReport missingKennung überlesen (17): 0011FBFB"),
      std::string::npos);
}

TEST(DemoSource, RecordReaderResynchronisesToo) {
  Demo d;
  // Seven stray bytes, as many as a record header has.
  d.device.FeedReceive(FromHex("42 42 42 42 42 42 42") + DemoReportRecord(0x7100, "hi"));
  TQZ_ReportStruct rec = d.Record();
  EXPECT_EQ(rec.Kind, rdError);
  EXPECT_EQ(rec.ErrorCode, QZ_Err_BadFormat);
  EXPECT_EQ(rec.GetErrorText(), "missing demo ID");
  rec = d.Record();
  EXPECT_EQ(rec.Kind, rdMessage);
  EXPECT_EQ(rec.ReportId, 0x7100);
  EXPECT_EQ(rec.GetDataString(), "hi");
}

TEST(DemoSource, ResynchronisationWithoutDemoIdDropsWhatItLookedAt) {
  Demo d;
  d.device.FeedReceive(FromHex("01 02 03 04 05 06 07 08"));
  std::string report;
  EXPECT_EQ(d.Text(report), QZ_Err_BadFormat);
  // Success with an empty report means that nothing is available yet; the error was already given
  // by the call before.
  EXPECT_EQ(d.Text(report), QZ_No_Err);  // all 8 bytes dropped, no report
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(d.device.GetReceiveCount(), 0u);
  // The search stays on, so the next record is delivered without a second format error.
  EXPECT_TRUE(d.rd.FDemoResync);
  d.device.FeedReceive(DemoReportRecord(0x7100, "x"));
  EXPECT_EQ(d.Text(report), QZ_No_Err);
  EXPECT_EQ(report, FromHex("7100") + "x");
}

TEST(DemoSource, ResynchronisationKeepsARecordStillArriving) {
  Demo d;
  const std::string record = DemoReportRecord(0x7100, "late");
  // The first two bytes of a record are 0xFB, which could be the start of one, so only the seven
  // bytes before them may be dropped.
  d.device.FeedReceive(FromHex("01 02 03 04 05 06 07") + record.substr(0, 2));
  std::string report;
  EXPECT_EQ(d.Text(report), QZ_Err_BadFormat);
  EXPECT_EQ(d.Text(report), QZ_No_Err);
  EXPECT_EQ(d.device.GetReceiveCount(), 2u);  // the two 0xFB wait for the rest
  d.device.FeedReceive(record.substr(2));
  EXPECT_EQ(d.Text(report), QZ_No_Err);
  EXPECT_EQ(report, FromHex("7100") + "late");
}

TEST(DemoSource, RejectedRecordBeginningWithFBDoesNotStallTheReader) {
  Demo d;
  // A single 0xFB looks like the beginning of a record. The search has to move past it, or it
  // would stop at the same byte on each call.
  d.device.FeedReceive(FromHex("FB 01 02 03 04 05 06") + DemoReportRecord(0x7100, "ok"));
  std::string report;
  int calls = 0;
  QZ_Result r = QZ_No_Err;
  do {
    r = d.Text(report);
    // The limit of 20 turns a stalled reader into a failed check instead of an endless loop.
    ++calls;
  } while (report != FromHex("7100") + "ok" && calls < 20);
  EXPECT_EQ(r, QZ_No_Err);
  EXPECT_LE(calls, 3);
  EXPECT_EQ(d.device.GetReceiveCount(), 0u);
}

TEST(DemoSource, IncompleteRecordStaysAndTheDeviceErrorIsReported) {
  TLogCapture log;
  Demo d(log.Id());
  const std::string record = DemoValueRecord(0x0305, {1.0});
  // Five bytes are less than the header of seven, so the call delivers nothing and leaves them in
  // place.
  d.device.FeedReceive(record.substr(0, 5));
  std::string report;
  EXPECT_EQ(d.Text(report), QZ_No_Err);
  EXPECT_TRUE(report.empty());
  d.device.FResult.LastResult = QZ_Err_Disconnected;
  d.device.FResult.ErrorText = std::string("gone");
  // The device error is delivered once and then reset, while the partial record stays for later
  // calls.
  EXPECT_EQ(d.Text(report), QZ_Err_Disconnected);
  EXPECT_EQ(report, "gone");
  EXPECT_EQ(d.device.FResult.LastResult, QZ_No_Err);
  // 5 + 4 = 9 bytes: the header and two of the eight value bytes.
  d.device.FeedReceive(record.substr(5, 4));  // header whole, values not
  EXPECT_EQ(d.Text(report), QZ_No_Err);
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(d.device.GetReceiveCount(), 9u);
  d.device.FeedReceive(record.substr(9));
  EXPECT_EQ(d.Text(report), QZ_No_Err);
  EXPECT_EQ(report.size(), 10u);
  EXPECT_NE(log.Text().find(
                "ERROR: TQZ_ReportDevice[1].DemoGetReport.DeviceError(QZ_Err_Disconnected)=gone"),
            std::string::npos);
}

TEST(DemoSource, TimestampsKeepTheDeviceTimeAndStampTheRecords) {
  Demo d;
  // 0x1F4 is 500, which becomes 50000 ms, so report 0x7016 counts in steps of 100 ms.
  d.device.FeedReceive(DemoReportRecord(0x7016, FromHex("000001F4")));
  d.device.FeedReceive(DemoValueRecord(0x0305, {1.0}));
  d.device.FeedReceive(DemoValueRecord(0x0305, {2.0}));
  TQZ_ReportStruct rec = d.Record();
  EXPECT_EQ(rec.Kind, rdMessage);
  EXPECT_EQ(d.rd.FDeviceMs, 50000);
  EXPECT_EQ(rec.Ms, 50000);
  rec = d.Record();
  // The first value record after the timestamp carries its time unchanged, and the second is 10 ms
  // later.
  EXPECT_EQ(rec.Ms, 50000);
  rec = d.Record();
  EXPECT_EQ(rec.Ms, 50010);

  Demo t;
  // Report 0x7015 counts seconds: 5 gives 5000 ms and 50 steps of 100 ms.
  t.device.FeedReceive(DemoReportRecord(0x7015, FromHex("00000005")));
  std::string report;
  t.Text(report);
  EXPECT_EQ(t.rd.FDeviceMs, 5000);
  EXPECT_EQ(t.rd.F100msCounter, 50u);
}

TEST(DemoSource, FHRAnswerGoesThroughTheDevice) {
  const std::string payload = FromHex("10 00 00 01 AB CD EF 01");
  Demo d;
  d.device.FeedReceive(DemoReportRecord(0x7902, payload));
  std::string report;
  EXPECT_EQ(d.Text(report), QZ_No_Err);
  // The eight bytes are shown as two groups of four. The text form puts the id in front; the
  // record form carries it in ReportId instead.
  EXPECT_EQ(report, "7902; 10000001 ABCDEF01");

  Demo r;
  r.device.FeedReceive(DemoReportRecord(0x7902, payload));
  const TQZ_ReportStruct rec = r.Record();
  EXPECT_EQ(rec.Kind, rdMessage);
  EXPECT_EQ(rec.ReportId, 0x7902);
  EXPECT_EQ(rec.GetDataString(), "10000001 ABCDEF01");
}

TEST(DemoSource, Report7901BecomesTwentyFourValues) {
  Demo d;
  d.device.FReported.Divisor7901 = 1000;
  // Two of 24 values are sent. 0x3E8 is 1000, divided by 1000 gives 1.0; FFFFFFFF becomes 0.0, and
  // so do the 22 values not sent.
  d.device.FeedReceive(DemoReportRecord(0x7901, FromHex("000003E8 FFFFFFFF")));
  const TQZ_ReportStruct rec = d.Record();
  ASSERT_EQ(rec.Kind, rdDouble);
  EXPECT_EQ(rec.ReportId, 0x7901);
  // The copy below takes 24 doubles, so it may only run when there are that many.
  ASSERT_EQ(rec.GetValueCount(), 24);
  double v[24];
  std::memcpy(v, rec.Data.data(), sizeof v);
  EXPECT_EQ(v[0], 1.0);
  for (int i = 1; i < 24; ++i) EXPECT_EQ(v[i], 0.0) << i;
}

TEST(DemoSource, QueuedCommandsTakeTurnsWithReads) {
  Demo d;
  d.device.FSession.DirectCmdWrite = false;
  std::string cmd = "\x85Q";
  d.rd.SendCommand(cmd);
  d.device.FeedReceive(DemoReportRecord(0x7100, "a"));
  std::string report;
  // The read goes first although a command is waiting; the command is written by the next call,
  // and only then is FCmdDone set.
  EXPECT_EQ(d.Text(report), QZ_No_Err);
  EXPECT_FALSE(d.rd.FCmdDone);
  EXPECT_EQ(d.Text(report), QZ_No_Err);  // the command's turn
  EXPECT_TRUE(d.rd.FCmdDone);
  EXPECT_EQ(d.device.Writes(), std::vector<std::string>{"\x85Q"});
}

TEST(DemoSource, CommandsNeedADemoDevice) {
  TLogCapture log;
  Demo d(log.Id(), QZ_CDC);
  // Set to false by hand, so that true afterwards shows that a refused command is marked as done
  // as well.
  d.rd.FCmdDone = false;
  std::string answer;
  EXPECT_EQ(d.rd.DemoProcessCommand(answer), QZ_DLL_internalError);
  EXPECT_EQ(answer, "Commands not supported");
  EXPECT_TRUE(d.rd.FCmdDone);
  TQZ_ReportStruct rec;
  d.rd.FCmdDone = false;
  d.rd.DemoProcessCommandStruct(rec);
  EXPECT_EQ(rec.Kind, rdError);
  EXPECT_EQ(rec.ErrorCode, QZ_DLL_internalError);
  EXPECT_EQ(rec.GetErrorText(), "Commands not supported");
  EXPECT_TRUE(d.rd.FCmdDone);
  EXPECT_NE(log.Text().find("ERROR: TQZ_ReportDevice.DemoProcessCommandStruct no demo device -> "
                            "Commands not supported"),
            std::string::npos);
}

TEST(DemoSource, HandsOverWhenTheDeviceStopsDeliveringDemoData) {
  Demo d;
  d.device.SetUp().MissingIdCheck = false;
  std::string report;
  // The call finds no data and exchanges the pointer it was called through.
  d.Text(report);
  EXPECT_TRUE(d.rd.FGetReport == &TQZ_ReportDevice::USBGetReport);
  TQZ_ReportStruct rec;
  d.rd.FGetReportStruct(rec);
  // For this peer the record form has no successor and the pointer ends up empty, so it has to be
  // tested before another call. For peerESP it gets a new reader.
  EXPECT_FALSE(d.rd.FGetReportStruct);

  Demo e(-1, QZ_Simul, peerESP);
  e.device.SetUp().MissingIdCheck = false;
  e.rd.FGetReportStruct(rec);
  EXPECT_TRUE(e.rd.FGetReportStruct == &TQZ_ReportDevice::ESPGetReportStruct);
}

TEST(DemoSource, ReportTexts) {
  struct Case {
    uint16_t id;
    std::string payload;
    std::string text;
  };
  // The id decides the form. 0x7001 has no separator, 0x7015 and 0x7016 are unsigned numbers (FF
  // FF FF FF is 4294967295, not -1), 0x7020 shows only its first two bytes, and 0x0305 is given as
  // hex digits.
  const Case cases[] = {
      {0x7001, "VRX 80", "7001VRX 80"},
      {0x7015, FromHex("00 01 00 00"), "7015; 65536"},
      {0x7016, FromHex("FF FF FF FF"), "7016; 4294967295"},
      {0x7020, FromHex("0A BC 99"), "7020; 0ABC"},
      {0x7100, "plain", "7100; plain"},
      {0x7F51, "note", "7F51; note"},
      {0x0305, FromHex("01 FF"), "0305; 01FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DemoReportToText(DemoReportRecord(c.id, c.payload)), c.text);
  }
  // Values are written in short form: 0.1 without rounding digits, and 1e20 with an exponent.
  EXPECT_EQ(DemoValuesToText(DemoValueRecord(0x7A00, {0.1, 1e20})), "7A00; 0.1; 1e+20");
}

}  // namespace
