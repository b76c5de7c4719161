/*
 * Resets, compares and unpacks the device configuration record, and supplies the values that a
 * configuration write sends. The bit-field routines read and change parts of the packed integers
 * HardFeature, HardFeature32 and PPI in place, so one stored item carries several settings. The
 * write table links each change-mask bit to an item kind and number, and the two item lookups turn
 * such a number into the record's value.
 */
#include "flash_variables.h"

#include "helpers.h"

// Assigning a fresh record restores the header's defaults, so serial number, addresses, CAN
// identifiers and password become all ones, while the items from Customer on become 0 or empty.
void ClearFlashVariables(TQZ_FlashVariables& R) {
  R = TQZ_FlashVariables();
}

// Unlike ClearFlashVariables this gives real zeros, except for the port: 1024 is 0x0400, and with
// its bytes exchanged 0x0004. The fields are listed by hand, so a field added to the record must
// be added here too or it keeps its old value.
void ZeroFlashVariables(TQZ_FlashVariables& R) {
  R.Valid = false;
  R.ChangeMask = 0;
  R.ClearAll = false;
  R.NickName.clear();
  R.SerialNumber = 0;
  R.SerialNumberSwapped = 0;
  R.IpAddress.clear();
  R.IpAddressSwapped = 0;
  R.IpAddressValue = 0;
  R.Subnetmask.clear();
  R.SubnetmaskSwapped = 0;
  R.SubnetmaskValue = 0;
  R.Gateway.clear();
  R.GatewaySwapped = 0;
  R.GatewayValue = 0;
  R.Port = kFlashPort;
  R.PortSwapped = kFlashPortSwapped;
  R.HardFeature = 0;
  R.HardFeatureSwapped = 0;
  R.CANRxSwapped = 0;
  R.CANRxID = 0;
  R.CANTxSwapped = 0;
  R.CANTxID = 0;
  R.PasswordSwapped = 0;
  R.Password = 0;
  R.PasswordAccess = false;
  R.Customer = 0;
  R.HardFeature32 = 0;
  R.ReservedInt9 = 0;
  R.ReservedString1.clear();
  R.PPI = 0;
  R.FPGA = 0;
  R.i12 = 0;
  R.i13 = 0;
  R.i14 = 0;
  R.i15 = 0;
}

// Valid is not looked at, so two cleared records count as equal.
bool FlashVariablesEqual(const TQZ_FlashVariables& A, const TQZ_FlashVariables& B) {
  // The address texts are compared, not the values; flags, mask, port and the
  // byte-reversed copies are not part of the configuration's identity.
  return A.NickName == B.NickName && A.SerialNumber == B.SerialNumber &&
         A.IpAddress == B.IpAddress && A.Subnetmask == B.Subnetmask && A.Gateway == B.Gateway &&
         A.HardFeature == B.HardFeature && A.CANRxID == B.CANRxID && A.CANTxID == B.CANTxID &&
         A.Password == B.Password && A.Customer == B.Customer &&
         A.HardFeature32 == B.HardFeature32 && A.ReservedInt9 == B.ReservedInt9 &&
         A.ReservedString1 == B.ReservedString1 && A.PPI == B.PPI && A.FPGA == B.FPGA &&
         A.i12 == B.i12 && A.i13 == B.i13 && A.i14 == B.i14 && A.i15 == B.i15;
}

// Not the plain opposite of FlashVariablesEqual: false also comes back when either record has not
// been read.
bool FlashVariablesDiffer(const TQZ_FlashVariables& A, const TQZ_FlashVariables& B) {
  return A.Valid && B.Valid && !FlashVariablesEqual(A, B);
}

uint8_t GetHardStartCondition(const TQZ_FlashVariables& R) {
  return static_cast<uint8_t>(R.HardFeature32 >> 24);
}

// Bits 16 and 17 hold the mode, and the value 3 is folded into 1: 0x00020000 gives 2, 0x00030000
// gives 1.
uint8_t GetRefClockMode(const TQZ_FlashVariables& R) {
  const uint8_t mode = static_cast<uint8_t>((R.HardFeature32 >> 16) & 0x3);
  return mode == 3 ? 1 : mode;
}

// Tests the 16-bit HardFeature, not HardFeature32. In a cleared record that field is 0xFFFF, so
// this and HasStaticIP return true until a configuration is filled in.
bool HasSerialFeature(const TQZ_FlashVariables& R) {
  return (R.HardFeature & 0x8) != 0;
}

bool HasStaticIP(const TQZ_FlashVariables& R) {
  return (R.HardFeature & 0x40) != 0;
}

// PPI packs three settings: bits 0-14 the offset, bit 15 the user flag, bits 16-19 the interval.
uint8_t GetPPIInterval(const TQZ_FlashVariables& R) {
  return static_cast<uint8_t>((static_cast<uint32_t>(R.PPI) >> 16) & 0xF);
}

// Only the low four bits of V are kept, and the rest of PPI stays as it was: 0x00058064 with V = 3
// becomes 0x00038064.
void SetPPIInterval(TQZ_FlashVariables& R, uint8_t V) {
  const uint32_t ppi = static_cast<uint32_t>(R.PPI);
  R.PPI = static_cast<int32_t>((ppi & ~0xF0000u) | ((V & 0xFu) << 16));
}

int32_t GetPPIOffset(const TQZ_FlashVariables& R) {
  return R.PPI & 0x7FFF;
}

// The offset is 15 bits without a sign, so -1 is stored as 0x7FFF and read back as 32767.
void SetPPIOffset(TQZ_FlashVariables& R, int32_t V) {
  const uint32_t ppi = static_cast<uint32_t>(R.PPI);
  R.PPI = static_cast<int32_t>((ppi & ~0x7FFFu) | (static_cast<uint32_t>(V) & 0x7FFFu));
}

bool GetPPIUser(const TQZ_FlashVariables& R) {
  return (R.PPI & 0x8000) != 0;
}

void SetPPIUser(TQZ_FlashVariables& R, bool B) {
  const uint32_t ppi = static_cast<uint32_t>(R.PPI);
  R.PPI = static_cast<int32_t>(B ? (ppi | 0x8000u) : (ppi & ~0x8000u));
}

int32_t GetBaudRate(const TQZ_FlashVariables& R) {
  return static_cast<int32_t>(static_cast<uint32_t>(R.ReservedInt9) * 100u);
}

// The division drops the remainder: 115200 is stored as 1152 and reads back exactly, but 115250
// also becomes 1152.
void SetBaudRate(TQZ_FlashVariables& R, int32_t Baud) {
  R.ReservedInt9 = static_cast<int32_t>(static_cast<uint32_t>(Baud) / 100u);
}

// The row position is the sending order, which does not follow the bit values: CANTxID goes before
// CANRxID. Integer and string items are numbered separately, so Item has a meaning only together
// with Kind.
const std::array<TFlashWriteItem, 18> kFlashWriteOrder = {{
    {cm_SerialNumber, TFlashItemKind::Integer, 0, false, false},
    {cm_Password, TFlashItemKind::Integer, 1, true, false},
    {cm_IpAddress, TFlashItemKind::Integer, 2, false, false},
    {cm_Subnetmask, TFlashItemKind::Integer, 3, false, false},
    {cm_Gateway, TFlashItemKind::Integer, 4, false, false},
    {cm_HardFeature, TFlashItemKind::Integer, 5, false, false},
    {cm_CANTxID, TFlashItemKind::Integer, 6, false, false},
    {cm_CANRxID, TFlashItemKind::Integer, 7, false, false},
    {cm_NickName, TFlashItemKind::String, 0, false, false},
    {cm_Customer, TFlashItemKind::Integer, 8, false, false},
    {cm_ReservedString1, TFlashItemKind::String, 1, false, false},
    {cm_ReservedInt9, TFlashItemKind::Integer, 9, false, true},
    {cm_PPI, TFlashItemKind::Integer, 10, false, true},
    {cm_FPGA, TFlashItemKind::Integer, 11, false, true},
    {cm_i12, TFlashItemKind::Integer, 12, false, true},
    {cm_i13, TFlashItemKind::Integer, 13, false, true},
    {cm_i14, TFlashItemKind::Integer, 14, false, true},
    {cm_i15, TFlashItemKind::Integer, 15, false, true},
}};

// Addresses come from the numeric fields and item 5 from HardFeature32, so editing only the dotted
// text or the 16-bit HardFeature does not change what is returned. An unknown number gives 0,
// which looks the same as a stored zero.
uint32_t FlashIntegerItem(const TQZ_FlashVariables& R, uint8_t Item) {
  switch (Item) {
    case 0:
      return static_cast<uint32_t>(R.SerialNumber);
    case 1:
      return R.Password;
    case 2:
      return static_cast<uint32_t>(R.IpAddressValue);
    case 3:
      return static_cast<uint32_t>(R.SubnetmaskValue);
    case 4:
      return static_cast<uint32_t>(R.GatewayValue);
    case 5:
      return R.HardFeature32;
    case 6:
      return R.CANTxID;
    case 7:
      return R.CANRxID;
    case 8:
      return static_cast<uint32_t>(R.Customer);
    case 9:
      return static_cast<uint32_t>(R.ReservedInt9);
    case 10:
      return static_cast<uint32_t>(R.PPI);
    case 11:
      return static_cast<uint32_t>(R.FPGA);
    case 12:
      return static_cast<uint32_t>(R.i12);
    case 13:
      return static_cast<uint32_t>(R.i13);
    case 14:
      return static_cast<uint32_t>(R.i14);
    case 15:
      return static_cast<uint32_t>(R.i15);
    default:
      return 0;
  }
}

// Numbers other than 0 and 1 give an empty string.
std::string FlashStringItem(const TQZ_FlashVariables& R, uint8_t Item) {
  return Item == 0 ? R.NickName : Item == 1 ? R.ReservedString1 : std::string();
}

// Nr must be the integer item number the value belongs to, since it alone decides whether the
// value is masked.
std::string NVSItemLogText(uint8_t Nr, int32_t Value) {
  return Nr == kPasswordItem ? std::string(8, '*') : IntToHexDigits(Value, 8);
}
