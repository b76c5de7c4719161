/*
 * Checks the report record and the statistics types without any device. A record is filled by one
 * of its setters, which fix kind, id and length together; input that breaks a size rule turns the
 * record into an rdError with a text, not into cut data. The getters and ToString then read that
 * state, and ToString keeps its text until a setter runs again. The statistics tests cover maxima,
 * restart and the start time.
 */
#include <gtest/gtest.h>

#include <array>

#include "manual_clock.h"
#include "report_struct.h"

namespace {

TEST(ReportStruct, MessageLimit) {
  TQZ_ReportStruct rec;
  std::string payload(496, '\0');
  // A changing pattern, so that shifted or lost bytes would show in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  rec.SetMessage(0x7001, 496, payload);
  EXPECT_EQ(rec.Kind, rdMessage);
  EXPECT_EQ(rec.DataLen, 496);
  EXPECT_EQ(rec.GetDataString(), payload);

  // One byte over the limit of 496.
  rec.SetMessage(0x7001, 497, payload + "x");
  EXPECT_EQ(rec.Kind, rdError);
  EXPECT_EQ(rec.ErrorCode, QZ_Err_BadFormat);
  EXPECT_EQ(rec.GetErrorText(), "Message too long (497)");
}

TEST(ReportStruct, TooLongErrorTextKeepsIdAndMs) {
  TQZ_ReportStruct rec;
  // Id and time are set first, because SetError must leave them in place even when it replaces the
  // text.
  rec.SetMessage(0x7016, 0, "");
  rec.SetMs(1234);
  rec.SetError(QZ_WriteError, std::string(497, 'e'));
  EXPECT_EQ(rec.Kind, rdError);
  EXPECT_EQ(rec.ErrorCode, QZ_Err_BadFormat);
  EXPECT_EQ(rec.GetErrorText(), "Error text too long (497)");
  EXPECT_EQ(rec.ReportId, 0x7016);
  EXPECT_EQ(rec.Ms, 1234);
}

TEST(ReportStruct, RawDataMustBeWholeValues) {
  TQZ_ReportStruct rec;
  // 12 bytes are one and a half 8-byte values and are refused; 16 bytes give two.
  rec.SetData(0x7100, 12, std::string(12, '\0'));
  EXPECT_EQ(rec.Kind, rdError);
  EXPECT_EQ(rec.GetErrorText(), "Invalid data len 12");
  rec.SetData(0x7100, 16, std::string(16, '\0'));
  EXPECT_EQ(rec.Kind, rdDouble);
  EXPECT_EQ(rec.GetValueCount(), 2);
  rec.SetData(0x7100, 16, std::string(8, '\0'));  // claims more than it has
  EXPECT_EQ(rec.Kind, rdError);
}

TEST(ReportStruct, ValueCounts) {
  TQZ_ReportStruct rec;
  rec.SetDoubles(0x7200, 2, std::array<double, 24>{});
  // Written past the setter to get a length that is no multiple of 8; the count is then 0, not 1.
  rec.DataLen = 12;
  EXPECT_EQ(rec.GetValueCount(), 0);
  // Each 64-bit slot holds two 32-bit values, so 3 slots count as 6.
  rec.SetInt32s(0x7300, 3, std::array<uint64_t, 24>{});
  EXPECT_EQ(rec.GetValueCount(), 6);
  rec.SetPhases(0x7400, 30, std::array<TQZ_Phase, 24>{});  // at most 24
  EXPECT_EQ(rec.GetValueCount(), 24);
  rec.SetMessage(0x7001, 16, std::string(16, 'a'));
  EXPECT_EQ(rec.GetValueCount(), 0);
}

TEST(ReportStruct, WordsNeedEnoughBytes) {
  TQZ_ReportStruct rec;
  rec.SetMessage(0x7016, 1, "\x12");
  // All bits set is the answer when the data is too short for the value.
  EXPECT_EQ(rec.GetWord(), 0xFFFF);
  rec.SetMessage(0x7016, 3, "\x12\x34\x56");
  // The first two bytes are taken, high byte first, and the third is ignored.
  EXPECT_EQ(rec.GetWord(), 0x1234);
  EXPECT_EQ(rec.GetDWord(), 0xFFFFFFFFu);
  rec.SetTimestamp7016(0x01020304);
  EXPECT_EQ(rec.GetDWord(), 0x01020304u);
  EXPECT_EQ(rec.ReportId, 0x7016);
}

// Message data is printed as a number, as text or as hex bytes, depending on the message.
TEST(ReportStruct, ToStringForms) {
  TQZ_ReportStruct rec;
  EXPECT_EQ(rec.ToString(), "");
  rec.SetMessage(0x7016, 2, "\x12\x34");
  EXPECT_EQ(rec.ToString(), "Message ms=0 header=0x7016 len=2 0x1234");
  rec.SetMessage(0x7001, 7, "VERSION");
  rec.SetMs(1234567);
  EXPECT_EQ(rec.ToString(), "Message ms=1.234.567 header=0x7001 len=7 VERSION");
  rec.SetMessage(0x7020, 3, "\x01\xAB\xff");
  EXPECT_EQ(rec.ToString(), "Message ms=1.234.567 header=0x7020 len=3 01ABFF");
  rec.SetError(QZ_WriteError, "boom");
  EXPECT_EQ(rec.ToString(), "Error QZ_WriteError: boom");

  const std::array<double, 2> doubles = {1.5, -2.0};
  rec.SetDoubles(0x7901, 2, doubles);
  rec.SetMs(0);
  EXPECT_EQ(rec.ToString(), "Double ms=0 header=0x7901 len=16 Doubles: 1.5 -2");
  // The low half of the slot is printed first.
  const std::array<uint64_t, 1> slots = {0x0000000200000001ULL};
  rec.SetInt32s(0x7A00, 1, slots);
  EXPECT_EQ(rec.ToString(), "Int32 ms=0 header=0x7A00 len=8 Int32:   00000001 00000002");
}

TEST(ReportStruct, ToStringIsCachedUntilAChange) {
  TQZ_ReportStruct rec;
  rec.SetMessage(0x7016, 2, std::string("\x00\x01", 2));
  const std::string first = rec.ToString();
  rec.Ms = 5000;  // a direct field change does not reach the cache
  EXPECT_EQ(rec.ToString(), first);
  rec.SetMs(5000);
  EXPECT_EQ(rec.ToString(), "Message ms=5.000 header=0x7016 len=2 0x0001");
}

TEST(ReportStruct, KindTexts) {
  EXPECT_EQ(ReportDataKindToStr(rdInt32), "Int32");
  EXPECT_EQ(ReportDataKindToStr(static_cast<TReportDataKind>(6)), "");
}

TEST(StatValue, MaximaAndRestart) {
  ScopedManualClock clock;
  TQZ_StatValue v;
  // The 0 restarts Max, so only the 3 after it counts there, while OverallMax keeps the 10.
  for (uint32_t x : {10u, 5u, 0u, 3u}) v.SetValue(x);
  EXPECT_EQ(v.Max, 3u);
  EXPECT_EQ(v.OverallMax, 10u);
  v.NewMax = false;
  // Clears the overall maximum but keeps the current value.
  v.Restart();
  EXPECT_EQ(v.OverallMax, 0u);
  EXPECT_TRUE(v.NewMax);
  EXPECT_EQ(v.Value, 3u);
  EXPECT_EQ(v.RestartCount, 1);
  EXPECT_EQ(v.RestartTime, clock.Now());
}

TEST(Statistics, RunningSinceIsSetOnce) {
  TQZ_Statistics s;
  s.Init();
  EXPECT_EQ(s.RunningSince, -1);
  s.SetRunningSince(100);
  // The first start time wins; -1 marks that none was set.
  s.SetRunningSince(500);
  EXPECT_EQ(s.RunningSince, 100);
  s.AddBytesReceived(7);
  EXPECT_EQ(s.BytesReceived, 7);
}

}  // namespace
