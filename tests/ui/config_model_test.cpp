/*
 * Checks, without any form, the rules that turn a device record into displayed values and back
 * into a record to write. Device() supplies the record, Shown() turns it into a view, a test edits
 * that view, and BuildConfig or CheckConfigInputs is run against the same record; comparing with
 * the record is what yields ChangeMask. Many tests are tables whose rows hold an edit as a
 * function and the expected result, and each row starts from a fresh view. The later tests cover
 * the comparison of two devices and the INI text, where StoreOf() loads given lines through a
 * temporary file.
 */
#include "config_model.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>

#include "app_settings.h"
#include "config_diff.h"
#include "config_ini.h"
#include "qz_exception.h"

namespace {

// A device as a configuration read leaves it: static address, CAN, PPI set.
TQZ_FlashVariables Device() {
  TQZ_FlashVariables d;
  ClearFlashVariables(d);
  d.Valid = true;
  d.NickName = "vrx-lab";
  d.SerialNumber = 0x00123456;
  d.IpAddress = "192.168.1.20";
  d.IpAddressValue = 0x1401A8C0;
  d.Subnetmask = "255.255.255.0";
  d.SubnetmaskValue = 0x00FFFFFF;
  d.Gateway = "192.168.1.1";
  d.GatewayValue = 0x0101A8C0;
  d.HardFeature = 0x0061;  // VRX, CAN, static IP
  d.HardFeature32 = 0x13010061;
  d.CANRxID = 0x80000123;
  d.CANTxID = 0x00000124;
  d.Password = 0xCAFE0001;
  d.PasswordAccess = true;
  d.Customer = 7;
  d.ReservedInt9 = 5;
  d.ReservedString1 = "note";
  d.PPI = 0x0009800A;  // interval 9, user, offset 10
  d.FPGA = 0x11;
  d.i12 = 12;
  return d;
}

// The device is passed for both records, so the view starts with no pending edit and later
// differences come from the test alone.
TConfigESPView Shown(const TQZ_FlashVariables& d) {
  TConfigESPView v;
  ShowConfigValues(d, d, v);
  return v;
}

// Returns only the mask; a caller that needs the built record or the no-change flag calls
// BuildConfig itself.
int32_t MaskOf(const TConfigESPView& v, const TQZ_FlashVariables& d,
               TUp_ProcessorType upp = upp_LAN) {
  bool none = false;
  return BuildConfig(v, d, upp, false, -1, none).ChangeMask;
}

TEST(ConfigModel, ShownDeviceGivesNoChange) {
  const auto d = Device();
  bool none = false;
  const auto c = BuildConfig(Shown(d), d, upp_LAN, false, -1, none);
  EXPECT_TRUE(none);
  EXPECT_EQ(c.ChangeMask, 0);
  EXPECT_TRUE(FlashVariablesEqual(c, d));
  EXPECT_EQ(c.IpAddressValue, d.IpAddressValue);
  // The swapped word is the CAN ID with its four bytes reversed: 80 00 01 23 becomes 23 01 00 80.
  EXPECT_EQ(c.CANRxSwapped, static_cast<int32_t>(0x23010080));
}

// The processor type comes last with a default, so only rows that depend on USB have to name it.
struct EditCase {
  const char* name;
  std::function<void(TConfigESPView&)> edit;
  int32_t mask;
  TUp_ProcessorType upp = upp_LAN;
};

TEST(ConfigModel, EachEditGivesItsBit) {
  const EditCase cases[] = {
      {"serial", [](auto& v) { v.SerialNumber = "00123457"; }, cm_SerialNumber},
      {"password", [](auto& v) { v.Password = "1"; }, cm_Password},
      {"ip", [](auto& v) { v.IpAddress = "192.168.1.21"; }, cm_IpAddress},
      {"ip leading zero", [](auto& v) { v.IpAddress = "192.168.01.20"; }, cm_IpAddress},
      {"mask", [](auto& v) { v.Subnetmask = "255.255.0.0"; }, cm_Subnetmask},
      {"gateway", [](auto& v) { v.Gateway = "192.168.1.2"; }, cm_Gateway},
      {"hard box", [](auto& v) { v.HardBits[1] = true; }, cm_HardFeature},
      {"refclock", [](auto& v) { v.RefClock = 2; }, cm_HardFeature},
      {"start", [](auto& v) { v.HardInterval = 4; }, cm_HardFeature},
      {"hard32 edit", [](auto& v) { v.HardFeature32 = "13010063"; }, cm_HardFeature},
      {"rx extended", [](auto& v) { v.CANRxExtended = false; }, cm_CANRxID},
      {"rx", [](auto& v) { v.CANRxID = "00000125"; }, cm_CANRxID},
      {"tx", [](auto& v) { v.CANTxID = "7FF"; }, cm_CANTxID},
      {"host name on LAN", [](auto& v) { v.HostName = "other"; }, cm_NickName},
      {"nick name ignored on LAN", [](auto& v) { v.NickName = "other"; }, 0},
      {"nick name on USB", [](auto& v) { v.NickName = "other"; }, cm_NickName, upp_USB},
      {"customer", [](auto& v) { v.Customer = "8"; }, cm_Customer},
      {"reserved", [](auto& v) { v.NVSInt9 = "6"; }, cm_ReservedInt9},
      {"string", [](auto& v) { v.NVSString1 = "x"; }, cm_ReservedString1},
      {"ppi user", [](auto& v) { v.PPIUser = false; }, cm_PPI},
      {"ppi offset", [](auto& v) { v.PPIOffset = "11"; }, cm_PPI},
      {"ppi interval", [](auto& v) { v.PPIInterval = 8; }, cm_PPI},
  };
  const auto d = Device();
  for (const auto& c : cases) {
    auto v = Shown(d);
    c.edit(v);
    EXPECT_EQ(MaskOf(v, d, c.upp), c.mask) << c.name;
  }
}

// Without access the edit is empty and disabled. BuildConfig must then take the password from the
// device, since converting the empty text would fail and any other value would overwrite the real
// one.
TEST(ConfigModel, PasswordWithoutAccessIsTheDevicesAndNeverMarked) {
  auto d = Device();
  d.PasswordAccess = false;
  auto v = Shown(d);
  EXPECT_FALSE(v.PasswordEnabled);
  EXPECT_EQ(v.Password, "");
  bool none = false;
  const auto c = BuildConfig(v, d, upp_LAN, false, -1, none);
  EXPECT_TRUE(none);
  EXPECT_EQ(c.Password, d.Password);
}

// Neither bit comes from an edit. A device port of 80 sets cm_Port by itself, and a mask already
// present in the device record is carried into the result.
TEST(ConfigModel, PortAndPartnerDifferencesEnterTheMask) {
  auto d = Device();
  d.Port = 80;
  EXPECT_EQ(MaskOf(Shown(d), d), cm_Port);
  d = Device();
  d.ChangeMask = cm_Gateway | cm_FPGA;  // differences to the partner
  EXPECT_EQ(MaskOf(Shown(d), d), cm_Gateway | cm_FPGA);
}

TEST(ConfigModel, HardFeatureDisplay) {
  // Expected display of one hardware word. Elements left out of bits are false, so {} means that
  // no box is ticked.
  struct Case {
    uint16_t hard;
    uint32_t hard32;
    std::array<bool, 8> bits;
    int ref;
    bool user;
    int mode, interval;
  };
  // The low byte fills the boxes, except that 0xFF ticks none. Bits 16 and 17 choose the reference
  // clock, where 3 is shown as entry 1. The top byte splits into mode and interval, so 0x23 gives
  // mode 2 and interval 3. A top byte of 0 means not user defined and shows mode 1 with interval
  // 9, while 0x7F shows as user defined with 0 and 0.
  const Case cases[] = {
      {0xFF, 0x000000FF, {}, 0, false, 1, 9},
      {0x41, 0x7F030041, {true, false, false, false, false, false, true, false}, 1, true, 0, 0},
      {0x08, 0x23020008, {false, false, false, true}, 2, true, 2, 3},
      {0x00, 0xF5000000, {}, 0, true, kNoEntry, 5},  // mode 15 has no entry
  };
  for (const auto& c : cases) {
    TQZ_FlashVariables r = Device();
    r.HardFeature = c.hard;
    r.HardFeature32 = c.hard32;
    TConfigESPView v;
    ShowHardFeatureValues(r, v);
    EXPECT_EQ(v.HardBits, c.bits) << std::hex << c.hard32;
    EXPECT_EQ(v.RefClock, c.ref) << std::hex << c.hard32;
    EXPECT_EQ(v.HardUser, c.user) << std::hex << c.hard32;
    EXPECT_EQ(v.HardMode, c.mode) << std::hex << c.hard32;
    EXPECT_EQ(v.HardInterval, c.interval) << std::hex << c.hard32;
    EXPECT_EQ(v.HardFeature32, Hex8(c.hard32));
  }
}

TEST(ConfigModel, UntouchedHardwareWordSurvives) {
  // Bits 8-15 and 18-23, a hardware byte of 0xFF, reference clock 3, a start
  // byte outside the lists: nothing is touched, so nothing changes.
  for (const uint32_t word : {0x13C0FF61u, 0xFFFFFFFFu, 0xF5030012u, 0x7F000000u}) {
    // The view cannot express these words, so composing them afresh from the inputs would lose
    // data. 0x7F000000 shows mode 0 and interval 0, which compose to a start byte of 0, and
    // 0xFFFFFFFF shows no ticked box. The device's own bits must therefore stay wherever the input
    // is untouched.
    auto d = Device();
    d.HardFeature32 = word;
    d.HardFeature = static_cast<uint16_t>(word);
    const auto v = Shown(d);
    EXPECT_EQ(GetHardFeature32(v, d), word) << std::hex << word;
    EXPECT_EQ(MaskOf(v, d) & cm_HardFeature, 0) << std::hex << word;
  }
}

TEST(ConfigModel, HardwareWordReplacesOnlyWhatChanged) {
  auto d = Device();
  d.HardFeature32 = 0x13C4FF61;  // bits 8-15 and 18-23 set
  d.HardFeature = 0xFF61;
  auto v = Shown(d);
  v.HardBits[1] = true;
  // Box 1 adds 2 to the low byte, 0x61 to 0x63; the FF above it has no box and stays.
  EXPECT_EQ(GetHardFeature32(v, d), 0x13C4FF63u);
  v = Shown(d);
  v.RefClock = 2;
  // Only bits 16 and 17 are replaced: C4 has clock 0, and clock 2 makes it C6 with the upper six
  // bits kept.
  EXPECT_EQ(GetHardFeature32(v, d), 0x13C6FF61u);
  v = Shown(d);
  v.HardUser = false;
  // Clearing the user setting turns the whole start byte from 0x13 to 0, whatever mode and
  // interval still show.
  EXPECT_EQ(GetHardFeature32(v, d), 0x00C4FF61u);
  // "User defined" with "Phase" and "   1 ms" composes start byte 0.
  v = Shown(d);
  v.HardMode = 0;
  v.HardInterval = 0;
  EXPECT_EQ(GetHardFeature32(v, d), 0x00C4FF61u);
  // An edited word wins over the boxes; typing the device's back returns
  // control to them.
  v = Shown(d);
  v.HardBits[7] = true;
  v.HardFeature32 = "00000001";
  EXPECT_EQ(GetHardFeature32(v, d), 1u);
  // Lower case still counts as the device's word, so box 7 takes effect again: 0x61 + 0x80 = 0xE1.
  v.HardFeature32 = "13c4ff61";
  EXPECT_EQ(GetHardFeature32(v, d), 0x13C4FFE1u);
}

TEST(ConfigModel, BaudRateAndReservedInt9) {
  auto d = Device();
  d.HardFeature = 0x09;  // serial feature
  d.HardFeature32 = 0x09;
  // ReservedInt9 serves two purposes: with the serial box it is the baud rate in hundreds, so 96
  // shows as 9600 and 115200 is stored as 1152; otherwise it is a plain number.
  d.ReservedInt9 = 96;
  auto v = Shown(d);
  EXPECT_EQ(v.BaudRate, "9600");
  v.BaudRate = "115200";
  bool none = false;
  auto c = BuildConfig(v, d, upp_LAN, false, -1, none);
  EXPECT_EQ(c.ReservedInt9, 1152);
  EXPECT_EQ(c.ChangeMask, cm_ReservedInt9);
  // Without the serial box the hexadecimal edit counts, not the rate.
  v.HardBits[3] = false;
  // The view still holds the rate 115200, which would give 1152. The result 0x60 shows that the
  // hexadecimal text was read instead.
  v.NVSInt9 = "60";
  c = BuildConfig(v, d, upp_LAN, false, -1, none);
  EXPECT_EQ(c.ReservedInt9, 0x60);
}

// The group appears if the device has feature bit 3 or the profi flag is set. A stored 0 shows
// 115200 and is flagged as defaulted, whereas a stored 1152 shows the same rate without the flag.
// A hidden group reports rate 0.
TEST(ConfigModel, SerialGroupShowsTheRateOrItsDefault) {
  const struct {
    uint32_t device_features;
    bool profi;
    int32_t int9;
    TSerialGroupView view;
  } rows[] = {
      {0x08, false, 96, {true, 9600, false}}, {0x08, false, 0, {true, 115200, true}},
      {0x00, true, 0, {true, 115200, true}},  {0x00, true, 1152, {true, 115200, false}},
      {0x00, false, 96, {false, 0, false}},   {0x41, false, 0, {false, 0, false}},
  };
  for (const auto& r : rows) {
    auto d = Device();
    d.HardFeature = r.device_features;
    // Only the copy receives the table's number; the device keeps its 5, so the rate has to come
    // from the first argument.
    auto c = d;
    c.ReservedInt9 = r.int9;
    const TSerialGroupView v = SerialGroupView(c, d, r.profi);
    SCOPED_TRACE(testing::Message() << r.device_features << " " << r.profi << " " << r.int9);
    EXPECT_EQ(v.Shown, r.view.Shown);
    EXPECT_EQ(v.BaudRate, r.view.BaudRate);
    EXPECT_EQ(v.Defaulted, r.view.Defaulted);
  }
}

// BuildConfig raises instead of writing a guessed value, so a caller should run CheckConfigInputs
// first to get readable messages. The nine-digit customer number fails because it does not fit in
// 32 bits.
TEST(ConfigModel, ConversionErrorsRaise) {
  const auto d = Device();
  const std::function<void(TConfigESPView&)> edits[] = {
      [](auto& v) { v.CANRxID = "G"; },          [](auto& v) { v.IpAddress = "1.2.3"; },
      [](auto& v) { v.SerialNumber = ""; },      [](auto& v) { v.PPIOffset = "x"; },
      [](auto& v) { v.Customer = "123456789"; },
  };
  for (const auto& e : edits) {
    auto v = Shown(d);
    e(v);
    bool none = false;
    EXPECT_THROW(BuildConfig(v, d, upp_LAN, false, -1, none), EConvertError);
  }
  auto v = Shown(d);
  // The error text may end up in a message or log, so it must not repeat what was typed as the
  // password.
  v.Password = "secret!";
  bool none = false;
  try {
    BuildConfig(v, d, upp_LAN, false, -1, none);
    // Reached only if nothing was thrown; without it the test would pass when the conversion
    // wrongly succeeds.
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
}

// The limit is 32 significant bits, not eight characters: 000000001 is accepted and 100000000 is
// not. Blanks and signs are refused, not skipped.
TEST(ConfigModel, ReadHex) {
  uint32_t v = 0;
  EXPECT_TRUE(TryReadHex("FFFFFFFF", v));
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_TRUE(TryReadHex("000000001", v));  // leading zeros are not significant
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(TryReadHex("100000000", v));
  EXPECT_FALSE(TryReadHex("", v));
  EXPECT_FALSE(TryReadHex(" 1", v));
  EXPECT_FALSE(TryReadHex("-1", v));
}

// One set of inputs with the full message text and the field that should get the focus.
// TConfigField::None with a non-empty text means that the fault has no edit to go to.
struct CheckCase {
  const char* name;
  std::function<void(TConfigESPView&)> edit;
  std::string err;
  TConfigField focus;
  bool ppi_shown = true;
  TUp_ProcessorType upp = upp_LAN;
};

// Faults are joined with a comma in a fixed order and the focus goes to the first one that has an
// edit. Messages quote the faulty text, except for the password, whose content is never repeated.
TEST(ConfigModel, InputChecks) {
  const CheckCase cases[] = {
      {"all valid", [](auto&) {}, "", TConfigField::None},
      {"password and gateway",
       [](auto& v) {
         v.Password = "";
         v.Gateway = "1.2.3";
       },
       "Missing input Password, Invalid input Standard gateway: 1.2.3", TConfigField::Password},
      {"bad password text is not shown", [](auto& v) { v.Password = "secret!"; },
       "Invalid input Password", TConfigField::Password},
      {"serial, CAN and baud",
       [](auto& v) {
         // Device() already has CAN on in box 5, so ticking box 3 causes the conflict. That
         // message has no edit of its own, which leaves the focus to the rate; 9650 fails because
         // it is not a multiple of 100.
         v.HardBits[3] = true;
         v.BaudRate = "9650";
       },
       "Serial and CAN must not be set at the same time, Invalid input Baud rate: 9650",
       TConfigField::BaudRate},
      {"negative baud",
       [](auto& v) {
         v.HardBits[3] = true;
         // CAN is switched off to leave the rate as the only fault. -100 is a multiple of 100, so
         // it has to be refused for its sign.
         v.HardBits[5] = false;
         v.BaudRate = "-100";
       },
       "Invalid input Baud rate: -100", TConfigField::BaudRate},
      {"serial label", [](auto& v) { v.SerialNumber = "xyz"; }, "Invalid input Serial number: xyz",
       TConfigField::None},
      {"nine hex digits", [](auto& v) { v.CANRxID = "123456789"; },
       "Invalid input CAN Receive ID: 123456789", TConfigField::CANRxID},
      {"eight F", [](auto& v) { v.CANTxID = "FFFFFFFF"; }, "", TConfigField::None},
      {"dhcp empty address",
       [](auto& v) {
         // Even with the static address box off, an empty address is reported as missing.
         v.HardBits[6] = false;
         v.IpAddress = "";
       },
       "Missing input IP address", TConfigField::IpAddress},
      {"mask and others",
       [](auto& v) {
         v.Subnetmask = "a";
         v.HardFeature32 = "";
         v.Customer = "q";
         v.NVSInt9 = "";
       },
       "Invalid input Subnetmask: a, Missing input HardFeature32, Invalid input Customer ID: q, "
       "Missing input NVS-Int9",
       TConfigField::Subnetmask},
      {"1 s offset 999",
       [](auto& v) {
         // The largest offset depends on the interval entry: 999 for entry 9, 0 for entry 0 and
         // 19998 for entry 13. The rows on either side of a limit fix it exactly.
         v.PPIInterval = 9;
         v.PPIOffset = "999";
       },
       "", TConfigField::None},
      {"1 s offset 1000",
       [](auto& v) {
         v.PPIInterval = 9;
         v.PPIOffset = "1000";
       },
       "PPI offset too large", TConfigField::PPIOffset},
      {"no PPI offset 1",
       [](auto& v) {
         v.PPIInterval = 0;
         v.PPIOffset = "1";
       },
       "PPI offset too large", TConfigField::PPIOffset},
      {"20 s 19998",
       [](auto& v) {
         v.PPIInterval = 13;
         v.PPIOffset = "19998";
       },
       "", TConfigField::None},
      {"20 s 19999",
       [](auto& v) {
         v.PPIInterval = 13;
         v.PPIOffset = "19999";
       },
       "PPI offset too large", TConfigField::PPIOffset},
      {"empty offset", [](auto& v) { v.PPIOffset = ""; }, "Missing input PPI offset",
       TConfigField::PPIOffset},
      {"PPI hidden", [](auto& v) { v.PPIOffset = "32767"; }, "", TConfigField::None, false},
      {"pasted host name", [](auto& v) { v.HostName = "a,b"; }, "Invalid input Nick name: a,b",
       TConfigField::Name},
      {"long nick name on USB", [](auto& v) { v.NickName = std::string(41, 'n'); },
       "Nick name too long", TConfigField::Name, true, upp_USB},
      {"40 bytes pass", [](auto& v) { v.HostName = std::string(40, 'n'); }, "", TConfigField::None},
      {"long string", [](auto& v) { v.NVSString1 = std::string(41, 's'); }, "NVS-String1 too long",
       TConfigField::NVSString1},
  };
  const auto d = Device();
  for (const auto& c : cases) {
    auto v = Shown(d);
    c.edit(v);
    const auto r = CheckConfigInputs(v, d, c.upp, false, c.ppi_shown, -1);
    EXPECT_EQ(r.ErrText, c.err) << c.name;
    EXPECT_EQ(r.Focus, c.focus) << c.name;
  }
}

TEST(ConfigModel, ChecksSkipTheClearModeAndTheDevicesOwnName) {
  auto d = Device();
  // A view with nothing filled in would report missing inputs in the normal mode; the fourth
  // argument set to true selects the clear mode, in which they are not needed.
  TConfigESPView broken;
  EXPECT_EQ(CheckConfigInputs(broken, d, upp_LAN, true, true, -1).ErrText, "");
  d.NickName = "odd_name";  // stored by the device; not typed
  EXPECT_EQ(CheckConfigInputs(Shown(d), d, upp_LAN, false, true, -1).ErrText, "");
}

TEST(ConfigModel, DefaultNickName) {
  EXPECT_TRUE(NeedsDefaultNickName(""));
  // A letter followed by ten digits and more text is replaced by the default, while a letter with
  // nine digits is kept, as is any name the check returns false for.
  EXPECT_TRUE(NeedsDefaultNickName("a0123456789xyz"));
  EXPECT_FALSE(NeedsDefaultNickName("a012345678"));
}

TEST(ConfigModel, HRB) {
  auto d = Device();
  bool none = false;
  auto c = BuildConfigHRB("00123456", "vrx-lab", d, -1, none);
  EXPECT_TRUE(none);
  // The HRB record is built from only a serial number and a name. Password access stays off
  // although the device has it, and the address checked below is empty instead of copied.
  EXPECT_FALSE(c.PasswordAccess);
  c = BuildConfigHRB("00123457", "QZ-VRX2", d, -1, none);
  EXPECT_EQ(c.ChangeMask, cm_SerialNumber | cm_NickName);
  EXPECT_EQ(c.IpAddress, "");  // all else unset
  EXPECT_EQ(CheckConfigInputsHRB("12x", "vrx-lab", d, -1), "Invalid input Serial number: 12x");
  EXPECT_EQ(CheckConfigInputsHRB("1", "a b", d, -1), "Invalid input Nick name: a b");
  EXPECT_THROW(BuildConfigHRB("", "x", d, -1, none), EConvertError);
}

// Rows follow a fixed field order, not the order of the edits, and CANTxID comes before CANRxID.
// Numeric address values, the 16-bit HardFeature, the port and password access are left out, so a
// partner that differs in these alone counts as equal.
TEST(ConfigDiff, RowsAndMask) {
  const auto me = Device();
  struct Case {
    const char* name;
    std::function<void(TQZ_FlashVariables&)> edit;
    std::vector<std::string> rows;
    int32_t mask;
  };
  const Case cases[] = {
      {"equal", [](auto&) {}, {}, 0},
      {"ip text only", [](auto& p) { p.IpAddress = "10.0.0.1"; }, {"IPAddress"}, cm_IpAddress},
      {"values not compared",
       [](auto& p) {
         p.IpAddressValue = 1;
         p.HardFeature = 3;
         p.Port = 5;
         p.PasswordAccess = false;
       },
       {},
       0},
      {"order",
       [](auto& p) {
         p.ReservedString1 = "y";
         p.NickName = "n";
         p.i15 = 1;
         p.CANRxID = 1;
         p.CANTxID = 1;
         p.Password = 1;
         p.SerialNumber = 1;
         p.HardFeature32 = 1;
       },
       {"SerialNumber", "Password", "HardFeature32", "CANTxID", "CANRxID", "i15", "NickName",
        "ReservedString1"},
       cm_SerialNumber | cm_Password | cm_HardFeature | cm_CANTxID | cm_CANRxID | cm_i15 |
           cm_NickName | cm_ReservedString1},
  };
  for (const auto& c : cases) {
    auto partner = me;
    c.edit(partner);
    const auto d = CompareConfigs(me, partner);
    std::vector<std::string> names;
    for (const auto& r : d.Rows) names.push_back(r.Name);
    EXPECT_EQ(names, c.rows) << c.name;
    EXPECT_EQ(d.Mask, c.mask) << c.name;
  }
  auto partner = me;
  partner.Password = 2;
  partner.IpAddress = "10.0.0.1";
  const auto d = CompareConfigs(me, partner);
  // The password sorts before the address, so it is row 0. Both of its cells hold the mask text
  // although the numbers differ.
  EXPECT_EQ(d.Rows[0].Me, kMaskedPassword);
  EXPECT_EQ(d.Rows[0].Partner, kMaskedPassword);
  EXPECT_EQ(d.Rows[1].Me, "192.168.1.20");
  EXPECT_EQ(d.Rows[1].Partner, "10.0.0.1");
  partner = me;
  partner.Customer = -1;
  // Customer is printed as its 32-bit pattern, so -1 reads FFFFFFFF.
  EXPECT_EQ(CompareConfigs(me, partner).Rows[0].Partner, "FFFFFFFF");
}

// Goes through a real file so that the lines pass the same loading code as a user's file. mkdtemp
// writes the chosen name over the six X characters, hence the writable array.
TAppSettings StoreOf(const std::vector<std::string>& lines) {
  char pattern[] = "/tmp/qz_ini_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string file = dir + "/c.ini";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    for (const auto& l : lines) std::fprintf(f, "%s\n", l.c_str());
    // Closing flushes the buffered lines; loading before that could find an incomplete file.
    std::fclose(f);
  }
  TAppSettings s;
  s.LoadFromFile(file);
  // The file has to go first, because rmdir removes only empty directories.
  std::remove(file.c_str());
  ::rmdir(dir.c_str());
  return s;
}

// Numbers are written as unsigned decimals: 0x80000123 is 2147483939 and PPI 0x0009800A is 589824
// + 32768 + 10 = 622602. The serial number and password are not exported, and an empty string gets
// no line at all.
TEST(ConfigIni, WrittenInOrderWithoutEmptyStrings) {
  auto c = Device();
  c.NickName.clear();
  c.ReservedString1.clear();
  TAppSettings s;
  WriteConfigIni(s, c);
  const std::vector<std::string> expected = {"AutoSaveSettings=False",
                                             "IpAddress=192.168.1.20",
                                             "Subnetmask=255.255.255.0",
                                             "Gateway=192.168.1.1",
                                             "CANrx=2147483939",
                                             "CANtx=292",
                                             "HardFeature=97",
                                             "HardFeature32=318832737",
                                             "Customer=7",
                                             "Reserved=5",
                                             "PPI=622602"};
  EXPECT_EQ(s.Lines(), expected);
}

TEST(ConfigIni, MissingKeysTakeDefaults) {
  TConfigIniValues v;
  // A value left from earlier use must be overwritten by the default, not kept, when its key is
  // missing.
  v.IpAddress = "stale";
  std::string error;
  ASSERT_TRUE(ReadConfigIni(StoreOf({}), v, error));
  EXPECT_EQ(v.IpAddress, "");
  EXPECT_EQ(v.CANrx, 0xFFFFFFFFu);
  EXPECT_EQ(v.PPI, 0x90000u);
  EXPECT_EQ(v.HardFeature, 0);
}

// Keys match in any case, and both $ and 0x introduce hexadecimal. Unsigned fields keep the low 32
// bits, so -1 becomes 0xFFFFFFFF and 4294967296 becomes 0. HardFeature is signed, so $FFFFFFFF
// reads as -1.
TEST(ConfigIni, NumberForms) {
  TConfigIniValues v;
  std::string error;
  ASSERT_TRUE(ReadConfigIni(StoreOf({"canrx=$80000001", "CANtx=-1", "HardFeature=$FFFFFFFF",
                                     "Customer=0x1F", "PPI=4294967296"}),
                            v, error))
      << error;
  EXPECT_EQ(v.CANrx, 0x80000001u);
  EXPECT_EQ(v.CANtx, 0xFFFFFFFFu);
  EXPECT_EQ(v.HardFeature, -1);
  EXPECT_EQ(v.Customer, 0x1Fu);
  EXPECT_EQ(v.PPI, 0u);  // the low 32 bits
}

TEST(ConfigIni, BrokenValueTakesNothing) {
  // 3000000000 is above the signed 32-bit limit of 2147483647. An empty value is an error too,
  // unlike a missing key, which takes the default.
  for (const char* bad : {"CANtx=12z", "HardFeature=3000000000", "PPI=", "Reserved=1.5"}) {
    TConfigIniValues v;
    v.IpAddress = "kept";
    std::string error;
    EXPECT_FALSE(ReadConfigIni(StoreOf({"IpAddress=10.0.0.1", bad}), v, error)) << bad;
    // The address line before the broken one is valid, but the results are handed over only if
    // every value converts.
    EXPECT_EQ(v.IpAddress, "kept");
    EXPECT_EQ(error, std::string("Invalid value in INI file: ") + bad);
  }
}

}  // namespace
