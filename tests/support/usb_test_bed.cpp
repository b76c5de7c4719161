/*
 * Simulates USB devices for tests by answering, through umockdev, the usbfs ioctls that libusb
 * makes on their device nodes. Adding a device writes its descriptors to a mock sysfs, puts an
 * ioctl handler on its node, sends a uevent and waits until libusb lists it. From then on a
 * submitted URB is matched with queued IN packets or its OUT bytes go to the attached model; once
 * finished, it waits in a completion list until the client reaps it. The ioctl side and the test's
 * own calls share each device's state under one non-recursive mutex. Most model callbacks
 * therefore run after that mutex is released, so that they may call back into the device.
 */
#include "usb_test_bed.h"

#include <fcntl.h>
#include <libusb.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
// After sys/ioctl.h, which gives the _IO macros it uses.
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "libusb_context.h"
#include "sim_work.h"

// The USB test executables run with umockdev's library preloaded ahead of
// AddressSanitizer's runtime, which ASan refuses unless told otherwise; the
// option is compiled into these executables only (ASAN_OPTIONS still adds to
// it). Without ASan nothing calls it.
extern "C" const char* __asan_default_options() {
  return "verify_asan_link_order=0";
}

// ThreadSanitizer sees the memory accesses of these uninstrumented libraries
// only through its interceptors, and not all of their synchronisation: glib
// locks with bare futexes, and under the test bed the kernel's side of usbfs
// is umockdev's socket, so libusb's hand-over of a transfer between threads
// is invisible too. Reports from inside them are false ones; our own code's
// accesses stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libumockdev.so\n"
         "called_from_lib:libumockdev-preload.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libudev.so\n"
         "called_from_lib:libusb-1.0.so\n";
}

namespace qz_test {

namespace {

constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfig = 2;
constexpr uint8_t kDescString = 3;
constexpr uint8_t kReqGetDescriptor = 6;
constexpr uint8_t kReqGetConfiguration = 8;
constexpr uint8_t kReqSetConfiguration = 9;
constexpr uint8_t kReqSetInterface = 11;
constexpr uint8_t kReqClearFeature = 1;
// Bit 7 means "towards the host" both in an endpoint address and in a setup packet's request type,
// so one constant serves for both.
constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;  // standard 0x00, class 0x20, vendor 0x40

// umockdev asks the handler not to block its worker for long; a short pause
// before "nothing to reap" keeps libusb (whose node always polls ready) from
// spinning a core.
constexpr auto kNothingToReapPause = std::chrono::milliseconds(1);

// USB sends 16-bit fields low byte first: 0x0100 is appended as 00 01.
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Builds the 7-byte endpoint descriptor (type 5). Attributes 2 mean bulk and 3 interrupt. Address
// 0x82, bulk, 64 bytes and interval 0 give 07 05 82 02 40 00 00.
std::string Endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval) {
  std::string s = Bytes({7, 5, address, attributes});
  Put16(s, max_packet);
  s.push_back(static_cast<char>(interval));
  return s;
}

// Follows the pointer stored at the offset into the client's memory and gives a view of length
// bytes there. On failure it prints the reason and returns null, which the callers answer with
// EFAULT.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, size_t offset, size_t length) {
  GError* error = nullptr;
  UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &error);
  if (!child) {
    std::fprintf(stderr, "usb test bed: cannot resolve ioctl data: %s\n",
                 error ? error->message : "?");
    if (error) g_error_free(error);
  }
  return child;
}

// Completes the client's ioctl, which blocks until then, so every path of a handler has to end
// here once. The error is a positive errno and goes with a result of -1.
void Finish(UMockdevIoctlClient* client, long result, int error = 0) {
  umockdev_ioctl_client_complete(client, result, error);
}

}  // namespace

// ---------------------------------------------------------------------------
// TSimUsbDevice

TSimUsbDevice::TSimUsbDevice(const TSimUsbSpec& spec, int bus, int port, int address)
    : spec_(spec),
      bus_(bus),
      port_(port),
      address_(address),
      untaken_probe_(std::make_unique<TSimWork::TUntakenProbe>(
          [this](const TSimWork::TTableOnce&) { return Unreaped(); })) {}

TSimUsbDevice::~TSimUsbDevice() {
  // The probe's callback captures this object and reads completed_ under lock_, so it goes before
  // the members are destroyed.
  untaken_probe_.reset();
  // Still null if AttachTo was never called.
  if (handler_) g_object_unref(handler_);
}

// True while a finished URB of some client still waits for Reap.
bool TSimUsbDevice::Unreaped() {
  std::lock_guard<std::mutex> guard(lock_);
  return !completed_.empty();
}

// Bus 1 and address 5 give /dev/bus/usb/001/005. The path depends on the address alone within a
// bus, so a device that gets an old address also gets the old node; Add clears that node first.
std::string TSimUsbDevice::NodePath() const {
  char text[32];
  std::snprintf(text, sizeof(text), "/dev/bus/usb/%03d/%03d", bus_, address_);
  return text;
}

// Bus 1 and port 3 give "1-3", which names the sysfs entry. It follows the port and not the
// address.
std::string TSimUsbDevice::SysName() const {
  return std::to_string(bus_) + "-" + std::to_string(port_);
}

uint8_t TSimUsbDevice::BulkOutEndpoint() const {
  return spec_.Kind == TSimUsbKind::ColdfireCdc ? 0x03 : 0x02;
}

// Returns the 18-byte device descriptor with the configuration descriptor directly behind it.
// StandardControl cuts the string at byte 18 and Add writes all of it to sysfs, so both ways of
// reading the device agree. The device part has to stay exactly 18 bytes long.
std::string TSimUsbDevice::Descriptors() const {
  const bool hid = spec_.Kind == TSimUsbKind::Hid;
  std::string device = Bytes({18, kDescDevice, 0x00, 0x02});
  // Zeros leave the class to the interfaces; EF 02 01 is the USB code for a device whose functions
  // span several interfaces.
  device += hid ? Bytes({0, 0, 0}) : Bytes({0xEF, 0x02, 0x01});
  device.push_back(64);
  Put16(device, spec_.VID);
  Put16(device, spec_.PID);
  Put16(device, 0x0100);
  // String indexes, where 0 tells the host that there is no such string. They must match the
  // numbers StringDescriptor answers to. The last byte is the number of configurations.
  device += Bytes({spec_.Manufacturer.empty() ? 0 : 1, spec_.Product.empty() ? 0 : 2,
                   spec_.Serial.empty() ? 0 : 3, 1});

  std::string body;
  uint8_t interfaces = 0;
  if (hid) {
    interfaces = 1;
    // One HID interface (class 3) with two interrupt endpoints. The HID descriptor after it
    // announces a report descriptor (0x22) of 34 bytes.
    body += Bytes({9, 4, 0, 0, 2, 3, 0, 0, 0});
    body += Bytes({9, 0x21, 0x11, 0x01, 0, 1, 0x22, 34, 0});
    body += Endpoint(0x81, 3, spec_.MaxPacket, 1);
    body += Endpoint(0x01, 3, spec_.MaxPacket, 1);
  } else {
    interfaces = 2;
    // Interface 0 is the CDC control interface with its notification endpoint, interface 1 (class
    // 0x0A) the data interface with the bulk pair. InterfaceOf relies on this split.
    body += Bytes({9, 4, 0, 0, 1, 2, 2, 1, 0});
    body += Endpoint(0x81, 3, 8, 16);
    body += Bytes({9, 4, 1, 0, 2, 0x0A, 0, 0, 0});
    body += Endpoint(0x82, 2, spec_.MaxPacket, 0);
    body += Endpoint(BulkOutEndpoint(), 2, spec_.MaxPacket, 0);
  }
  std::string config = Bytes({9, kDescConfig});
  // The total length counts this 9-byte header too: the HID body of 9 + 9 + 7 + 7 = 32 bytes gives
  // 41, the CDC body of 39 gives 48.
  Put16(config, static_cast<uint16_t>(9 + body.size()));
  // Configuration value 1, no name string, bus powered (0x80), and 50 units of 2 mA, which is 100
  // mA.
  config += Bytes({interfaces, 1, 0, 0x80, 50});
  return device + config + body;
}

void TSimUsbDevice::SetModel(std::shared_ptr<TSimUsbModel> model) {
  // OnAttach runs before the lock is taken, so the model may already call the device, for example
  // to queue IN bytes. Until it returns, transfers still go to the former model. A null model
  // detaches.
  if (model) model->OnAttach(*this);
  std::lock_guard<std::mutex> guard(lock_);
  model_ = std::move(model);
}

// Queues bytes for an IN endpoint and at once feeds them to URBs already waiting there. Without
// end_transfer the bytes may fill a URB only partly, and that URB then stays open for more.
void TSimUsbDevice::SendIn(uint8_t endpoint, const std::string& bytes, bool end_transfer) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find_if(in_.begin(), in_.end(), [&](auto& e) { return e.first == endpoint; });
  if (it == in_.end()) it = in_.insert(in_.end(), {endpoint, {}});
  // A bulk transfer whose bytes fill whole packets is ended by a packet of
  // zero length (an interrupt transfer ends with its report).
  const bool zero_length = end_transfer && spec_.Kind != TSimUsbKind::Hid && !bytes.empty() &&
                           bytes.size() % spec_.MaxPacket == 0;
  // With 64-byte packets, 128 closing bytes are queued as an open chunk followed by an empty one
  // that ends the transfer, while 100 bytes are queued as one chunk that ends it itself.
  it->second.push_back(TPacket{bytes, end_transfer && !zero_length});
  if (zero_length) it->second.push_back(TPacket{std::string(), true});
  FeedInLocked(endpoint);
}

// Sets a source that Submit asks for bytes when an IN URB arrives and nothing is queued for the
// endpoint. An endpoint has one source at most: a new one replaces the old, an empty function
// removes it.
void TSimUsbDevice::FillIn(uint8_t endpoint, std::function<std::string()> next) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it =
      std::find_if(fill_in_.begin(), fill_in_.end(), [&](auto& e) { return e.first == endpoint; });
  if (it != fill_in_.end()) fill_in_.erase(it);
  if (next) fill_in_.emplace_back(endpoint, std::move(next));
}

// Counts bytes, not packets, so a queued zero-length packet adds nothing to the result.
size_t TSimUsbDevice::PendingIn(uint8_t endpoint) {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  for (auto& [ep, packets] : in_) {
    if (ep != endpoint) continue;
    for (auto& p : packets) n += p.bytes.size();
  }
  return n;
}

// Counts URBs the host has submitted and the device has not finished, such as reads waiting for
// data or writes the device does not take.
size_t TSimUsbDevice::PendingUrbs(uint8_t endpoint) {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<size_t>(std::count_if(urbs_.begin(), urbs_.end(), [&](const TUrb& u) {
    return u.endpoint == endpoint && !u.done && u.type != USBDEVFS_URB_TYPE_CONTROL;
  }));
}

// A running total since the device was made; reaping or cancelling does not lower it. Submit
// leaves out control URBs and those it refuses with an error.
size_t TSimUsbDevice::SubmittedUrbs(uint8_t endpoint) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = submitted_.find(endpoint);
  return it == submitted_.end() ? 0 : it->second;
}

// Lasts for the device's lifetime. The descriptors keep naming the string's index, but
// StandardControl stalls the request for it.
void TSimUsbDevice::FailString(uint8_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  failed_strings_.insert(index);
}

// While set, claims fail with EBUSY but are still counted by Claims.
void TSimUsbDevice::SetClaimBusy(bool busy) {
  std::lock_guard<std::mutex> guard(lock_);
  claim_busy_ = busy;
}

// A bound driver makes claims of the interface fail with EBUSY until the client detaches it with
// USBDEVFS_DISCONNECT.
void TSimUsbDevice::BindKernelDriver(int interface, const std::string& driver) {
  std::lock_guard<std::mutex> guard(lock_);
  drivers_.emplace_back(interface, driver);
}

// Works once per endpoint, and repeated calls before it is used count as one. An IN URB already
// waiting fails at once through FeedInLocked; on an OUT endpoint the mark stays for a later
// Submit. Endpoint 0 stands for class and vendor control requests, which Control checks.
void TSimUsbDevice::StallNext(uint8_t endpoint) {
  std::lock_guard<std::mutex> guard(lock_);
  stall_next_.insert(endpoint);
  FeedInLocked(endpoint);
}

// Gives the device a budget of OUT bytes shared by all transfers from now on. Zero takes nothing;
// a negative value lifts the limit and also ends a running StallOut.
void TSimUsbDevice::LimitOut(int64_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  out_limit_ = bytes;
  out_limit_until_reset_ = false;
  if (bytes < 0) stall_clock_ = nullptr;
}

// Makes the device take no OUT bytes until the given clock has moved on by ms. Submit calls the
// clock with lock_ held, so it must not call back into this device.
void TSimUsbDevice::StallOut(std::function<uint64_t()> now, uint64_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t end = now() + ms;
  // The later end wins: with an end at 1500, a call at 1100 for 200 ms would give 1300, so 1500
  // stays.
  if (!stall_clock_ || end > stall_end_) stall_end_ = end;
  stall_clock_ = std::move(now);
}

// The function sees the bytes of each new OUT transfer and returns true to keep it unfinished. It
// runs with lock_ held and must not call the device. Clearing it does not free transfers already
// held; ReleaseOut does.
void TSimUsbDevice::HoldOut(std::function<bool(const std::string&)> holds) {
  std::lock_guard<std::mutex> guard(lock_);
  hold_out_ = std::move(holds);
}

size_t TSimUsbDevice::HeldOut() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<size_t>(
      std::count_if(urbs_.begin(), urbs_.end(), [](const TUrb& u) { return u.held && !u.done; }));
}

// Finishes all held OUT transfers, either as taken in full or as stalled with EPIPE, and stops
// holding new ones. Returns how many there were.
size_t TSimUsbDevice::ReleaseOut(bool take) {
  std::shared_ptr<TSimUsbModel> model;
  std::vector<std::pair<uint8_t, std::string>> released;
  {
    std::lock_guard<std::mutex> guard(lock_);
    hold_out_ = nullptr;
    model = model_;
    for (auto it = urbs_.begin(); it != urbs_.end(); ++it) {
      if (!it->held || it->done) continue;
      it->held = false;
      it->actual = take ? it->length : 0;
      // The bytes are copied because a client may reap the URB, which erases it, as soon as the
      // lock is released.
      released.emplace_back(it->endpoint, it->data);
      CompleteLocked(it, take ? 0 : -EPIPE);
    }
  }
  // Called without the lock, in the order the transfers were submitted, since a model typically
  // answers by calling SendIn, which takes the lock.
  if (model) {
    for (const auto& [endpoint, bytes] : released) {
      if (take)
        model->OnOut(*this, endpoint, bytes);
      else
        model->OnOutRefused(*this, endpoint, bytes);
    }
  }
  return released.size();
}

// As LimitOut, but the client's USBDEVFS_RESET lifts the limit. A later LimitOut makes it lasting
// again.
void TSimUsbDevice::LimitOutUntilReset(int64_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  out_limit_ = bytes;
  out_limit_until_reset_ = true;
}

// Changes the node file's mode, so it needs AttachTo to have set the path. A process with
// CAP_DAC_OVERRIDE, such as one run by root, opens the file regardless; TNoFileAccessOverride
// drops that right for the calling thread.
void TSimUsbDevice::SetAccessDenied(bool denied) {
  chmod(node_file_.c_str(), denied ? 0 : 0666);
}

int TSimUsbDevice::Resets() {
  std::lock_guard<std::mutex> guard(lock_);
  return resets_;
}

// Counts attempts, including those refused with EBUSY; Claimed tells whether somebody holds the
// interface now.
int TSimUsbDevice::Claims(int interface) {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(
      std::count_if(claims_.begin(), claims_.end(), [&](auto& c) { return c.first == interface; }));
}

bool TSimUsbDevice::Claimed(int interface) {
  std::lock_guard<std::mutex> guard(lock_);
  return std::any_of(holders_.begin(), holders_.end(),
                     [&](auto& h) { return h.second == interface; });
}

int TSimUsbDevice::InterfaceOf(uint8_t endpoint) const {
  if (spec_.Kind == TSimUsbKind::Hid) return 0;
  return endpoint == 0x81 ? 0 : 1;  // the notification endpoint, else the data pipes
}

// The caller must hold lock_. A client's own claim does not count, so it may claim an interface
// again.
bool TSimUsbDevice::HeldByOtherLocked(UMockdevIoctlClient* client, int interface) const {
  return std::any_of(holders_.begin(), holders_.end(),
                     [&](auto& h) { return h.second == interface && h.first != client; });
}

// Drops all that belongs to a closed handle. Its claims would otherwise keep the interface busy
// for later clients, and a new client allocated at the same address would inherit its URBs. The
// model is not told of held transfers dropped here.
void TSimUsbDevice::ClientVanished(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> guard(lock_);
  holders_.erase(
      std::remove_if(holders_.begin(), holders_.end(), [&](auto& h) { return h.first == client; }),
      holders_.end());
  urbs_.remove_if([&](const TUrb& u) { return u.client == client; });
  completed_.erase(std::remove_if(completed_.begin(), completed_.end(),
                                  [&](auto& c) { return c.first == client; }),
                   completed_.end());
}

// Returns an empty string if no driver is bound, which HandleIoctl turns into ENODATA.
std::string TSimUsbDevice::KernelDriver(int interface) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [i, name] : drivers_) {
    if (i == interface) return name;
  }
  return std::string();
}

std::vector<std::string> TSimUsbDevice::ControlOutReports() {
  std::lock_guard<std::mutex> guard(lock_);
  return control_out_;
}

bool TSimUsbDevice::Gone() {
  std::lock_guard<std::mutex> guard(lock_);
  return gone_;
}

void TSimUsbDevice::MarkGone() {
  std::lock_guard<std::mutex> guard(lock_);
  gone_ = true;
  // The kernel gives back a vanished device's URBs with ENODEV; they can still
  // be reaped, then every ioctl fails.
  for (auto urb = urbs_.begin(); urb != urbs_.end(); ++urb) {
    // Finished URBs are skipped because they are already in completed_; a second entry would
    // outlive the one URB it refers to.
    if (!urb->done) CompleteLocked(urb, -ENODEV);
  }
}

// Hands queued packets to waiting IN URBs in the order of submission; the caller holds lock_. With
// URBs of 64 bytes and one closing packet of 100, the first URB completes with 64 bytes because it
// is full and the second with 36 because the packet ends there.
void TSimUsbDevice::FeedInLocked(uint8_t endpoint) {
  auto queue = std::find_if(in_.begin(), in_.end(), [&](auto& e) { return e.first == endpoint; });
  for (auto urb = urbs_.begin(); urb != urbs_.end(); ++urb) {
    if (urb->done || urb->endpoint != endpoint || !(endpoint & kDirIn) ||
        urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      continue;
    }
    // Checked before the data, so the stall fails one URB and leaves the queued bytes for the
    // next.
    if (stall_next_.erase(endpoint)) {
      CompleteLocked(urb, -EPIPE);
      continue;
    }
    // Nothing was ever queued for this endpoint, so the URBs go on waiting.
    if (queue == in_.end()) return;
    auto& packets = queue->second;
    while (!urb->done && !packets.empty()) {
      TPacket& packet = packets.front();
      const size_t room = static_cast<size_t>(urb->length) - urb->data.size();
      const size_t take = std::min(room, packet.bytes.size());
      urb->data += packet.bytes.substr(0, take);
      packet.bytes.erase(0, take);
      // A full URB ends the host's transfer; the rest of the packet waits
      // for the next one.
      const bool full = urb->data.size() == static_cast<size_t>(urb->length);
      // Worked out before pop_front, since packet refers to the front element and is gone after
      // it.
      const bool ends = packet.bytes.empty() && packet.ends;
      if (packet.bytes.empty()) packets.pop_front();
      if (full || ends) CompleteLocked(urb, 0);
    }
    if (!urb->done) return;  // later URBs wait behind this one
  }
}

// Marks a URB finished and lists it for its client. It stays in urbs_ until Reap, so this must run
// once per URB and with lock_ held. For IN transfers the actual length is the data gathered; for
// OUT the caller has set it, and a cancelled write keeps the count of bytes taken so far.
void TSimUsbDevice::CompleteLocked(std::list<TUrb>::iterator urb, int status) {
  urb->status = status;
  urb->done = true;
  if (urb->endpoint & kDirIn && urb->type != USBDEVFS_URB_TYPE_CONTROL) {
    urb->actual = static_cast<int>(urb->data.size());
  }
  completed_.emplace_back(urb->client, urb->client_addr);
}

std::string TSimUsbDevice::StringDescriptor(uint8_t index) {
  std::string text;
  if (index == 1) text = spec_.Manufacturer;
  if (index == 2) text = spec_.Product;
  if (index == 3) text = spec_.Serial;
  // The text goes out as UTF-16, made by adding a zero byte to each character, which is right for
  // ASCII. "AB" becomes 06 03 41 00 42 00. The length is a single byte, so 126 characters are the
  // most that fit.
  std::string d = Bytes({static_cast<int>(2 + 2 * text.size()), kDescString});
  for (char c : text) {
    d.push_back(c);
    d.push_back(0);
  }
  return d;
}

// Answers the standard requests from the spec; no value means the device stalls the request. It
// takes lock_ itself, so the caller must not hold it.
std::optional<std::string> TSimUsbDevice::StandardControl(const TUsbSetup& setup) {
  std::lock_guard<std::mutex> guard(lock_);
  if (setup.RequestType == kDirIn && setup.Request == kReqGetDescriptor) {
    const uint8_t type = setup.Value >> 8;
    const uint8_t index = setup.Value & 0xFF;
    const std::string all = Descriptors();
    if (type == kDescDevice) return all.substr(0, 18);
    if (type == kDescConfig && index == 0) return all.substr(18);
    if (type == kDescString) {
      // Comes before the test for index 0, so FailString(0) makes the language table fail as well.
      if (failed_strings_.count(index)) return std::nullopt;
      // String 0 is the list of languages: 0x0409, US English, is the one entry.
      if (index == 0) return Bytes({4, kDescString, 0x09, 0x04});
      if (index > 3) return std::nullopt;
      return StringDescriptor(index);
    }
    return std::nullopt;
  }
  if (setup.RequestType == kDirIn && setup.Request == kReqGetConfiguration) {
    return std::string(1, static_cast<char>(configuration_));
  }
  if (setup.RequestType == 0 && setup.Request == kReqSetConfiguration) {
    configuration_ = setup.Value;
    return std::string();
  }
  if (setup.RequestType == 1 && setup.Request == kReqSetInterface) return std::string();
  // The low five bits name the recipient: 0 device, 1 interface, 2 endpoint. Clearing a feature is
  // accepted for all three and changes nothing here.
  if ((setup.RequestType & 0x1F) <= 2 && (setup.RequestType & kTypeMask) == 0 &&
      setup.Request == kReqClearFeature) {
    return std::string();
  }
  return std::nullopt;
}

// Serves both control URBs and the synchronous ioctl. Standard requests are answered here, class
// and vendor requests by the model; no value means a stall. Answers are cut to the length the host
// asked for, so a request for 9 bytes of the configuration gets its header alone, and SyncControl
// relies on the answer fitting its buffer.
std::optional<std::string> TSimUsbDevice::Control(const TUsbSetup& setup, const std::string& out) {
  if ((setup.RequestType & kTypeMask) == 0) {
    auto answer = StandardControl(setup);
    if (answer && answer->size() > setup.Length) answer->resize(setup.Length);
    return answer;
  }
  std::shared_ptr<TSimUsbModel> model;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Reached by class and vendor requests alone, so StallNext(0) survives any standard requests
    // made in between. A request stalled here is not recorded in control_out_.
    if (stall_next_.erase(0)) return std::nullopt;
    if (!(setup.RequestType & kDirIn)) control_out_.push_back(out);
    model = model_;
  }
  if (!model) return std::nullopt;
  auto answer = model->OnControl(*this, setup, out);
  if (answer && answer->size() > setup.Length) answer->resize(setup.Length);
  return answer;
}

// Takes over one URB: copies it, settles what it can at once, and leaves the rest for
// FeedInLocked, ReleaseOut, Discard or MarkGone. A stall is reported as the status of an accepted
// URB, while an error from the ioctl means that no URB was kept.
void TSimUsbDevice::Submit(UMockdevIoctlClient* client) {
  // What the host hands over is the device's work until it has handled it.
  const TSimWork::TBusy taking;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* u = Resolve(arg, 0, sizeof(usbdevfs_urb));
  if (!u) return Finish(client, -1, EFAULT);
  const auto* urb = reinterpret_cast<const usbdevfs_urb*>(u->data);
  TUrb r;
  r.client = client;
  r.client_addr = u->client_addr;
  r.type = urb->type;
  r.endpoint = urb->endpoint;
  r.length = urb->buffer_length;
  const bool in = (r.endpoint & kDirIn) != 0;
  std::string host_data;
  // Control and OUT buffers carry data from the host and are read now. The buffer of an IN
  // transfer is written later, by Reap.
  if (r.length > 0 && (r.type == USBDEVFS_URB_TYPE_CONTROL || !in)) {
    UMockdevIoctlData* buffer = Resolve(u, offsetof(usbdevfs_urb, buffer), r.length);
    if (!buffer) return Finish(client, -1, EFAULT);
    host_data.assign(reinterpret_cast<const char*>(buffer->data), static_cast<size_t>(r.length));
  }
  if (Gone()) return Finish(client, -1, ENODEV);
  if (r.type != USBDEVFS_URB_TYPE_CONTROL) {
    // The kernel refuses transfers on an interface that another handle holds.
    std::lock_guard<std::mutex> guard(lock_);
    if (HeldByOtherLocked(client, InterfaceOf(r.endpoint))) return Finish(client, -1, EBUSY);
  }

  if (in && r.type != USBDEVFS_URB_TYPE_CONTROL) {
    // The source is copied under the lock and called without it, because SendIn takes the lock and
    // the source may use the device too.
    std::function<std::string()> next;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto fill = std::find_if(fill_in_.begin(), fill_in_.end(),
                               [&](auto& e) { return e.first == r.endpoint; });
      auto queued =
          std::find_if(in_.begin(), in_.end(), [&](auto& e) { return e.first == r.endpoint; });
      // Bytes already queued go first; the source is asked once they are used up.
      if (fill != fill_in_.end() && (queued == in_.end() || queued->second.empty())) {
        next = fill->second;
      }
    }
    if (next) {
      const std::string bytes = next();
      // An empty answer leaves the URB waiting for a later SendIn.
      if (!bytes.empty()) SendIn(r.endpoint, bytes);
    }
  }

  std::string model_out;
  bool done = false;
  if (r.type == USBDEVFS_URB_TYPE_CONTROL) {
    // The buffer of a control URB starts with the 8-byte setup packet, and the data follows it.
    if (host_data.size() < 8) return Finish(client, -1, EINVAL);
    TUsbSetup setup;
    setup.RequestType = static_cast<uint8_t>(host_data[0]);
    setup.Request = static_cast<uint8_t>(host_data[1]);
    // Low byte first: 02 03 gives 0x0302, which StandardControl splits into descriptor type 3 and
    // index 2.
    setup.Value = static_cast<uint16_t>(static_cast<uint8_t>(host_data[2]) |
                                        static_cast<uint8_t>(host_data[3]) << 8);
    setup.Index = static_cast<uint16_t>(static_cast<uint8_t>(host_data[4]) |
                                        static_cast<uint8_t>(host_data[5]) << 8);
    setup.Length = static_cast<uint16_t>(static_cast<uint8_t>(host_data[6]) |
                                         static_cast<uint8_t>(host_data[7]) << 8);
    const std::string out = setup.RequestType & kDirIn ? std::string() : host_data.substr(8);
    const auto answer = Control(setup, out);
    // The setup packet stays in front so that Reap can copy the whole buffer back, but the actual
    // length leaves it out. An 18-byte answer gives 26 bytes of data and an actual length of 18.
    r.data = host_data.substr(0, 8);
    if (!answer) {
      r.status = -EPIPE;
    } else if (setup.RequestType & kDirIn) {
      r.data += *answer;
      r.actual = static_cast<int>(answer->size());
    } else {
      r.actual = static_cast<int>(out.size());
    }
    done = true;
  }

  std::shared_ptr<TSimUsbModel> model;
  std::string refused_out;  // what of an OUT transfer the device did not take
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Gone since the check above: refused like every URB of a vanished
    // device, for a URB kept here after MarkGone would never complete.
    if (gone_) return Finish(client, -1, ENODEV);
    if (!in && r.type != USBDEVFS_URB_TYPE_CONTROL) {
      model = model_;
      // The stall ends when an OUT transfer arrives at or after its end. Transfers that got stuck
      // before are not taken up again.
      if (stall_clock_ && stall_clock_() >= stall_end_) stall_clock_ = nullptr;
      if (hold_out_ && hold_out_(host_data)) {
        r.held = true;
        r.data = host_data;
        model.reset();  // the device has taken nothing of it yet
      } else if (stall_next_.erase(r.endpoint) ||
                 (model_ && model_->RefusesOut(r.endpoint, host_data))) {
        // Either StallNext or the model refused the whole transfer. RefusesOut is called with
        // lock_ held, unlike the other model calls, so it must not call back into the device.
        r.status = -EPIPE;
        done = true;
        refused_out = host_data;
      } else {
        // With a budget of 100, a first transfer of 64 is taken whole and leaves 36. A second one
        // of 64 has 36 bytes taken and 28 refused, and stays unfinished until the host cancels it.
        int64_t take = stall_clock_ ? 0 : r.length;
        if (out_limit_ >= 0) take = std::min<int64_t>(take, out_limit_);
        if (out_limit_ >= 0) out_limit_ -= take;
        r.actual = static_cast<int>(take);
        model_out = host_data.substr(0, static_cast<size_t>(take));
        refused_out = host_data.substr(static_cast<size_t>(take));
        done = take == r.length;  // else the device NAKs until the host gives up
      }
    }
    r.done = done;
    if (r.type != USBDEVFS_URB_TYPE_CONTROL) ++submitted_[r.endpoint];
    // Has to come before FeedInLocked, which looks for URBs in this list and may finish this one
    // at once from queued data.
    urbs_.push_back(r);
    if (done) completed_.emplace_back(client, r.client_addr);
    if (in && r.type != USBDEVFS_URB_TYPE_CONTROL) FeedInLocked(r.endpoint);
  }
  // The model sees the bytes before the host's write returns, so an answer
  // is queued by the time the host reads.
  if (model && !model_out.empty()) model->OnOut(*this, r.endpoint, model_out);
  if (model && !refused_out.empty()) model->OnOutRefused(*this, r.endpoint, refused_out);
  Finish(client, 0);
}

// Gives the client its oldest finished URB, in order of completion. Both reap requests come here
// and neither waits for a completion: with nothing finished the answer is EAGAIN.
void TSimUsbDevice::Reap(UMockdevIoctlClient* client) {
  TUrb urb;
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto own = std::find_if(completed_.begin(), completed_.end(),
                            [&](auto& c) { return c.first == client; });
    if (own != completed_.end()) {
      const unsigned long addr = own->second;
      completed_.erase(own);
      auto it = std::find_if(urbs_.begin(), urbs_.end(), [&](const TUrb& u) {
        return u.client == client && u.client_addr == addr && u.done;
      });
      if (it != urbs_.end()) {
        urb = *it;
        urbs_.erase(it);
        found = true;
      }
    }
  }
  if (!found) {
    std::this_thread::sleep_for(kNothingToReapPause);
    // ENODEV comes only when no finished URB is left, so the client first gets back those that
    // MarkGone completed.
    return Finish(client, -1, Gone() ? ENODEV : EAGAIN);
  }
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* slot = Resolve(arg, 0, sizeof(void*));
  if (!slot) return Finish(client, -1, EFAULT);
  // The argument points to a pointer. The URB's client address must be stored there first, because
  // the next Resolve follows it to the client's own structure.
  std::memcpy(slot->data, &urb.client_addr, sizeof(void*));
  UMockdevIoctlData* u = Resolve(slot, 0, sizeof(usbdevfs_urb));
  if (!u) return Finish(client, -1, EFAULT);
  auto* client_urb = reinterpret_cast<usbdevfs_urb*>(u->data);
  client_urb->status = urb.status;
  client_urb->actual_length = urb.actual;
  const bool in = (urb.endpoint & kDirIn) != 0;
  // The buffer of an OUT transfer is left alone, as the host already has those bytes.
  if ((in || urb.type == USBDEVFS_URB_TYPE_CONTROL) && !urb.data.empty() && urb.length > 0) {
    UMockdevIoctlData* buffer = Resolve(u, offsetof(usbdevfs_urb, buffer), urb.length);
    if (!buffer) return Finish(client, -1, EFAULT);
    std::memcpy(buffer->data, urb.data.data(),
                std::min(urb.data.size(), static_cast<size_t>(urb.length)));
  }
  Finish(client, 0);
}

void TSimUsbDevice::Discard(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  unsigned long addr = 0;
  // Here the argument is the URB's address itself and not a pointer to it, so it is read without
  // Resolve. It is used as a key and never followed.
  std::memcpy(&addr, arg->data, sizeof(void*));
  std::shared_ptr<TSimUsbModel> model;
  uint8_t endpoint = 0;
  std::string refused;  // a held OUT transfer the host gave up on: not taken
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (gone_) return Finish(client, -1, ENODEV);
    auto it = std::find_if(urbs_.begin(), urbs_.end(), [&](const TUrb& u) {
      return u.client == client && u.client_addr == addr && !u.done;
    });
    // Also the answer for a URB that finished just before the cancel; it is then reaped with its
    // real status.
    if (it == urbs_.end()) return Finish(client, -1, EINVAL);
    if (it->held) {
      model = model_;
      endpoint = it->endpoint;
      refused = it->data;
    }
    // As with the kernel, a cancelled URB is not dropped but completes with ENOENT, and the client
    // still has to reap it.
    CompleteLocked(it, -ENOENT);
  }
  // The held bytes were copied under the lock; the model is told outside it, before the host's
  // cancel returns.
  if (model && !refused.empty()) model->OnOutRefused(*this, endpoint, refused);
  Finish(client, 0);
}

// The blocking control transfer. A stall fails the ioctl itself with EPIPE, and success returns
// the number of data bytes, whereas Submit puts both into the URB.
void TSimUsbDevice::SyncControl(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* c = Resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
  if (!c) return Finish(client, -1, EFAULT);
  const auto* ct = reinterpret_cast<const usbdevfs_ctrltransfer*>(c->data);
  TUsbSetup setup{ct->bRequestType, ct->bRequest, ct->wValue, ct->wIndex, ct->wLength};
  UMockdevIoctlData* data = nullptr;
  if (setup.Length > 0) {
    data = Resolve(c, offsetof(usbdevfs_ctrltransfer, data), setup.Length);
    if (!data) return Finish(client, -1, EFAULT);
  }
  const std::string out =
      setup.RequestType & kDirIn || !data
          ? std::string()
          : std::string(reinterpret_cast<const char*>(data->data), setup.Length);
  const auto answer = Control(setup, out);
  if (!answer) return Finish(client, -1, EPIPE);
  if (setup.RequestType & kDirIn) {
    // Fits, because Control has cut the answer to setup.Length, the size that was resolved.
    if (data) std::memcpy(data->data, answer->data(), answer->size());
    return Finish(client, static_cast<long>(answer->size()));
  }
  Finish(client, static_cast<long>(out.size()));
}

// Runs on umockdev's side for each ioctl on the node and picks the handler by request code. It
// returns true even for unknown requests, which get ENOTTY, so that nothing is left unanswered.
bool TSimUsbDevice::HandleIoctl(UMockdevIoctlClient* client) {
  // Pairs with the release in AttachTo: umockdev hands this object to its
  // worker in ways ThreadSanitizer cannot see.
  (void)published_.load(std::memory_order_acquire);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // These three come before the check for a vanished device and test for it themselves, since its
  // finished URBs must still be reapable.
  if (request == USBDEVFS_SUBMITURB) {
    Submit(client);
    return true;
  }
  if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
    Reap(client);
    return true;
  }
  if (request == USBDEVFS_DISCARDURB) {
    Discard(client);
    return true;
  }
  if (Gone()) {
    Finish(client, -1, ENODEV);
    return true;
  }
  if (request == USBDEVFS_CONTROL) {
    SyncControl(client);
    return true;
  }
  if (request == USBDEVFS_GET_CAPABILITIES) {
    UMockdevIoctlData* caps = Resolve(arg, 0, sizeof(uint32_t));
    if (!caps) return Finish(client, -1, EFAULT), true;
    // libusb chooses by these flags how it splits large bulk transfers. The last one promises that
    // URBs can be reaped after the device has gone, which MarkGone and Reap keep.
    const uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                           USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    std::memcpy(caps->data, &value, sizeof(value));
    Finish(client, 0);
    return true;
  }
  if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE ||
      request == USBDEVFS_SETCONFIGURATION || request == USBDEVFS_CLEAR_HALT) {
    // All four requests point to one unsigned int: an interface, a configuration or an endpoint.
    // USBDEVFS_CLEAR_HALT has no branch of its own below and simply succeeds.
    UMockdevIoctlData* value = Resolve(arg, 0, sizeof(unsigned int));
    if (!value) return Finish(client, -1, EFAULT), true;
    unsigned int v = 0;
    std::memcpy(&v, value->data, sizeof(v));
    std::lock_guard<std::mutex> guard(lock_);
    const int interface = static_cast<int>(v);
    if (request == USBDEVFS_CLAIMINTERFACE) {
      const bool driver = std::any_of(drivers_.begin(), drivers_.end(),
                                      [&](auto& d) { return d.first == interface; });
      // Recorded before the checks, so Claims also counts refused attempts.
      claims_.emplace_back(interface, 0);
      if (claim_busy_ || driver || HeldByOtherLocked(client, interface)) {
        return Finish(client, -1, EBUSY), true;
      }
      // A repeated claim by the same client adds no second entry, so one release frees the
      // interface.
      if (std::find(holders_.begin(), holders_.end(), std::make_pair(client, interface)) ==
          holders_.end()) {
        holders_.emplace_back(client, interface);
      }
    } else if (request == USBDEVFS_RELEASEINTERFACE) {
      auto held = std::find(holders_.begin(), holders_.end(), std::make_pair(client, interface));
      if (held == holders_.end()) return Finish(client, -1, EINVAL), true;
      holders_.erase(held);
    } else if (request == USBDEVFS_SETCONFIGURATION) {
      configuration_ = static_cast<int>(v);
    }
    Finish(client, 0);
    return true;
  }
  if (request == USBDEVFS_GETDRIVER) {
    UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
    if (!d) return Finish(client, -1, EFAULT), true;
    auto* gd = reinterpret_cast<usbdevfs_getdriver*>(d->data);
    // KernelDriver takes lock_ itself, so this branch must not hold it.
    const std::string name = KernelDriver(static_cast<int>(gd->interface));
    if (name.empty()) return Finish(client, -1, ENODATA), true;
    std::snprintf(gd->driver, sizeof(gd->driver), "%s", name.c_str());
    Finish(client, 0);
    return true;
  }
  if (request == USBDEVFS_IOCTL) {
    UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
    if (!d) return Finish(client, -1, EFAULT), true;
    const auto* io = reinterpret_cast<const usbdevfs_ioctl*>(d->data);
    std::lock_guard<std::mutex> guard(lock_);
    // This request wraps another one addressed to an interface. Disconnecting removes the bound
    // driver, after which a claim can succeed; connecting succeeds but does not bind the driver
    // again.
    if (static_cast<unsigned long>(io->ioctl_code) == USBDEVFS_DISCONNECT) {
      auto it = std::find_if(drivers_.begin(), drivers_.end(),
                             [&](auto& e) { return e.first == io->ifno; });
      if (it == drivers_.end()) return Finish(client, -1, ENODATA), true;
      drivers_.erase(it);
      Finish(client, 0);
      return true;
    }
    if (static_cast<unsigned long>(io->ioctl_code) == USBDEVFS_CONNECT) {
      Finish(client, 0);
      return true;
    }
    Finish(client, -1, ENOTTY);
    return true;
  }
  if (request == USBDEVFS_RESET) {
    std::shared_ptr<TSimUsbModel> model;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++resets_;
      // A limit set by LimitOut outlasts the reset; one set by LimitOutUntilReset ends here.
      if (out_limit_until_reset_) out_limit_ = -1;
      out_limit_until_reset_ = false;
      // A port reset puts the device's USB side in its default state: what
      // its IN endpoints held for the host before is not sent after it.
      for (auto& endpoint : in_) endpoint.second.clear();
      model = model_;
    }
    // Runs after the queues are emptied and the lock is released, so what the model sends in
    // answer to the reset is kept.
    if (model) model->OnReset(*this);
    Finish(client, 0);
    return true;
  }
  if (request == USBDEVFS_SETINTERFACE) {
    Finish(client, 0);
    return true;
  }
  if (request == USBDEVFS_CONNECTINFO) {
    UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_connectinfo));
    if (!d) return Finish(client, -1, EFAULT), true;
    auto* info = reinterpret_cast<usbdevfs_connectinfo*>(d->data);
    info->devnum = static_cast<unsigned int>(address_);
    info->slow = 0;
    Finish(client, 0);
    return true;
  }
  if (request == USBDEVFS_GET_SPEED) {
    // Agrees with the speed=12 attribute that Add writes to sysfs.
    Finish(client, 2);  // full speed
    return true;
  }
  Finish(client, -1, ENOTTY);
  return true;
}

namespace {

// Bridges from the C signal to the object. self is the pointer given to g_signal_connect and keeps
// nothing alive, so the device must outlive its handler's place on the node.
gboolean OnHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<TSimUsbDevice*>(self)->HandleIoctl(client) ? TRUE : FALSE;
}

void OnClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<TSimUsbDevice*>(self)->ClientVanished(client);
}

}  // namespace

// Creates the node file under the bed's root and puts this device's ioctl handler on it. Add calls
// this before the uevent, so the handler is there when libusb hears of the device.
void TSimUsbDevice::AttachTo(UMockdevTestbed* bed) {
  gchar* root = umockdev_testbed_get_root_dir(bed);
  node_file_ = std::string(root) + NodePath();
  g_free(root);
  std::filesystem::create_directories(std::filesystem::path(node_file_).parent_path());
  const int fd = open(node_file_.c_str(), O_CREAT | O_WRONLY, 0666);
  if (fd >= 0) close(fd);
  handler_ = umockdev_ioctl_base_new();
  // Comes after the fields above are set and before the handler can be called, so the acquiring
  // load in HandleIoctl sees them.
  published_.store(true, std::memory_order_release);
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnHandleIoctl), this);
  g_signal_connect(handler_, "client-vanished", G_CALLBACK(OnClientVanished), this);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(bed, NodePath().c_str(), handler_, &error)) {
    const std::string message = error ? error->message : "?";
    if (error) g_error_free(error);
    throw std::runtime_error("usb test bed: attach_ioctl failed: " + message);
  }
}

// ---------------------------------------------------------------------------
// TUsbTestBed

bool TUsbTestBed::InMockEnvironment() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

TUsbTestBed& TUsbTestBed::Instance() {
  if (!InMockEnvironment()) {
    throw std::runtime_error(
        "the USB tests must run under umockdev's preload (LD_PRELOAD=libumockdev-preload.so.0)");
  }
  // Never destroyed: libusb's process-wide context follows this bed's sysfs
  // until the process ends.
  static TUsbTestBed* bed = new TUsbTestBed();
  return *bed;
}

namespace {

// The bed is never destroyed (see Instance), so its directory goes at exit.
std::string* g_bed_root = nullptr;

// The error_code overload keeps a failed removal from throwing during exit.
void RemoveBedRoot() {
  std::error_code ignored;
  if (g_bed_root) std::filesystem::remove_all(*g_bed_root, ignored);
}

}  // namespace

TUsbTestBed::TUsbTestBed() : bed_(umockdev_testbed_new()) {
  gchar* root = umockdev_testbed_get_root_dir(bed_);
  // Held by a bare pointer, so that no static destructor can free the string before the exit
  // handler reads it.
  g_bed_root = new std::string(root);
  g_free(root);
  std::atexit(RemoveBedRoot);
}

TUsbTestBed::~TUsbTestBed() {
  g_object_unref(bed_);
}

// Hands out numbers in a circle and skips those of attached devices. The counter moves on even
// after a number is freed: adding, removing and adding again gives port 1 and then 2, and after
// last it starts over at first. Throws after one full round without a free number. The caller
// holds lock_.
int TUsbTestBed::NextLocked(int& next, int first, int last,
                            int (TSimUsbDevice::*of)() const) const {
  for (int tries = first; tries <= last; ++tries) {
    const int n = next;
    next = next >= last ? first : next + 1;
    const bool held = std::any_of(attached_.begin(), attached_.end(),
                                  [&](const auto& d) { return ((*d).*of)() == n; });
    if (!held) return n;
  }
  throw std::runtime_error("usb test bed: the bus is full");
}

// Plugs in a device and returns once libusb lists it. A port of zero or less picks the next free
// one, and a taken port throws. Leftovers of removed devices with the same port or address are
// cleared first, since they would clash with the new sysfs entry or node.
std::shared_ptr<TSimUsbDevice> TUsbTestBed::Add(const TSimUsbSpec& spec, int port) {
  std::shared_ptr<TSimUsbDevice> device;
  std::vector<std::string> left_behind;  // sysfs entries of devices that left the port
  // A device that left with the address: its node, and the device until
  // its handler is off the node.
  std::shared_ptr<TSimUsbDevice> node_taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (port <= 0) port = NextLocked(next_port_, 1, 127, &TSimUsbDevice::Port);
    for (const auto& d : attached_) {
      if (d->Port() == port) throw std::runtime_error("usb test bed: the port is taken");
    }
    // Remove leaves the sysfs entry in place, and a device on the same port gets the same name.
    // Emptying the path marks the entry as dealt with, so the address search below does not list
    // it twice.
    for (const auto& d : removed_) {
      if (d->Port() == port && !d->SysPath().empty()) {
        left_behind.push_back(d->SysPath());
        d->SetSysPath(std::string());
      }
    }
    // Starts at 2, as address 1 usually belongs to the root hub on Linux.
    const int address = NextLocked(next_address_, 2, 127, &TSimUsbDevice::Address);
    for (auto it = removed_.begin(); it != removed_.end(); ++it) {
      if ((*it)->Address() != address) continue;
      node_taken = *it;
      removed_.erase(it);
      // Its sysfs entry, if still there, goes with its node.
      if (!node_taken->SysPath().empty()) left_behind.push_back(node_taken->SysPath());
      node_taken->SetSysPath(std::string());
      break;
    }
    device = std::make_shared<TSimUsbDevice>(spec, 1, port, address);
  }
  for (const std::string& sys : left_behind) umockdev_testbed_remove_device(bed_, sys.c_str());
  // The old handler must leave the node before the new one is attached there. Only then may the
  // old device be let go, as its signal handlers hold a bare pointer to it.
  if (node_taken) umockdev_testbed_detach_ioctl(bed_, node_taken->NodePath().c_str(), nullptr);
  node_taken.reset();
  char ids[64];
  std::snprintf(ids, sizeof(ids), "A: idVendor=%04x\nA: idProduct=%04x\n", spec.VID, spec.PID);
  std::string hex;
  for (unsigned char c : device->Descriptors()) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02X", c);
    hex += b;
  }
  char numbers[160];
  // 189 is the Linux major number of USB device nodes, and each bus has 128 minors: bus 1 with
  // address 5 is 189:4.
  std::snprintf(numbers, sizeof(numbers),
                "E: BUSNUM=%03d\nE: DEVNUM=%03d\nA: busnum=%d\nA: devnum=%d\nA: dev=189:%d\n",
                device->Bus(), device->Address(), device->Bus(), device->Address(),
                (device->Bus() - 1) * 128 + device->Address() - 1);
  const std::string sys = "/sys/devices/" + device->SysName();
  // umockdev's text format for a device: P is the path, E a udev property, A a sysfs attribute as
  // text and H one given in hex.
  const std::string record =
      "P: /devices/" + device->SysName() +
      "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + device->NodePath() + "\n" +
      numbers + ids +
      "A: speed=12\nA: bConfigurationValue=1\nA: bNumConfigurations=1\n"
      "H: descriptors=" +
      hex + "\n";
  device->SetSysPath(sys);
  device->AttachTo(bed_);
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(bed_, record.c_str(), &error)) {
    const std::string message = error ? error->message : "?";
    if (error) g_error_free(error);
    throw std::runtime_error("usb test bed: add_from_string failed: " + message);
  }
  umockdev_testbed_uevent(bed_, sys.c_str(), "add");
  {
    std::lock_guard<std::mutex> guard(lock_);
    attached_.push_back(device);
  }
  if (!WaitListed(*device, true)) throw std::runtime_error("usb test bed: libusb missed the add");
  return device;
}

// Unplugs a device and returns once libusb no longer lists it. A device that is not attached is
// ignored, so a second call does nothing.
void TUsbTestBed::Remove(const std::shared_ptr<TSimUsbDevice>& device) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find(attached_.begin(), attached_.end(), device);
    if (it == attached_.end()) return;
    attached_.erase(it);
    // Keeps the device alive, because its handler stays on the node until Add reuses the address.
    removed_.push_back(device);
  }
  // Comes before the uevent, so that pending transfers already end with ENODEV when libusb learns
  // of the removal.
  device->MarkGone();
  // Only the uevent: removing the sysfs entry would also cut umockdev's line
  // to the handler, and an ioctl in flight would never return. The device's
  // ioctls answer ENODEV from now on, as a vanished device's do.
  umockdev_testbed_uevent(bed_, device->SysPath().c_str(), "remove");
  if (!WaitListed(*device, false)) {
    throw std::runtime_error("usb test bed: libusb missed the removal");
  }
}

void TUsbTestBed::RemoveAll() {
  std::vector<std::shared_ptr<TSimUsbDevice>> devices;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Works on a copy, since Remove takes the lock and erases from attached_.
    devices = attached_;
  }
  for (auto& d : devices) Remove(d);
}

// Asks libusb for its device list every millisecond until the device, known by bus and address, is
// present or absent as wanted. Returns false after 10 seconds.
bool TUsbTestBed::WaitListed(const TSimUsbDevice& device, bool listed) {
  // libusb learns of uevents on its own monitor thread; this is a real-time
  // wait for that hand-over, not a protocol wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  libusb_context* context = QZ_LibUsbContext();
  while (std::chrono::steady_clock::now() < deadline) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    bool seen = false;
    for (ssize_t i = 0; i < n; ++i) {
      if (libusb_get_bus_number(list[i]) == device.Bus() &&
          libusb_get_device_address(list[i]) == device.Address()) {
        seen = true;
      }
    }
    // The 1 also drops the reference that the list holds on each device.
    if (list) libusb_free_device_list(list, 1);
    if (seen == listed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// ---------------------------------------------------------------------------
// TNoFileAccessOverride

TNoFileAccessOverride::TNoFileAccessOverride() {
  // Pid 0 means the calling thread. Version 3 of the interface spreads the capability sets over
  // two 32-bit structures, hence the array of two.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return;
  saved_effective_[0] = data[0].effective;
  saved_effective_[1] = data[1].effective;
  // CAP_DAC_OVERRIDE is bit 1 and CAP_DAC_READ_SEARCH bit 2, so the mask is 6 and lies in the
  // first structure.
  const uint32_t mask = 1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH;
  if (!(data[0].effective & mask)) return;
  // Only the effective set is reduced. The capabilities stay permitted, which is what lets the
  // destructor raise them again.
  data[0].effective &= ~mask;
  // The raw call changes the calling thread only.
  dropped_ = syscall(SYS_capset, &header, data) == 0;
}

TNoFileAccessOverride::~TNoFileAccessOverride() {
  if (!dropped_) return;
  // Must run on the thread that constructed the object, as both calls act on the calling thread
  // alone. The sets are read afresh and only the effective part is put back to what was saved.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return;
  data[0].effective = saved_effective_[0];
  data[1].effective = saved_effective_[1];
  syscall(SYS_capset, &header, data);
}

}  // namespace qz_test
