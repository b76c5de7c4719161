/*
 * Drives test devices through the state setters and readers of the base device, and checks the
 * reported fields, the session state, the statistics and the exact log lines. The fixture starts
 * the log and then the sources, stops them in reverse order, and holds the clock still so that
 * dates and timeouts are repeatable. Tests that check log lines pass the id of their own capture
 * to the device. The flash and FHR tests play the other end of the line: they feed answers in,
 * call the reader again and compare the recorded writes with the expected requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base_device.h"
#include "device_info.h"
#include "log_capture.h"
#include "logger.h"
#include "manual_clock.h"
#include "report_device.h"
#include "source_slots.h"
#include "test_device.h"
#include "text_frame_builder.h"

namespace {

using namespace std::chrono;

// Builds a string from byte values. Unlike a plain text literal it keeps embedded zeros, which
// most of the frames here contain.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Counts the places where part occurs. The search goes on one character after each hit, so
// overlapping hits count too, and a bare method name counts lines whatever text follows it.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The device library runs (device information list) and the clock stands
// still in mid-2026.
class DeviceStateTest : public ::testing::Test {
 protected:
  // The log is started before the sources and finalized after them, so that lines written while
  // the sources start or stop still have a log to go to.
  void SetUp() override {
    LogInitialize();
    InitSources();
    // The date matters to the FPGA year check, which compares the version text with the current
    // year and prints it as CurrentYear=2026.
    clock_.SetWall(sys_days{year{2026} / 6 / 15} + hours{12});
  }
  void TearDown() override {
    FinalizeSources();
    LogFinalize();
  }

  ScopedManualClock clock_;
};

// One call of SetFFPGAVersion with the state it depends on. Peer and firmware can decide the type
// without the text: "whatever" on an ESP with firmware 120 still gives MicroSemi.
struct FpgaCase {
  TPeerType peer;
  int32_t firmware;
  std::string text;
  TFPGAType type;
  std::string log;  // a line the setter writes
};

TEST_F(DeviceStateTest, FpgaTypeFromVersionText) {
  // The text begins with a date as year, month and day, two digits each. With Coldfire firmware
  // 80, year 21 gives Altera and year 23 stays unknown, while firmware 60 gives Altera for year 23
  // as well. The refused texts break one thing at a time: a letter among the digits, too few
  // characters, year 99, month 13, day 00.
  const std::vector<FpgaCase> cases = {
      {peerColdfire, 80, "210315.01", ft_Altera, "SetFFPGAVersion: FPGA type=Altera"},
      {peerColdfire, 80, "230315.01", ft_Unknown,
       "SetFFPGAVersion: FPGA kann nicht bestimmt werden"},
      {peerColdfire, 60, "230315.01", ft_Altera,
       "SetFFPGAVersion: Peer=Coldfire Firmware=60 FPGATpe=Altera"},
      {peerESP, 120, "whatever", ft_MicroSemi,
       "SetFFPGAVersion: Peer=ESP Firmware=120 FPGATpe=MicroSemi"},
      {peerESP, 130, "210315.01", ft_Unknown, "SetFFPGAVersion: FPGA kann nicht bestimmt werden"},
      {peerColdfire, 80, "FFFFFF.FF", ft_Cleared,
       "ERROR: TQZ_BaseDevice.SetFFPGAVersion: empty FPGA"},
      {peerColdfire, 80, "", ft_Unknown, "ERROR: TQZ_BaseDevice.SetFFPGAVersion: empty string"},
      {peerColdfire, 80, "21A315.01", ft_Unknown,
       "ERROR: TQZ_BaseDevice.SetFFPGAVersion: illegal FPGA version 21A315.01"},
      {peerColdfire, 80, "2103", ft_Unknown,
       "ERROR: TQZ_BaseDevice.SetFFPGAVersion: illegal FPGA version 2103"},
      {peerColdfire, 80, "990315.01", ft_Unknown,
       "ERROR: TQZ_BaseDevice.SetFFPGAVersion: illegal FPGA year 990315.01, CurrentYear=2026"},
      {peerColdfire, 80, "211315.01", ft_Unknown,
       "ERROR: TQZ_BaseDevice.SetFFPGAVersion: illegal FPGA month 211315.01"},
      {peerColdfire, 80, "210300.01", ft_Unknown,
       "ERROR: TQZ_BaseDevice.SetFFPGAVersion: illegal FPGA day 210300.01"},
  };
  for (const auto& c : cases) {
    TLogCapture log;
    TTestDevice device(QZ_CDC, c.peer, log.Id());
    // Set directly in the field and before the call: the setter would add a log line of its own,
    // and SetFFPGAVersion needs the number to choose the type.
    device.FReported.FirmwareVersionNumber = c.firmware;
    device.SetFFPGAVersion(c.text);
    EXPECT_EQ(device.FReported.FPGAType, c.type) << c.text;
    // The text is kept as given even when it is refused; an illegal version shows in the type and
    // the log, not in the stored text.
    EXPECT_EQ(device.FReported.FPGAVersion.Get(), c.text);
    EXPECT_NE(log.Text().find(c.log), std::string::npos) << c.text;
  }
}

TEST_F(DeviceStateTest, SameFpgaTextTwiceLogsOnce) {
  TLogCapture log;
  TTestDevice device(QZ_CDC, peerColdfire, log.Id());
  device.FReported.FirmwareVersionNumber = 80;
  device.SetFFPGAVersion("210315.01");
  device.SetFFPGAVersion("210315.01");
  EXPECT_EQ(Count(log.Text(), "SetFFPGAVersion: 210315.01"), 1u);
}

TEST_F(DeviceStateTest, VersionSettersLogEachChangeOnce) {
  TLogCapture log;
  TTestDevice device(QZ_CDC, peerESP, log.Id());
  device.SetESPFirmwareVersion(1, 14);
  device.SetESPFirmwareVersion(1, 15);
  device.SetESPFirmwareVersion(1, 15);
  EXPECT_EQ(device.FReported.ESPFirmwareMinor, 15);
  device.SetFirmwareVersionNumber(113);
  EXPECT_EQ(device.FReported.FlagVersion, 0);
  // The step from flag version 0 to 1 lies exactly between firmware 113 and 114.
  device.SetFirmwareVersionNumber(114);
  EXPECT_EQ(device.FReported.FlagVersion, 1);
  device.SetFirmwareVersionNumber(114);
  device.SetVRXReportHeader(0x1520);
  device.SetVRXReportHeader(0x1520);
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "TQZ_BaseDevice.SetESPFirmwareVersion old=-1.-1 new=1.14"), 1u);
  EXPECT_EQ(Count(text, "TQZ_BaseDevice.SetESPFirmwareVersion old=1.14 new=1.15"), 1u);
  // Counting the bare method name also catches unexpected extra lines. Three calls with two
  // changes must give two lines, here and for the firmware number below.
  EXPECT_EQ(Count(text, "SetESPFirmwareVersion"), 2u);
  EXPECT_EQ(Count(text, "TQZ_BaseDevice.SetFirmwareVersionNumber old=113, new=114"), 1u);
  EXPECT_EQ(Count(text, "SetFirmwareVersionNumber"), 2u);
  EXPECT_EQ(Count(text, "TQZ_BaseDevice.SetVRXReportHeader: old=FFFF new=1520"), 1u);
}

// The exact lines of the device-state setters, which people and tools read:
// each action on a new device logs these lines and no other of the device.
TEST_F(DeviceStateTest, SetterLinesAreExact) {
  // One action on a new device with the complete list of lines it may write. An empty list demands
  // silence, as for a peer type set on a transport source.
  struct Case {
    const char* name;
    TPeerType peer;
    TSourceType kind;
    std::function<void(TTestDevice&)> action;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"firmware number",
       peerESP,
       QZ_CDC,
       [](TTestDevice& d) {
         d.SetFirmwareVersionNumber(114);
         d.SetFirmwareVersionNumber(114);
       },
       {"TQZ_BaseDevice.SetFirmwareVersionNumber old=0, new=114"}},
      {"ESP firmware",
       peerESP,
       QZ_CDC,
       [](TTestDevice& d) {
         d.SetESPFirmwareVersion(1, 14);
         d.SetESPFirmwareVersion(1, 14);
       },
       {"TQZ_BaseDevice.SetESPFirmwareVersion old=-1.-1 new=1.14"}},
      {"peer type of a file",
       peerUnknown,
       QZ_BinFile,
       [](TTestDevice& d) { d.SetPeerType(peerESP); },
       {"TQZ_BaseDevice.SetPeerType ESP"}},
      {"peer type of a transport",
       peerColdfire,
       QZ_CDC,
       [](TTestDevice& d) { d.SetPeerType(peerESP); },
       {}},
      {"report header",
       peerESP,
       QZ_CDC,
       [](TTestDevice& d) {
         d.SetVRXReportHeader(0x1520);
         d.SetVRXReportHeader(0x1520);
       },
       {"TQZ_BaseDevice.SetVRXReportHeader: old=FFFF new=1520"}},
      {"start state",
       peerColdfire,
       QZ_CDC,
       [](TTestDevice& d) {
         d.SetDeviceStartState(ssWarmStart);
         d.SetDeviceStartState(ssWarmStart);
       },
       {"TQZ_BaseDevice.SetDeviceStartState: WarmStart"}},
      {"serial number",
       peerColdfire,
       QZ_CDC,
       [](TTestDevice& d) { d.SetSerialNumberValue(0x0004A3F7); },
       {"TQZ_BaseDevice.SetSerialNumberValue old=FFFFFFFF, new=0004A3F7"}},
      {"first record of a serial",
       peerColdfire,
       QZ_CDC,
       [](TTestDevice& d) {
         // The serial goes straight into the field, so no setter line appears. No other case uses
         // this value, so the first SetIsHRB has to create the record and the second finds it,
         // which is why the create line comes once. In the "HRB" case below the serial is unknown
         // and no record is created.
         d.FReported.SerialNumberValue = 0x0004A3F8;
         d.SetIsHRB();
         d.SetIsHRB();
       },
       {"TQZ_BaseDevice.SetIsHRB", "TQZ_BaseDevice.GetDeviceInfo create",
        "TQZ_BaseDevice.SetIsHRB"}},
      {"CF user id",
       peerColdfire,
       QZ_CDC,
       [](TTestDevice& d) {
         // This setter doesn't skip an unchanged value: the repeat is logged as old=2, new=2,
         // unlike the firmware or report header setters.
         d.SetCFUserID(2);
         d.SetCFUserID(2);
       },
       {"TQZ_BaseDevice.SetCFUserID old=255, new=2", "TQZ_BaseDevice.SetCFUserID old=2, new=2"}},
      {"HRB",
       peerColdfire,
       QZ_CDC,
       [](TTestDevice& d) { d.SetIsHRB(); },
       {"TQZ_BaseDevice.SetIsHRB"}},
      {"hard feature",
       peerColdfire,
       QZ_CDC,
       [](TTestDevice& d) {
         d.SetHardFeature(0x4001);
         d.SetHardFeature(0x4001);
       },
       {"TQZ_BaseDevice.SetHardFeature old=0000, new=4001"}},
      {"hard feature 32",
       peerESP,
       QZ_CDC,
       [](TTestDevice& d) {
         // The low 16 bits, 0x4000, are passed on to the 16-bit HardFeature, which gives the
         // second line. The repeated call changes neither field and logs nothing.
         d.SetHardFeature32(0x00014000);
         d.SetHardFeature32(0x00014000);
       },
       {"TQZ_BaseDevice.SetHardFeature32 old=00000000, new=00014000",
        "TQZ_BaseDevice.SetHardFeature32 -> HardFeature old=0000, new=4000"}},
      {"transmit buffer overflow",
       peerESP,
       QZ_CDC,
       [](TTestDevice& d) { d.AddTransmitBufferOverflow(); },
       {"ERROR: TQZ_BaseDevice.AddTransmitBufferOverflow, Count=1"}},
      {"running since",
       peerESP,
       QZ_CDC,
       [](TTestDevice& d) {
         // The first value stays: the later 2500 neither replaces 1500 nor writes a line.
         d.UpdateRunningSince(1500);
         d.UpdateRunningSince(2500);
       },
       {"TQZ_BaseDevice.UpdateRunningSince, ms=1500"}},
      {"timestamp bytes",
       peerColdfire,
       QZ_CDC,
       [](TTestDevice& d) {
         // The last four bytes are the counter, printed as 00000001; so low a value means a cold
         // start.
         d.CheckTimeStampBytes(Bytes({0x08, 0x70, 0x16, 0, 0, 0, 1}));
       },
       {"TQZ_BaseDevice.CheckTimeStampBytes Timestamp found 00000001",
        "TQZ_BaseDevice.SetDeviceStartState: ColdStart"}},
  };
  for (const Case& c : cases) {
    TLogCapture log;
    {
      // The inner block ends the device before the log is read, so lines written by its destructor
      // would be compared too.
      TTestDevice device(c.kind, c.peer, log.Id());
      c.action(device);
    }
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      // Lines of other classes are left out; the rest must match in number, order and wording.
      if (line.find("TQZ_BaseDevice.") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST_F(DeviceStateTest, FlagVersionOnlyForEspPeers) {
  TTestDevice device(QZ_CDC, peerColdfire);
  // On an ESP peer firmware 114 already gives flag version 1, but here even 120 leaves the field
  // at 255.
  device.SetFirmwareVersionNumber(120);
  EXPECT_EQ(device.FReported.FlagVersion, 255);
}

TEST_F(DeviceStateTest, IdentitySetters) {
  TLogCapture log;
  TTestDevice device(QZ_CDC, peerColdfire, log.Id());
  device.SetSerialNumberValue(0x0004A3F7);
  EXPECT_TRUE(device.FReported.SerialNumberKnown);
  device.SetCFUserID(2);
  device.SetCFUserID(2);
  EXPECT_EQ(device.GetCFUserID(), 2);
  device.SetPeerType(peerESP);  // not a file source: nothing changes
  EXPECT_EQ(device.FReported.PeerType, peerColdfire);
  // For a file source the same call takes effect, and it accounts for the single SetPeerType line
  // counted below.
  TTestDevice file(QZ_BinFile, peerUnknown, log.Id());
  file.SetPeerType(peerESP);
  EXPECT_EQ(file.FReported.PeerType, peerESP);
  const std::string text = log.Text();
  EXPECT_NE(text.find("TQZ_BaseDevice.SetSerialNumberValue old=FFFFFFFF, new=0004A3F7"),
            std::string::npos);
  EXPECT_EQ(Count(text, "TQZ_BaseDevice.SetCFUserID old="), 2u);  // always logged
  EXPECT_NE(text.find("TQZ_BaseDevice.SetCFUserID old=255, new=2"), std::string::npos);
  EXPECT_EQ(Count(text, "TQZ_BaseDevice.SetPeerType ESP"), 1u);
}

TEST_F(DeviceStateTest, ConnectedUsersTable) {
  TLogCapture log;
  TTestDevice device(QZ_CDC, peerColdfire, log.Id());
  // Sixteen bytes are four groups of four, one for each connection. A zero group shows as ---, 0 0
  // 0 2 as USB, 0 0 0 4 as Serial and C0 A8 1 5 as the address 192.168.1.5. In the next call 0 0 0
  // 3 shows as CAN.
  device.SetUserConnected(Bytes({0, 0, 0, 0, 0, 0, 0, 2, 0xC0, 0xA8, 1, 5, 0, 0, 0, 4}));
  EXPECT_EQ(device.FReported.UserConnected.Get(),
            "Connected: ---     USB     192.168.1.5     Serial     ");
  device.SetUserConnected(Bytes({0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}));
  EXPECT_EQ(device.FReported.UserConnected.Get(),
            "Connected: CAN     ---     ---     10.0.0.1     ");
  // One byte short of the table: the earlier text is cleared rather than kept, and the log shows
  // the refused bytes in hex, hence 30 zeros for 15 bytes.
  device.SetUserConnected(std::string(15, '\0'));
  EXPECT_EQ(device.FReported.UserConnected.Get(), "");
  const std::string text = log.Text();
  EXPECT_NE(
      text.find("ERROR: TQZ_BaseDevice.SetUserConnected invalid string " + std::string(30, '0')),
      std::string::npos);
  EXPECT_NE(text.find("TQZ_BaseDevice.SetUserConnected Connected: ---     USB"), std::string::npos);
}

TEST_F(DeviceStateTest, HardFeatures) {
  TLogCapture log;
  TTestDevice device(QZ_CDC, peerESP, log.Id());
  device.SetHardFeature32(0x00014000);
  EXPECT_EQ(device.FReported.HardFeature32, 0x00014000u);
  EXPECT_EQ(device.FReported.HardFeature, 0x4000);
  device.SetHardFeature32(0x00014000);
  // Touches the 16-bit field alone. Its line reads old=4000 because SetHardFeature32 had copied
  // the low half there.
  device.SetHardFeature(0x4001);
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "TQZ_BaseDevice.SetHardFeature32 old=00000000, new=00014000"), 1u);
  EXPECT_EQ(Count(text, "TQZ_BaseDevice.SetHardFeature32 -> HardFeature old=0000, new=4000"), 1u);
  EXPECT_EQ(Count(text, "TQZ_BaseDevice.SetHardFeature old=4000, new=4001"), 1u);
}

TEST_F(DeviceStateTest, StartStateFromTimestampFrames) {
  TTestDevice device(QZ_CDC, peerColdfire);
  const std::string cold =
      qz_test::EncodeTextFrame(qz_test::TextReport(0x7016, Bytes({0, 0, 0, 1})));
  const std::string warm =
      qz_test::EncodeTextFrame(qz_test::TextReport(0x7016, Bytes({0, 0, 0x12, 0x34})));
  device.CheckTimeStampBytes(cold.substr(0, 5));  // counter not complete yet
  EXPECT_EQ(device.FReported.DeviceStartState, ssUnknown);
  // The timestamp frame comes second in this piece, so the search has to look past the start of
  // the data.
  device.CheckTimeStampBytes(qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, "V")) + cold);
  EXPECT_EQ(device.FReported.DeviceStartState, ssColdStart);
  // Once known, the start state is kept. The warm frame, with counter 0x1234, can't undo the cold
  // start, so a second device is needed to see ssWarmStart.
  device.CheckTimeStampBytes(warm);
  EXPECT_EQ(device.FReported.DeviceStartState, ssColdStart);
  TTestDevice other(QZ_Remote, peerColdfire);
  other.CheckTimeStampBytes(warm);
  EXPECT_EQ(other.FReported.DeviceStartState, ssWarmStart);
}

TEST_F(DeviceStateTest, Statistics) {
  TLogCapture log;
  TTestDevice device(QZ_CDC, peerESP, log.Id());
  device.AddBytesReceived(100);
  device.AddBytesReceived(28);
  EXPECT_EQ(device.Stats().Statistics.Get().BytesReceived, 128);
  device.SetDeviceBufferAmount(4096);
  EXPECT_EQ(device.GetDeviceBufferAmount(), 4096u);
  device.AddTransmitBufferOverflow();
  device.AddTransmitBufferOverflow();
  device.UpdateRunningSince(1500);
  device.UpdateRunningSince(2500);
  EXPECT_EQ(device.Stats().Statistics.Get().RunningSince, 1500);
  device.SerialReportCountInc();
  EXPECT_EQ(device.Stats().SerialReportCount, 1);
  const std::string text = log.Text();
  // Each overflow is logged with the running total, so the second call gives Count=2.
  EXPECT_NE(text.find("ERROR: TQZ_BaseDevice.AddTransmitBufferOverflow, Count=2"),
            std::string::npos);
  EXPECT_EQ(Count(text, "TQZ_BaseDevice.UpdateRunningSince, ms="), 1u);
}

TEST_F(DeviceStateTest, DeviceInfoKeptBySerial) {
  TTestDevice usb(QZ_CDC, peerESP);
  EXPECT_FALSE(usb.GetDeviceInfo());  // serial still unknown
  usb.SetSerialNumberValue(0x1234);
  usb.SetHardFeature32(0x00018000);
  usb.SetFirmwareVersionNumber(131);
  // This view stays alive to the end of the test and holds the list's lock. The later
  // GetDeviceInfo calls come from the same thread, so that lock must let its owner enter again;
  // with a plain mutex this test would hang.
  const TLockedDeviceInfo info = usb.GetDeviceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->SerialNumber, 0x1234);
  EXPECT_EQ(info->PeerType, peerESP);
  EXPECT_EQ(info->ESPFirmwareVersion, 131);  // the USB board of an ESP device
  EXPECT_EQ(info->FirmwareVersion, 0);
  EXPECT_EQ(info->HardFeature, 0x00018000u);

  TTestDevice lan(QZ_Remote, peerESP);
  lan.SetSerialNumberValue(0x1234);
  // On a QZ_Remote source the number goes to FirmwareVersion, the field the USB device left at 0
  // when its 131 went to ESPFirmwareVersion. Both devices have serial 0x1234 and so fill one
  // record.
  lan.SetFirmwareVersionNumber(140);
  EXPECT_EQ(lan.GetDeviceInfo().get(), info.get());  // one record per device
  EXPECT_EQ(info->FirmwareVersion, 140);
  EXPECT_EQ(DeviceInfoList()->Count(), 1);

  TTestDevice coldfire(QZ_CDC, peerColdfire);
  coldfire.SetSerialNumberValue(0x0004A7F7);
  // A Coldfire record keeps the low 16 bits, so 0x00030002 is stored as 0x0002, while the ESP
  // record above kept all 32.
  coldfire.SetHardFeature32(0x00030002);
  coldfire.SetIsHRB();
  TQZ_DeviceInfo copy;
  ASSERT_TRUE(DeviceInfoList()->CopyBySerial(0x0004A7F7, copy));
  EXPECT_EQ(copy.HardFeature, 0x0002u);
  EXPECT_TRUE(copy.IsHRB);
  // The end of the MAC follows the serial: 0x0004A7F7 ends in A7 F7, and from position 13 on that
  // reads "7:F7".
  EXPECT_EQ(copy.MAC.substr(13), "7:F7");
}

// The record handed out is guarded for as long as the caller holds it: no
// other thread reads or changes it meanwhile.
TEST_F(DeviceStateTest, DeviceInfoViewHoldsTheListsLock) {
  TTestDevice device(QZ_CDC, peerESP);
  device.SetSerialNumberValue(0x2345);
  std::atomic<bool> copied{false};
  std::thread reader;
  {
    const TLockedDeviceInfo info = device.GetDeviceInfo();
    // Checked before the thread starts: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable terminates the program.
    ASSERT_TRUE(info);
    // The reader asks for the same serial while this thread holds the view, so CopyBySerial has to
    // wait until the block below is left.
    reader = std::thread([&] {
      TQZ_DeviceInfo copy;
      DeviceInfoList()->CopyBySerial(0x2345, copy);
      EXPECT_EQ(copy.IP, "10.0.0.7");  // both fields, never one of them
      EXPECT_EQ(copy.Mask, "255.0.0.0");
      copied = true;
    });
    // The two fields are written 20 ms apart on purpose. A reader that wasn't held back would find
    // the new IP with the old mask.
    info->IP = "10.0.0.7";
    std::this_thread::sleep_for(milliseconds(20));  // give the reader a chance to cut in
    EXPECT_FALSE(copied);
    info->Mask = "255.0.0.0";
  }
  // The join must stay outside the block: the view gives up the lock at the closing brace, and
  // joining before that would wait for a reader that is itself waiting for the lock.
  reader.join();
  EXPECT_TRUE(copied);
}

TEST_F(DeviceStateTest, FlashReadTakesTheSerialNumber) {
  TLogCapture log;
  TTestDevice device(QZ_CDC, peerColdfire, log.Id());
  device.FReported.FirmwareVersionNumber = 20;
  // ReadFlash never blocks; repeated calls move FlashReadState on. From 0 it sends the request and
  // goes to 1, a call without an answer goes to 2 and stays there, and a full answer leads to 3,
  // after which nothing more is sent.
  device.ReadFlash();
  EXPECT_EQ(device.FSession.FlashReadState, 1);
  ASSERT_EQ(device.Writes().size(), 1u);
  // The last byte, 0x4C, is 76, the length of the answer fed below.
  EXPECT_EQ(device.Writes()[0], Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 0x4C}));
  device.ReadFlash();  // nothing yet: wait
  EXPECT_EQ(device.FSession.FlashReadState, 2);
  device.ReadFlash();
  EXPECT_EQ(device.FSession.FlashReadState, 2);
  std::string flash(76, '\x11');
  // The serial stands at offset 48 with the high byte first: 00 04 A3 F7 becomes 0x0004A3F7. The
  // filler 0x11 elsewhere makes a read from a wrong offset show up.
  flash.replace(48, 4, Bytes({0x00, 0x04, 0xA3, 0xF7}));
  device.FeedTools(flash);
  device.ReadFlash();
  EXPECT_EQ(device.FSession.FlashReadState, 3);
  EXPECT_EQ(device.FReported.SerialNumberValue, 0x0004A3F7);
  EXPECT_TRUE(device.FReported.SerialNumberKnown);
  EXPECT_EQ(device.FSession.FlashData.Get(), flash);
  device.ReadFlash();  // done: nothing more is sent
  EXPECT_EQ(device.Writes().size(), 1u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("{85400007F0004C}"), std::string::npos);
  EXPECT_NE(text.find("TQZ_BaseDevice.ReadFlash SerialNumberValue=0004A3F7"), std::string::npos);
  EXPECT_NE(text.find("ERROR: TQZ_BaseDevice.ReadFlash wait again, Amount=0"), std::string::npos);
}

TEST_F(DeviceStateTest, FlashReadStartsAgainAfterFailures) {
  TTestDevice device(QZ_Remote, peerColdfire);
  device.FReported.FirmwareVersionNumber = 20;
  // Just the first write fails. The state stays 0 after it, so the next call sends the request
  // again.
  device.FailWrites(QZ_WriteError, "write failed", 1);
  device.ReadFlash();
  EXPECT_EQ(device.FSession.FlashReadState, 0);
  device.ReadFlash();
  EXPECT_EQ(device.FSession.FlashReadState, 1);
  device.FeedTools("short");
  device.ReadFlash();  // a partial answer: the next call reads again
  EXPECT_EQ(device.FSession.FlashReadState, 0);
  device.ReadFlash();
  device.ReadFlash();
  EXPECT_EQ(device.FSession.FlashReadState, 2);
  // No answer comes, and once the clock has moved on by 1000 the wait is given up and the state
  // returns to 0.
  clock_.Advance(1000);
  device.ReadFlash();
  EXPECT_EQ(device.FSession.FlashReadState, 0);
  // The failed attempt is recorded as well, followed by the successful one and the one after the
  // partial answer. The call that gives up waiting doesn't send in the same step.
  EXPECT_EQ(device.Writes().size(), 3u);
}

TEST_F(DeviceStateTest, FlashReadOfAnswerThatCannotBeTakenStartsAgain) {
  TTestDevice device(QZ_CDC, peerColdfire);
  device.FReported.FirmwareVersionNumber = 20;
  device.ReadFlash();
  ASSERT_EQ(device.FSession.FlashReadState, 1);
  std::string flash(76, '\x22');
  flash.replace(48, 4, Bytes({0x00, 0x00, 0x12, 0x34}));
  device.FeedTools(flash);
  device.ToolsBuffer->SetReceivedDataIgnored();  // held, but not to be delivered
  device.ReadFlash();
  // All 76 bytes had arrived, yet they can't be taken, so the read falls back to 0 and no serial
  // is reported from them.
  EXPECT_EQ(device.FSession.FlashReadState, 0);
  EXPECT_FALSE(device.FReported.SerialNumberKnown);
  device.ReadFlash();  // the next call sends again
  EXPECT_EQ(device.Writes().size(), 2u);
  device.FeedTools(flash);
  device.ReadFlash();
  EXPECT_EQ(device.FSession.FlashReadState, 3);
  EXPECT_EQ(device.FReported.SerialNumberValue, 0x1234);
}

TEST_F(DeviceStateTest, FlashReadOnlyForColdfireCdcAndLan) {
  // Each of the three devices misses one condition: the first has a HID source, the second an ESP
  // peer, the third firmware 18 instead of 20. None of them may send anything.
  TTestDevice hid(QZ_HID, peerColdfire);
  hid.FReported.FirmwareVersionNumber = 20;
  TTestDevice esp(QZ_CDC, peerESP);
  esp.FReported.FirmwareVersionNumber = 20;
  TTestDevice old(QZ_CDC, peerColdfire);
  old.FReported.FirmwareVersionNumber = 18;
  for (TTestDevice* device : {&hid, &esp, &old}) {
    device->ReadFlash();
    EXPECT_EQ(device->FSession.FlashReadState, 0);
    EXPECT_TRUE(device->Writes().empty());
  }
}

// One entry of 17 bytes: two doubles at offsets 0 and 8, in the byte order of the machine running
// the test, and the flag at 16.
std::string Entry(double a, double b, bool flag) {
  std::string s(17, '\0');
  std::memcpy(&s[0], &a, 8);
  std::memcpy(&s[8], &b, 8);
  s[16] = flag ? 1 : 0;
  return s;
}

// One answer of 1 + 6 * 17 = 103 bytes: the slice number and six entries. The first double tells
// where an entry came from, so entry 5 of slice 4 holds 45, and entry 0 is the one with the flag.
std::string Slice(int number) {
  std::string s(1, static_cast<char>(number));
  for (int i = 0; i < 6; ++i) s += Entry(number * 10 + i, 0.5, i == 0);
  return s;
}

TEST_F(DeviceStateTest, FhrReadRunsThroughFourSlices) {
  TTestDevice device(QZ_CDC, peerColdfire);
  device.FSession.DirectCmdWrite = true;
  TQZ_ReportDevice report_device(&device);
  // Sends the request for slice 1. From then on each slice that arrives triggers the request for
  // the next, which gives the writes 3 1 to 3 4, and the result stays empty until the fourth slice
  // is in.
  EXPECT_TRUE(device.ReadFHRData(&report_device));
  std::string result;
  for (int slice = 1; slice <= 3; ++slice) {
    device.Check7902Report(result, Slice(slice));
    EXPECT_EQ(result, "");
  }
  device.Check7902Report(result, Slice(4));
  EXPECT_EQ(device.Writes(),
            (std::vector<std::string>{Bytes({3, 1}), Bytes({3, 2}), Bytes({3, 3}), Bytes({3, 4})}));
  ASSERT_EQ(result.substr(0, 6), "7902; ");
  // Four slices of six entries make 24, with 23 separators between them.
  EXPECT_EQ(Count(result, "/"), 23u);
  // Starts after the 6 characters of "7902; ". The first entry takes 15 + 1 + 14 + 1 + 1
  // characters, and its separator makes 33.
  EXPECT_EQ(result.substr(6, 33), "10.000000000000;0.500000000000;1/");
  EXPECT_NE(result.find("/45.000000000000;0.500000000000;0"), std::string::npos);
  // The finished read clears its session state, so a later one starts from the beginning.
  EXPECT_EQ(device.FSession.FHRReportDevice, nullptr);
  EXPECT_EQ(device.FSession.FHRReadCount, 0);
  EXPECT_EQ(device.FSession.FHRLastReadCount, -1);
  // One flagged entry in each of the four slices.
  EXPECT_EQ(device.FSession.FHRSettings.Get().FlaggedCount, 4);
}

TEST_F(DeviceStateTest, FhrEmptyAndFramAnswers) {
  TTestDevice device(QZ_CDC, peerColdfire);
  std::string zero_entries;
  // The separator goes in front of all entries but the first, so an empty flash has the same
  // 24-entry shape as a full read.
  for (int i = 0; i < 24; ++i) zero_entries += std::string(i ? "/" : "") + "0;0;0";
  std::string result;
  device.Check7902Report(result, std::string(5, '\0'));
  EXPECT_EQ(result, "7902; " + zero_entries);
  device.Check7902Report(result, Bytes({0}));
  EXPECT_EQ(result, "7902; " + zero_entries);
  // Here the first byte isn't a slice number: the first eight bytes come out as two hex words, and
  // the ninth, 0x77, is left out.
  device.Check7902Report(result, Bytes({0x10, 0, 0, 1, 0xAB, 0xCD, 0xEF, 1, 0x77}));
  EXPECT_EQ(result, "7902; 10000001 ABCDEF01");
  device.Check7902Report(result, Bytes({255}));  // no FHR feature: an empty flash
  EXPECT_EQ(result, "7902; " + zero_entries);
  // An empty answer clears the result, so the text of the previous call isn't taken for a new one.
  device.Check7902Report(result, "");
  EXPECT_EQ(result, "");
}

TEST_F(DeviceStateTest, FhrRepeatReadsAreBounded) {
  TLogCapture log;
  TTestDevice device(QZ_CDC, peerColdfire, log.Id());
  device.FSession.DirectCmdWrite = true;
  // With this bit set, 255 no longer stands for an empty flash as in the test above; it makes the
  // device read again.
  device.FReported.HardFeature = 0x4000;
  TQZ_ReportDevice report_device(&device);
  device.ReadFHRData(&report_device);
  std::string result;
  // A device that kept answering 255 could otherwise cause requests without end. Twenty such
  // answers may add no more than kMaxFHRRepeatReads writes to the first request; then the read is
  // dropped with an error line and an empty result.
  for (int i = 0; i < 20; ++i) device.Check7902Report(result, Bytes({255}));
  EXPECT_EQ(result, "");
  EXPECT_EQ(device.Writes().size(), 1u + TQZ_BaseDevice::kMaxFHRRepeatReads);
  EXPECT_EQ(device.FSession.FHRReportDevice, nullptr);
  EXPECT_NE(log.Text().find("ERROR: TQZ_BaseDevice.ReadFHRData repeat FHRReadCount=0"),
            std::string::npos);
}

}  // namespace
