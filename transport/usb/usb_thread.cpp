#include "usb_thread.h"

#include <algorithm>
#include <cstdlib>

#include "helpers.h"
#include "libusb_context.h"
#include "logger.h"

namespace {

constexpr uint8_t kCmdPrefix = 0x85;
constexpr uint8_t kUserSwitchBase = 0x27;
constexpr int32_t kOpenErrorCode = 6;
const char* const kTerminatedLine =
    "############################## TERMINATED ##############################";

// The command bytes from position 2 (after the length byte) begin with `prefix`.
bool HasPrefix(const std::string& cmd, std::initializer_list<uint8_t> prefix) {
  if (cmd.size() < 1 + prefix.size()) return false;
  size_t i = 1;
  for (uint8_t b : prefix) {
    if (static_cast<uint8_t>(cmd[i++]) != b) return false;
  }
  return true;
}

uint8_t FirstByte(const std::string& cmd) {
  return cmd.size() >= 2 ? static_cast<uint8_t>(cmd[1]) : 0;
}

}  // namespace

std::string TQZ_UsbThread::SwitchCommand(uint8_t UserId) {
  return std::string{'\x02', static_cast<char>(kCmdPrefix),
                     static_cast<char>(kUserSwitchBase + UserId)};
}

TQZ_UsbThread::TQZ_UsbThread(TQZ_UsbDevice* Owner, bool IsReconnected, bool CreateSuspended)
    : TThread(kWorkerThreadStackSize),
      FTimeoutCountLimit((Owner->PeerType == peerESP ? 30 : 5) * (Owner->ContextTool ? 30 : 1)),
      IsReconnected(IsReconnected),
      FOwner(Owner),
      FCurrentDevice(Owner),
      log_id_(Owner->LogId) {
  FNewDevices.push_back(Owner);
  Log(LogIdNow(), std::string("TQZ_UsbThread created, isReconnected=") + BoolText(IsReconnected) +
                      ", CreateSuspended=" + BoolText(CreateSuspended) + ", FOwner " +
                      Owner->ToString());
  Log(LogIdNow(),
      "TQZ_UsbThread created, FTimeoutCountLimit=" + std::to_string(FTimeoutCountLimit) + " -> " +
          std::to_string(FTimeoutCountLimit * Owner->ReadTimeoutMs.load()) + "ms");
  if (OpenUSB()) {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    ++FDeviceCount;
  } else {
    LogError(LogIdNow(), "TQZ_UsbThread.Create open failed -> terminate");
    std::lock_guard<std::recursive_mutex> guard(FLock);
    FNewDevices.clear();
    Terminate();
  }
  if (!CreateSuspended && !Terminated()) Start();
}

TQZ_UsbThread::~TQZ_UsbThread() {
  Log(LogIdNow(), "TQZ_UsbThread.Destroy");
  TerminateAndWait();
  std::lock_guard<std::mutex> guard(transfer_lock_);
  FLibDeviceCDC.reset();
}

int32_t TQZ_UsbThread::LogIdNow() {
  return log_id_.load();
}

std::string TQZ_UsbThread::UserText(TQZ_UsbDevice* Device) {
  return Device ? Device->GetUserText() : std::string("nil");
}

void TQZ_UsbThread::LogBoth(TQZ_UsbDevice* Device, const std::string& Text, bool Error) {
  const int32_t id = LogIdNow();
  auto write = [&](int32_t log_id) { Error ? LogError(log_id, Text) : Log(log_id, Text); };
  write(id);
  if (Device && Device->LogId != id) write(Device->LogId);
}

void TQZ_UsbThread::LogTerminated() {
  LogError(LogIdNow() + 1, kTerminatedLine);
}

std::string TQZ_UsbThread::ErrorText() const {
  std::lock_guard<std::mutex> guard(error_lock_);
  return FErrorText;
}

void TQZ_UsbThread::FailThread(int32_t Code, const std::string& Text) {
  // Silence after Close, with nothing left to write, is the end the close
  // asked for, not a failure.
  FEndedOnClose =
      Code == kErrorTimeout && FTerminateOnTimeout && !FWriteCutShort && GetCommandCount() == 0;
  FErrorCode = Code;
  {
    std::lock_guard<std::mutex> guard(error_lock_);
    FErrorText = Text;
  }
  Terminate();
  LogTerminated();
  FStateEvent.SetEvent();
}

// ---------------------------------------------------------------------------
// Users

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
  return FOwner->IsReconnected;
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
  if (Device->CFUserID != Id) Device->SetCFUserID(Id);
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
    if (!d->TooManyUsers) return d;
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
    --FDeviceCount;
    Log(LogIdNow(),
        "TQZ_UsbThread.RemoveDevice(FDevices): DeviceCount=" + std::to_string(FDeviceCount) +
            ", NewCount=" + std::to_string(FNewDevices.size()) + ", Device=" + UserText(Device));
    if (FDeviceCount > 0 && was_owner) {
      if (TQZ_UsbDevice* next = NextOwner(Device, true)) {
        SetOwner(next);
        next->SetRepeatAddress(Device->RepeatAddress);
        const uint8_t cf = Device->CFUserID;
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
    // Nothing may point at a user that has gone: its queued commands would
    // be written for a freed target.
    DeleteCommands(Device);
    // The device's channel still points at the user that left: whoever
    // comes next needs a switch.
    if (FCurrentDevice == Device) FCurrentDevice = nullptr;
    if (FToolsDataTarget == Device) FToolsDataTarget = nullptr;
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
  auto release = [&](TQZ_UsbDevice* d) {
    if (!d || d == Except || d->UsbThread != this) return;
    d->UsbThread = nullptr;
    d->IsSlave = true;
  };
  for (int i = 1; i <= kMaxUsers; ++i) release(FDevices[i]);
  for (TQZ_UsbDevice* d : FNewDevices) release(d);
  release(FOwner);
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

// ---------------------------------------------------------------------------
// The USB device

bool TQZ_UsbThread::Open_Linux() {
  TQZ_UsbDevice* owner = Owner();
  try {
    Log(LogIdNow(), "TQZ_UsbThread.Open_Linux");
    FLibDeviceCDC = std::make_unique<TQZ_LibUsbDeviceCDC>(owner->LogId, owner->VID, owner->PID,
                                                          owner->SerialNumber);
    const int r = libusb_reset_device(FLibDeviceCDC->Device);
    if (r != 0) {
      const ELibUsb e(r, "libusb_reset_device: " + LibUsbErrorName(r));
      LogException(LogIdNow(), "LibUsb QZ_CDC device reset failed -> Free LibDeviceCDC", e);
      FLibDeviceCDC.reset();
      throw e;
    }
    Log(LogIdNow(), "LibUsb QZ_CDC device reset");
    return true;
  } catch (const std::exception& e) {
    LogException(LogIdNow(), "TQZ_UsbThread.Open_Linux failed", e);
    const auto* usb = dynamic_cast<const ELibUsb*>(&e);
    owner->OpenLibUsbError = usb ? usb->Code() : 0;
    owner->SetSystemErrorText(
        kOpenErrorCode, "Error open Q+Z device \"" + owner->GetDisplayName() + "\": ", e.what());
    if (!FOpenErrorLogged.exchange(true)) {
      LogError(LogIdNow(), "### " + owner->ErrorText.Get() + " ###");
    }
    if (FLibDeviceCDC) {
      LogError(LogIdNow(), "TQZ_UsbThread.Open_Linux create failed -> Free LibDeviceCDC");
      FLibDeviceCDC.reset();
    }
    return false;
  }
}

bool TQZ_UsbThread::OpenUSB() {
  bool ok = false;
  {
    std::lock_guard<std::mutex> guard(transfer_lock_);
    ok = Open_Linux() && FLibDeviceCDC;
    if (ok) {
      TQZ_UsbDevice* owner = Owner();
      SetTimeoutsLocked(static_cast<uint32_t>(owner->ReadTimeoutMs.load()));
      owner->ClearError();
    }
  }
  if (ok) Log(LogIdNow(), "TQZ_UsbThread.OpenUSB ok");
  return ok;
}

void TQZ_UsbThread::SetTimeoutsLocked(uint32_t ReadMs) {
  FLibDeviceCDC->ReadTimeoutConstant = ReadMs;
  FLibDeviceCDC->ReadTimeoutMultiplier = 0;
  FLibDeviceCDC->WriteTimeoutConstant = 0;
  FLibDeviceCDC->WriteTimeoutMultiplier = 20;
  Log(LogIdNow(), "TQZ_UsbDevice Read Timeouts: ReadTimeoutMultiplier=0, ReadTimeoutConstant=" +
                      std::to_string(ReadMs));
  Log(LogIdNow(),
      "TQZ_UsbDevice Write Timeouts: WriteTimeoutMultiplier=20, WriteTimeoutConstant=0");
}

void TQZ_UsbThread::SetLibUsbTimeouts(uint32_t ReadMs) {
  std::lock_guard<std::mutex> guard(transfer_lock_);
  if (FLibDeviceCDC) SetTimeoutsLocked(ReadMs);
}

void TQZ_UsbThread::ResetUSB() {
  std::lock_guard<std::mutex> guard(transfer_lock_);
  if (!FLibDeviceCDC) return;
  Log(LogIdNow(), "LibUsb QZ_CDC device reset");
  const int r = libusb_reset_device(FLibDeviceCDC->Device);
  if (r != 0) {
    LogException(LogIdNow(), "LibUsb QZ_CDC device reset",
                 ELibUsb(r, "libusb_reset_device: " + LibUsbErrorName(r)));
  }
}

void TQZ_UsbThread::CloseUSB() {
  Log(LogIdNow(), "TQZ_UsbThread.CloseUSB");
  // Waits for a running transfer: the device is never freed under it.
  std::lock_guard<std::mutex> guard(transfer_lock_);
  FLibDeviceCDC.reset();
  std::lock_guard<std::recursive_mutex> users(FLock);
  Log(LogIdNow(), "TQZ_UsbThread.CloseUSB Handle closed " + FOwner->GetDisplayName());
}

bool TQZ_UsbThread::GetUSBOpened() {
  std::lock_guard<std::mutex> guard(transfer_lock_);
  if (!FLibDeviceCDC) return false;
  Log(LogIdNow(), "TQZ_UsbThread.GetUSBOpened True");
  return true;
}

uint32_t TQZ_UsbThread::ReadUSB(uint32_t Count) {
  std::lock_guard<std::mutex> guard(transfer_lock_);
  if (!FLibDeviceCDC) {
    LogError(LogIdNow(), "TQZ_UsbThread.ReadUSB: FLibDeviceCDC = nil");
    return 0;
  }
  const uint32_t n = std::min(std::max<uint32_t>(Count, 64), kReadBufferSize);
  uint32_t done = 0;
  if (FLibDeviceCDC->READ(FReadBuffer, n, done)) return done;
  TQZ_UsbDevice* owner = Owner();
  const int32_t code = FLibDeviceCDC->GetLastError();
  owner->SetSystemErrorText(code, "Reading from USB failed", FLibDeviceCDC->LastErrorText());
  LogError(LogIdNow(), "TQZ_UsbThread.ReadUSB Buffer " + owner->ErrorText.Get() + " ###");
  FailThread(code, owner->ErrorText.Get());
  return 0;
}

std::string TQZ_UsbThread::ReadBufferData(uint32_t Count) const {
  std::lock_guard<std::mutex> guard(transfer_lock_);
  return std::string(reinterpret_cast<const char*>(FReadBuffer),
                     std::min<uint32_t>(Count, kReadBufferSize));
}

void TQZ_UsbThread::Close() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (int i = 1; i <= kMaxUsers; ++i) {
    if (FDevices[i]) Log(FDevices[i]->LogId, "TQZ_UsbThread.Close -> terminate on timeout");
  }
  FTerminateOnTimeout = true;
}

void TQZ_UsbThread::SimulateDataLoss() {
  FSimulateDataLoss = true;
  Log(LogIdNow(), "TQZ_UsbThread.SimulateDataLoss");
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

bool TQZ_UsbThread::UsbOpen() const {
  std::lock_guard<std::mutex> guard(transfer_lock_);
  return FLibDeviceCDC != nullptr;
}

void TQZ_UsbThread::ReadStep() {
  std::lock_guard<std::recursive_mutex> reading(read_lock_);
  if (Owner()->PeerType == peerESP) {
    ReadESP();
    return;
  }
  ReadCDCBlock();
}

void TQZ_UsbThread::CheckMissingDisconnects() {
  Log(LogIdNow(), "TQZ_UsbThread.Execute: start checkMissingDisconnects");
  while (checkMissingDisconnects && !Terminated()) {
    ReadStep();
    std::string entry;
    {
      std::lock_guard<std::recursive_mutex> guard(FLock);
      if (MissingDisconnects.empty()) {
        Log(LogIdNow(),
            "TQZ_UsbThread.Execute: no orphaned users -> reset checkMissingDisconnects");
        checkMissingDisconnects = false;
        continue;
      }
      entry = MissingDisconnects.front();
    }
    const int32_t delay = OwnerDelayNextCmdMs();
    if (delay == 1) {
      SetOwnerDelayNextCmdMs(0);
    } else if (delay != 0) {
      Log(LogIdNow(), "TQZ_UsbThread.Execute: delay cmd ms=" + std::to_string(delay));
      continue;
    }
    Log(LogIdNow(), "TQZ_UsbThread.Execute: MissingDisconnects=" + entry);
    const int user = std::atoi(entry.c_str() + 7);
    if (ValidLogOffId(user)) {
      std::lock_guard<std::mutex> sending(send_lock_);
      SendCommandDisconnect(static_cast<uint8_t>(user));
    }
    {
      std::lock_guard<std::recursive_mutex> guard(FLock);
      if (!MissingDisconnects.empty()) MissingDisconnects.erase(MissingDisconnects.begin());
    }
    SetOwnerDelayNextCmdMs(10);
  }
  Log(LogIdNow(), "TQZ_UsbThread.Execute: checkMissingDisconnects END -> reset last cmd delay");
  SetOwnerDelayNextCmdMs(0);
}

void TQZ_UsbThread::Execute() {
  try {
    checkMissingDisconnects = !IsReconnected;
    if (checkMissingDisconnects) CheckMissingDisconnects();
    Log(LogIdNow(), "TQZ_UsbThread.Execute start main loop");
    while (!Terminated()) {
      // Closed under the worker (the owner is about to free it): nothing is
      // left to serve, and looping on would only spin.
      if (!UsbOpen()) break;
      SendNextCommand();
      if (!Terminated()) ReadStep();
    }
    Log(LogIdNow(), "TQZ_UsbThread.Execute terminated");
  } catch (const std::exception& e) {
    LogException(LogIdNow(), "TQZ_UsbThread.Execute failed", e);
    FailThread(kErrorException, e.what());
  }
  Terminate();
  FStateEvent.SetEvent();
}

bool TQZ_UsbThread::Read() {
  Log(LogIdNow(), "TQZ_UsbThread.Read");
  std::lock_guard<std::recursive_mutex> reading(read_lock_);
  if (Owner()->PeerType == peerESP) {
    const int32_t tries = ReadTries;
    for (int32_t i = 0; i < tries && !Terminated(); ++i) {
      if (ReadESPOneReport()) break;
    }
  } else {
    ReadStep();
  }
  return !Terminated();
}

void TQZ_UsbThread::SetDeviceResetted() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (int i = 1; i <= kMaxUsers; ++i) {
    if (FDevices[i]) FDevices[i]->SetDeviceResetted();
  }
  for (TQZ_UsbDevice* d : FNewDevices) d->SetDeviceResetted();
}

// ---------------------------------------------------------------------------
// The thread list

namespace {

std::mutex& ListLock() {
  static std::mutex lock;
  return lock;
}

std::vector<TQZ_UsbThread*>& List() {
  static std::vector<TQZ_UsbThread*> list;
  return list;
}

}  // namespace

TQZ_UsbThread* TQZ_UsbThreadList::GetThread(TQZ_UsbDevice* Device, bool IsReconnected,
                                            bool CreateSuspended) {
  std::lock_guard<std::mutex> guard(ListLock());
  for (TQZ_UsbThread* t : List()) {
    if (t->Terminated() || !t->HasDevice(Device)) continue;
    if (!Device->MultiUSB) return nullptr;
    t->AddDevice(Device);
    return t;
  }
  auto* t = new TQZ_UsbThread(Device, IsReconnected, CreateSuspended);
  List().push_back(t);
  return t;
}

bool TQZ_UsbThreadList::CheckThread(TQZ_UsbDevice* Device) {
  std::lock_guard<std::mutex> guard(ListLock());
  for (TQZ_UsbThread* t : List()) {
    if (!t->HasDevice(Device)) continue;
    Log(Device->LogId, "TQZ_UsbThreadList.CheckThread HasDevice");
    return t->GetUSBOpened();
  }
  return false;
}

void TQZ_UsbThreadList::RemoveThread(TQZ_UsbThread* Thread) {
  std::lock_guard<std::mutex> guard(ListLock());
  auto& list = List();
  for (size_t k = list.size(); k-- > 0;) {
    if (list[k] != Thread) continue;
    list.erase(list.begin() + static_cast<ptrdiff_t>(k));
    return;
  }
}

int32_t TQZ_UsbThreadList::Count() {
  std::lock_guard<std::mutex> guard(ListLock());
  return static_cast<int32_t>(List().size());
}

// ---------------------------------------------------------------------------
// Commands

void TQZ_UsbThread::AddCommand(const std::string& Cmd, TQZ_UsbDevice* Target) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (!FOwner->ContextTool) {
    if (Target) {
      // Through the device's masking dump: a login or password never shows.
      LogBoth(Target, "TQZ_UsbThread.AddCommand: " + FOwner->CmdToText(Cmd) + " (" +
                          UserText(Target) + ")");
    } else {
      Log(LogIdNow(), "TQZ_UsbThread.AddCommand: " + Cmd);
    }
  }
  FCommands.push_back(TCommand{Cmd, Target});
  command_count_ = static_cast<int32_t>(FCommands.size());
}

void TQZ_UsbThread::RequestHardFeature() {
  Log(LogIdNow(), "TQZ_UsbThread.RequestHardFeature");
  bool tools = false;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    AddCommand(std::string("\x04\x85\x45\x69\x05", 5), FOwner);
    tools = FOwner->ContextTool;
  }
  FHardFeaturePending = true;
  if (tools) SendPendingCommand();
}

void TQZ_UsbThread::DeleteCommands(TQZ_UsbDevice* Target) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (FCommands.empty()) return;
  LogBoth(Target, "TQZ_UsbThread.DeleteCommands " + std::to_string(FCommands.size()) + " for " +
                      UserText(Target));
  for (size_t k = FCommands.size(); k-- > 0;) {
    if (FCommands[k].Target != Target) continue;
    LogBoth(Target, "Delete cmd[" + std::to_string(k) + "] " + FOwner->CmdToText(FCommands[k].Cmd));
    FCommands.erase(FCommands.begin() + static_cast<ptrdiff_t>(k));
  }
  command_count_ = static_cast<int32_t>(FCommands.size());
}

bool TQZ_UsbThread::SendPendingCommand() {
  SendNextCommand();
  return !Terminated();
}

void TQZ_UsbThread::SendNextCommand() {
  if (GetCommandCount() == 0) return;
  // One sender at a time; the owner stays while the lock is held. FLock is
  // taken only to read and remove the head, so queueing never waits for the
  // device.
  std::lock_guard<std::mutex> sending(send_lock_);
  TQZ_UsbDevice* owner = Owner();
  const int32_t delay = owner->GetDelayNextCmdMs();
  if (delay != 0) {
    if (owner->PeerType == peerESP && delay == 1) {
      owner->SetDelayNextCmdMs(0);
    } else {
      Log(LogIdNow(), "TQZ_UsbThread.SendNextCommand: delay cmd ms=" + std::to_string(delay));
      if (!owner->ContextTool) return;
      owner->WaitSleep(static_cast<uint32_t>(delay));
    }
  }
  TCommand head;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    if (FCommands.empty()) return;
    head = FCommands.front();
    if (head.Target && head.Target->CmdResponse != crt_none &&
        !(head.Target->CmdResponse == crt_login && FirstByte(head.Cmd) == 0xBE)) {
      Log(head.Target->LogId, "TQZ_UsbThread.SendNextCommand: wait CmdResponse " +
                                  CmdResponseToStr(head.Target->CmdResponse));
      return;  // stays at the head
    }
    FCommands.erase(FCommands.begin());
    command_count_ = static_cast<int32_t>(FCommands.size());
  }
  try {
    if (!head.Target) {
      const size_t at = head.Cmd.find("UserID=");
      if (at != std::string::npos) {
        const int user = std::atoi(head.Cmd.c_str() + at + 7);
        if (ValidLogOffId(user)) SendCommandDisconnect(static_cast<uint8_t>(user));
      }
      return;
    }
    TQZ_UsbDevice* target = head.Target;
    if (HasPrefix(head.Cmd, {0x85, 0x42, 0x01})) {
      ReadConnectedUsers = true;
      Log(target->LogId, "TQZ_UsbThread.SendNextCommand -> ReadConnectedUsers");
    }
    if (head.Cmd.size() < 2) {
      LogBoth(target, "TQZ_UsbThread.SendNextCommand: cmd is empty", true);
      return;
    }
    const std::string text = owner->CmdToText(head.Cmd);
    Log(LogIdNow(), "TQZ_UsbThread.SendNextCommand: " + text + " (" + UserText(target) + ")");
    const bool login = FirstByte(head.Cmd) == 0xBE;
    const bool stop = HasPrefix(head.Cmd, {0x85, 0x60});
    if (target->TooManyUsers && !login && !stop) {
      LogError(LogIdNow(), "TQZ_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: " + text +
                               " (" + UserText(target) + ")");
      return;
    }
    bool switch_first = false;
    const uint8_t second = head.Cmd.size() >= 3 ? static_cast<uint8_t>(head.Cmd[2]) : 0;
    if ((FirstByte(head.Cmd) == 0x85 && second >= 0x74 && second <= 0x77) || stop) {
      switch_first = true;
    } else if (login) {
      switch_first = false;
    } else if (CurrentDevice() != target) {
      switch_first = true;
    } else if (FDisconnectedUserId != 0) {
      switch_first = true;
      FDisconnectedUserId = 0;
    }
    if (switch_first) {
      Log(LogIdNow(), "TQZ_UsbThread.SendNextCommand switch to: " + UserText(target));
      if (!SwitchUser(target)) return;
    }
    SendCommandIntern(target, head.Cmd);
  } catch (const std::exception& e) {
    LogException(LogIdNow(), "TQZ_UsbThread.SendNextCommand failed", e);
    throw;
  }
}

bool TQZ_UsbThread::SwitchUser(TQZ_UsbDevice* Target) {
  TQZ_UsbDevice* owner = Owner();
  if (!owner->MultiUSB) return true;
  uint8_t n = Target->CFUserID;
  if (n == 255) n = Target->UserID;
  if (n == 255) return true;
  owner->WaitSleep(kSwitchPauseMs);
  const bool ok = SendCommandIntern(Target, SwitchCommand(n));
  if (ok) {
    {
      std::lock_guard<std::recursive_mutex> guard(FLock);
      FCurrentDevice = Target;
    }
    owner->WaitSleep(kSwitchPauseMs);
  }
  return ok;
}

bool TQZ_UsbThread::SendCommandDisconnect(uint8_t UserId) {
  Log(LogIdNow(), "TQZ_UsbThread.SendCommandDisconnect switch to user " + std::to_string(UserId));
  bool ok = SendCommandIntern(nullptr, SwitchCommand(UserId));
  if (ok) {
    FDisconnectedUserId = UserId;
    Owner()->WaitSleep(kSwitchPauseMs);
    Log(LogIdNow(), "TQZ_UsbThread.SendCommandDisconnect send stop");
    ok = SendCommandIntern(nullptr, std::string("\x02\x85\x60", 3));
  }
  return ok;
}

bool TQZ_UsbThread::SendCommandIntern(TQZ_UsbDevice* Target, const std::string& Cmd) {
  TQZ_UsbDevice* owner = Owner();
  const std::string text = owner->CmdToText(Cmd);
  uint32_t done = 0;
  bool written = false;
  std::string libusb_text;
  int32_t libusb_code = 0;
  {
    std::lock_guard<std::mutex> guard(transfer_lock_);
    if (!FLibDeviceCDC) {
      if (Target) {
        Target->SetSystemErrorText(0, "Sending command(" + text + ")  failed",
                                   "FLibDeviceCDC = nil");
      }
      return false;
    }
    written = FLibDeviceCDC->WRITE(reinterpret_cast<const uint8_t*>(Cmd.data()),
                                   static_cast<uint32_t>(Cmd.size()), done);
    libusb_code = FLibDeviceCDC->GetLastError();
    libusb_text = FLibDeviceCDC->LastErrorText();
  }
  if (!written) {
    if (Target) {
      Target->SetSystemErrorText(libusb_code, "Sending command(" + text + ")  failed", libusb_text);
      LogBoth(Target, "TQZ_UsbThread: " + Target->ErrorText.Get(), true);
    }
    FWriteCutShort = true;
    FailThread(libusb_code, "Sending command(" + text + ")  failed: " + libusb_text);
    return false;
  }
  if (done < Cmd.size()) {
    FWriteCutShort = true;
    const std::string error = "Sending command Timeout, requested=" + std::to_string(Cmd.size()) +
                              ", written=" + std::to_string(done) + ", data=" + text;
    LogError(LogIdNow(), "TQZ_UsbThread: " + error);
    FailThread(kErrorTimeout, error);
    return false;
  }
  const std::string braced = "{" + text + "}";
  Log(LogIdNow(), braced);
  Log(LogIdNow() + 1, braced);
  if (Target && Target->LogId != LogIdNow()) {
    Log(Target->LogId, braced);
    Log(Target->LogId + 1, braced);
  }

  const uint8_t first = FirstByte(Cmd);
  if (Target && first >= 0x80 && first != 0x85 && !(first >= 0xBC && first <= 0xBF)) {
    if (Target->TooManyUsers) {
      Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: TooManyUsers -> Do not ignore data");
    } else if (Target->CFUserID != 255) {
      const uint8_t id = Target->CFUserID;
      if (id >= 1 && id <= kMaxUsers) IgnoreDataUntilStreamInterrupted[id] = true;
      Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: IgnoreDataUntilStreamInterrupted[" +
                          std::to_string(id) + "]");
      Target->ReceiveBuffer->Clear();
    }
  }
  const bool reset = HasPrefix(Cmd, {0x85, 0x50}) || HasPrefix(Cmd, {0x85, 0x51});
  if (reset) {
    Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern ResetCmdSent");
    owner->SetResetCmdSet();
  }
  const bool esp = owner->PeerType == peerESP;
  if (reset || HasPrefix(Cmd, {0x85, 0x60})) {
    if (Target) {
      Log(LogIdNow(),
          "TQZ_UsbThread.SendCommandIntern: Stop/Reset gesendet (" + UserText(Target) + ")");
      Target->StopSent = true;
      if (Target == owner) FStopExpected = true;
      FStateEvent.SetEvent();
    } else {
      Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: Stop/Reset gesendet (target = nil)");
    }
  } else if (!esp && HasPrefix(Cmd, {0x85, 0x30})) {
    FStopExpected = true;
  }
  if (esp && HasPrefix(Cmd, {0x85, 0x32})) FStopExpected = true;

  const uint8_t second = Cmd.size() >= 3 ? static_cast<uint8_t>(Cmd[2]) : 0;
  if (!esp && (HasPrefix(Cmd, {0x85, 0x23}) || HasPrefix(Cmd, {0x85, 0x43}) || first == 0x02 ||
               first == 0x03)) {
    LogBoth(Target, "TQZ_UsbThread.SendCommandIntern: FRAM access -> delay next command");
    owner->SetDelayNextCmdMs(20);
  } else if (HasPrefix(Cmd, {0x85, 0x25})) {
    LogBoth(Target, "TQZ_UsbThread.SendCommandIntern: NVS access -> delay next command");
    owner->SetDelayNextCmdMs(30);
  } else if (esp && HasPrefix(Cmd, {0x85, 0x32})) {
    LogBoth(Target, "TQZ_UsbThread.SendCommandIntern: switch partition -> delay next command");
    owner->SetDelayNextCmdMs(50);
  } else if (esp && !(Cmd.size() >= 3 && first == 0x85 && second >= 0x38 && second <= 0x3F)) {
    LogBoth(Target, "TQZ_UsbThread.SendCommandIntern: ESP -> delay next command");
    owner->SetDelayNextCmdMs(5);
  }
  if (HasPrefix(Cmd, {0x04, 0x73})) {
    Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: ESP repeat addr -> start timeout");
    FRepeatAddrTicks = GetTicks();
  }
  const std::string bytes = Cmd.substr(1);
  if (IsToolsDataCmd(bytes)) {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    FToolsDataTarget = FCurrentDevice;
    Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: ToolsData expected, userid=" +
                        std::to_string(FCurrentDevice ? FCurrentDevice->CFUserID.load() : 255));
  }
  if (Target) {
    Target->SetLastCommand(bytes);
    if (Target->PeerType == peerESP) {
      if (TQZ_BaseDevice::Is7020Cmd(bytes)) {
        const uint8_t c = static_cast<uint8_t>(bytes[0]) & 0x7F;
        if (c == 0x0A) {
          Target->SetCmdResponse(crt_phaseReset);
        } else if (c >= 0x20 && c <= 0x2F) {
          Target->SetCmdResponse(crt_interval);
        } else if (c >= 0x40 && c <= 0x4F) {
          Target->SetCmdResponse(crt_mode);
        } else if (c >= 0x50 && c <= 0x5F) {
          const uint16_t header = Target->VRXReportHeader;
          if (header != 0xFFFF && (header & 0x30) == 0x30) {
            Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: Header=" + IntToHexDigits(header, 4) +
                                " invalid scrambler cmd -> no wait CmdResponse");
          } else {
            Target->SetCmdResponse(crt_scrambler);
          }
        }
      } else if (TQZ_BaseDevice::IsChannelCmd(bytes)) {
        Target->SetCmdResponse(crt_channel);
        Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: IsChannelCmd -> wait CmdResponse=" +
                            CmdResponseToStr(crt_channel));
      } else if (TQZ_BaseDevice::IsReadNVSCmd(bytes)) {
        Target->SetCmdResponse(crt_readNVS);
        Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: IsReadNVSCmd -> wait CmdResponse=" +
                            CmdResponseToStr(crt_readNVS));
      }
    }
  }
  return true;
}
