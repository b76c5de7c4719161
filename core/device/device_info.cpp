/*
 * Derives the MAC text and the log line of a device record and keeps the list of records by serial
 * number. MAC holds the last result of GetMACText, so the constructor and the setters for peer
 * type, versions and serial number each compute it again; writing one of those fields directly
 * leaves MAC stale. The list methods hold the list's lock for their whole run, and AddInfo calls
 * FindBySerial inside it.
 */
#include "device_info.h"

#include <cstdio>

#include "helpers.h"
#include "maker_ids.h"

namespace {

// Firmware from which an ESP device's network interface uses the maker's
// address block.
constexpr int32_t kLastEspModuleMacFirmware = 129;

std::string JoinUsers(const std::array<std::string, 4>& users) {
  return users[0] + ";" + users[1] + ";" + users[2] + ";" + users[3];
}

std::string DateTimeText(WallTime t) {
  const LocalDateTime d = ToLocalDateTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  return buf;
}

}  // namespace

TQZ_DeviceInfo::TQZ_DeviceInfo() {
  User.fill("unknown");
  UserY6.fill("unknown");
  MAC = GetMACText();
}

void TQZ_DeviceInfo::SetFirmwareVersion(int32_t N) {
  FirmwareVersion = N;
  MAC = GetMACText();
}

void TQZ_DeviceInfo::SetESPFirmwareVersion(int32_t N) {
  ESPFirmwareVersion = N;
  MAC = GetMACText();
}

void TQZ_DeviceInfo::SetPeerType(TPeerType P) {
  PeerType = P;
  MAC = GetMACText();
}

void TQZ_DeviceInfo::SetSerialNumber(int32_t N) {
  SerialNumber = N;
  MAC = GetMACText();
}

std::string TQZ_DeviceInfo::GetMACText() const {
  std::string suffix = "x:xx";
  if (SerialNumber != -1) {
    // Only the low 12 bits go in: serial 0x12345 gives "345" and then "3:45", and serials that
    // differ only above those bits share one text.
    const std::string digits = UIntToHexDigits(static_cast<uint32_t>(SerialNumber) & 0xFFF, 3);
    suffix = digits.substr(0, 1) + ":" + digits.substr(1);
  }
  const std::string maker = std::string(kMakerMacPrefix) + suffix;
  switch (PeerType) {
    case peerColdfire:
      return maker;
    case peerESP: {
      // The ESP version counts only while FirmwareVersion is below 1: 0 with 130 gives the maker's
      // block, 0 with 129 the vendor's, as does a device with neither version known.
      int32_t firmware = FirmwareVersion;
      if (firmware < 1) firmware = ESPFirmwareVersion;
      if (firmware < 1) firmware = 0;
      if (firmware > kLastEspModuleMacFirmware) return maker;
      return std::string(kEspVendorMacPrefix) + ":xx:xx:xx";
    }
    default:
      return "xx:xx:xx:xx:xx:xx";
  }
}

std::string TQZ_DeviceInfo::ToString() const {
  return std::to_string(Index) + ": #" + UIntToHexDigits(static_cast<uint32_t>(SerialNumber), 8) +
         " Peer=" + PeerTypeToStr(PeerType) + " IsHRB=" + BoolText(IsHRB) +
         ": User=" + JoinUsers(User) + " UserY6=" + JoinUsers(UserY6) +
         " FirmwareVersion=" + std::to_string(FirmwareVersion) +
         ", Y6=" + std::to_string(ESPFirmwareVersion) +
         " StartUTC=" + (StartUTC ? DateTimeText(*StartUTC) : std::string("NaN")) +
         " HardFeature=" + UIntToHexDigits(HardFeature, 8) + " IP=" + IP + " Mask=" + Mask +
         " MAC=" + MAC;
}

TQZ_DeviceInfo* TQZ_DeviceInfoList::FindBySerial(int32_t Serial) {
  auto lock = Lock();
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i]->SerialNumber == Serial) {
      FItems[i]->Index = static_cast<int32_t>(i);
      return FItems[i].get();
    }
  }
  return nullptr;
}

int TQZ_DeviceInfoList::AddInfo(std::unique_ptr<TQZ_DeviceInfo>& Info) {
  if (!Info || Info->SerialNumber == -1) return -1;
  auto lock = Lock();
  // The look-up takes the held lock again, which needs the recursive mutex; keeping it through the
  // push stops two threads from listing one serial twice.
  if (TQZ_DeviceInfo* listed = FindBySerial(Info->SerialNumber)) return listed->Index;
  Info->Index = static_cast<int32_t>(FItems.size());
  // Read before the move, which leaves Info null.
  const int index = Info->Index;
  FItems.push_back(std::move(Info));
  return index;
}

bool TQZ_DeviceInfoList::CopyBySerial(int32_t Serial, TQZ_DeviceInfo& Out) const {
  auto lock = Lock();
  for (const auto& item : FItems) {
    if (item->SerialNumber == Serial) {
      // Out is written only on a match.
      Out = *item;
      return true;
    }
  }
  return false;
}

int TQZ_DeviceInfoList::Count() const {
  auto lock = Lock();
  return static_cast<int>(FItems.size());
}
