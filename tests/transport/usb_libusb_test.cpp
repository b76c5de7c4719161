// The libusb device classes against simulated devices on the USB test bed:
// finding and opening by ids and serial number, claiming with the kernel
// driver detached, bulk reads and writes with partial counts and time-outs,
// HID reports, and a device that vanishes mid-transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "libusb_classes.h"
#include "libusb_context.h"
#include "log_capture.h"
#include "usb_device_models.h"
#include "usb_enum.h"
#include "usb_ids.h"
#include "usb_test_bed.h"

using namespace qz_test;

namespace {

// Real-time bound for what the simulator's worker thread does asynchronously.
template <class Pred>
bool WaitUntil(Pred pred) {
  // A steady clock keeps the bound right even if the wall clock is set while a test runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    // The deadline is looked at only after a failed try, so the condition is tested at least once,
    // and one that turns true during the last sleep still counts as met.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TSimUsbSpec Spec(TSimUsbKind kind, uint16_t vid, uint16_t pid, std::string serial) {
  TSimUsbSpec spec;
  spec.Kind = kind;
  spec.VID = vid;
  spec.PID = pid;
  spec.Serial = std::move(serial);
  return spec;
}

// Shared by the CDC tests here and, through UsbHidTest, by the HID tests. Handles are locals of
// the test bodies, so they are closed before TearDown takes the simulated devices away.
class UsbLibUsbTest : public ::testing::Test {
 protected:
  // The bed is one instance for the whole process. A device left on it would still be found by the
  // next test, and a repeated serial number would then count as more than one device.
  void TearDown() override { bed_.RemoveAll(); }

  // Adds a device with the Espressif CDC ids, so that devices from several calls differ only in
  // their serial number. Without a model it gets a plain TSimCdcModel; a test passes its own to
  // look at the commands received.
  std::shared_ptr<TSimUsbDevice> AddEsp(const std::string& serial,
                                        std::shared_ptr<TSimCdcModel> model = nullptr) {
    auto device =
        bed_.Add(Spec(TSimUsbKind::EspCdc, kEspressifVendorId, kEspressifCdcProductId, serial));
    device->SetModel(model ? model : std::make_shared<TSimCdcModel>());
    return device;
  }

  TUsbTestBed& bed_ = TUsbTestBed::Instance();
  // gtest builds a new fixture object for each test, so each has its own capture, whose Id every
  // handle is given.
  TLogCapture log_;
};

TEST(IsEspVidPidTest, TellsTheTwoEspPairs) {
  struct Case {
    uint16_t vid, pid;
    bool esp;
  };
  // Vendor and product must match as a pair: 303A with 4002 fails on the product, 1234 with 4001
  // on the vendor.
  const Case cases[] = {
      {0x303A, 0x4001, true},
      {0x303A, 0x4002, false},
      {kEspCdcPair.VID, kEspCdcPair.PID, true},
      {kColdfireCdcPair.VID, kColdfireCdcPair.PID, false},
      {0x1234, 0x4001, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEspVidPid(c.vid, c.pid), c.esp) << std::hex << c.vid << ":" << c.pid;
  }
}

TEST_F(UsbLibUsbTest, CdcOpensTheDeviceWithItsSerialAndClaimsTheDataInterface) {
  // Same ids as the device under test, so the serial number alone must decide which one is opened.
  auto other = AddEsp("OTHER");
  auto device = AddEsp("1A2B_Lab");
  {
    TQZ_LibUsbDeviceCDC cdc(log_.Id(), kEspressifVendorId, kEspressifCdcProductId, "1A2B_Lab");
    // In a USB endpoint address the top bit gives the direction: 0x82 is endpoint 2 towards the
    // host, 0x02 endpoint 2 towards the device.
    EXPECT_EQ(cdc.BulkIn, 0x82);
    EXPECT_EQ(cdc.BulkOut, 0x02);
    EXPECT_EQ(cdc.NodePath, device->NodePath());
    EXPECT_TRUE(device->Claimed(1));
    EXPECT_FALSE(other->Claimed(1));
    EXPECT_EQ(cdc.ReadTimeoutConstant, 1u);
    EXPECT_EQ(cdc.WriteTimeoutMultiplier, 20u);
  }
  // The handle ended with the block above, and its destructor has to give the interface back.
  EXPECT_FALSE(device->Claimed(1));
  // One reset for the whole open and close; the log text "LibUsb Destroy -> reset" below places it
  // at the close.
  EXPECT_EQ(device->Resets(), 1);
  const std::string text = log_.Text();
  EXPECT_NE(text.find("TQZ_LibUsbDeviceCDC.Create: VID=303A, PID=4001, Serialnumber=1A2B_Lab"),
            std::string::npos);
  EXPECT_NE(text.find("LTQZ_LibUsbDeviceCDC.Created: Serialnumber=1A2B_Lab"), std::string::npos);
  EXPECT_NE(text.find("LibUsb Destroy -> reset"), std::string::npos);
  EXPECT_NE(text.find("TQZ_LibUsbDevice.Destroy: VID=303A, PID=4001"), std::string::npos);
}

TEST_F(UsbLibUsbTest, AnInterfaceHeldByOneHandleIsRefusedToASecondUntilItCloses) {
  auto device = AddEsp("1A2B_Lab");
  auto open = [&] {
    return std::make_unique<TQZ_LibUsbDeviceCDC>(log_.Id(), kEspressifVendorId,
                                                 kEspressifCdcProductId, "1A2B_Lab");
  };
  auto first = open();
  try {
    // The constructor is expected to throw, so no second handle comes into being and the next line
    // is reached only if the claim wrongly succeeds.
    open();
    ADD_FAILURE() << "a second handle claimed the interface the first holds";
  } catch (const ELibUsb& e) {
    EXPECT_EQ(e.Code(), LIBUSB_ERROR_BUSY);
  }
  // The refused open must not have disturbed the claim of the first handle.
  EXPECT_TRUE(device->Claimed(1));
  first.reset();
  EXPECT_FALSE(device->Claimed(1));
  auto second = open();
  EXPECT_TRUE(device->Claimed(1));
}

TEST_F(UsbLibUsbTest, OutEndpointFollowsTheProductId) {
  // Vendor 1234 is no ESP pair for IsEspVidPid, yet product 4001 still gets OUT endpoint 0x02: the
  // choice does not need the Espressif vendor id.
  auto esp_pid = bed_.Add(Spec(TSimUsbKind::EspCdc, 0x1234, 0x4001, "S1"));
  auto coldfire =
      bed_.Add(Spec(TSimUsbKind::ColdfireCdc, kColdfireCdcPair.VID, kColdfireCdcPair.PID, "S2"));
  // The handle is a temporary and is closed again as soon as its BulkOut has been compared.
  EXPECT_EQ(TQZ_LibUsbDeviceCDC(log_.Id(), 0x1234, 0x4001, "S1").BulkOut, 0x02);
  EXPECT_EQ(
      TQZ_LibUsbDeviceCDC(log_.Id(), kColdfireCdcPair.VID, kColdfireCdcPair.PID, "S2").BulkOut,
      0x03);
}

TEST_F(UsbLibUsbTest, NotFoundAndMoreThanOne) {
  AddEsp("TWIN");
  AddEsp("TWIN");
  AddEsp("abc");
  // Turns the outcome of an open into a pair. Code 0 with an empty text means success, which
  // cannot be mixed up with a libusb error, as those are negative.
  auto open = [&](const std::string& serial) -> std::pair<int32_t, std::string> {
    try {
      TQZ_LibUsbDeviceCDC cdc(log_.Id(), kEspressifVendorId, kEspressifCdcProductId, serial);
    } catch (const ELibUsb& e) {
      return {e.Code(), e.Message()};
    }
    return {0, ""};
  };
  // The serial number is compared with regard to case: "ABC" does not find the device "abc", which
  // opens further down.
  EXPECT_EQ(open("ABC"), std::make_pair(int32_t{LIBUSB_ERROR_NO_DEVICE},
                                        std::string("LibUsb: QZ_USB device not found.")));
  // Two devices with the same ids and serial number are refused; neither is picked at random or by
  // order.
  EXPECT_EQ(open("TWIN").second, "LibUsb: More than one QZ_USB device found.");
  EXPECT_EQ(open("abc").first, 0);
  const std::string text = log_.Text();
  EXPECT_NE(text.find("TQZ_LibUsbDevice.Create (303A, 4001, ABC) device not found"),
            std::string::npos);
  EXPECT_NE(text.find("TQZ_LibUsbDevice.Create: LIBUSB_ERROR_NO_DEVICE"), std::string::npos);
  EXPECT_NE(text.find("TQZ_LibUsbDevice.Create (303A, 4001, TWIN) more than one device found: 2"),
            std::string::npos);
}

TEST_F(UsbLibUsbTest, ClaimDetachesAKernelDriver) {
  auto device = AddEsp("K1");
  device->BindKernelDriver(1, "cdc_acm");
  TQZ_LibUsbDeviceCDC cdc(log_.Id(), kEspressifVendorId, kEspressifCdcProductId, "K1");
  EXPECT_TRUE(device->Claimed(1));
  EXPECT_EQ(device->KernelDriver(1), "");
  // Two claims are counted for a single open, which fits a first one refused because of the bound
  // driver and a second one after the detach.
  EXPECT_EQ(device->Claims(1), 2);
}

TEST_F(UsbLibUsbTest, BusyAndAccessDeniedSayWhatToDo) {
  auto busy = AddEsp("BUSY");
  busy->SetClaimBusy(true);
  auto denied = AddEsp("DENIED");
  try {
    TQZ_LibUsbDeviceCDC cdc(log_.Id(), kEspressifVendorId, kEspressifCdcProductId, "BUSY");
    ADD_FAILURE() << "a busy interface was claimed";
  } catch (const ELibUsb& e) {
    EXPECT_EQ(e.Code(), LIBUSB_ERROR_BUSY);
  }
  denied->SetAccessDenied(true);
  try {
    // Must be in force before the device is opened. Declared first in the block, it is also undone
    // only after the handle is gone.
    TNoFileAccessOverride as_a_user;
    TQZ_LibUsbDeviceCDC cdc(log_.Id(), kEspressifVendorId, kEspressifCdcProductId, "DENIED");
    ADD_FAILURE() << "a device without permission was opened";
  } catch (const ELibUsb& e) {
    EXPECT_EQ(e.Code(), LIBUSB_ERROR_ACCESS);
  }
  const std::string text = log_.Text();
  // Both messages carry the node path, so the log tells which of the two devices is meant.
  EXPECT_NE(text.find(busy->NodePath() + " is held by another program"), std::string::npos);
  EXPECT_NE(text.find("no permission to open " + denied->NodePath() + ": a udev rule"),
            std::string::npos);
}

TEST_F(UsbLibUsbTest, ReadTakesWhatArrivedAndTimesOutQuietly) {
  auto device = AddEsp("R1");
  TQZ_LibUsbDeviceCDC cdc(log_.Id(), kEspressifVendorId, kEspressifCdcProductId, "R1");
  uint8_t buffer[256];
  uint32_t done = 99;

  device->SendIn(0x82, "hello");
  EXPECT_TRUE(cdc.READ(buffer, sizeof(buffer), done));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "hello");
  // Five bytes into a buffer of 256 is a complete read: the device ended the transfer, so no
  // time-out is noted.
  EXPECT_EQ(cdc.GetLastError(), 0);

  // A small buffer takes part of a longer transfer; the rest comes next.
  device->SendIn(0x82, "0123456789");
  EXPECT_TRUE(cdc.READ(buffer, 4, done));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "0123");
  EXPECT_TRUE(cdc.READ(buffer, sizeof(buffer), done));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "456789");

  // Nothing is queued now. A time-out still returns true, so a caller has to look at the count, or
  // at the 7 from GetLastError, to notice it.
  EXPECT_TRUE(cdc.READ(buffer, sizeof(buffer), done));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(cdc.GetLastError(), 7);
  EXPECT_EQ(cdc.LastErrorText(), "");

  // Ten bytes of a transfer that the device does not end: the time-out
  // brings them.
  cdc.ReadTimeoutConstant = 30;
  device->SendIn(0x82, "ABCDEFGHIJ", false);
  EXPECT_TRUE(cdc.READ(buffer, sizeof(buffer), done));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "ABCDEFGHIJ");
  // The same 7 as for the empty read, this time with ten bytes delivered: the code alone does not
  // mean that nothing came.
  EXPECT_EQ(cdc.GetLastError(), 7);
  // Read time-outs leave no log line, unlike the stall and the short write tested below.
  EXPECT_EQ(log_.Text().find("LibUsbDeviceCDC.READ"), std::string::npos);
}

TEST_F(UsbLibUsbTest, WhatTheDeviceHadQueuedBeforeTheCloseIsNotReadAfterTheNextOpen) {
  auto device = AddEsp("R3");
  uint8_t buffer[256];
  uint32_t done = 99;
  {
    TQZ_LibUsbDeviceCDC cdc(log_.Id(), kEspressifVendorId, kEspressifCdcProductId, "R3");
    // Queued but never read; the reset made when this handle closes has to discard it.
    device->SendIn(0x82, "answer of the session before");
  }
  EXPECT_EQ(device->Resets(), 1);
  EXPECT_EQ(device->PendingIn(0x82), 0u);
  TQZ_LibUsbDeviceCDC cdc(log_.Id(), kEspressifVendorId, kEspressifCdcProductId, "R3");
  EXPECT_TRUE(cdc.READ(buffer, sizeof(buffer), done));
  EXPECT_EQ(done, 0u);
  // The endpoint must still deliver after that reset, and the new answer must come without remains
  // of the old one.
  device->SendIn(0x82, "own answer");
  EXPECT_TRUE(cdc.READ(buffer, sizeof(buffer), done));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "own answer");
}

TEST_F(UsbLibUsbTest, ReadStallIsAnError) {
  auto device = AddEsp("R2");
  TQZ_LibUsbDeviceCDC cdc(log_.Id(), kEspressifVendorId, kEspressifCdcProductId, "R2");
  device->StallNext(0x82);
  uint8_t buffer[64];
  uint32_t done = 99;
  // A stall makes READ return false, where a time-out returns true. The count is set to 0 all the
  // same, replacing the 99 put in beforehand.
  EXPECT_FALSE(cdc.READ(buffer, sizeof(buffer), done));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(cdc.LastErrorCode(), LIBUSB_ERROR_PIPE);
  EXPECT_NE(log_.Text().find("LibUsbDeviceCDC.READ: LIBUSB_ERROR_PIPE"), std::string::npos);
}

TEST_F(UsbLibUsbTest, WriteDeliversCommandsAndReportsAShortWrite) {
  auto model = std::make_shared<TSimCdcModel>();
  auto device = AddEsp("W1", model);
  TQZ_LibUsbDeviceCDC cdc(log_.Id(), kEspressifVendorId, kEspressifCdcProductId, "W1");
  const std::string cmd = std::string("\x03\x70\x01\x02", 4);
  uint32_t done = 0;
  EXPECT_TRUE(cdc.WRITE(reinterpret_cast<const uint8_t*>(cmd.data()), 4, done));
  EXPECT_EQ(done, 4u);
  // The first byte on the wire is the length of what follows. 03 70 01 02 reaches the model as the
  // three-byte command 70 01 02.
  EXPECT_EQ(model->Commands(), std::vector<std::string>{cmd.substr(1)});

  device->LimitOut(5);
  // Lowered from the 20 of a fresh handle, so the wait for the five bytes that the device never
  // takes is shorter.
  cdc.WriteTimeoutMultiplier = 2;
  const std::string longer(10, '\x09');
  // A short write returns true as well: 5 of 10 bytes went out, and only the count and the 7 tell
  // it from a full one.
  EXPECT_TRUE(cdc.WRITE(reinterpret_cast<const uint8_t*>(longer.data()), 10, done));
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(cdc.GetLastError(), 7);
  EXPECT_NE(log_.Text().find("LibUsbDeviceCDC.WRITE: LIBUSB_ERROR_TIMEOUT"), std::string::npos);
}

TEST_F(UsbLibUsbTest, DeviceVanishingMidTransferEndsTheRead) {
  auto device = AddEsp("GONE");
  auto cdc = std::make_unique<TQZ_LibUsbDeviceCDC>(log_.Id(), kEspressifVendorId,
                                                   kEspressifCdcProductId, "GONE");
  // Long enough that the removal, not a time-out, ends the read.
  cdc->ReadTimeoutConstant = 20000;
  // Both start with the opposite of what is expected, so the checks pass only if the thread has
  // stored its own results.
  std::atomic<bool> result{true};
  std::atomic<uint32_t> done{99};
  std::thread reader([&] {
    uint8_t buffer[64];
    uint32_t n = 0;
    result = cdc->READ(buffer, sizeof(buffer), n);
    done = n;
  });
  // The device may leave only once the read is waiting in it; removed earlier, it would test a
  // read that begins on an absent device.
  ASSERT_TRUE(WaitUntil([&] { return device->PendingUrbs(0x82) == 1; }));
  bed_.Remove(device);
  reader.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(cdc->LastErrorCode(), LIBUSB_ERROR_NO_DEVICE);
  cdc.reset();  // reset and release fail quietly on a device that is gone
  EXPECT_NE(log_.Text().find("TQZ_LibUsbDeviceCDC.Destroy reset failed"), std::string::npos);
}

// Takes over the bed, the log and the TearDown. The CDC tests are not run again for it, as TEST_F
// ties a test to the fixture it names.
class UsbHidTest : public UsbLibUsbTest {
 protected:
  std::shared_ptr<TSimUsbDevice> AddHid(const std::string& serial,
                                        std::shared_ptr<TSimHidModel> model) {
    auto device = bed_.Add(Spec(TSimUsbKind::Hid, kMakerHidPair.VID, kMakerHidPair.PID, serial));
    device->SetModel(model);
    return device;
  }
};

TEST_F(UsbHidTest, ReadsAReportInTwoTransfers) {
  auto model = std::make_shared<TSimHidModel>();
  auto device = AddHid("H1", model);
  TQZ_LibUsbDeviceHID hid(log_.Id(), kMakerHidPair.VID, kMakerHidPair.PID, "H1");
  EXPECT_TRUE(device->Claimed(0));
  // 129 is one byte of report id and 128 bytes of data.
  EXPECT_EQ(hid.HIDInputReportLength, 129);
  std::string report(128, '\0');
  // The bytes run from 1 to 128, all different and none zero, so a lost, doubled or swapped part
  // would show, as would a misplaced id byte.
  for (size_t i = 0; i < report.size(); ++i) report[i] = static_cast<char>(i + 1);
  TSimHidModel::SendInputReport(*device, report);
  std::string data;
  int32_t read = 0;
  EXPECT_TRUE(hid.Read(data, 129, read));
  EXPECT_EQ(read, 129);
  // The device sent 128 bytes without an id; Read puts the 0 in front and counts it.
  EXPECT_EQ(data, std::string(1, '\0') + report);
}

TEST_F(UsbHidTest, ReadThatTimesOutGivesNothing) {
  auto device = AddHid("H2", std::make_shared<TSimHidModel>());
  TQZ_LibUsbDeviceHID hid(log_.Id(), kMakerHidPair.VID, kMakerHidPair.PID, "H2");
  hid.TransferTimeoutMs = 20;
  // Filled beforehand, like the 99 below, to show that a read without data clears both.
  std::string data = "x";
  int32_t read = 99;
  EXPECT_TRUE(hid.Read(data, 65, read));
  EXPECT_EQ(read, 0);
  EXPECT_EQ(data, "");
  EXPECT_EQ(hid.GetLastError(), 7);
  // Here a time-out is logged, whereas the CDC read passes over it silently.
  EXPECT_NE(log_.Text().find("read_callback(LIBUSB_TRANSFER_TIMED_OUT): "), std::string::npos);
}

TEST_F(UsbHidTest, WriteSendsTheReportBySetReport) {
  auto model = std::make_shared<TSimHidModel>();
  auto device = AddHid("H3", model);
  TQZ_LibUsbDeviceHID hid(log_.Id(), kMakerHidPair.VID, kMakerHidPair.PID, "H3");
  std::string report(65, '\x5A');
  report[0] = 0;
  int32_t written = 0;
  EXPECT_TRUE(hid.Write(reinterpret_cast<const uint8_t*>(report.data()), 65, written));
  // The count includes the id byte even though id 0 does not travel with the data: 64 bytes are
  // sent, 65 reported.
  EXPECT_EQ(written, 65);
  report[0] = 7;
  EXPECT_TRUE(hid.Write(reinterpret_cast<const uint8_t*>(report.data()), 65, written));
  EXPECT_EQ(written, 65);
  const auto reports = model->OutputReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::string(1, '\0') + std::string(64, '\x5A'));  // id 0 not sent
  // The model's record begins with the report id. An id other than 0 is also sent as the first
  // data byte, so 07 appears twice and the record is 66 bytes long.
  EXPECT_EQ(reports[1], std::string(1, '\x07') + report);
}

TEST_F(UsbHidTest, ReadsWhileTheHotplugThreadHandlesEvents) {
  auto device = AddHid("H4", std::make_shared<TSimHidModel>());
  // No callbacks are needed; what counts is that the hotplug thread handles libusb events at the
  // same time as the reads below wait for theirs.
  ASSERT_TRUE(RegisterHotplugCallback(nullptr, nullptr, nullptr, nullptr));
  {
    TQZ_LibUsbDeviceHID hid(log_.Id(), kMakerHidPair.VID, kMakerHidPair.PID, "H4");
    for (int i = 0; i < 20; ++i) {
      // Each round fills its report with its own number, so a report left over from an earlier
      // round would be noticed.
      const std::string report(64, static_cast<char>(i));
      TSimHidModel::SendInputReport(*device, report);
      std::string data;
      int32_t read = 0;
      ASSERT_TRUE(hid.Read(data, 65, read));
      ASSERT_EQ(data, std::string(1, '\0') + report);
    }
    hid.TransferTimeoutMs = 5;
    std::string data;
    int32_t read = 0;
    EXPECT_TRUE(hid.Read(data, 65, read));  // a pending transfer is cancelled on destruction
  }
  // Comes after the block, so the handle is destroyed while the hotplug thread is still handling
  // events.
  UnregisterHotplugCallback();
}

}  // namespace
