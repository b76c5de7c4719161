/*
 * Checks device records that derive their MAC text from peer type, serial number and firmware
 * versions, and a list that owns such records by serial number. The setters keep the text in step,
 * so the tests set values and then read MAC. The list takes over a record only when its serial is
 * new, and it hands out pointers or copies. Threads that change a listed record hold the list's
 * lock while they do so.
 */
#include "device_info.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "maker_ids.h"

namespace {

const std::string kMaker(kMakerMacPrefix);
// The form for an ESP device whose firmware does not select the maker's prefix: the device part
// stays unknown.
const std::string kEspFallback = std::string(kEspVendorMacPrefix) + ":xx:xx:xx";

TEST(MakerIdsTest, PrefixesKeepTheirForms) {
  // Four bytes and one digit of the fifth; the serial suffix "D:DD" completes
  // a 17-character MAC address.
  EXPECT_EQ(kMakerMacPrefix.size(), 13u);
  EXPECT_TRUE(std::regex_match(kMaker, std::regex("([0-9A-F]{2}:){4}[0-9A-F]")));
  EXPECT_TRUE(std::regex_match(kMaker + "7:F7", std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}")));
  EXPECT_EQ(kEspVendorMacPrefix.size(), 8u);
  EXPECT_TRUE(std::regex_match(std::string(kEspVendorMacPrefix),
                               std::regex("[0-9A-F]{2}:[0-9A-F]{2}:[0-9A-F]{2}")));
}

TEST(DeviceInfoTest, NewRecordDefaults) {
  TQZ_DeviceInfo info;
  EXPECT_EQ(info.MAC, "xx:xx:xx:xx:xx:xx");
  EXPECT_EQ(info.SerialNumber, -1);
  EXPECT_EQ(info.PeerType, peerUnknown);
  const std::string text = info.ToString();
  EXPECT_NE(text.find(" StartUTC=NaN"), std::string::npos) << text;
  EXPECT_NE(
      text.find(": User=unknown;unknown;unknown;unknown UserY6=unknown;unknown;unknown;unknown"),
      std::string::npos)
      << text;
  // The unset serial -1 is printed as its 32 bits, FFFFFFFF.
  EXPECT_EQ(text,
            "0: #FFFFFFFF Peer=unknown IsHRB=False: User=unknown;unknown;unknown;unknown "
            "UserY6=unknown;unknown;unknown;unknown FirmwareVersion=0, Y6=0 StartUTC=NaN "
            "HardFeature=00000000 IP= Mask= MAC=xx:xx:xx:xx:xx:xx");
}

TEST(DeviceInfoTest, ColdfireMacFromSerial) {
  TQZ_DeviceInfo info;
  info.SetPeerType(peerColdfire);
  // The prefix is known from the peer type alone; the three digits taken from the serial stay x
  // until one is set.
  EXPECT_EQ(info.MAC, kMaker + "x:xx");
  // The low 12 bits of the serial number are the last 12 bits of the MAC.
  info.SetSerialNumber(0x0004A7F7);
  EXPECT_EQ(info.MAC, kMaker + "7:F7");
  info.SetSerialNumber(0x0004A3F7);
  EXPECT_EQ(info.MAC, kMaker + "3:F7");
  EXPECT_EQ(info.MAC.size(), 17u);
  info.SetSerialNumber(0x00000005);
  // Small serials are padded: 5 gives the digits 005 and so "0:05".
  EXPECT_EQ(info.MAC, kMaker + "0:05");
}

struct EspMacCase {
  int32_t firmware;
  int32_t esp_firmware;
  bool maker_form;
};

TEST(DeviceInfoTest, EspMacDependsOnFirmware) {
  // The maker's form starts at firmware 130. A positive firmware version decides alone, so 129
  // with 200 is refused; the ESP version counts only when the first is zero or negative, as in -5
  // with 200.
  const std::vector<EspMacCase> cases = {
      {129, 0, false}, {130, 0, true},  {0, 131, true},    {0, 129, false},
      {0, 0, false},   {-5, 200, true}, {129, 200, false},
  };
  for (const auto& c : cases) {
    TQZ_DeviceInfo info;
    info.SetPeerType(peerESP);
    info.SetSerialNumber(0x1234);
    info.SetFirmwareVersion(c.firmware);
    info.SetESPFirmwareVersion(c.esp_firmware);
    EXPECT_EQ(info.MAC, c.maker_form ? kMaker + "2:34" : kEspFallback)
        << c.firmware << "/" << c.esp_firmware;
  }
}

TEST(DeviceInfoTest, OtherPeersHaveNoMac) {
  TQZ_DeviceInfo info;
  info.SetSerialNumber(0x1234);
  info.SetPeerType(peerPYR);
  // For this peer the serial number has no influence on the MAC.
  EXPECT_EQ(info.MAC, "xx:xx:xx:xx:xx:xx");
  info.SetIsHRB(true);
  EXPECT_NE(info.ToString().find(" IsHRB=True: "), std::string::npos);
}

std::unique_ptr<TQZ_DeviceInfo> Record(int32_t serial) {
  auto info = std::make_unique<TQZ_DeviceInfo>();
  info->SetSerialNumber(serial);
  return info;
}

TEST(DeviceInfoListTest, AddsByUniqueSerial) {
  TQZ_DeviceInfoList list;
  EXPECT_EQ(list.FindBySerial(5), nullptr);

  auto first = Record(5);
  TQZ_DeviceInfo* first_address = first.get();
  // The pointer is passed by reference and emptied only when the record is added.
  EXPECT_EQ(list.AddInfo(first), 0);
  EXPECT_EQ(first, nullptr);  // the list owns it now
  auto second = Record(9);
  EXPECT_EQ(list.AddInfo(second), 1);

  auto duplicate = Record(5);
  // A duplicate returns the index of the record already held, so the index alone does not tell
  // whether it was added; the caller's pointer does.
  EXPECT_EQ(list.AddInfo(duplicate), 0);
  ASSERT_NE(duplicate, nullptr);  // not added: still the caller's
  EXPECT_EQ(list.Count(), 2);

  auto unknown = std::make_unique<TQZ_DeviceInfo>();
  // Without a serial number there is no key, so the record is refused with -1 and stays with the
  // caller.
  EXPECT_EQ(list.AddInfo(unknown), -1);
  ASSERT_NE(unknown, nullptr);
  std::unique_ptr<TQZ_DeviceInfo> none;
  EXPECT_EQ(list.AddInfo(none), -1);

  TQZ_DeviceInfo* found = list.FindBySerial(5);
  EXPECT_EQ(found, first_address);
  EXPECT_EQ(found->Index, 0);
  EXPECT_EQ(list.FindBySerial(9)->Index, 1);
  EXPECT_EQ(list.FindBySerial(-1), nullptr);
}

TEST(DeviceInfoListTest, RecordsKeepTheirAddressesAsTheListGrows) {
  TQZ_DeviceInfoList list;
  std::vector<TQZ_DeviceInfo*> addresses;
  for (int serial = 0; serial < 2000; ++serial) {
    // The address is noted before AddInfo empties the pointer. Records may not move when the list
    // grows, because callers keep such pointers.
    auto info = Record(serial);
    addresses.push_back(info.get());
    ASSERT_EQ(list.AddInfo(info), serial);
  }
  for (int serial = 0; serial < 2000; serial += 97) {
    EXPECT_EQ(list.FindBySerial(serial), addresses[serial]);
  }
}

TEST(DeviceInfoListTest, DeviceThreadsAndReaderShareTheList) {
  TQZ_DeviceInfoList list;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&list, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread 1 starts at 1000 % 150 = 100. With 200 steps each thread passes through all 150
        // serials, which gives the final count.
        const int32_t serial = (t * 1000 + i) % 150;  // threads meet on the same serials
        auto info = Record(serial);
        list.AddInfo(info);
        // Held from the search until both setters are done, so a copy made by the reader cannot
        // fall between them. FindBySerial is called with the lock already held.
        auto lock = list.Lock();
        if (TQZ_DeviceInfo* record = list.FindBySerial(serial)) {
          record->SetPeerType(peerColdfire);
          record->SetFirmwareVersion(i);
        }
      }
    });
  }
  std::thread reader([&list] {
    for (int i = 0; i < 500; ++i) {
      TQZ_DeviceInfo copy;
      // Works on a copy, so the checks need no lock. Once the peer type is peerColdfire, the MAC
      // in the same copy must already have the maker's prefix.
      if (list.CopyBySerial(i % 150, copy) && copy.PeerType == peerColdfire) {
        EXPECT_EQ(copy.MAC.substr(0, 13), kMaker);
      }
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(list.Count(), 150);
}

}  // namespace
