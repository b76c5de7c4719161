// The device lists' rules as tables: LAN entries and their selection, entry
// parsing, the "device held stands for the choice" rule and the USB listing.
#include "device_lists.h"

#include <gtest/gtest.h>

namespace {

// Hosts come before addresses after the fixed "new" entry, so with two hosts the addresses start
// at index 3. A selection prefers the address and falls back to the host; -1 means that neither is
// listed. With no devices at all, "new" is still offered.
TEST(DeviceLists, LanEntriesInOrderAndTheAddressEntryWins) {
  const TStringList entries = LanEntries({"vrx-a", "vrx-b"}, {"127.0.0.180", "127.0.0.181"});
  EXPECT_EQ(entries, (TStringList{"new", "Host: vrx-a", "Host: vrx-b", "IP: 127.0.0.180",
                                  "IP: 127.0.0.181"}));
  struct Row {
    std::string host, ip;
    int selected;
  };
  const Row rows[] = {
      {"vrx-b", "127.0.0.181", 4},  // both listed: the address entry
      {"vrx-b", "", 2},
      {"vrx-b", "127.0.0.99", 2},  // address not listed: the host entry
      {"", "127.0.0.180", 3},
      {"other", "127.0.0.99", -1},
      {"", "", -1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(LanSelection(entries, r.host, r.ip), r.selected) << r.host << " " << r.ip;
  }
  EXPECT_EQ(LanEntries({}, {}), TStringList{"new"});
}

// Prefixes are matched exactly, including case, so "New" and "host: vrx-a" are no entries. A bare
// "Host: " keeps its kind with an empty value, which callers must be ready for.
TEST(DeviceLists, EntryTextsReadAsTheirKind) {
  struct Row {
    std::string text;
    TLanEntryKind kind;
    std::string value;
  };
  const Row rows[] = {
      {"new", le_New, ""},
      {"Host: vrx-a", le_Host, "vrx-a"},
      {"IP: 127.0.0.180", le_IP, "127.0.0.180"},
      {"Host: ", le_Host, ""},
      {"", le_None, ""},
      {"New", le_None, ""},
      {"host: vrx-a", le_None, ""},
  };
  for (const Row& r : rows) {
    const TLanEntry e = ParseLanEntry(r.text);
    EXPECT_EQ(e.Kind, r.kind) << r.text;
    EXPECT_EQ(e.Value, r.value) << r.text;
  }
}

TEST(DeviceLists, NewLanDeviceOnlyWhenTheHeldOneStandsForSomethingElse) {
  struct Row {
    bool held;
    std::string name, host, ip;
    bool make;
  };
  const Row rows[] = {
      {false, "", "", "127.0.0.180", true},
      {false, "", "vrx-a", "", false},  // host without an address: nothing to reach
      {true, "127.0.0.180", "", "127.0.0.180", false},
      {true, "127.0.0.180", "", "127.0.0.181", true},
      {true, "vrx-a", "vrx-a", "127.0.0.180", false},
      {true, "127.0.0.180", "vrx-a", "127.0.0.180", true},  // chosen by host now
      {true, "vrx-a", "", "127.0.0.180", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(NeedNewLanDevice(r.held, r.name, r.host, r.ip), r.make)
        << r.held << " " << r.name << " " << r.host << " " << r.ip;
  }
}

TEST(DeviceLists, AddressListEdits) {
  TStringList list{"a", "b", "c"};
  // An address already in the list is moved, not doubled; an unknown one is inserted in front.
  PutAddressFirst(list, "c");
  EXPECT_EQ(list, (TStringList{"c", "a", "b"}));
  PutAddressFirst(list, "d");
  EXPECT_EQ(list, (TStringList{"d", "c", "a", "b"}));
  EXPECT_TRUE(RemoveAddress(list, "a"));
  // The second removal finds nothing and says so by returning false.
  EXPECT_FALSE(RemoveAddress(list, "a"));
  EXPECT_FALSE(AppendUnique(list, "d"));
  EXPECT_TRUE(AppendUnique(list, "e"));
  EXPECT_EQ(list, (TStringList{"d", "c", "b", "e"}));
}

// Listed holds positions in the candidate list, not names: with B invalid between A and C it is 0
// and 2. A report is produced only if no device is usable. An empty bus gives a plain notice,
// while invalid devices give an error with one line each and a closing request in singular or
// plural.
TEST(DeviceLists, UsbListingOutcomes) {
  struct Row {
    std::vector<TUsbCandidate> devices;
    std::vector<int> listed;
    size_t invalid;
    std::string found_log;
    std::string report;
    bool error;
  };
  const Row rows[] = {
      {{}, {}, 0, "", "no VRX2 USB devices found", false},
      {{{"A", true}}, {0}, 0, "VRX2 USB device found", "", false},
      // Invalid devices beside a valid one are only logged.
      {{{"A", true}, {"B", false}, {"C", true}}, {0, 2}, 1, "2 VRX2 USB devices found", "", false},
      {{{"B", false}},
       {},
       1,
       "",
       "USB state of Q+Z Device B is invalid.\r\nPlease re-power Q+Z Device and click Refresh "
       "button",
       true},
      {{{"B", false}, {"C", false}},
       {},
       2,
       "",
       "USB state of Q+Z Device B is invalid.\r\nUSB state of Q+Z Device C is invalid.\r\n"
       "Please re-power Q+Z Devices and click Refresh button",
       true},
  };
  for (const Row& r : rows) {
    const TUsbListing plan = PlanUsbListing(r.devices);
    EXPECT_EQ(plan.Listed, r.listed);
    EXPECT_EQ(plan.Invalid.size(), r.invalid);
    EXPECT_EQ(plan.FoundLog, r.found_log);
    EXPECT_EQ(plan.Report, r.report);
    EXPECT_EQ(plan.ReportIsError, r.error);
  }
}

TEST(DeviceLists, InformationTexts) {
  EXPECT_EQ(SerialNumberText(0x00AB12), "0000AB12");
  // The number is shown as its bit pattern, so a negative value prints eight hex digits without a
  // sign.
  EXPECT_EQ(SerialNumberText(int32_t(0xFEDCBA98)), "FEDCBA98");
  EXPECT_EQ(JoinFirmwareText({}), "-");
  // Empty parts are dropped before joining, so no stray separator appears, and the dash stands in
  // only when no part is left.
  EXPECT_EQ(JoinFirmwareText({"", ""}), "-");
  EXPECT_EQ(JoinFirmwareText({"USB 1.40", ""}), "USB 1.40");
  EXPECT_EQ(JoinFirmwareText({"", "W6 1.41"}), "W6 1.41");
  EXPECT_EQ(JoinFirmwareText({"USB 1.40", "W6 1.41"}), "USB 1.40 - W6 1.41");
  EXPECT_EQ(DashIfEmpty(""), "-");
  EXPECT_EQ(DashIfEmpty("x"), "x");
}

}  // namespace
