// The version reports of the devices taken apart into the report device's
// version fields, and handed on to the device and its information record.
#include <charconv>
#include <cstdio>

#include "device_info.h"
#include "helpers.h"
#include "logger.h"
#include "qz_exception.h"
#include "report_device.h"
#include "source_slots.h"

namespace {

bool IsVersionId(const std::string& report) {
  return report.size() >= 2 && static_cast<uint8_t>(report[0]) == 0x70 &&
         static_cast<uint8_t>(report[1]) == 0x01;
}

bool IsBlank(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // blanks.
  return static_cast<uint8_t>(c) <= 0x20;
}

std::string TrimLeft(const std::string& s) {
  size_t a = 0;
  while (a < s.size() && IsBlank(s[a])) ++a;
  return s.substr(a);
}

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && IsBlank(s[a])) ++a;
  while (b > a && IsBlank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Unlike Trim, this leaves trailing spaces in place.
void DropTrailingControls(std::string& s) {
  while (!s.empty() && static_cast<uint8_t>(s.back()) < 32) s.pop_back();
}

std::string LeadingDigits(const std::string& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return s.substr(0, n);
}

// A whole text as a number; nothing else may follow the digits.
template <class T>
bool ToNumber(const std::string& s, T& out, int base) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, out, base);
  // The number must end where the text ends, so "12a" fails, yet out may already hold 12 by then.
  // Use out only after true. A number too large for the type fails as well.
  return r.ec == std::errc() && r.ptr == end;
}

bool ToDecimal(const std::string& s, int32_t& out) {
  return ToNumber(s, out, 10);
}

// Version parts from the device; the bound keeps major * 100 + minor in range.
constexpr int32_t kMaxVersionPart = 999999;

bool ToVersionPart(const std::string& s, int32_t& out) {
  // With both parts at the bound, 999999 * 100 + 999999 is 100999899, well inside an int32_t.
  return ToDecimal(s, out) && out >= 0 && out <= kMaxVersionPart;
}

// Up to eight hex digits; the 32 bits as a signed value (FFFFFFFF is -1).
bool ToHex32(const std::string& s, int32_t& out) {
  uint32_t v = 0;
  // front() needs a non-empty string, so callers test for that first. The length limit also
  // refuses longer numbers that merely have leading zeros.
  if (s.size() > 8 || s.front() == '-' || s.front() == '+' || !ToNumber(s, v, 16)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

std::string NotAnInteger(const std::string& s) {
  return "'" + s + "' is not a valid integer value";
}

}  // namespace

// Sets the "not known" values that the parsers test before they publish: -1 for the numbers, 255
// for the user id and empty texts. It has to run before parsing, or fields missing from a new
// version string would keep the values of the previous one.
void TQZ_ReportDevice::ResetVersionFields() {
  FVersionString.clear();
  FVersion = -1;
  FMajor = -1;
  FMinor = -1;
  FVersionNumberText.clear();
  FDate.clear();
  FFeature = 0x8000;
  FFPGAVersion.clear();
  FFwString.clear();
  FHardFeatureString.clear();
  FIP.clear();
  FSerialNumber = -1;
  FUserID = 255;
}

// Callers come here only with a known serial number. The IP is written even when empty, which
// clears an older one in the record; without a record only the serial number is passed on.
void TQZ_ReportDevice::PublishSerialAndIP(const char* Stage) {
  FDevice->SetSerialNumberValue(FSerialNumber);
  if (const TLockedDeviceInfo info = FDevice->GetDeviceInfo()) {
    info->IP = FIP;
    Log(LogId, FName + Stage + " set IP in DeviceInfo=" + info->ToString());
  }
}

bool TQZ_ReportDevice::ParseColdfireVersion(const std::string& Text) {
  bool taken = false;
  const size_t colon = Text.find(": ");
  // Keeps the colon but not the blank. A text without ": " has an empty prefix and gets feature
  // 0x8000.
  const std::string prefix = colon == std::string::npos ? std::string() : Text.substr(0, colon + 1);
  if (prefix == "VRX:" || prefix == "RawVRX:") {
    FFeature = 0x0001;
  } else if (prefix == "HQ36:") {
    FFeature = 0x0008;
  } else if (prefix == "LDW:") {
    FFeature = 0x0002;
  } else if (prefix == "MBT:") {
    FFeature = 0x2001;
  } else {
    FFeature = 0x8000;
  }

  std::string rest = colon == std::string::npos ? Text : Text.substr(colon + 2);
  int32_t number = 0;
  // Without digits, or with a number too large, FVersion stays at the -1 set by the caller's
  // reset.
  if (ToDecimal(Trim(LeadingDigits(rest)), number)) {
    FVersion = number;
    taken = true;
  }

  const size_t cf = rest.find("CF ");
  // The letters count anywhere between the prefix and "CF ". Without "CF " there are neither
  // options nor a date.
  const std::string flags = cf == std::string::npos ? std::string() : rest.substr(0, cf);
  if (flags.find('U') != std::string::npos) FFeature |= 0x0002;
  if (flags.find('S') != std::string::npos) FFeature |= 0x0004;
  if (flags.find('F') != std::string::npos) FFeature |= 0x4000;
  FDevice->SetHardFeature(FFeature);

  FDate.clear();
  if (cf != std::string::npos) {
    rest = rest.substr(cf + 3);
    // When no blank follows, find returns npos and the whole rest becomes the date.
    FDate = rest.substr(0, rest.find(' '));
  }
  return taken;
}

bool TQZ_ReportDevice::ExtractFirmware(const std::string& Report) {
  // Other reports return before the reset, so the fields of the last version report survive them.
  if (!IsVersionId(Report)) return false;
  ResetVersionFields();
  std::string text = Report.substr(2);
  const size_t version = text.find("VERSION");
  if (version == std::string::npos || text.find(": ") == std::string::npos) {
    FVersion = -1;
    FVersionString = text;
    FDate.clear();
    FFeature = 0x8000;
    LogError(LogId, FName + ".ExtractFirmware: unknown version string=" + text);
    return false;
  }
  // The word and the one separator after it.
  text.erase(0, std::min(text.size(), version + 8));
  DropTrailingControls(text);
  FVersionString = text;
  Log(LogId, FName + ".ExtractFirmware: VERSION" + text);

  bool result = ParseColdfireVersion(text);
  Log(LogId, FName + ".ExtractFirmware Version: " + std::to_string(FVersion) + " Date: " + FDate);

  TStringList fields;
  SplitString(FVersionString, "/", fields);
  if (fields.size() >= 2) {
    FFPGAVersion = Trim(fields[1]);
    Log(LogId, FName + ".ExtractFirmware FPGAVersion: " + FFPGAVersion);
  }
  // Fields after the FPGA version may hold other things, so the search starts at the third one and
  // stops at the first that reads completely as up to eight hex digits.
  if (FVersion > 39 && fields.size() >= 4) {
    for (size_t i = 2; i < fields.size(); ++i) {
      int32_t serial = 0;
      const std::string field = Trim(fields[i]);
      if (!field.empty() && ToHex32(field, serial)) {
        FSerialNumber = serial;
        Log(LogId, FName + ".ExtractFirmware SerialNumber: " + IntToHexDigits(serial, 8));
        break;
      }
    }
  }
  if (FVersion > 49 && fields.size() >= 5) {
    FIP = Trim(fields[3]);
    Log(LogId, FName + ".ExtractFirmware: IP=" + FIP);
  }

  const size_t user = FVersionString.find("User");
  if (user != std::string::npos) {
    // Exactly one character directly behind "User" is taken: "User3" gives 3, while "User 3"
    // yields a blank and fails. At the end of the string substr returns an empty text and does not
    // throw.
    const std::string digit = FVersionString.substr(user + 4, 1);
    int32_t id = 0;
    if (digit.size() == 1 && ToDecimal(digit, id)) {
      FUserID = static_cast<uint8_t>(id);
      // A user id alone is enough for success, even if no version number was read.
      result = true;
      Log(LogId, FName + ".ExtractFirmware: " + std::to_string(FUserID));
    } else {
      // The exception object is built only for the log entry; nothing is thrown and parsing goes
      // on.
      LogException(LogId, FName + ".ExtractFirmware: ExtractUserID failed",
                   EConvertError(NotAnInteger(digit)));
    }
  }

  if (result) {
    if (FUserID != 255) FDevice->SetCFUserID(FUserID);
    FDevice->SetFirmwareVersionNumber(FVersion);
    if (!FFPGAVersion.empty()) FDevice->SetFFPGAVersion(FFPGAVersion);
    if (FSerialNumber != -1) PublishSerialAndIP(".ExtractFirmware");
  }
  return result;
}

// Takes the report in its printed form, with "7001" as four characters, where ExtractFirmware
// expects the two bytes 70 01. It passes on the feature and the version number, but reads neither
// serial number, user id nor IP.
bool TQZ_ReportDevice::ExtractFirmwareVersionDateTextReport(const std::string& Report) {
  static const std::string kMark = "7001VERSION";
  if (Report.compare(0, kMark.size(), kMark) != 0) return false;
  const std::string text = Trim(Report.substr(kMark.size()));
  ResetVersionFields();
  if (text.find(": ") == std::string::npos) {
    FVersion = -1;
    FVersionString = text;
    FDate.clear();
    FFeature = 0x8000;
    LogError(LogId,
             FName + ".ExtractFirmwareVersionDateTextReport: unknown version string=" + text);
    return false;
  }
  FVersionString = text;
  Log(LogId, FName + ".GetReport: VERSION" + text);
  const bool taken = ParseColdfireVersion(text);
  Log(LogId, FName + ".ExtractFirmwareVersionDateTextReport" +
                 " Version: " + std::to_string(FVersion) + " Date: " + FDate +
                 " HardFeature=" + IntToHexDigits(FFeature, 4));
  if (!taken) return false;
  FDevice->SetFirmwareVersionNumber(FVersion);
  return true;
}

// Takes the fields separated by " / " in fixed order: hardware feature, serial number with user
// id, firmware, FPGA version, IP. Success depends on the firmware field alone; a bad serial
// number, user id, FPGA version or IP is logged and parsing goes on. Fields read before a failure
// stay set here, but nothing is passed to the device.
bool TQZ_ReportDevice::ESPExtractFirmware(const std::string& Report) {
  if (!IsVersionId(Report)) return false;
  std::string text = Report.substr(2);
  DropTrailingControls(text);
  text = Trim(text);
  ResetVersionFields();
  if (text.empty()) {
    LogError(LogId, FName + ".ESPExtractFirmware: empty VersionString");
    return false;
  }
  FVersionString = text;
  Log(LogId, FName + ".ESPExtractFirmware: VersionString=" + text);
  TStringList fields;
  SplitString(text, " / ", fields);
  if (fields.empty()) return false;

  FHardFeatureString = fields[0];
  Log(LogId, FName + ".ESPExtractFirmware device hardfeature string=" + FHardFeatureString);
  // The feature bits come from what the device has already reported; the text in the first field
  // is not decoded.
  FFeature = FDevice->FReported.HardFeature;
  if (fields.size() < 2) return false;

  const std::string& ident = fields[1];
  const size_t blank = ident.find(' ');
  // "0012ABCD 7" splits at the first blank into serial number 0x0012ABCD and user id 7. Without a
  // blank the whole field is the serial number and the user id is logged as invalid.
  const std::string serial_text = Trim(ident.substr(0, blank));
  int32_t serial = 0;
  if (!serial_text.empty() && ToHex32(serial_text, serial)) {
    FSerialNumber = serial;
    Log(LogId, FName + ".ESPExtractFirmware SerialNumber=" + IntToHexDigits(serial, 8));
  } else {
    LogError(LogId, FName + ".ESPExtractFirmware invalid SerialNumber=" + serial_text);
  }
  const std::string user_text = blank == std::string::npos ? "" : TrimLeft(ident.substr(blank + 1));
  int32_t user = 0;
  // A user id is one byte; a larger number is no user id.
  if (ToDecimal(user_text, user) && user >= 0 && user <= 255) {
    FUserID = static_cast<uint8_t>(user);
    Log(LogId, FName + ".ESPExtractFirmware UserID=" + user_text);
  } else {
    LogError(LogId, FName + ".ESPExtractFirmware invalid UserID=" + user_text);
  }
  if (fields.size() < 3) return false;

  bool result = false;
  const std::string& fw = fields[2];
  if (fw.compare(0, 4, "FW: ") != 0) {
    LogError(LogId, FName + ".ESPExtractFirmware invalid FW=" + fw);
  } else {
    Log(LogId, FName + ".ESPExtractFirmware FW-String=" + fw);
    FFwString = fw.substr(4);
    // "FW: X-1.23 May" runs as follows: the text up to the first dash is dropped, major 1 makes
    // FVersion 100, minor 23 makes it 123, and "May" remains as the date. Minor 5 would give 105.
    std::string rest = FFwString;
    const size_t dash = rest.find('-');
    if (dash != std::string::npos) rest.erase(0, dash + 1);
    const size_t point = rest.find('.');
    const std::string major_text = rest.substr(0, point);
    FVersionNumberText = major_text + ".";
    int32_t major = 0;
    const bool major_ok = ToVersionPart(major_text, major);
    if (major_ok) {
      FMajor = major;
      FVersion = FMajor * 100;
      Log(LogId, FName + ".ESPExtractFirmware: major=" + major_text);
      // Without a point nothing is left for the minor part, which then fails as an empty text.
      rest.erase(0, point == std::string::npos ? rest.size() : point + 1);
    } else {
      LogError(LogId, FName + ".ESPExtractFirmware: invalid major=" + major_text);
    }
    const std::string minor_text = LeadingDigits(rest);
    FVersionNumberText += minor_text;
    int32_t minor = 0;
    if (ToVersionPart(minor_text, minor)) {
      FMinor = minor;
      Log(LogId, FName + ".ESPExtractFirmware: minor=" + minor_text);
      // Skips the digits and one separator. The min is needed when the text ends with the minor
      // number, since substr throws for a start beyond the end.
      rest = Trim(rest.substr(std::min(rest.size(), minor_text.size() + 1)));
      // Without a major number there is no version to give.
      if (major_ok) {
        FVersion += FMinor;
        result = true;
      }
    } else {
      LogError(LogId, FName + ".ESPExtractFirmware: invalid minor=" + minor_text);
    }
    FDate = rest;
    Log(LogId, FName + ".ESPExtractFirmware: date=" + FDate);
  }

  if (fields.size() > 3) {
    const std::string& hw = fields[3];
    if (hw.compare(0, 3, "HW:") == 0) {
      FFPGAVersion = Trim(hw.substr(3));
      Log(LogId, FName + ".ESPExtractFirmware: FPGA=" + FFPGAVersion);
    } else {
      LogError(LogId, FName + ".ESPExtractFirmware invalid HW=" + hw);
    }
  }
  if (fields.size() > 4) {
    const std::string& ip = fields[4];
    int32_t value = 0;
    // The size test guarantees ToHex32 a non-empty text.
    if (ip.compare(0, 4, "IP: ") == 0 && ip.size() > 4 && ToHex32(ip.substr(4), value)) {
      const auto v = static_cast<uint32_t>(value);
      // The lowest byte is printed first: 0D0C0B0A starts with 10 and ends with 13. The unsigned
      // copy keeps the last shift free of sign bits.
      FIP = std::to_string(v & 0xFF) + "." + std::to_string(v >> 8 & 0xFF) + "." +
            std::to_string(v >> 16 & 0xFF) + "." + std::to_string(v >> 24);
      Log(LogId, FName + ".ESPExtractFirmware: IP=" + FIP);
    } else {
      LogError(LogId, FName + ".ESPExtractFirmware invalid IP=" + ip);
      FIP.clear();
    }
  }

  if (result) {
    // 255 is the reset value, so a device that sends 255 is treated like one without a user id.
    if (FUserID != 255) FDevice->SetCFUserID(FUserID);
    FDevice->SetESPFirmwareVersion(FMajor, FMinor);
    FDevice->SetFirmwareVersionNumber(FVersion);
    Log(LogId, FName + ".ESPExtractFirmware -> FlagVersion=" +
                   std::to_string(static_cast<int>(FDevice->FReported.FlagVersion)));
    // FVersion is major * 100 + minor, so this holds from 1.11 on.
    FVRXMeasIntervalEnd = FVersion > 110;
    if (FVRXMeasIntervalEnd) Log(LogId, FName + ".ESPExtractFirmware -> FVRXMeasIntervalEnd");
    if (!FFPGAVersion.empty()) FDevice->SetFFPGAVersion(FFPGAVersion);
    if (FHardFeatureString == "HRB3") FDevice->SetIsHRB();
    if (FSerialNumber != -1) PublishSerialAndIP(".ESPExtractFirmware");
  }
  return result;
}

// Writes the parsed fields back as one text for the caller of ESPGetReport. It relies on a
// preceding successful ESPExtractFirmware; a user id that could not be read appears as 255. The HW
// part is written even when empty, the IP part only when an address was read.
std::string TQZ_ReportDevice::ESPVersionText() const {
  std::string s = "VERSION " + FHardFeatureString + " / # " + IntToHexDigits(FSerialNumber, 8) +
                  " User " + std::to_string(FUserID) + " / " + FFwString + " /" +
                  " HW: " + FFPGAVersion;
  if (!FIP.empty()) s += " /" + std::string(" IP: ") + FIP;
  return s;
}
