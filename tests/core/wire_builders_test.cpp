// The shared test encoders checked against the worked examples of the wire
// formats, so that every reader and simulated device builds on sound frames.
#include <gtest/gtest.h>

#include <string>

#include "cdc_block_builder.h"
#include "esp_report_builder.h"
#include "text_frame_builder.h"

namespace {

// Takes ints so that values above 7F need no cast, and keeps zero bytes.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

TEST(TextFrameBuilderTest, WorkedExamples) {
  using qz_test::EncodeTextFrame;
  EXPECT_EQ(EncodeTextFrame(Bytes({0x70, 0x21, 0x00, 0x00, 0x05})),
            Bytes({0x00, 0x07, 0x70, 0x21, 0x00, 0x00, 0x05, 0x63, 0xBF}));
  // BD goes out as BC C1, and the leading 01 counts that escape. Length and checksum ignore
  // escaping: 05+79+01+BD = 13C, and C4 brings it to 200.
  EXPECT_EQ(EncodeTextFrame(Bytes({0x79, 0x01, 0xBD})),
            Bytes({0x01, 0x05, 0x79, 0x01, 0xBC, 0xC1, 0xC4, 0xBF}));
  EXPECT_EQ(EncodeTextFrame(Bytes({0x79, 0x01})), Bytes({0x00, 0x04, 0x79, 0x01, 0x82, 0xBF}));
  EXPECT_EQ(qz_test::TextReport(0x7001, "V"), Bytes({0x70, 0x01, 'V'}));
}

// BuildReportFrame refuses this size, but the test encoder still builds it: 186 + 2 is BC, sent as
// the pair BC C0.
TEST(TextFrameBuilderTest, EscapesLengthAndChecksumToo) {
  // A report of 186 bytes has the length byte $BC.
  const std::string frame = qz_test::EncodeTextFrame(std::string(186, '\x01'));
  EXPECT_EQ(static_cast<uint8_t>(frame[1]), 0xBC);
  EXPECT_EQ(static_cast<uint8_t>(frame[2]), 0xC0);
  qz_test::TextFrameOptions broken;
  broken.end_byte = 0xBD;
  // The delta is added to the right checksum, so 82 becomes 83.
  broken.checksum_delta = 1;
  EXPECT_EQ(qz_test::EncodeTextFrame(Bytes({0x79, 0x01}), broken),
            Bytes({0x00, 0x04, 0x79, 0x01, 0x83, 0xBD}));
}

// Words and counters go out lowest byte first: 7F21 as 21 7F. Of the pointer 12345 the low 16 bits
// go out as 45 23. The text carries its length 02 in front, and zeros fill the 19 bytes up to 24.
TEST(EspReportBuilderTest, LittleEndianHeader) {
  const std::string wire = qz_test::EspReportBuilder(0x70)
                               .Word(0x7F21)
                               .CounterOrFlags(0x11223344)
                               .Pointer(0x12345, 2, 3, 0x99)
                               .LengthPrefixed("ab")
                               .Build();
  EXPECT_EQ(wire,
            std::string("VRX2") + Bytes({0x70, 1,    0x21, 0x7F, 0x44, 0x33, 0x22, 0x11, 0x45, 0x23,
                                         0x29, 0x99, 2,    'a',  'b',  0,    0,    0,    0,    0}));
}

TEST(CdcBlockBuilderTest, BigEndianHeaderAndBody) {
  qz_test::CdcBlockFields fields;
  fields.size = 8;
  fields.offset = 10;
  const std::string block = qz_test::CdcBlock("xy", fields);
  // An assertion that stops the test, since substr(32) throws on a block shorter than 32 bytes.
  ASSERT_EQ(block.size(), 40u);
  EXPECT_EQ(block.substr(0, 16),
            Bytes({0xBF, 0xBF, 0xBF, 0xBF, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 10}));
  // The body starts at byte 32. With offset 10 two zero bytes come before the data, and zeros fill
  // the body up to its size of 8.
  EXPECT_EQ(block.substr(32), Bytes({0, 0, 'x', 'y', 0, 0, 0, 0}));
}

}  // namespace
