// The main window's two device lists as plain rules: the entries of the LAN
// list and how a chosen entry reads, whether the LAN device held already
// stands for the choice, the outcome of a USB listing, and the texts of the
// device information labels. The window fills, asks and shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helpers.h"
#include "uploader_records.h"

constexpr const char* kLanNewEntry = "new";
constexpr const char* kHostEntryPrefix = "Host: ";
constexpr const char* kIPEntryPrefix = "IP: ";

// "new", then one "Host: " entry per host, then one "IP: " entry per address.
TStringList LanEntries(const TStringList& Hosts, const TStringList& IPs);
// The entry to select: "IP: " + IP when listed, else "Host: " + Host when
// listed, else -1.
int LanSelection(const TStringList& Entries, const std::string& Host, const std::string& IP);

enum TLanEntryKind : uint8_t { le_None = 0, le_New, le_Host, le_IP };
struct TLanEntry {
  TLanEntryKind Kind = le_None;
  std::string Value;  // the host name or the address
};
TLanEntry ParseLanEntry(const std::string& Text);

// Address moves to the front of List (removed where it was).
void PutAddressFirst(TStringList& List, const std::string& Address);
// Removes Address from List; false when it was not there.
bool RemoveAddress(TStringList& List, const std::string& Address);
// Appends Item unless listed; true when appended.
bool AppendUnique(TStringList& List, const std::string& Item);
int IndexOf(const TStringList& List, const std::string& Item);

// Whether a new LAN device is to be made for the choice: an address is
// known and the device held (DeviceName, empty when none is held) does not
// already stand for it: by host name when Host is set, else by address.
bool NeedNewLanDevice(bool DeviceHeld, const std::string& DeviceName, const std::string& Host,
                      const std::string& IP);

// One enumerated USB device as the listing sees it.
struct TUsbCandidate {
  std::string DisplayName;
  bool HasSerialNumber = false;
};

// What a USB listing shows and logs.
struct TUsbListing {
  std::vector<int> Listed;           // indexes of the devices listed, in order
  std::vector<std::string> Invalid;  // one error line per device left out
  std::string FoundLog;              // the log line when at least one is listed
  std::string Report;                // nothing listed: the text to show or log
  bool ReportIsError = false;        // Report: kind 3 (else the kind-6 hint)
};
TUsbListing PlanUsbListing(const std::vector<TUsbCandidate>& Devices);

// The serial number as 8 upper-case hexadecimal digits.
std::string SerialNumberText(int32_t Serial);
// The common firmware label: the firmware strings of the processors read, in
// order (USB, then LAN), joined by " - "; "-" when none is known.
std::string JoinFirmwareText(const std::vector<std::string>& FwStrings);
// An empty name or address is shown as "-".
inline std::string DashIfEmpty(const std::string& Text) {
  return Text.empty() ? "-" : Text;
}
