// The check for other users through the real transports: the user tables of
// both processors, their decoding (the program's own entries included), the
// question, and the faults.
#include <gtest/gtest.h>

#include <functional>

#include "device_read_fixture.h"

using namespace qz_test;

namespace {

using P = TSimVrx2Processor;

// One case: the state before the check and what must be seen after it. The rows below are filled
// by position, so a new field needs a value at the same place in each of them.
struct UsersRow {
  const char* name;
  bool usb;     // the USB processor is selected (else the LAN processor)
  int minor;    // the selected processor's firmware 1.<minor>
  // With -1 the test leaves the other processor's version as the fresh bench has it; any other
  // value sets both Major and Minor.
  int partner;  // the other processor's version as last read: 1.<partner>, -1 unknown
  // Runs just before the check. The string is the program's own address in the LAN rows and empty
  // in the USB rows.
  std::function<void(TDeviceBench&, const std::string& me)> tables;
  bool answer;  // to the question
  TUp_Result result;
  // The program's own entry is not counted. 0 means that the table was read and held nobody else,
  // which is not the same as -1.
  int users;                       // UserCount (-1: not read)
  int partner_users;               // PartnerUserCount (-1: not read)
  std::vector<std::string> notes;  // kind 0
  const char* error;               // kind 3, empty: none
  bool asked;
};

// The rows fix the version limits: on LAN, 1.0 is refused, 1.14 reads its own table and 1.25 the
// partner's as well; on USB, 1.24 reads nothing and 1.25 only the partner's table, unless the
// partner is known to be older, as with 1.20.
const UsersRow kRows[] = {
    {"OwnTableWithTheProgramAndAUsbClient",
     false,
     14,
     -1,
     [](TDeviceBench& b, const std::string& me) {
       // Two of the four entries are taken, but one is the program, so the count is 1. That is
       // enough for the question, and the answer no gives up_TooManyUser.
       b.lan_->SetUsers({P::UsbUser(), P::FreeUser(), P::NetUser(me), P::FreeUser()});
     },
     false,
     up_TooManyUser,
     1,
     -1,
     {"Connected users:   1: usb  2: ---  3: 127.0.0.1 (me)  4: ---"},
     "",
     true},
    {"TheUserGoesOn",
     false,
     14,
     -1,
     [](TDeviceBench& b, const std::string&) {
       b.lan_->SetUsers({P::CanUser(), P::SerialUser(), P::FreeUser(), P::FreeUser()});
     },
     true,
     up_NoError,
     2,
     -1,
     {"Connected users:   1: can  2: serial  3: ---  4: ---"},
     "",
     true},
    // Only the exact address is the program: 27.0.0.1 and 7.0.0.1 are parts
    // of the text of its server address 127.0.0.1:<port>, not the program.
    {"OnlyTheExactAddressIsTheProgram",
     false,
     14,
     -1,
     [](TDeviceBench& b, const std::string& me) {
       // The last entry is the reverse case: it begins with the program's address and is still
       // another user, so three of the four count.
       b.lan_->SetUsers({P::NetUser(me), P::NetUser("27.0.0.1"), P::NetUser("7.0.0.1"),
                         P::NetUser("127.0.0.12")});
     },
     true,
     up_NoError,
     3,
     -1,
     {"Connected users:   1: 127.0.0.1 (me)  2: 27.0.0.1  3: 7.0.0.1  4: 127.0.0.12"},
     "",
     true},
    {"AllFreeWithTheUnknownPartner",
     false,
     25,
     -1,
     [](TDeviceBench& b, const std::string&) {
       // The two literals join to one string of date and version; the end of the test expects it
       // to be split again into "24031901" and "1.25".
       b.lan_->SetPartnerInfo(
           "24031901"
           "1.25");
     },
     true,
     up_NoError,
     0,
     0,
     {},
     "",
     false},
    {"UnknownPartnerUnreadable",
     false,
     25,
     -1,
     [](TDeviceBench& b, const std::string&) {
       // The same fault as in KnownPartnerUnreadable, but with no partner version known it is
       // passed over without an error, and the partner count stays -1.
       b.lan_->SetNoAnswer({'\x85', 'H'});
     },
     true,
     up_NoError,
     0,
     -1,
     {},
     "",
     false},
    {"UnknownPartnerWithOtherUsersRefused",
     false,
     25,
     -1,
     [](TDeviceBench& b, const std::string&) {
       b.usb_->SetUsers({P::FreeUser(), P::FreeUser(), P::FreeUser(), P::CanUser()});
     },
     false,
     up_TooManyUser,
     0,
     1,
     {"Connected partner users:   1: ---  2: ---  3: ---  4: can"},
     "",
     true},
    {"KnownPartnerUnreadable",
     false,
     25,
     25,
     [](TDeviceBench& b, const std::string&) {
       // The partner is known as 1.25 here, so its silence is an error. The own count of 0 stays,
       // because that table was already read.
       b.lan_->SetNoAnswer({'\x85', 'H'});
     },
     true,
     up_ReadError,
     0,
     -1,
     {},
     "Error reading connected user: Read error, requested=32, received=0",
     false},
    {"ShortOwnTable",
     false,
     14,
     -1,
     [](TDeviceBench& b, const std::string&) {
       // One byte short of the 16 requested fails the whole read: the count stays -1.
       b.lan_->SetShortAnswer({'\x85', 'B'}, 15);
     },
     true,
     up_ReadError,
     -1,
     -1,
     {},
     "Error reading connected user: Read error, requested=16, received=15",
     false},
    {"FirmwareWithoutTables",
     false,
     0,
     -1,
     [](TDeviceBench&, const std::string&) {},
     true,
     up_NetworkNotSupported,
     -1,
     -1,
     {},
     "",
     false},
    {"UsbBefore125ReadsNothing",
     true,
     24,
     -1,
     [](TDeviceBench& b, const std::string&) { b.lan_->SetUsers({P::CanUser()}); },
     true,
     up_NoError,
     -1,
     -1,
     {},
     "",
     false},
    {"Usb125WithAnOlderLanPartnerReadsNothing",
     true,
     25,
     20,
     [](TDeviceBench& b, const std::string&) { b.lan_->SetUsers({P::CanUser()}); },
     true,
     up_NoError,
     -1,
     -1,
     {},
     "",
     false},
    {"Usb125ReadsThePartnerTable",
     true,
     25,
     -1,
     [](TDeviceBench& b, const std::string&) {
       b.lan_->SetUsers({P::UsbUser(), P::NetUser("10.0.0.1"), P::FreeUser(), P::FreeUser()});
     },
     true,
     up_NoError,
     -1,
     1,
     {"Connected partner users:   1: usb (me)  2: 10.0.0.1  3: ---  4: ---"},
     "",
     true},
};

#if QZ_DEVICE_READ_USB
#define TABLES_TEST TheTablesThroughUsb
#else
#define TABLES_TEST TheTablesThroughLan
#endif
TEST(ConnectedUsersTest, TABLES_TEST) {
  TUploaderTestLog log;
  for (const UsersRow& row : kRows) {
    // Rows for the other transport are skipped without a message, so a new row runs in only one of
    // the two builds.
    if (row.usb != kThroughUsb) continue;
    SCOPED_TRACE(row.name);
    TDeviceBench b(log.Id());
    b.Partners();
    const TUp_ProcessorType upp = row.usb ? upp_USB : upp_LAN;
    const TUp_ProcessorType other = row.usb ? upp_LAN : upp_USB;
    (row.usb ? b.usb_ : b.lan_)->SetFirmware(1, row.minor);
    if (row.usb)
      b.SelectUsb();
    else
      b.SelectLan(4);
    // The window read the device before.
    b.OpenAndReadVersion(upp);
    // The check therefore starts with a closed device and has to open it itself.
    b.up_.CloseDevice(upp, false);
    if (row.partner >= 0) {
      b.up_.DeviceInfo(other).Version.Major = 1;
      b.up_.DeviceInfo(other).Version.Minor = row.partner;
    }
    std::string me;
    if (!row.usb) {
      const std::string server = b.up_.NetDevice()->GetServerAddress();
      me = server.substr(0, server.find(':'));
      // The expected notes contain this address literally. A failure here ends the whole test, not
      // just this row.
      ASSERT_EQ(me, "127.0.0.1");
    }
    // Set only after the open and the version read, so that the row's faults meet the check alone.
    row.tables(b, me);
    b.window_.SetDefaultAnswer(row.answer);

    EXPECT_EQ(b.up_.CheckConnectedUser(), row.result);

    std::vector<std::string> notes, errors;
    // The messages of the opening are in this list too, so it must not have left an info or error
    // message either.
    for (const auto& m : b.window_.Messages()) {
      if (m.Kind == mk_Info) notes.push_back(m.Text);
      if (m.Kind == mk_Error) errors.push_back(m.Text);
    }
    EXPECT_EQ(notes, row.notes);
    EXPECT_EQ(errors, std::string(row.error).empty() ? std::vector<std::string>{}
                                                     : std::vector<std::string>{row.error});
    const auto questions = b.window_.Questions();
    EXPECT_EQ(questions.size(), row.asked ? 1u : 0u);
    if (!questions.empty()) {
      // rfind with position 0 tries only the start of the text, so a result of 0 means that the
      // text begins with this line.
      EXPECT_EQ(questions[0].Text.rfind("Other users connected: \r\n", 0), 0u);
      EXPECT_NE(questions[0].Text.find("\r\n          1:  "), std::string::npos);
      EXPECT_TRUE(questions[0].Text.ends_with("\r\nDo you want to continue?"));
    }
    const TUp_DeviceInfo& info = b.up_.DeviceInfo(upp);
    EXPECT_EQ(info.UserCount, row.users);
    EXPECT_EQ(info.PartnerUserCount, row.partner_users);
    if (std::string(row.name) == "AllFreeWithTheUnknownPartner") {
      EXPECT_EQ(info.PartnerDateString, "24031901");
      EXPECT_EQ(info.PartnerVersionString, "1.25");
    }
    // Nothing stays connected behind the check.
    EXPECT_FALSE(b.up_.GetDevice(upp)->IsConnected());
  }
}

#if !QZ_DEVICE_READ_USB
// Nothing is selected on the fresh bench: the check returns its result without showing the user a
// message.
TEST(ConnectedUsersTest, NoDeviceSelected) {
  TUploaderTestLog log;
  TDeviceBench b(log.Id());
  EXPECT_EQ(b.up_.CheckConnectedUser(), up_DeviceMissing);
  EXPECT_TRUE(b.window_.Messages().empty());
}
#endif

}  // namespace
