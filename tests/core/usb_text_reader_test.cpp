/*
 * Feeds hand-made byte streams into a test device and checks what the report device reads out of
 * them. The Reader fixture joins the two: a test puts bytes in with FeedReceive, calls Read or
 * Drain, and then looks at the reports, the bytes left and the reader's state flags. Frames come
 * from the shared encoder EncodeTextFrame, which is also the yardstick for the program's own
 * BuildReportFrame. State carries over between reads of one Reader, so the order of feeds and
 * reads matters, and each test or case builds a new one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "hex_bytes.h"
#include "report_device.h"
#include "test_device.h"
#include "text_frame.h"
#include "text_frame_builder.h"

namespace {

using qz_test::EncodeTextFrame;
using qz_test::TextFrameOptions;
using qz_test::TextReport;

// Takes ints so that values above 7F need no cast at the call, and keeps zero bytes, which a
// string literal would end at.
std::string Data(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A Coldfire device over USB with its report device.
struct Reader {
  // rd is built from the address of device, so device must stay declared before rd: members are
  // constructed in that order and destroyed in reverse.
  explicit Reader(TSourceType kind = QZ_CDC) : device(kind, peerColdfire), rd(&device) {}

  // Goes through FGetReport rather than a fixed method, because the reader can be swapped during a
  // read, as the ESP test at the end shows.
  QZ_Result Read(std::string& report) { return rd.FGetReport(report); }
  // Reads until a call gives nothing and no error; returns the reports.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    // The bound of 100 ends the loop if the reader never runs dry. An error fails the test but
    // does not stop the loop, and its text would land in the result like a report.
    for (int i = 0; i < 100; ++i) {
      std::string r;
      EXPECT_EQ(Read(r), QZ_No_Err) << r;
      if (r.empty()) break;
      out.push_back(r);
    }
    return out;
  }
  size_t Left() { return device.GetReceiveCount(); }

  TTestDevice device;
  TQZ_ReportDevice rd;
};

// Frame layout: number of escapes, length, report, checksum, end byte BF. The length is the report
// size plus 2, here 5 + 2 = 07, and the checksum brings length and report to 0 modulo 256:
// 07+70+21+00+00+05 = 9D, and 9D+63 = 100.
TEST(TextFrame, BuildsTheWorkedExamples) {
  struct Case {
    std::string report, frame;
  } cases[] = {
      {FromHex("7021000005"), FromHex("00077021000005 63BF")},
      {FromHex("7901BD"), FromHex("01057901BCC1C4BF")},
      {FromHex("7901"), FromHex("00047901 82BF")},
  };
  for (const auto& c : cases) {
    std::string frame;
    BuildReportFrame(frame, c.report);
    EXPECT_EQ(ToHex(frame), ToHex(c.frame));
    EXPECT_EQ(frame, EncodeTextFrame(c.report));
  }
}

// Every report the builder accepts is read back as it was; what no reader
// could take back is refused with an empty frame.
TEST(TextFrame, FramesWhatAReaderCanTakeBackAndRefusesTheRest) {
  // One report and whether BuildReportFrame must accept it. Lengths BC to BF (186 to 189 bytes)
  // are refused, and 190 bytes, length C0, is fine again. From 254 bytes on the length byte wraps
  // to 0 and up. 257 bytes give 3, but 258 would give 4, the length of a 2-byte report. 256
  // escapes no longer fit the one-byte count.
  struct Case {
    const char* name;
    std::string report;
    bool framed;
  };
  // n counts the two identifier bytes, so it must be at least 2; below that n - 2 would wrap
  // round.
  auto sized = [](size_t n, char fill = 'a') {
    return TextReport(0x7F21, std::string(n - 2, fill));
  };
  const Case cases[] = {
      {"empty", "", false},
      {"1 byte", "\x79", false},
      {"2 bytes", FromHex("7901"), true},
      {"185 bytes", sized(185), true},
      {"186 bytes", sized(186), false},
      {"187 bytes", sized(187), false},
      {"188 bytes", sized(188), false},
      {"189 bytes", sized(189), false},
      {"190 bytes", sized(190), true},
      {"253 bytes", sized(253), true},
      {"254 bytes", sized(254), true},
      {"257 bytes", sized(257), true},
      {"258 bytes", sized(258), false},
      {"1000 bytes", sized(1000), false},
      {"255 escapes", std::string(255, '\xBC'), true},
      {"256 escapes", std::string(256, '\xBC'), false},
  };
  for (const Case& c : cases) {
    // Old content shows that a refusal empties the string and that a success replaces it instead
    // of appending.
    std::string frame = "old";
    EXPECT_EQ(BuildReportFrame(frame, c.report), c.framed) << c.name;
    if (!c.framed) {
      EXPECT_TRUE(frame.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(frame, EncodeTextFrame(c.report)) << c.name;
    Reader r;
    r.device.FeedReceive(frame);
    std::string got;
    EXPECT_EQ(r.Read(got), QZ_No_Err) << c.name;
    EXPECT_EQ(got, c.report) << c.name;
    // Nothing may stay behind, the end byte included.
    EXPECT_EQ(r.Left(), 0u) << c.name;
  }
}

TEST(TextFrame, ProgramMadeReports) {
  std::string frame;
  // Only the low three bytes of the value go out, highest first: 7F010203 becomes 01 02 03.
  BuildReport7021(frame, 0x7F010203);
  EXPECT_EQ(frame, EncodeTextFrame(FromHex("7021010203")));
  BuildUSBFramesLostReport(frame);
  EXPECT_EQ(frame, EncodeTextFrame(TextReport(0x7F21, "Read error on USB. USB frames lost")));
}

TEST(UsbTextReader, ReadsFramesOneAtATime) {
  Reader r;
  // The last report holds BC to BF, which must survive escaping, and C0, which is also the second
  // byte of an escaped BC.
  const std::vector<std::string> reports = {
      FromHex("7021000005"), FromHex("7901BD"), TextReport(0x7030, std::string(16, '\0')),
      TextReport(0x7F21, "text"), Data({0x12, 0x34, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0})};
  std::string stream;
  for (const auto& rep : reports) stream += EncodeTextFrame(rep);
  r.device.FeedReceive(stream);
  EXPECT_EQ(r.Drain(), reports);
  EXPECT_EQ(r.Left(), 0u);
}

TEST(UsbTextReader, LengthBytesZeroToThreeMeanLongBodies) {
  // Size plus 2 modulo 256 gives length bytes 0, 1, 2 and 3. They are free for this use because
  // the shortest report, 2 bytes, already has length 4.
  for (size_t len : {254u, 255u, 256u, 257u}) {
    Reader r;
    const std::string rep = TextReport(0x7F21, std::string(len - 2, 'a'));
    r.device.FeedReceive(EncodeTextFrame(rep));
    std::string got;
    EXPECT_EQ(r.Read(got), QZ_No_Err);
    EXPECT_EQ(got, rep) << len;
    EXPECT_EQ(r.Left(), 0u);
  }
}

// Every split of a stream of frames delivers the same reports: a part frame
// stays in the buffer untouched, a missing end byte is skipped later.
TEST(UsbTextReader, FramesSplitAtEveryPosition) {
  // The third report contains BF and BC, so some cuts fall inside an escape pair.
  const std::vector<std::string> reports = {FromHex("7901BD"), TextReport(0x7001, "x"),
                                            Data({0x03, 0x10, 0xBF, 0xBC, 0x01})};
  std::string stream;
  for (const auto& rep : reports) stream += EncodeTextFrame(rep);
  // Both ends count: cut 0 feeds nothing first, and cut size() feeds nothing afterwards.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Reader r;
    r.device.FeedReceive(stream.substr(0, cut));
    std::vector<std::string> got = r.Drain();
    r.device.FeedReceive(stream.substr(cut));
    for (auto& rep : r.Drain()) got.push_back(rep);
    EXPECT_EQ(got, reports) << "cut at " << cut;
    EXPECT_EQ(r.Left(), 0u) << "cut at " << cut;
  }
}

TEST(UsbTextReader, EndByteArrivingLaterIsSkipped) {
  Reader r;
  std::string frame = EncodeTextFrame(FromHex("7901"));
  // Without its end byte the frame is complete up to the checksum, and that is enough for the
  // report to be delivered at once.
  frame.pop_back();
  r.device.FeedReceive(frame);
  std::string got;
  EXPECT_EQ(r.Read(got), QZ_No_Err);
  EXPECT_EQ(got, FromHex("7901"));
  EXPECT_TRUE(r.rd.FUSBText.FIgnoreNextBF);
  // The late end byte is BD here, not BF, and is skipped all the same. Were it left in place, it
  // would be taken as the start of the next frame.
  r.device.FeedReceive("\xBD");
  r.device.FeedReceive(EncodeTextFrame(FromHex("7022")));
  EXPECT_EQ(r.Read(got), QZ_No_Err);
  EXPECT_EQ(got, FromHex("7022"));
  EXPECT_FALSE(r.rd.FUSBText.FIgnoreNextBF);
}

TEST(UsbTextReader, IdentifierWithBit15PassesOnSevenBitChecksum) {
  Reader r;
  // The checksum is off by 128: the reader checks such bodies modulo 128.
  TextFrameOptions o;
  // Length 06 and F0+01+02+03 add up to FC, so the exact checksum is 04 and the frame carries 84.
  // Both give 0 modulo 128.
  o.checksum_delta = 0x80;
  r.device.FeedReceive(EncodeTextFrame(FromHex("F0010203"), o));
  std::string got;
  EXPECT_EQ(r.Read(got), QZ_No_Err);
  EXPECT_EQ(got, FromHex("F0010203"));
}

// A damaged frame with the result of its first read in both settings of FIgnoreNextFormatError.
struct BrokenCase {
  const char* name;
  std::string broken;
  QZ_Result first;   // with the format error expected after opening
  QZ_Result second;  // once that was used up
  // What the report string holds when the error is returned; a swallowed error leaves it empty.
  std::string text;
  bool resync;  // bytes up to the next end byte are dropped
};

std::vector<BrokenCase> BrokenCases() {
  TextFrameOptions bad_sum;
  bad_sum.checksum_delta = 1;
  std::string with_be = EncodeTextFrame(TextReport(0x7F21, "abcd"));
  // Index 4 is the first text byte, after escape count, length and identifier. It is overwritten
  // after encoding, so the BE arrives unescaped.
  with_be[4] = '\xBE';
  return {
      {"checksum", EncodeTextFrame(TextReport(0x7F21, "abcd"), bad_sum), QZ_No_Err,
       QZ_Err_BadFormat, "GetReport: CheckSum error", true},
      // The length claims more than there is: the next frame's bytes are counted in.
      {"end byte in body", FromHex("0010 7F21 BF"), QZ_No_Err, QZ_Err_BadFormat,
       "GetReport: unexpected end character received", false},
      {"illegal BE", with_be, QZ_Err_BadFormat, QZ_Err_BadFormat, "GetReport: received illegal $BE",
       true},
  };
}

TEST(UsbTextReader, BrokenFramesAndResynchronisation) {
  const std::string good = EncodeTextFrame(FromHex("7901"));
  for (const auto& c : BrokenCases()) {
    // Round 0 keeps the reader as constructed, with one format error forgiven; round 1 forgives
    // none. The illegal BE is reported in both.
    for (int round = 0; round < 2; ++round) {
      Reader r;
      if (round == 1) r.rd.FIgnoreNextFormatError = false;
      // Two good frames follow, so a reader that drops too much loses at least one of them. They
      // also fill up the frame that claims length 10: it needs 17 bytes up to its checksum, and 5
      // + 6 + 6 are there.
      r.device.FeedReceive(c.broken + good + good);
      std::string got;
      const QZ_Result want = round == 0 ? c.first : c.second;
      EXPECT_EQ(r.Read(got), want) << c.name;
      EXPECT_EQ(got, want == QZ_No_Err ? "" : c.text) << c.name;
      EXPECT_EQ(r.rd.FUSBText.FMissingBF, c.resync) << c.name;
      // Whatever was broken, the good frames after it come out whole.
      EXPECT_EQ(r.Drain(), std::vector<std::string>(2, FromHex("7901")))
          << c.name << " round " << round;
      EXPECT_EQ(r.Left(), 0u) << c.name;
    }
  }
}

TEST(UsbTextReader, OnlyTheFirstFormatErrorIsSwallowed) {
  Reader r;
  TextFrameOptions bad_sum;
  bad_sum.checksum_delta = 1;
  const std::string bad = EncodeTextFrame(FromHex("7901"), bad_sum);
  r.device.FeedReceive(bad + bad);
  std::string got;
  // Swallowing uses up the allowance: the same damage is reported by the next read.
  EXPECT_EQ(r.Read(got), QZ_No_Err);
  EXPECT_EQ(got, "");
  EXPECT_EQ(r.Read(got), QZ_Err_BadFormat);
  EXPECT_EQ(got, "GetReport: CheckSum error");
}

TEST(UsbTextReader, GarbageWithoutEndByteWaits) {
  Reader r;
  // Puts the reader straight into the state after a broken frame, where it looks for an end byte
  // before it reads a frame.
  r.rd.FUSBText.FMissingBF = true;
  r.device.FeedReceive("abc");
  std::string got;
  EXPECT_EQ(r.Read(got), QZ_No_Err);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(r.rd.FUSBText.FMissingBF);
  r.device.FeedReceive("\xBF");
  r.device.FeedReceive(EncodeTextFrame(FromHex("7022")));
  EXPECT_EQ(r.Drain(), std::vector<std::string>{FromHex("7022")});
}

TEST(UsbTextReader, PendingDeviceErrorComesWhenNoFrameIsThere) {
  Reader r;
  // Nothing is fed, so the read hands out the stored error with its text and clears it; it is
  // reported once.
  r.device.FResult.LastResult = QZ_DeviceNotConnected;
  r.device.FResult.ErrorText = std::string("gone");
  std::string got;
  EXPECT_EQ(r.Read(got), QZ_DeviceNotConnected);
  EXPECT_EQ(got, "gone");
  EXPECT_EQ(r.device.FResult.LastResult, QZ_No_Err);
}

TEST(UsbTextReader, Report7901EndsTheCommandDelay) {
  Reader r;
  // The delay is set by hand so that its fall to 0 can only come from the report read below.
  r.device.SetDelayNextCmdMs(5000);
  r.device.FeedReceive(FromHex("00047901 82BF"));
  std::string got;
  EXPECT_EQ(r.Read(got), QZ_No_Err);
  EXPECT_EQ(got, FromHex("7901"));
  EXPECT_EQ(r.device.FSession.DelayNextCmdMs, 0);
}

TEST(UsbTextReader, VersionIsTakenOnceUntilAskedAgain) {
  Reader r;
  // With direct writes on, SendCommand below does not leave its command in the queue, as it does
  // in QueuedCommandsAlternateWithReads.
  r.device.FSession.DirectCmdWrite = true;
  const std::string version = TextReport(0x7001, "VERSION VRX: 73 U CF 240115 / 240101.01 / 1A");
  r.device.FeedReceive(EncodeTextFrame(version) + EncodeTextFrame(version));
  std::string got;
  EXPECT_EQ(r.Read(got), QZ_No_Err);
  EXPECT_EQ(got, version);
  EXPECT_TRUE(r.rd.FVersionReceived);
  EXPECT_EQ(r.rd.FVersion, 73);
  // The repeat is taken from the buffer but gives an empty report without an error, just like an
  // empty buffer. Drain would stop here, so the test reads one at a time.
  EXPECT_EQ(r.Read(got), QZ_No_Err);
  EXPECT_EQ(got, "");  // the repeat is dropped
  std::string cmd(1, '\x01');
  // Sending command 01 clears FVersionReceived, which lets the next version report through.
  r.rd.SendCommand(cmd);
  EXPECT_FALSE(r.rd.FVersionReceived);
  r.device.FeedReceive(EncodeTextFrame(version));
  EXPECT_EQ(r.Read(got), QZ_No_Err);
  EXPECT_EQ(got, version);
}

// Report 7016 counts in 100 ms: 1F4 is 500, so 50000 ms. The first measurement after it keeps that
// time and each later one adds 10 ms. Before any timestamp the time is -1.
TEST(UsbTextReader, DeviceTimeFromTimestampsAndMeasurements) {
  Reader r;
  std::string stream = EncodeTextFrame(FromHex("0312 0000"));  // before any timestamp
  stream += EncodeTextFrame(FromHex("7016 000001F4"));
  for (int i = 0; i < 3; ++i) stream += EncodeTextFrame(FromHex("0312 0000"));
  r.device.FeedReceive(stream);
  std::string got;
  r.Read(got);
  EXPECT_EQ(r.rd.FDeviceMs, -1);
  r.Read(got);
  EXPECT_EQ(r.rd.FDeviceMs, 50000);
  r.Read(got);
  EXPECT_EQ(r.rd.FDeviceMs, 50000);
  r.Read(got);
  EXPECT_EQ(r.rd.FDeviceMs, 50010);
  r.Read(got);
  EXPECT_EQ(r.rd.FDeviceMs, 50020);

  // Report 7015 counts in seconds: 5 becomes 50 steps of 100 ms, or 5000 ms. The clock may go
  // backwards, as here from 50020.
  r.rd.UpdateDeviceMs(0x7015, FromHex("00000005"));
  EXPECT_EQ(r.rd.F100msCounter, 50u);
  EXPECT_EQ(r.rd.FDeviceMs, 5000);
  r.rd.UpdateDeviceMs(0x7016, FromHex("0001"));  // too short: ignored
  EXPECT_EQ(r.rd.FDeviceMs, 5000);
}

TEST(UsbTextReader, QueuedCommandsAlternateWithReads) {
  Reader r;
  std::string cmd = "AB";
  r.rd.SendCommand(cmd);  // no direct writes: queued
  r.device.FeedReceive(EncodeTextFrame(FromHex("7022")));
  std::string got;
  // The waiting report comes first although the command was queued earlier; the command goes out
  // with the next read.
  EXPECT_EQ(r.Read(got), QZ_No_Err);
  EXPECT_EQ(got, FromHex("7022"));
  EXPECT_FALSE(r.rd.FCmdDone);
  EXPECT_EQ(r.Read(got), QZ_No_Err);  // sends the command
  EXPECT_EQ(r.device.Writes(), std::vector<std::string>{"AB"});
  EXPECT_TRUE(r.rd.FCmdDone);
}

TEST(UsbTextReader, SwitchesToTheEspReaderForEspPeers) {
  Reader r;
  r.device.FReported.PeerType = peerESP;
  std::string got;
  EXPECT_EQ(r.Read(got), QZ_No_Err);
  // The read that notices the peer type only swaps the method, so later calls through FGetReport
  // land in ESPGetReport.
  EXPECT_TRUE(r.rd.FGetReport == &TQZ_ReportDevice::ESPGetReport);
}

}  // namespace
