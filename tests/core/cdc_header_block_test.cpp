/*
 * Checks the 32-byte header that precedes each CDC block: how its eight big-endian words are
 * parsed, which headers are refused and what is derived from the fields. ParseCDCHeader judges the
 * header alone, CheckCDCBlock also wants the whole body, and ExtractCDCBlock takes a complete
 * block off the front of a stream and returns its payload. Both checks answer 0 for good, 1 for
 * more bytes needed and -1 for invalid.
 */
#include "cdc_header_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdc_block_builder.h"

namespace {

using qz_test::CdcBlock;
using qz_test::CdcBlockFields;
using qz_test::CdcHeader;

// The byte count is not set here: CdcBlock has the payload itself, and CdcHeader takes the count
// as an argument, so a header can announce a payload that does not follow.
CdcBlockFields Fields(uint32_t size, uint32_t offset) {
  CdcBlockFields fields;
  fields.size = size;
  fields.offset = offset;
  return fields;
}

TEST(CdcHeaderBlockTest, ParsesBigEndianWords) {
  CdcBlockFields fields = Fields(1024, 900);
  fields.flags = 0x00012304;
  fields.write_ptr = 0x00023000;
  fields.read_ptr = 0x00001000;
  fields.reserved = 0xDEADBEEF;
  TCDCHeaderBlock h;
  ASSERT_EQ(ParseCDCHeader(CdcHeader(fields, 100), h), 0);
  EXPECT_EQ(h.Magic, 0xBFBFBFBFu);
  EXPECT_EQ(h.GetSize(), 1024u);
  EXPECT_EQ(h.GetByteCount(), 100u);
  EXPECT_EQ(h.GetOffset(), 900u);
  EXPECT_EQ(h.GetFlags(), 0x00012304u);
  EXPECT_EQ(h.GetWritePtr(), 0x00023000u);
  EXPECT_EQ(h.GetReadPtr(), 0x00001000u);
  EXPECT_EQ(h.Reserved, 0xDEADBEEFu);
  EXPECT_EQ(h.ToHex(),
            "BFBFBFBF, 00000400, 00000064, 00000384, 00012304, 00023000, 00001000, DEADBEEF");
  // Equal lengths keep the heading aligned with the hex columns under it.
  EXPECT_EQ(h.ToHex().size(), TCDCHeaderBlock::kHexHeading.size());
  EXPECT_EQ(h.ToText(), "CDC ByteCount=100, Offset=900, Flags=000123.04");
}

struct HeaderCase {
  const char* name;
  std::string data;
  int parse;  // ParseCDCHeader
  int check;  // CheckCDCBlock
};

TEST(CdcHeaderBlockTest, ValidatesHeaders) {
  CdcBlockFields bad_magic = Fields(64, 0);
  bad_magic.magic = 0xBFBFBFBE;
  // The offset is first reduced to the block size: 2000 & 1023 is 976, and 976 + 100 passes 1024,
  // while 900 + 100 fits. In the row near 2^32, 16 + 0xFFFFFFF8 would wrap to 8 in 32 bits and
  // look valid.
  const std::vector<HeaderCase> cases = {
      {"whole block", CdcBlock("abc", Fields(64, 10)), 0, 0},
      {"31 bytes", CdcBlock("abc", Fields(64, 0)).substr(0, 31), 1, 1},
      {"empty", "", 1, 1},
      {"header only", CdcHeader(Fields(64, 0), 3), 0, 1},
      {"magic BFBFBFBE", CdcBlock("abc", bad_magic), -1, -1},
      {"offset 2000 in 1024: 976 + 100 > 1024", CdcHeader(Fields(1024, 2000), 100), -1, -1},
      {"offset 900 in 1024", CdcHeader(Fields(1024, 900), 100), 0, 1},
      {"payload fills the body", CdcHeader(Fields(1024, 0), 1024), 0, 1},
      {"payload one past the body", CdcHeader(Fields(1024, 1), 1024), -1, -1},
      {"byte count near 2^32 does not wrap", CdcHeader(Fields(1024, 16), 0xFFFFFFF8), -1, -1},
      {"size 0", CdcHeader(Fields(0, 0), 0), -1, -1},
      {"size not a power of two", CdcHeader(Fields(1000, 0), 10), -1, -1},
      {"size 2^31", CdcHeader(Fields(0x80000000u, 0), 10), -1, -1},
      {"size 0xFFFFFFFF", CdcHeader(Fields(0xFFFFFFFFu, 0), 10), -1, -1},
      {"size at the limit", CdcHeader(Fields(kCDCMaxBlockSize, 0), 10), 0, 1},
      {"size above the limit", CdcHeader(Fields(2 * kCDCMaxBlockSize, 0), 10), -1, -1},
  };
  for (const auto& c : cases) {
    TCDCHeaderBlock h;
    EXPECT_EQ(ParseCDCHeader(c.data, h), c.parse) << c.name;
    EXPECT_EQ(CheckCDCBlock(c.data), c.check) << c.name;
    std::string data = c.data;
    // Incomplete and invalid data must stay in the stream unchanged, so the reader can wait for
    // more or search for the next magic.
    if (c.check != 0) {
      EXPECT_EQ(ExtractCDCBlock(data), "") << c.name;
      EXPECT_EQ(data, c.data) << c.name;
    }
  }
}

TEST(CdcHeaderBlockTest, ShortDataGivesZeroHeader) {
  TCDCHeaderBlock h;
  // Preset so that the test can tell a cleared header from an untouched one. The 31 bytes do start
  // with the right magic; they are refused for length alone.
  h.Magic = 1;
  h.Size = 2;
  EXPECT_EQ(ParseCDCHeader(std::string(31, '\xBF'), h), 1);
  EXPECT_EQ(h.Magic, 0u);
  EXPECT_EQ(h.Size, 0u);
}

TEST(CdcHeaderBlockTest, ReadersPassTheirOwnLimit) {
  // The USB reader holds one block in 1024 bytes.
  const std::string block = CdcBlock("x", Fields(2048, 0));
  EXPECT_EQ(CheckCDCBlock(block), 0);
  EXPECT_EQ(CheckCDCBlock(block, 1024), -1);
  std::string data = block;
  EXPECT_EQ(ExtractCDCBlock(data, 1024), "");
  EXPECT_EQ(data, block);
}

TEST(CdcHeaderBlockTest, ExtractsPayloadAndRemovesTheBlock) {
  const std::string payload(100, 'p');
  const std::string first = CdcBlock(payload, Fields(1024, 900));
  const std::string second = CdcBlock("next", Fields(32, 36));  // offset 36 & 31 = 4
  // The payload ends at byte 1031 and is fully present in these 1032 bytes, yet the block is
  // incomplete until all 1024 body bytes are there.
  std::string data = first.substr(0, 32 + 1000);
  EXPECT_EQ(CheckCDCBlock(data), 1);
  data = first + second;
  EXPECT_EQ(CheckCDCBlock(data), 0);
  EXPECT_EQ(first.substr(932, 100), payload);  // payload at bytes 932 to 1031
  EXPECT_EQ(ExtractCDCBlock(data), payload);
  EXPECT_EQ(data, second);
  EXPECT_EQ(ExtractCDCBlock(data), "next");
  EXPECT_EQ(data, "");
}

TEST(CdcHeaderBlockTest, FlagsAndChannelSelection) {
  TCDCHeaderBlock h;
  h.Flags = 0x00012304;
  uint32_t value = 77;
  EXPECT_TRUE(h.HasChannelSelection(value));
  // The selection is the flags without their low byte. When bit 0x04 is missing, as in 0x2B, the
  // caller's value is left as it was.
  EXPECT_EQ(value, 0x000123u);
  h.Flags = 0x2B;
  value = 77;
  EXPECT_FALSE(h.HasChannelSelection(value));
  EXPECT_EQ(value, 77u);
  EXPECT_TRUE(h.IsBufferCleared());
  EXPECT_TRUE(h.IsToolsData());
  EXPECT_TRUE(h.HasRepeatAddress());
  EXPECT_TRUE(h.IsMultiUSB());
  h.Flags = 0x14;
  EXPECT_FALSE(h.IsBufferCleared() || h.IsToolsData() || h.HasRepeatAddress() || h.IsMultiUSB());
  h.Flags = 0xFFFFFF02;
  EXPECT_EQ(h.ToText(), "CDC ByteCount=0, Offset=0, Flags=FFFFFF.02 ToolsData");
}

struct PointerCase {
  uint32_t write_ptr;
  uint32_t read_ptr;
  uint32_t amount;
  uint8_t user;
};

TEST(CdcHeaderBlockTest, BufferAmountAndUserByPointerFormat) {
  // The bits above the pointer, plus one, give the user: 0x23000 has 1 in bits 17-18, so user 2.
  // The amount is write minus read around the ring: 0x100 - 0x1FF00 modulo 0x20000 is 0x200. Wide
  // pointers start with hex digit 7.
  const std::vector<PointerCase> cases = {
      {0x00023000, 0x00001000, 0x2000, 2}, {0x00000100, 0x0001FF00, 0x200, 1},
      {0x00060000, 0x00000000, 0x0, 4},     // bits 17-18 set, pointer 0
      {0x70180010, 0x00000000, 0x0010, 4},  // wide: bits 19-20 set
      {0x70000100, 0x0007FF00, 0x200, 1},   // wide ring wraps at $80000
      {0x7FFFFFFF, 0x7FFFFFFF, 0, 4},
  };
  for (const auto& c : cases) {
    TCDCHeaderBlock h;
    h.WritePtr = c.write_ptr;
    h.ReadPtr = c.read_ptr;
    EXPECT_EQ(h.GetBufferAmount(), c.amount) << std::hex << c.write_ptr;
    EXPECT_EQ(h.GetCFUserID(), c.user) << std::hex << c.write_ptr;
  }
}

TEST(CdcHeaderBlockTest, RepeatAddressAndRestart) {
  TCDCHeaderBlock h;
  h.Size = 1024;
  h.ReadPtr = 0xFFFFFFFF;
  EXPECT_EQ(h.GetRepeatAddress(), 0x300FFFFFu);
  h.ReadPtr = 0x00010164;  // repeat address - offset - byte count = $10000
  h.Offset = 0x100;
  h.ByteCount = 0x64;
  EXPECT_TRUE(h.IsDeviceRestarted());
  // One byte less gives 0x10001 instead of 0x10000, so only the exact start address counts as a
  // restart.
  h.ByteCount = 0x63;
  EXPECT_FALSE(h.IsDeviceRestarted());
}

}  // namespace
