#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dev_resources.h"
#include "helpers.h"
#include "image_makers.h"
#include "road_test_bed.h"

namespace road_test {
namespace {

const std::string kResetP("\x85P");
const std::string kResetQ("\x85Q");
const std::string kSwitch("\x85\x32", 2);

std::string Image(size_t size, int seed) {
  std::string image(size, '\0');
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 13 + seed + i / 509) & 0xFF);
  return image;
}

std::string ByteCount(size_t n) {
  return std::string("\x85\x30", 2) + LongWordToBinStr(static_cast<uint32_t>(n));
}

class FirmwareUpdateTest : public RoadFileTest {
 public:
  // A user who presses Cancel once `when` holds.
  void CancelWhen(std::function<bool()> when) {
    user_ = std::thread([this, when] {
      WaitUntil(when, std::chrono::seconds(30));
      up_->SetCancelUpdate();
    });
  }
  // The programming wait gives up after a few passes.
  void ShortProgrammingWait(int32_t passes = 3) {
    TQZ_Uploader::TUp_ReturnLimits limits = limits_;
    limits.ProgramPasses = passes;
    up_->SetReturnLimits(limits);
  }
};

// One table per road: the fault, the messages with their kinds, whether the
// device was reset, the worker's result.
struct TUpdateCase {
  std::string label;
  std::function<void(FirmwareUpdateTest&)> setup;
  std::vector<TMessageRecord> messages;  // after the start note
  bool switched;                         // the partition switch was sent
  bool reset;
  TUp_Result result;
};

void RunUpdateTable(FirmwareUpdateTest& t, TUp_ProcessorType upp,
                    const std::vector<TUpdateCase>& cases, int lan_host = 166) {
  const std::string proc = ProcessorTypeToStr(upp);
  const std::string image = Image(upp == upp_LAN ? 1440 * 12 + 7 : 128 * 300 + 5, 3);
  const std::string file = t.WriteFile(proc == "LAN" ? "W6_1.21.bin" : "Y6_1.21.bin", image);
  for (const TUpdateCase& c : cases) {
    SCOPED_TRACE(proc + ": " + c.label);
    if (upp == upp_LAN)
      t.AddLan(lan_host);
    else
      t.AddUsb();
    ASSERT_EQ(t.up_->SetFWFileName(file, false), up_NoError);
    c.setup(t);
    const size_t from = t.Messages().size();
    ASSERT_EQ(t.up_->DoUpdate(upp), up_ThreadRunning);
    const auto results = t.WorkerResults();
    if (t.user_.joinable()) t.user_.join();
    std::vector<TMessageRecord> expected = {{"Update " + proc + ": " + file, mk_Info}};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    t.ExpectMessages(from, expected);
    EXPECT_EQ(results.at(upp), c.result);
    TSimFirmwareRoad& road = upp == upp_LAN ? *t.lan_road_ : *t.usb_road_;
    EXPECT_EQ(road.SawCommand(kSwitch), c.switched);
    EXPECT_EQ(road.SawCommand(kResetP), c.reset);
    // The window reads the version afresh after every update that got past the open.
    const bool opened = c.label != "open refused";
    EXPECT_EQ(t.up_->DeviceInfo(upp).Version.VersionText.empty(), opened);
    if (upp == upp_LAN) {
      EXPECT_FALSE(t.up_->NetDevice()->IsConnected());
      t.RemoveLan();
    } else {
      EXPECT_FALSE(t.up_->UsbDevice()->IsConnected());
      t.up_->SetUsbDevice(nullptr);
      t.usb_road_.reset();
      qz_test::TUsbTestBed::Instance().RemoveAll();
    }
    t.up_->SetReturnLimits(t.limits_);
  }
}

TEST_F(FirmwareUpdateTest, LanRoadAndItsFaults) {
  const std::string no_reset = "No reset, please reset Q+Z device manually";
  using R = TLanDeviceSim::TReply;
  using F = FirmwareUpdateTest;
  const std::vector<TUpdateCase> cases = {
      {"programmed and back", [](F&) {}, {}, true, false, up_NoError},
      {"open refused",
       [](F& t) { t.lan_sim_->SetAway(true); },
       {{"*", mk_Error}},
       false,
       false,
       up_OpenError},
      {"block refused",
       [](F& t) { t.lan_sim_->Script("BLK", {R::Answer("no")}); },
       {{"Transmit LAN code failed at 0=(0x0): *", mk_Error}},
       false,
       true,
       up_WriteError},
      {"a piece lost",
       [](F& t) { t.lan_sim_->DropBlockAfter(1440 * 3); },
       {{"Transmit LAN code failed: *", mk_Error}},
       false,
       true,
       up_WriteError},
      {"byte count refused",
       [](F& t) { t.lan_sim_->Script("CMD" + ByteCount(1440 * 12 + 7), {R::Answer("no")}); },
       {{"Programming LAN  canceled: Command denied", mk_Error}},
       false,
       true,
       up_CommandDenied},
      {"no programming answer",
       [](F& t) {
         t.lan_road_->SetProgramming(TSimFirmwareRoad::TProgramming::Silent);
         t.ShortProgrammingWait();
       },
       {{"Programming failed: No response", mk_Error}},
       false,
       true,
       up_ProgrammingFailed},
      {"fault answer",
       [](F& t) { t.lan_road_->SetProgramming(TSimFirmwareRoad::TProgramming::Fault); },
       {{"Programming failed: Error response", mk_Error}},
       false,
       true,
       up_DownloadFailed},
      {"firmware 1.13 takes no ready report",
       [](F& t) {
         t.SetVersion(upp_LAN, 1, 13, "W6");
         t.ShortProgrammingWait();
       },
       {{"Programming failed: No response", mk_Error}},
       false,
       true,
       up_ProgrammingFailed},
      {"cancel during the programming wait",
       [](F& t) {
         t.lan_road_->SetProgramming(TSimFirmwareRoad::TProgramming::Silent);
         t.ShortProgrammingWait(10);
         t.CancelWhen([&t] { return t.up_->Uninterruptible(); });
       },
       {{"Running operation cannot be interrupted", mk_Note},
        {"Programming failed: No response", mk_Error}},
       false,
       true,
       up_ProgrammingFailed},
      {"switch refused",
       [](F& t) { t.lan_sim_->Script("CMD" + kSwitch, {R::Answer("no")}); },
       {{"LAN: Switch Partition failed", mk_Error}},
       false,
       true,
       up_CommandDenied},
      {"not coming back",
       [](F& t) { t.lan_road_->SetRestart(TSimFirmwareRoad::TRestart::NeverBack); },
       // The reset is tried, but its open finds no device, and it says so.
       {{"No device IP 127.0.0.166...", mk_Warning},
        {"Programming LAN failed: " + no_reset, mk_Error},
        {"Reset LAN failed: *", mk_Error}},
       true,
       false,
       up_NoReset},
      {"cancel during the transfer",
       [](F& t) {
         t.CancelWhen([&t] {
           return t.up_->GetProgressRow(ProgressRow(upp_LAN, st_TransmitCode)).Position >= 1440;
         });
       },
       {{"LAN: Canceled by user", mk_Info}},
       false,
       true,
       up_Canceled},
      {"cancel during the return wait",
       [](F& t) {
         TQZ_Uploader::TUp_ReturnLimits limits = t.limits_;
         limits.PingsUntilBack = 40;  // tells the second phase from the first (30)
         t.up_->SetReturnLimits(limits);
         t.lan_road_->SetDowntimePings(1000);
         // Cancel once the device has gone and the wait for its return runs.
         t.CancelWhen([&t] {
           const TUp_Progress row = t.up_->GetProgressRow(ProgressRow(upp_LAN, st_Reset));
           return row.Max == 40 && row.Position >= 2;
         });
       },
       // The device went away for its new firmware: no reset follows (its
       // open would find the device still away and report a failure).
       {{"Canceled by user", mk_Info}, {"Programming LAN failed: Canceled by user", mk_Error}},
       true,
       false,
       up_Canceled},
      {"cancel as the return wait begins",
       [](F& t) {
         // Cancel while the device's "ok" to the switch is on its way: the
         // wait begins with the cancel pending, before any ping has shown
         // the device gone. The device restarts all the same, ending its
         // session: no reset follows into it.
         t.lan_sim_->HoldReply("CMD" + kSwitch);
         t.user_ = std::thread([&t] {
           WaitUntil([&t] { return t.lan_road_->SawCommand(kSwitch); }, std::chrono::seconds(30));
           t.up_->SetCancelUpdate();
           t.lan_sim_->ReleaseReply("CMD" + kSwitch);
         });
       },
       {{"Canceled by user", mk_Info}, {"Programming LAN failed: Canceled by user", mk_Error}},
       true,
       false,
       up_Canceled},
  };
  RunUpdateTable(*this, upp_LAN, cases);
}

TEST_F(FirmwareUpdateTest, UsbRoadAndItsFaults) {
  const std::string no_reset = "No reset, please reset Q+Z device manually";
  using F = FirmwareUpdateTest;
  const std::vector<TUpdateCase> cases = {
      {"programmed and back", [](F&) {}, {}, true, false, up_NoError},
      {"open refused",
       [](F& t) { qz_test::TUsbTestBed::Instance().Remove(t.usb_road_->UsbDevice()); },
       {{"*", mk_Error}},
       false,
       false,
       up_OpenError},
      {"a piece lost",
       [](F& t) { t.usb_road_->LoseCodeBlockAt(128 * 7); },
       {{"Programming failed: Error response", mk_Error}},
       false,
       true,
       up_DownloadFailed},
      {"no programming answer",
       [](F& t) {
         t.usb_road_->SetProgramming(TSimFirmwareRoad::TProgramming::Silent);
         t.ShortProgrammingWait();
       },
       {{"Programming failed: No response", mk_Error}},
       false,
       true,
       up_ProgrammingFailed},
      {"not coming back",
       [](F& t) { t.usb_road_->SetRestart(TSimFirmwareRoad::TRestart::NeverGone); },
       {{"Programming USB failed: " + no_reset, mk_Error},
        {"Reset USB failed: " + no_reset, mk_Error}},
       true,
       true,
       up_NoReset},
      {"cancel during the transfer",
       [](F& t) {
         t.CancelWhen([&t] {
           return t.up_->GetProgressRow(ProgressRow(upp_USB, st_TransmitCode)).Position >= 1280;
         });
       },
       // Seen at the loop's test point before a piece ("USB: Canceled by
       // user") or by the piece's write itself ("Canceled by user").
       {{"*Canceled by user", mk_Info}},
       false,
       true,
       up_Canceled},
  };
  RunUpdateTable(*this, upp_USB, cases);
}

// The USB device refuses one command of the update (it stalls its OUT
// transfer): the step fails with its message and result, nothing after it
// is sent, and the reset still reaches the device.
TEST_F(FirmwareUpdateTest, AUsbCommandRefusedDuringTheUpdate) {
  struct TRefusalCase {
    std::string label;
    bool scrambled;
    std::string refused;  // prefix of the refused command
    std::string last;     // prefix of the last command the device took before the reset
    std::string message;  // "*" at its end: a prefix
    TUp_Result result;
    TUp_Step step;  // the row of the refused step
    TUp_ProgressState row;
  };
  const std::string image = Image(128 * 6 + 5, 7);
  const std::string block_128("\x85\x26\0\0\0\x80", 6);
  const std::string block_256("\x85\x26\0\0\x01\0", 6);
  const std::string block_768("\x85\x26\0\0\x03\0", 6);
  const std::string unscramble =
      std::string("\x85\x27", 2) + LongWordToBinStr(static_cast<uint32_t>(image.size()));
  const std::vector<TRefusalCase> cases = {
      {"code block", false, block_256, block_128, "Transmit USB canceled: *", up_WriteError,
       st_TransmitCode, ps_Failed},
      // The unscramble command ends the transfer: the transfer failed.
      {"unscramble", true, unscramble, block_768, "Transmit USB code failed: *", up_WriteError,
       st_TransmitCode, ps_Failed},
      {"byte count", false, ByteCount(image.size()), block_768,
       "Programming USB  canceled: " + UpResultToStr(up_WriteError), up_WriteError, st_Program,
       ps_None},
      {"partition switch", false, kSwitch, ByteCount(image.size()), "USB: Switch Partition failed",
       up_WriteError, st_Program, ps_Done},
  };
  const std::string plain = WriteFile("Y6_1.21.bin", image);
  const std::string scrambled = WriteFile("Y6_1.21_Blow.bin", image);
  for (const TRefusalCase& c : cases) {
    SCOPED_TRACE(c.label + " refused");
    AddUsb();
    usb_road_->RefuseUsbCommand(c.refused);
    const std::string file = c.scrambled ? scrambled : plain;
    ASSERT_EQ(up_->SetFWFileName(file, false), up_NoError);
    const size_t from = Messages().size();
    ASSERT_EQ(up_->DoUpdate(upp_USB), up_ThreadRunning);
    EXPECT_EQ(WorkerResults().at(upp_USB), c.result);
    ExpectMessages(from, {{"Update USB: " + file, mk_Info}, {c.message, mk_Error}});
    // A message ending in the device's error text has one.
    const auto messages = MessagesFrom(from);
    if (c.message.back() == '*' && messages.size() == 2) {
      EXPECT_GT(messages[1].Text.size(), c.message.size() - 1) << messages[1].Text;
    }
    const TUp_Progress row = up_->GetProgressRow(ProgressRow(upp_USB, c.step));
    EXPECT_EQ(row.State, c.row);
    if (c.step == st_TransmitCode) {
      EXPECT_EQ(row.Position, c.refused == block_256 ? 256 : 773);
    }
    // Nothing after the refused command but the reset, which the device took.
    std::vector<std::string> road = usb_road_->RoadCommands();
    ASSERT_GE(road.size(), 2u);
    EXPECT_EQ(road.back(), kResetP);
    EXPECT_EQ(road[road.size() - 2].compare(0, c.last.size(), c.last), 0);
    EXPECT_TRUE(usb_road_->WaitRestarted(1));
    EXPECT_FALSE(up_->UsbDevice()->IsConnected());
    up_->SetUsbDevice(nullptr);
    usb_road_.reset();
    qz_test::TUsbTestBed::Instance().RemoveAll();
  }
}

// An image of no bytes, or of its header only, is refused before the device
// is opened: nothing reaches it, it is neither switched nor reset.
TEST_F(FirmwareUpdateTest, AnImageWithoutCodeIsRefusedBeforeTheDeviceIsOpened) {
  for (TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
    for (size_t size : {size_t{0}, size_t{16}}) {
      const std::string proc = ProcessorTypeToStr(upp);
      SCOPED_TRACE(proc + ", " + std::to_string(size) + " bytes");
      if (upp == upp_LAN)
        AddLanAt("127.0.3.1");
      else
        AddUsb();
      const std::string file =
          WriteFile(proc + "_1.21_" + std::to_string(size) + ".bin", Image(size, 5));
      ASSERT_EQ(up_->SetFWFileName(file, false), up_NoError);
      const size_t from = Messages().size();
      ASSERT_EQ(up_->DoUpdate(upp), up_ThreadRunning);
      EXPECT_EQ(WorkerResults().at(upp), up_NotFirmwareFile);
      ExpectMessages(from, {{"Update " + proc + ": " + file, mk_Info},
                            {"Not a firmware file: " + file + " (" + proc + " image of " +
                                 std::to_string(size) + " bytes)",
                             mk_Error}});
      if (upp == upp_LAN) {
        EXPECT_TRUE(lan_sim_->Requests().empty());
        EXPECT_TRUE(lan_road_->RoadCommands().empty());
        up_->SetNetDevice(nullptr);
        lan_sim_.reset();
        lan_road_.reset();
      } else {
        EXPECT_TRUE(usb_road_->RoadCommands().empty());
        EXPECT_FALSE(up_->UsbDevice()->IsConnected());
        up_->SetUsbDevice(nullptr);
        usb_road_.reset();
        qz_test::TUsbTestBed::Instance().RemoveAll();
      }
    }
  }
}

// A restart command written while the device's command delay runs waits in
// the report device's queue; a refusal of its write there is the command's.
TEST_F(FirmwareUpdateTest, ARestartCommandRefusedFromTheQueueIsReported) {
  AddUsb();
  ASSERT_EQ(up_->OpenDevice(upp_USB, true, true), up_NoError) << up_->LastError();
  ASSERT_NE(up_->GetReportDevice(upp_USB, true), nullptr);
  usb_road_->RefuseUsbCommand(kSwitch);
  up_->UsbDevice()->SetDelayNextCmdMs(20);
  EXPECT_EQ(up_->WriteRestartCommand(upp_USB, kSwitch), up_WriteError);
  EXPECT_FALSE(up_->UsbDevice()->FResult.ErrorText.Get().empty());
  EXPECT_EQ(up_->GetWaitState(), waitNotSet);  // no return is awaited
  EXPECT_FALSE(usb_road_->SawCommand(kSwitch));
  up_->CloseDevice(upp_USB, false);
}

// 1.14 is the first firmware that answers 7E FE / 7E FD; 1.13 ends its
// programming by clearing its buffer and has no fault answer.
TEST_F(FirmwareUpdateTest, TheBoundaryPairOfTheProgrammingAnswer) {
  using F = FirmwareUpdateTest;
  for (TUp_ProcessorType upp : {upp_LAN, upp_USB}) {
    const auto device = [upp](int minor, TSimFirmwareRoad::TProgramming programming) {
      return [upp, minor, programming](F& t) {
        TSimVrx2Processor& p = upp == upp_LAN ? *t.lan_processor_ : *t.usb_processor_;
        TSimVrx2Processor::TVersion v = p.Version();
        v.Minor = minor;
        p.SetVersion(v);
        t.SetVersion(upp, 1, minor, v.Board);
        (upp == upp_LAN ? t.lan_road_ : t.usb_road_)->SetProgramming(programming);
        t.ShortProgrammingWait();
      };
    };
    using P = TSimFirmwareRoad::TProgramming;
    const std::vector<TUpdateCase> cases = {
        {"1.13 ready", device(13, P::Ready), {}, true, false, up_NoError},
        {"1.13 fault: no answer at all",
         device(13, P::Fault),
         {{"Programming failed: No response", mk_Error}},
         false,
         true,
         up_ProgrammingFailed},
        {"1.14 ready", device(14, P::Ready), {}, true, false, up_NoError},
        {"1.14 fault answer",
         device(14, P::Fault),
         {{"Programming failed: Error response", mk_Error}},
         false,
         true,
         up_DownloadFailed},
    };
    RunUpdateTable(*this, upp, cases, 229);
  }
}

// The programming wait refuses a cancel, so it is bounded in time whatever
// the device sends: one that only ever clears its buffer does not hold it.
TEST_F(FirmwareUpdateTest, TheProgrammingWaitIsBoundedInTime) {
  for (TUp_ProcessorType upp : {upp_LAN, upp_USB}) {
    SCOPED_TRACE(ProcessorTypeToStr(upp));
    if (upp == upp_LAN)
      AddLan(230);
    else
      AddUsb();
    TSimFirmwareRoad& road = upp == upp_LAN ? *lan_road_ : *usb_road_;
    road.SetProgramming(TSimFirmwareRoad::TProgramming::KeepsClearing);
    ShortProgrammingWait(3);
    ASSERT_EQ(up_->OpenDevice(upp, true, true), up_NoError);
    TQZ_BaseDevice* device = up_->GetDevice(upp);
    ASSERT_EQ(up_->WriteDevice(device, ByteCount(0)), up_NoError);
    // A wait that the clearing held would not return while the device
    // keeps clearing: the test's own time-out would end it.
    const uint64_t start = GetTicks();
    EXPECT_EQ(up_->WaitESPReady(device), up_ProgrammingFailed);
    EXPECT_GE(GetTicks() - start, 3000u);
    up_->CloseDevice(upp, false);
    if (upp == upp_USB) {
      up_->SetUsbDevice(nullptr);
      usb_road_.reset();
      qz_test::TUsbTestBed::Instance().RemoveAll();
    }
  }
}

// A device that reboots while it keeps clearing its buffer for the
// programming answer comes back without the clearing: its version is read,
// and the clearing ended well before its last report.
TEST_F(FirmwareUpdateTest, ARebootEndsTheClearingOfTheProgrammingWait) {
  AddLanAt("127.0.7.2");  // an address no other test listens at
  lan_road_->SetProgramming(TSimFirmwareRoad::TProgramming::KeepsClearing);
  ASSERT_EQ(up_->OpenDevice(upp_LAN, true, true), up_NoError);
  ASSERT_EQ(up_->WriteDevice(up_->GetDevice(upp_LAN), ByteCount(0)), up_NoError);
  ASSERT_TRUE(WaitUntil([&] { return lan_road_->SawCommand(std::string("\x85\x30", 2)); },
                        std::chrono::seconds(30)));
  lan_sim_->Reboot();
  up_->CloseDevice(upp_LAN, false);
  ASSERT_TRUE(lan_sim_->WaitRestarted(lan_sim_->Restarts(), 20000));
  // The reboot ended it, before the device is made to answer again.
  ASSERT_TRUE(
      WaitUntil([&] { return lan_road_->ClearingsEnded() == 1; }, std::chrono::seconds(60)));
  lan_road_->SetProgramming(TSimFirmwareRoad::TProgramming::Ready);
  ASSERT_EQ(up_->OpenDevice(upp_LAN, false, true), up_NoError);
  EXPECT_EQ(up_->GetDeviceFirmwareVersion(upp_LAN), up_NoError);
  up_->CloseDevice(upp_LAN, false);
  EXPECT_LT(lan_road_->ClearedSent(), 750);
}

// Every pass of the programming wait runs, whatever its read waits; an
// answer that comes in the pause of the last pass is still taken.
TEST_F(FirmwareUpdateTest, TheProgrammingWaitRunsEveryPassAndReadsOnceMore) {
  for (TUp_ProcessorType upp : {upp_LAN, upp_USB}) {
    for (const bool answers : {false, true}) {
      SCOPED_TRACE(ProcessorTypeToStr(upp) + (answers ? ", answer in the last pause" : ", silent"));
      if (upp == upp_LAN)
        AddLanAt("127.0.3.2");
      else
        AddUsb();
      TSimFirmwareRoad& road = upp == upp_LAN ? *lan_road_ : *usb_road_;
      const int32_t passes = answers ? 6 : 20;
      ShortProgrammingWait(passes);
      ASSERT_EQ(up_->OpenDevice(upp, true, true), up_NoError);
      TQZ_BaseDevice* device = up_->GetDevice(upp);
      // A pass is the read's wait and the pause of 1 s.
      const uint64_t read_ms = static_cast<uint64_t>(device->Identity().ReadTimeoutMs.load());
      if (answers)
        road.SetAnswerDelay((passes - 1) * (1000 + read_ms) + read_ms + 500);
      else
        road.SetProgramming(TSimFirmwareRoad::TProgramming::Silent);
      ASSERT_EQ(up_->WriteDevice(device, ByteCount(0)), up_NoError);
      const uint64_t start = GetTicks();
      EXPECT_EQ(up_->WaitESPReady(device), answers ? up_NoError : up_ProgrammingFailed);
      const TUp_Progress row = up_->GetProgressRow(ProgressRow(upp, st_Program));
      EXPECT_EQ(row.Max, passes);
      if (!answers) {
        EXPECT_EQ(row.Position, passes);
        EXPECT_EQ(row.State, ps_Failed);
        EXPECT_GE(GetTicks() - start, static_cast<uint64_t>(passes) * 1000);
      } else {
        EXPECT_EQ(row.State, ps_Done);
      }
      up_->CloseDevice(upp, false);
      if (upp == upp_LAN) {
        up_->SetNetDevice(nullptr);
        lan_sim_.reset();
        lan_road_.reset();
      } else {
        up_->SetUsbDevice(nullptr);
        usb_road_.reset();
        qz_test::TUsbTestBed::Instance().RemoveAll();
      }
    }
  }
}

// The LAN device closes its data connection during the transfer, once it
// has the byte count, or as it takes the byte count, answered late, so that
// the loss is seen before the programming wait begins: no answer can come
// back, so the transfer or the programming wait ends at once, and the
// device is reset.
TEST_F(FirmwareUpdateTest, ALostLanDataConnectionEndsTheUpdateAtOnce) {
  const std::string image = Image(1440 * 100 + 7, 8);
  const std::string file = WriteFile("W6_1.21.bin", image);
  for (const char* lost :
       {"lost during the transfer", "lost in the programming wait", "lost with the byte count"}) {
    SCOPED_TRACE(lost);
    const bool in_transfer = lost == std::string("lost during the transfer");
    AddLanAt("127.0.3.4");
    // The clock waits for the loss to be seen, so only a wait that ignored
    // it would run out its passes, however loaded the machine.
    const TQZ_NetworkDevice& device = *up_->NetDevice();
    const size_t opened = lan_sim_->DataConnectionsOpened();  // by the reads before
    clock_.Hold.Set(TClockHold::FromDropToNotice(
        [this, opened] {
          return lan_sim_->DataConnectionsOpened() > opened && !lan_sim_->DataConnected();
        },
        [&device] { return !device.FSession.PortIsOpened.load(); }));
    constexpr int32_t kPasses = 300;
    ShortProgrammingWait(kPasses);
    if (in_transfer) {
      lan_sim_->CloseDataAfterBlock(1440 * 5);  // early: the loss has the rest to be seen in
    } else if (lost == std::string("lost with the byte count")) {
      lan_road_->SetProgramming(TSimFirmwareRoad::TProgramming::Silent);
      lan_sim_->DropDataOnCommand(ByteCount(image.size()), TLanDeviceSim::TDrop::Close, 400);
    } else {
      // The device takes the byte count, drops its data connection and
      // never answers.
      lan_road_->SetProgramming(TSimFirmwareRoad::TProgramming::Silent);
      user_ = std::thread([this, count = ByteCount(image.size())] {
        WaitUntil([&] { return SentPrefix(LanCommands(), count); }, std::chrono::seconds(30));
        lan_sim_->CloseData();
      });
    }
    ASSERT_EQ(up_->SetFWFileName(file, false), up_NoError);
    const size_t from = Messages().size();
    ASSERT_EQ(up_->DoUpdate(upp_LAN), up_ThreadRunning);
    EXPECT_EQ(WorkerResults().at(upp_LAN), up_NoConnection);
    if (user_.joinable()) user_.join();
    clock_.Hold.Clear();
    ExpectMessages(from, {{"Update LAN: " + file, mk_Info},
                          {in_transfer ? "Transmit LAN code failed: No connection"
                                       : "Programming failed: No connection",
                           mk_Error}});
    const TUp_Progress transfer = up_->GetProgressRow(ProgressRow(upp_LAN, st_TransmitCode));
    const TUp_Progress program = up_->GetProgressRow(ProgressRow(upp_LAN, st_Program));
    if (in_transfer) {
      EXPECT_EQ(transfer.State, ps_Failed);
      EXPECT_LT(transfer.Position, static_cast<int32_t>(image.size()));
      EXPECT_FALSE(SentPrefix(LanCommands(), ByteCount(image.size()).substr(0, 2)));
    } else {
      // The loss ended it (its result and message say so), not its passes.
      EXPECT_EQ(program.State, ps_Failed);
      EXPECT_LT(program.Position, kPasses);
    }
    EXPECT_FALSE(lan_road_->SawCommand(kSwitch));
    EXPECT_TRUE(lan_road_->SawCommand(kResetP));
    EXPECT_FALSE(up_->NetDevice()->IsConnected());
    RemoveLan();
    up_->SetReturnLimits(limits_);
  }
}

// A device may leave the bus the moment it has the restart command; the
// return wait is armed before the command goes out, so the leave counts.
TEST_F(FirmwareUpdateTest, AUsbDeviceThatLeavesAtOnceIsSeenLeavingAndBack) {
  const std::string image = Image(128 * 4 + 3, 4);
  const std::string file = WriteFile("Y6_1.21.bin", image);
  for (int leave_ms : {0, 1, 0, 1}) {
    for (const bool factory : {false, true}) {
      SCOPED_TRACE(std::string(factory ? "factory switch" : "update") + ", leaves after " +
                   std::to_string(leave_ms) + " ms");
      AddUsb();
      usb_road_->SetRestartTiming(leave_ms, 0);
      const size_t from = Messages().size();
      if (factory) {
        ASSERT_EQ(up_->DoFactoryPartition(upp_USB), up_ThreadRunning);
      } else {
        ASSERT_EQ(up_->SetFWFileName(file, false), up_NoError);
        ASSERT_EQ(up_->DoUpdate(upp_USB), up_ThreadRunning);
      }
      EXPECT_EQ(WorkerResults().at(upp_USB), up_NoError);
      ExpectMessages(from,
                     {{factory ? "USB: Switch back to factory partition..." : "Update USB: " + file,
                       mk_Info}});
      EXPECT_TRUE(usb_road_->WaitRestarted(1));
      EXPECT_EQ(usb_road_->Restarts(), 1);
      EXPECT_FALSE(usb_road_->SawCommand(kResetP));
      up_->SetUsbDevice(nullptr);
      usb_road_.reset();
      qz_test::TUsbTestBed::Instance().RemoveAll();
    }
  }
}

// A cancel during the USB return wait ends the wait as a cancel; the device
// was not seen leaving, so the reset that follows is sent all the same (and
// its own wait, with no cancel, finds that the device never left), and the
// operation keeps the wait's result.
TEST_F(FirmwareUpdateTest, ACancelDuringTheUsbReturnWaitStillResetsTheDevice) {
  const std::string no_reset = "No reset, please reset Q+Z device manually";
  AddUsb();
  usb_road_->SetRestart(TSimFirmwareRoad::TRestart::NeverGone);
  const std::string file = WriteFile("Y6_1.21.bin", Image(128 * 4, 6));
  ASSERT_EQ(up_->SetFWFileName(file, false), up_NoError);
  CancelWhen([this] {
    return up_->GetWaitState() == waitDetachAttach && usb_road_->Restarts() == 0 &&
           usb_road_->SawCommand(kSwitch);
  });
  const size_t from = Messages().size();
  ASSERT_EQ(up_->DoUpdate(upp_USB), up_ThreadRunning);
  EXPECT_EQ(WorkerResults().at(upp_USB), up_Canceled);
  user_.join();
  ExpectMessages(from, {{"Update USB: " + file, mk_Info},
                        {"Canceled by user", mk_Info},
                        {"Programming USB failed: Canceled by user", mk_Error},
                        {"Reset USB failed: " + no_reset, mk_Error}});
  EXPECT_TRUE(usb_road_->SawCommand(kResetP));
  EXPECT_FALSE(up_->GetCancel());
}

// From the moment the reset begins until its command has gone out no cancel
// stops it: the user presses Cancel in the return wait of a switch the
// device ignores, and again while the reset opens the device. The reset is
// sent and the device restarts; the new cancel ends only the reset's own
// wait, as a cancel: a reset that reached the device is no failure.
TEST_F(FirmwareUpdateTest, ASecondCancelAsTheResetOpensTheDeviceDoesNotStopTheReset) {
  AddUsb();
  usb_road_->SetRestart(TSimFirmwareRoad::TRestart::NeverGone);
  const std::string file = WriteFile("Y6_1.21.bin", Image(128 * 4, 7));
  ASSERT_EQ(up_->SetFWFileName(file, false), up_NoError);
  CancelWhen([this] {
    return up_->GetWaitState() == waitDetachAttach && usb_road_->Restarts() == 0 &&
           usb_road_->SawCommand(kSwitch);
  });
  // The update's open is the first, the reset's the second; the device
  // takes the reset.
  std::atomic<int> pressed{0};
  usb_road_->SetOnOpen([this, &pressed](int opens) {
    if (opens != 2) return;
    usb_road_->SetRestart(TSimFirmwareRoad::TRestart::Back);
    up_->SetCancelUpdate();
    ++pressed;
  });
  const size_t from = Messages().size();
  ASSERT_EQ(up_->DoUpdate(upp_USB), up_ThreadRunning);
  EXPECT_EQ(WorkerResults().at(upp_USB), up_Canceled);
  user_.join();
  usb_road_->SetOnOpen(nullptr);
  EXPECT_EQ(pressed.load(), 1);
  EXPECT_TRUE(usb_road_->SawCommand(kResetP));
  EXPECT_TRUE(usb_road_->WaitRestarted(1));
  ExpectMessages(from, {{"Update USB: " + file, mk_Info},
                        {"Canceled by user", mk_Info},
                        {"Programming USB failed: Canceled by user", mk_Error},
                        {"Canceled by user", mk_Info}});
  EXPECT_EQ(log_.Text().find("WriteDevice CancelUser"), std::string::npos);
  EXPECT_FALSE(up_->GetCancel());
}

// A cancel in the return wait after the device has gone away for its new
// firmware, on either transport: the wait ends as a cancel, and no reset
// follows (it would meet the device on its way back and report a failure
// for a device that took the switch).
TEST_F(FirmwareUpdateTest, ACancelOnceTheDeviceLeftForItsNewFirmwareSendsNoReset) {
  for (const TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
    const std::string proc = ProcessorTypeToStr(upp);
    SCOPED_TRACE(proc);
    if (upp == upp_USB) {
      AddUsb();
      usb_road_->SetRestartTiming(TSimFirmwareRoad::kDefaultLeaveMs, 3000);
      CancelWhen([this] { return up_->GetWaitState() == waitDetachedAttach; });
    } else {
      AddLanAt("127.0.3.8");
      TQZ_Uploader::TUp_ReturnLimits limits = limits_;
      limits.PingsUntilBack = 1000;
      up_->SetReturnLimits(limits);
      lan_road_->SetDowntimePings(100000);
      CancelWhen([this] {
        const TUp_Progress row = up_->GetProgressRow(ProgressRow(upp_LAN, st_Reset));
        return row.Max == 1000 && row.Position >= 2;
      });
    }
    const std::string file = WriteFile(proc == "LAN" ? "W6_1.21.bin" : "Y6_1.21.bin",
                                       Image(upp == upp_LAN ? 1440 * 2 : 128 * 4, 9));
    ASSERT_EQ(up_->SetFWFileName(file, false), up_NoError);
    const size_t from = Messages().size();
    ASSERT_EQ(up_->DoUpdate(upp), up_ThreadRunning);
    EXPECT_EQ(WorkerResults().at(upp), up_Canceled);
    user_.join();
    ExpectMessages(from, {{"Update " + proc + ": " + file, mk_Info},
                          {"Canceled by user", mk_Info},
                          {"Programming " + proc + " failed: Canceled by user", mk_Error}});
    TSimFirmwareRoad& road = upp == upp_LAN ? *lan_road_ : *usb_road_;
    EXPECT_TRUE(road.SawCommand(kSwitch));
    EXPECT_FALSE(road.SawCommand(kResetP));
    EXPECT_FALSE(up_->GetCancel());
    if (upp == upp_USB) {
      EXPECT_TRUE(usb_road_->WaitRestarted(1));
      EXPECT_FALSE(up_->UsbDevice()->IsConnected());
      up_->SetUsbDevice(nullptr);
      usb_road_.reset();
      qz_test::TUsbTestBed::Instance().RemoveAll();
    } else {
      EXPECT_FALSE(up_->NetDevice()->IsConnected());
      RemoveLan();
    }
    up_->SetReturnLimits(limits_);
  }
}

// Nothing of one run reaches the next. A configuration write on a device
// that takes 0x85 'Q' cannot open it, nor can its reset; the next
// operation, an update whose transfer the device refuses, resets with the
// update's own command.
TEST_F(FirmwareUpdateTest, ARunInheritsNothingOfTheRunBefore) {
  AddLanAt("127.0.3.5");
  lan_sim_->SetAway(true);
  TQZ_FlashVariables config;
  config.NickName = "rack-9";
  config.ChangeMask = cm_NickName;
  ASSERT_EQ(up_->DoConfig(upp_LAN, config), up_ThreadRunning);
  EXPECT_EQ(WorkerResults().at(upp_LAN), up_OpenError);
  EXPECT_FALSE(lan_road_->SawCommand(kResetQ));
  lan_sim_->SetAway(false);
  lan_sim_->Script("BLK", {TLanDeviceSim::TReply::Answer("no")});
  ASSERT_EQ(up_->SetFWFileName(WriteFile("W6_1.21.bin", Image(1440 * 2, 8)), false), up_NoError);
  ASSERT_EQ(up_->DoUpdate(upp_LAN), up_ThreadRunning);
  EXPECT_EQ(WorkerResults().at(upp_LAN), up_WriteError);
  EXPECT_TRUE(lan_road_->SawCommand(kResetP));
  EXPECT_FALSE(lan_road_->SawCommand(kResetQ));
}

// A failed LAN piece of the built-in image: the log names offset and
// length, never the image's bytes.
TEST_F(FirmwareUpdateTest, NoImageBytesInTheLogOfAFailedBuiltInUpdate) {
  AddLan(235);
  SetVersion(upp_USB, 1, 32, "Y6");  // only the LAN half differs
  lan_sim_->DropBlockAfter(1440 * 2);
  ASSERT_EQ(up_->DoUpdateStream(), up_ThreadRunning);
  EXPECT_NE(WorkerResults().at(upp_LAN), up_NoError);
  const std::string log = log_.Text();
  EXPECT_NE(log.find(".TransmitESPCode Net failed offset="), std::string::npos);
  const std::string image = DevLanHalf();
  ASSERT_GE(image.size(), 1440u * 3);
  const std::string hex = StringToHex(image);
  for (size_t at = 0; at + 16 <= image.size(); at += 8) {
    ASSERT_EQ(log.find(hex.substr(at * 2, 32)), std::string::npos) << "image bytes at " << at;
    ASSERT_EQ(log.find(image.substr(at, 16)), std::string::npos) << "raw image bytes at " << at;
  }
}

// Firmware before 1.14 ends its programming by clearing its buffer. The
// cleared buffer of the device's greeting, long before the request, is no
// such answer, and a ready report means nothing to that firmware.
TEST_F(FirmwareUpdateTest, OldFirmwareIsReadyOnlyOnTheClearedBufferAfterTheRequest) {
  using F = FirmwareUpdateTest;
  const auto old_device = [](F& t, TUp_ProcessorType upp) {
    TSimVrx2Processor& p = upp == upp_LAN ? *t.lan_processor_ : *t.usb_processor_;
    TSimVrx2Processor::TVersion v = p.Version();
    v.Minor = 13;
    p.SetVersion(v);
    t.SetVersion(upp, 1, 13, v.Board);
  };
  for (TUp_ProcessorType upp : {upp_LAN, upp_USB}) {
    const std::vector<TUpdateCase> cases = {
        {"firmware 1.13 programmed",
         [&](F& t) { old_device(t, upp); },
         {},
         true,
         false,
         up_NoError},
        {"firmware 1.13 silent after the request",
         [&](F& t) {
           old_device(t, upp);
           (upp == upp_LAN ? t.lan_road_ : t.usb_road_)
               ->SetProgramming(TSimFirmwareRoad::TProgramming::Silent);
           t.ShortProgrammingWait();
         },
         {{"Programming failed: No response", mk_Error}},
         false,
         true,
         up_ProgrammingFailed},
        {"firmware 1.13 takes no ready report",
         [&](F& t) {
           t.SetVersion(upp, 1, 13, upp == upp_LAN ? "W6" : "Y6");
           t.ShortProgrammingWait();
         },
         {{"Programming failed: No response", mk_Error}},
         false,
         true,
         up_ProgrammingFailed},
    };
    RunUpdateTable(*this, upp, cases, 227);
  }
}

// Over LAN the programming wait takes a report as soon as it comes, not
// after the pause of a pass that found nothing yet.
TEST_F(FirmwareUpdateTest, TheLanProgrammingWaitTakesTheReportAsItComes) {
  AddLan(228);
  ASSERT_EQ(up_->OpenDevice(upp_LAN, true, true), up_NoError);
  ASSERT_TRUE(WaitUntil([&] { return lan_sim_->DataConnected(); }));
  // A read that waits longer than any test: however late the report comes
  // on a loaded machine, the first pass's read takes it.
  TQZ_BaseDevice* device = up_->NetDevice();
  const auto read_ms = static_cast<uint32_t>(device->Identity().ReadTimeoutMs.load());
  device->SetReadTimeoutMs(kLongerThanAnyTestMs);
  std::thread sender([&] {
    // The device answers a moment after the wait has begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lan_road_->SendReports({qz_test::EspReportBuilder(0x73).Word(0xFD)});
  });
  const uint64_t skipped = clock_.Skipped();
  const TUp_Result result = up_->WaitESPReady(device);
  sender.join();
  EXPECT_EQ(result, up_NoError);
  // No pass counted: no pass's pause was taken.
  EXPECT_LT(clock_.Skipped() - skipped, TQZ_Uploader::kProgramPassMs / 2);
  device->SetReadTimeoutMs(read_ms);

  // A silent device: the wait sleeps in its reads and pauses, it does not spin.
  ShortProgrammingWait(5);
  const auto cpu_ms = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  };
  const double before = cpu_ms();
  EXPECT_EQ(up_->WaitESPReady(device), up_ProgrammingFailed);
  EXPECT_LT(cpu_ms() - before, 150.0);
  up_->CloseDevice(upp_LAN, false);
}

TEST_F(FirmwareUpdateTest, TheBytesTheDeviceGotAndTheCommandsAroundThem) {
  // LAN: one block transfer, then the byte count.
  AddLan(167);
  const std::string lan_image = Image(1440 * 3 + 1, 5);
  ASSERT_EQ(up_->SetFWFileName(WriteFile("W6_1.21.bin", lan_image), false), up_NoError);
  ASSERT_EQ(up_->DoUpdate(upp_LAN), up_ThreadRunning);
  EXPECT_EQ(WorkerResults().at(upp_LAN), up_NoError);
  const auto requests = lan_sim_->Requests();
  std::string block;
  for (const auto& r : requests)
    if (r.Word == "BLK") block = r.BlockData;
  EXPECT_EQ(block, lan_image);
  const auto lan = LanCommands();
  EXPECT_TRUE(SentPrefix(lan, ByteCount(lan_image.size())));
  EXPECT_EQ(up_->NewIP(), lan_ip_);

  // USB, scrambled: code blocks of 128 bytes at their offsets, the
  // unscramble command with its programming answer, then the byte count.
  AddUsb();
  const std::string usb_image = Image(128 * 3 + 9, 9);
  // A folder named ..._Blow does not make a plain image scrambled.
  std::filesystem::create_directories(dir_ / "Release_Blow");
  ASSERT_EQ(up_->SetFWFileName(WriteFile("Release_Blow/Y6_1.21.bin", usb_image), false),
            up_NoError);
  ASSERT_EQ(up_->DoUpdate(upp_USB), up_ThreadRunning);
  EXPECT_EQ(WorkerResults().at(upp_USB), up_NoError);
  EXPECT_FALSE(usb_road_->SawCommand(std::string("\x85\x27", 2)));
  ASSERT_EQ(up_->SetFWFileName(WriteFile("Y6_1.21_Blow.bin", usb_image), false), up_NoError);
  // The window selects the device that came back and reads its version.
  up_->SetUsbDevice(nullptr);
  ASSERT_EQ(up_->EnumUsbDevices(false), 1);
  up_->SetUsbDevice(up_->GetUsbDevice(0));
  SetVersion(upp_USB, 1, 20, "Y6");
  const size_t before = usb_road_->RoadCommands().size();
  ASSERT_EQ(up_->DoUpdate(upp_USB), up_ThreadRunning);
  EXPECT_EQ(WorkerResults().at(upp_USB), up_NoError);
  std::vector<std::string> road = usb_road_->RoadCommands();
  road.erase(road.begin(), road.begin() + static_cast<long>(before));
  const std::vector<std::string> expected = {
      std::string("\x85\x26\0\0\0\0", 6) + usb_image.substr(0, 128),
      std::string("\x85\x26\0\0\0\x80", 6) + usb_image.substr(128, 128),
      std::string("\x85\x26\0\0\x01\0", 6) + usb_image.substr(256, 128),
      std::string("\x85\x26\0\0\x01\x80", 6) + usb_image.substr(384),
      std::string("\x85\x27", 2) + LongWordToBinStr(static_cast<uint32_t>(usb_image.size())),
      ByteCount(usb_image.size()),
      kSwitch,
  };
  EXPECT_EQ(road, expected);
  EXPECT_EQ(up_->UsbNameNeu(), "VID_303A&PID_4001#00001A2B_Lab_Rack");
}

}  // namespace
}  // namespace road_test

namespace road_test {
namespace {

class BothProcessorsTest : public FirmwareUpdateTest {
 public:
  // The window selects the devices again after an operation and reads their versions.
  void Reselect(int usb_minor, int lan_minor) {
    up_->SetUsbDevice(nullptr);
    ASSERT_EQ(up_->EnumUsbDevices(false), 1);
    up_->SetUsbDevice(up_->GetUsbDevice(0));
    SetVersion(upp_USB, 1, usb_minor, "Y6");
    SetVersion(upp_LAN, 1, lan_minor, "W6");
  }
  std::string LanBlock(const std::string& word) const {
    std::string block;
    for (const auto& r : lan_sim_->Requests())
      if (r.Word == word) block = r.BlockData;
    return block;
  }
};

TEST_F(BothProcessorsTest, FromAMixedFileAndFromTheBuiltInImage) {
  AddLan(168);
  AddUsb();
  // Both halves of a mixed file, side by side.
  const std::string lan_image = Image(1440 * 2 + 3, 1);
  const std::string usb_image = Image(128 * 5 + 1, 2);
  const std::string file = WriteFile("W6_Y6_1.21.bin", MakeMixedImage(lan_image, usb_image));
  ASSERT_EQ(up_->SetFWFileName(file, true), up_NoError);
  size_t from = Messages().size();
  ASSERT_EQ(up_->DoUpdateBoth(), up_ThreadRunning);
  auto results = WorkerResults();
  EXPECT_EQ(results, (std::map<TUp_ProcessorType, TUp_Result>{{upp_USB, up_NoError},
                                                              {upp_LAN, up_NoError}}));
  ExpectMessages(from, {{"Update USB, LAN: " + file, mk_Info}});
  EXPECT_EQ(LanBlock("BLK"), lan_image);
  EXPECT_EQ(usb_road_->UsbCode(), usb_image);
  EXPECT_FALSE(usb_road_->SawCommand(kResetP) || lan_road_->SawCommand(kResetP));

  // The built-in image: only the processor whose firmware differs.
  Reselect(32, 20);  // USB runs the built-in 1.32 already
  from = Messages().size();
  const size_t usb_commands = usb_road_->RoadCommands().size();
  ASSERT_EQ(up_->DoUpdateStream(), up_ThreadRunning);
  results = WorkerResults();
  EXPECT_EQ(results, (std::map<TUp_ProcessorType, TUp_Result>{{upp_LAN, up_NoError}}));
  ExpectMessages(
      from, {{"Y6-Fimrware already updated", mk_Hint}, {"Update Firmware from resource", mk_Info}});
  // The decrypted half goes with the scrambled marker.
  EXPECT_EQ(LanBlock("BLO"), DevLanHalf());
  EXPECT_EQ(usb_road_->RoadCommands().size(), usb_commands);

  // Both differ: both are updated, the USB half unscrambled by the device.
  Reselect(20, 20);
  from = Messages().size();
  ASSERT_EQ(up_->DoUpdateStream(), up_ThreadRunning);
  results = WorkerResults();
  EXPECT_EQ(results, (std::map<TUp_ProcessorType, TUp_Result>{{upp_USB, up_NoError},
                                                              {upp_LAN, up_NoError}}));
  ExpectMessages(from, {{"Update Firmware from resource", mk_Info}});
  EXPECT_EQ(usb_road_->UsbCode().substr(0, DevUsbHalf().size()), DevUsbHalf());
  EXPECT_TRUE(usb_road_->SawCommand(std::string("\x85\x27", 2) +
                                    LongWordToBinStr(static_cast<uint32_t>(DevUsbHalf().size()))));

  // Both current: nothing to do.
  Reselect(32, 20);
  SetVersion(upp_LAN, 2, 7, "W6");  // as the built-in LAN half
  from = Messages().size();
  EXPECT_EQ(up_->DoUpdateStream(), up_NoError);
  ExpectMessages(from, {{"Fimrware already updated", mk_Warning}});
  EXPECT_FALSE(up_->ThreadRunning());
}

// Start pressed again on the same device after one file choice: each run
// sends its own copy of the chosen file's half, whole and only it, and the
// halves stay loaded for the next run.
TEST_F(BothProcessorsTest, TwoUpdatesFromOneChosenMixedFile) {
  AddLanAt("127.0.7.1");
  AddUsb();
  const std::string lan_image = Image(1440 * 2 + 3, 1);
  const std::string usb_image = Image(128 * 4 + 5, 2);
  const std::string file = WriteFile("W6_Y6_1.21.bin", MakeMixedImage(lan_image, usb_image));
  ASSERT_EQ(up_->SetFWFileName(file, true), up_NoError);
  // The road commands a run sent, from `before` on.
  auto since = [](const std::vector<std::string>& all, size_t before) {
    return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
  };
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("USB run " + std::to_string(run));
    const size_t before = usb_road_->RoadCommands().size();
    ASSERT_EQ(up_->DoUpdate(upp_USB), up_ThreadRunning);
    EXPECT_EQ(WorkerResults().at(upp_USB), up_NoError);
    const auto sent = since(usb_road_->RoadCommands(), before);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], ByteCount(usb_image.size()));
    EXPECT_EQ(usb_road_->UsbCode(), usb_image);
    Reselect(20, 20);
  }
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("both, run " + std::to_string(run));
    const size_t usb_before = usb_road_->RoadCommands().size();
    ASSERT_EQ(up_->DoUpdateBoth(), up_ThreadRunning);
    EXPECT_EQ(WorkerResults(), (std::map<TUp_ProcessorType, TUp_Result>{{upp_USB, up_NoError},
                                                                        {upp_LAN, up_NoError}}));
    EXPECT_EQ(LanBlock("BLK"), lan_image);
    const auto sent = since(usb_road_->RoadCommands(), usb_before);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], ByteCount(usb_image.size()));
    Reselect(20, 20);
  }
}

// A processor whose version is unknown differs from the built-in image and
// is updated; its programming wait takes either answer: the ready report of
// 1.14 and later, or the cleared buffer of older firmware.
TEST_F(BothProcessorsTest, AnUnknownVersionTakesEitherProgrammingAnswer) {
  for (TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
    for (const int device_minor : {20, 13}) {
      const std::string proc = ProcessorTypeToStr(upp);
      SCOPED_TRACE(proc + " runs 1." + std::to_string(device_minor));
      const std::string board = upp == upp_LAN ? "W6" : "Y6";
      if (upp == upp_LAN)
        AddLanAt("127.0.3.3", 1, device_minor);
      else
        AddUsb(1, device_minor);
      // The other processor runs the built-in firmware; this one is not known.
      SetVersion(upp_USB, 1, 32, "Y6");
      SetVersion(upp_LAN, 2, 7, "W6");
      SetVersion(upp, -1, -1, board);
      ShortProgrammingWait(3);
      const size_t from = Messages().size();
      ASSERT_EQ(up_->DoUpdateStream(), up_ThreadRunning);
      EXPECT_EQ(WorkerResults(), (std::map<TUp_ProcessorType, TUp_Result>{{upp, up_NoError}}));
      ExpectMessages(
          from,
          {{(upp == upp_LAN ? "Y6" : "W6") + std::string("-Fimrware already updated"), mk_Hint},
           {"Update Firmware from resource", mk_Info}});
      TSimFirmwareRoad& road = upp == upp_LAN ? *lan_road_ : *usb_road_;
      EXPECT_TRUE(road.SawCommand(kSwitch));
      EXPECT_FALSE(road.SawCommand(kResetP));
      if (upp == upp_LAN) {
        up_->SetNetDevice(nullptr);
        lan_sim_.reset();
        lan_road_.reset();
      } else {
        EXPECT_TRUE(usb_road_->WaitRestarted(1));
        up_->SetUsbDevice(nullptr);
        usb_road_.reset();
        qz_test::TUsbTestBed::Instance().RemoveAll();
      }
      up_->SetNewIP("");
      up_->SetReturnLimits(limits_);
    }
  }
}

// One side fails and resets, the other succeeds: each worker keeps its own
// outcome.
TEST_F(BothProcessorsTest, OneSideFailsWhileTheOtherSucceeds) {
  AddLan(232);
  AddUsb();
  lan_road_->SetProgramming(TSimFirmwareRoad::TProgramming::Fault);
  const std::string file =
      WriteFile("W6_Y6_1.21.bin", MakeMixedImage(Image(1440 * 2, 1), Image(128 * 5, 2)));
  ASSERT_EQ(up_->SetFWFileName(file, true), up_NoError);
  const size_t from = Messages().size();
  ASSERT_EQ(up_->DoUpdateBoth(), up_ThreadRunning);
  EXPECT_EQ(WorkerResults(), (std::map<TUp_ProcessorType, TUp_Result>{
                                 {upp_USB, up_NoError}, {upp_LAN, up_DownloadFailed}}));
  ExpectMessages(from, {{"Update USB, LAN: " + file, mk_Info},
                        {"Programming failed: Error response", mk_Error}});
  EXPECT_TRUE(usb_road_->SawCommand(kSwitch));
  EXPECT_FALSE(usb_road_->SawCommand(kResetP));
  EXPECT_FALSE(lan_road_->SawCommand(kSwitch));
  EXPECT_TRUE(lan_road_->SawCommand(kResetP));
}

// A cancel while both processors wait for their return: each wait ends, and
// the firmware update's reset still reaches each device; the factory switch
// is never followed by one.
TEST_F(BothProcessorsTest, ACancelInARunOnBothProcessors) {
  const std::string no_reset = "No reset, please reset Q+Z device manually";
  for (const bool factory : {false, true}) {
    SCOPED_TRACE(factory ? "factory switch" : "update");
    AddLan(factory ? 234 : 233);
    AddUsb();
    TQZ_Uploader::TUp_ReturnLimits limits = limits_;
    limits.PingsUntilBack = 1000;
    limits.UsbWaitSteps = 2500;  // 5 s of real time at most
    up_->SetReturnLimits(limits);
    usb_road_->SetRestart(TSimFirmwareRoad::TRestart::NeverGone);
    lan_road_->SetDowntimePings(100000);
    // Both are inside their return waits: the LAN one pings for the
    // device's return, the USB one waits for a leave that does not come.
    CancelWhen([this] {
      const TUp_Progress lan = up_->GetProgressRow(ProgressRow(upp_LAN, st_Reset));
      const TUp_Progress usb = up_->GetProgressRow(ProgressRow(upp_USB, st_Reset));
      return lan.Max == 1000 && lan.Position >= 2 && usb.Max == 2500 && usb.Position >= 1;
    });
    const size_t from = Messages().size();
    if (factory) {
      ASSERT_EQ(up_->DoFactoryBoth(), up_ThreadRunning);
    } else {
      const std::string file =
          WriteFile("W6_Y6_1.21.bin", MakeMixedImage(Image(1440 * 2, 1), Image(128 * 5, 2)));
      ASSERT_EQ(up_->SetFWFileName(file, true), up_NoError);
      ASSERT_EQ(up_->DoUpdateBoth(), up_ThreadRunning);
    }
    const auto results = WorkerResults();
    user_.join();
    // The cancel ends both waits as a cancel.
    EXPECT_EQ(results, (std::map<TUp_ProcessorType, TUp_Result>{{upp_USB, up_Canceled},
                                                                {upp_LAN, up_Canceled}}));
    const auto messages = MessagesFrom(from);
    const auto has = [&messages](const std::string& text, TUp_MessageKind kind) {
      return std::find(messages.begin(), messages.end(), TMessageRecord{text, kind}) !=
             messages.end();
    };
    EXPECT_TRUE(has("Canceled by user", mk_Info));
    if (factory) {
      EXPECT_TRUE(has("USB: Switch back to Factory Partition failed: Canceled by user", mk_Error));
      EXPECT_TRUE(has("LAN: Switch back to Factory Partition failed: Canceled by user", mk_Error));
      EXPECT_FALSE(usb_road_->SawCommand(kResetP));
    } else {
      EXPECT_TRUE(has("Programming USB failed: Canceled by user", mk_Error));
      EXPECT_TRUE(has("Programming LAN failed: Canceled by user", mk_Error));
      // The USB device, never seen leaving, got its reset (whose own wait
      // finds that it never left); the LAN device had gone away for its new
      // firmware, so it gets none.
      EXPECT_TRUE(usb_road_->SawCommand(kResetP));
      EXPECT_TRUE(has("Reset USB failed: " + no_reset, mk_Error));
      EXPECT_FALSE(lan_road_->SawCommand(kResetP));
    }
    EXPECT_FALSE(up_->GetCancel());
    up_->SetUsbDevice(nullptr);
    up_->SetNetDevice(nullptr);
    up_->SetNewIP("");
    usb_road_.reset();
    lan_sim_.reset();
    lan_road_.reset();
    qz_test::TUsbTestBed::Instance().RemoveAll();
    up_->SetReturnLimits(limits_);
  }
}

}  // namespace
}  // namespace road_test
