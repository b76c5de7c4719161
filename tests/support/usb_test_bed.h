// A USB test bed for the real libusb path: simulated devices in umockdev's
// mocked sysfs and /dev, and an ioctl handler per device node that plays the
// device's side of usbfs. Tests run under umockdev's preload library
// (libumockdev-preload.so), which CTest sets for the USB test executables.
//
// What a simulated device has: a sysfs entry (ids, bus and device number,
// speed, the raw device and configuration descriptors), string descriptors,
// the node /dev/bus/usb/BBB/DDD, and an ioctl handler that answers control
// transfers (descriptors, configuration, class requests passed to the
// model), bulk and interrupt URBs (submit, reap, discard on time-out), claim
// and release, the kernel-driver ioctls and reset. Device models per kind sit
// on top (usb_device_models.h). Faults are scripted on the device.
//
// Data model of an IN endpoint: the device queues packets; a URB takes
// packets until it is full or a packet ends the transfer (a short packet, or
// the end of a SendIn with `end_transfer`). Without an ending packet the URB
// stays pending and times out in libusb, which discards it: the partial
// count goes back with the time-out, as on a real bus. A submitted URB is
// the device's work in flight (sim_work.h) until its handler is done; what
// then waits for the host's URBs and reaps is not.
//
// Threads: the handler runs on umockdev's worker thread; tests call in from
// their own threads. One mutex per device guards its state; models are
// called without it held, so they may queue answers from inside a callback.
//
// One test bed serves the whole test process (libusb's process-wide context
// follows one mocked sysfs for its life): TUsbTestBed::Instance(). Added and
// removed devices are announced by uevents, and Add/Remove return once
// libusb's device list shows the change.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim_work.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace qz_test {

enum class TSimUsbKind { EspCdc, ColdfireCdc, Hid };

struct TSimUsbSpec {
  TSimUsbKind Kind = TSimUsbKind::EspCdc;
  uint16_t VID = 0;
  uint16_t PID = 0;
  // An empty string gives the descriptor index 0 (no string).
  std::string Manufacturer = "Q+Z";
  std::string Product = "VRX2";
  std::string Serial;
  uint16_t MaxPacket = 64;
};

// The CDC interface of an Espressif-based processor, with its own IDs.
inline TSimUsbSpec EspCdcSpec(std::string serial) {
  TSimUsbSpec spec;
  spec.Kind = TSimUsbKind::EspCdc;
  spec.VID = 0x303A;
  spec.PID = 0x4001;
  spec.Serial = std::move(serial);
  return spec;
}

// The setup packet of a control transfer.
struct TUsbSetup {
  uint8_t RequestType = 0;
  uint8_t Request = 0;
  uint16_t Value = 0;
  uint16_t Index = 0;
  uint16_t Length = 0;
};

class TSimUsbDevice;

// The device-specific side: what the host writes, and class or vendor
// control requests. Called on umockdev's worker thread without the device's
// lock, so it may queue IN data on the device.
class TSimUsbModel {
 public:
  virtual ~TSimUsbModel() = default;
  // The model now plays this device: one that has just arrived on the bus
  // (after a restart too) starts from its power-on state.
  virtual void OnAttach(TSimUsbDevice& device) { (void)device; }
  virtual void OnOut(TSimUsbDevice& device, uint8_t endpoint, const std::string& data) {
    (void)device, (void)endpoint, (void)data;
  }
  // The host reset the port: the device's USB side starts anew (what it had
  // of a transfer, and what its IN endpoints held, is gone), its
  // application goes on.
  virtual void OnReset(TSimUsbDevice& device) { (void)device; }
  // The answer's data stage (device to host), an empty string for a request
  // without data, or nothing to stall the request.
  // Whether the device refuses the OUT transfer of these bytes: it stalls
  // the endpoint and takes none of them.
  virtual bool RefusesOut(uint8_t endpoint, const std::string& data) {
    (void)endpoint, (void)data;
    return false;
  }
  // The device did not take these bytes of an OUT transfer: it NAKed them
  // until the host gave up, or stalled the transfer. They are what the host
  // tried to write; the device's application never got them.
  virtual void OnOutRefused(TSimUsbDevice& device, uint8_t endpoint, const std::string& data) {
    (void)device, (void)endpoint, (void)data;
  }
  virtual std::optional<std::string> OnControl(TSimUsbDevice& device, const TUsbSetup& setup,
                                               const std::string& out_data) {
    (void)device, (void)setup, (void)out_data;
    return std::nullopt;
  }
};

class TSimUsbDevice {
 public:
  TSimUsbDevice(const TSimUsbSpec& spec, int bus, int port, int address);
  ~TSimUsbDevice();
  TSimUsbDevice(const TSimUsbDevice&) = delete;
  TSimUsbDevice& operator=(const TSimUsbDevice&) = delete;

  const TSimUsbSpec& Spec() const { return spec_; }
  int Bus() const { return bus_; }
  int Port() const { return port_; }
  int Address() const { return address_; }
  std::string NodePath() const;  // "/dev/bus/usb/BBB/DDD"
  std::string SysName() const;   // "B-P"
  // The raw descriptors as the kernel shows them in sysfs.
  std::string Descriptors() const;
  uint8_t BulkOutEndpoint() const;

  void SetModel(std::shared_ptr<TSimUsbModel> model);

  // Device to host: queues bytes on an IN endpoint in packets of MaxPacket
  // bytes. With end_transfer the last packet ends the host's transfer (a
  // zero-length packet is added on a bulk endpoint when the bytes fill whole
  // packets).
  void SendIn(uint8_t endpoint, const std::string& bytes, bool end_transfer = true);
  // A device that has data ready at every read: a URB the host submits on
  // the endpoint while nothing is queued there gets `next()` as a transfer
  // of its own (an empty result queues nothing). `next` runs on umockdev's
  // worker thread without the device's lock; nullptr ends it.
  void FillIn(uint8_t endpoint, std::function<std::string()> next);
  // Bytes queued on the endpoint and not yet taken by a URB.
  size_t PendingIn(uint8_t endpoint);
  // URBs the host submitted on the endpoint that have not completed.
  size_t PendingUrbs(uint8_t endpoint);
  // URBs the host has submitted on the endpoint so far.
  size_t SubmittedUrbs(uint8_t endpoint);
  // URBs the device has completed that the host has not reaped yet: an
  // answer given and not taken.
  bool Unreaped();

  // Faults, scripted at any time.
  // The string descriptor with this index stalls.
  void FailString(uint8_t index);
  // Claiming an interface fails with EBUSY (another program holds it).
  // Without it, claims are per handle as in the kernel: an interface that
  // one handle holds is refused to every other handle (EBUSY, also for its
  // transfers), and closing a handle releases its claims.
  void SetClaimBusy(bool busy);
  // A kernel driver is bound to the interface; claiming gives EBUSY until
  // the host detaches it.
  void BindKernelDriver(int interface, const std::string& driver);
  // The next URB on the endpoint completes with a stall (EPIPE); on
  // endpoint 0, the next class or vendor request is stalled.
  void StallNext(uint8_t endpoint);
  // OUT transfers take at most this many more bytes and then NAK (time-out);
  // -1 takes everything (and ends a stall).
  void LimitOut(int64_t bytes);
  // The OUT pipe stalls for `ms` on the device's clock `now` (ms ticks) from
  // this call on: every OUT transfer meanwhile takes no byte (NAK until the
  // host gives up). A stall under way ends at the later end. `now` is asked
  // under the device's lock and must not call into the device.
  void StallOut(std::function<uint64_t()> now, uint64_t ms);
  // From now on the device holds each OUT transfer whose bytes `holds`
  // picks: it takes none of them and NAKs until ReleaseOut, or until the
  // host gives up (the model is told then that it did not take them).
  // `holds` runs under the device's lock.
  void HoldOut(std::function<bool(const std::string&)> holds);
  // Held OUT transfers the host has not given up yet.
  size_t HeldOut();
  // Ends the hold: each transfer still held completes, taken whole (the
  // model gets its bytes) or refused with a stall. Returns how many were
  // still held: none when the host had given up on them first.
  size_t ReleaseOut(bool take);
  // As LimitOut, until the host resets the device: a device stuck in a
  // transfer takes bytes again after the reset.
  void LimitOutUntilReset(int64_t bytes);
  // The node refuses to open (mode 000). The open must run in a thread
  // without the file-access override (TNoFileAccessOverride) when the tests
  // run as root.
  void SetAccessDenied(bool denied);

  // What the host did.
  int Resets();
  int Claims(int interface);
  bool Claimed(int interface);
  std::string KernelDriver(int interface);
  std::vector<std::string> ControlOutReports();  // host-to-device class data, in order
  bool Gone();

  // Called by the test bed.
  bool HandleIoctl(UMockdevIoctlClient* client);
  // The handle was closed: its claims and transfers go with it.
  void ClientVanished(UMockdevIoctlClient* client);
  void MarkGone();
  void AttachTo(UMockdevTestbed* bed);
  std::string SysPath() const { return sys_path_; }
  void SetSysPath(std::string path) { sys_path_ = std::move(path); }

 private:
  struct TUrb {
    UMockdevIoctlClient* client = nullptr;  // the handle that submitted it
    unsigned long client_addr = 0;
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int length = 0;
    std::string data;  // IN: bytes taken so far; control: setup and data stage
    int status = 0;
    int actual = 0;
    bool done = false;
    bool held = false;  // an OUT transfer held by HoldOut; data holds its bytes
  };
  struct TPacket {
    std::string bytes;
    bool ends = false;
  };

  // Under lock_.
  void FeedInLocked(uint8_t endpoint);
  void CompleteLocked(std::list<TUrb>::iterator urb, int status);
  std::optional<std::string> StandardControl(const TUsbSetup& setup);
  std::optional<std::string> Control(const TUsbSetup& setup, const std::string& out);
  std::string StringDescriptor(uint8_t index);

  void Submit(UMockdevIoctlClient* client);
  void Reap(UMockdevIoctlClient* client);
  void Discard(UMockdevIoctlClient* client);
  void SyncControl(UMockdevIoctlClient* client);
  // The interface an endpoint of this device belongs to.
  int InterfaceOf(uint8_t endpoint) const;
  // Another handle holds the interface; under lock_.
  bool HeldByOtherLocked(UMockdevIoctlClient* client, int interface) const;

  const TSimUsbSpec spec_;
  const int bus_;
  const int port_;
  const int address_;
  std::string sys_path_;
  std::string node_file_;  // the node's file inside the test bed
  UMockdevIoctlBase* handler_ = nullptr;
  std::atomic<bool> published_{false};  // set once the object is complete

  std::mutex lock_;  // guards everything below
  std::shared_ptr<TSimUsbModel> model_;
  std::list<TUrb> urbs_;  // pending and completed, in submission order
  // Handle and client address of the completed URBs, in completion order.
  std::deque<std::pair<UMockdevIoctlClient*, unsigned long>> completed_;
  std::vector<std::pair<uint8_t, std::deque<TPacket>>> in_;
  std::vector<std::pair<uint8_t, std::function<std::string()>>> fill_in_;
  std::map<uint8_t, size_t> submitted_;
  std::set<uint8_t> failed_strings_;
  std::set<uint8_t> stall_next_;
  std::vector<std::pair<UMockdevIoctlClient*, int>> holders_;  // handle, interface
  std::vector<std::pair<int, int>> claims_;
  std::vector<std::pair<int, std::string>> drivers_;
  std::vector<std::string> control_out_;
  int64_t out_limit_ = -1;
  std::function<bool(const std::string&)> hold_out_;
  std::function<uint64_t()> stall_clock_;  // set while the OUT pipe stalls
  uint64_t stall_end_ = 0;                 // on stall_clock_
  bool out_limit_until_reset_ = false;
  bool claim_busy_ = false;
  bool gone_ = false;
  int resets_ = 0;
  int configuration_ = 1;
  std::unique_ptr<TSimWork::TUntakenProbe> untaken_probe_;  // last made, first gone
};

class TUsbTestBed {
 public:
  // The one test bed of the process; fails the calling test when the process
  // does not run under umockdev's preload.
  static TUsbTestBed& Instance();
  static bool InMockEnvironment();

  // Adds a device on bus 1 and waits until libusb lists it: at the next
  // free port, or at `port` (a device that comes back where it was, with a
  // new address as on a real bus; once the program has closed its handles of
  // the device that left there).
  std::shared_ptr<TSimUsbDevice> Add(const TSimUsbSpec& spec, int port = 0);
  // The device leaves the bus (uevent "remove"): its pending URBs and every
  // later ioctl fail with ENODEV. Returns once libusb no longer lists it.
  void Remove(const std::shared_ptr<TSimUsbDevice>& device);
  // Removes every device still attached.
  void RemoveAll();
  // Waits until libusb's device list shows (or no longer shows) the device.
  bool WaitListed(const TSimUsbDevice& device, bool listed);

 private:
  TUsbTestBed();
  ~TUsbTestBed();

  UMockdevTestbed* bed_ = nullptr;
  std::mutex lock_;  // guards the fields below
  std::vector<std::shared_ptr<TSimUsbDevice>> attached_;
  // Removed devices stay alive until their address is given anew: umockdev
  // may still hand their handler an ioctl of a handle the host has not
  // closed yet.
  std::vector<std::shared_ptr<TSimUsbDevice>> removed_;
  // As a hub and a bus give them, in turn and coming round (libusb takes
  // both as a byte): a port or an address no attached device holds. One a
  // device that left long ago held is given anew.
  int NextLocked(int& next, int first, int last, int (TSimUsbDevice::*of)() const) const;
  int next_port_ = 1;
  int next_address_ = 2;
};

// Drops the file-access override (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) of
// the calling thread for its lifetime, so that a node with mode 000 refuses
// to open as it would for an ordinary user. Does nothing for a user who has
// no override.
class TNoFileAccessOverride {
 public:
  TNoFileAccessOverride();
  ~TNoFileAccessOverride();
  TNoFileAccessOverride(const TNoFileAccessOverride&) = delete;
  TNoFileAccessOverride& operator=(const TNoFileAccessOverride&) = delete;

 private:
  bool dropped_ = false;
  uint32_t saved_effective_[2] = {0, 0};
};

}  // namespace qz_test
