// The check for other users before an operation changes the device: the
// user tables of the processor the program talks to and of its partner,
// and the question whether to go on when somebody else is connected.
#include <string>

#include "helpers.h"
#include "logger.h"
#include "uploader.h"

namespace {

constexpr int32_t kUserTableVersion = 100;  // tables exist from firmware above 1.00
constexpr int32_t kPartnerTableVersion = 125;
constexpr uint8_t kOwnTableLength = 16;
constexpr uint8_t kPartnerTableLength = 32;
constexpr size_t kEntryLength = 4;
constexpr size_t kEntries = 4;
const std::string kUserTableArg("\x01", 1);

// The address part of "ip:port".
std::string AddressPart(const std::string& ServerAddress) {
  return ServerAddress.substr(0, ServerAddress.find(':'));
}

}  // namespace

std::string TQZ_Uploader::DecodeUserEntry(const std::string& Entry, bool& Other) const {
  Other = false;
  const uint32_t v = static_cast<uint8_t>(Entry[0]) | static_cast<uint8_t>(Entry[1]) << 8 |
                     static_cast<uint8_t>(Entry[2]) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(Entry[3])) << 24;
  switch (v) {
    case 0:
      return "---";
    case 2:
      if (FDevices.UsbDevice() != nullptr) return "usb (me)";
      Other = true;
      return "usb";
    case 3:
      Other = true;
      return "can";
    case 4:
      Other = true;
      return "serial";
    default:
      break;
  }
  const std::string ip = DWordToIP(v);
  // The program's own entry: the exact address of its data server (a
  // substring test would take 10.0.0.1 for the program at 10.0.0.12).
  if (FDevices.NetDevice() && ip == AddressPart(FDevices.NetDevice()->GetServerAddress()))
    return ip + " (me)";
  Other = true;
  return ip;
}

TUp_Result TQZ_Uploader::CheckConnectedUser(TUp_ProcessorType upp, bool Partner, bool Quiet) {
  Log(LogId, FName + ".CheckConnectedUser upp=" + ProcessorTypeToStr(upp) +
                 ", partner=" + (Partner ? "True" : "False"));
  TUp_DeviceInfo& info = FDeviceInfo[upp];
  if (GetDeviceVersionNumber(info) <= kUserTableVersion) {
    Log(LogId, "CheckConnectedUser: ESP needs FW > 1.00");
    return up_NetworkNotSupported;
  }
  Log(LogId, Asterisks());
  const uint8_t expected = Partner ? kPartnerTableLength : kOwnTableLength;
  std::string answer;
  const TUp_Result read = ReadStatus(GetDevice(upp), Partner, kUserTableArg, expected, answer);
  if (read != up_NoError) {
    const std::string text = "Error reading connected user: " + UpResultToStr(read) +
                             ", requested=" + std::to_string(expected) +
                             ", received=" + std::to_string(answer.size());
    if (Quiet)
      LogError(LogId, text);
    else
      DoMessage(text, mk_Error);
    return read;
  }
  Log(LogId, "connected users: " + StringToHex(answer));
  const std::string caption = Partner ? "Connected partner users: " : "Connected users: ";
  std::string users = caption;
  std::string note = caption;
  int32_t others = 0;
  for (size_t i = 0; i < kEntries; ++i) {
    bool other = false;
    const std::string text = DecodeUserEntry(answer.substr(i * kEntryLength, kEntryLength), other);
    others += other ? 1 : 0;
    const std::string number = std::to_string(i + 1);
    users += "\r\n" + std::string(10, ' ') + number + ":  " + text;
    note += "  " + number + ": " + text;
  }
  if (others > 0)
    DoMessage(note, mk_Info);
  else
    Log(LogId, note);
  if (Partner) {
    info.PartnerUserCount = others;
    info.PartnerUsersText = users;
  } else {
    info.UserCount = others;
    info.UsersText = users;
  }
  if (answer.size() > kOwnTableLength) {
    const std::string rest = answer.substr(kOwnTableLength);
    Log(LogId, FName + ".CheckConnectedUser: PartnerInfo=" + StringToHex(rest));
    info.PartnerDateString = rest.substr(0, 8);
    info.PartnerVersionString = rest.substr(8, 4);
    Log(LogId, FName + ".CheckConnectedUser: PartnerDateString=" + info.PartnerDateString);
    Log(LogId, FName + ".CheckConnectedUser: PartnerVersionString=" + info.PartnerVersionString);
  }
  if (others == 0) return up_NoError;
  const std::string question =
      "Other users connected: \r\n" + users + "\r\nDo you want to continue?";
  const bool yes = FWindow != nullptr && FWindow->AskYesNo(FName, question);
  return yes ? up_NoError : up_TooManyUser;
}

TUp_Result TQZ_Uploader::CheckConnectedUser() {
  // The check begins an operation: beside a running one it would clear that
  // operation's cancel and open and close its devices.
  if (RefuseStart("CheckConnectedUser")) return up_InvalidParameter;
  Log(LogId, FName + ".CheckConnectedUser");
  ClearDeviceUsers(FDeviceInfo[upp_USB]);
  ClearDeviceUsers(FDeviceInfo[upp_LAN]);
  ClearCancel();
  if (FDevices.UsbDevice() == nullptr && !FDevices.NetDevice()) {
    LogError(LogId, FName + ".CheckConnectedUser device missing");
    return up_DeviceMissing;
  }
  TUp_Result result = OpenDevice(FDevices.UsbDevice() != nullptr ? upp_USB : upp_LAN, false, true);
  if (result == up_NoError) result = CheckConnectedUserTables();
  // Also after a failure: nothing stays connected behind the check.
  CloseDeviceLeftOpen(upp_USB, true);
  CloseDeviceLeftOpen(upp_LAN, true);
  return result;
}

TUp_Result TQZ_Uploader::CheckConnectedUserTables() {
  // A partner whose version is unknown may not be there: only the user's
  // refusal counts then.
  const auto partnerCheck = [this](TUp_ProcessorType upp) {
    const int32_t partner = GetDeviceVersionNumber(FDeviceInfo[GetPartnerProcessor(upp)]);
    if (partner != -1 && partner < kPartnerTableVersion) return up_NoError;
    const TUp_Result r = CheckConnectedUser(upp, true, partner == -1);
    return partner != -1 || r == up_TooManyUser ? r : up_NoError;
  };
  if (FDevices.UsbDevice() != nullptr &&
      GetDeviceVersionNumber(FDeviceInfo[upp_USB]) >= kPartnerTableVersion)
    return partnerCheck(upp_USB);
  if (!FDevices.NetDevice()) return up_NoError;
  if (!FDevices.NetDevice()->IsConnected()) {
    const TUp_Result r = OpenDevice(upp_LAN, false, true);
    if (r != up_NoError) return r;
  }
  const TUp_Result own = CheckConnectedUser(upp_LAN, false, false);
  if (own != up_NoError) return own;
  if (GetDeviceVersionNumber(FDeviceInfo[upp_LAN]) < kPartnerTableVersion) return up_NoError;
  return partnerCheck(upp_LAN);
}
