/*
 * Feeds raw serial bytes to the text reader and checks both the report it returns and the bytes it
 * sends back. A good frame is answered with its own end byte, a bad one with BE, and long silence
 * with a BC poll. A queued command takes the place of the acknowledge: it goes out one byte per
 * echo, and the acknowledge follows after the last echo. Reader state lasts between calls, so half
 * frames, the last end byte and a running command carry over from one Read to the next.
 */
#include <gtest/gtest.h>

#include "hex_bytes.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "report_device.h"
#include "test_device.h"
#include "text_frame_builder.h"

namespace {

using qz_test::EncodeTextFrame;
using qz_test::TextFrameOptions;
using qz_test::TextReport;

// A serial frame is the body of a text frame without its escape count.
std::string SerialFrame(const std::string& report, const TextFrameOptions& options = {}) {
  // Drops the first byte, the escape count, which the serial line does not carry.
  return EncodeTextFrame(report, options).substr(1);
}

struct Serial {
  explicit Serial(int log_id = -1, TPeerType peer = peerColdfire)
      : device(QZ_Serial, peer, log_id, 4), rd(&device) {
    device.track_commands = false;
  }
  // Goes through the handler field, so a test reads with whatever method is installed at that
  // moment.
  QZ_Result Read(std::string& report) { return rd.FGetReport(report); }
  // Bytes written since the last call, one string.
  std::string Sent() {
    // Joins the writes, as a command leaves byte by byte in separate writes, and clears them so
    // each check sees only new bytes.
    std::string s;
    for (const std::string& w : device.Writes()) s += w;
    device.ClearWrites();
    return s;
  }
  void Queue(const std::string& cmd) {
    // A copy, because SendCommand may overwrite its argument with an error text.
    std::string c = cmd;
    rd.SendCommand(c);
  }
  TTestDevice device;
  TQZ_ReportDevice rd;
};

TEST(SerialReader, GoodFrameIsAcknowledgedAndEndsTheCommandDelay) {
  ScopedManualClock clock;
  Serial s;
  s.device.SetDelayNextCmdMs(300);
  // The length 04 counts itself, the two report bytes and the checksum, but not the end byte. The
  // checksum makes the sum zero: 04 + 79 + 01 + 82 = 100 hex, whose low byte is 0.
  s.device.FeedReceive(FromHex("04 79 01 82 BF"));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, FromHex("7901"));
  EXPECT_EQ(s.Sent(), FromHex("BF"));
  EXPECT_EQ(s.device.FSession.DelayNextCmdMs, 0);
  EXPECT_EQ(s.device.Stats().SerialReportCount, 1);
  // The device repeats the end byte alone: the same acknowledge again.
  s.device.FeedReceive(FromHex("BF"));
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(s.Sent(), FromHex("BF"));
  // A lone end byte that differs from the last frame's.
  s.device.FeedReceive(FromHex("BD"));
  s.Read(report);
  EXPECT_EQ(s.Sent(), FromHex("BC"));
}

TEST(SerialReader, EscapesLongFramesAndEndBytes) {
  Serial s;
  // 254 data bytes and 2 id bytes, plus length and checksum, make 258. One byte can store only 258
  // - 256 = 2.
  const std::string long_report = TextReport(0x0305, std::string(254, '\x11'));
  // BD is also an end byte, so as data it has to travel escaped and come back as BD.
  s.device.FeedReceive(SerialFrame(TextReport(0x7901, FromHex("BD"))));
  s.device.FeedReceive(SerialFrame(long_report, {.end_byte = 0xBD}));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, FromHex("7901 BD"));
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, long_report);  // stored length 2 means 258
  EXPECT_EQ(s.Sent(), FromHex("BF BD"));
  EXPECT_EQ(s.rd.FSerialLine.FLastEOL, 0xBD);
}

TEST(SerialReader, BadChecksumGetsTheNegativeAcknowledge) {
  TLogCapture log;
  Serial s(log.Id());
  // With 83 in place of 82 the sum is 101 hex, which is the ChkFound=1 in the log; 131 is 83 in
  // decimal.
  s.device.FeedReceive(FromHex("04 79 01 83 BF"));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(s.Sent(), FromHex("BE"));
  EXPECT_EQ(s.rd.FSerialLine.FLastAckn, 0xBE);
  EXPECT_NE(log.Text().find("ERROR: TQZ_ReportDevice[4].SerialGetReport LEN or CHK error: "
                            "LenFound=4 LenClaimed=4 ChkFound=1 ChkClaimed=131"),
            std::string::npos);
}

TEST(SerialReader, OverlongFrameIsCutAndRefused) {
  TLogCapture log;
  Serial s(log.Id());
  // With its length byte the frame passes the limit of 260. Reading goes on to the end byte, so
  // the rest is not taken for a new frame.
  s.device.FeedReceive(FromHex("05") + std::string(270, '\x01') + FromHex("BF"));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(s.Sent(), FromHex("BE"));
  EXPECT_NE(log.Text().find("too many bytes received: 261, maximal length: 260"),
            std::string::npos);
}

TEST(SerialReader, IllegalByteEndsTheCallWithItsError) {
  Serial s;
  // The stray byte uses up one call, but the frame behind it is kept for the next one.
  s.device.FeedReceive(FromHex("BE") + SerialFrame(TextReport(0x7100, "x")));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_Err_BadFormat);
  EXPECT_EQ(report, "SerialGetReport: received illegal $BE");
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, TextReport(0x7100, "x"));
  // In place of a frame byte it breaks the frame, which is refused.
  const std::string frame = SerialFrame(TextReport(0x7100, "yz"));
  s.Sent();
  // Replaces the fourth byte. The first call reports the illegal byte, the second reaches the end
  // of the damaged frame and refuses it.
  s.device.FeedReceive(frame.substr(0, 3) + FromHex("BE") + frame.substr(4));
  EXPECT_EQ(s.Read(report), QZ_Err_BadFormat);
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(s.Sent(), FromHex("BE"));
}

TEST(SerialReader, SilenceForgetsTheHalfFrameAndPolls) {
  ScopedManualClock clock;
  Serial s;
  const std::string frame = SerialFrame(TextReport(0x7100, "abc"));
  s.device.FeedReceive(frame.substr(0, 3));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  clock.Advance(1000);
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_TRUE(s.Sent().empty());  // one second is not yet too long
  // 1500 ms of silence in total now exceed the limit. The three old bytes are forgotten; otherwise
  // they would join the full frame fed below and spoil it.
  clock.Advance(500);
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(s.Sent(), FromHex("BC"));
  EXPECT_EQ(s.rd.FSerialLine.FSerialLenFound, 0);
  s.device.FeedReceive(frame);
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, TextReport(0x7100, "abc"));
}

TEST(SerialReader, CommandGoesOutByteByByteInPlaceOfTheAcknowledge) {
  Serial s;
  s.Queue(FromHex("85 50"));
  ASSERT_EQ(s.rd.FCmdList.size(), 1u);
  // The good frame gives the reader its chance to send, so the first command byte 85 goes out
  // where BF was due.
  s.device.FeedReceive(FromHex("04 79 01 82 BF"));
  std::string report;
  EXPECT_EQ(s.Read(report), QZ_No_Err);
  EXPECT_EQ(report, FromHex("7901"));
  EXPECT_EQ(s.Sent(), FromHex("85"));
  EXPECT_FALSE(s.rd.FCmdDone);
  // The command leaves the queue with its first byte, although it is not done until the last echo.
  EXPECT_TRUE(s.rd.FCmdList.empty());

  std::string answer;
  EXPECT_EQ(s.Read(answer), QZ_No_Err);  // no echo yet
  EXPECT_TRUE(s.Sent().empty());
  s.device.FeedReceive(FromHex("BF 85"));  // a repeated end byte is ignored
  EXPECT_EQ(s.Read(answer), QZ_No_Err);
  EXPECT_EQ(s.Sent(), FromHex("50"));
  s.device.FeedReceive(FromHex("51"));  // a wrong echo starts the command again
  EXPECT_EQ(s.Read(answer), QZ_No_Err);
  EXPECT_EQ(s.Sent(), FromHex("85"));
  EXPECT_FALSE(s.rd.FCmdDone);
  s.device.FeedReceive(FromHex("85"));
  s.Read(answer);
  EXPECT_EQ(s.Sent(), FromHex("50"));
  s.device.FeedReceive(FromHex("50"));
  EXPECT_EQ(s.Read(answer), QZ_No_Err);
  EXPECT_EQ(s.Sent(), FromHex("BF"));  // the postponed acknowledge
  EXPECT_TRUE(s.rd.FCmdDone);
  EXPECT_TRUE(s.rd.FSerialLine.FSerialCommand.empty());
}

TEST(SerialReader, NoCommandWhileTheDelayRuns) {
  ScopedManualClock clock;
  Serial s;
  s.device.SetDelayNextCmdMs(500);
  s.Queue(FromHex("85 50"));
  s.device.FeedReceive(SerialFrame(TextReport(0x7100, "x")));
  // The running delay keeps the command in the queue, so the frame gets its normal acknowledge.
  std::string report;
  s.Read(report);
  EXPECT_EQ(s.Sent(), FromHex("BF"));
  EXPECT_TRUE(s.rd.FCmdDone);
  EXPECT_EQ(s.rd.FCmdList.size(), 1u);
}

TEST(SerialReader, LoginBytesNeverReachTheLogs) {
  TLogCapture log;
  Serial s(log.Id());
  const std::string login = FromHex("85 12 C7 A3 99");
  s.Queue(login);
  s.device.FeedReceive(SerialFrame(TextReport(0x7100, "x")));
  std::string report;
  s.Read(report);
  EXPECT_EQ(s.Sent(), login.substr(0, 1));
  // Each echo releases the next byte, and the fifth and last one releases the acknowledge BF.
  for (size_t i = 0; i < login.size(); ++i) {
    s.device.FeedReceive(login.substr(i, 1));  // the device's echo
    s.Read(report);
  }
  EXPECT_TRUE(s.rd.FCmdDone);
  EXPECT_EQ(s.Sent(), login.substr(1) + FromHex("BF"));
  const std::string text = log.Text();
  // The first two bytes are logged openly, the ones after them only as dots.
  EXPECT_NE(text.find("{Cs85}"), std::string::npos);
  EXPECT_NE(text.find("{cs12}"), std::string::npos);
  EXPECT_NE(text.find("{cs..}"), std::string::npos);
  EXPECT_NE(text.find("[..]"), std::string::npos);
  for (const char* secret : {"C7", "A3", "99"}) {
    EXPECT_EQ(text.find(std::string("{cs") + secret), std::string::npos) << secret;
    EXPECT_EQ(text.find(std::string("[") + secret), std::string::npos) << secret;
  }
}

TEST(SerialReader, FailedWritesTakeTheDevicesText) {
  struct Case {
    QZ_Result device_result;
    QZ_Result expected;
  };
  // An interrupted transfer keeps its own code, while a disconnect is returned as QZ_WriteError.
  // The text comes from the device in both cases.
  for (const Case c : {Case{QZ_Err_DataTransferInterrupted, QZ_Err_DataTransferInterrupted},
                       Case{QZ_Err_Disconnected, QZ_WriteError}}) {
    Serial s;
    s.device.FailWrites(c.device_result, "line broken", 1);
    s.device.FeedReceive(SerialFrame(TextReport(0x7100, "x")));
    std::string report;
    EXPECT_EQ(s.Read(report), c.expected);
    EXPECT_EQ(report, "line broken");
    EXPECT_EQ(s.device.FResult.LastResult, QZ_No_Err);
  }
}

TEST(SerialReader, FailedCommandByteIsNotReportedAsSuccess) {
  Serial s;
  s.Queue(FromHex("85 50"));
  s.device.FeedReceive(FromHex("04 79 01 82 BF"));
  std::string report;
  s.Read(report);
  EXPECT_EQ(s.Sent(), FromHex("85"));
  // Breaks the second command byte, after the report was already delivered; the error must come
  // out of the call that reads the echo.
  s.device.FailWrites(QZ_Err_Disconnected, "line broken", 1);
  s.device.FeedReceive(FromHex("85"));  // the echo, then silence
  std::string answer;
  EXPECT_EQ(s.Read(answer), QZ_WriteError);
  EXPECT_EQ(answer, "line broken");
  EXPECT_EQ(s.device.FResult.LastResult, QZ_No_Err);
}

TEST(SerialReader, EspPeerHandsOverToTheEspReader) {
  Serial s(-1, peerESP);
  // Puts the serial handlers in by hand, so that the first Read has to notice the ESP peer and
  // exchange both.
  s.rd.FGetReport = &TQZ_ReportDevice::SerialGetReport;
  s.rd.FProcessCommand = &TQZ_ReportDevice::ProcessCommandSerial;
  std::string report;
  s.Read(report);
  EXPECT_TRUE(s.rd.FGetReport == &TQZ_ReportDevice::ESPGetReport);
  EXPECT_TRUE(s.rd.FProcessCommand == &TQZ_ReportDevice::BaseProcessCommand);
}

}  // namespace
