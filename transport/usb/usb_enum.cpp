#include "usb_enum.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "libusb_context.h"
#include "logger.h"
#include "qz_thread.h"
#include "usb_ids.h"

int32_t TQZ_LocalDeviceList::IndexOf(const TQZ_BaseDevice* Device) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->IsSameDevice(Device)) return static_cast<int32_t>(i);
  }
  return -1;
}

namespace {

enum class TEnumKind { CDC, ESP, HID };

struct TEnumRoutine {
  const char* Name;
  const char* Noun;  // in "no <name> <noun> devices found"
  TSourceType Kind;
  std::vector<TUsbIdPair> Pairs;
};

const TEnumRoutine& RoutineOf(TEnumKind kind) {
  static const TEnumRoutine cdc{
      "QZ_EnumCDCDevices_Linux", "CDC", QZ_CDC, {kColdfireCdcPair, kEspCdcPair, kEspressifCdcPair}};
  static const TEnumRoutine esp{
      "QZ_EnumEspDevices_Linux", "Esp", QZ_CDC, {kEspressifCdcPair, kEspCdcPair}};
  static const TEnumRoutine hid{"QZ_EnumHIDDevices_Linux",
                                "",
                                QZ_HID,
                                {kSecondHidAppPair, kSecondHidBootloaderPair, kMakerHidPair}};
  switch (kind) {
    case TEnumKind::CDC:
      return cdc;
    case TEnumKind::ESP:
      return esp;
    default:
      return hid;
  }
}

}  // namespace

std::vector<TUsbIdPair> QZ_EnumeratedUsbIdPairs() {
  std::vector<TUsbIdPair> pairs;
  for (TEnumKind kind : {TEnumKind::CDC, TEnumKind::ESP, TEnumKind::HID}) {
    for (const TUsbIdPair& p : RoutineOf(kind).Pairs) {
      bool known = false;
      for (const TUsbIdPair& q : pairs) known = known || (q.VID == p.VID && q.PID == p.PID);
      if (!known) pairs.push_back(p);
    }
  }
  return pairs;
}

namespace {

void AppendError(std::string& errors, const std::string& text) {
  if (!errors.empty()) errors += "; ";
  errors += text;
}

// The enumerations share the context; the first one of the process logs
// libusb's version.
libusb_context* EnumerationContext(int32_t log_id, const char* routine) {
  static std::atomic<bool> taken{false};
  libusb_context* context = QZ_LibUsbContext();
  if (!taken.exchange(true)) {
    const libusb_version* v = libusb_get_version();
    Log(log_id, std::string(routine) + " LibUsb version: " + std::to_string(v->major) + "." +
                    std::to_string(v->minor) + "." + std::to_string(v->micro) + "." +
                    std::to_string(v->nano));
  }
  return context;
}

std::unique_ptr<TQZ_UsbDevice> MakeDevice(int32_t log_id, const TEnumRoutine& routine,
                                          const TUsbIdPair& pair, libusb_device* device) {
  libusb_device_descriptor desc{};
  const int r = libusb_get_device_descriptor(device, &desc);
  if (r != 0) throw ELibUsb(r, "libusb_get_device_descriptor: " + LibUsbErrorName(r));
  TQZ_UsbDeviceDesc d;
  d.Kind = routine.Kind;
  d.Path = UsbPhysicalPath(device);
  d.VID = pair.VID;
  d.PID = pair.PID;
  d.SerialNumber = ReadUsbString(device, desc.iSerialNumber);
  d.Product = ReadUsbString(device, desc.iProduct);
  d.Manufacturer = ReadUsbString(device, desc.iManufacturer);
  return std::make_unique<TQZ_UsbDevice>(log_id, -1, nullptr, false, d);
}

std::unique_ptr<TQZ_LocalDeviceList> Enumerate(TEnumKind kind, int32_t log_id,
                                               std::string& errors) {
  const TEnumRoutine& routine = RoutineOf(kind);
  auto list = std::make_unique<TQZ_LocalDeviceList>(log_id);
  errors.clear();
  libusb_context* context = EnumerationContext(log_id, routine.Name);
  std::unique_ptr<TLibUsbDeviceList> devices;
  for (const TUsbIdPair& pair : routine.Pairs) {
    std::vector<libusb_device*> found;
    try {
      if (!devices) devices = std::make_unique<TLibUsbDeviceList>(context);
      found = devices->Find(pair.VID, pair.PID);
    } catch (const std::exception& e) {
      const std::string text = std::string(routine.Name) + " FindDevices failed";
      if (kind == TEnumKind::HID) {
        errors = text;
      } else {
        AppendError(errors, text);
      }
      LogException(log_id, errors, e);
      continue;
    }
    if (found.empty()) {
      if (kind != TEnumKind::HID) {
        Log(log_id, std::string(routine.Name) + ": no " + pair.Name + " " + routine.Noun +
                        " devices found");
      }
      continue;
    }
    for (libusb_device* device : found) {
      try {
        list->Add(MakeDevice(log_id, routine, pair, device));
      } catch (const ELibUsb& e) {
        std::string text;
        if (e.Message().find("GetString") != std::string::npos) {
          LogError(log_id, std::string(routine.Name) + " ignore ELibUsb: " + e.Message());
          continue;
        }
        if (kind != TEnumKind::HID && e.Code() == LIBUSB_ERROR_ACCESS) {
          text = "Access to USB device denied. Please check membership in group root";
          LogError(log_id,
                   std::string(routine.Name) + ": " + UsbAccessHint(e.Code(), UsbNodePath(device)));
        } else {
          text = std::string(routine.Name) + " Exception(" + e.ClassName() + ") " + e.Message();
        }
        LogError(log_id, text);
        AppendError(errors, text);
      } catch (const std::exception& e) {
        const std::string text =
            std::string(routine.Name) + " Exception(" + ExceptionClassName(e) + ") " + e.what();
        LogError(log_id, text);
        AppendError(errors, text);
      }
    }
  }
  return list;
}

}  // namespace

std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumCDCDevices_Linux(int32_t LogId,
                                                             std::string& ErrorText) {
  return Enumerate(TEnumKind::CDC, LogId, ErrorText);
}

std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumEspDevices_Linux(int32_t LogId,
                                                             std::string& ErrorText) {
  return Enumerate(TEnumKind::ESP, LogId, ErrorText);
}

std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumHIDDevices_Linux(int32_t LogId,
                                                             std::string& ErrorText) {
  return Enumerate(TEnumKind::HID, LogId, ErrorText);
}

std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumCDCDevices(int32_t LogId, std::string& ErrorText) {
  ErrorText.clear();
  return QZ_EnumCDCDevices_Linux(LogId, ErrorText);
}

std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumEspDevices(int32_t LogId, std::string& ErrorText) {
  ErrorText.clear();
  return QZ_EnumEspDevices_Linux(LogId, ErrorText);
}

std::unique_ptr<TQZ_LocalDeviceList> QZ_EnumHIDDevices(int32_t LogId, std::string& ErrorText) {
  ErrorText.clear();
  return QZ_EnumHIDDevices_Linux(LogId, ErrorText);
}

// ---------------------------------------------------------------------------
// Hot-plug

namespace {

// libusb hands a hot-plug event to whichever thread handles events next (a
// CDC worker's or a HID read's transfer included) and keeps the events of a
// time nobody handled them. So the libusb callback only records the event,
// stamped with the registration it was given to; the hot-plug thread runs
// the handlers, and only for the registration that is current.
struct THotplugEventRecord {
  uint64_t registration = 0;
  libusb_hotplug_event event = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
  uint16_t vid = 0;
  uint16_t pid = 0;
};

// Registration happens from one thread (the main window's start and end);
// the lock keeps the handlers and the recorded events consistent for the
// threads that record them and the hot-plug thread that runs them.
struct THotplugState {
  std::mutex lock;
  libusb_hotplug_callback_handle handle = 0;
  uint64_t registration = 0;  // current one; 0 none
  uint64_t last_registration = 0;
  THotplugEvent on_arrived = nullptr;
  void* arrived_data = nullptr;
  THotplugEvent on_left = nullptr;
  void* left_data = nullptr;
  std::deque<THotplugEventRecord> events;
  // The devices the current registration knows: those libusb listed when it
  // was made, and those whose arrival it has been given since (one reference
  // each). An arrival of a known device, or a removal of an unknown one,
  // happened before the registration.
  std::vector<libusb_device*> known;
  std::unique_ptr<TThread> thread;
};

// libusb is never called under the lock: the references go after it.
void Unref(const std::vector<libusb_device*>& devices) {
  for (libusb_device* d : devices) libusb_unref_device(d);
}

THotplugState& Hotplug() {
  static THotplugState state;
  return state;
}

// Runs the handlers of the events recorded for the current registration.
void RunRecordedEvents() {
  THotplugState& state = Hotplug();
  for (;;) {
    THotplugEvent handler = nullptr;
    void* data = nullptr;
    THotplugEventRecord record;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      if (state.events.empty()) return;
      record = state.events.front();
      state.events.pop_front();
      if (record.registration != state.registration) continue;
      if (record.event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        handler = state.on_arrived;
        data = state.arrived_data;
      } else {
        handler = state.on_left;
        data = state.left_data;
      }
    }
    try {
      if (handler) handler(data, record.vid, record.pid);
    } catch (const std::exception& e) {
      LogException(0, "HotplugDispatch", e);
    }
  }
}

// Pumps libusb's events and runs the hot-plug handlers, on this thread.
class THotplugThread : public TThread {
 public:
  static constexpr int kPumpIntervalUs = 100000;

  explicit THotplugThread(libusb_context* context)
      : TThread(kWorkerThreadStackSize), context_(context) {}
  ~THotplugThread() override { TerminateAndWait(); }

 protected:
  void Execute() override {
    while (!Terminated()) {
      timeval tv{0, kPumpIntervalUs};
      libusb_handle_events_timeout_completed(context_, &tv, nullptr);
      RunRecordedEvents();
    }
  }

 private:
  libusb_context* const context_;
};

int LIBUSB_CALL HotplugDispatch(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                void* registration) {
  try {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) != 0) return 0;
    THotplugState& state = Hotplug();
    libusb_device* left = nullptr;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      const uint64_t id = reinterpret_cast<uintptr_t>(registration);
      if (id != state.registration) return 0;
      const auto at = std::find(state.known.begin(), state.known.end(), device);
      const bool known = at != state.known.end();
      if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        if (known) return 0;
        state.known.push_back(libusb_ref_device(device));
      } else {
        if (!known) return 0;
        left = *at;
        state.known.erase(at);
      }
      state.events.push_back(THotplugEventRecord{id, event, desc.idVendor, desc.idProduct});
    }
    if (left) libusb_unref_device(left);
  } catch (const std::exception& e) {
    LogException(0, "HotplugDispatch", e);
  }
  return 0;  // stay registered
}

// How long a registration waits for libusb's event lock.
constexpr auto kEventLockWait = std::chrono::milliseconds(2000);

// libusb's event lock, bounded: a thread that handles events (a CDC
// worker's or a HID read's transfer) holds it while its read waits, up to
// its read time-out, so it is asked to let go (its wait is interrupted)
// until it does; libusb's own handlers let go at once. No wait hook runs
// here: the registration runs while the window is being built, and its
// events must not run before the window is whole.
bool LockEventsBounded(libusb_context* context) {
  const auto start = std::chrono::steady_clock::now();
  while (libusb_try_lock_events(context) != 0) {
    if (std::chrono::steady_clock::now() - start >= kEventLockWait) return false;
    libusb_interrupt_event_handler(context);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

bool LibUsbHasHotplug() {
  return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
}

bool RegisterHotplugCallback(THotplugEvent OnArrived, void* ArrivedData, THotplugEvent OnLeft,
                             void* LeftData) {
  THotplugState& state = Hotplug();
  // A second registration replaces the first instead of leaving it behind.
  if (state.handle != 0 || state.thread) UnregisterHotplugCallback();
  bool ok = LibUsbHasHotplug();
  libusb_context* context = nullptr;
  uint64_t id = 0;
  if (ok) {
    context = QZ_LibUsbContext();
    // Stored before the registration: an event may be dispatched at once.
    std::lock_guard<std::mutex> guard(state.lock);
    id = ++state.last_registration;
    state.registration = id;
    state.on_arrived = OnArrived;
    state.arrived_data = ArrivedData;
    state.on_left = OnLeft;
    state.left_data = LeftData;
  }
  if (ok) {
    // libusb hands an event to the callbacks registered when a thread
    // handles it, however long before it happened. With libusb's event lock
    // held no other thread handles events: what libusb holds from before is
    // handled now, before the callback exists, and the devices listed once
    // it exists are the ones the registration must not hear of arriving.
    // Whatever happens from then on reaches it. A thread that handles
    // events meanwhile keeps the lock for as long as its read waits: past a
    // short bound the registration goes on without it, and the list of known
    // devices alone tells the earlier events from the new ones.
    const bool locked = LockEventsBounded(context);
    if (locked) {
      timeval now{0, 0};
      libusb_handle_events_locked(context, &now);
    } else {
      Log(0, "RegisterHotplugCallback: libusb's event lock is held -> register without it");
    }
    libusb_hotplug_callback_handle handle = 0;
    const int r = libusb_hotplug_register_callback(
        context,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, HotplugDispatch, reinterpret_cast<void*>(uintptr_t{id}), &handle);
    ok = r == 0;
    if (ok) {
      state.handle = handle;
      libusb_device** list = nullptr;
      const ssize_t n = libusb_get_device_list(context, &list);
      std::lock_guard<std::mutex> guard(state.lock);
      for (ssize_t i = 0; i < n; ++i) {
        // Without the event lock an arrival may have been recorded already.
        if (std::find(state.known.begin(), state.known.end(), list[i]) != state.known.end())
          continue;
        state.known.push_back(libusb_ref_device(list[i]));
      }
      if (n >= 0) libusb_free_device_list(list, 1);
    }
    if (locked) libusb_unlock_events(context);
  }
  if (ok) {
    state.thread = std::make_unique<THotplugThread>(context);
    state.thread->Start();
    return true;
  }
  std::lock_guard<std::mutex> guard(state.lock);
  state.registration = 0;
  state.on_arrived = nullptr;
  state.arrived_data = nullptr;
  state.on_left = nullptr;
  state.left_data = nullptr;
  return false;
}

void UnregisterHotplugCallback() {
  THotplugState& state = Hotplug();
  std::vector<libusb_device*> known;
  if (state.handle != 0) {
    libusb_hotplug_deregister_callback(QZ_LibUsbContext(), state.handle);
    state.handle = 0;
  }
  {
    // Nothing recorded so far, nor recorded late by another thread, runs.
    std::lock_guard<std::mutex> guard(state.lock);
    state.registration = 0;
    state.events.clear();
    known.swap(state.known);
  }
  Unref(known);
  if (state.thread) {
    state.thread->TerminateAndWait();
    state.thread.reset();
  }
}
