/*
 * Builds the texts of the device lists and reads them back, keeps the address lists free of
 * repeats, and turns a USB enumeration into what is listed, logged or reported. LanEntries,
 * LanSelection and ParseLanEntry share the same prefixes, so an entry made by the first is found
 * by the second and split by the third. The functions hold no state: results depend on the
 * arguments alone, and lists are changed in place only where they are passed for that.
 */
#include "device_lists.h"

#include <algorithm>

TStringList LanEntries(const TStringList& Hosts, const TStringList& IPs) {
  TStringList entries{kLanNewEntry};
  for (const std::string& h : Hosts) entries.push_back(kHostEntryPrefix + h);
  for (const std::string& ip : IPs) entries.push_back(kIPEntryPrefix + ip);
  return entries;
}

int IndexOf(const TStringList& List, const std::string& Item) {
  const auto it = std::find(List.begin(), List.end(), Item);
  return it == List.end() ? -1 : int(it - List.begin());
}

// The address is tried before the host name, so when both are listed the "IP: " entry is selected.
// The result is an index into Entries, where "new" takes 0 and the first host 1.
int LanSelection(const TStringList& Entries, const std::string& Host, const std::string& IP) {
  // An empty value never names an entry ("IP: " alone is no address).
  const int by_ip = IP.empty() ? -1 : IndexOf(Entries, kIPEntryPrefix + IP);
  if (by_ip >= 0) return by_ip;
  return Host.empty() ? -1 : IndexOf(Entries, kHostEntryPrefix + Host);
}

TLanEntry ParseLanEntry(const std::string& Text) {
  // rfind with position 0 can match only at the start, so a prefix further inside the text does
  // not count.
  const auto starts = [&Text](const std::string& prefix) { return Text.rfind(prefix, 0) == 0; };
  if (Text == kLanNewEntry) return {le_New, ""};
  if (starts(kHostEntryPrefix)) return {le_Host, Text.substr(std::string(kHostEntryPrefix).size())};
  if (starts(kIPEntryPrefix)) return {le_IP, Text.substr(std::string(kIPEntryPrefix).size())};
  return {};
}

// Takes out the first match only; a list that already holds the address twice keeps the second
// one.
bool RemoveAddress(TStringList& List, const std::string& Address) {
  const int i = IndexOf(List, Address);
  if (i < 0) return false;
  List.erase(List.begin() + i);
  return true;
}

// Address must not refer to an element of List, because the erase shifts the elements before the
// insert reads it.
void PutAddressFirst(TStringList& List, const std::string& Address) {
  RemoveAddress(List, Address);
  List.insert(List.begin(), Address);
}

bool AppendUnique(TStringList& List, const std::string& Item) {
  if (IndexOf(List, Item) >= 0) return false;
  List.push_back(Item);
  return true;
}

// Without an address there is nothing to connect to, so the device held is kept whatever its name.
// A device held under its address counts as new once Host is set, since the name is then compared
// with Host.
bool NeedNewLanDevice(bool DeviceHeld, const std::string& DeviceName, const std::string& Host,
                      const std::string& IP) {
  if (IP.empty()) return false;
  if (!DeviceHeld) return true;
  return DeviceName != (Host.empty() ? IP : Host);
}

// FoundLog and Report exclude each other: one valid device among three gives only the "found" log,
// while the two bad ones stay in Invalid for the caller. Listed holds indexes into Devices, so it
// is valid only for that same vector.
TUsbListing PlanUsbListing(const std::vector<TUsbCandidate>& Devices) {
  TUsbListing plan;
  for (size_t i = 0; i < Devices.size(); ++i) {
    if (Devices[i].HasSerialNumber) {
      plan.Listed.push_back(int(i));
    } else {
      plan.Invalid.push_back("USB state of Q+Z Device " + Devices[i].DisplayName + " is invalid.");
    }
  }
  if (plan.Listed.size() == 1) {
    plan.FoundLog = "VRX2 USB device found";
  } else if (!plan.Listed.empty()) {
    plan.FoundLog = std::to_string(plan.Listed.size()) + " VRX2 USB devices found";
  } else if (!plan.Invalid.empty()) {
    for (const std::string& line : plan.Invalid) plan.Report += line + "\r\n";
    plan.Report += plan.Invalid.size() < 2 ? "Please re-power Q+Z Device and click Refresh button"
                                           : "Please re-power Q+Z Devices and click Refresh button";
    plan.ReportIsError = true;
  } else {
    plan.Report = "no VRX2 USB devices found";
  }
  return plan;
}

// The cast keeps the bit pattern, so a negative serial such as -1 reads FFFFFFFF.
std::string SerialNumberText(int32_t Serial) {
  return UIntToHexDigits(uint32_t(Serial), 8);
}

std::string JoinFirmwareText(const std::vector<std::string>& FwStrings) {
  std::string text;
  for (const std::string& s : FwStrings) {
    // Skipping empty strings avoids stray separators: "A", "", "B" becomes "A - B".
    if (s.empty()) continue;
    if (!text.empty()) text += " - ";
    text += s;
  }
  return DashIfEmpty(text);
}
