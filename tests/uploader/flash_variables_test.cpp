/*
 * Pins down the behaviour of the flash variable record: its two reset states, how two records are
 * compared, how values are packed into its integer fields, and the order and indexes used for
 * writing. Tests build their own local records, so they share no state and can run in any order.
 * Within a test the steps do depend on each other, since later checks rely on fields set earlier.
 */
#include <gtest/gtest.h>

#include "flash_variables.h"
#include "helpers.h"

TEST(FlashVariables, NotSetValues) {
  TQZ_FlashVariables r;
  // Dirty two fields first, so the checks prove that the call overwrites old contents and not
  // merely that defaults are right.
  r.SerialNumber = 3;
  r.NickName = "x";
  ClearFlashVariables(r);
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.SerialNumber, -1);
  EXPECT_EQ(r.IpAddressValue, -1);
  EXPECT_EQ(r.Port, 1024);
  // 1024 is 0x0400, and exchanging its two bytes gives 0x0004. A port change must update both
  // fields to keep them in step.
  EXPECT_EQ(r.PortSwapped, 0x0004);
  EXPECT_EQ(r.PortSwapped, SwapWord(r.Port));
  EXPECT_EQ(r.HardFeature, 0xFFFF);
  EXPECT_EQ(r.Password, 0xFFFFFFFFu);
  EXPECT_EQ(r.CANRxID, 0xFFFFFFFFu);
  EXPECT_EQ(r.Customer, 0);
  EXPECT_EQ(r.HardFeature32, 0u);
  EXPECT_TRUE(r.NickName.empty());
}

TEST(FlashVariables, ZeroedValues) {
  TQZ_FlashVariables r;
  r.Valid = r.ClearAll = r.PasswordAccess = true;
  ZeroFlashVariables(r);
  EXPECT_FALSE(r.Valid || r.ClearAll || r.PasswordAccess);
  EXPECT_EQ(r.SerialNumber, 0);
  EXPECT_EQ(r.SerialNumberSwapped, 0);
  EXPECT_EQ(r.HardFeatureSwapped, 0);
  EXPECT_EQ(r.Password, 0u);
  // The port is the exception to zeroing: it keeps 1024, as in the not-set state.
  EXPECT_EQ(r.Port, 1024);
  EXPECT_EQ(r.PortSwapped, 0x0004);
}

TEST(FlashVariables, NotSetAndZeroedDiffer) {
  TQZ_FlashVariables a, b;
  ClearFlashVariables(a);
  ZeroFlashVariables(b);
  EXPECT_FALSE(FlashVariablesEqual(a, b));  // serial -1 against 0
}

TEST(FlashVariables, ComparedAndIgnoredFields) {
  TQZ_FlashVariables a;
  a.IpAddress = "10.0.0.5";
  // The first octet sits in the lowest byte: 10 is 0x0A and 5 is 0x05, giving 0x0500000A.
  a.IpAddressValue = 0x0500000A;
  TQZ_FlashVariables b = a;
  // None of these changes may affect equality, including the numeric address, because the text
  // address is compared instead.
  b.IpAddressValue = 1;
  b.PasswordAccess = true;
  b.ChangeMask = 0x7FFFF;
  b.Valid = true;
  b.ClearAll = true;
  b.Port = 1;
  b.SerialNumberSwapped = 5;
  EXPECT_TRUE(FlashVariablesEqual(a, b));

  using Mutator = void (*)(TQZ_FlashVariables&);
  // One entry per compared field. Each value must differ from the one in the base record, or the
  // inequality check would fail.
  const Mutator compared[] = {
      [](TQZ_FlashVariables& r) { r.NickName = "n"; },
      [](TQZ_FlashVariables& r) { r.SerialNumber = 1; },
      [](TQZ_FlashVariables& r) { r.IpAddress = "1.1.1.1"; },
      [](TQZ_FlashVariables& r) { r.Subnetmask = "255.0.0.0"; },
      [](TQZ_FlashVariables& r) { r.Gateway = "1.1.1.1"; },
      [](TQZ_FlashVariables& r) { r.HardFeature = 1; },
      [](TQZ_FlashVariables& r) { r.CANRxID = 1; },
      [](TQZ_FlashVariables& r) { r.CANTxID = 1; },
      [](TQZ_FlashVariables& r) { r.Password = 1; },
      [](TQZ_FlashVariables& r) { r.Customer = 1; },
      [](TQZ_FlashVariables& r) { r.HardFeature32 = 1; },
      [](TQZ_FlashVariables& r) { r.ReservedInt9 = 1; },
      [](TQZ_FlashVariables& r) { r.ReservedString1 = "s"; },
      [](TQZ_FlashVariables& r) { r.PPI = 1; },
      [](TQZ_FlashVariables& r) { r.FPGA = 1; },
      [](TQZ_FlashVariables& r) { r.i12 = 1; },
      [](TQZ_FlashVariables& r) { r.i13 = 1; },
      [](TQZ_FlashVariables& r) { r.i14 = 1; },
      [](TQZ_FlashVariables& r) { r.i15 = 1; },
  };
  for (size_t i = 0; i < std::size(compared); ++i) {
    // A fresh copy isolates one field per pass, so an earlier change cannot hide a field the
    // comparison misses.
    TQZ_FlashVariables c = a;
    compared[i](c);
    EXPECT_FALSE(FlashVariablesEqual(a, c)) << "field " << i;
  }
  TQZ_FlashVariables upper = a;
  upper.NickName = "N";
  TQZ_FlashVariables lower = a;
  lower.NickName = "n";
  EXPECT_FALSE(FlashVariablesEqual(upper, lower));  // case-sensitive
}

TEST(FlashVariables, DifferOnlyWhenBothWereRead) {
  TQZ_FlashVariables a, b;
  b.SerialNumber = 99;
  // Serials already differ here, but unread records never count as different; one valid side is
  // still not enough.
  EXPECT_FALSE(FlashVariablesDiffer(a, b));
  a.Valid = true;
  EXPECT_FALSE(FlashVariablesDiffer(a, b));
  b.Valid = true;
  EXPECT_TRUE(FlashVariablesDiffer(a, b));
  b.SerialNumber = a.SerialNumber;
  EXPECT_FALSE(FlashVariablesDiffer(a, b));
}

TEST(FlashVariables, BitFields) {
  TQZ_FlashVariables r;
  r.HardFeature32 = 0x5A030000;
  // The top byte holds the start condition, and the clock mode comes from the bits at 16 and up.
  EXPECT_EQ(GetHardStartCondition(r), 0x5A);
  EXPECT_EQ(GetRefClockMode(r), 1);  // 3 reads as 1
  r.HardFeature32 = 0x00020000;
  EXPECT_EQ(GetRefClockMode(r), 2);
  r.HardFeature = 0x48;
  EXPECT_TRUE(HasSerialFeature(r));
  EXPECT_TRUE(HasStaticIP(r));
  // 0x37 has neither 0x40 nor 0x08, the two bits that make up 0x48.
  r.HardFeature = 0x37;
  EXPECT_FALSE(HasSerialFeature(r));
  EXPECT_FALSE(HasStaticIP(r));

  r.PPI = 0;
  SetPPIUser(r, true);
  SetPPIInterval(r, 0x1C);  // only the low nibble
  EXPECT_EQ(GetPPIInterval(r), 0xC);
  // 32769 is 0x8001; the offset keeps 15 bits, leaving 1, so bit 15 stays free for the user flag.
  SetPPIOffset(r, 32769);
  EXPECT_EQ(GetPPIOffset(r), 1);
  EXPECT_TRUE(GetPPIUser(r));
  // Interval 0xC shifted by 16 is 0xC0000, plus user flag 0x8000, plus offset 1.
  EXPECT_EQ(r.PPI, 0xC8001);
  SetPPIUser(r, false);
  EXPECT_EQ(r.PPI, 0xC0001);

  // The rate is stored in hundreds and rounded down, so 150 becomes 1 and reads back as 100.
  SetBaudRate(r, 150);
  EXPECT_EQ(r.ReservedInt9, 1);
  EXPECT_EQ(GetBaudRate(r), 100);
  SetBaudRate(r, 115200);
  EXPECT_EQ(GetBaudRate(r), 115200);
}

TEST(FlashVariables, WriteOrderAndItems) {
  // Order matters and is not purely ascending: 0x80 precedes 0x40, and 0x1000 precedes 0x800. Bit
  // 0x200 is absent.
  const int32_t bits[] = {0x1,   0x2,    0x4,   0x8,    0x10,   0x20,   0x80,    0x40,    0x100,
                          0x400, 0x1000, 0x800, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x40000};
  // Stops the test on a size mismatch, before the loop could index past the end of the expected
  // list.
  ASSERT_EQ(kFlashWriteOrder.size(), std::size(bits));
  for (size_t i = 0; i < kFlashWriteOrder.size(); ++i) {
    EXPECT_EQ(kFlashWriteOrder[i].Bit, bits[i]) << i;
    // Index 11 is bit 0x800, so 0x1000 just before it does not need the extended items.
    EXPECT_EQ(kFlashWriteOrder[i].NeedsExtendedItems, i >= 11) << i;
    EXPECT_EQ(kFlashWriteOrder[i].NeedsPasswordAccess, bits[i] == cm_Password) << i;
    EXPECT_NE(kFlashWriteOrder[i].Bit, cm_Port);
  }
  TQZ_FlashVariables r;
  r.SerialNumber = 0x11;
  r.Password = 0x22;
  r.IpAddressValue = 0x33;
  r.HardFeature32 = 0x55;
  r.CANTxID = 0x66;
  r.CANRxID = 0x77;
  r.i15 = 0xFF;
  r.NickName = "nick";
  r.ReservedString1 = "free";
  EXPECT_EQ(FlashIntegerItem(r, 0), 0x11u);
  EXPECT_EQ(FlashIntegerItem(r, 1), 0x22u);
  EXPECT_EQ(FlashIntegerItem(r, 2), 0x33u);
  EXPECT_EQ(FlashIntegerItem(r, 5), 0x55u);
  // Transmit comes before receive here; distinct values expose a swapped index.
  EXPECT_EQ(FlashIntegerItem(r, 6), 0x66u);
  EXPECT_EQ(FlashIntegerItem(r, 7), 0x77u);
  EXPECT_EQ(FlashIntegerItem(r, 15), 0xFFu);
  EXPECT_EQ(FlashStringItem(r, 0), "nick");
  EXPECT_EQ(FlashStringItem(r, 1), "free");
}
