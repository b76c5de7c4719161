#include <fstream>
#include <sstream>

#include "road_test_bed.h"
#include "sim_fpga.h"

namespace road_test {
namespace {

using qz_test::TSimFpga;
using TReply = TSimFpga::TReply;

const std::string kProgram(
    "\x85"
    "D\x05");
const std::string kVerify(
    "\x85"
    "D\x06");
const std::string kDeviceCode(
    "\x85"
    "D\x02");
const std::string kUserCode(
    "\x85"
    "D\x13");

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The FPGA-only build's road: the USB processor, the real libusb path under
// umockdev, with the FPGA behind the simulated processor.
class FpgaUsbTest : public RoadFileTest {
 protected:
  void StartUsb(int minor, uint32_t user_code) {
    AddUsb(1, minor);
    fpga_ = std::make_shared<TSimFpga>(usb_processor_);
    fpga_->SetCodes(0x3F8141CF, user_code);
    qz_test::AttachFpgaToRoad(*usb_road_, fpga_);
  }
  void TearDown() override {
    WaitForWorkers();
    if (fpga_) fpga_->Stop();  // before the road it sends through
    RoadFileTest::TearDown();
  }
  // The window's read of the device: version, then the FPGA codes.
  TUp_Result ReadDevice() {
    EXPECT_EQ(up_->OpenDevice(upp_USB, true, true), up_NoError);
    EXPECT_EQ(up_->GetDeviceFirmwareVersion(upp_USB), up_NoError);
    const TUp_Result r = up_->GetFpgaIDs(upp_USB, id_, code_, type_);
    up_->CloseDevice(upp_USB, false);
    return r;
  }
  std::vector<std::string> FpgaCommands() const { return fpga_->Commands(); }

  std::shared_ptr<TSimFpga> fpga_;
  std::string id_, code_, type_;
};

TEST_F(FpgaUsbTest, BuiltInImageSentScrambledThenProgrammedVerifiedAndReset) {
  StartUsb(23, 0x23050131);
  ASSERT_EQ(ReadDevice(), up_NoError);
  EXPECT_EQ(FpgaCommands(), (std::vector<std::string>{kDeviceCode, kUserCode}));
  EXPECT_EQ(code_, "230501.31");
  const size_t from = Messages().size();
  ASSERT_EQ(up_->DoFpgaStream(upp_USB, ft_MicroSemi, false, true, true), up_ThreadRunning);
  WaitForWorkers();
  ExpectMessages(from, {{"Update FPGA (program,verify) from resource", mk_Info},
                        {"FPGA programming...", mk_Info},
                        {"FPGA verifying...", mk_Info}});
  // The image went out in code blocks and was unscrambled by the device.
  EXPECT_EQ(usb_road_->UsbCode(), FileBytes(QZ_TEST_FPGA_FILE));
  EXPECT_TRUE(usb_road_->SawCommand("\x85\x27"));
  EXPECT_EQ(FpgaCommands(), (std::vector<std::string>{kDeviceCode, kUserCode, kProgram, kVerify}));
  EXPECT_TRUE(usb_road_->SawCommand("\x85Q"));
  EXPECT_TRUE(usb_road_->WaitRestarted(1));  // its arrival ends on a thread of its own
  EXPECT_EQ(usb_road_->Restarts(), 1);
  EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_USB, st_Program)).State, ps_Done);
  EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_USB, st_Reset)).State, ps_Done);
  EXPECT_FALSE(up_->UsbDevice()->IsConnected());
}

TEST_F(FpgaUsbTest, AFailedProgramSkipsVerifyAndStillResets) {
  StartUsb(24, 0x23050131);
  ASSERT_EQ(ReadDevice(), up_NoError);
  fpga_->Script(kProgram, {TReply::Fail(100)});
  const size_t from = Messages().size();
  ASSERT_EQ(up_->DoFpgaStream(upp_USB, ft_MicroSemi, false, true, true), up_ThreadRunning);
  WaitForWorkers();
  ExpectMessages(from, {{"Update FPGA (program,verify) from resource", mk_Info},
                        {"FPGA programming...", mk_Info},
                        {"Program failed: CRC mismatch", mk_ErrorLog}});
  EXPECT_FALSE(fpga_->Commands().empty());
  EXPECT_EQ(fpga_->Commands().back(), kProgram);
  EXPECT_TRUE(usb_road_->SawCommand("\x85Q"));
  EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_USB, st_Program)).State, ps_Failed);
  EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_USB, st_Reset)).State, ps_Done);
}

// The device refuses an action's command: it stalls its transfer and never
// takes it. No answer can come, so the action's wait ends at once, the
// failure names the action, and the reset that follows an erase or a
// program is judged by its own write: the device takes it and comes back.
// A design from a file is sent without the unscramble step, so its first
// action follows the last code block within the command delay: the report
// device queues it, and its write fails inside the action's wait.
struct TRefusedAction {
  const char* Name;
  bool FromFile;
  TUp_FpgaActions Actions;  // erase 1, program 2, verify 4
  std::string Refused;
  const char* Failed;  // the failure message's beginning
};
void PrintTo(const TRefusedAction& c, std::ostream* os) {
  *os << c.Name;
}

class FpgaUsbRefusalTest : public FpgaUsbTest,
                           public ::testing::WithParamInterface<TRefusedAction> {};

TEST_P(FpgaUsbRefusalTest, ARefusedActionEndsItsWaitAtOnceAndTheResetStillCounts) {
  const TRefusedAction& c = GetParam();
  StartUsb(24, 0x23050131);
  ASSERT_EQ(ReadDevice(), up_NoError);
  usb_road_->RefuseUsbCommand(c.Refused);
  const bool erase = c.Actions & 1, program = c.Actions & 2, verify = c.Actions & 4;
  const size_t from = Messages().size();
  const uint64_t skipped = clock_.Skipped();
  if (c.FromFile) {
    // The file's board code is not the device's: the user goes on.
    window_.ScriptAnswers({true});
    ASSERT_EQ(up_->DoFpga(upp_USB, WriteFile("design.dat", FileBytes(QZ_TEST_FPGA_FILE)), erase,
                          program, verify),
              up_ThreadRunning);
  } else {
    ASSERT_EQ(up_->DoFpgaStream(upp_USB, ft_MicroSemi, erase, program, verify), up_ThreadRunning);
  }
  EXPECT_EQ(WorkerResults()[upp_USB], up_WriteError);
  const auto messages = MessagesFrom(from);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().Kind, mk_ErrorLog);
  EXPECT_EQ(messages.back().Text.rfind(c.Failed, 0), 0u) << messages.back().Text;
  for (const auto& m : messages) EXPECT_EQ(m.Text.find("Reset USB failed"), std::string::npos);
  // The action's wait is left long before its time-out: the code's own
  // pauses, on the test clock, stay below it.
  EXPECT_LT(clock_.Skipped() - skipped, TQZ_Uploader::kFpgaActionTimeoutMs);
  EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_USB, st_Program)).State, ps_Failed);
  const bool resets = erase || program;
  EXPECT_EQ(usb_road_->SawCommand("\x85Q"), resets);
  if (resets) {
    EXPECT_TRUE(usb_road_->WaitRestarted(1));
    EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_USB, st_Reset)).State, ps_Done);
  }
  EXPECT_FALSE(up_->UsbDevice()->IsConnected());
}

const std::string kErase(
    "\x85"
    "D\x03");
INSTANTIATE_TEST_SUITE_P(
    Actions, FpgaUsbRefusalTest,
    ::testing::Values(TRefusedAction{"Erase", true, 3, kErase, "Erase failed: "},
                      TRefusedAction{"VerifyAlone", true, 4, kVerify, "Verify failed: "},
                      TRefusedAction{"EraseOfTheBuiltInDesign", false, 3, kErase, "Erase failed: "},
                      TRefusedAction{"ProgramOfTheBuiltInDesign", false, 6, kProgram,
                                     "Program failed: "}),
    [](const ::testing::TestParamInfo<TRefusedAction>& info) { return info.param.Name; });

// Firmware 1.25 and later read the configuration, the partner's included,
// before the FPGA codes. A partner whose version was never read may not
// answer; the request given up on must not hold back the codes' read.
TEST_F(FpgaUsbTest, CodesReadAfterAPartnerThatNeverAnswered) {
  StartUsb(32, 0x23050131);
  usb_processor_->SetNoAnswer("\x85G");
  ASSERT_EQ(up_->OpenDevice(upp_USB, true, true), up_NoError);
  ASSERT_EQ(up_->GetDeviceFirmwareVersion(upp_USB), up_NoError);
  // The partner's answer wait runs out on the test clock.
  window_.SetOnProcessEvents([this] { clock_.Skip(100); });
  EXPECT_EQ(up_->GetDeviceFlash(upp_USB), up_NoError);
  window_.SetOnProcessEvents(nullptr);
  EXPECT_TRUE(up_->DeviceInfo(upp_USB).Flash.Valid);
  EXPECT_FALSE(up_->DeviceInfo(upp_USB).PartnerFlash.Valid);
  EXPECT_EQ(up_->GetFpgaIDs(upp_USB, id_, code_, type_), up_NoError);
  up_->CloseDevice(upp_USB, false);
  EXPECT_EQ(FpgaCommands(), (std::vector<std::string>{"\x85"
                                                      "F"}));
  EXPECT_EQ(code_, "230501.31");
}

}  // namespace
}  // namespace road_test
