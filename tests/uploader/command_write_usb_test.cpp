// Command writing over USB outside tools mode: the configuration write as the
// device receives it, and the waits that watch the USB thread's queue.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "step_clock.h"
#include "uploader_bed_test.h"
#include "usb_thread.h"
#include "wait_until.h"

namespace {

using qz_test::TEspVersion;
using qz_test::TUploaderTestBed;

const std::string kStatus("\x85\x42\x02", 3);

// The USB processor outside tools mode: commands go through the USB thread's
// queue, and the waits watch it.
class UsbCommandWriteTest : public UploaderBedTest {
 protected:
  void OpenUsb() {
    bed_.AddUsbDevice("1A2B_Lab", TEspVersion{});
    ASSERT_EQ(up_.OpenDevice(upp_USB, false, true), up_NoError) << up_.LastError();
    device_ = up_.UsbDevice();
    // The login is answered and the hardware features, which the open reads, are in.
    ASSERT_TRUE(WaitUntil([&] {
      return device_->FSession.CmdResponse == crt_none &&
             device_->FReported.HardFeature32.load() == TUploaderTestBed::kHardFeature &&
             device_->GetPendingCmdsCount() == 0;
    }));
  }
  // An NVS read that the device does not answer holds every later command.
  void HoldQueue() {
    ASSERT_TRUE(device_->DeviceWrite(std::string("\x85\x45\x69\x03", 4)));
    ASSERT_TRUE(WaitUntil([&] {
      return device_->GetPendingCmdsCount() == 0 && device_->FSession.CmdResponse == crt_readNVS;
    }));
  }
  TQZ_UsbDevice* device_ = nullptr;
};

TEST_F(UsbCommandWriteTest, ConfigurationWriteWaitsForTheQueue) {
  OpenUsb();
  TQZ_FlashVariables config;
  config.Valid = true;
  config.ChangeMask = cm_SerialNumber | cm_Password | cm_NickName;
  config.PasswordAccess = true;
  config.Password = 0x2468ACE0;
  config.SerialNumber = -1;
  config.NickName = "Bench";
  EXPECT_EQ(up_.WriteFlashESP(upp_USB, config), up_NoError);
  EXPECT_EQ(device_->GetPendingCmdsCount(), 0);
  const std::vector<std::string> expected = {
      std::string("\x85%i\x00\xFF\xFF\xFF\xFF", 8), std::string("\x85%i\x01\xE0\xAC\x68\x24", 8),
      std::string("\x85%s\x00", 4) + "Bench" + std::string(35, '\0')};
  // The queue is empty once the last command has been written; the device
  // takes it in a moment later.
  std::vector<std::string> sent;
  WaitUntil([&] {
    sent.clear();
    for (const auto& c : bed_.UsbModel().UserCommands())
      if (c.Command.rfind("\x85%", 0) == 0) sent.push_back(c.Command);
    return sent.size() >= expected.size();
  });
  EXPECT_EQ(sent, expected);
  // The USB thread's lines show the password write only up to its item.
  const std::string log = log_.Text();
  EXPECT_EQ(log.find("2468ACE0"), std::string::npos);
  EXPECT_EQ(log.find("E0AC6824"), std::string::npos);
}

TEST_F(UsbCommandWriteTest, WaitCmdsSendGivesUpAfterItsLimit) {
  OpenUsb();
  EXPECT_EQ(up_.WaitCmdsSend(device_), up_NoError);  // nothing queued
  HoldQueue();
  UseManualClock();
  for (int pending : {3, 12}) {
    SCOPED_TRACE(pending);
    while (device_->GetPendingCmdsCount() < pending) ASSERT_TRUE(device_->DeviceWrite(kStatus));
    ASSERT_EQ(device_->GetPendingCmdsCount(), pending);
    const uint64_t start = GetTicks();
    EXPECT_EQ(up_.WaitCmdsSend(device_), up_Timeout);
    const uint64_t limit = pending == 3 ? 1000 : 2400;
    EXPECT_GE(GetTicks() - start, limit);
    EXPECT_LT(GetTicks() - start, limit + 500);
    // What was left is dropped, so nothing goes out late.
    EXPECT_EQ(device_->GetPendingCmdsCount(), 0);
  }
  const std::string log = log_.Text();
  EXPECT_NE(log.find("WaitCmdsSend: no commands"), std::string::npos);
  EXPECT_NE(log.find("WaitCmdsSend: max timeout=1000ms"), std::string::npos);
  EXPECT_NE(log.find("WaitCmdsSend: max timeout=2400ms"), std::string::npos);
  EXPECT_NE(log.find("WaitCmdsSend: Timeout commands left=12"), std::string::npos);
}

TEST_F(UsbCommandWriteTest, AStatusRequestThatNeverLeavesEndsAfterItsBound) {
  OpenUsb();
  HoldQueue();
  UseManualClock();
  const uint64_t start = GetTicks();
  std::string got;
  EXPECT_EQ(up_.ReadStatus(device_, false, "\x02", 5, got), up_Timeout);
  EXPECT_EQ(got, "");
  EXPECT_GE(GetTicks() - start, TQZ_Uploader::kReadStatusPendingMaxMs);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("TQZ_Uploader.ReadStatus: request not sent within 5000 ms"),
            std::string::npos);
}

// The device refuses the status request (it stalls its transfer): no
// answer can come, so the read fails with the write's own failure, not as
// a request never sent or an answer missing.
TEST_F(UsbCommandWriteTest, AStatusRequestTheDeviceRefusedFailsTheReadAsAWrite) {
  OpenUsb();
  bed_.UsbSim().StallNext(bed_.UsbSim().BulkOutEndpoint());
  std::string got;
  EXPECT_EQ(up_.ReadStatus(device_, false, "\x02", 5, got), up_WriteError);
  EXPECT_EQ(got, "");
  EXPECT_NE(device_->FResult.ErrorText.Get().find("LIBUSB_ERROR_PIPE"), std::string::npos)
      << device_->FResult.ErrorText.Get();
  EXPECT_NE(log_.Text().find("TQZ_Uploader.ReadStatus: command not written"), std::string::npos);
}

// A USB device that leaves the bus while the user-table request still waits
// in the USB thread's queue ends the read at once, not after the queue's
// bound: nothing will take the request any more.
TEST_F(UsbCommandWriteTest, AStatusReadEndsAtOnceWhenTheDeviceIsGone) {
  OpenUsb();
  up_.DeviceInfo(upp_USB).Version.Major = 1;
  up_.DeviceInfo(upp_USB).Version.Minor = 14;
  HoldQueue();
  auto clock = std::make_unique<TStepClock>(GetTicks());
  clock->Arm(TQZ_Uploader::kReadStatusPauseMs, [this] {
    bed_.PullUsb();
    // The USB thread ends on the failed transfers of a device that left.
    ASSERT_TRUE(WaitUntil([this] {
      TQZ_UsbThread* thread = device_->UsbThread;
      return thread == nullptr || thread->Terminated();
    }));
  });
  TStepClock& step_clock = *clock;
  clock_ = std::move(clock);
  const uint64_t start = GetTicks();
  EXPECT_EQ(up_.CheckConnectedUser(upp_USB, false, true), up_NoConnection);
  EXPECT_TRUE(step_clock.Ran());
  EXPECT_LT(GetTicks() - start, TQZ_Uploader::kReadStatusPendingMaxMs);
  EXPECT_FALSE(device_->IsConnected());
}

}  // namespace
