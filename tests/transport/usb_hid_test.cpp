// The HID path of a USB device against the simulated HID device: reports both
// ways, payloads and commands over several reports, malformed length bytes,
// the running counter, the HID thread (suspending itself, resumed by a
// command, the interval of ignored data, ended without waiting for its read's
// time-out) and the check that notices its suspension, with and without
// recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "log_capture.h"
#include "usb_device.h"
#include "usb_device_models.h"
#include "usb_ids.h"
#include "usb_test_bed.h"
#include "wait_until.h"

using namespace qz_test;

namespace {

class UsbHidPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TSimUsbSpec spec;
    spec.Kind = TSimUsbKind::Hid;
    spec.VID = kMakerHidPair.VID;
    spec.PID = kMakerHidPair.PID;
    spec.Serial = "HID7";
    device_ = bed_.Add(spec);
    device_->SetModel(model_);
  }
  void TearDown() override {
    hid_.reset();
    bed_.RemoveAll();
  }

  static TQZ_UsbDeviceDesc Desc(const std::string& serial = "HID7",
                                const std::string& product = "VRX2") {
    TQZ_UsbDeviceDesc desc;
    desc.Kind = QZ_HID;
    desc.VID = kMakerHidPair.VID;
    desc.PID = kMakerHidPair.PID;
    desc.SerialNumber = serial;
    desc.Product = product;
    return desc;
  }
  // Opens the device; reads that bring nothing end after `timeout_ms`.
  TQZ_UsbDevice* Open(bool tools, uint32_t timeout_ms = 20) {
    hid_ = std::make_unique<TQZ_UsbDevice>(log_.Id(), 0, nullptr, false, Desc());
    hid_->SetUp().ContextTool = tools;
    hid_->HIDTransferTimeoutMs = timeout_ms;
    std::string error;
    EXPECT_TRUE(hid_->OpenPort(error)) << error;
    return hid_.get();
  }
  void Send(const std::string& payload) { model_->SendMessage(*device_, payload); }
  void SendReports(const std::vector<std::string>& reports) {
    for (const std::string& r : reports) TSimHidModel::SendInputReport(*device_, r);
  }
  static std::string Received(TQZ_UsbDevice* d) {
    d->ReceiveBuffer->CheckBufferCleared();
    std::string s;
    d->ReceiveBuffer->PeekAnsiString(s, d->ReceiveBuffer->Count());
    return s;
  }
  static std::string Text(size_t n, char first) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 50);
    return s;
  }
  bool SuspendedItself() {
    return WaitUntil([&] { return hid_->HIDThread && hid_->HIDThread->SuspendedItself(); });
  }

  TUsbTestBed& bed_ = TUsbTestBed::Instance();
  TLogCapture log_;
  std::shared_ptr<TSimHidModel> model_ = std::make_shared<TSimHidModel>();
  std::shared_ptr<TSimUsbDevice> device_;
  std::unique_ptr<TQZ_UsbDevice> hid_;
};

TEST_F(UsbHidPathTest, AnOpenThatFailsTellsAnAbsentDeviceFromOneInUse) {
  // Another program holds the interface: in use. No such device: not connected.
  device_->SetClaimBusy(true);
  TQZ_UsbDevice busy(log_.Id(), 0, nullptr, false, Desc());
  std::string error;
  EXPECT_FALSE(busy.OpenPort(error));
  EXPECT_EQ(error, "Error open Q+Z device \"USB: HID7\": USB device is already in use");
  EXPECT_EQ(busy.FResult.SystemLastError, 6);
  EXPECT_TRUE(busy.IsUsbClosed());
  EXPECT_EQ(busy.HIDThread, nullptr);

  // A node this user may not open: said so, with the way to mend it.
  device_->SetClaimBusy(false);
  device_->SetAccessDenied(true);
  TQZ_UsbDevice denied(log_.Id(), 0, nullptr, false, Desc());
  std::thread as_a_user([&] {
    TNoFileAccessOverride no_override;
    EXPECT_FALSE(denied.OpenPort(error));
  });
  as_a_user.join();
  EXPECT_EQ(error,
            "Error open Q+Z device \"USB: HID7\": no permission to open the USB device: install "
            "the udev rule packaging/60-qz-vrx2-uploader.rules as the README says and plug the "
            "device in again");
  EXPECT_TRUE(denied.IsUsbClosed());
  device_->SetAccessDenied(false);

  TQZ_UsbDevice absent(log_.Id(), 0, nullptr, false, Desc("ABSENT"));
  EXPECT_FALSE(absent.OpenPort(error));
  EXPECT_EQ(absent.FResult.LastResult, QZ_DeviceNotConnected);
  EXPECT_EQ(error.find("already in use"), std::string::npos) << error;
  EXPECT_EQ(error.rfind("USB: ABSENT: (6)=", 0), 0u) << error;
  EXPECT_TRUE(absent.IsUsbClosed());
}

TEST_F(UsbHidPathTest, ToolsModeReportsBothWaysOverSeveralReports) {
  TQZ_UsbDevice* d = Open(true);
  EXPECT_EQ(device_->Resets(), 1);
  EXPECT_EQ(d->HIDThread, nullptr);
  // Tools mode on: one report, behind report id 0.
  ASSERT_EQ(model_->OutputReports().size(), 1u);
  EXPECT_EQ(model_->OutputReports()[0],
            std::string("\x00\x02\x85\x10", 4) + std::string(125, '\0'));
  const std::string long_cmd = Text(128, 'A');
  EXPECT_TRUE(d->DeviceWrite(long_cmd));
  EXPECT_EQ(model_->OutputReports().size(), 3u);
  EXPECT_EQ(model_->Commands().back(), long_cmd);

  std::string got;
  Send(Text(30, 'a'));
  d->ToolsRead(got, 10);
  EXPECT_EQ(got, Text(10, 'a'));  // the other 20 bytes are dropped
  Send(Text(200, 'b'));
  d->ToolsRead(got, 200);
  EXPECT_EQ(got, Text(200, 'b'));
  Send(Text(247, 'c'));  // the longest payload: three reports
  d->ToolsRead(got, 255);
  EXPECT_EQ(got, Text(247, 'c'));
  EXPECT_EQ(device_->PendingIn(kSimHidInterruptIn), 0u);

  EXPECT_TRUE(d->ClosePort());
  const auto commands = model_->Commands();
  EXPECT_EQ(std::vector<std::string>(commands.end() - 2, commands.end()),
            (std::vector<std::string>{std::string("\x85\x11", 2), std::string("\x85\x60", 2)}));
  EXPECT_TRUE(d->IsUsbClosed());
}

TEST_F(UsbHidPathTest, MalformedLengthBytesAreRefusedCleanly) {
  TQZ_UsbDevice* d = Open(true);
  std::string got;
  // A length byte below 8 is an empty payload; the next report is read.
  SendReports(model_->MessageWithLength("abc", 3));
  Send("xyz");
  d->ToolsRead(got, 3);
  EXPECT_EQ(got, "xyz");
  // A length beyond the report whose continuation never comes: nothing.
  SendReports(model_->MessageWithLength("abc", 200));
  d->ToolsRead(got, 3);
  EXPECT_EQ(got, "");
  // A report too short for its pointers.
  TSimHidModel::SendInputReport(*device_, std::string("\x01\x02\x03", 3));
  d->ToolsRead(got, 3);
  EXPECT_EQ(got, "");
  Send("ok!");
  d->ToolsRead(got, 3);
  EXPECT_EQ(got, "ok!");
  const std::string text = log_.Text();
  EXPECT_NE(text.find("HIDReadReport: continuation report missing, usb_len=200"),
            std::string::npos);
  EXPECT_NE(text.find("unexpected byte count, expected=4"), std::string::npos);
}

TEST_F(UsbHidPathTest, TheThreadReadsUntilSilenceAndACommandResumesIt) {
  TQZ_UsbDevice* d = Open(false);
  d->SetUp().LowLevelLog = true;
  ASSERT_NE(d->HIDThread, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return model_->Commands().size() == 1; }));
  EXPECT_EQ(model_->Commands()[0], "\x01");  // the version request
  ASSERT_TRUE(SuspendedItself());
  // Nothing came: without recovery the device counts as faulty.
  EXPECT_TRUE(d->CheckThreadEnd());
  EXPECT_EQ(d->FResult.LastResult, QZ_HardwareFault);
  d->ClearError();

  const std::string a = Text(40, 'a');
  const std::string b = Text(200, 'b');
  Send(a);
  Send(b);
  EXPECT_TRUE(d->DeviceWrite(std::string("\x70\x01", 2)));
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() == a.size() + b.size(); }));
  EXPECT_EQ(Received(d), a + b);
  ASSERT_TRUE(SuspendedItself());
  EXPECT_EQ(model_->Commands().back(), std::string("\x70\x01", 2));

  // A jump of the device's read pointer is only logged.
  model_->SetReadPointer(0x12340);
  Send("c");
  EXPECT_TRUE(d->DeviceWrite(std::string("\x70\x02", 2)));
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() == a.size() + b.size() + 1; }));
  ASSERT_TRUE(SuspendedItself());
  EXPECT_EQ(d->HIDCounter, 0x2341);
  // Only the jump was logged, not the reports in sequence before it.
  const std::string text = log_.Text();
  const size_t at = text.find("unexpected counter! old=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find("unexpected counter!", at + 1), std::string::npos);
}

TEST_F(UsbHidPathTest, AFailedWriteIsReportedOnceAndTheThreadSuspends) {
  TQZ_UsbDevice* d = Open(false);
  ASSERT_TRUE(SuspendedItself());
  bed_.Remove(device_);
  // A command of two reports: neither goes out, and nothing is tried again.
  EXPECT_TRUE(d->DeviceWrite(std::string(200, '\x70')));
  ASSERT_TRUE(SuspendedItself());
  EXPECT_EQ(d->GetPendingCmdsCount(), 0);
  EXPECT_EQ(d->FResult.LastResult, QZ_System_Err);
  EXPECT_EQ(d->FResult.ErrorText.Get().rfind("HIDWriteReport: Write(", 0), 0u);
  // The dropped command is the failed write of whoever waits for the queue.
  const std::string failure = d->FResult.TakeQueuedWriteFailure();
  EXPECT_EQ(failure.rfind("Sending command(", 0), 0u) << failure;
  EXPECT_NE(failure.find(")  failed: HIDWriteReport: Write("), std::string::npos) << failure;
  const std::string text = log_.Text();
  const size_t at = text.find("HIDWriteReport: Write(");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find("HIDWriteReport: Write(", at + 1), std::string::npos);
  // libusb said the device has gone: not connected, not faulty.
  EXPECT_TRUE(d->CheckThreadEnd());
  EXPECT_EQ(d->FResult.LastResult, QZ_DeviceNotConnected);
}

// A present device that refuses a command (its SET_REPORT stalls): the
// check tells the failed write, not a device that sends no data.
TEST_F(UsbHidPathTest, ARefusedWriteIsToldAsAFailedWriteNotAsSilence) {
  TQZ_UsbDevice* d = Open(false);
  ASSERT_TRUE(SuspendedItself());
  device_->StallNext(0);
  EXPECT_TRUE(d->DeviceWrite(std::string("\x70\x31", 2)));
  ASSERT_TRUE(WaitUntil([&] { return !d->FResult.QueuedWriteFailure.Get().empty(); }));
  ASSERT_TRUE(SuspendedItself());
  EXPECT_TRUE(d->CheckThreadEnd());
  EXPECT_EQ(d->FResult.LastResult, QZ_WriteError);
  EXPECT_EQ(
      d->FResult.ErrorText.Get().rfind("Writing to USB device failed: HIDWriteReport: Write(", 0),
      0u)
      << d->FResult.ErrorText.Get();
  // The device takes the next command, and a silence after it is one again.
  EXPECT_TRUE(d->DeviceWrite(std::string("\x70\x32", 2)));
  ASSERT_TRUE(WaitUntil([&] { return model_->Commands().size() == 2; }));
  ASSERT_TRUE(SuspendedItself());
  EXPECT_TRUE(d->CheckThreadEnd());
  EXPECT_EQ(d->FResult.LastResult, QZ_HardwareFault);
}

TEST_F(UsbHidPathTest, AnUnplugDuringARunningReadIsNotConnected) {
  // The thread waits in its interrupt transfer when the device leaves.
  TQZ_UsbDevice* d = Open(false, 2000);
  ASSERT_TRUE(WaitUntil([&] { return model_->Commands().size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return device_->PendingUrbs(kSimHidInterruptIn) == 1; }));
  bed_.Remove(device_);
  ASSERT_TRUE(SuspendedItself());
  EXPECT_TRUE(d->CheckThreadEnd());
  EXPECT_EQ(d->FResult.LastResult, QZ_DeviceNotConnected) << d->FResult.ErrorText.Get();
}

TEST_F(UsbHidPathTest, ACommandWithTheHighBitDropsDataUntilAnAllZeroReport) {
  TQZ_UsbDevice* d = Open(false);
  ASSERT_TRUE(SuspendedItself());
  Send("dropped");
  Send(std::string(4, '\0'));
  Send("kept");
  EXPECT_TRUE(d->DeviceWrite(std::string("\x81", 1)));
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() == 4; }));
  ASSERT_TRUE(SuspendedItself());
  EXPECT_FALSE(d->HIDThread->IgnoreDataUntilStreamInterrupted);
  EXPECT_EQ(Received(d), "kept");
}

TEST_F(UsbHidPathTest, ClosingEndsTheThreadWithoutWaitingForItsRead) {
  // A read would outlast the test: only the close ends it in time.
  TQZ_UsbDevice* d = Open(false, kLongerThanAnyTestMs);
  ASSERT_TRUE(WaitUntil([&] { return model_->Commands().size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return device_->PendingUrbs(kSimHidInterruptIn) == 1; }));
  EXPECT_TRUE(d->ClosePort());
  EXPECT_EQ(d->HIDThread, nullptr);
  // The stop command went out as the thread's last report.
  EXPECT_EQ(model_->Commands().back(), std::string("\x85\x60", 2));
  const std::string text = log_.Text();
  EXPECT_EQ(text.find("thread busy"), std::string::npos);
  EXPECT_NE(text.find("################### HIDThread Abschluss-Kdo ####################"),
            std::string::npos);
}

TEST_F(UsbHidPathTest, ABootloaderGetsNoFirstCommandAndIsNotFaultyBeforeItsFirstRead) {
  TQZ_UsbDevice d(log_.Id(), 0, nullptr, false, Desc("HID7", "VRX2 HID Bootloader"));
  ASSERT_TRUE(d.IsBootloader());
  std::string error;
  ASSERT_TRUE(d.OpenPort(error)) << error;
  ASSERT_NE(d.HIDThread, nullptr);
  EXPECT_TRUE(d.HIDThread->IsSuspended());
  EXPECT_FALSE(d.CheckThreadEnd());
  EXPECT_TRUE(d.ClosePort());
  EXPECT_TRUE(model_->Commands().empty());  // no stop either
}

TEST_F(UsbHidPathTest, ARecoveringDeviceIsReopenedAndRestarted) {
  TQZ_UsbDevice* d = Open(false);
  d->SetUp().RecoverMode = 3;
  ASSERT_TRUE(SuspendedItself());
  EXPECT_FALSE(d->CheckThreadEnd());
  EXPECT_EQ(device_->Resets(), 2);  // opened again
  ASSERT_TRUE(WaitUntil([&] { return model_->Commands().size() == 2; }));
  EXPECT_EQ(model_->Commands()[1], std::string("\x85\x72\x03", 3));
  Send("again");
  EXPECT_TRUE(d->DeviceWrite(std::string("\x70\x01", 2)));
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() == 5; }));
  EXPECT_TRUE(d->ClosePort());
}

}  // namespace
