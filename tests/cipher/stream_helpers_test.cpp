/*
 * Checks the stream utilities on memory streams: wiping, zeroing, XOR, cloning, copying, reading
 * to an offset, and a write stream that swallows leading bytes. Null streams, empty streams and
 * mismatched lengths are covered beside the normal cases. The last test fixes the numeric values
 * of the feature sets, which are built from one bit per feature.
 */
#include "stream_helpers.h"

#include <gtest/gtest.h>

#include "crypto_interfaces.h"

namespace {

TEST(StreamHelpers, WipeStreamZeroesThenEmpties) {
  TMemoryStream s(std::string(16, '\x5a'));
  // Taken before the wipe, since afterwards the stream reports size 0 and this pointer is the way
  // left to see the old bytes.
  const char* memory = s.Memory();
  WipeStream(&s);
  EXPECT_EQ(s.GetSize(), 0);
  // The buffer keeps its capacity after SetSize(0), so the old bytes can be inspected.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(memory[i], 0) << i;

  TMemoryStream empty;
  WipeStream(&empty);
  EXPECT_EQ(empty.GetSize(), 0);
  WipeStream(nullptr);
}

TEST(StreamHelpers, ZeroStreamKeepsSizeAndPosition) {
  TMemoryStream s(std::string(16, '\x11'));
  s.SetPosition(7);
  ZeroStream(&s);
  EXPECT_EQ(s.Bytes(), std::string(16, '\0'));
  EXPECT_EQ(s.GetPosition(), 7);
  ZeroStream(nullptr);
}

TEST(StreamHelpers, ZeroFillClearsCountBytes) {
  char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Clears indexes 2 to 5. The values 2 and 7 on either side show that the fill doesn't stray, and
  // the explicit length 8 below keeps the zeros from ending the expected text.
  ZeroFill(buf + 2, 4);
  EXPECT_EQ(std::string(buf, 8), std::string("\x01\x02\0\0\0\0\x07\x08", 8));
  ZeroFill(buf, 0);
  EXPECT_EQ(buf[0], 1);
}

TEST(StreamHelpers, XorStreamsUsesTheShorterLength) {
  struct Case {
    size_t dest_len, source_len;
  };
  // Covers a longer destination, a longer source, equal odd lengths and an empty destination. For
  // 3 and 1 the destination starts as 1, 8, 15 and the source as 5, so the first byte becomes 1 ^
  // 5 = 4 and the others stay.
  for (Case c : {Case{16, 8}, Case{8, 16}, Case{7, 7}, Case{13, 13}, Case{3, 1}, Case{0, 5}}) {
    std::string d(c.dest_len, '\0'), s(c.source_len, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 7 + 1);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 13 + 5);
    std::string expected = d;
    for (size_t i = 0; i < std::min(d.size(), s.size()); ++i) expected[i] ^= s[i];
    TMemoryStream dest(d), source(s);
    XorStreams(&dest, &source);
    EXPECT_EQ(dest.Bytes(), expected) << c.dest_len << "/" << c.source_len;
    EXPECT_EQ(source.Bytes(), s);
  }
  TMemoryStream dest(std::string(4, 'a'));
  XorStreams(&dest, nullptr);
  XorStreams(nullptr, &dest);
  EXPECT_EQ(dest.Bytes(), "aaaa");
}

TEST(StreamHelpers, CloneStreamCopiesBytesAndPosition) {
  TMemoryStream s("0123456789");
  s.SetPosition(5);
  // The source stands at 5, so a clone that copied from the current position would hold just
  // "56789".
  auto clone = CloneStream(&s);
  EXPECT_EQ(clone->Bytes(), "0123456789");
  EXPECT_EQ(clone->GetPosition(), 5);
  auto none = CloneStream(nullptr);
  EXPECT_EQ(none->GetSize(), 0);
}

TEST(StreamHelpers, CopyStreamTakesSizeAndBytes) {
  TMemoryStream source("abc"), dest("longer content");
  CopyStream(source, dest);
  EXPECT_EQ(dest.Bytes(), "abc");
  // Copying a stream onto itself has to keep the bytes; emptying the target first would lose the
  // source too.
  CopyStream(dest, dest);
  EXPECT_EQ(dest.Bytes(), "abc");
}

TEST(StreamHelpers, ReadIntoStreamWritesAtOffset) {
  TMemoryStream source("xyz");
  TMemoryStream dest(std::string(8, '.'));
  EXPECT_EQ(ReadIntoStream(source, dest, 2, 5), 3);  // short source
  EXPECT_EQ(dest.Bytes(), "..xyz...");
  // A destination shorter than Offset + Count grows instead of being overrun.
  TMemoryStream source2("12345");
  TMemoryStream small(std::string(2, '.'));
  // Offset 1 plus count 5 needs 6 bytes, so the 2-byte destination grows by 4 and keeps its first
  // dot.
  EXPECT_EQ(ReadIntoStream(source2, small, 1, 5), 5);
  EXPECT_EQ(small.Bytes(), ".12345");
  EXPECT_EQ(ReadIntoStream(source2, small, 0, 0), 0);
}

TEST(StreamHelpers, DesalinationDropsLeadingBytesAndReportsThemWritten) {
  TMemoryStream dest;
  TDesalinationWriteStream dropper;
  dropper.SetDest(&dest);
  dropper.SetDropLeft(8);
  EXPECT_EQ(dropper.Write("abc", 3), 3u);
  EXPECT_EQ(dropper.Write("def", 3), 3u);
  EXPECT_EQ(dest.GetSize(), 0);
  // The first two writes used up 6 of the 8 bytes to drop, so this one loses "gh" and passes
  // "ijk". Dropped bytes count as written, so the caller doesn't see a short write.
  EXPECT_EQ(dropper.Write("ghijk", 5), 5u);
  EXPECT_EQ(dest.Bytes(), "ijk");
  EXPECT_EQ(dropper.Write("", 0), 0u);
  char buf[4];
  EXPECT_EQ(dropper.Read(buf, 4), 0u);
  EXPECT_EQ(dropper.GetSize(), 0);
  EXPECT_EQ(dropper.Seek(1, TSeekOrigin::soBeginning), 1);

  TDesalinationWriteStream no_dest;
  no_dest.SetDropLeft(2);
  // With no destination the result covers the 2 swallowed bytes; the 2 that had nowhere to go
  // aren't counted.
  EXPECT_EQ(no_dest.Write("abcd", 4), 2u);
  EXPECT_EQ(no_dest.Seek(0, TSeekOrigin::soEnd), 0);
}

TEST(AlgorithmInterfaces, FeatureSetsAreSixteenBitValues) {
  EXPECT_EQ(TAlgorithmicFeatureSet{afStar}.Value(), 0x0001);
  EXPECT_EQ(TAlgorithmicFeatureSet{afAsymetric}.Value(), 0x4000);
  TAlgorithmicFeatureSet adapter{afStar, afOpenSourceSoftware, afBlockAdapter, afDoesNotNeedSalt};
  // 0x2000 + 0x0800 + 0x0080 + 0x0001 = 0x2881: four features, four separate bits.
  EXPECT_EQ(adapter.Value(), 0x2881);
  EXPECT_TRUE(adapter.Contains(afBlockAdapter));
  EXPECT_FALSE(adapter.Contains(afCompressor));
  EXPECT_EQ((TModeFeatureSet{mfKeyStream, mfByteWise}.Value()), 10);
}

}  // namespace
