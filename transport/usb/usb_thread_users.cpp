// The user tables of the USB thread: the users that have not registered on
// the device yet and the registered ones by their device-side id (1..4), the
// owner and who takes over when it leaves, and the orphaned user ids that the
// readers record for a log-off.
#include <algorithm>
#include <memory>
#include <utility>

#include "helpers.h"
#include "logger.h"
#include "usb_thread.h"

TQZ_UsbDevice* TQZ_UsbThread::Owner() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FOwner;
}

int32_t TQZ_UsbThread::OwnerDelayNextCmdMs() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FOwner->TQZ_BaseDevice::GetDelayNextCmdMs();
}

void TQZ_UsbThread::SetOwnerDelayNextCmdMs(int32_t Ms) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FOwner->TQZ_BaseDevice::SetDelayNextCmdMs(Ms);
}

bool TQZ_UsbThread::OwnerIsReconnected() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FOwner->Session()->IsReconnected;
}

TQZ_UsbDevice* TQZ_UsbThread::CurrentDevice() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FCurrentDevice;
}

TQZ_UsbDevice* TQZ_UsbThread::ToolsDataTarget() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FToolsDataTarget;
}

int32_t TQZ_UsbThread::DeviceCount() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FDeviceCount;
}

int32_t TQZ_UsbThread::AddDevice(TQZ_UsbDevice* Device) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FNewDevices.push_back(Device);
  ++FDeviceCount;
  LogBoth(Device, "TQZ_UsbThread.AddDevice: Count=" + std::to_string(FDeviceCount) + ", NewCount=" +
                      std::to_string(FNewDevices.size()) + ", Device=" + UserText(Device));
  LogDevices();
  LogNewDevices();
  return FDeviceCount;
}

void TQZ_UsbThread::RegisterDevice(TQZ_UsbDevice* Device, uint8_t Id) {
  if (Id < 1 || Id > kMaxUsers) return;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // A user the device moves to another slot holds one slot only: it was
  // counted once, and is removed once.
  for (int i = 1; i <= kMaxUsers; ++i) {
    if (i != Id && FDevices[i] == Device) FDevices[i] = nullptr;
  }
  FDevices[Id] = Device;
  auto it = std::find(FNewDevices.begin(), FNewDevices.end(), Device);
  if (it != FNewDevices.end()) FNewDevices.erase(it);
  if (Device->FSession.CFUserID != Id) Device->SetCFUserID(Id);
}

TQZ_UsbDevice* TQZ_UsbThread::NextOwner(TQZ_UsbDevice* Device, bool Lowest) {
  for (int k = 1; k <= kMaxUsers; ++k) {
    const int i = Lowest ? k : kMaxUsers + 1 - k;
    if (FDevices[i] && FDevices[i] != Device) return FDevices[i];
  }
  // No registered user is left: a user still logging in (or one the device
  // refused) takes over rather than the thread keeping a departed owner,
  // which nobody would free it for.
  TQZ_UsbDevice* refused = nullptr;
  for (TQZ_UsbDevice* d : FNewDevices) {
    if (d == Device) continue;
    if (!d->Session()->TooManyUsers) return d;
    if (!refused) refused = d;
  }
  return refused;
}

void TQZ_UsbThread::SetOwner(TQZ_UsbDevice* Device) {
  FOwner = Device;
  log_id_ = Device->LogId;
  Log(LogIdNow(), "TQZ_UsbThread.RemoveDevice: neuer FOwner=" + UserText(Device));
}

int32_t TQZ_UsbThread::RemoveDevice(TQZ_UsbDevice* Device) {
  FLeaving.fetch_add(1);
  struct TLeft {
    std::atomic<int32_t>& Count;
    ~TLeft() { Count.fetch_sub(1); }
  } left{FLeaving};
  // Waits for a command in flight and for a running read step: either may
  // use this user (or the owner it is), and the user may be freed once this
  // returns.
  std::lock_guard<std::mutex> sending(send_lock_);
  std::lock_guard<std::recursive_mutex> reading(read_lock_);
  std::lock_guard<std::recursive_mutex> guard(FLock);
  Log(LogIdNow(), "TQZ_UsbThread.RemoveDevice(" + UserText(Device) + "): Suche FDevices");
  const bool was_owner = Device == FOwner;
  bool found = false;
  for (int i = 1; i <= kMaxUsers; ++i) {
    if (FDevices[i] != Device) continue;
    found = true;
    FDevices[i] = nullptr;
    FLeftSlots |= static_cast<uint8_t>(1u << (i - 1));
    --FDeviceCount;
    Log(LogIdNow(),
        "TQZ_UsbThread.RemoveDevice(FDevices): DeviceCount=" + std::to_string(FDeviceCount) +
            ", NewCount=" + std::to_string(FNewDevices.size()) + ", Device=" + UserText(Device));
    if (FDeviceCount > 0 && was_owner) {
      if (TQZ_UsbDevice* next = NextOwner(Device, true)) {
        SetOwner(next);
        next->SetRepeatAddress(Device->Session()->RepeatAddress);
        const uint8_t cf = Device->FSession.CFUserID;
        if (cf >= 1 && cf <= kMaxUsers) FClosedDevices |= static_cast<uint8_t>(1u << (cf - 1));
        Log(LogIdNow(),
            "TQZ_UsbThread.RemoveDevice: FClosedDevices=" + IntToHexDigits(FClosedDevices, 2));
      }
    }
  }
  if (!found) {
    Log(LogIdNow(), "TQZ_UsbThread.RemoveDevice(" + UserText(Device) + "): Suche FNewDevices");
    for (size_t k = FNewDevices.size(); k-- > 0;) {
      if (FNewDevices[k] != Device) continue;
      found = true;
      FNewDevices.erase(FNewDevices.begin() + static_cast<ptrdiff_t>(k));
      --FDeviceCount;
      Log(LogIdNow(),
          "TQZ_UsbThread.RemoveDevice(FNewDevices): DeviceCount=" + std::to_string(FDeviceCount) +
              ", NewCount=" + std::to_string(FNewDevices.size()) + ", Device=" + UserText(Device));
      if (FDeviceCount > 0 && was_owner) {
        if (TQZ_UsbDevice* next = NextOwner(Device, false)) SetOwner(next);
      }
      break;
    }
  }
  if (!found && was_owner) {
    if (FDeviceCount > 0) --FDeviceCount;
    Log(LogIdNow(),
        "TQZ_UsbThread.RemoveDevice=FOwner: DeviceCount=" + std::to_string(FDeviceCount) +
            ", NewCount=" + std::to_string(FNewDevices.size()) + ", Device=" + UserText(Device));
    if (FDeviceCount > 0) {
      if (TQZ_UsbDevice* next = NextOwner(Device, false)) SetOwner(next);
    }
  }
  if (found || was_owner) {
    // Nothing may point at a user that has gone; its queued commands are
    // still written, for its device-side user.
    KeepCommandsOf(Device);
    // The device's channel still points at the user that left: whoever
    // comes next needs a switch.
    if (FCurrentDevice == Device) FCurrentDevice = nullptr;
    if (FChannelAtLogin == Device) FChannelAtLogin = nullptr;
    if (FToolsDataTarget == Device) {
      // Its tools data, still to come, are nobody else's.
      FToolsDataTarget = nullptr;
      FToolsDataNobody = true;
    }
  }
  if (FDeviceCount == 0) {
    Log(LogIdNow(), "TQZ_UsbThread.RemoveDevice: last device -> Close");
    Close();
  }
  LogDevices();
  LogNewDevices();
  return FDeviceCount;
}

bool TQZ_UsbThread::HasDevice(TQZ_UsbDevice* Device) {
  bool same = false;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // The same physical device, not only the same name: two devices that
    // carry one nick name must not share a thread.
    same = FOwner->IsSameDevice(Device);
    if (same && FOwner->MultiUSB) Device->SetMultiUSB();
  }
  Log(Device->LogId, "TQZ_UsbThread.HasDevice(" + UserText(Device) + ") " + BoolText(same));
  return same;
}

void TQZ_UsbThread::ReleaseUsers(TQZ_UsbDevice* Except) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  DropCommands(nullptr, "the USB thread ended before it was written");
  auto release = [&](TQZ_UsbDevice* d) {
    if (!d || d == Except || d->UsbThread != this) return;
    d->UsbThread = nullptr;
    d->Session()->IsSlave = true;
  };
  for (int i = 1; i <= kMaxUsers; ++i) release(FDevices[i]);
  for (TQZ_UsbDevice* d : FNewDevices) release(d);
  release(FOwner);
}

TUsbThreadEnd TQZ_UsbThread::End() {
  TUsbThreadEnd end;
  end.Cause = FEndCause;
  end.Text = ErrorText();
  end.Gone = UsbDeviceGone();
  return end;
}

bool TQZ_UsbThread::TakeEnd(TQZ_UsbDevice* Device) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (std::find(FEndTaken.begin(), FEndTaken.end(), Device) != FEndTaken.end()) return false;
  FEndTaken.push_back(Device);
  return true;
}

void TQZ_UsbThread::ClearCutFrame() {
  if (EndedOnWrite() && !FCutFrameCleared.exchange(true)) ResetUSB();
}

void TQZ_UsbThread::HandOverEnd(TQZ_UsbDevice* Owner, const TUsbThreadEnd& End) {
  // Each user's id with its session, which the log-off frees of its slot.
  std::vector<std::pair<uint8_t, std::shared_ptr<TQZ_UsbSession>>> log_offs;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    auto hand_over = [&](TQZ_UsbDevice* d) {
      if (!d || d == Owner || d->UsbThread != this || !TakeEnd(d)) return;
      d->Session()->HeldThreadEnd.Set(End);
      const uint8_t id = d->FSession.CFUserID;
      const bool log_off = d->LogOffDue(End) && id >= 1 && id <= kMaxUsers;
      if (log_off) log_offs.emplace_back(id, d->Session());
      LogBoth(d, "TQZ_UsbThread.HandOverEnd: " + UserText(d) + (log_off ? " -> log off" : ""));
    };
    for (int i = 1; i <= kMaxUsers; ++i) hand_over(FDevices[i]);
    for (TQZ_UsbDevice* d : FNewDevices) hand_over(d);
  }
  if (log_offs.empty()) return;
  ClearCutFrame();
  std::lock_guard<std::mutex> sending(send_lock_);
  for (const auto& [id, session] : log_offs) {
    if (SendCommandDisconnect(id)) session->LogOffOwed = false;
  }
}

bool TQZ_UsbThread::HasUser(TQZ_UsbDevice* Device) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (Device == FOwner) return true;
  for (int i = 1; i <= kMaxUsers; ++i) {
    if (FDevices[i] == Device) return true;
  }
  return std::find(FNewDevices.begin(), FNewDevices.end(), Device) != FNewDevices.end();
}

void TQZ_UsbThread::LogDevices() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (int i = 1; i <= kMaxUsers; ++i) {
    Log(LogIdNow(), "TQZ_UsbThread.FDevices[" + std::to_string(i) + "]=" + UserText(FDevices[i]));
  }
}

void TQZ_UsbThread::LogNewDevices() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (size_t i = 0; i < FNewDevices.size(); ++i) {
    Log(LogIdNow(),
        "TQZ_UsbThread.FNewDevices[" + std::to_string(i) + "]=" + UserText(FNewDevices[i]));
  }
}

bool TQZ_UsbThread::ValidLogOffId(int UserId) {
  if (UserId >= 1 && UserId <= kMaxUsers) return true;
  // A log-off is 85 (27h + id): for any other id that would be some other
  // command of the device (85 32 switches its partition).
  const uint32_t bit = UserId >= 0 && UserId < 32 ? 1u << UserId : 1u << 31;
  if ((FBadUserIdsLogged.fetch_or(bit) & bit) == 0) {
    LogError(LogIdNow(), "TQZ_UsbThread: no user slot for userId=" + std::to_string(UserId) +
                             " -> ignored, no log-off");
  }
  return false;
}

void TQZ_UsbThread::AddMissingDisconnect(uint8_t UserId) {
  if (!ValidLogOffId(UserId)) return;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  const std::string entry = "UserID=" + std::to_string(UserId);
  if (std::find(MissingDisconnects.begin(), MissingDisconnects.end(), entry) ==
      MissingDisconnects.end()) {
    MissingDisconnects.push_back(entry);
  }
}

bool TQZ_UsbThread::HasMissingDisconnect(uint8_t UserId) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  const std::string entry = "UserID=" + std::to_string(UserId);
  return std::find(MissingDisconnects.begin(), MissingDisconnects.end(), entry) !=
         MissingDisconnects.end();
}

std::vector<std::string> TQZ_UsbThread::GetMissingDisconnects() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return MissingDisconnects;
}
