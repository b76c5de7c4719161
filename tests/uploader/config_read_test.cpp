// Reading a device's configuration through the real transports: which items
// each firmware is asked for and how, what lands in the record, the partner's
// configuration through the other processor, a changed configuration written
// and read back, and every fault with its result and message.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "device_read_fixture.h"
#include "helpers.h"

using namespace qz_test;

namespace {

constexpr uint32_t kPassword = 0x5EC12E7A;

// The password in the clear, as a log line would show it: its 8 hex digits,
// or its bytes on the wire (least significant first).
bool ShowsSecret(const std::string& log, uint32_t secret) {
  return log.find(IntToHexDigits(static_cast<int32_t>(secret), 8)) != std::string::npos ||
         log.find(IntToHexDigits(static_cast<int32_t>(SwapDWord(secret)), 8)) != std::string::npos;
}

class ConfigReadTest : public ::testing::Test {
 protected:
  using B = TDeviceBench;
  // A full table: integers 0-15 and both strings.
  static void Fill(TSimVrx2Processor& p, uint32_t base) {
    p.SetInteger(0, base);
    p.SetInteger(1, kPassword);
    p.SetInteger(2, 0x0302010A);  // 10.1.2.3
    p.SetInteger(3, 0x00FFFFFF);  // 255.255.255.0
    p.SetInteger(4, 0xFFFFFFFF);  // no gateway
    p.SetInteger(5, 0x01020061);
    for (uint8_t n = 6; n < 16; ++n) p.SetInteger(n, base + n);
    p.SetString(0, "abc");
    p.SetStringBytes(1, std::string("r\0s", 3));
  }
  // The record a read of that table gives, for the items it asks for.
  static void ExpectRecord(const TQZ_FlashVariables& f, uint32_t base, uint8_t last,
                           bool password) {
    EXPECT_EQ(f.SerialNumber, static_cast<int32_t>(base));
    EXPECT_EQ(f.PasswordAccess, password);
    EXPECT_EQ(f.Password, password ? kPassword : 0xFFFFFFFF);
    EXPECT_EQ(f.IpAddress, "10.1.2.3");
    EXPECT_EQ(f.IpAddressValue, 0x0302010A);
    EXPECT_EQ(f.Subnetmask, "255.255.255.0");
    EXPECT_EQ(f.Gateway, "");  // the value -1 has no text
    EXPECT_EQ(f.GatewayValue, -1);
    EXPECT_EQ(f.HardFeature32, 0x01020061u);
    EXPECT_EQ(f.HardFeature, 0x0061);
    EXPECT_EQ(f.CANTxID, base + 6);
    EXPECT_EQ(f.CANRxID, base + 7);
    EXPECT_EQ(f.Customer, static_cast<int32_t>(base + 8));
    EXPECT_EQ(f.ReservedInt9, static_cast<int32_t>(base + 9));
    EXPECT_EQ(f.PPI, last >= 10 ? static_cast<int32_t>(base + 10) : 0);
    EXPECT_EQ(f.FPGA, last >= 11 ? static_cast<int32_t>(base + 11) : 0);
    EXPECT_EQ(f.i15, last >= 15 ? static_cast<int32_t>(base + 15) : 0);
    EXPECT_EQ(f.NickName, "abc");
    EXPECT_EQ(f.ReservedString1, std::string("r\0s", 3));
  }
  // The integer requests; `twice` is sent again right after itself.
  static std::vector<std::string> IntegerReads(char who, uint8_t last, bool password,
                                               int twice = -1) {
    std::vector<std::string> r;
    for (uint8_t n = 0; n <= last; ++n) {
      if (n != 1 || password) r.push_back(B::Read(who, 'i', n));
      if (n == twice) r.push_back(B::Read(who, 'i', n));
    }
    return r;
  }
  static std::vector<std::string> Reads(char who, uint8_t last, bool password) {
    std::vector<std::string> r = IntegerReads(who, last, password);
    r.push_back(B::Read(who, 's', 0));
    r.push_back(B::Read(who, 's', 1));
    return r;
  }
  static std::vector<std::string> ReadsSince(const TSimVrx2Processor& p, size_t before) {
    const auto all = B::NVSReads(p);
    return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
  }

  TUploaderTestLog log_;
};

#if !QZ_DEVICE_READ_USB
struct FirmwareRow {
  const char* name;
  int major, minor;  // -1: the version is not read
  bool profi;
  uint8_t last;       // last integer item asked for
  int partner_major;  // the USB processor's version, as last read (-1: unknown)
  bool partner_read;
};

const FirmwareRow kFirmwareRows[] = {
    {"Fw108OneAtATime", 1, 8, false, 10, -1, false},
    {"Fw109Batch", 1, 9, false, 9, -1, false},
    {"Fw113Batch", 1, 13, false, 9, -1, false},
    {"Fw114AllItems", 1, 14, false, 15, -1, false},
    {"Fw114ExpertReadsThePassword", 1, 14, true, 15, -1, false},
    {"Fw124NoPartner", 1, 24, false, 15, -1, false},
    {"Fw125PartnerUnknown", 1, 25, false, 15, -1, true},
    {"Fw125PartnerOld", 1, 25, false, 15, 1, false},
    {"VersionNotRead", -1, -1, false, 10, -1, false},
};

TEST_F(ConfigReadTest, LanReadsTheItemsItsFirmwareHas) {
  for (const FirmwareRow& row : kFirmwareRows) {
    SCOPED_TRACE(row.name);
    TDeviceBench b(log_.Id());
    Fill(*b.lan_, 0x100);
    Fill(*b.usb_, 0x200);
    b.Partners();
    if (row.major >= 0) b.lan_->SetFirmware(row.major, row.minor);
    b.up_.SetProfi(row.profi);
    if (row.partner_major >= 0) {
      // The USB processor's version as the window read it earlier (1.20).
      b.up_.DeviceInfo(upp_USB).Version.Major = row.partner_major;
      b.up_.DeviceInfo(upp_USB).Version.Minor = 20;
    }
    b.SelectLan(0);
    if (row.major >= 0) {
      b.OpenAndReadVersion(upp_LAN);
    } else {
      ASSERT_EQ(b.up_.OpenDevice(upp_LAN, false, true), up_NoError);
      b.WaitForHardFeatures();
    }
    int partner_calls = 0;
    b.up_.OnPartner = [&](TQZ_Uploader* sender) {
      EXPECT_EQ(sender, &b.up_);  // read through LAN
      ++partner_calls;
    };
    const size_t before = B::NVSReads(*b.lan_).size();

    EXPECT_EQ(b.up_.GetDeviceFlash(upp_LAN), up_NoError);

    std::vector<std::string> expected = Reads('E', row.last, row.profi);
    if (row.partner_read) {
      const auto partner = Reads('G', 15, row.profi);
      expected.insert(expected.end(), partner.begin(), partner.end());
    }
    EXPECT_EQ(ReadsSince(*b.lan_, before), expected);
    const TQZ_FlashVariables flash = b.up_.GetFlashVariables(upp_LAN);
    EXPECT_TRUE(flash.Valid);
    ExpectRecord(flash, 0x100, row.last, row.profi);
    const TQZ_FlashVariables partner = b.up_.GetPartnerFlashVariables(upp_LAN);
    EXPECT_EQ(partner.Valid, row.partner_read);
    EXPECT_EQ(partner_calls, row.partner_read ? 1 : 0);
    if (row.partner_read) ExpectRecord(partner, 0x200, 15, row.profi);
    EXPECT_EQ(b.up_.GetProgressRow(ProgressRow(upp_LAN, st_ReadConfig)).State, ps_Done);
    EXPECT_FALSE(b.HasKind(mk_Error));
    EXPECT_GT(b.window_.ProcessEventsCount(), 0);  // the window stayed alive
  }
  // The device password never reaches the log in the clear.
  EXPECT_FALSE(ShowsSecret(log_.Text(), kPassword));
}

#endif

}  // namespace

#if QZ_DEVICE_READ_USB
namespace {

struct UsbRow {
  const char* name;
  const char* variant;
  int minor;          // firmware 1.<minor>
  int partner_minor;  // the LAN processor's version as last read (-1: unknown)
  bool hrb;
  bool partner_read;
  uint8_t last;  // last integer item asked for
};

// Firmware before 1.09 answers the hardware-feature read with a plain tools
// string, the open's own read and the configuration read's alike.
const UsbRow kUsbRows[] = {
    {"Usb108OneAtATime", "VRX", 8, -1, false, false, 10},
    {"Usb114", "VRX", 14, -1, false, false, 15},
    {"Usb125PartnerUnknown", "VRX", 25, -1, false, true, 15},
    {"Usb125Partner125", "VRX", 25, 25, false, true, 15},
    {"Usb125Partner124", "VRX", 25, 24, false, false, 15},
    {"Hrb", "HRB3", 25, -1, true, false, 15},
};

TEST_F(ConfigReadTest, UsbReadsThePasswordAndThePartner) {
  for (const UsbRow& row : kUsbRows) {
    SCOPED_TRACE(row.name);
    TDeviceBench b(log_.Id());
    Fill(*b.lan_, 0x100);
    Fill(*b.usb_, 0x200);
    b.Partners();
    auto v = B::Version("Y6", 1, row.minor);
    v.Variant = row.variant;
    b.usb_->SetVersion(v);
    b.usb_->SetToolsHardFeatureAnswer(row.minor < 9);
    b.SelectUsb();
    if (row.partner_minor >= 0) {
      b.up_.DeviceInfo(upp_LAN).Version.Major = 1;
      b.up_.DeviceInfo(upp_LAN).Version.Minor = row.partner_minor;
    }
    b.OpenAndReadVersion(upp_USB);
    int partner_calls = 0;
    b.up_.OnPartner = [&](TQZ_Uploader* sender) {
      EXPECT_EQ(sender, nullptr);  // read through USB
      ++partner_calls;
    };
    const size_t before = B::NVSReads(*b.usb_).size();

    EXPECT_EQ(b.up_.GetDeviceFlash(upp_USB), up_NoError);

    std::vector<std::string> expected;
    if (row.hrb) {
      expected = {B::Read('E', 'i', 0), B::Read('E', 's', 0)};
    } else {
      expected = Reads('E', row.last, true);
      if (row.partner_read) {
        const auto partner = Reads('G', 15, true);
        expected.insert(expected.end(), partner.begin(), partner.end());
      }
    }
    EXPECT_EQ(ReadsSince(*b.usb_, before), expected);
    const TQZ_FlashVariables flash = b.up_.GetFlashVariables(upp_USB);
    EXPECT_TRUE(flash.Valid);
    if (row.hrb) {
      EXPECT_EQ(flash.SerialNumber, 0x200);
      EXPECT_EQ(flash.NickName, "abc");
      EXPECT_FALSE(flash.PasswordAccess);
      EXPECT_EQ(flash.Password, 0xFFFFFFFF);
    } else {
      ExpectRecord(flash, 0x200, row.last, true);
    }
    EXPECT_EQ(b.up_.GetPartnerFlashVariables(upp_USB).Valid, row.partner_read);
    EXPECT_EQ(partner_calls, row.partner_read ? 1 : 0);
    if (row.partner_read) {
      ExpectRecord(b.up_.GetPartnerFlashVariables(upp_USB), 0x100, 15, true);
      // The partner's row is the LAN read row.
      EXPECT_EQ(b.up_.GetProgressRow(ProgressRow(upp_LAN, st_ReadConfig)).State, ps_Done);
    }
    EXPECT_FALSE(b.HasKind(mk_Error));
  }
  EXPECT_FALSE(ShowsSecret(log_.Text(), kPassword));
}

// The device refuses the read's first request (it stalls its transfer): no
// answer can come, so the read fails at once instead of waiting out the
// answer's time.
TEST_F(ConfigReadTest, AUsbRequestTheDeviceRefusedEndsTheReadAtOnce) {
  TDeviceBench b(log_.Id());
  Fill(*b.usb_, 0x200);
  b.SelectUsb();
  b.OpenAndReadVersion(upp_USB);
  b.usb_device_->StallNext(b.usb_device_->BulkOutEndpoint());
  const uint64_t start = GetTicks();
  EXPECT_EQ(b.up_.GetDeviceFlash(upp_USB), up_ReadError);
  EXPECT_LT(GetTicks() - start, TQZ_Uploader::kNvsAnswerTimeoutMs);
  EXPECT_FALSE(b.up_.GetFlashVariables(upp_USB).Valid);
  std::vector<std::string> errors;
  for (const auto& m : b.window_.Messages())
    if (m.Kind == mk_Error) errors.push_back(m.Text);
  EXPECT_EQ(errors, std::vector<std::string>{"Reading configuration failed"});
}

}  // namespace
#endif

namespace {

#if QZ_DEVICE_READ_USB
#define WRITE_TEST AChangedConfigurationIsWrittenThroughUsbAndReadBackEqual
#else
#define WRITE_TEST AChangedConfigurationIsWrittenThroughLanAndReadBackEqual
#endif
TEST_F(ConfigReadTest, WRITE_TEST) {
  {
    const TUp_ProcessorType upp = kThroughUsb ? upp_USB : upp_LAN;
    TDeviceBench b(log_.Id());
    TSimVrx2Processor& p = upp == upp_LAN ? *b.lan_ : *b.usb_;
    Fill(p, 0x300);
    if (upp == upp_LAN)
      b.SelectLan(1);
    else
      b.SelectUsb();
    b.OpenAndReadVersion(upp);
    ASSERT_EQ(b.up_.GetDeviceFlash(upp), up_NoError);

    TQZ_FlashVariables config = b.up_.GetFlashVariables(upp);
    config.NickName = "Lab 7";
    config.IpAddress = "192.168.4.20";
    config.IpAddressValue = 0x1404A8C0;
    config.Password = 0x0BADCAFE;  // written only through USB
    config.PPI = 0x00038010;
    config.i15 = -7;
    config.ReservedString1 = "note";
    config.ChangeMask =
        cm_NickName | cm_IpAddress | cm_Password | cm_PPI | cm_i15 | cm_ReservedString1;
    // The USB thread sends the queued writes with pauses of its own.
    b.clock_.SetScale(1);
    b.up_.SetPassword(LoginTokenFor(kPassword));
    b.up_.PrepareOperation(upp == upp_LAN, "write");
    b.up_.CloseDevice(upp, false);
    // The configuration write opens LAN in tools mode (with the login), USB in normal mode.
    ASSERT_EQ(b.up_.OpenDevice(upp, upp == upp_LAN, true), up_NoError) << b.up_.LastError();
    EXPECT_EQ(b.up_.WriteFlashESP(upp, config), up_NoError);
    b.up_.CloseDevice(upp, false);
    EXPECT_EQ(p.NVSCommands().size(), upp == upp_USB ? 6u : 5u);

    b.OpenAndReadVersion(upp);
    ASSERT_EQ(b.up_.GetDeviceFlash(upp), up_NoError);
    const TQZ_FlashVariables read = b.up_.GetFlashVariables(upp);
    if (upp == upp_LAN) config.Password = 0xFFFFFFFF;  // neither written nor read
    // The device keeps a string as written: with the write's zero bytes.
    config.ReservedString1.resize(40, '\0');
    EXPECT_TRUE(FlashVariablesEqual(read, config));
    EXPECT_EQ(read.IpAddress, "192.168.4.20");
    EXPECT_FALSE(b.HasKind(mk_Error));
  }
  const std::string log = log_.Text();
  for (uint32_t secret : {kPassword, 0x0BADCAFEu}) EXPECT_FALSE(ShowsSecret(log, secret));
}

}  // namespace

namespace {

// A window whose event processing carries the user's Cancel.
class TCancelingWindow : public TScriptedWindow {
 public:
  explicit TCancelingWindow(TQZ_Uploader& up) : up_(up) {}
  void ProcessEvents() override {
    TScriptedWindow::ProcessEvents();
    up_.SetCancelUpdate();
  }

 private:
  TQZ_Uploader& up_;
};

const std::string kE{'\x85', 'E'};
const std::string kG{'\x85', 'G'};

struct FaultRow {
  const char* name;
  int minor;          // firmware 1.<minor> of the processor read
  int partner_minor;  // the other processor's version as last read (-1: unknown)
  // On the processor read; the hardware fault is the LAN stream's silence.
  std::function<void(TDeviceBench&, TSimVrx2Processor&)> fault;
  TUp_Result result;
  const char* message;  // kind 3; empty: none
  bool valid;
  TUp_ProgressState partner_row;  // the other processor's read row
  bool lan_only;
};

const FaultRow kFaultRows[] = {
    {"ShortInteger", 14, -1,
     [](TDeviceBench&, TSimVrx2Processor& p) { p.SetShortAnswer(kE + "i\x03", 3); }, up_ReadError,
     "Reading configuration failed", false, ps_None, false},
    {"NoAnswer", 14, -1,
     [](TDeviceBench&, TSimVrx2Processor& p) { p.SetNoAnswer(kE + "i" + '\0'); }, up_ReadError,
     "Reading configuration failed", false, ps_None, false},
    {"NoNickName", 14, -1,
     [](TDeviceBench&, TSimVrx2Processor& p) { p.SetNoAnswer(kE + "s" + '\0'); }, up_ReadError,
     "Reading nick name failed", false, ps_None, false},
    {"NoReservedString1", 14, -1,
     [](TDeviceBench&, TSimVrx2Processor& p) { p.SetNoAnswer(kE + "s\x01"); }, up_ReadError,
     "Reading ReservedString1 failed", false, ps_None, false},
    {"HardwareFault", 14, -1,
     [](TDeviceBench& b, TSimVrx2Processor& p) {
       p.SetHardwareFault(true);
       b.clock_.Advance(TQZ_NetworkDevice::kReceiveTimeoutMs + 1);  // the stream is silent
     },
     up_HardwareFault, "Reading configuration failed", false, ps_None, true},
    {"OneAtATimeShort", 8, -1,
     [](TDeviceBench&, TSimVrx2Processor& p) { p.SetShortAnswer(kE + "i\x05", 2); }, up_ReadError,
     "Reading hardware features failed", false, ps_None, false},
    {"OneAtATimeHardwareFault", 8, -1,
     [](TDeviceBench& b, TSimVrx2Processor& p) {
       p.SetHardwareFault(true);
       b.clock_.Advance(TQZ_NetworkDevice::kReceiveTimeoutMs + 1);
     },
     up_HardwareFault, "Reading SerialNumber failed", false, ps_None, true},
    {"PartnerKnownFails", 25, 25,
     [](TDeviceBench&, TSimVrx2Processor& p) { p.SetNoAnswer(kG + "s"); }, up_ReadError,
     "Reading partner configuration failed", true, ps_Failed, false},
    {"PartnerUnknownFails", 25, -1, [](TDeviceBench&, TSimVrx2Processor& p) { p.SetNoAnswer(kG); },
     up_NoError, "", true, ps_None, false},
};

#if QZ_DEVICE_READ_USB
#define FAULT_TEST EachFaultThroughUsbGivesItsResultAndMessage
#else
#define FAULT_TEST EachFaultThroughLanGivesItsResultAndMessage
#endif
TEST_F(ConfigReadTest, FAULT_TEST) {
  const TUp_ProcessorType upp = kThroughUsb ? upp_USB : upp_LAN;
  const TUp_ProcessorType other = kThroughUsb ? upp_LAN : upp_USB;
  for (const FaultRow& row : kFaultRows) {
    if (row.lan_only && kThroughUsb) continue;
    SCOPED_TRACE(row.name);
    TDeviceBench b(log_.Id());
    TSimVrx2Processor& p = kThroughUsb ? *b.usb_ : *b.lan_;
    Fill(*b.lan_, 0x100);
    Fill(*b.usb_, 0x200);
    b.Partners();
    p.SetFirmware(1, row.minor);
    if (row.partner_minor >= 0) {
      b.up_.DeviceInfo(other).Version.Major = 1;
      b.up_.DeviceInfo(other).Version.Minor = row.partner_minor;
    }
    if (kThroughUsb)
      b.SelectUsb();
    else
      b.SelectLan(2);
    b.OpenAndReadVersion(upp);
    row.fault(b, p);

    EXPECT_EQ(b.up_.GetDeviceFlash(upp), row.result);

    std::vector<std::string> errors;
    for (const auto& m : b.window_.Messages()) {
      if (m.Kind == mk_Error) errors.push_back(m.Text);
    }
    EXPECT_EQ(errors, std::string(row.message).empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{row.message});
    EXPECT_EQ(b.up_.GetFlashVariables(upp).Valid, row.valid);
    EXPECT_FALSE(b.up_.GetPartnerFlashVariables(upp).Valid);
    EXPECT_EQ(b.up_.GetProgressRow(ProgressRow(upp, st_ReadConfig)).State,
              row.valid ? ps_Done : ps_Failed);
    EXPECT_EQ(b.up_.GetProgressRow(ProgressRow(other, st_ReadConfig)).State, row.partner_row);
  }
}

#if !QZ_DEVICE_READ_USB
// Through USB the queue waits for each answer and never repeats a request.
struct RepeatRow {
  const char* name;
  char who;      // 'E': the processor's own items, 'G': its partner's
  uint8_t item;  // the item whose first answer is late or dropped
  bool late;
};

const RepeatRow kRepeatRows[] = {
    {"LateAnswer", 'E', 3, true},
    // The answer to the last request is still under way after the batch.
    {"LateNextToLastAnswer", 'E', 14, true},
    {"DroppedAnswer", 'E', 3, false},
    {"LatePartnerAnswer", 'G', 4, true},
};

TEST_F(ConfigReadTest, ARepeatedRequestNeverShiftsTheItems) {
  for (const RepeatRow& row : kRepeatRows) {
    SCOPED_TRACE(row.name);
    TDeviceBench b(log_.Id());
    Fill(*b.lan_, 0x100);
    Fill(*b.usb_, 0x200);
    b.Partners();
    const bool partner = row.who == 'G';
    b.lan_->SetFirmware(1, partner ? 25 : 14);  // the partner's version stays unknown
    b.SelectLan(6);
    b.OpenAndReadVersion(upp_LAN);
    const std::string request = B::Read(row.who, 'i', row.item);
    if (row.late)
      b.lan_->SetLateAnswer(request, 1);  // past the repeat: both answers arrive
    else
      b.lan_->SetNoAnswer(request, 1);
    const size_t before = B::NVSReads(*b.lan_).size();

    EXPECT_EQ(b.up_.GetDeviceFlash(upp_LAN), up_NoError);

    // The batch up to its repeat at least (what it sent after that depends
    // on when the answers came), then every item again on its own.
    const std::vector<std::string> head =
        partner ? Reads('E', 15, false) : std::vector<std::string>{};
    const auto batch = IntegerReads(row.who, 15, false, row.item);
    std::vector<std::string> tail = IntegerReads(row.who, 15, false);
    tail.push_back(B::Read(row.who, 's', 0));
    tail.push_back(B::Read(row.who, 's', 1));
    const auto reads = ReadsSince(*b.lan_, before);
    const size_t repeat_at = static_cast<size_t>(row.item);  // item 1 is not asked for
    ASSERT_GE(reads.size(), head.size() + repeat_at + 1 + tail.size());
    EXPECT_EQ(
        std::vector<std::string>(reads.begin(), reads.begin() + static_cast<long>(head.size())),
        head);
    const std::vector<std::string> sent(reads.begin() + static_cast<long>(head.size()),
                                        reads.end() - static_cast<long>(tail.size()));
    ASSERT_LE(sent.size(), batch.size());
    EXPECT_EQ(sent, std::vector<std::string>(batch.begin(),
                                             batch.begin() + static_cast<long>(sent.size())));
    EXPECT_EQ(std::vector<std::string>(reads.end() - static_cast<long>(tail.size()), reads.end()),
              tail);

    const TQZ_FlashVariables flash = b.up_.GetFlashVariables(upp_LAN);
    EXPECT_TRUE(flash.Valid);
    ExpectRecord(flash, 0x100, 15, false);
    if (partner) {
      const TQZ_FlashVariables theirs = b.up_.GetPartnerFlashVariables(upp_LAN);
      EXPECT_TRUE(theirs.Valid);
      ExpectRecord(theirs, 0x200, 15, false);
    }
    EXPECT_FALSE(b.HasKind(mk_Error));
  }
  EXPECT_NE(log_.Text().find("answers may be out of order"), std::string::npos);
}
#endif

#if !QZ_DEVICE_READ_USB
TEST_F(ConfigReadTest, ACancelDuringTheReadEndsItQuietly) {
  for (const int minor : {8, 14}) {
    SCOPED_TRACE(minor);
    TDeviceBench b(log_.Id());
    Fill(*b.lan_, 0x100);
    b.lan_->SetFirmware(1, minor);
    b.SelectLan(3);
    b.OpenAndReadVersion(upp_LAN);
    b.lan_->SetNoAnswer(kE + "i\x02");  // the read waits here until the cancel
    TCancelingWindow window(b.up_);
    b.up_.SetWindow(&window);

    EXPECT_EQ(b.up_.GetDeviceFlash(upp_LAN), up_Canceled);

    EXPECT_TRUE(window.HasMessage("Canceled by user", mk_Info));
    for (const auto& m : window.Messages()) EXPECT_NE(m.Kind, mk_Error) << m.Text;
    EXPECT_FALSE(b.up_.GetFlashVariables(upp_LAN).Valid);
    EXPECT_FALSE(b.up_.GetCancel());  // the read took the request
    b.up_.SetWindow(&b.window_);
  }
}
#endif

}  // namespace

namespace {

// What the device sends besides the answers of a read: a tools answer that
// no request of the read asked for, before it or on its way while it runs.
// The read takes only the answers to its own requests and shows the
// device's own values.
struct StrayRow {
  const char* name;
  // Before the read (after the open): what the device sends or what earlier
  // reads left on their way.
  std::function<void(TDeviceBench&, TSimVrx2Processor&)> before;
};

void SendReport(TDeviceBench& b, TSimVrx2Processor& p, const EspReportBuilder& report) {
  if (kThroughUsb) {
    b.usb_model_->SendReport(*b.usb_device_, 1, report);
  } else {
    ASSERT_TRUE(b.sim_->SendData(p.Stream({report})));
  }
  TQZ_BaseDevice* device = b.up_.GetDevice(kThroughUsb ? upp_USB : upp_LAN);
  ASSERT_TRUE(WaitUntil([&] { return device->ToolsBuffer->Count() > 0; }));
}

// A USB device's measurements at the 100-ms rate, on its own timing, until
// the ticker ends; firmware 1.14 stamps each with its interval's last ms.
std::unique_ptr<TSimTicker> StreamMeasurements(TDeviceBench& b) {
  auto time = std::make_shared<uint16_t>(99);
  return std::make_unique<TSimTicker>(std::chrono::milliseconds(100), [&b, time] {
    b.usb_model_->SendReport(*b.usb_device_, 1, EspReportBuilder(0x06).Word(*time).Value(*time));
    *time = static_cast<uint16_t>((*time + 100) % 20000);
  });
}

const StrayRow kStrayRows[] = {
    {"AToolsAnswerNoOneAskedFor",
     [](TDeviceBench& b, TSimVrx2Processor& p) {
       SendReport(b, p, EspReportBuilder(0x71).LengthPrefixed(std::string("\x34\xAB\x12\x00", 4)));
     }},
    {"ALateFeatureAnswer",
     [](TDeviceBench& b, TSimVrx2Processor& p) {
       SendReport(b, p,
                  EspReportBuilder(0x78).Nvs('i', 5).LengthPrefixed(std::string("\x41\0\0\0", 4)));
     }},
#if !QZ_DEVICE_READ_USB
    // A tools string that answers nothing in place of an NVS answer: no
    // item takes it, and the request's repeat brings the answer.
    {"AToolsStringInPlaceOfAnAnswer",
     [](TDeviceBench&, TSimVrx2Processor& p) {
       p.SetStrayAnswer(kE + "i\x08", std::string("\x12\x34\x56\x78", 4));
     }},
#endif
    {"TheLastAnswerOfTheReadBefore",
     [](TDeviceBench& b, TSimVrx2Processor& p) {
       // It comes only in front of the next command's answer.
       p.SetLateAnswer(kE + "s\x01", 1);
       // The USB thread ends after about 3 s of silence, counted in real
       // time, and the read waits 5000 ms on the test clock: the device
       // streams its measurements meanwhile, as a real one does, so that
       // only the answer is missing however slow the machine.
       std::unique_ptr<TSimTicker> stream;
       if (kThroughUsb) stream = StreamMeasurements(b);
       EXPECT_EQ(b.up_.GetDeviceFlash(kThroughUsb ? upp_USB : upp_LAN), up_ReadError);
       stream.reset();
       EXPECT_TRUE(b.window_.HasMessage("Reading ReservedString1 failed", mk_Error));
     }},
};

#if QZ_DEVICE_READ_USB
#define STRAY_TEST AReadThroughUsbTakesOnlyTheAnswersToItsOwnRequests
#else
#define STRAY_TEST AReadThroughLanTakesOnlyTheAnswersToItsOwnRequests
#endif
TEST_F(ConfigReadTest, STRAY_TEST) {
  const TUp_ProcessorType upp = kThroughUsb ? upp_USB : upp_LAN;
  for (const StrayRow& row : kStrayRows) {
    SCOPED_TRACE(row.name);
    TDeviceBench b(log_.Id());
    TSimVrx2Processor& p = kThroughUsb ? *b.usb_ : *b.lan_;
    Fill(p, 0x0012AB00);
    p.SetFirmware(1, 14);
    if (kThroughUsb)
      b.SelectUsb();
    else
      b.SelectLan(7);
    b.OpenAndReadVersion(upp);
    row.before(b, p);
    const size_t errors_before = b.window_.Messages().size();

    EXPECT_EQ(b.up_.GetDeviceFlash(upp), up_NoError);

    const TQZ_FlashVariables flash = b.up_.GetFlashVariables(upp);
    EXPECT_TRUE(flash.Valid);
    ExpectRecord(flash, 0x0012AB00, 15, kThroughUsb);
    EXPECT_EQ(b.window_.Messages().size(), errors_before);
  }
}

#if QZ_DEVICE_READ_USB
// The same through USB, whose queue never repeats a request: the item's
// read fails instead of showing the tools string's bytes as its value.
TEST_F(ConfigReadTest, AToolsStringInPlaceOfAnAnswerIsNoValue) {
  TDeviceBench b(log_.Id());
  Fill(*b.usb_, 0x0012AB00);
  b.usb_->SetFirmware(1, 14);
  b.SelectUsb();
  b.OpenAndReadVersion(upp_USB);
  b.usb_->SetStrayAnswer(kE + "i\x08", std::string("\x12\x34\x56\x78", 4));
  EXPECT_EQ(b.up_.GetDeviceFlash(upp_USB), up_ReadError);
  const TQZ_FlashVariables flash = b.up_.GetFlashVariables(upp_USB);
  EXPECT_FALSE(flash.Valid);
  EXPECT_NE(flash.Customer, 0x78563412);
  EXPECT_TRUE(b.window_.HasMessage("Reading configuration failed", mk_Error));
}
#endif

}  // namespace

#if !QZ_DEVICE_READ_USB
namespace {

// The device carried out the hardware-feature query, but its "ok" came
// after the query had given up: the answer arrives as a tools answer, in
// front of the next read's, and is no answer of that read.
TEST_F(ConfigReadTest, AFeatureAnswerWhoseOkCameLateIsNoAnswerOfTheNextRead) {
  TDeviceBench b(log_.Id());
  Fill(*b.lan_, 0x00012345);
  b.SelectLan(8);
  b.sim_->SplitAnswers("CMD", 1, 3000);  // past the command's 2000 ms answer time
  b.OpenAndReadVersion(upp_LAN);
  ASSERT_TRUE(WaitUntil([&] { return b.up_.NetDevice()->ToolsBuffer->Count() > 0; },
                        std::chrono::seconds(10)));
  b.sim_->SplitAnswers("CMD", 0, 0);

  EXPECT_EQ(b.up_.GetDeviceFlash(upp_LAN), up_NoError);

  const TQZ_FlashVariables flash = b.up_.GetFlashVariables(upp_LAN);
  EXPECT_EQ(flash.SerialNumber, 0x00012345);
  ExpectRecord(flash, 0x00012345, 15, false);
  EXPECT_FALSE(b.HasKind(mk_Error));
}

// A session that ends without a close (the device dropped its data
// connection) leaves nothing to the next open: its report reader has taken
// a version, and the next session's version is read afresh.
TEST_F(ConfigReadTest, AnOpenAfterASessionThatEndedWithoutACloseReadsTheVersion) {
  TDeviceBench b(log_.Id());
  Fill(*b.lan_, 0x00012345);
  b.SelectLan(9);
  b.OpenAndReadVersion(upp_LAN);
  b.sim_->CloseData();
  ASSERT_TRUE(WaitUntil([&] { return !b.up_.NetDevice()->FSession.PortIsOpened.load(); }));

  b.OpenAndReadVersion(upp_LAN);

  EXPECT_EQ(b.up_.GetVersionInfo(upp_LAN).Minor, 14);
  EXPECT_EQ(b.up_.GetDeviceFlash(upp_LAN), up_NoError);
  EXPECT_EQ(b.up_.GetFlashVariables(upp_LAN).SerialNumber, 0x00012345);
}

TEST_F(ConfigReadTest, TheLoginIsCheckedAgainstTheDevicePassword) {
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "right" : "wrong");
    TDeviceBench b(log_.Id());
    Fill(*b.lan_, 0x100);
    b.SelectLan(5);
    b.up_.SetPassword(LoginTokenFor(right ? kPassword : kPassword + 1));
    b.up_.PrepareOperation(true, "login");  // hands the password to the LAN device

    EXPECT_EQ(b.up_.OpenDevice(upp_LAN, true, true), right ? up_NoError : up_OpenError);

    EXPECT_EQ(b.window_.HasMessage("Login failed: invalid password", mk_Error), !right);
    EXPECT_EQ(b.up_.PasswordEmpty(), !right);  // asked again at the next login
  }
  EXPECT_FALSE(ShowsSecret(log_.Text(), kPassword));
}

}  // namespace
#endif
