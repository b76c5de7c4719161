// The device configuration as the uploader and the configuration editors see
// it: the items of the device's settings store (NVS integers 0-15, strings 0
// and 1), the addresses also as dotted text, byte-reversed copies, the change
// mask that selects what a configuration write sends, and three flags.
// A plain value: copying copies every field.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Change-mask bits.
constexpr int32_t cm_SerialNumber = 0x1;
constexpr int32_t cm_Password = 0x2;
constexpr int32_t cm_IpAddress = 0x4;
constexpr int32_t cm_Subnetmask = 0x8;
constexpr int32_t cm_Gateway = 0x10;
constexpr int32_t cm_HardFeature = 0x20;
constexpr int32_t cm_CANRxID = 0x40;
constexpr int32_t cm_CANTxID = 0x80;
constexpr int32_t cm_NickName = 0x100;
constexpr int32_t cm_Port = 0x200;  // may be set by an editor; never written
constexpr int32_t cm_Customer = 0x400;
constexpr int32_t cm_ReservedInt9 = 0x800;
constexpr int32_t cm_ReservedString1 = 0x1000;
constexpr int32_t cm_PPI = 0x2000;
constexpr int32_t cm_FPGA = 0x4000;
constexpr int32_t cm_i12 = 0x8000;
constexpr int32_t cm_i13 = 0x10000;
constexpr int32_t cm_i14 = 0x20000;
constexpr int32_t cm_i15 = 0x40000;

constexpr uint16_t kFlashPort = 1024;
constexpr uint16_t kFlashPortSwapped = 0x0004;

// The first firmware (as a version number) that stores the items from
// ReservedInt9 on.
constexpr int32_t kFlashExtendedItemsVersion = 114;

struct TQZ_FlashVariables {
  // The defaults are the "not set" values (ClearFlashVariables).
  bool Valid = false;
  int32_t ChangeMask = 0;
  bool ClearAll = false;
  std::string NickName;       // string 0
  int32_t SerialNumber = -1;  // integer 0
  int32_t SerialNumberSwapped = -1;
  std::string IpAddress;
  int32_t IpAddressSwapped = -1;
  int32_t IpAddressValue = -1;  // integer 2, first octet in the lowest byte
  std::string Subnetmask;
  int32_t SubnetmaskSwapped = -1;
  int32_t SubnetmaskValue = -1;  // integer 3
  std::string Gateway;
  int32_t GatewaySwapped = -1;
  int32_t GatewayValue = -1;  // integer 4
  uint16_t Port = kFlashPort;
  uint16_t PortSwapped = kFlashPortSwapped;
  uint16_t HardFeature = 0xFFFF;  // low 16 bits of HardFeature32 as read
  uint16_t HardFeatureSwapped = 0xFFFF;
  int32_t CANRxSwapped = -1;
  uint32_t CANRxID = 0xFFFFFFFF;  // integer 7; bit 31 = extended identifier
  int32_t CANTxSwapped = -1;
  uint32_t CANTxID = 0xFFFFFFFF;  // integer 6
  int32_t PasswordSwapped = -1;
  uint32_t Password = 0xFFFFFFFF;  // integer 1, the remote-login password
  bool PasswordAccess = false;
  int32_t Customer = 0;         // integer 8
  uint32_t HardFeature32 = 0;   // integer 5
  int32_t ReservedInt9 = 0;     // integer 9; with the serial feature the baud rate / 100
  std::string ReservedString1;  // string 1
  int32_t PPI = 0;              // integer 10
  int32_t FPGA = 0;             // integer 11
  int32_t i12 = 0;
  int32_t i13 = 0;
  int32_t i14 = 0;
  int32_t i15 = 0;
};

void ClearFlashVariables(TQZ_FlashVariables& R);
void ZeroFlashVariables(TQZ_FlashVariables& R);
bool FlashVariablesEqual(const TQZ_FlashVariables& A, const TQZ_FlashVariables& B);
// True only when both records were read and they differ.
bool FlashVariablesDiffer(const TQZ_FlashVariables& A, const TQZ_FlashVariables& B);

uint8_t GetHardStartCondition(const TQZ_FlashVariables& R);
uint8_t GetRefClockMode(const TQZ_FlashVariables& R);
bool HasSerialFeature(const TQZ_FlashVariables& R);
bool HasStaticIP(const TQZ_FlashVariables& R);
uint8_t GetPPIInterval(const TQZ_FlashVariables& R);
void SetPPIInterval(TQZ_FlashVariables& R, uint8_t V);
int32_t GetPPIOffset(const TQZ_FlashVariables& R);
void SetPPIOffset(TQZ_FlashVariables& R, int32_t V);
bool GetPPIUser(const TQZ_FlashVariables& R);
void SetPPIUser(TQZ_FlashVariables& R, bool B);
int32_t GetBaudRate(const TQZ_FlashVariables& R);
void SetBaudRate(TQZ_FlashVariables& R, int32_t Baud);

// NVS integer item 1 holds the device's remote-login password: its value
// never reaches a log line.
constexpr uint8_t kPasswordItem = 1;
// How a log line shows the value of integer item Nr: 8 hexadecimal digits,
// the password's as 8 asterisks.
std::string NVSItemLogText(uint8_t Nr, int32_t Value);

// One value that a configuration write may send, in the write's order.
enum class TFlashItemKind : uint8_t { Integer, String };
struct TFlashWriteItem {
  int32_t Bit;  // change-mask bit
  TFlashItemKind Kind;
  uint8_t Item;              // NVS item number
  bool NeedsPasswordAccess;  // sent only when PasswordAccess is set
  bool NeedsExtendedItems;   // sent only to firmware kFlashExtendedItemsVersion or later
};

// The values of a configuration write in the order they are sent (0x200 is
// never sent and is not listed).
extern const std::array<TFlashWriteItem, 18> kFlashWriteOrder;

// The value of one integer item of the record (0-15), as sent: 4 bytes little-endian.
uint32_t FlashIntegerItem(const TQZ_FlashVariables& R, uint8_t Item);
// The value of string item 0 or 1.
std::string FlashStringItem(const TQZ_FlashVariables& R, uint8_t Item);
