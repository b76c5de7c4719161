// The USB device pulled from the bus at each step of the firmware and FPGA
// roads: the operation ends on the pull, not on the step's time-out, says
// the device is not connected, takes a Cancel, and reports no success.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "road_test_bed.h"
#include "sim_fpga.h"
#include "usb_test_bed.h"

namespace road_test {
namespace {

using qz_test::TSimFpga;

const std::string kByteCount("\x85\x30", 2);
const std::string kSwitch("\x85\x32", 2);
const std::string kFpgaProgram(
    "\x85"
    "D\x05");
const std::string kNotConnected = "No connection";

std::string Image(size_t size) {
  std::string image(size, '\0');
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return image;
}

class UsbPullTest : public RoadTest {
 public:
  void TearDown() override {
    WaitForWorkers();
    if (puller_.joinable()) puller_.join();
    if (fpga_) fpga_->Stop();
    RoadTest::TearDown();
    std::error_code ignored;
    if (!file_.empty()) std::filesystem::remove(file_, ignored);
  }

  // Pulls the device once `when` holds and notes the test clock; presses
  // Cancel once the step pulled in has ended (or the operation).
  void PullWhen(TUp_Step step, std::function<bool()> when) {
    puller_ = std::thread([this, step, when] {
      if (!WaitUntil(when, std::chrono::seconds(30))) return;
      pulled_at_ = GetTicks();
      pulled_skipped_ = clock_.Skipped();
      qz_test::TUsbTestBed::Instance().Remove(usb_road_->UsbDevice());
      pulled_ = true;
      WaitUntil(
          [this, step] {
            return up_->GetProgressRow(ProgressRow(upp_USB, step)).State != ps_Running ||
                   !up_->ThreadRunning();
          },
          std::chrono::seconds(30));
      if (up_->WorkerExists(upp_USB)) up_->SetCancelUpdate();
    });
  }

  std::shared_ptr<TSimFpga> fpga_;
  std::thread puller_;
  std::atomic<uint64_t> pulled_at_{0};
  std::atomic<uint64_t> pulled_skipped_{0};
  std::atomic<bool> pulled_{false};
  std::string file_;
};

struct TPullCase {
  std::string label;
  bool fpga;
  // Sets the device up and pulls it at its step.
  std::function<void(UsbPullTest&)> setup;
  // The row whose step the pull ends, with the state it must not have.
  TUp_Step step;
  // What the step would wait at most for a device that never answers (test
  // clock): a step that ends on the pull takes far less.
  uint64_t step_timeout_ms;
};

TEST_F(UsbPullTest, ThePullEndsEveryStepOfTheUsbRoadsAtOnce) {
  const std::vector<TPullCase> cases = {
      {"firmware transfer", false,
       [](UsbPullTest& t) {
         t.PullWhen(st_TransmitCode, [&t] {
           return t.up_->GetProgressRow(ProgressRow(upp_USB, st_TransmitCode)).Position >= 128 * 20;
         });
       },
       st_TransmitCode, 60000},
      {"programming wait", false,
       [](UsbPullTest& t) {
         t.usb_road_->SetProgramming(TSimFirmwareRoad::TProgramming::Silent);
         t.PullWhen(st_Program, [&t] {
           return t.usb_road_->SawCommand(kByteCount) && t.up_->Uninterruptible();
         });
       },
       st_Program, 60000},
      {"reset", true,
       [](UsbPullTest& t) {
         // The action fails; the reset's command then stays on its way
         // (the device takes no more OUT bytes) and the device is pulled.
         t.fpga_->Script(kFpgaProgram, {{100, -1, 1000, false}});
         auto device = t.usb_road_->UsbDevice();
         t.PullWhen(st_Reset, [&t, device] {
           const auto commands = t.fpga_->Commands();
           if (commands.empty() || commands.back() != kFpgaProgram) return false;
           device->LimitOut(0);
           return device->PendingUrbs(device->BulkOutEndpoint()) > 0 &&
                  t.up_->GetProgressRow(ProgressRow(upp_USB, st_Program)).State == ps_Failed;
         });
       },
       st_Reset, 60000},
      {"FPGA transfer", true,
       [](UsbPullTest& t) {
         t.PullWhen(st_TransmitCode, [&t] {
           return t.up_->GetProgressRow(ProgressRow(upp_USB, st_TransmitCode)).Position >= 128 * 4;
         });
       },
       st_TransmitCode, 60000},
      {"FPGA action wait", true,
       [](UsbPullTest& t) {
         t.fpga_->Script(kFpgaProgram, {TSimFpga::TReply::None()});
         t.PullWhen(st_Program, [&t] {
           const auto commands = t.fpga_->Commands();
           return !commands.empty() && commands.back() == kFpgaProgram && t.up_->Uninterruptible();
         });
       },
       st_Program, TQZ_Uploader::kFpgaActionTimeoutMs},
  };
  file_ = (std::filesystem::temp_directory_path() /
           ("qz_usb_pull_" + std::to_string(::getpid()) + "_Y6_1.21.bin"))
              .string();
  std::ofstream(file_, std::ios::binary) << Image(128 * 200 + 9);
  for (const TPullCase& c : cases) {
    SCOPED_TRACE(c.label);
    AddUsb(1, 24);
    if (c.fpga) {
      fpga_ = std::make_shared<TSimFpga>(usb_processor_);
      fpga_->SetCodes(0x3F8141CF, 0x23050131);
      qz_test::AttachFpgaToRoad(*usb_road_, fpga_);
      std::string id, code, type;
      ASSERT_EQ(up_->OpenDevice(upp_USB, true, true), up_NoError);
      ASSERT_EQ(up_->GetDeviceFirmwareVersion(upp_USB), up_NoError);
      ASSERT_EQ(up_->GetFpgaIDs(upp_USB, id, code, type), up_NoError);
      up_->CloseDevice(upp_USB, false);
    } else {
      ASSERT_EQ(up_->SetFWFileName(file_, false), up_NoError);
    }
    c.setup(*this);
    const size_t from = Messages().size();
    if (c.fpga)
      ASSERT_EQ(up_->DoFpgaStream(upp_USB, ft_MicroSemi, false, true, true), up_ThreadRunning);
    else
      ASSERT_EQ(up_->DoUpdate(upp_USB), up_ThreadRunning);
    const TUp_Result result = WorkerResults().at(upp_USB);
    const uint64_t ended_at = GetTicks();
    const uint64_t ended_skipped = clock_.Skipped();
    puller_.join();
    ASSERT_TRUE(pulled_.load());

    // Nothing passes for success.
    EXPECT_NE(result, up_NoError);
    EXPECT_NE(up_->GetProgressRow(ProgressRow(upp_USB, c.step)).State, ps_Done);
    // The step ended on the pull, before its own time-out: its pauses after
    // the pull took far less than the time-out (on the clock's skipped
    // part, which a loaded machine does not lengthen).
    EXPECT_LT(ended_at - pulled_at_.load(), c.step_timeout_ms);
    EXPECT_LT(ended_skipped - pulled_skipped_.load(), c.step_timeout_ms / 4);
    // The user learns that the device is gone, and the Cancel is taken.
    bool told = false;
    for (const auto& m : MessagesFrom(from)) {
      EXPECT_NE(m.Text, "Running operation cannot be interrupted");
      told |= m.Kind != mk_Info && m.Text.find(kNotConnected) != std::string::npos;
    }
    EXPECT_TRUE(told) << ::testing::PrintToString(MessagesFrom(from));
    // Nothing of the run's session is left, whatever the pull cut short.
    EXPECT_FALSE(up_->UsbDevice()->IsConnected());
    EXPECT_FALSE(up_->UsbDevice()->FSession.PortIsOpened.load());
    EXPECT_EQ(up_->GetReportDevice(upp_USB, false), nullptr);

    if (fpga_) fpga_->Stop();
    fpga_.reset();
    pulled_ = false;
    up_->ClearCancel();  // a press that came as the operation ended
    up_->SetUsbDevice(nullptr);
    usb_road_.reset();
    qz_test::TUsbTestBed::Instance().RemoveAll();
    up_->SetReturnLimits(limits_);
  }
}

}  // namespace
}  // namespace road_test
