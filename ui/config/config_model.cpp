/*
 * Holds the rules between a flash record and the texts and choices of the editors, without
 * touching any control. ShowConfigValues turns a record into a view; CheckConfigInputs collects
 * everything wrong with an edited view; BuildConfig turns the view back into a record whose
 * ChangeMask has a bit for each item that differs from the device. The check comes first, because
 * BuildConfig throws on text it cannot convert. The HRB functions do the same for serial number
 * and nick name alone.
 */
#include "config_model.h"

#include "helpers.h"
#include "logger.h"
#include "qz_exception.h"

const char* const kDefaultNickName = "QZ-VRX2";

namespace {

constexpr const char* kEsp = "ConfigFormESP";
constexpr const char* kHrb = "ConfigFormHRB";
constexpr uint32_t kExtendedBit = 0x80000000u;
constexpr uint32_t kPPIOffsetCeiling = 19999;

// Maps a stored number without a list entry to kNoEntry, so that no wrong entry is shown for it.
int ListIndex(int index, int count) {
  return index >= 0 && index < count ? index : kNoEntry;
}

// What the start-condition controls show for a start byte.
void ShowStartCondition(uint8_t s, TConfigESPView& view) {
  if (s != 0) {
    // The high nibble is the mode and the low nibble the interval: 0x25 shows mode 2 and interval
    // 5. As 0 already means the default, 0x7F is the stored form that shows as a user setting with
    // both at 0.
    view.HardUser = true;
    if (s == 0x7F) s = 0;
    view.HardMode = ListIndex(s >> 4, kHardModeCount);
    view.HardInterval = ListIndex(s & 15, kIntervalCount);
  } else {
    view.HardUser = false;
    view.HardMode = kDefaultHardMode;
    view.HardInterval = kDefaultHardInterval;
  }
}

void SetHardBits(uint8_t bits, TConfigESPView& view) {
  // A byte of 0xFF shows as no box set, not as all eight. GetHardFeature32 takes care that this
  // display alone does not change the stored byte.
  for (int i = 0; i < 8; ++i) view.HardBits[i] = bits != 0xFF && (bits >> i & 1) != 0;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

void Append(std::string& err, const std::string& message) {
  if (!err.empty()) err += ", ";
  err += message;
}

// One check of a text: "Missing input <what>" when empty, else
// "Invalid input <what>: <text>".
void CheckText(TConfigCheckResult& r, bool ok, const std::string& text, const std::string& what,
               TConfigField focus) {
  if (ok) return;
  Append(r.ErrText, text.empty() ? "Missing input " + what : "Invalid input " + what + ": " + text);
  // Only the first error sets the focus; later ones just add their text.
  if (r.Focus == TConfigField::None) r.Focus = focus;
}

bool HexOk(const std::string& text) {
  uint32_t v;
  return TryReadHex(text, v);
}

// A changed name must be one the device's item holds: at most 40 bytes, and
// for the nick name only the characters its label allows. The device's own
// stored value is not input and never blocks a write.
void CheckName(TConfigCheckResult& r, const std::string& text, const std::string& stored, bool nick,
               TConfigField focus) {
  // Comparing first lets a name pass that the device already holds, even if it breaks the rules
  // below.
  if (text == stored) return;
  std::string message;
  if (nick && !IsNickNameText(text)) {
    message = "Invalid input Nick name: " + text;
  } else if (text.size() > kMaxNameBytes) {
    message = nick ? "Nick name too long" : "NVS-String1 too long";
  } else {
    return;
  }
  Append(r.ErrText, message);
  if (r.Focus == TConfigField::None) r.Focus = focus;
}

}  // namespace

std::string Hex8(uint32_t value) {
  return IntToHexDigits(static_cast<int32_t>(value), 8);
}

// Takes plain digits only, without "$" or "0x". Leading zeros do not count towards the limit of 8
// digits, so "0000000001FF" is valid and "100000000" is not. On failure `value` keeps what it had.
bool TryReadHex(const std::string& text, uint32_t& value) {
  if (text.empty()) return false;
  size_t i = 0;
  while (i < text.size() && text[i] == '0') ++i;
  if (text.size() - i > 8) return false;
  uint32_t v = 0;
  for (const char c : text) {
    if (!IsHexDigit(c)) return false;
    // Setting bit 0x20 turns an upper case letter into lower case, so 'B' and 'b' both give 11.
    const uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v << 4 | d;
  }
  value = v;
  return true;
}

// The message of the exception contains the text, so this must not be used for the password.
uint32_t ReadHex(const std::string& text) {
  uint32_t v = 0;
  if (!TryReadHex(text, v)) throw EConvertError("'$" + text + "' is not a valid integer value");
  return v;
}

int32_t ReadDecimal(const std::string& text) {
  return StrToInt(text);
}

// Also used by GetHardFeature32 to find out what the controls show for an unedited device; a
// change here shifts what counts as an edit there. The boxes come from HardFeature, the
// hexadecimal text from HardFeature32.
void ShowHardFeatureValues(const TQZ_FlashVariables& config, TConfigESPView& view) {
  SetHardBits(static_cast<uint8_t>(config.HardFeature & 0xFF), view);
  view.RefClock = GetRefClockMode(config);
  ShowStartCondition(GetHardStartCondition(config), view);
  view.HardFeature32 = Hex8(config.HardFeature32);
}

// Most values come from `config`, but the PPI settings and the read-only numbers are taken from
// `device`, whatever `config` holds.
void ShowConfigValues(const TQZ_FlashVariables& config, const TQZ_FlashVariables& device,
                      TConfigESPView& view) {
  view.SerialNumber = Hex8(static_cast<uint32_t>(config.SerialNumber));
  view.PasswordEnabled = config.PasswordAccess;
  view.Password = config.PasswordAccess ? Hex8(config.Password) : std::string();
  view.IpAddress = config.IpAddress;
  view.Subnetmask = config.Subnetmask;
  view.Gateway = config.Gateway;
  // Bit 31 marks an extended ID and is shown by the check box instead of the text: 0x80000123
  // becomes "00000123" with the box set. BuildConfig joins the two again.
  view.CANRxID = Hex8(config.CANRxID & ~kExtendedBit);
  view.CANRxExtended = (config.CANRxID & kExtendedBit) != 0;
  view.CANTxID = Hex8(config.CANTxID & ~kExtendedBit);
  view.CANTxExtended = (config.CANTxID & kExtendedBit) != 0;
  view.BaudRate = HasSerialFeature(config) ? std::to_string(GetBaudRate(config)) : std::string();
  // Both edits show the same stored item; BuildConfig reads back the one that belongs to the
  // processor.
  view.HostName = config.NickName;
  view.NickName = config.NickName;
  ShowHardFeatureValues(config, view);
  view.Customer = Hex8(static_cast<uint32_t>(config.Customer));
  view.NVSInt9 = Hex8(static_cast<uint32_t>(config.ReservedInt9));
  view.NVSString1 = config.ReservedString1;
  view.PPIUser = GetPPIUser(device);
  view.PPIInterval = ListIndex(GetPPIInterval(device), kIntervalCount);
  view.PPIOffset = std::to_string(GetPPIOffset(device));
  const int32_t labels[5] = {device.FPGA, device.i12, device.i13, device.i14, device.i15};
  for (int i = 0; i < 5; ++i) view.ReadOnly[i] = Hex8(static_cast<uint32_t>(labels[i]));
}

// The reverse of SetHardBits: boxes 3 and 5 together give 0x28.
uint8_t GetHardBits(const TConfigESPView& view) {
  uint8_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    if (view.HardBits[i]) bits |= static_cast<uint8_t>(1 << i);
  }
  return bits;
}

// The same word can be edited as hexadecimal text or through the boxes and lists. A changed text
// wins and is returned whole; otherwise only the parts whose controls were changed are replaced,
// and all other bits stay as the device holds them.
uint32_t GetHardFeature32(const TConfigESPView& view, const TQZ_FlashVariables& device) {
  uint32_t edited = 0;
  if (!TryReadHex(view.HardFeature32, edited)) edited = 0;
  if (edited != device.HardFeature32) return edited;

  // The controls are compared with what they would show for the device, not with the raw bits,
  // because the display loses information. A stored low byte of 0xFF shows no boxes, and without
  // this comparison it would be written back as 0.
  TConfigESPView shown;
  ShowHardFeatureValues(device, shown);
  uint32_t word = device.HardFeature32;
  if (view.HardBits != shown.HardBits) word = (word & ~0xFFu) | GetHardBits(view);
  if (view.RefClock != shown.RefClock) {
    // The reference clock sits in bits 16 and 17, so a value of 2 gives 0x20000.
    word = (word & ~0x30000u) | (static_cast<uint32_t>(view.RefClock) & 0x3u) << 16;
  }
  // With the default chosen on both sides the two lists have no meaning, so differences in them
  // are ignored. A stored 0x7F also survives here as long as nobody touches the controls.
  const bool start_same = view.HardUser == shown.HardUser &&
                          (!view.HardUser || (view.HardMode == shown.HardMode &&
                                              view.HardInterval == shown.HardInterval));
  if (!start_same) {
    uint32_t s = 0;
    if (view.HardUser) {
      s = (static_cast<uint32_t>(view.HardInterval) | static_cast<uint32_t>(view.HardMode) << 4) &
          0xFF;
    }
    // The start condition is the top byte: mode 2 and interval 5 give 0x25, placed as 0x25000000.
    // The default is written as 0.
    word = (word & 0x00FFFFFFu) | s << 24;
  }
  return word;
}

// Expects a view that passed CheckConfigInputs with clear_all off, as ReadHex and ReadDecimal
// throw on bad text. Multi-byte numbers are also stored in swapped byte order next to the plain
// value, and both must be set together.
TQZ_FlashVariables BuildConfig(const TConfigESPView& view, const TQZ_FlashVariables& device,
                               TUp_ProcessorType upp, bool clear_all, int log_id,
                               bool& no_changes) {
  const std::string p = std::string(kEsp) + ".GetConfig";
  Log(log_id, p);
  TQZ_FlashVariables c;
  ClearFlashVariables(c);
  c.Valid = device.Valid;
  c.ClearAll = clear_all;
  auto mark = [&c](bool differs, int32_t bit) {
    if (differs) c.ChangeMask |= bit;
  };

  c.SerialNumber = static_cast<int32_t>(ReadHex(view.SerialNumber));
  c.SerialNumberSwapped = static_cast<int32_t>(SwapDWord(static_cast<uint32_t>(c.SerialNumber)));
  mark(c.SerialNumber != device.SerialNumber, cm_SerialNumber);
  Log(log_id, p + " SerialNumber=0x" + Hex8(static_cast<uint32_t>(c.SerialNumber)));

  c.PasswordAccess = device.PasswordAccess;
  if (c.PasswordAccess) {
    // A conversion error must not carry the password's text to the screen.
    if (!TryReadHex(view.Password, c.Password)) throw EConvertError("Invalid input Password");
    c.PasswordSwapped = static_cast<int32_t>(SwapDWord(c.Password));
    mark(c.Password != device.Password, cm_Password);
    Log(log_id, p + " Password");
  } else {
    // Without password access the view holds no password, so the device's own value is carried
    // over and not marked.
    c.Password = device.Password;
    c.PasswordSwapped = device.PasswordSwapped;
  }

  struct Address {
    const std::string& text;
    const std::string& stored;
    std::string& field;
    int32_t& value;
    int32_t& swapped;
    int32_t bit;
    const char* name;
  };
  // The entries hold references into `view`, `device` and `c`, so the loop below writes straight
  // into the record.
  const Address addresses[3] = {
      {view.IpAddress, device.IpAddress, c.IpAddress, c.IpAddressValue, c.IpAddressSwapped,
       cm_IpAddress, "IPAddress"},
      {view.Subnetmask, device.Subnetmask, c.Subnetmask, c.SubnetmaskValue, c.SubnetmaskSwapped,
       cm_Subnetmask, "Subnetmask"},
      {view.Gateway, device.Gateway, c.Gateway, c.GatewayValue, c.GatewaySwapped, cm_Gateway,
       "Gateway"},
  };
  for (const Address& a : addresses) {
    a.field = a.text;
    // The texts are compared, not the numbers, so a different spelling of the same address counts
    // as a change.
    mark(a.text != a.stored, a.bit);
    if (a.text.empty()) {
      // An empty address is stored with all bits set and is not passed to IPToDWord.
      a.value = -1;
      a.swapped = -1;
    } else {
      const uint32_t v = IPToDWord(a.text);
      a.value = static_cast<int32_t>(v);
      a.swapped = static_cast<int32_t>(SwapDWord(v));
    }
    Log(log_id, p + " " + a.name + "=" + a.text);
  }

  // The port cannot be edited: the fixed one goes into the record and is marked when the device
  // holds another.
  c.Port = kFlashPort;
  c.PortSwapped = kFlashPortSwapped;
  mark(device.Port != kFlashPort, cm_Port);

  // The box can only add bit 31. An ID typed with that bit, such as 80000123, stays extended even
  // with the box off.
  c.CANRxID = ReadHex(view.CANRxID) | (view.CANRxExtended ? kExtendedBit : 0);
  c.CANRxSwapped = static_cast<int32_t>(SwapDWord(c.CANRxID));
  mark(c.CANRxID != device.CANRxID, cm_CANRxID);
  Log(log_id, p + " CANRx=0x" + Hex8(c.CANRxID));
  c.CANTxID = ReadHex(view.CANTxID) | (view.CANTxExtended ? kExtendedBit : 0);
  c.CANTxSwapped = static_cast<int32_t>(SwapDWord(c.CANTxID));
  mark(c.CANTxID != device.CANTxID, cm_CANTxID);
  Log(log_id, p + " CANTx=0x" + Hex8(c.CANTxID));

  c.NickName = upp == upp_LAN ? view.HostName : view.NickName;
  mark(c.NickName != device.NickName, cm_NickName);

  c.HardFeature = GetHardBits(view);
  c.HardFeatureSwapped = SwapWord(c.HardFeature);
  Log(log_id, p + " HardFeature=0x" + IntToHexDigits(c.HardFeature, 4));
  c.HardFeature32 = GetHardFeature32(view, device);
  mark(c.HardFeature32 != device.HardFeature32, cm_HardFeature);
  Log(log_id, p + " HardFeature32=0x" + Hex8(c.HardFeature32));

  // HasSerialFeature looks at the record being built, so the hardware fields above have to be
  // filled before this.
  if (HasSerialFeature(c)) {
    SetBaudRate(c, ReadDecimal(view.BaudRate));
    Log(log_id, p + " BaudRate=" + view.BaudRate + " -> " + std::to_string(c.ReservedInt9));
  }
  c.Customer = static_cast<int32_t>(ReadHex(view.Customer));
  mark(c.Customer != device.Customer, cm_Customer);
  Log(log_id, p + " Customer=0x" + Hex8(static_cast<uint32_t>(c.Customer)));
  // ReservedInt9 has two uses. With the serial feature SetBaudRate has already filled it and the
  // NVSInt9 text is ignored; reading the text then would overwrite the baud rate.
  if (!HasSerialFeature(c)) c.ReservedInt9 = static_cast<int32_t>(ReadHex(view.NVSInt9));
  mark(c.ReservedInt9 != device.ReservedInt9, cm_ReservedInt9);
  c.ReservedString1 = view.NVSString1;
  mark(c.ReservedString1 != device.ReservedString1, cm_ReservedString1);
  Log(log_id, p + " Reserved=0x" + Hex8(static_cast<uint32_t>(c.ReservedInt9)) +
                  " String=" + c.ReservedString1);

  // The three setters below each fill their part of the word, so it has to start from 0.
  c.PPI = 0;
  SetPPIUser(c, view.PPIUser);
  SetPPIOffset(c, ReadDecimal(view.PPIOffset));
  // An interval the list has no entry for (14, 15) stays as the device holds it.
  SetPPIInterval(c, view.PPIInterval == kNoEntry ? GetPPIInterval(device)
                                                 : static_cast<uint8_t>(view.PPIInterval));
  mark(c.PPI != device.PPI, cm_PPI);

  c.FPGA = device.FPGA;
  c.i12 = device.i12;
  c.i13 = device.i13;
  c.i14 = device.i14;
  c.i15 = device.i15;

  // The differences to the partner that the main window put into the
  // device's record are written as well.
  c.ChangeMask |= device.ChangeMask;
  // Tested only after the device's mask was added, so partner differences count as changes even
  // when the user edited nothing. The clear_all flag does not count by itself.
  no_changes = c.ChangeMask == 0;
  if (no_changes) Log(log_id, p + ": no changes");
  return c;
}

// The offset must be smaller than the interval: at index 9, which is 1000 ms, 999 is allowed and
// 1000 is not. Index 0 leaves only an offset of 0. The ceiling applies in addition, so the longest
// interval ends at 19998.
bool PPIOffsetAllowed(uint32_t offset_ms, int interval_index) {
  static constexpr uint32_t kLimits[kIntervalCount] = {1,   2,   5,    10,   20,   50,    100,
                                                       200, 500, 1000, 2000, 5000, 10000, 20000};
  if (offset_ms >= kPPIOffsetCeiling) return false;
  // With no interval chosen the limit is 20000, which leaves the decision to the ceiling above.
  const uint32_t limit =
      interval_index >= 0 && interval_index < kIntervalCount ? kLimits[interval_index] : 20000;
  return offset_ms < limit;
}

// Goes through all inputs and joins the messages, so the user sees every problem at once; Focus
// names the first edit in error. An empty ErrText means the inputs can be written.
TConfigCheckResult CheckConfigInputs(const TConfigESPView& view, const TQZ_FlashVariables& device,
                                     TUp_ProcessorType upp, bool clear_all, bool ppi_shown,
                                     int log_id) {
  const std::string p = std::string(kEsp) + ".CheckInvalidInputs";
  TConfigCheckResult r;
  // Clearing everything does not depend on the inputs, so wrong ones must not block it.
  if (clear_all) {
    Log(log_id, p + " -> clear all");
    return r;
  }
  Log(log_id, p);
  if (!HexOk(view.SerialNumber))
    Append(r.ErrText, "Invalid input Serial number: " + view.SerialNumber);
  if (device.PasswordAccess && !HexOk(view.Password)) {
    // The password never reaches the screen or a log: its text is left out.
    Append(r.ErrText, view.Password.empty() ? "Missing input Password" : "Invalid input Password");
    if (r.Focus == TConfigField::None) r.Focus = TConfigField::Password;
  }
  CheckText(r, IsValidIP(view.IpAddress), view.IpAddress, "IP address", TConfigField::IpAddress);
  CheckText(r, IsValidIP(view.Subnetmask), view.Subnetmask, "Subnetmask", TConfigField::Subnetmask);
  CheckText(r, IsValidIP(view.Gateway), view.Gateway, "Standard gateway", TConfigField::Gateway);
  CheckText(r, HexOk(view.CANRxID), view.CANRxID, "CAN Receive ID", TConfigField::CANRxID);
  CheckText(r, HexOk(view.CANTxID), view.CANTxID, "CAN Transmit ID", TConfigField::CANTxID);
  // Two boxes conflict here and neither text is wrong, so no focus is set.
  if (view.HardBits[3] && view.HardBits[5]) {
    Append(r.ErrText, "Serial and CAN must not be set at the same time");
  }
  CheckText(r, HexOk(view.HardFeature32), view.HardFeature32, "HardFeature32",
            TConfigField::HardFeature32);
  // The baud rate matters only with the serial box set. It must be a whole multiple of 100: 9600
  // passes, 9650 does not.
  if (view.HardBits[3]) {
    int32_t baud = 0;
    const bool ok = TryStrToInt(view.BaudRate, baud) && static_cast<uint32_t>(baud) % 100 == 0;
    CheckText(r, ok, view.BaudRate, "Baud rate", TConfigField::BaudRate);
  }
  CheckText(r, HexOk(view.Customer), view.Customer, "Customer ID", TConfigField::Customer);
  CheckText(r, HexOk(view.NVSInt9), view.NVSInt9, "NVS-Int9", TConfigField::NVSInt9);
  // Firmware before 1.14 hides the PPI group: its value is neither seen nor
  // written there, so it must not block the write.
  if (ppi_shown) {
    int32_t offset = 0;
    if (!TryStrToInt(view.PPIOffset, offset)) {
      CheckText(r, false, view.PPIOffset, "PPI offset", TConfigField::PPIOffset);
    } else if (!PPIOffsetAllowed(static_cast<uint32_t>(offset), view.PPIInterval)) {
      // A negative offset ends up here too: the cast turns -1 into 4294967295, far above the
      // ceiling.
      Append(r.ErrText, "PPI offset too large");
      if (r.Focus == TConfigField::None) r.Focus = TConfigField::PPIOffset;
    }
  }
  // The same choice between host name and nick name as in BuildConfig; the two must agree, or a
  // name would be written unchecked.
  CheckName(r, upp == upp_LAN ? view.HostName : view.NickName, device.NickName, true,
            TConfigField::Name);
  CheckName(r, view.NVSString1, device.ReservedString1, false, TConfigField::NVSString1);
  Log(log_id, p + "=" + r.ErrText);
  return r;
}

// Plain ranges keep the result independent of the locale, and the bytes of non-ASCII characters
// fail. An empty text passes, so an empty name is not an error.
bool IsNickNameText(const std::string& text) {
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool NeedsDefaultNickName(const std::string& name) {
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test: "a0123456789xyz" also counts as unnamed.
  return name.empty() || name.rfind("a0123456789", 0) == 0;
}

// Whether the group is shown depends on the device or expert mode, while the rate comes from
// Config. A rate of 0 counts as not set and is replaced by the default; Defaulted tells the caller
// that the number shown is not the stored one.
TSerialGroupView SerialGroupView(const TQZ_FlashVariables& Config, const TQZ_FlashVariables& Device,
                                 bool Profi) {
  TSerialGroupView v;
  v.Shown = HasSerialFeature(Device) || Profi;
  if (!v.Shown) return v;
  v.BaudRate = GetBaudRate(Config);
  if (v.BaudRate == 0) {
    v.BaudRate = static_cast<int32_t>(kDefaultBaudRate);
    v.Defaulted = true;
  }
  return v;
}

// Only serial number and nick name are filled and marked; the other items stay as
// ClearFlashVariables left them. Unlike BuildConfig, the device's own ChangeMask is not added.
// Throws when the serial number is not hexadecimal.
TQZ_FlashVariables BuildConfigHRB(const std::string& serial_text, const std::string& nick_name,
                                  const TQZ_FlashVariables& device, int log_id, bool& no_changes) {
  const std::string p = std::string(kHrb) + ".GetConfig";
  Log(log_id, p);
  TQZ_FlashVariables c;
  ClearFlashVariables(c);
  c.Valid = device.Valid;
  c.SerialNumber = static_cast<int32_t>(ReadHex(serial_text));
  c.SerialNumberSwapped = static_cast<int32_t>(SwapDWord(static_cast<uint32_t>(c.SerialNumber)));
  if (c.SerialNumber != device.SerialNumber) c.ChangeMask |= cm_SerialNumber;
  Log(log_id, p + " SerialNumber=0x" + Hex8(static_cast<uint32_t>(c.SerialNumber)));
  c.PasswordAccess = false;
  c.NickName = nick_name;
  if (c.NickName != device.NickName) c.ChangeMask |= cm_NickName;
  Log(log_id, p + " NickName=" + c.NickName);
  no_changes = c.ChangeMask == 0;
  if (no_changes) Log(log_id, p + ": no changes");
  return c;
}

std::string CheckConfigInputsHRB(const std::string& serial_text, const std::string& nick_name,
                                 const TQZ_FlashVariables& device, int log_id) {
  const std::string p = std::string(kHrb) + ".CheckInvalidInputs";
  Log(log_id, p);
  TConfigCheckResult r;
  if (!HexOk(serial_text)) r.ErrText = "Invalid input Serial number: " + serial_text;
  // Adds to a serial number error, separated by a comma. The focus it sets is dropped, as only the
  // text is returned.
  CheckName(r, nick_name, device.NickName, true, TConfigField::Name);
  Log(log_id, p + "=" + r.ErrText);
  return r.ErrText;
}
