/*
 * Pins down how the memory and file streams behave at their edges: short reads, gaps filled with
 * zeros, position clamping, whole-source copies and the exceptions raised on failure.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "streams.h"

TEST(MemoryStream, ReadIsShortAtTheEndAndReadBufferRaises) {
  TMemoryStream s(std::string("abcdef"));
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 4), 4u);
  EXPECT_EQ(s.Read(buf, 4), 2u);
  EXPECT_EQ(s.Read(buf, 4), 0u);
  // Three bytes remain from here, one fewer than ReadBuffer demands.
  s.SetPosition(3);
  try {
    s.ReadBuffer(buf, 4);
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
    EXPECT_STREQ(e.ClassName(), "EReadError");
  }
}

TEST(MemoryStream, WritePastEndAndGrowingSetSizeFillWithZeros) {
  TMemoryStream s;
  s.SetPosition(3);
  s.WriteString("xy");
  // The explicit length keeps the embedded zeros, which would otherwise end the literal.
  EXPECT_EQ(s.Bytes(), std::string("\0\0\0xy", 5));
  s.SetSize(7);
  EXPECT_EQ(s.Bytes(), std::string("\0\0\0xy\0\0", 7));
  EXPECT_EQ(s.GetPosition(), 5);
  // Shrinking pulls the position back from 5 to the new end.
  s.SetSize(2);
  EXPECT_EQ(s.GetPosition(), 2);
  // 2 - 10 would be negative, so the position stops at 0.
  EXPECT_EQ(s.Seek(-10, TSeekOrigin::soCurrent), 0);
  EXPECT_EQ(s.Seek(-1, TSeekOrigin::soEnd), 1);
}

TEST(MemoryStream, CopyFromWholeSourceWhenCountIsZero) {
  TMemoryStream src(std::string(100000, 'q'));
  src.SetPosition(500);
  TMemoryStream dst;
  // A count of 0 ignores position 500 and copies from the start.
  EXPECT_EQ(dst.CopyFrom(src, 0), 100000);
  EXPECT_EQ(dst.Bytes(), src.Bytes());
  src.SetPosition(99990);
  EXPECT_THROW(dst.CopyFrom(src, 11), EReadError);
}

TEST(FileStream, RoundTripAndOpenErrors) {
  const auto path = std::filesystem::temp_directory_path() / "qz_stream_test.bin";
  {
    // The inner scope destroys the stream before the file is loaded again.
    TFileStream f(path.string(), fmCreate);
    f.WriteString("hello");
    f.SetPosition(8);
    f.WriteString("!");
    EXPECT_EQ(f.GetSize(), 9);
  }
  TMemoryStream m;
  m.LoadFromFile(path.string());
  EXPECT_EQ(m.Bytes(), std::string("hello\0\0\0!", 9));
  std::filesystem::remove(path);
  try {
    TFileStream missing(path.string(), fmOpenRead);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.Message().find(path.string()), std::string::npos);
  }
}
