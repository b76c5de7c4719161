/*
 * Pins the exact results of the text, number, address and directory helpers, mostly through tables
 * of inputs and expected outputs. Binary data travels in std::string, so the tests build it with
 * Bytes, which keeps zero bytes where a C string would end. The tests stand alone: the time test
 * swaps in a manual clock for its second half, and the directory test moves the process into a
 * directory of its own and back.
 */
#include "helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "manual_clock.h"
#include "qz_exception.h"

namespace {

// Each value is narrowed to one char, so 0xFF becomes the char with all bits set.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace

TEST(HexTexts, Dumps) {
  EXPECT_EQ(StringToHex(Bytes({0x00, 0x85, 0xFF})), "0085FF");
  EXPECT_EQ(StringToHex(""), "");
  EXPECT_EQ(RawToHex(Bytes({0xAB, 0x01})), "AB01");
  EXPECT_EQ(ArrayOfByteToHex({0x12, 0xEF}), "12EF");
  EXPECT_EQ(ArrayOfByteToString({0x41, 0x00, 0x42}), Bytes({0x41, 0x00, 0x42}));
  EXPECT_EQ(StringToHexGrouped(Bytes({1, 2, 3, 4, 5})), "0102 0304 05");
  EXPECT_EQ(StringToHexGrouped(Bytes({1, 2, 3, 4})), "0102 0304");
  // Six bytes make 12 digits in three groups of two bytes, with two spaces between them: 14
  // characters.
  EXPECT_EQ(StringToHexGrouped(Bytes({0x70, 0x01, 0xAA, 0xBB, 0xCC, 0xDD})).size(), 2u * 6 + 2);
  // The bytes come in little-endian memory order: 1.0 is 3FF0000000000000 as a number, so its F0
  // 3F stands last.
  EXPECT_EQ(DoubleToHex(1.0), "000000000000F03F");
  EXPECT_EQ(DoubleToHex(-2.0), "00000000000000C0");
}

TEST(HexTexts, IntToHexDigits) {
  // The digit count is a minimum and never cuts: 255 with one digit still gives FF. A negative
  // value shows its 32-bit two's complement, so -1 has eight digits although two were asked for.
  struct Case {
    int32_t value;
    int digits;
    const char* text;
  } cases[] = {
      {0, 1, "0"},
      {0, 4, "0000"},
      {255, 2, "FF"},
      {255, 1, "FF"},
      {0x1A2B, 8, "00001A2B"},
      {-1, 2, "FFFFFFFF"},
      {INT32_MIN, 1, "80000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(IntToHexDigits(c.value, c.digits), c.text) << c.value;
  EXPECT_EQ(UIntToHexDigits(0, 16), "0000000000000000");
  EXPECT_EQ(UIntToHexDigits(0xFEDCBA9876543210ull, 4), "FEDCBA9876543210");
  EXPECT_EQ(UIntToHexDigits(0xAB, 5), "000AB");
}

TEST(DecimalTexts, ThousandSeparator) {
  // Groups are counted from the right. The 20 digits of the largest unsigned value get five
  // separators, as many as the 18-digit text, which leaves five digits in front.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"123", "123"},
      {"1234", "1.234"},
      {"123456", "123.456"},
      {"1234567", "1.234.567"},
      {"-1", "-1"},
      {"-123", "-.123"},  // the sign counts as a digit; callers never pass such values
      {"123456789012345678", "123.456.789.012.345.678"},
      {"18446744073709551615", "18446.744.073.709.551.615"},
  };
  for (const auto& c : cases) EXPECT_EQ(InsertThousandSeparator(c.in, '.'), c.out) << c.in;
  EXPECT_EQ(IntToStrSep(-1, '.'), "-1");
  EXPECT_EQ(IntToStrSep(2147483647, '.'), "2.147.483.647");
  EXPECT_EQ(Int64ToStrSep(1234567, ','), "1,234,567");
  EXPECT_EQ(UInt64ToStrSep(UINT64_MAX, '.'), "18446.744.073.709.551.615");
  EXPECT_EQ(UIntToStr(UINT64_MAX), "18446744073709551615");
}

TEST(DecimalTexts, PercentAndSize) {
  EXPECT_EQ(PercentToStr(7.25), "7.25%");
  EXPECT_EQ(PercentToStr(0), "0.00%");
  EXPECT_EQ(PercentToStr(9.999), "10.00%");
  EXPECT_EQ(PercentToStr(100), "100.00%");
  EXPECT_EQ(PercentToStr(0.125), "0.13%");  // halves away from zero
  EXPECT_EQ(PercentToStr(-0.125), "-0.13%");
  // The value rounds to zero and then loses its sign, unlike -0.125 above.
  EXPECT_EQ(PercentToStr(-0.001), "0.00%");
  // A unit is left only when the size is above 1024 of it: 1024 stays in Bytes and 1048576 is
  // still 1,024.00 KB. 1152 / 1024 is 1.125, rounded up to 1.13. GB is the last unit, so larger
  // sizes just grow in it.
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 Bytes"},          {1024, "1024 Bytes"},
      {1025, "1.00 KB"},       {1536, "1.50 KB"},
      {1152, "1.13 KB"},       {1048576, "1,024.00 KB"},
      {1048577, "1.00 MB"},    {1073741824, "1,024.00 MB"},
      {1073741825, "1.00 GB"}, {int64_t{5} * 1073741824 * 1024, "5,120.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeToStr(c.bytes), c.text) << c.bytes;
}

TEST(ByteOrders, SwapsAndBigEndianStrings) {
  EXPECT_EQ(SwapWord(0x1234), 0x3412);
  EXPECT_EQ(SwapDWord(0x12345678u), 0x78563412u);
  // The highest byte comes first whatever the host's own order; -2 is FFFFFFFE before it is split.
  EXPECT_EQ(WordToBinStr(0x7F21), Bytes({0x7F, 0x21}));
  EXPECT_EQ(IntToBinStr(0x01020304), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(IntToBinStr(-2), Bytes({0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(LongWordToBinStr(0xA1B2C3D4u), Bytes({0xA1, 0xB2, 0xC3, 0xD4}));
}

TEST(Addresses, Conversions) {
  const uint32_t value = 10u | (20u << 8) | (30u << 16) | (40u << 24);
  EXPECT_EQ(DWordToIP(value), "10.20.30.40");
  EXPECT_EQ(IPToDWord("10.20.30.40"), value);
  EXPECT_EQ(IPToDWord("1.2.3.300"), 1u | (2u << 8) | (3u << 16) | (44u << 24));  // low 8 bits
  EXPECT_EQ(IPToBinStr("10.20.30.40"), Bytes({0x0A, 0x14, 0x1E, 0x28}));
  EXPECT_EQ(IPToBinStr("1.2.3.256"), Bytes({1, 2, 3, 0}));
  // Too few points give an empty result here, where IPToDWord throws.
  EXPECT_EQ(IPToBinStr(""), "");
  EXPECT_EQ(IPToBinStr("1.2.3"), "");
  EXPECT_EQ(IPToBinStr("1"), "");
  EXPECT_EQ(BinStrToIP(Bytes({0x0A, 0x14, 0x1E, 0x28})), "10.20.30.40");
  EXPECT_EQ(BinStrToIP(Bytes({0, 255, 128, 1})), "0.255.128.1");
  EXPECT_EQ(BinStrToIP(Bytes({1, 2, 3})), "");
  EXPECT_EQ(BinStrToIP(Bytes({1, 2, 3, 4, 5})), "");
}

TEST(Addresses, MalformedTextsRaiseConvertError) {
  // Only the form of the parts counts: 300 was converted above, but an empty part, a letter or a
  // blank raises the error.
  for (const char* text : {"1.2.3", "", "a.b.c.d", "1..3.4", "1.2.3.x", "1.2.3. 4"}) {
    EXPECT_THROW(IPToDWord(text), EConvertError) << text;
  }
  // Parts met before the missing points are still read.
  for (const char* text : {"1.2.3.4.5", "x.2.3", "1.2.3.", "1.2.3.4a"}) {
    // In "x.2.3" the x is converted before the third point is found missing, so it throws; "1.2.3"
    // has only good parts up to there and gave an empty result above.
    EXPECT_THROW(IPToBinStr(text), EConvertError) << text;
  }
  // FAIL leaves the test when nothing is thrown. Catching by the base class shows that ClassName
  // still gives the derived name.
  try {
    IPToBinStr("1.2.x.4");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EConvertError");
    EXPECT_EQ(e.Message(), "'x' is not a valid integer value");
  }
}

TEST(Addresses, ByteAndAddressChecks) {
  // Leading zeros are accepted, and a number too large for 32 bits is refused instead of wrapping
  // into the range.
  struct ByteCase {
    const char* text;
    bool ok;
  } bytes[] = {{"0", true}, {"255", true},  {"256", false}, {"-1", false},
               {"", false}, {"12a", false}, {"007", true},  {"99999999999", false}};
  for (const auto& c : bytes) EXPECT_EQ(IsByteStr(c.text), c.ok) << c.text;

  // Blanks, tabs and line ends around the address are ignored, but a blank inside it is not, and a
  // text of blanks alone is no address.
  struct IpCase {
    const char* text;
    bool ok;
  } ips[] = {
      {"1.2.3.4", true},    {" \t10.0.0.255\r\n", true}, {"010.1.1.1", true},  {"0.0.0.0", true},
      {"1.2.3", false},     {"1.2.3.4.5", false},        {"1..3.4", false},    {"256.1.1.1", false},
      {"1.2.3.", false},    {"a.b.c.d", false},          {"", false},          {"   ", false},
      {"1.2.3.4 5", false}, {".1.2.3", false},           {"1.2.3.256", false}, {"1.2.3.-4", false},
  };
  for (const auto& c : ips) EXPECT_EQ(IsValidIP(c.text), c.ok) << c.text;
}

TEST(Addresses, HostArguments) {
  // Letters, digits, points and inner minus signs pass. A leading minus is refused even before a
  // good address, and so are blanks, slashes, shell signs, line ends and letters outside ASCII.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true}, {"vrx2-lab.example", true}, {"host42", true},  {"", false},
      {"-c", false},       {"-1.2.3.4", false},        {"a b", false},    {"a;rm", false},
      {"a/b", false},      {"ümlaut", false},          {"host\n", false}, {"$(x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidHostArgument(c.text), c.ok) << c.text;
}

TEST(Text, BoolText) {
  EXPECT_EQ(BoolText(true), "True");
  EXPECT_EQ(BoolText(false), "False");
}

TEST(Text, ReplaceCRLF) {
  // Each character is replaced on its own, so "\r\n" becomes two blanks and the length stays the
  // same.
  EXPECT_EQ(ReplaceCRLF("a\r\nb\nc\rd", ' '), "a  b c d");
  EXPECT_EQ(ReplaceCRLF("", ' '), "");
}

TEST(Text, SplitString) {
  // Empty parts at the start and in the middle are kept. An empty text gives no part at all, and
  // an empty delimiter leaves the text whole.
  struct Case {
    const char* text;
    const char* delimiter;
    TStringList parts;
  } cases[] = {
      {"a.b.c", ".", {"a", "b", "c"}},
      {"a.b.", ".", {"a", "b"}},  // no empty last part
      {".a..b", ".", {"", "a", "", "b"}},
      {"", ".", {}},
      {"abc", ".", {"abc"}},
      {"a, b, c", ", ", {"a", "b", "c"}},
      {"a.b", "", {"a.b"}},
  };
  for (const auto& c : cases) {
    TStringList list;
    EXPECT_TRUE(SplitString(c.text, c.delimiter, list));
    EXPECT_EQ(list, c.parts) << c.text;
  }
  // New parts are appended; what the list held before the call stays.
  TStringList list{"x"};
  SplitString("y;z", ";", list);
  EXPECT_EQ(list, (TStringList{"x", "y", "z"}));
}

TEST(Time, MillisecondsBetweenDatesRoundsHalfUp) {
  const WallTime t0 = WallTime(std::chrono::hours(24 * 365 * 50));
  using std::chrono::microseconds;
  // The result has no sign: the gap of 1500 microseconds gives 2 in either order of the dates.
  EXPECT_EQ(MillisecondsBetweenDates(t0, t0), 0);
  EXPECT_EQ(MillisecondsBetweenDates(t0, t0 + microseconds(1400)), 1);
  EXPECT_EQ(MillisecondsBetweenDates(t0, t0 + microseconds(1500)), 2);
  EXPECT_EQ(MillisecondsBetweenDates(t0 + microseconds(1500), t0), 2);

  ScopedManualClock clock;
  const WallTime now = Clock().Now();
  clock.Advance(2500);
  EXPECT_EQ(MillisecondsSince(now), 2500);
  EXPECT_EQ(MillisecondsSince(now + std::chrono::seconds(10)), 7500);  // the future counts too
}

TEST(Commands, ToolsDataCommands) {
  // After 0x85 the second byte decides: the listed even values from 0x38 to 0x48 match, but 0x3F
  // and 0x41 between them and 0x37 and 0x49 just outside do not. A third byte changes nothing, and
  // one byte alone is too short.
  struct Case {
    std::string command;
    bool tools;
  } cases[] = {
      {Bytes({0x85, 0x38}), true},       {Bytes({0x85, 0x3E}), true},
      {Bytes({0x85, 0x40}), true},       {Bytes({0x85, 0x42}), true},
      {Bytes({0x85, 0x44}), true},       {Bytes({0x85, 0x46}), true},
      {Bytes({0x85, 0x48, 0x01}), true}, {Bytes({0x85, 0x3F}), false},
      {Bytes({0x85, 0x41}), false},      {Bytes({0x85, 0x37}), false},
      {Bytes({0x85, 0x49}), false},      {Bytes({0x85}), false},
      {Bytes({0x84, 0x38}), false},      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsToolsDataCmd(c.command), c.tools) << StringToHex(c.command);
}

TEST(Directories, WorkingDirAndItsParent) {
  const std::filesystem::path saved = std::filesystem::current_path();
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("qz_helpers_" + std::to_string(getpid()));
  const std::filesystem::path run = base / "run";
  std::filesystem::create_directories(run);
  std::filesystem::current_path(run);
  // The temporary directory may lie behind a symbolic link while the working directory is reported
  // resolved, so the expected texts start from the resolved path. The parent's path ends with a
  // slash, the working directory's does not.
  const std::string canonical_base = std::filesystem::canonical(base).string();
  EXPECT_EQ(GetWorkingDir(), canonical_base + "/run");
  EXPECT_EQ(ExtractCurrentDirPath(), canonical_base + "/");
  // Go back first, or the process would be left in a directory that the next line removes.
  std::filesystem::current_path(saved);
  std::filesystem::remove_all(base);
}
