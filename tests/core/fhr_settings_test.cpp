/*
 * Tests how binary slices from the device become 24 channels of two doubles and a flag, and how
 * 7901 blobs become 24 numbers. Helpers build slices byte by byte, StoreSlice puts them in place
 * by their number, and Update and ToString work on the stored channels. Init comes before the
 * first slice.
 */
#include "fhr_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string Entry(double a, double b, bool flag) {
  std::string s(17, '\0');
  std::memcpy(&s[0], &a, 8);  // the device's (little-endian) byte order
  std::memcpy(&s[8], &b, 8);
  s[16] = flag ? '\x01' : '\0';
  return s;
}

// Entry i holds base + i and base + i + 0.5, with the flag set for even i, so six entries carry
// three flags.
std::string Slice(int number, int entries, double base) {
  std::string s(1, static_cast<char>(number));
  for (int i = 0; i < entries; ++i) s += Entry(base + i, base + i + 0.5, i % 2 == 0);
  return s;
}

TEST(FhrSettingsTest, FourSlicesFillAllChannels) {
  TFHRSettings settings;
  settings.Init();
  for (int slice = 1; slice <= 4; ++slice) {
    ASSERT_TRUE(settings.StoreSlice(Slice(slice, 6, slice * 10)));
  }
  settings.Update();
  EXPECT_EQ(settings.FlaggedCount, 12);
  EXPECT_DOUBLE_EQ(settings.Channels[0].ValueA, 10);
  // The last entry of slice 4: 40 + 5 + 0.5. Each slice fills six channels.
  EXPECT_DOUBLE_EQ(settings.Channels[23].ValueB, 45.5);
  // The factor is 1e7 divided by ValueA - ValueB: 1e7 / (10 - 10.5) = -2e7.
  EXPECT_NEAR(static_cast<double>(settings.Channels[0].Factor), -2e7, 1e-6);
  const std::string text = settings.ToString();
  EXPECT_EQ(std::count(text.begin(), text.end(), '/'), 23);
  EXPECT_EQ(text.substr(0, 34), "10.000000000000;10.500000000000;1/");
  EXPECT_NE(text.find("/45.000000000000;45.500000000000;0"), std::string::npos);
}

TEST(FhrSettingsTest, SlicesAreBounded) {
  TFHRSettings settings;
  settings.Init();
  // A slice with an entry cut short and bytes beyond the sixth entry.
  std::string slice = Slice(2, 6, 1) + Entry(99, 99, true);
  EXPECT_TRUE(settings.StoreSlice(slice));
  EXPECT_DOUBLE_EQ(settings.Channels[11].ValueA, 6);
  EXPECT_DOUBLE_EQ(settings.Channels[12].ValueA, 0);  // slice 3 untouched
  settings.Init();
  // The third entry has 16 of its 17 bytes and is left out as a whole, flag included.
  EXPECT_TRUE(settings.StoreSlice(Slice(1, 2, 7) + Entry(5, 5, true).substr(0, 16)));
  EXPECT_DOUBLE_EQ(settings.Channels[1].ValueA, 8);
  EXPECT_DOUBLE_EQ(settings.Channels[2].ValueA, 0);
  EXPECT_FALSE(settings.Channels[2].Flag);
  // Slice numbers run from 1 to 4, and an empty string has no number byte.
  EXPECT_FALSE(settings.StoreSlice(Slice(0, 6, 1)));
  EXPECT_FALSE(settings.StoreSlice(Slice(5, 6, 1)));
  EXPECT_FALSE(settings.StoreSlice(""));
}

TEST(FhrSettingsTest, ChannelTextsAndFactor) {
  EXPECT_EQ(FHRValueToStr(0.0), "0");
  EXPECT_EQ(FHRValueToStr(1.5), "1.500000000000");
  EXPECT_EQ(FHRValueToStr(-0.25), "-0.250000000000");
  TFHRChannel channel;
  channel.ValueA = 3;
  channel.ValueB = 1;
  channel.UpdateFactor();
  EXPECT_EQ(channel.Factor, 5e6L);
  // Equal values would mean a division by zero, so the factor falls back to 1, as it does when
  // ValueB is 0.
  channel.ValueB = 3;
  channel.UpdateFactor();
  EXPECT_EQ(channel.Factor, 1.0L);
  channel.ValueB = 0;
  channel.Flag = true;
  channel.UpdateFactor();
  EXPECT_EQ(channel.Factor, 1.0L);
  EXPECT_EQ(channel.ToString(), "3.000000000000;0;1");
  TFHRSettings empty;
  empty.Init();
  EXPECT_EQ(empty.ToString().substr(0, 12), "0;0;0/0;0;0/");
}

TEST(Convert7901ValuesTest, BigEndianValuesByDivisor) {
  T7901Values values;
  // 0x3E8 is 1000, divided by 1000 gives 1. A group of four FF bytes gives 0 and not -0.001. The
  // explicit length keeps the zero bytes in the string.
  Convert7901Values(values, std::string("\x00\x00\x03\xE8\xFF\xFF\xFF\xFF", 8), 1000);
  EXPECT_EQ(values[0], 1.0);
  EXPECT_EQ(values[1], 0.0);
  for (int i = 2; i < 24; ++i) EXPECT_EQ(values[i], 0.0);

  // The groups are signed: FFFFFFFE is -2, halved to -1.
  Convert7901Values(values, std::string("\xFF\xFF\xFF\xFE\x00\x00\x00\x02\x00", 9), 2);
  EXPECT_EQ(values[0], -1.0);
  EXPECT_EQ(values[1], 1.0);
  EXPECT_EQ(values[2], 0.0);  // an incomplete group is not read

  // The program never sets a divisor: the raw values instead of a division by zero.
  Convert7901Values(values, std::string("\x00\x00\x00\x07", 4), 0);
  EXPECT_EQ(values[0], 7.0);

  // Filled beforehand to show that old values are overwritten.
  values.fill(5.0);
  Convert7901Values(values, std::string(40, '\xFF'), 1);
  for (double v : values) EXPECT_EQ(v, 0.0);
  values.fill(5.0);
  Convert7901Values(values, "", 1);
  for (double v : values) EXPECT_EQ(v, 0.0);

  // More than 24 groups: the first 24.
  std::string many;
  for (int i = 1; i <= 30; ++i) many += std::string("\x00\x00\x00", 3) + static_cast<char>(i);
  Convert7901Values(values, many, 1);
  EXPECT_EQ(values[23], 24.0);
}

}  // namespace
