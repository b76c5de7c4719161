/*
 * Feeds hand-built ESP reports into a test device and compares what the reader makes of them. A
 * test builds the bytes with the helpers, puts them into the device with Feed, and takes results
 * back by the text path (FGetReport) or the record path (ESPGetReportStruct). Many tests write
 * reader or device fields directly to begin from a chosen state. Time checks of measurements need
 * a version first, so SetVersion or StartAt comes before them, and fields set by hand follow that
 * call. Tests of the heartbeat watch replace the clock before they create the reader.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "esp_report_builder.h"
#include "hex_bytes.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "report_device.h"
#include "secret_text.h"
#include "test_device.h"
#include "text_frame_builder.h"
#include "transmit_report.h"

namespace {

using qz_test::EspReportBuilder;
using qz_test::TextReport;

// Type bytes of the binary reports. Measurement types such as 0x03 or 0x60 are passed to the
// helpers as plain numbers.
constexpr uint8_t kMessage = 0x70, kToolsString = 0x71, kTimestamp = 0x72, kStatus = 0x73,
                  k7100 = 0x74, k7900 = 0x77, kNVS = 0x78, kHeartbeat = 0x7D, kDebugText = 0x7E;

// The reader puts the id in front of the text as two bytes, high byte first: 0x7001 comes out as
// 70 01.
std::string Message(uint16_t id, const std::string& text) {
  return EspReportBuilder(kMessage).Word(id).LengthPrefixed(text).Build();
}

// The value is fixed at 1.5 and MeasurementText expects the same number, so the two must change
// together. The FPGA time is in milliseconds and runs from 0 to 19999.
std::string Measurement(uint8_t type, uint16_t fpga_time, uint32_t counter = 0) {
  return EspReportBuilder(type).Word(fpga_time).CounterOrFlags(counter).DoubleValue(1.5).Build();
}

// The expected text of a measurement: the type, a zero byte and the eight bytes of 1.5 as they lie
// in memory. Read as an id, the first two bytes of type 0x03 are 0x0300, which is the ReportId on
// the record path.
std::string MeasurementText(uint8_t type) {
  double v = 1.5;
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &v, 8);
  // The braces choose the constructor that takes a list of characters. With parentheses the type
  // would be taken as a length, giving that many zero characters.
  return std::string{static_cast<char>(type), '\0'} + bytes;
}

// The text-protocol timestamp $7016: the 100-ms counter, most significant byte first.
std::string Timestamp7016(uint32_t counter) {
  std::string bytes;
  // The shifts 24, 16, 8 and 0 with a cast to one byte pick the bytes from the top down, so
  // counter 7 gives 00 00 00 07.
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(counter >> shift);
  return TextReport(0x7016, bytes);
}

// The third pair carries the pointers from which the buffer fill level is worked out; the first
// two pairs are just recognisable numbers.
std::string Heartbeat(uint32_t write_ptr = 0, uint32_t read_ptr = 0) {
  return EspReportBuilder(kHeartbeat).Pair(1, 2).Pair(3, 4).Pair(write_ptr, read_ptr).Build();
}

// The firmware number decides how the reader treats measurement times: 1.10 sends interval starts,
// 1.12 and 1.14 interval ends, and below 1.14 the reader adds the 100-ms timestamps itself.
std::string VersionText(const std::string& fw) {
  return "VRX / 1A2B 1 / FW: W6-" + fw + " 240115 / HW: 240101.01";
}

// A device and a reader joined together. Each test makes its own, so no stream state passes from
// one to another.
struct Esp {
  explicit Esp(TSourceType kind = QZ_CDC, int log_id = -1)
      : device(kind, peerESP, log_id), rd(&device) {}

  // For tests that expect a result other than QZ_No_Err; the string then holds the error text
  // instead of a report.
  QZ_Result Read(std::string& report) { return rd.FGetReport(report); }
  // An empty string means that the call succeeded but had no report to give, either because data
  // is incomplete or because a report was swallowed.
  std::string Next() {
    std::string r;
    EXPECT_EQ(Read(r), QZ_No_Err) << r;
    return r;
  }
  // Takes the version over as the device would send it.
  void SetVersion(const std::string& fw) {
    device.FeedReceive(Message(0x7001, VersionText(fw)));
    const std::string r = Next();
    // A failing ASSERT leaves only this helper, not the test that called it. The version answer is
    // consumed here, so the next read sees what the test feeds.
    ASSERT_EQ(r.substr(0, 2), "\x70\x01");
  }
  void Feed(const std::string& bytes) {
    // The split test feeds an empty first part when its cut is 0.
    if (!bytes.empty()) {
      ASSERT_TRUE(device.FeedReceive(bytes));
    }
  }
  // Bytes the reader has not consumed yet. A value of 0 after a read shows that the report was
  // taken to its last byte.
  size_t Left() { return device.GetReceiveCount(); }

  // Must stay declared before the reader: members are constructed in this order, the reader is
  // given the device's address, and it is destroyed first.
  TTestDevice device;
  TQZ_ReportDevice rd;
};

// ---- ReadTransmitReport ----

TEST(ReadTransmitReport, HostileHeadersAreFormatErrorsAndReadingGoesOnAtTheNextMagic) {
  const std::string good = Message(0x7F21, "ok");
  struct Case {
    const char* name;
    std::string bad;
  } cases[] = {
      {"wrong magic", EspReportBuilder(kMessage).Magic("VRX3").Build()},
      {"count 25", EspReportBuilder(kMessage).Count(25).Build() + std::string(200, 'x')},
      {"count 255", EspReportBuilder(kMessage).Count(255).Build()},
      {"garbage with partial magic", "VRVRX" + std::string(5000, 'q') + "VR"},
  };
  for (const auto& c : cases) {
    Esp e;
    // A good report follows the bad bytes in the same buffer. One error has to cover the whole bad
    // stretch, even the 5000 filler bytes, and the next read must give the good report complete.
    e.Feed(c.bad + good);
    std::string r;
    EXPECT_EQ(e.Read(r), QZ_Err_BadFormat) << c.name;
    EXPECT_EQ(r, "ReadTransmitReport: invalid report header") << c.name;
    EXPECT_EQ(e.Next(), TextReport(0x7F21, "ok")) << c.name;
    EXPECT_EQ(e.Left(), 0u) << c.name;
  }
}

TEST(ReadTransmitReport, ResynchronisationFindsAMagicAtAnyDistance) {
  const std::string good = Message(0x7F21, "ok");
  const std::string bad = EspReportBuilder(kMessage).Magic("VRX3").Build();
  // The stretch is the distance from the start of the bad header to the next good magic. The
  // values around 4096 and 8192 let the magic begin just before, on and just after a block edge of
  // that size.
  for (size_t stretch : {17u, 4095u, 4096u, 4097u, 8192u, 9000u}) {
    Esp e;
    // The stretch must not be less than the size of the bad report, because the subtraction is
    // unsigned and would wrap to a huge length.
    e.Feed(bad + std::string(stretch - bad.size(), 'q') + good);
    std::string r;
    EXPECT_EQ(e.Read(r), QZ_Err_BadFormat) << stretch;
    EXPECT_EQ(e.Next(), TextReport(0x7F21, "ok")) << stretch;
    EXPECT_EQ(e.Left(), 0u) << stretch;
  }
}

TEST(ReadTransmitReport, AReportWhoseValuesHaveNotArrivedStaysInTheBuffer) {
  const std::string rep = Message(0x7F21, "a longer message text");
  // Cuts the report at every position, inside the header as well as inside the text, starting with
  // nothing at all.
  for (size_t cut = 0; cut < rep.size(); ++cut) {
    Esp e2;
    e2.Feed(rep.substr(0, cut));
    // An incomplete report is no error: the read succeeds with an empty text and leaves the bytes
    // where they are, so that the rest can complete them.
    EXPECT_EQ(e2.Next(), "") << cut;
    EXPECT_EQ(e2.Left(), cut);
    e2.Feed(rep.substr(cut));
    EXPECT_EQ(e2.Next(), TextReport(0x7F21, "a longer message text")) << cut;
    EXPECT_EQ(e2.Left(), 0u);
  }
}

TEST(ReadTransmitReport, HeartbeatGivesTheDeviceBufferFillLevel) {
  struct Case {
    // With the write pointer behind the read pointer the ring of 0x20000 entries has wrapped: 0x10
    // + 0x20000 - 0x20 = 0x1FFF0 entries, times 4 gives 0x7FFC0 bytes. Without a wrap 0x20 - 0x10
    // = 0x10 entries give 0x40. The log line belongs to the wrapped case and shows the entries
    // before the multiplication.
    uint32_t w, r, amount;
    bool wrap_line;
  } cases[] = {{0x10, 0x20, (0x10 + 0x20000 - 0x20) * 4, true}, {0x20, 0x10, 0x40, false}};
  for (const auto& c : cases) {
    TLogCapture log;
    {
      // The reader and its device are destroyed at the end of this block, before the log text is
      // examined.
      Esp e(QZ_Remote, log.Id());
      e.Feed(Heartbeat(c.w, c.r));
      TTransmitReport rep;
      std::string err;
      EXPECT_EQ(e.rd.ReadTransmitReport(rep, err), QZ_No_Err);
      EXPECT_TRUE(rep.IsHeartbeat());
      EXPECT_EQ(e.device.GetDeviceBufferAmount(), c.amount);
      // A tick value of 0 stands for nothing received yet, which is also what a lost connection
      // sets it back to.
      EXPECT_NE(e.rd.FESPStream.FHeartbeatTicks, 0u);
    }
    const bool has_line = log.Text().find(
                              "Heartbeat WritePtr=00000010 ReadPtr=00000020 "
                              "Result=0001FFF0") != std::string::npos;
    EXPECT_EQ(has_line, c.wrap_line);
  }
}

TEST(ReadTransmitReport, LostConnectionRestartsTheStreamChecks) {
  Esp e;
  TESPStreamState& esp = e.rd.FESPStream;
  // Values that differ from the reset state, so that the reset by the failed read can be seen.
  esp.FExpectedFPGATime = 40;
  esp.FHeartbeatTicks = esp.FTimestampTicks = esp.FMeasurementTicks = 5;
  // The test device reports whatever is written into FResult, which lets a test stage a failure
  // without a real connection.
  e.device.FResult.LastResult = QZ_DeviceNotConnected;
  e.device.FResult.ErrorText = std::string("lost");
  std::string r;
  EXPECT_EQ(e.Read(r), QZ_DeviceNotConnected);
  EXPECT_EQ(r, "lost");
  // -1 means that no earlier time is known, so the next measurement is checked for alignment and
  // not against its predecessor.
  EXPECT_EQ(esp.FExpectedFPGATime, -1);
  EXPECT_EQ(esp.FHeartbeatTicks + esp.FTimestampTicks + esp.FMeasurementTicks, 0u);

  e.device.FResult.LastResult = QZ_Err_ReceiveBufferOverflow;
  // Only the code is set for this second failure, and the expected text is the reader's own
  // wording rather than the "lost" stored before.
  EXPECT_EQ(e.Read(r), QZ_Err_ReceiveBufferOverflow);
  EXPECT_EQ(r, "Buffer cleared after buffer overflow");
}

// ---- ESPGetReport: conversions ----

TEST(ESPGetReport, ConvertsEveryReportType) {
  struct Case {
    const char* name;
    std::string report;
    std::string text;
    // The key of the last NVS read, which the answer itself does not carry. It gives the
    // six-character tools strings their id: key 0 leads to 7901 and key 2 to 7902. The
    // four-character string becomes 7019 with the default key.
    uint8_t last_nvs_key = 255;
  };
  const std::string four = "\x01\x02\x03\x04";
  // Some conversions change the data. 7100 keeps the low 32 bits of each value, so
  // FFFFFFFF0000ABCD becomes 0000ABCD. 7900 passes its eight bytes on in memory order. The debug
  // text is a hex dump in which the word 0x0102 shows as 0201. A status word gets an id of its own
  // for FF, FE, FD and FB, while 0x12 is passed on as data of 7020.
  const Case cases[] = {
      {"tools string of 4", EspReportBuilder(kToolsString).LengthPrefixed(four).Build(),
       TextReport(0x7019, four)},
      {"tools string, key 0", EspReportBuilder(kToolsString).LengthPrefixed("abcdef").Build(),
       TextReport(0x7901, "abcdef"), 0},
      {"tools string, key 2", EspReportBuilder(kToolsString).LengthPrefixed("abcdef").Build(),
       TextReport(0x7902, "abcdef"), 2},
      {"message", Message(0x7F40, "hello"), TextReport(0x7F40, "hello")},
      {"7900", EspReportBuilder(k7900).Value(0x0102030405060708ULL).Build(),
       TextReport(0x7900, FromHex("0807060504030201"))},
      {"7100", EspReportBuilder(k7100).Value(0xFFFFFFFF0000ABCDULL).Value(5).Build(),
       TextReport(0x7100, " 0000ABCD 00000005")},
      {"status 7020", EspReportBuilder(kStatus).Word(0x12).Build(),
       TextReport(0x7020, std::string("\x12\x00", 2))},
      {"status FF", EspReportBuilder(kStatus).Word(0xFF).Build(), TextReport(0x7022)},
      {"status FE", EspReportBuilder(kStatus).Word(0xFE).Build(),
       TextReport(0x7FFA, "Too many users")},
      {"status FD", EspReportBuilder(kStatus).Word(0xFD).Build(), TextReport(0x7EFE)},
      {"status FB", EspReportBuilder(kStatus).Word(0xFB).Build(), TextReport(0x7EFD)},
      {"NVS blob 0", EspReportBuilder(kNVS).Nvs('b', 0).LengthPrefixed("xy").Build(),
       TextReport(0x7901, "xy")},
      {"NVS blob 3", EspReportBuilder(kNVS).Nvs('b', 3).LengthPrefixed("xy").Build(),
       TextReport(0x7902, "xy")},
      {"NVS i 5", EspReportBuilder(kNVS).Nvs('i', 5).LengthPrefixed("xy").Build(),
       TextReport(0x7019, "xy")},
      {"heartbeat", EspReportBuilder(kHeartbeat).Pair(0xA, 0xB).Build(),
       TextReport(0x7EFF, ";0000000A;0000000B")},
      {"debug text", EspReportBuilder(kDebugText).Word(0x0102).Build(),
       TextReport(0x7F20, "7E0002010000000000000000")},
      {"measurement before a version", Measurement(0x03, 10), MeasurementText(0x03)},
  };
  for (const auto& c : cases) {
    Esp e;
    // Set directly, as if a read of that key had been requested before the answer arrives.
    e.device.FSession.LastNVSKey = c.last_nvs_key;
    e.Feed(c.report);
    // Compared as hex, so that zero and control bytes stay visible when a case fails.
    EXPECT_EQ(ToHex(e.Next()), ToHex(c.text)) << c.name;
    EXPECT_EQ(e.Left(), 0u) << c.name;
  }
}

TEST(ESPGetReport, VersionMessageIsTakenOnce) {
  Esp e;
  // Stands for a version request still waiting in the queue.
  e.rd.FCmdList.push_back(std::string(1, '\x01'));
  e.Feed(Message(0x7001, VersionText("1.14")));
  e.Feed(Message(0x7001, VersionText("1.14")));
  std::string r;
  EXPECT_EQ(e.Read(r), QZ_No_Err);
  // The reader rewrites the device's wording: 1A2B is padded to 00001A2B, the 1 after it becomes
  // User 1 and the FW: label goes.
  EXPECT_EQ(r, TextReport(0x7001,
                          "VERSION VRX / # 00001A2B User 1 / W6-1.14 240115 / HW: "
                          "240101.01"));
  EXPECT_TRUE(e.rd.FCmdList.empty());  // the version request went with its answer
  // The repeated version message is consumed without giving a report.
  EXPECT_EQ(e.Next(), "");
  EXPECT_TRUE(e.rd.FVersionReceived);
}

TEST(ESPGetReport, InvalidVersionIsPassedOnAndAskedAgain) {
  Esp e;
  e.Feed(Message(0x7001, "garbage"));
  EXPECT_EQ(e.Next(), TextReport(0x7001, "garbage"));
  // The single byte 01 is the version request, sent again because the text could not be read as a
  // version.
  EXPECT_EQ(e.device.Writes(), std::vector<std::string>{std::string(1, '\x01')});
  EXPECT_FALSE(e.rd.FVersionReceived);
}

// ---- ESPGetReport: measurement stream ----

TEST(ESPGetReport, FPGATimeContinuityAtTenMilliseconds) {
  Esp e;
  e.SetVersion("1.14");
  // Must follow SetVersion, because taking over 1.14 selects interval-end times.
  e.rd.FVRXMeasIntervalEnd = false;  // interval-start times: 0, 10, 20, ...
  for (int t : {0, 10, 20, 30, 40}) {
    e.Feed(Measurement(0x03, static_cast<uint16_t>(t)));
    EXPECT_EQ(e.Next(), MeasurementText(0x03)) << t;
  }
  // After 40 the next time at 10 ms should be 50. The error comes out first and the measurement is
  // kept for the following read, so no data is lost.
  e.Feed(Measurement(0x03, 60));
  EXPECT_EQ(e.Next(), TextReport(0x7FF4, "FPGA time Error, expected=50 found=60"));
  EXPECT_EQ(e.Next(), MeasurementText(0x03));
  // The check carries on from the time that was received, 60, so 70 is accepted without a further
  // error.
  e.Feed(Measurement(0x03, 70));
  EXPECT_EQ(e.Next(), MeasurementText(0x03));
  // Wraps at 20000.
  e.rd.FESPStream.FExpectedFPGATime = 19990;
  // Despite its name the field holds the time checked last, not the next one: 19990 + 10 = 20000,
  // which wraps to 0.
  e.Feed(Measurement(0x03, 0));
  EXPECT_EQ(e.Next(), MeasurementText(0x03));
}

TEST(ESPGetReport, StartAlignmentAndSpecialTimes) {
  {
    Esp e;
    e.SetVersion("1.14");  // interval-end times: 9, 19, 29, ...
    // With no earlier time the reader tests alignment: an interval end at 10 ms needs time + 1 to
    // be a multiple of 10, which 10 does not meet.
    e.Feed(Measurement(0x03, 10));
    // The check expected the last interval end at or before 10.
    EXPECT_EQ(e.Next(), TextReport(0x7FF4, "FPGA time Error, expected=9 found=10"));
    EXPECT_EQ(e.Next(), MeasurementText(0x03));
    e.Feed(Measurement(0x03, 20));
    EXPECT_EQ(e.Next(), MeasurementText(0x03));  // continuity holds after the restart
  }
  {
    Esp e;
    e.SetVersion("1.14");
    e.Feed(Measurement(0x03, 0));  // the interval end before 0 is 19999
    EXPECT_EQ(e.Next(), TextReport(0x7FF4, "FPGA time Error, expected=19999 found=0"));
  }
  {
    Esp e;
    e.SetVersion("1.10");
    // Rounded down to the 10-ms grid, 17 gives 10, the start that should have been sent.
    e.Feed(Measurement(0x03, 17));  // interval start: 10
    EXPECT_EQ(e.Next(), TextReport(0x7FF4, "FPGA time Error, expected=10 found=17"));
  }
  {
    Esp e;
    e.SetVersion("1.14");
    // 19 + 1 is a multiple of 10, so this first measurement is aligned and no error comes before
    // it.
    e.Feed(Measurement(0x03, 19));
    EXPECT_EQ(e.Next(), MeasurementText(0x03));
  }
  {
    Esp e;
    e.SetVersion("1.14");
    e.Feed(Measurement(0x60, 0));  // checked as 19999
    EXPECT_EQ(e.Next(), MeasurementText(0x60));
    // The field keeps the shifted time, so the next measurement of this type is compared with
    // 19999 and not with 0.
    EXPECT_EQ(e.rd.FESPStream.FExpectedFPGATime, 19999);
  }
  {
    // Rates without an interval are passed on unchecked, without dividing by 0.
    Esp e;
    e.SetVersion("1.10");
    // 7 and 3 are neither on a common grid nor in order, so a check of any kind would report an
    // error here.
    e.Feed(Measurement(0x0E, 7) + Measurement(0x0E, 3));
    EXPECT_EQ(e.Next(), MeasurementText(0x0E));
    EXPECT_EQ(e.Next(), MeasurementText(0x0E));
  }
}

TEST(ESPGetReport, ModeRateChangeRestartsTheCheck) {
  Esp e;
  e.SetVersion("1.14");
  // Going on from 9 in steps of 20 ms would ask for 29. A new type drops the earlier time and
  // tests alignment alone, and 19 + 1 is a multiple of 20.
  e.Feed(Measurement(0x03, 9) + Measurement(0x04, 19));
  EXPECT_EQ(e.Next(), MeasurementText(0x03));
  EXPECT_EQ(e.Next(), MeasurementText(0x04));  // 19 is aligned at 20 ms: no error
}

TEST(ESPGetReport, TimestampsForFirmwareBefore114) {
  {
    // Interval start (1.10): the timestamp comes before the measurement.
    Esp e;
    e.SetVersion("1.10");
    // The last 100-ms step was at FPGA time 200 with counter 7. The measurement at 300 begins the
    // next step, so the counter becomes 8 and the device time 8 * 100 + 0 = 800.
    e.rd.F100msCounter = 7;
    e.rd.FESPStream.FLast100msFPGATime = 200;
    e.rd.FDeviceMs = 0;
    e.Feed(Measurement(0x03, 300));
    EXPECT_EQ(e.Next(), Timestamp7016(8));
    EXPECT_EQ(e.Next(), MeasurementText(0x03));
    EXPECT_EQ(e.rd.FDeviceMs, 800);
  }
  {
    // Interval end (1.12): the measurement first, the timestamp with counter + 1 next.
    Esp e;
    e.SetVersion("1.12");
    // The interval ending at 299 is the last one before the 300 boundary. The measurement still
    // belongs to count 41 and the timestamp after it opens count 42.
    e.Feed(Measurement(0x03, 299, 41));
    EXPECT_EQ(e.Next(), MeasurementText(0x03));
    EXPECT_EQ(e.Next(), Timestamp7016(42));
  }
  {
    // From 1.14 on, and at rates slower than 100 ms, the device sends its own.
    Esp e;
    e.SetVersion("1.14");
    e.Feed(Measurement(0x03, 299));
    EXPECT_EQ(e.Next(), MeasurementText(0x03));
    EXPECT_EQ(e.Next(), "");
    Esp slow;
    slow.SetVersion("1.10");
    slow.Feed(Measurement(0x07, 200));
    EXPECT_EQ(slow.Next(), MeasurementText(0x07));
    EXPECT_EQ(slow.Next(), "");
  }
}

TEST(ESPGetReport, TimestampReports) {
  Esp e;
  // A known time, to show that a timestamp off the grid also throws away the continuity of the
  // measurements.
  e.rd.FESPStream.FExpectedFPGATime = 40;
  e.Feed(EspReportBuilder(kTimestamp).Word(250).CounterOrFlags(7).Build());
  EXPECT_EQ(e.Next(), "");  // off the 100-ms grid
  EXPECT_EQ(e.rd.FESPStream.FExpectedFPGATime, -1);
  // 300 lies on the 100-ms grid, so the timestamp is passed on and sets the device time to 7 * 100
  // = 700.
  e.Feed(EspReportBuilder(kTimestamp).Word(300).CounterOrFlags(7).Build());
  EXPECT_EQ(e.Next(), Timestamp7016(7));
  EXPECT_EQ(e.rd.FDeviceMs, 700);
  EXPECT_NE(e.rd.FESPStream.FTimestampTicks, 0u);
}

// ---- ESPGetReport: heartbeat watch ----

TEST(ESPGetReport, HeartbeatWarnsOnceWhenNothingElseComes) {
  // Time stands still until Advance is called, which makes the limit of 5000 ms testable to the
  // millisecond. It has to exist before the reader takes its first ticks.
  ScopedManualClock clock;
  Esp e;
  e.Feed(Heartbeat());
  EXPECT_EQ(e.Next().substr(0, 2), "\x7E\xFF");
  clock.Advance(5000);
  e.Feed(Heartbeat());
  EXPECT_EQ(e.Next().substr(0, 2), "\x7E\xFF");  // 5000 ms is not yet silent
  // Now 5001 ms after the first heartbeat. The heartbeat in between did not restart the count, or
  // no warning would be due.
  clock.Advance(1);
  e.Feed(Heartbeat());
  EXPECT_EQ(e.Next(), TextReport(0x7FF7,
                                 "Device does not send measurement data: Please check "
                                 "reference!"));
  EXPECT_EQ(e.Next().substr(0, 2), "\x7E\xFF");  // the heartbeat itself
  clock.Advance(10000);
  e.Feed(Heartbeat());
  EXPECT_EQ(e.Next().substr(0, 2), "\x7E\xFF");  // no second warning
  // A measurement clears the warning; silence afterwards warns again.
  e.SetVersion("1.14");
  // 9 is an aligned interval end at 10 ms, so the read below gets the measurement and not an FPGA
  // time error.
  e.Feed(Measurement(0x03, 9));
  e.Next();
  clock.Advance(5001);
  e.Feed(Heartbeat());
  EXPECT_EQ(e.Next().substr(0, 2), "\x7F\xF7");
}

TEST(ESPGetReport, HeartbeatWarningVariants) {
  ScopedManualClock clock;
  {
    Esp e;
    // A timestamp with counter 0 and no measurement before it sets FTimestampWithoutHistory, and
    // that flag selects the warning that also asks for a re-power.
    e.Feed(EspReportBuilder(kTimestamp).Word(0).CounterOrFlags(0).Build());
    EXPECT_EQ(e.Next(), Timestamp7016(0));
    EXPECT_TRUE(e.rd.FESPStream.FTimestampWithoutHistory);
    e.Feed(Heartbeat());
    e.Next();
    clock.Advance(5001);
    e.Feed(Heartbeat());
    EXPECT_EQ(e.Next(), TextReport(0x7FF7,
                                   "Device does not send measurement data: Please check "
                                   "reference clock and re-power!"));
  }
  // Two conditions that hold the warning back: the ContextTool setting, and a 7FF9 message by
  // which the device has already reported a clock error.
  for (int variant = 0; variant < 2; ++variant) {
    Esp e;
    if (variant == 0) e.device.SetUp().ContextTool = true;
    if (variant == 1) {
      e.Feed(Message(0x7FF9, "reference clock error"));
      e.Next();
    }
    e.Feed(Heartbeat());
    e.Next();
    clock.Advance(6000);
    e.Feed(Heartbeat());
    EXPECT_EQ(e.Next().substr(0, 2), "\x7E\xFF") << variant;
  }
}

// ---- ESPGetReport: overflow, recovery, commands ----

TEST(ESPGetReport, OverflowStatusAndItsMessageCountOnce) {
  Esp e;
  // The status itself already gives the 7FF2 text. The message that follows it is swallowed, so
  // one overflow yields one report and raises RestartCount once.
  e.Feed(EspReportBuilder(kStatus).Word(0xFC).Build());
  e.Feed(Message(0x7FF2, "Transmit Buffer Overflow"));
  EXPECT_EQ(e.Next(), TextReport(0x7FF2, "Transmit Buffer Overflow"));
  EXPECT_EQ(e.Next(), "");
  EXPECT_EQ(e.device.Stats().Statistics.Get().DeviceBufferAmount.RestartCount, 1);
  // With no status before it the message counts as an overflow of its own, which brings
  // RestartCount to 2.
  e.Feed(Message(0x7FF2, "Transmit Buffer Overflow"));
  EXPECT_EQ(e.Next(), TextReport(0x7FF2, "Transmit Buffer Overflow"));
  EXPECT_EQ(e.device.Stats().Statistics.Get().DeviceBufferAmount.RestartCount, 2);
}

TEST(ESPGetReport, OverflowStatusWithoutItsMessageIsLogged) {
  TLogCapture log;
  {
    Esp e(QZ_CDC, log.Id());
    e.Feed(EspReportBuilder(kStatus).Word(0xFC).Build() + Message(0x7F40, "x"));
    // Takes the 7FF2 text made from the status. The report after it is not the 7FF2 message, which
    // causes the log line and clears FOverflowSeen.
    e.Next();
    EXPECT_EQ(e.Next(), TextReport(0x7F40, "x"));
    EXPECT_FALSE(e.rd.FESPStream.FOverflowSeen);
  }
  EXPECT_NE(log.Text().find(".ESPGetReport Status TransmitBufferOverflow ohne 7FF2"),
            std::string::npos);
}

TEST(ESPGetReport, RecoveryIsReportedBeforeTheReport) {
  Esp e;
  e.Feed(Message(0x7F40, "x"));
  e.device.FResult.LastResult = QZ_No_Err_Recovered;
  e.device.FResult.ErrorText = std::string("recovered");
  std::string r;
  // The recovery is returned on its own and the waiting message stays in the buffer for the next
  // read, so neither hides the other.
  EXPECT_EQ(e.Read(r), QZ_No_Err_Recovered);
  EXPECT_EQ(r, "recovered");
  EXPECT_EQ(e.Next(), TextReport(0x7F40, "x"));
}

TEST(ESPGetReport, QueuedCommandsGoOutBetweenReads) {
  Esp e;
  std::string cmd = "C1";
  e.rd.SendCommand(cmd);
  // Measurements before a version end early; commands still get their turn.
  e.Feed(Measurement(0x03, 10) + Measurement(0x03, 20));
  EXPECT_EQ(e.Next(), MeasurementText(0x03));
  EXPECT_FALSE(e.rd.FCmdDone);
  // This read returns nothing although the second measurement is waiting: it is the command's
  // turn. The measurement comes with the read after it.
  EXPECT_EQ(e.Next(), "");
  EXPECT_EQ(e.device.Writes(), std::vector<std::string>{"C1"});
  EXPECT_EQ(e.Next(), MeasurementText(0x03));
}

// ---- ESPGetReportStruct ----

struct Records : Esp {
  using Esp::Esp;
  // Hides Esp::Next but does not override it: Esp::SetVersion would still read by the text path,
  // which is why StartAt takes the version over itself.
  TQZ_ReportStruct Next() {
    TQZ_ReportStruct rec;
    // Stays QZ_No_Err even for a bad header, because the record path delivers failures as records
    // of kind rdError with the code in ErrorCode.
    EXPECT_EQ(rd.ESPGetReportStruct(rec), QZ_No_Err);
    return rec;
  }
  // Takes the version over, then starts the device time at the counter.
  void StartAt(const std::string& fw, uint32_t counter) {
    device.FeedReceive(Message(0x7001, VersionText(fw)));
    ASSERT_EQ(Next().ReportId, 0x7001);
    rd.FDeviceMs = 0;
    rd.F100msCounter = counter;
  }
};

TEST(ESPGetReportStruct, RecordsOfTheReportTypes) {
  struct Case {
    const char* name;
    std::string report;
    TReportDataKind kind;
    uint16_t id;
    std::string data;
  };
  // The ids match the text path, but numbers may stay binary: the heartbeat gives two 32-bit
  // integers instead of hex text, and 7900 gives a double. Cutting two bytes from MeasurementText
  // leaves the eight bytes of 1.5.
  const Case cases[] = {
      {"message", Message(0x7F40, "hi"), rdMessage, 0x7F40, "hi"},
      {"7100", EspReportBuilder(k7100).Value(0xABCD).Build(), rdMessage, 0x7100, " 0000ABCD"},
      {"7900", EspReportBuilder(k7900).DoubleValue(1.5).Build(), rdDouble, 0x7900,
       MeasurementText(0).substr(2)},
      {"status FE", EspReportBuilder(kStatus).Word(0xFE).Build(), rdMessage, 0x7FFA,
       "Too many users"},
      {"status FF", EspReportBuilder(kStatus).Word(0xFF).Build(), rdMessage, 0x7022, ""},
      {"status FD", EspReportBuilder(kStatus).Word(0xFD).Build(), rdMessage, 0x7EFE, ""},
      {"status FB", EspReportBuilder(kStatus).Word(0xFB).Build(), rdMessage, 0x7EFD, ""},
      {"status 12", EspReportBuilder(kStatus).Word(0x12).Build(), rdMessage, 0x7020,
       std::string("\x12\x00", 2)},
      {"NVS i 5", EspReportBuilder(kNVS).Nvs('i', 5).LengthPrefixed("ab").Build(), rdMessage,
       0x7019, "ab"},
      {"tools 4", EspReportBuilder(kToolsString).LengthPrefixed("abcd").Build(), rdMessage, 0x7019,
       "abcd"},
      {"heartbeat", EspReportBuilder(kHeartbeat).Pair(1, 2).Build(), rdInt32, 0x7EFF,
       FromHex("0100000002000000")},
      {"timestamp", EspReportBuilder(kTimestamp).Word(300).CounterOrFlags(7).Build(), rdMessage,
       0x7016, FromHex("00000007")},
      {"other", EspReportBuilder(kDebugText).Build(), rdMessage, 0x7F20,
       "7E0000000000000000000000"},
  };
  for (const auto& c : cases) {
    Records e;
    e.Feed(c.report);
    TQZ_ReportStruct rec = e.Next();
    EXPECT_EQ(rec.Kind, c.kind) << c.name;
    EXPECT_EQ(rec.ReportId, c.id) << c.name;
    EXPECT_EQ(ToHex(rec.GetDataString()), ToHex(c.data)) << c.name;
  }
}

TEST(ESPGetReportStruct, NVSBlobsGive7901And7902Records) {
  Records e;
  // A blob with one big-endian value, 1000. The record still has 24 values, the fixed size of a
  // 7901 result.
  e.Feed(EspReportBuilder(kNVS).Nvs('b', 0).LengthPrefixed(FromHex("000003E8")).Build());
  TQZ_ReportStruct rec = e.Next();
  EXPECT_EQ(rec.Kind, rdDouble);
  EXPECT_EQ(rec.ReportId, 0x7901);
  EXPECT_EQ(rec.GetValueCount(), 24);
  // An FRAM answer of zeros: the empty-FHR result with its first six characters cut.
  e.Feed(EspReportBuilder(kNVS).Nvs('b', 2).LengthPrefixed(std::string(8, '\0')).Build());
  rec = e.Next();
  EXPECT_EQ(rec.Kind, rdMessage);
  EXPECT_EQ(rec.ReportId, 0x7902);
  // A text of empty channels begins 0;0;0/0;0;0/, so cutting one channel of six characters leaves
  // the next one in front.
  EXPECT_EQ(rec.GetDataString().substr(0, 6), "0;0;0/");
}

TEST(ESPGetReportStruct, MeasurementChecksAndTimestamps) {
  Records e;
  // Here the two paths differ: without a version the text path passes a measurement on, while the
  // record path drops it.
  e.Feed(Measurement(0x03, 10));
  EXPECT_EQ(e.Next().Kind, rdNone);  // no version yet: dropped
  e.Feed(Message(0x7001, VersionText("1.10")));
  TQZ_ReportStruct rec = e.Next();
  EXPECT_EQ(rec.ReportId, 0x7001);
  EXPECT_EQ(rec.GetDataString(),
            "VERSION VRX / # 00001A2B User 1 / W6-1.10 240115 / HW: 240101.01");
  e.Feed(Message(0x7001, VersionText("1.10")));
  EXPECT_EQ(e.Next().Kind, rdNone);  // repeated

  // Two reports give three records: the measurement at 40, the error for 60 and then the
  // measurement at 60 itself.
  e.Feed(Measurement(0x03, 40) + Measurement(0x03, 60));
  rec = e.Next();
  EXPECT_EQ(rec.Kind, rdDouble);
  EXPECT_EQ(rec.ReportId, 0x0300);
  rec = e.Next();
  EXPECT_EQ(rec.ReportId, 0x7FF4);
  EXPECT_EQ(rec.GetDataString(), "FPGA time Error, expected=50 found=60");
  EXPECT_EQ(e.Next().ReportId, 0x0300);

  // Interval-start firmware counts its own 100-ms steps.
  e.rd.F100msCounter = 3;
  // 90 as the last checked time makes 100 continuous, so the only extra record is the timestamp
  // for the step from counter 3 to 4.
  e.rd.FESPStream.FExpectedFPGATime = 90;
  e.Feed(Measurement(0x03, 100));
  rec = e.Next();
  EXPECT_EQ(rec.ReportId, 0x7016);  // the synthesised timestamp first
  EXPECT_EQ(rec.GetDWord(), 4u);
  EXPECT_EQ(e.Next().ReportId, 0x0300);
}

// Firmware below 1.14 at 10 ms: the device time of every measurement and
// synthesised timestamp, by the record path (each record's Ms) and by the
// text path (the device time after each report), is the same and never goes
// back.
TEST(ESPReaders, BothPathsGiveTheSameDeviceTimes) {
  struct Step {
    uint16_t id;
    int64_t ms;
  };
  struct Case {
    const char* fw;
    std::vector<uint16_t> times;
    std::vector<Step> steps;
  };
  // The time is counter * 100 plus the FPGA time within its 100 ms. From counter 2, 290 and 19990
  // both give 290, and the next measurement raises the counter to 3, giving 300. In the 1.12 case
  // the timestamp after 299 keeps the time 299, as the next count starts with 309.
  const Case cases[] = {
      {"1.10", {290, 300, 310}, {{0x0300, 290}, {0x7016, 300}, {0x0300, 300}, {0x0300, 310}}},
      {"1.10", {19990, 0, 10}, {{0x0300, 290}, {0x7016, 300}, {0x0300, 300}, {0x0300, 310}}},
      // Interval end: the device's own counter; the timestamp follows its step.
      {"1.12", {289, 299, 309}, {{0x0300, 289}, {0x0300, 299}, {0x7016, 299}, {0x0300, 309}}},
  };
  for (const Case& c : cases) {
    const bool start = std::string(c.fw) == "1.10";
    Records rec_path;
    Esp text_path;
    rec_path.StartAt(c.fw, 2);
    text_path.SetVersion(c.fw);
    for (TQZ_ReportDevice* rd : {&rec_path.rd, &text_path.rd}) {
      rd->FDeviceMs = 0;
      rd->F100msCounter = 2;
      // Rounded down to 100 ms, 290 gives 200 and 19990 gives 19900, so the first measurement does
      // not count as a new step.
      rd->FESPStream.FLast100msFPGATime = start ? c.times[0] / 100 * 100 : 0;
    }
    for (uint16_t t : c.times) {
      // Interval-start firmware gets counter 0, so a right result shows that the reader counted
      // for itself. For 1.12 the counter follows the time: 289 and 299 send 2, 309 sends 3.
      const std::string m = Measurement(0x03, t, start ? 0 : t / 100);
      rec_path.Feed(m);
      text_path.Feed(m);
    }
    for (const Step& step : c.steps) {
      const TQZ_ReportStruct rec = rec_path.Next();
      EXPECT_EQ(rec.ReportId, step.id) << c.fw << " " << c.times[0];
      EXPECT_EQ(rec.Ms, step.ms) << c.fw << " " << c.times[0];
      const std::string text = text_path.Next();
      EXPECT_EQ(text.substr(0, 2), TextReport(step.id)) << c.fw << " " << c.times[0];
      if (step.id == 0x0300) {
        EXPECT_EQ(text_path.rd.FDeviceMs, step.ms) << c.fw << " " << c.times[0];
      }
    }
  }
}

// An FPGA-time error does not stop the counting: the timestamp of the step
// still comes, before the error and its measurement.
TEST(ESPGetReportStruct, TimestampOfAMeasurementWithAnFPGATimeError) {
  Records e;
  e.StartAt("1.10", 2);
  e.rd.FESPStream.FLast100msFPGATime = 200;
  // 280 gives 2 * 100 + 80 = 280. The jump to 300 skips 290, yet it also crosses a 100-ms step, so
  // this one report gives three records.
  e.Feed(Measurement(0x03, 280) + Measurement(0x03, 300));
  EXPECT_EQ(e.Next().Ms, 280);
  TQZ_ReportStruct rec = e.Next();
  EXPECT_EQ(rec.ReportId, 0x7016);
  EXPECT_EQ(rec.GetDWord(), 3u);
  EXPECT_EQ(rec.Ms, 300);
  rec = e.Next();
  EXPECT_EQ(rec.ReportId, 0x7FF4);
  EXPECT_EQ(rec.GetDataString(), "FPGA time Error, expected=290 found=300");
  rec = e.Next();
  EXPECT_EQ(rec.ReportId, 0x0300);
  EXPECT_EQ(rec.Ms, 300);
}

TEST(ESPGetReportStruct, Type60TimeIsShiftedOnlyForTheChecks) {
  Records e;
  e.StartAt("1.14", 5);
  // FPGA time 0 is checked as 19999, but the record's time uses the time sent.
  e.Feed(Measurement(0x60, 0) + Measurement(0x60, 1));
  TQZ_ReportStruct rec = e.Next();
  ASSERT_EQ(rec.ReportId, 0x6000);
  // 5 * 100 + 0. With the shifted time the record would get 599 and the next one 500, so the
  // device time would run backwards.
  EXPECT_EQ(rec.Ms, 500);
  rec = e.Next();
  ASSERT_EQ(rec.ReportId, 0x6000);  // 19999 then 0: continuous
  EXPECT_EQ(rec.Ms, 501);

  // The text path keeps the same device time.
  Esp text;
  text.SetVersion("1.14");
  text.rd.FDeviceMs = 0;
  text.rd.F100msCounter = 5;
  text.Feed(Measurement(0x60, 0) + Measurement(0x60, 1));
  EXPECT_EQ(text.Next(), MeasurementText(0x60));
  EXPECT_EQ(text.rd.FDeviceMs, 500);
  EXPECT_EQ(text.Next(), MeasurementText(0x60));
  EXPECT_EQ(text.rd.FDeviceMs, 501);
}

TEST(ESPGetReportStruct, HeartbeatWarningAndOverflow) {
  ScopedManualClock clock;
  Records e;
  e.Feed(Heartbeat());
  EXPECT_EQ(e.Next().ReportId, 0x7EFF);
  clock.Advance(5001);
  e.Feed(Heartbeat());
  TQZ_ReportStruct rec = e.Next();
  EXPECT_EQ(rec.ReportId, 0x7FF7);
  EXPECT_EQ(rec.GetDataString(), "Device does not send measurement data: Please check reference!");
  EXPECT_EQ(e.Next().ReportId, 0x7EFF);

  // Both reports are fed together; the status gives the 7FF2 record and its message an empty one
  // of kind rdNone.
  e.Feed(EspReportBuilder(kStatus).Word(0xFC).Build() +
         Message(0x7FF2, "Transmit Buffer Overflow"));
  EXPECT_EQ(e.Next().ReportId, 0x7FF2);
  EXPECT_EQ(e.Next().Kind, rdNone);
  EXPECT_EQ(e.device.Stats().Statistics.Get().DeviceBufferAmount.RestartCount, 1);
}

TEST(ESPGetReportStruct, ErrorsAndRecovery) {
  Records e;
  e.Feed(EspReportBuilder(kMessage).Magic("XXXX").Build());
  TQZ_ReportStruct rec = e.Next();
  EXPECT_EQ(rec.Kind, rdError);
  EXPECT_EQ(rec.ErrorCode, QZ_Err_BadFormat);

  e.Feed(Message(0x7F40, "x"));
  // A recovery also arrives as an rdError record, so a consumer has to look at ErrorCode to tell
  // it from a failure.
  e.device.FResult.LastResult = QZ_No_Err_Recovered;
  e.device.FResult.ErrorText = std::string("recovered");
  rec = e.Next();
  EXPECT_EQ(rec.Kind, rdError);
  EXPECT_EQ(rec.ErrorCode, QZ_No_Err_Recovered);
  EXPECT_EQ(e.Next().ReportId, 0x7F40);
}

// ---- the device's password ----

const std::string kPassword = FromHex("5EC7E791");

bool ShowsPassword(const std::string& text) {
  return ShowsSecret(text, kPassword);
}

// Runs both paths for two source kinds, each with and without a recovery in front, since all of
// these could carry the value into a report or a log.
TEST(PasswordAnswer, ItsValueReachesNoLogAndNoReport) {
  // The answer to a read of NVS integer 1: the device's remote-login password.
  const std::string answer = EspReportBuilder(kNVS).Nvs('i', 1).LengthPrefixed(kPassword).Build();
  TLogCapture log;
  TLogCapture stream;  // a binary file's stream log has the next id
  ASSERT_EQ(stream.Id(), log.Id() + 1);
  for (TSourceType kind : {QZ_CDC, QZ_BinFile}) {
    for (bool recovered : {false, true}) {
      Esp text_path(kind, log.Id());
      // Switches on the logging of raw reports. Without it the logs would lack the password simply
      // because nothing was written.
      text_path.device.SetUp().LowLevelLog = true;
      text_path.Feed(answer);
      if (recovered) text_path.device.FResult.LastResult = QZ_No_Err_Recovered;
      std::string r;
      text_path.Read(r);
      if (recovered) r = text_path.Next();  // the report after the recovery
      // NVS integer 5 is passed on as 7019 with its data; integer 1 comes out as a 7F20 text that
      // must not show the value.
      EXPECT_EQ(r.substr(0, 2), "\x7F\x20") << kind;
      EXPECT_FALSE(ShowsPassword(r)) << r;

      Records record_path(kind, log.Id());
      record_path.device.SetUp().LowLevelLog = true;
      record_path.Feed(answer);
      if (recovered) record_path.device.FResult.LastResult = QZ_No_Err_Recovered;
      TQZ_ReportStruct rec = record_path.Next();
      if (recovered) rec = record_path.Next();
      EXPECT_EQ(rec.ReportId, 0x7F20) << kind;
      EXPECT_FALSE(ShowsPassword(rec.GetDataString())) << rec.GetDataString();
    }
  }
  // Checked once at the end, over the lines of all readers in both logs.
  const std::string lines = log.Text() + stream.Text();
  EXPECT_NE(lines.find(".ReadTransmitReport "), std::string::npos);  // the report was logged
  EXPECT_FALSE(ShowsPassword(lines)) << lines;
}

}  // namespace
