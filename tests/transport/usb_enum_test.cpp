// USB enumeration and hot-plug against simulated devices on the USB test bed,
// and the names and identity of the enumerated device objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "libusb_context.h"
#include "log_capture.h"
#include "usb_device_models.h"
#include "usb_enum.h"
#include "usb_ids.h"
#include "usb_test_bed.h"
#include "wait_until.h"

using namespace qz_test;

namespace {

// Counts occurrences including overlapping ones, because the search resumes one character after
// the last hit: "aa" is found twice in "aaa". The tests use it to tell a line logged once from one
// that was repeated or is absent.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Builds the description of a device to attach. Only kind, ids and serial are set; the other
// fields keep their defaults, so a test that needs another product or manufacturer text changes
// the returned spec before passing it to the bed.
TSimUsbSpec Spec(const TUsbIdPair& pair, std::string serial,
                 TSimUsbKind kind = TSimUsbKind::EspCdc) {
  TSimUsbSpec spec;
  spec.Kind = kind;
  spec.VID = pair.VID;
  spec.PID = pair.PID;
  spec.Serial = std::move(serial);
  return spec;
}

class UsbEnumTest : public ::testing::Test {
 protected:
  // The bed is shared between the tests, so a device left attached here would turn up in the next
  // test's enumeration.
  void TearDown() override { bed_.RemoveAll(); }

  TUsbTestBed& bed_ = TUsbTestBed::Instance();
  // A fresh capture per test, since gtest builds a new fixture object for each one. The
  // enumerations log to its id, which is what makes exact line counts possible.
  TLogCapture log_;
};

TEST_F(UsbEnumTest, NothingAttached) {
  // Starts non-empty, so the check for "" below shows that the enumeration clears the text of an
  // earlier call.
  std::string errors = "old";
  auto cdc = QZ_EnumCDCDevices(log_.Id(), errors);
  EXPECT_EQ(cdc->Count(), 0);
  EXPECT_EQ(errors, "");
  auto esp = QZ_EnumEspDevices(log_.Id(), errors);
  EXPECT_EQ(esp->Count(), 0);
  auto hid = QZ_EnumHIDDevices(log_.Id(), errors);
  EXPECT_EQ(hid->Count(), 0);
  EXPECT_EQ(errors, "");
  const std::string text = log_.Text();
  // An empty result is logged once per id pair of the family, not once per call: three lines for
  // CDC here, two for the ESP enumeration and none for HID.
  for (const char* name : {"Coldfire", "ESP", "Espressif"}) {
    EXPECT_EQ(
        Count(text, std::string("QZ_EnumCDCDevices_Linux: no ") + name + " CDC devices found"), 1u);
  }
  EXPECT_EQ(Count(text, "QZ_EnumEspDevices_Linux: no "), 2u);
  EXPECT_EQ(Count(text, "QZ_EnumHIDDevices_Linux"), 0u);
  // Only the first enumeration of the process logs the version.
  EXPECT_EQ(Count(text, "LibUsb version: "), 1u);
  // The line carries the CDC function's name because that enumeration runs first. This test
  // therefore has to come before anything else in the process that enumerates.
  EXPECT_NE(text.find("QZ_EnumCDCDevices_Linux LibUsb version: 1."), std::string::npos);
}

// The devices are attached as Espressif, Coldfire, ESP but expected as Coldfire, ESP, Espressif,
// so the order must come from the id pairs and not from the order of arrival.
TEST_F(UsbEnumTest, ListsTheFamilyInPairOrderWithTheirStrings) {
  auto espressif = bed_.Add(Spec(kEspressifCdcPair, "1A2B_Lab"));
  auto coldfire = bed_.Add(Spec(kColdfireCdcPair, "00C0FFEE", TSimUsbKind::ColdfireCdc));
  // A device without serial number and manufacturer is still listed, with both strings empty.
  TSimUsbSpec no_serial = Spec(kEspCdcPair, "");
  no_serial.Product = "VRX2 ESP";
  no_serial.Manufacturer = "";
  auto esp = bed_.Add(no_serial);
  // A CDC device with foreign ids has to be filtered out; if it were not, the count below would be
  // 4.
  bed_.Add(Spec({0x1234, 0x5678, "other"}, "NOT_OURS"));
  auto hid = bed_.Add(Spec(kMakerHidPair, "HID1", TSimUsbKind::Hid));

  std::string errors;
  auto cdc = QZ_EnumCDCDevices(log_.Id(), errors);
  EXPECT_EQ(errors, "");
  ASSERT_EQ(cdc->Count(), 3);
  EXPECT_EQ(cdc->GetItem(0)->SerialNumber, "00C0FFEE");
  EXPECT_EQ(cdc->GetItem(1)->SerialNumber, "");
  EXPECT_EQ(cdc->GetItem(1)->Product, "VRX2 ESP");
  EXPECT_EQ(cdc->GetItem(1)->Manufacturer, "");
  EXPECT_EQ(cdc->GetItem(2)->SerialNumber, "1A2B_Lab");
  EXPECT_EQ(cdc->GetItem(2)->Manufacturer, "Q+Z");
  for (int i = 0; i < cdc->Count(); ++i) {
    EXPECT_EQ(cdc->GetItem(i)->SourceType, QZ_CDC);
    EXPECT_EQ(cdc->GetItem(i)->DeviceIndex, -1);
  }
  EXPECT_EQ(cdc->GetItem(0)->FReported.PeerType, peerColdfire);
  EXPECT_EQ(cdc->GetItem(2)->FReported.PeerType, peerESP);
  // The physical place is kept, so the objects tell the devices apart.
  EXPECT_EQ(cdc->GetItem(2)->Identity().DevicePath.Get(), espressif->SysName());
  EXPECT_EQ(cdc->IndexOf(cdc->GetItem(2)), 2);
  EXPECT_EQ(cdc->IndexOf(cdc->GetItem(1)), 1);

  // The Coldfire device drops out here, which leaves two. The pair order also differs from the CDC
  // list: Espressif's device was last there and is first here.
  auto esps = QZ_EnumEspDevices(log_.Id(), errors);
  ASSERT_EQ(esps->Count(), 2);
  EXPECT_EQ(esps->GetItem(0)->SerialNumber, "1A2B_Lab");  // Espressif's pair first

  auto hids = QZ_EnumHIDDevices(log_.Id(), errors);
  ASSERT_EQ(hids->Count(), 1);
  EXPECT_EQ(hids->GetItem(0)->SourceType, QZ_HID);
  EXPECT_EQ(hids->GetItem(0)->SerialNumber, "HID1");
}

// Equal ids and serials give equal display names, so only the physical place separates the two. A
// comparison by name or serial would make IndexOf return 0 for the second device.
TEST_F(UsbEnumTest, TwoDevicesWithOneSerialAreTwoDevices) {
  bed_.Add(Spec(kEspressifCdcPair, "7_Twin"));
  bed_.Add(Spec(kEspressifCdcPair, "7_Twin"));
  std::string errors;
  auto list = QZ_EnumEspDevices(log_.Id(), errors);
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->GetItem(0)->GetDisplayName(), list->GetItem(1)->GetDisplayName());
  EXPECT_FALSE(list->GetItem(0)->IsSameDevice(list->GetItem(1)));
  EXPECT_EQ(list->IndexOf(list->GetItem(1)), 1);
}

TEST_F(UsbEnumTest, AccessDeniedIsReportedPerDevice) {
  bed_.Add(Spec(kEspressifCdcPair, "D1"))->SetAccessDenied(true);
  bed_.Add(Spec(kEspressifCdcPair, "D2"))->SetAccessDenied(true);
  bed_.Add(Spec(kMakerHidPair, "D3", TSimUsbKind::Hid))->SetAccessDenied(true);
  std::string errors;
  // Declared outside the block so that the lists and error texts can be checked after the override
  // has ended.
  std::unique_ptr<TQZ_LocalDeviceList> cdc, hid;
  std::string hid_errors;
  {
    // Lasts until the end of the block, so both enumerations have to run inside it to meet the
    // refused access.
    TNoFileAccessOverride as_a_user;
    cdc = QZ_EnumCDCDevices(log_.Id(), errors);
    hid = QZ_EnumHIDDevices(log_.Id(), hid_errors);
  }
  EXPECT_EQ(cdc->Count(), 0);
  const std::string denied = "Access to USB device denied. Please check membership in group root";
  // Two refused CDC devices give the same message twice, joined by "; ". The HID enumeration
  // instead reports the text of the failed open, which is why it gets its own error string.
  EXPECT_EQ(errors, denied + "; " + denied);
  EXPECT_EQ(hid->Count(), 0);
  EXPECT_EQ(hid_errors,
            "QZ_EnumHIDDevices_Linux Exception(ELibUsb) libusb_open: LIBUSB_ERROR_ACCESS");
  EXPECT_NE(log_.Text().find(": a udev rule that grants"), std::string::npos);
}

// The string index made to fail is 3, and the same number must appear in the log line. The failure
// costs only that device: S2 is still listed, and the caller's error text stays empty because the
// skip is only logged.
TEST_F(UsbEnumTest, UnreadableStringSkipsTheDevice) {
  bed_.Add(Spec(kEspressifCdcPair, "S1"))->FailString(3);
  bed_.Add(Spec(kEspressifCdcPair, "S2"));
  std::string errors;
  auto list = QZ_EnumCDCDevices(log_.Id(), errors);
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->GetItem(0)->SerialNumber, "S2");
  EXPECT_EQ(errors, "");
  EXPECT_NE(log_.Text().find("QZ_EnumCDCDevices_Linux ignore ELibUsb: GetString(3) failed"),
            std::string::npos);
}

// Records the hot-plug calls and the threads they ran on.
struct THotplugRecorder {
  // Guards both vectors: the handlers fill them on another thread while the test waits or reads.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  // Parallel to events: entry i is the thread that delivered event i.
  std::vector<std::thread::id> threads;

  // The handlers are static because the registration takes plain function pointers; the recorder
  // travels as the context pointer and is cast back here. It must outlive the registration.
  static void Arrived(void* self, uint16_t vid, uint16_t pid) {
    static_cast<THotplugRecorder*>(self)->Add("arrived", vid, pid);
  }
  static void Left(void* self, uint16_t vid, uint16_t pid) {
    static_cast<THotplugRecorder*>(self)->Add("left", vid, pid);
  }
  void Add(const char* what, uint16_t vid, uint16_t pid) {
    // The longest text, such as "arrived FFFF:FFFF", takes 17 characters plus the terminator, so
    // 32 bytes are enough.
    char text[32];
    std::snprintf(text, sizeof(text), "%s %04X:%04X", what, vid, pid);
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(text);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  // Real-time bound: the events come through libusb's monitor thread.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is tested before the first wait, so events that came before the call count
    // too. Returns false if fewer than n have come after 10 seconds.
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can compare it while handlers may still be
  // adding events.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
};

TEST_F(UsbEnumTest, HotplugReportsArrivalAndRemovalOnItsThread) {
  ASSERT_TRUE(LibUsbHasHotplug());
  // Events of devices that came and went before the registration.
  bed_.Remove(bed_.Add(Spec(kEspCdcPair, "EARLIER")));
  // Still attached when the registration is made. An arrival for it would appear as FFF0:0001 and
  // break the exact comparison at the end.
  auto before = bed_.Add(Spec(kColdfireCdcPair, "BEFORE", TSimUsbKind::ColdfireCdc));
  THotplugRecorder recorder;
  ASSERT_TRUE(RegisterHotplugCallback(&THotplugRecorder::Arrived, &recorder,
                                      &THotplugRecorder::Left, &recorder));
  // Another thread handles libusb's events all the time, as a worker's
  // transfers do: the handlers still run on the hot-plug thread only.
  std::atomic<bool> stop{false};
  // Written by the worker and read only after the join, which orders the two accesses without a
  // lock.
  std::thread::id worker_id;
  std::thread worker([&] {
    worker_id = std::this_thread::get_id();
    while (!stop) {
      // A wait of 1 ms keeps the worker handling events almost without a gap and still lets it
      // notice stop quickly.
      timeval tv{0, 1000};
      libusb_handle_events_timeout_completed(QZ_LibUsbContext(), &tv, nullptr);
    }
  });
  auto device = bed_.Add(Spec(kEspressifCdcPair, "HP1"));
  ASSERT_TRUE(recorder.WaitFor(1));
  bed_.Remove(device);
  ASSERT_TRUE(recorder.WaitFor(2));
  stop = true;
  worker.join();
  for (auto id : recorder.threads) EXPECT_NE(id, worker_id);
  UnregisterHotplugCallback();
  // Nothing reaches the handlers once unregistered.
  auto after = bed_.Add(Spec(kEspCdcPair, "AFTER"));
  bed_.Remove(after);
  // Comparing the whole list also proves what is missing: nothing from EARLIER, BEFORE or AFTER,
  // only the arrival and removal of HP1.
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"arrived 303A:4001", "left 303A:4001"}));
  for (auto id : recorder.threads) EXPECT_NE(id, std::this_thread::get_id());
}

// Must produce the same format as THotplugRecorder::Add, because its results are compared with the
// recorded events as strings.
std::string IdsText(const char* what, const TUsbIdPair& pair) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s %04X:%04X", what, pair.VID, pair.PID);
  return text;
}

TEST_F(UsbEnumTest, ARegistrationGetsOnlyTheEventsAfterIt) {
  // Another thread handles libusb's events while a device arrives and the
  // registration is made, as a worker's transfer does: it holds libusb's
  // event lock until the registration has returned (or a second has
  // passed) and only then handles what is pending. The device that arrived
  // before must not reach the registration, its removal afterwards must.
  libusb_context* context = QZ_LibUsbContext();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Set once the handler owns the event lock. The device is added only after that, so this
    // thread cannot handle its arrival before the registration is made.
    std::atomic<bool> locked{false};
    std::atomic<bool> registered{false};
    std::thread handler([&] {
      libusb_lock_events(context);
      locked = true;
      for (int ms = 0; ms < 1000 && !registered; ++ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // A zero timeout handles what is pending and returns at once. The call requires the event
      // lock, which this thread still holds.
      timeval now{0, 0};
      libusb_handle_events_locked(context, &now);
      libusb_unlock_events(context);
    });
    while (!locked) std::this_thread::yield();
    auto before = bed_.Add(Spec(kEspCdcPair, "BEFORE" + std::to_string(round)));
    THotplugRecorder recorder;
    // The result is kept and asserted only after the join: a failed ASSERT returns from the test,
    // and destroying a joinable std::thread ends the process.
    const bool ok = RegisterHotplugCallback(&THotplugRecorder::Arrived, &recorder,
                                            &THotplugRecorder::Left, &recorder);
    // Set even when the registration failed, so the handler does not sit out its full second.
    registered = true;
    handler.join();
    ASSERT_TRUE(ok);
    // Events reach the handlers in the order they happened, so once the
    // later ones are there, an earlier one would be there too.
    auto after = bed_.Add(Spec(kEspressifCdcPair, "AFTER" + std::to_string(round)));
    ASSERT_TRUE(recorder.WaitFor(1));
    bed_.Remove(before);
    ASSERT_TRUE(recorder.WaitFor(2));
    bed_.Remove(after);
    ASSERT_TRUE(recorder.WaitFor(3));
    // The recorder lives for one round only, so the handlers have to be unregistered before it
    // goes out of scope.
    UnregisterHotplugCallback();
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{IdsText("arrived", kEspressifCdcPair),
                                                           IdsText("left", kEspCdcPair),
                                                           IdsText("left", kEspressifCdcPair)}));
  }
}

// A thread that handles libusb's events in a long wait (a worker in a read
// that nothing answers) holds libusb's event lock all that time: the
// registration does not wait for that wait to end, it asks the thread to
// let go.
TEST_F(UsbEnumTest, ARegistrationBesideAThreadWaitingForEventsDoesNotWaitItOut) {
  libusb_context* context = QZ_LibUsbContext();
  std::atomic<bool> stop{false};
  std::atomic<int> waits{0};
  std::thread handler([&] {
    while (!stop) {
      timeval tv{60, 0};  // no transfer, no device open: only an interrupt ends it early
      libusb_handle_events_timeout_completed(context, &tv, nullptr);
      ++waits;
    }
  });
  // The handler holds the lock once a try fails.
  ASSERT_TRUE(WaitUntil([&] {
    // A non-zero result means another thread holds the lock, which here is the handler in its
    // wait. If the try succeeds, the lock is given back at once so that the handler can take it.
    if (libusb_try_lock_events(context) != 0) return true;
    libusb_unlock_events(context);
    return false;
  }));
  const int before = waits;
  THotplugRecorder recorder;
  std::atomic<bool> registered{false};
  // Registers on its own thread so that the test can put a bound on the call; made directly, a
  // blocked registration would hang the test.
  std::thread registering([&] {
    registered = RegisterHotplugCallback(&THotplugRecorder::Arrived, &recorder,
                                         &THotplugRecorder::Left, &recorder);
  });
  // Sampled before the interrupt below, so a registration that is freed only by that interrupt
  // still counts as a failure.
  const bool returned = WaitUntil([&] { return registered.load(); });
  // Set before the interrupt: woken the other way round, the handler could see the old value and
  // begin another wait of 60 seconds. The interrupt also lets both joins finish when the
  // registration was stuck.
  stop = true;
  libusb_interrupt_event_handler(context);
  registering.join();
  handler.join();
  EXPECT_TRUE(returned) << "the registration waited out the handler's wait";
  EXPECT_GT(waits.load(), before);
  EXPECT_TRUE(registered);
  UnregisterHotplugCallback();
}

// Both recorders stay alive until after the unregistration. The event is awaited on the second
// one, and the first must then be empty, so the handlers are replaced and not added to.
TEST_F(UsbEnumTest, ASecondRegistrationReplacesTheFirst) {
  THotplugRecorder first, second;
  ASSERT_TRUE(
      RegisterHotplugCallback(&THotplugRecorder::Arrived, &first, &THotplugRecorder::Left, &first));
  ASSERT_TRUE(RegisterHotplugCallback(&THotplugRecorder::Arrived, &second, &THotplugRecorder::Left,
                                      &second));
  auto device = bed_.Add(Spec(kEspCdcPair, "HP2"));
  ASSERT_TRUE(second.WaitFor(1));
  UnregisterHotplugCallback();
  EXPECT_EQ(second.Events(), std::vector<std::string>{"arrived FFF0:0002"});
  EXPECT_TRUE(first.Events().empty());
}

// ---------------------------------------------------------------------------
// The device object's names and serial number.

TQZ_UsbDeviceDesc Desc(std::string serial, uint16_t vid = kEspressifVendorId,
                       uint16_t pid = kEspressifCdcProductId, std::string product = "VRX2") {
  // With the default arguments this describes an ESP device from Espressif's pair; the tests below
  // pass other ids to get a Coldfire or HID device.
  TQZ_UsbDeviceDesc d;
  d.Kind = QZ_CDC;
  d.VID = vid;
  d.PID = pid;
  d.SerialNumber = std::move(serial);
  d.Product = std::move(product);
  return d;
}

TEST(UsbDeviceTest, NamesAndSerialNumbers) {
  struct Case {
    std::string serial;
    std::string friendly, display, part;
    // -1 stands for no usable number, but it is also the value of "FFFFFFFF", whose 32 set bits
    // read as a signed integer give -1.
    int32_t value;
    // Whether the failed conversion is logged. "V1.0" and "VRX2-7" give -1 without a line, while
    // "X" and the empty serial give -1 with one.
    bool error_line;
  };
  // "1A2B_Lab" splits at the underscore into serial part 1A2B, hexadecimal for 6699, and friendly
  // name Lab. "_Lab" has nothing before the underscore and stays whole. Nine digits, as in
  // "123456789", exceed 32 bits and fail.
  const Case cases[] = {
      {"1A2B_Lab", "Lab", "Lab", "1A2B", 0x1A2B, false},
      {"_Lab", "", "USB: _Lab", "_Lab", -1, true},
      {"V1.0", "", "USB: V1.0", "V1.0", -1, false},
      {"X_VRX2", "VRX2", "VRX2", "X", -1, true},
      {"VRX2-7", "", "USB: VRX2-7", "VRX2-7", -1, false},
      {"", "", "USB: ", "", -1, true},
      {"123456789", "", "USB: 123456789", "123456789", -1, true},
      {"FFFFFFFF", "", "USB: FFFFFFFF", "FFFFFFFF", -1, false},
  };
  for (const auto& c : cases) {
    // A new capture per case, so an error line from one serial cannot satisfy the check of the
    // next.
    TLogCapture log;
    TQZ_UsbDevice device(log.Id(), -1, nullptr, false, Desc(c.serial));
    EXPECT_EQ(device.FriendlyName, c.friendly) << c.serial;
    EXPECT_EQ(device.GetDisplayName(), c.display) << c.serial;
    EXPECT_EQ(device.GetSerialNumberPart(), c.part) << c.serial;
    EXPECT_EQ(device.GetSerialNumberValue(), c.value) << c.serial;
    EXPECT_EQ(device.FReported.SerialNumberValue, c.value) << c.serial;
    EXPECT_EQ(log.Text().find("UsbDevice.GetSerialNumberValue: not a LongWord: " + c.part) !=
                  std::string::npos,
              c.error_line)
        << c.serial;
  }
}

TEST(UsbDeviceTest, PeerKindBootloaderAndTexts) {
  TQZ_UsbDevice esp(-1, -1, nullptr, false, Desc("1A2B_Lab"));
  EXPECT_EQ(esp.FReported.PeerType, peerESP);
  EXPECT_TRUE(esp.MultiUSB);
  EXPECT_TRUE(esp.IgnoreFirstVersionCmd);
  EXPECT_EQ(esp.Identity().ReadTimeoutMs, 100);
  // With a friendly name the text is short; the Coldfire device below has none and is described by
  // ids, serial number, path and peer type instead.
  EXPECT_EQ(esp.ToString(), "QZ_CDC: User/CF=255/255, Friendly=Lab, DevicePath=");
  EXPECT_EQ(esp.GetUserText(), "Lab: User/CF=255/255, MultiUSB=True, TooManyUsers=False");

  TQZ_UsbDevice coldfire(-1, -1, nullptr, false,
                         Desc("00C0FFEE", kColdfireCdcPair.VID, kColdfireCdcPair.PID));
  EXPECT_EQ(coldfire.FReported.PeerType, peerColdfire);
  EXPECT_FALSE(coldfire.MultiUSB);
  EXPECT_EQ(coldfire.ToString(),
            "QZ_CDC: User/CF=255/255, VID=FFF0, PID=0001, "
            "Serialnumber=00C0FFEE, Path=, PeerType=Coldfire, "
            "DevicePath=");

  // This device and the next share ids and serial, so the product text alone decides between
  // bootloader and application. The third has a neutral product text and is recognised by its
  // product id.
  TQZ_UsbDevice boot(-1, -1, nullptr, false,
                     Desc("9", kMakerHidPair.VID, kMakerHidPair.PID, "HID Bootloader"));
  EXPECT_TRUE(boot.IsBootloader());
  EXPECT_EQ(boot.GetDisplayName(), "USB: 9 (HID Bootloader)");
  TQZ_UsbDevice app(-1, -1, nullptr, false,
                    Desc("9", kMakerHidPair.VID, kMakerHidPair.PID, "HID App"));
  EXPECT_FALSE(app.IsBootloader());
  TQZ_UsbDevice second(-1, -1, nullptr, false,
                       Desc("9", 0x1111, kSecondHidBootloaderProductId, "any"));
  EXPECT_TRUE(second.IsBootloader());  // the vendor id is not compared
}

TEST(UsbDeviceTest, LoginStateAndSetters) {
  EXPECT_EQ(LoginStateToStr(0), "waitBufferCleared");
  EXPECT_EQ(LoginStateToStr(2), "registered");
  EXPECT_EQ(LoginStateToStr(9), "unknown 9");
  TLogCapture log;
  // The default ids make this an ESP peer, for which MultiUSB is on from construction; SetMultiUSB
  // then has nothing to change and logs nothing.
  TQZ_UsbDevice device(log.Id(), -1, nullptr, false, Desc("1"));
  device.SetLoginState(waitVersion);
  // Repeating a setter with the value already in place must not log again: the two calls here,
  // like the two of SetResetCmdSet, are expected to leave one line.
  device.SetLoginState(waitVersion);
  device.SetMultiUSB();
  device.SetResetCmdSet();
  device.SetResetCmdSet();
  device.SetTooManyUsers();
  EXPECT_TRUE(device.Session()->TooManyUsers);
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "TQZ_UsbDevice.SetLoginState waitVersion"), 1u);
  EXPECT_EQ(Count(text, "TQZ_UsbDevice.SetMultiUSB"), 0u);  // already set for an ESP peer
  EXPECT_EQ(Count(text, "TQZ_UsbDevice.SetResetCmdSet"), 1u);
  EXPECT_EQ(Count(text, "TQZ_UsbDevice.SetTooManyUsers"), 1u);
}

}  // namespace
