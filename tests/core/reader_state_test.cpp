// Where one open's stream meets the next: the uploader makes a report device
// for each open, and what a reader held of the stream before (a frame half
// collected, a resynchronisation under way, a report held back) is not
// carried into the next open's stream.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "esp_report_builder.h"
#include "hex_bytes.h"
#include "report_device.h"
#include "test_device.h"
#include "text_frame_builder.h"

namespace {

using qz_test::EncodeTextFrame;
using qz_test::EspReportBuilder;
using qz_test::TextReport;

std::string EspMessage(uint16_t id, const std::string& text) {
  return EspReportBuilder(0x70).Word(id).LengthPrefixed(text).Build();
}

TEST(ReaderState, TheNextOpensStreamIsReadFromItsStart) {
  struct Case {
    const char* name;
    TSourceType kind;
    TPeerType peer;
    std::string left;       // what the open before received, cut where it closed
    bool recovered;         // that open's connection was restored meanwhile
    QZ_Result left_result;  // what reading it gave
    std::string next;       // the next open's stream
    std::string expected;   // its first report
  } cases[] = {
      // A $BE leaves the stream to be skipped up to the next end byte.
      {"text frames, resynchronising", QZ_CDC, peerColdfire, FromHex("00057901BE00"), false,
       QZ_Err_BadFormat, EncodeTextFrame(TextReport(0x7901)), TextReport(0x7901)},
      {"serial line, half a frame", QZ_Serial, peerColdfire, FromHex("0479"), false, QZ_No_Err,
       FromHex("04790182BF"), TextReport(0x7901)},
      // The recovery is told first; the report read with it is held back.
      {"ESP stream, a report held back", QZ_CDC, peerESP, EspMessage(0x7F40, "old"), true,
       QZ_No_Err_Recovered, EspMessage(0x7F40, "new"), TextReport(0x7F40, "new")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTestDevice device(c.kind, c.peer);
    auto reports = std::make_unique<TQZ_ReportDevice>(&device);
    ASSERT_TRUE(device.FeedReceive(c.left));
    if (c.recovered) {
      device.FResult.LastResult = QZ_No_Err_Recovered;
      device.FResult.ErrorText = std::string("recovered");
    }
    std::string r;
    EXPECT_EQ(reports->FGetReport(r), c.left_result) << ToHex(r);

    // The close as the uploader does it, then the next open.
    device.ClosePort();
    device.ClearBuffers();
    reports = std::make_unique<TQZ_ReportDevice>(&device);
    ASSERT_TRUE(device.FeedReceive(c.next));
    EXPECT_EQ(reports->FGetReport(r), QZ_No_Err) << ToHex(r);
    EXPECT_EQ(ToHex(r), ToHex(c.expected));
  }
}

}  // namespace
