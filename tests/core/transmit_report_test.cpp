/*
 * Checks TTransmitReport, which holds one device report: a 16-byte header that starts with the
 * magic VRX2, followed by up to 24 values of 8 bytes. Most tests build wire bytes with
 * EspReportBuilder, take them in through FromString and compare what the record derives from them:
 * fields, predicates, payload, text report and log line. The type byte picks the form, and for
 * some types the word or the NVS key and index refine it. The use_flags argument tells the record
 * how to read the counter-or-flags field and where to find the scrambler. Other tests build
 * messages in the record itself, check that a password answer stays hidden, and check that a
 * refused header can't lead a routine past the value slots.
 */
#include "transmit_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "esp_report_builder.h"
#include "secret_text.h"

namespace {

using qz_test::EspReportBuilder;

// Takes ints so that values above 127 can be listed without a cast; braces of char would reject
// them as narrowing. Zero bytes are kept.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

std::string TestHex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // Unsigned, because a negative char would give a negative index into digits: FF as a signed char
  // shifted right by 4 is -1.
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. After
// a refused parse the test therefore goes on with whatever the record holds.
TTransmitReport Parse(const std::string& wire) {
  TTransmitReport r;
  EXPECT_TRUE(r.FromString(wire, false)) << TestHex(wire);
  return r;
}

// One input with the result expected from each mode of FromString: header_only true looks at the
// header alone, false also wants the announced values to be there.
struct FromStringCase {
  const char* name;
  std::string data;
  bool header_only_result;
  bool full_result;
};

TEST(TransmitReportTest, FromStringChecksMagicCountAndLength) {
  const std::string two_values = EspReportBuilder(0x15).Value(1).Value(2).Build();
  // two_values is 32 bytes long, so its first 24 hold the header and one value: enough for the
  // header check, too short for the full one. Counts above 24 fail in both modes although their
  // value bytes are supplied, so the limit is applied to the count itself. Bytes after the
  // announced values are allowed.
  const std::vector<FromStringCase> cases = {
      {"header only, no values", EspReportBuilder(0x73).Build(), true, true},
      {"count 2, only 8 value bytes", two_values.substr(0, 24), true, false},
      {"count 2, complete", two_values, true, true},
      {"count 2, extra bytes after the report", two_values + "VRX2", true, true},
      {"24 values", EspReportBuilder(0x15).ValueBytes(std::string(192, 'v')).Build(), true, true},
      {"count 25", EspReportBuilder(0x15).Count(25).ValueBytes(std::string(200, 'v')).Build(),
       false, false},
      {"count 255", EspReportBuilder(0x15).Count(255).ValueBytes(std::string(2040, 'v')).Build(),
       false, false},
      {"wrong magic", EspReportBuilder(0x73).Magic("VRX1").Build(), false, false},
      {"lower-case magic", EspReportBuilder(0x73).Magic("vrx2").Build(), false, false},
      {"15 bytes", EspReportBuilder(0x73).Build().substr(0, 15), false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    const std::string before = c.data;
    TTransmitReport header;
    EXPECT_EQ(header.FromString(c.data, true), c.header_only_result) << c.name;
    TTransmitReport full;
    EXPECT_EQ(full.FromString(c.data, false), c.full_result) << c.name;
    EXPECT_EQ(c.data, before) << c.name;
  }
}

TEST(TransmitReportTest, RoundTripsThroughToBinString) {
  // The arguments of Pointer are, in order, the buffer pointer, the scrambler, the user id and the
  // checksum; the getters below read them back one by one.
  const std::string wire = EspReportBuilder(0x2A)
                               .Word(19999)
                               .CounterOrFlags(0x01020304)
                               .Pointer(0x3FFFE, 2, 16, 0x5A)
                               .DoubleValue(1.5)
                               .DoubleValue(-2.25)
                               .Build();
  const TTransmitReport r = Parse(wire);
  EXPECT_EQ(r.ToBinString(), wire);
  EXPECT_EQ(r.GetSize(), 32);
  // Two values of 8 bytes; GetSize adds the 16 of the header.
  EXPECT_EQ(r.GetValuesSize(), 16);
  EXPECT_EQ(r.GetWord(), 19999);
  EXPECT_EQ(r.GetCounterOrFlags(), 0x01020304u);
  EXPECT_EQ(r.GetBufferPtr(), 0x3FFFEu);
  EXPECT_EQ(r.GetUserID(), 16);
  EXPECT_EQ(r.GetCheckSum(), 0x5A);
  EXPECT_EQ(r.GetScrambler(0), 2);
  // The value index counts from 0, so this is the second double.
  EXPECT_DOUBLE_EQ(r.GetValueDouble(1), -2.25);
}

TEST(TransmitReportTest, ClearedRecordIsEmpty) {
  TTransmitReport r = Parse(EspReportBuilder(0x70).Word(0x7001).LengthPrefixed("x").Build());
  r.Clear();
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_FALSE(r.HasMagic());
  // Four zero bytes, not an empty string.
  EXPECT_EQ(r.GetMagic(), std::string(4, '\0'));
  EXPECT_EQ(r.GetValueCount(), 0);
  EXPECT_EQ(r.ToBinString(), "");
  EXPECT_EQ(r.ToText(1), "");
  EXPECT_EQ(r.HeaderToString(1), "");
  EXPECT_EQ(r.ToLogLine(), "");
  // A new record counts as empty without a call of Clear.
  EXPECT_TRUE(TTransmitReport().IsEmpty());
}

TEST(TransmitReportTest, SecondMagicNeedsSixteenBytes) {
  // The magic starts at offset 8 and the whole is 16 bytes long. One byte less is refused below,
  // although the magic is still complete there.
  const std::string data = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "VRX2" + "abcd";
  EXPECT_TRUE(TTransmitReport::HasSecondMagic(data));
  EXPECT_FALSE(TTransmitReport::HasSecondMagic(data.substr(0, 15)));
  EXPECT_FALSE(TTransmitReport::HasSecondMagic(std::string(16, 'x')));
}

TEST(TransmitReportTest, FindsMagicInValueSlots) {
  EXPECT_EQ(
      Parse(EspReportBuilder(0x76).Value(7).ValueBytes("VRX2xxxx").Build()).FindMagicInValues(), 2);
  // The result is a slot number counted from 1, with 0 for not found. The magic counts only at the
  // start of a slot, so moved by one byte it is not seen.
  EXPECT_EQ(Parse(EspReportBuilder(0x76).ValueBytes("xVRX2xxx").Build()).FindMagicInValues(), 0);
}

TEST(TransmitReportTest, BufferPointersWrap) {
  TTransmitReport r = Parse(EspReportBuilder(0x73).Pointer(0x3FFFE).Build());
  // The pointer advances by 4 for the header and 2 for each value, and wraps at $40000: $3FFFE + 4
  // is $40002, which leaves 2.
  EXPECT_EQ(r.GetNextBufferPtr(), 2u);
  // The 17-bit form drops the top bit of $3FFFE and wraps at $20000: $1FFFE + 4 again leaves 2.
  EXPECT_EQ(r.GetBufferPtr17(), 0x1FFFEu);
  EXPECT_EQ(r.GetNextBufferPtr17(), 2u);
  r = Parse(EspReportBuilder(0x15).Pointer(0x100).Value(1).Value(2).Value(3).Build());
  // Three values: 4 + 3 * 2 = 10.
  EXPECT_EQ(r.GetNextBufferPtr(), 0x100u + 10);
}

TEST(TransmitReportTest, ScramblerFormFollowsUseFlags) {
  const TTransmitReport r =
      Parse(EspReportBuilder(0x15).FlagBits(1, 3).Pointer(0, 2).Value(0).Build());
  // With use_flags 0 the scrambler comes from the pointer field, here 2. Any other value, 255
  // included, takes it from the flags, here 1.
  EXPECT_EQ(r.GetScrambler(0), 2);
  EXPECT_EQ(r.GetScrambler(1), 1);
  EXPECT_EQ(r.GetScrambler(255), 1);
  EXPECT_EQ(r.GetHeaderExtBits(), 3);
  // The type is the high byte and the scrambler the upper half of the low byte: $15 and 2 give
  // $1520.
  EXPECT_EQ(r.GetVRXReportHeader(0), 0x1520);
  // With flags, the extension bits go above the two scrambler bits: 3 * 4 + 1 = 13, which is the D
  // in $15D0.
  EXPECT_EQ(r.GetVRXReportHeader(1), 0x15D0);
  // A status report has no such header, and $FFFF says so.
  EXPECT_EQ(Parse(EspReportBuilder(0x73).Build()).GetVRXReportHeader(1), 0xFFFF);
}

TEST(TransmitReportTest, IntervalByRateIndex) {
  EXPECT_EQ(Parse(EspReportBuilder(0x0E).Build()).GetIntervalMs(), 0);
  EXPECT_EQ(Parse(EspReportBuilder(0x0F).Build()).GetIntervalMs(), 0);
  EXPECT_EQ(Parse(EspReportBuilder(0x05).Build()).GetIntervalMs(), 50);
  EXPECT_EQ(Parse(EspReportBuilder(0x6D).Build()).GetIntervalMs(), 20000);
  // -1 marks a type that is no measurement. It has to be told apart from 0, which the measurement
  // types $0E and $0F give.
  EXPECT_EQ(Parse(EspReportBuilder(0x70).Build()).GetIntervalMs(), -1);
}

struct PredicateCase {
  std::string wire;
  const char* expected;  // the predicates that hold, in the order listed below
};

// Joins the names of the predicates that hold. Comparing the whole list also catches a predicate
// that holds where it should not, which a single check per type would miss.
std::string TruePredicates(const TTransmitReport& r) {
  const std::pair<const char*, bool> all[] = {
      {"Measurement", r.IsVRXMeasurement()},
      {"Message", r.IsMessage()},
      {"ToolsString", r.IsToolsString()},
      {"Timestamp", r.IsTimestamp()},
      {"Status", r.IsStatus()},
      {"7100", r.Is7100()},
      {"ToolsBinary", r.IsToolsBinary()},
      {"7900", r.Is7900()},
      {"NVS", r.IsNVS()},
      {"JTAG", r.IsJTAGResponse()},
      {"Dummy", r.IsDummyData()},
      {"Heartbeat", r.IsHeartbeat()},
      {"DebugText", r.IsDebugText()},
      {"Empty", r.IsEmpty()},
      {"ToolsData", r.IsToolsData()},
      {"BufferCleared", r.IsBufferCleared()},
      {"TooManyUsers", r.IsTooManyUsers()},
      {"7EFE", r.Is7EFE()},
      {"Overflow", r.IsTransmitBufferOverflow()},
      {"7EFD", r.Is7EFD()},
      {"7020", r.Is7020()},
      {"NVSBlob", r.IsNVSBlob()},
      {"7019", r.Is7019()},
  };
  std::string s;
  for (const auto& [name, holds] : all) {
    if (holds) s += std::string(s.empty() ? "" : " ") + name;
  }
  return s;
}

TEST(TransmitReportTest, PredicatesByTypeAndWord) {
  // For type $73 the whole word decides: $FF means buffer cleared, but $1FF, with the same low
  // byte, is a plain status. For $78 the NVS key and index decide, so i 5 is a 7019 answer and i 4
  // is not. Type $75 matches no predicate. Type $FF counts as empty although its magic is valid
  // and FromString accepts it.
  const std::vector<PredicateCase> cases = {
      {EspReportBuilder(0x00).Build(), "Measurement"},
      {EspReportBuilder(0x6F).Build(), "Measurement"},
      {EspReportBuilder(0x70).Build(), "Message"},
      {EspReportBuilder(0x71).Build(), "ToolsString ToolsData"},
      {EspReportBuilder(0x72).Build(), "Timestamp"},
      {EspReportBuilder(0x73).Word(0xFF).Build(), "Status BufferCleared"},
      {EspReportBuilder(0x73).Word(0xFE).Build(), "Status TooManyUsers"},
      {EspReportBuilder(0x73).Word(0xFD).Build(), "Status 7EFE"},
      {EspReportBuilder(0x73).Word(0xFC).Build(), "Status Overflow"},
      {EspReportBuilder(0x73).Word(0xFB).Build(), "Status 7EFD"},
      {EspReportBuilder(0x73).Word(0xEF).Build(), "Status 7020"},
      {EspReportBuilder(0x73).Word(0xF0).Build(), "Status"},
      {EspReportBuilder(0x73).Word(0x1FF).Build(), "Status"},
      {EspReportBuilder(0x74).Build(), "7100"},
      {EspReportBuilder(0x75).Build(), ""},
      {EspReportBuilder(0x76).Build(), "ToolsBinary ToolsData"},
      {EspReportBuilder(0x77).Build(), "7900"},
      {EspReportBuilder(0x78).Nvs('b', 2).Build(), "NVS NVSBlob"},
      {EspReportBuilder(0x78).Nvs('i', 5).Build(), "NVS 7019"},
      {EspReportBuilder(0x78).Nvs('i', 4).Build(), "NVS"},
      {EspReportBuilder(0x79).Build(), "JTAG"},
      {EspReportBuilder(0x7A).Build(), "Dummy"},
      {EspReportBuilder(0x7D).Build(), "Heartbeat"},
      {EspReportBuilder(0x7E).Build(), "DebugText"},
      {EspReportBuilder(0xFF).Build(), "Empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruePredicates(Parse(c.wire)), c.expected) << TestHex(c.wire.substr(4, 4));
  }
}

TEST(TransmitReportTest, NvsAndMessageFields) {
  const TTransmitReport blob = Parse(EspReportBuilder(0x78).Nvs('b', 3).Build());
  EXPECT_EQ(blob.GetNVSKey(), static_cast<uint32_t>('b'));
  EXPECT_EQ(blob.GetNVSIndex(), 3u);
  EXPECT_EQ(blob.GetBlobIndex(), 3);
  // Outside a message report the id is 0 rather than the raw word.
  EXPECT_EQ(blob.GetMessageId(), 0);
  const TTransmitReport integer = Parse(EspReportBuilder(0x78).Nvs('i', 5).Build());
  // An integer item has no blob index, and -1 can't be mistaken for blob 0.
  EXPECT_EQ(integer.GetBlobIndex(), -1);
  const TTransmitReport message = Parse(EspReportBuilder(0x70).Word(0x7F21).Build());
  EXPECT_EQ(message.GetMessageId(), 0x7F21);
  // For a report that is no NVS answer, key and index both have all bits set.
  EXPECT_EQ(message.GetNVSKey(), 0xFFFFFFFFu);
  EXPECT_EQ(message.GetNVSIndex(), 0xFFFFFFFFu);
}

TEST(TransmitReportTest, GetDataByType) {
  // A length byte larger than the values allow is cut to what is there.
  EXPECT_EQ(
      Parse(EspReportBuilder(0x70).ValueBytes(Bytes({200}) + "abcdefghijklmno").Build()).GetData(),
      "abcdefghijklmno");
  EXPECT_EQ(Parse(EspReportBuilder(0x70).LengthPrefixed("hello").Build()).GetData(), "hello");
  EXPECT_EQ(Parse(EspReportBuilder(0x71).LengthPrefixed("").Build()).GetData(), "");
  EXPECT_EQ(Parse(EspReportBuilder(0x70).Build()).GetData(), "");
  // Type $76 has no length byte, so whole slots come back: ten bytes fill two slots, and the six
  // zeros of padding belong to the result. The caller can't tell them from data.
  EXPECT_EQ(Parse(EspReportBuilder(0x76).ValueBytes("12345678ab").Build()).GetData(),
            std::string("12345678ab\0\0\0\0\0\0", 16));
  // The two numbers of a pair come out as they lie in the value, low byte first.
  EXPECT_EQ(Parse(EspReportBuilder(0x7D).Pair(1, 2).Build()).GetData(),
            Bytes({1, 0, 0, 0, 2, 0, 0, 0}));
  // Measurements and 7900 data are no byte strings for GetData; their values are reached in other
  // ways, such as GetValueDouble.
  EXPECT_EQ(Parse(EspReportBuilder(0x15).DoubleValue(1.0).Build()).GetData(), "");
  EXPECT_EQ(Parse(EspReportBuilder(0x77).DoubleValue(1.0).Build()).GetData(), "");
  EXPECT_EQ(Parse(EspReportBuilder(0x78).Nvs('b', 0).LengthPrefixed("blob").Build()).GetDataRaw(),
            "blob");
}

// The expected text report is given as raw bytes: a two-byte number first, then the payload.
struct TextReportCase {
  const char* name;
  std::string wire;
  uint8_t use_flags;
  std::string expected;
};

TEST(TransmitReportTest, ToTextReportForEveryType) {
  const std::string value = Bytes({1, 2, 3, 4, 5, 6, 7, 8});
  // Named, because the expected text of these three repeats their own bytes: a report with no text
  // form of its own becomes 7F 20 and the hex of everything behind the magic.
  const std::string tools = EspReportBuilder(0x71).Pointer(0x20).LengthPrefixed("ok").Build();
  const std::string blob5 = EspReportBuilder(0x78).Nvs('b', 5).LengthPrefixed("x").Build();
  const std::string status_f5 = EspReportBuilder(0x73).Word(0xF5).Build();
  // A few forms are easy to break. The timestamp is sent high byte first. The 7100 list keeps the
  // low 32 bits of each value, so FFFFFFFF0000ABCD becomes 0000ABCD. A command answer ends with
  // the scrambler nibble: 2 from the pointer field gives 20, while flag bits 1 and 2 give 2 * 4 +
  // 1 = 9, so 90. Blob 0 opens a 7901 report and blob 4 continues as 7902, but blob 5 falls back
  // to the generic 7F20.
  const std::vector<TextReportCase> cases = {
      {"measurement, pointer scrambler",
       EspReportBuilder(0x21).Pointer(0, 3).ValueBytes(value).Build(), 0,
       Bytes({0x21, 0x30}) + value},
      {"measurement, flags", EspReportBuilder(0x21).FlagBits(2, 1).ValueBytes(value).Build(), 1,
       Bytes({0x21, 0x60}) + value},
      {"7900 data", EspReportBuilder(0x77).ValueBytes(value).Build(), 0,
       Bytes({0x79, 0x00}) + value},
      {"timestamp", EspReportBuilder(0x72).CounterOrFlags(0x01020304).Build(), 1,
       Bytes({0x70, 0x16, 1, 2, 3, 4})},
      {"message", EspReportBuilder(0x70).Word(0x7001).LengthPrefixed("VERSION 1.2").Build(), 0,
       Bytes({0x70, 0x01}) + "VERSION 1.2"},
      {"NVS blob 0", EspReportBuilder(0x78).Nvs('b', 0).LengthPrefixed("abc").Build(), 0,
       Bytes({0x79, 0x01}) + "abc"},
      {"NVS blob 4", EspReportBuilder(0x78).Nvs('b', 4).LengthPrefixed("abc").Build(), 0,
       Bytes({0x79, 0x02}) + "abc"},
      {"NVS i 5", EspReportBuilder(0x78).Nvs('i', 5).LengthPrefixed(Bytes({0, 0x40, 0, 0})).Build(),
       0, Bytes({0x70, 0x19, 0, 0x40, 0, 0})},
      {"command answer", EspReportBuilder(0x73).Word(0x12).Pointer(0, 2).Build(), 0,
       Bytes({0x70, 0x20, 0x12, 0x20})},
      {"command answer, flags", EspReportBuilder(0x73).Word(0x12).FlagBits(1, 2).Build(), 1,
       Bytes({0x70, 0x20, 0x12, 0x90})},
      {"7100 list", EspReportBuilder(0x74).Value(0xFFFFFFFF0000ABCDull).Value(7).Build(), 0,
       Bytes({0x71, 0x00}) + " 0000ABCD 00000007"},
      {"buffer cleared", EspReportBuilder(0x73).Word(0xFF).Build(), 0, Bytes({0x70, 0x22})},
      {"too many users", EspReportBuilder(0x73).Word(0xFE).Build(), 0,
       Bytes({0x7F, 0xFA}) + "Too many users"},
      {"ready", EspReportBuilder(0x73).Word(0xFD).Build(), 0, Bytes({'~', 0xFE})},
      {"programming failed", EspReportBuilder(0x73).Word(0xFB).Build(), 0, Bytes({'~', 0xFD})},
      {"overflow", EspReportBuilder(0x73).Word(0xFC).Build(), 0,
       Bytes({0x7F, 0xF2}) + "Transmit Buffer Overflow"},
      {"heartbeat", EspReportBuilder(0x7D).Pair(0x10, 0xABC).Pair(0x1234, 0x20000).Build(), 0,
       Bytes({'~', 0xFF}) + ";00000010;00000ABC;00001234;00020000"},
      {"tools string", tools, 0, Bytes({0x7F, 0x20}) + TestHex(tools.substr(4))},
      {"NVS blob 5", blob5, 0, Bytes({0x7F, 0x20}) + TestHex(blob5.substr(4))},
      {"status F5", status_f5, 0, Bytes({0x7F, 0x20}) + TestHex(status_f5.substr(4))},
  };
  for (const auto& c : cases) {
    // Compared as hex, so a difference in unprintable bytes can be read in the failure message.
    EXPECT_EQ(TestHex(Parse(c.wire).ToTextReport(c.use_flags)), TestHex(c.expected)) << c.name;
  }
}

TEST(TransmitReportTest, TimestampReportBuilders) {
  // High byte first, whatever the byte order of the host.
  EXPECT_EQ(MakeTimestamp7016(0x0A0B0C0D), Bytes({0x70, 0x16, 0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(MakeTimestamp7016Raw(1), Bytes({0x70, 0x16, 0, 0, 0, 1}));
}

TEST(TransmitReportTest, BuildsOwnMessages) {
  TTransmitReport r;
  r.SetMessage7F21("hello");
  EXPECT_EQ(TestHex(r.ToBinString()),
            TestHex(EspReportBuilder(0x70).Word(0x7F21).LengthPrefixed("7F21: hello").Build()));
  // The prefix "7F21: " and "hello" are 11 characters; with the length byte that makes 12, which
  // rounds up to two slots.
  EXPECT_EQ(r.GetValueCount(), 2);
  EXPECT_EQ(r.ToTextReport(0), Bytes({0x7F, 0x21}) + "7F21: hello");

  // Holds zero bytes, so the length must come from the string's size and not from a terminator. 16
  // bytes and the length byte make 17, hence three slots.
  const std::string users = Bytes({0, 0, 0, 0, 0, 0, 0, 2, 192, 168, 1, 5, 0, 0, 0, 4});
  r.SetMessage7030(users);
  EXPECT_EQ(r.GetValueCount(), 3);
  EXPECT_EQ(r.ToTextReport(0), Bytes({0x70, 0x30}) + users);

  // Too long texts are cut to what fits the 24 value slots.
  r.SetMessage7030(std::string(300, 'a'));
  EXPECT_EQ(r.GetValueCount(), 24);
  // 24 slots hold 192 bytes, and the length byte takes one of them.
  EXPECT_EQ(r.GetData(), std::string(191, 'a'));
  r.SetMessage7F21(std::string(186, 'b'));
  // The prefix takes 6 of the 191 bytes, so 185 of the 186 letters remain.
  EXPECT_EQ(r.GetData(), "7F21: " + std::string(185, 'b'));
}

TEST(TransmitReportTest, HeaderAndValueTexts) {
  const std::string wire = EspReportBuilder(0x15)
                               .Word(1234)
                               .CounterOrFlags(0x10)
                               .Pointer(0x100, 1, 2, 0xAB)
                               .DoubleValue(1.0)
                               .Build();
  const TTransmitReport r = Parse(wire);
  // Common to both forms, as use_flags changes just the counter-or-flags part. The user field was
  // set to 2 and is shown as 0x1.
  const std::string tail = " CheckSum: 0xAB UserID: 0x1 Scrambler: 0x1 BufferPtr: 0x00100";
  EXPECT_EQ(r.HeaderToString(0),
            "Magic: VRX2 Type: 0x15 ValueCount: 1 FPGAtime: 1234 100msCounter: 16" + tail);
  EXPECT_EQ(r.HeaderToString(1),
            "Magic: VRX2 Type: 0x15 ValueCount: 1 FPGAtime: 1234 Flags: 0x00000010" + tail);
  // The bytes are printed in wire order: 1.0 is 3FF0000000000000 as a number and is sent low byte
  // first.
  EXPECT_EQ(r.ValuesToString(), " Values: 0x000000000000F03F");
  EXPECT_EQ(r.ToText(0), r.HeaderToString(0) + r.ValuesToString());

  const TTransmitReport message =
      Parse(EspReportBuilder(0x70).Word(0x7001).LengthPrefixed("V1").Build());
  // 55 characters reach just into the word "Flags", enough to show which form of that field
  // follows the message number.
  EXPECT_EQ(message.HeaderToString(1).substr(0, 55),
            "Magic: VRX2 Type: 0x70 ValueCount: 1 Message: 0x7001 Fl");
  // The text stands in front of the raw slot, where 02 is the length byte, 56 31 are "V1" and the
  // rest is padding.
  EXPECT_EQ(message.ValuesToString(), " Values: V1=0x0256310000000000");

  // The word is labelled by its meaning: Header for a command answer, Status for the special
  // codes, and key and index for NVS.
  EXPECT_NE(
      Parse(EspReportBuilder(0x73).Word(0x12).Build()).HeaderToString(1).find(" Header: 0x0012"),
      std::string::npos);
  EXPECT_NE(
      Parse(EspReportBuilder(0x73).Word(0xFF).Build()).HeaderToString(1).find(" Status: 0x00FF"),
      std::string::npos);
  EXPECT_NE(Parse(EspReportBuilder(0x78).Nvs('i', 5).Build()).HeaderToString(1).find(" NVS i 5 "),
            std::string::npos);
  // A timestamp shows its counter even with use_flags 1, since for this type the field is the time
  // itself.
  EXPECT_NE(Parse(EspReportBuilder(0x72).CounterOrFlags(77).Build())
                .HeaderToString(1)
                .find(" 100msCounter: 77 "),
            std::string::npos);
  // Here the value is printed as a number, high half first, so the second of the pair leads. The
  // doubles above are printed in wire order instead.
  EXPECT_EQ(Parse(EspReportBuilder(0x7D).Pair(1, 2).Build()).ValuesToString(),
            " Values: 0x0000000200000001");
  EXPECT_EQ(Parse(EspReportBuilder(0x74).Value(5).Value(6).Build()).ValuesToString(),
            " Values: 0x0000000000000005; 0x0000000000000006");
}

TEST(TransmitReportTest, LogLines) {
  // A measurement below $20 carries marks in bits 58-61 of its doubles: 2.0 with
  // the marks 0101 is printed as 2.
  const std::string marked = EspReportBuilder(0x15)
                                 .Word(1234)
                                 .CounterOrFlags(0x10)
                                 .Pointer(0x100, 1, 2, 0xAB)
                                 .Value(0x5400000000000000ull)
                                 .Build();
  // The columns are magic, type, count, word, counter or flags, checksum, user, scrambler,
  // pointer, the raw values in wire order, and then the decoded doubles.
  EXPECT_EQ(Parse(marked).ToLogLine(),
            "56525832 15 01  1234 00000010 AB 1 1 00100 0000000000000054   2 ");
  // Bit 62 clear: bits 58-61 become 1111 (1.0 sent with the marks cleared).
  EXPECT_EQ(Parse(EspReportBuilder(0x01).Value(0x03F0000000000000ull).Build()).ToLogLine(),
            "56525832 01 01     0 00000000 00 0 0 00000 000000000000F003   1 ");
  // From $20 on the doubles are printed as they are; from $60 on not at all.
  EXPECT_EQ(Parse(EspReportBuilder(0x25).DoubleValue(-0.5).Build()).ToLogLine(),
            "56525832 25 01     0 00000000 00 0 0 00000 000000000000E0BF   -0.5 ");
  EXPECT_EQ(Parse(EspReportBuilder(0x60).DoubleValue(1.0).Build()).ToLogLine(),
            "56525832 60 01     0 00000000 00 0 0 00000 000000000000F03F");

  const std::string message = Parse(EspReportBuilder(0x70).Word(0x7F21).Build()).ToLogLine();
  // Magic, type and count with their blanks fill 15 characters, so the word column starts at 15,
  // five wide and followed by a blank. It is decimal for measurements, hex with an x for messages
  // and status, and key with index for NVS.
  EXPECT_EQ(message.substr(15, 6), "x7F21 ");
  const std::string status = Parse(EspReportBuilder(0x73).Word(0xFF).Build()).ToLogLine();
  EXPECT_EQ(status.substr(15, 6), "  xFF ");
  const std::string nvs = Parse(EspReportBuilder(0x78).Nvs('b', 12).Build()).ToLogLine();
  EXPECT_EQ(nvs.substr(15, 6), " b 12 ");
  // A heartbeat value is split into its two 32-bit numbers, in the order in which they were sent.
  EXPECT_EQ(Parse(EspReportBuilder(0x7D).Pair(0x10, 0x20).Build()).ToLogLine(),
            "56525832 7D 01     0 00000000 00 0 0 00000 00000010 00000020 ");
}

TEST(TransmitReportTest, LogLineOfForeignBytesIsPlainHex) {
  TTransmitReport r;
  const std::string wire = EspReportBuilder(0x15).Magic("XRX2").Value(1).Build();
  EXPECT_FALSE(r.FromString(wire, false));
  // The refused header was kept: the log shows what came.
  EXPECT_EQ(r.ToLogLine(), TestHex(wire.substr(0, 16)) + "0000000000000000");
}

// The answer to a read of NVS integer 1 carries the device's remote-login
// password: no text form of the record shows it, whoever writes it where.
TEST(TransmitReportTest, NoTextFormShowsThePasswordAnswersValue) {
  const std::string password = Bytes({0x5E, 0xC7, 0xE7, 0x91});
  // Key i with index 1 is what marks the password answer; the header fields are filled so that the
  // texts below can show they remain readable.
  const std::string answer = EspReportBuilder(0x78)
                                 .Nvs('i', 1)
                                 .Pointer(0x120, 2, 1, 0x3C)
                                 .LengthPrefixed(password)
                                 .Build();
  TTransmitReport r = Parse(answer);
  ASSERT_TRUE(r.IsPasswordAnswer());
  // 32 hex digits. The first 8 are the magic, which the generic report leaves out, hence substr(8)
  // below.
  const std::string header_hex = TestHex(answer.substr(0, 16));
  for (uint8_t flags : {0, 1}) {
    EXPECT_EQ(r.ToText(flags), r.HeaderToString(flags) + " Values: ...");
    EXPECT_NE(r.ToText(flags).find(" NVS i 1 "), std::string::npos);
    // The text report is 7F 20 followed by hex digits as characters, so TestHex here encodes text
    // that is already hex.
    EXPECT_EQ(TestHex(r.ToTextReport(flags)), "7F20" + TestHex(header_hex.substr(8) + "..."));
  }
  EXPECT_EQ(r.ValuesToString(), " Values: ...");
  // The header columns stay complete and the dots replace the values, so the log still shows that
  // the answer came.
  EXPECT_EQ(r.ToLogLine(), "56525832 78 01   i 1 00000000 3C 0 2 00120 ...");
  EXPECT_EQ(r.GenericReportHex(), header_hex.substr(8) + "...");
  EXPECT_EQ(r.ToHex(), header_hex + "...");
  EXPECT_EQ(r.DataToHex(), "...");
  // A header whose magic is damaged is dumped as plain hex, cut all the same.
  std::string damaged = answer;
  // FromString refuses this, yet it takes over the header, which still names i 1. Hiding must
  // therefore depend on the key and index and not on a valid magic.
  damaged[0] = 'X';
  EXPECT_FALSE(r.FromString(damaged, false));
  EXPECT_EQ(r.ToLogLine(), TestHex(damaged.substr(0, 16)) + "...");
  EXPECT_FALSE(ShowsSecret(r.ToLogLine(), password));

  // Every other NVS integer shows its value.
  const TTransmitReport other =
      Parse(EspReportBuilder(0x78).Nvs('i', 2).LengthPrefixed(password).Build());
  // The counterpart: the same four bytes under index 2 are shown. This also proves that
  // ShowsSecret finds them in these texts, without which the check above would mean little.
  EXPECT_FALSE(other.IsPasswordAnswer());
  for (const std::string& text : {other.ToText(1), other.ToLogLine(), other.ToTextReport(1),
                                  other.ToHex(), other.DataToHex()}) {
    EXPECT_TRUE(ShowsSecret(text, password)) << text;
  }
  // The payload alone, without its length byte.
  EXPECT_EQ(other.DataToHex(), TestHex(password));
}

// Headers that claim more values than a report can hold: refused, and no
// routine reads past the 24 value slots (run under the sanitizers).
TEST(TransmitReportTest, HostileCountsStayInsideTheRecord) {
  // Each count a byte can hold above the limit of 24.
  for (int count = 25; count <= 255; ++count) {
    for (uint8_t type : {0x01, 0x70, 0x71, 0x73, 0x74, 0x76, 0x77, 0x78, 0x7D, 0x7E}) {
      // All the announced value bytes are supplied, so the refusal can only come from the count
      // and not from short input.
      const std::string wire = EspReportBuilder(type)
                                   .Count(static_cast<uint8_t>(count))
                                   .ValueBytes(std::string(8 * count, '\xAA'))
                                   .Build();
      TTransmitReport r;
      ASSERT_FALSE(r.FromString(wire, false));
      ASSERT_FALSE(r.FromString(wire, true));
      // The refused header stays in the record with its count, so the size and the copies made
      // from it must be limited when they are read, not just on entry.
      EXPECT_LE(r.GetSize(), TTransmitReport::MaxSize);
      EXPECT_LE(r.ToBinString().size(), static_cast<size_t>(TTransmitReport::MaxSize));
      // 192 is 24 slots of 8 bytes.
      EXPECT_LE(r.GetData().size(), 192u);
      // A refused report still yields some text, so it can be logged.
      EXPECT_FALSE(r.ToTextReport(1).empty());
      EXPECT_FALSE(r.ToText(0).empty());
      EXPECT_FALSE(r.ToLogLine().empty());
      // The result matters little here; the call is made so that the sanitizers watch the scan
      // over the slots.
      EXPECT_GE(r.FindMagicInValues(), 0);
    }
  }
}

}  // namespace
