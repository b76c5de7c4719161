// The assembly of a Coldfire CDC block from 64-byte packets and of a HID
// payload block from 129-byte reports, by tables built from the wire formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdc_block_builder.h"
#include "cdc_block_read.h"
#include "hid_report.h"

using namespace qz_test;

namespace {

// A HID report as read: report id 0, L, the payload area, the pointers
// (big-endian) and the unused last byte; n bytes in all.
std::string HidReport(uint8_t length, const std::string& area, uint32_t write_ptr,
                      uint32_t read_ptr, size_t n = 129) {
  std::string r(1, '\0');
  r += static_cast<char>(length);
  std::string padded = area;
  padded.resize(n - 11, '\0');
  return r + padded + BigEndianWord(write_ptr) + BigEndianWord(read_ptr) + std::string(1, '\0');
}

TEST(CdcBlockAssembly, PacketsMakeTheBlockAndMalformedHeadersAreRefused) {
  CdcBlockFields big;
  big.size = 512;
  CdcBlockFields small;
  small.size = 32;
  const std::string block256 = CdcBlock(std::string(200, 'p'), [] {
    CdcBlockFields f;
    f.size = 256;
    f.offset = 16;
    return f;
  }());
  struct Case {
    const char* name;
    std::string first;
    TCDCBlockAssembly::TState state;
  };
  const Case cases[] = {
      {"short packet", std::string(31, '\xBF'), TCDCBlockAssembly::cbShort},
      {"beyond the bound", CdcHeader(big, 1) + std::string(32, 'x'),
       TCDCBlockAssembly::cbMalformed},
      {"one packet holds it", CdcBlock("abc", small), TCDCBlockAssembly::cbComplete},
      {"more to come", block256.substr(0, 64), TCDCBlockAssembly::cbNeedMore},
      {"a short first packet ends it", block256.substr(0, 40), TCDCBlockAssembly::cbCut},
  };
  for (const Case& c : cases) {
    TCDCBlockAssembly a(c.first, 256);
    EXPECT_EQ(a.State(), c.state) << c.name;
  }
  TCDCBlockAssembly one(CdcBlock("abc", small), 256);
  EXPECT_EQ(one.Payload(), "abc");
  EXPECT_TRUE(one.SizeMatches());

  // A short packet ends the device's transfer: the block is cut there.
  TCDCBlockAssembly cut(block256.substr(0, 64), 256);
  cut.Append(block256.substr(64, 64));
  EXPECT_EQ(cut.State(), TCDCBlockAssembly::cbNeedMore);
  cut.Append(block256.substr(128, 20));
  EXPECT_EQ(cut.State(), TCDCBlockAssembly::cbCut);
  EXPECT_EQ(cut.Block().size(), 32u + 64u + 20u);
  EXPECT_EQ(cut.Payload(), "");

  TCDCBlockAssembly a(block256.substr(0, 64), 256);
  for (size_t at = 64; at < block256.size(); at += 64) a.Append(block256.substr(at, 64));
  ASSERT_EQ(a.State(), TCDCBlockAssembly::cbComplete);
  EXPECT_TRUE(a.SizeMatches());
  EXPECT_EQ(a.Payload(), std::string(200, 'p'));
  // The buffer holds Size plus one packet: what is beyond is dropped.
  a.Append(std::string(64, 'q'));
  a.Append(std::string(64, 'q'));
  EXPECT_EQ(a.Block().size(), 256u + 64u);
  EXPECT_FALSE(a.SizeMatches());
}

// The device sends a block in 64-byte packets and ends its transfer with a
// short packet, or with a zero-length one when the bytes fill whole packets.
// A block cut at any packet boundary (or inside a packet) ends there: it is
// dropped, and the next packet begins the next block.
TEST(CdcBlockAssembly, ACutAtEveryPacketBoundaryEndsTheBlockThere) {
  for (uint32_t size = 32; size <= 1024; size *= 2) {
    CdcBlockFields f;
    f.size = size;
    const std::string whole = CdcBlock(std::string(size / 2, 'p'), f);
    std::vector<size_t> cuts;
    for (size_t cut = 64; cut < whole.size(); cut += 64) cuts.push_back(cut);
    for (size_t cut = 40; cut < whole.size(); cut += 64) cuts.push_back(cut);
    for (size_t cut : cuts) {
      SCOPED_TRACE("Size " + std::to_string(size) + ", cut after " + std::to_string(cut));
      const std::string sent = whole.substr(0, cut);
      TCDCBlockAssembly a(sent.substr(0, 64), 1024);
      for (size_t at = 64; at < sent.size(); at += 64) {
        ASSERT_EQ(a.State(), TCDCBlockAssembly::cbNeedMore);
        a.Append(sent.substr(at, 64));
      }
      // Whole packets end with a zero-length packet.
      if (sent.size() % 64 == 0) {
        ASSERT_EQ(a.State(), TCDCBlockAssembly::cbNeedMore);
        a.Append(std::string());
      }
      EXPECT_EQ(a.State(), TCDCBlockAssembly::cbCut);
      EXPECT_EQ(a.Block().size(), cut - 32);
      EXPECT_FALSE(a.SizeMatches());
      EXPECT_EQ(a.Payload(), "");
    }
    // Uncut, the block is complete at its last packet, whatever follows.
    TCDCBlockAssembly a(whole.substr(0, 64), 1024);
    for (size_t at = 64; at < whole.size(); at += 64) a.Append(whole.substr(at, 64));
    EXPECT_EQ(a.State(), TCDCBlockAssembly::cbComplete) << size;
    EXPECT_TRUE(a.SizeMatches()) << size;
    EXPECT_EQ(a.Payload(), std::string(size / 2, 'p')) << size;
  }
}

TEST(HidBlockAssembly, SingleReports) {
  struct Case {
    const char* name;
    std::string report;
    std::string payload;
    bool pointers;
  };
  const std::string area(118, 'a');
  const Case cases[] = {
      {"full report, L = 126", HidReport(126, area, 1, 2), area, true},
      {"L = 10", HidReport(10, "xy" + area, 1, 2), "xy", true},
      {"L = 8: empty", HidReport(8, area, 1, 2), "", true},
      {"L below 8: empty, not wrapped", HidReport(3, area, 1, 2), "", true},
      {"short report, L fits", HidReport(9, "z", 1, 2, 12), "z", true},
      {"too short for pointers", std::string("\x00\x02\x07\x07\x07", 5), "", false},
  };
  for (const Case& c : cases) {
    THIDBlockAssembly a(c.report);
    EXPECT_FALSE(a.Multi()) << c.name;
    EXPECT_TRUE(a.Complete()) << c.name;
    EXPECT_EQ(HIDBlockPayload(a.Block()), c.payload) << c.name;
    uint32_t w = 0, r = 0;
    EXPECT_EQ(a.Pointers(w, r), c.pointers) << c.name;
  }
  uint32_t w = 0, r = 0;
  THIDBlockAssembly a(HidReport(20, "", 0x01020304, 0x0A0B0C0D));
  ASSERT_TRUE(a.Pointers(w, r));
  EXPECT_EQ(w, 0x01020304u);
  EXPECT_EQ(r, 0x0A0B0C0Du);
}

TEST(HidBlockAssembly, APayloadOverSeveralReports) {
  // 200 payload bytes: length byte, payload, padding and the pointers fill
  // two reports of 127 bytes (the last byte of each unused).
  std::string payload;
  for (int i = 0; i < 200; ++i) payload += static_cast<char>(i);
  std::string stream = std::string(1, static_cast<char>(208)) + payload;
  stream.resize(2 * 127 - 8, '\0');
  stream += BigEndianWord(0x5) + BigEndianWord(0x6);
  const std::string r1 = std::string(1, '\0') + stream.substr(0, 127) + '\0';
  const std::string r2 = std::string(1, '\0') + stream.substr(127) + '\0';
  THIDBlockAssembly a(r1);
  EXPECT_TRUE(a.Multi());
  EXPECT_FALSE(a.Complete());
  a.Append(r2);
  EXPECT_TRUE(a.Complete());
  EXPECT_EQ(HIDBlockPayload(a.Block()), payload);
  uint32_t w = 0, r = 0;
  ASSERT_TRUE(a.Pointers(w, r));
  EXPECT_EQ(r, 0x6u);

  // L = 127 does not fit into one report: a second one is read.
  THIDBlockAssembly b(HidReport(127, std::string(118, 'b'), 0, 0));
  EXPECT_TRUE(b.Multi());
  EXPECT_FALSE(b.Complete());
}

TEST(HidCommandFrame, LengthByteCommandAndZerosToWholeReports) {
  EXPECT_EQ(HIDCommandFrame("\x70\x01\x02", 128),
            std::string("\x03\x70\x01\x02", 4) + std::string(124, '\0'));
  EXPECT_EQ(HIDCommandFrame(std::string(127, 'c'), 128).size(), 128u);
  const std::string two = HIDCommandFrame(std::string(128, 'c'), 128);
  EXPECT_EQ(two.size(), 256u);
  EXPECT_EQ(two[0], '\x80');
}

}  // namespace
