// The udev rule shipped in packaging/ against the id pairs that the USB
// enumerations look for: a pair the rule misses is a device its user cannot
// open, a pair the program never opens is access given for nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "usb_enum.h"

namespace {

using TIds = std::set<std::pair<uint16_t, uint16_t>>;

// The pairs of the rule's lines that give the seat's user access to a USB
// device node; every other rule line is a fault.
TIds RulePairs(const std::string& path, std::vector<std::string>& faults) {
  static const std::regex line_form(
      R"re(SUBSYSTEM=="usb", ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess")re");
  std::ifstream in(path);
  EXPECT_TRUE(in.is_open()) << path;
  TIds ids;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    if (!std::regex_match(line, m, line_form)) {
      faults.push_back(line);
      continue;
    }
    ids.insert({static_cast<uint16_t>(std::stoul(m[1], nullptr, 16)),
                static_cast<uint16_t>(std::stoul(m[2], nullptr, 16))});
  }
  return ids;
}

TEST(UdevRule, NamesEveryIdPairTheProgramOpensAndNoOther) {
  TIds opened;
  for (const TUsbIdPair& p : QZ_EnumeratedUsbIdPairs()) opened.insert({p.VID, p.PID});
  // The CDC, ESP and HID enumerations together: six pairs.
  EXPECT_EQ(opened.size(), 6u);
  std::vector<std::string> faults;
  EXPECT_EQ(RulePairs(QZ_UDEV_RULE_FILE, faults), opened);
  EXPECT_TRUE(faults.empty()) << faults.front();
}

}  // namespace
