#include "usb_thread_list.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hooked_wait.h"
#include "logger.h"
#include "usb_thread.h"

namespace {

// How long an open waits for a thread of its device whose last user has
// left: the device takes one handle at a time.
constexpr int kLeavingWaitMs = 3000;

// A thread whose last user has left, until its owner has closed its device
// and let it go (RemoveThread). Only compared, never used: its owner frees it.
struct TLeaving {
  TQZ_UsbThread* Thread;
  uint16_t VID;
  uint16_t PID;
  std::string SerialNumber;
  std::string Path;
  bool Serves(const TQZ_UsbDevice& d) const {
    return d.VID == VID && d.PID == PID && d.SerialNumber == SerialNumber &&
           d.Identity().DevicePath.Get() == Path;
  }
};

std::mutex& ListLock() {
  static std::mutex lock;
  return lock;
}

std::vector<TQZ_UsbThread*>& List() {
  static std::vector<TQZ_UsbThread*> list;
  return list;
}

// Under ListLock.
std::vector<TLeaving>& Leaving() {
  static std::vector<TLeaving> leaving;
  return leaving;
}

std::condition_variable& LeavingGone() {
  static std::condition_variable gone;
  return gone;
}

}  // namespace

TQZ_UsbThread* TQZ_UsbThreadList::GetThread(TQZ_UsbDevice* Device, bool IsReconnected,
                                            bool CreateSuspended) {
  std::unique_lock<std::mutex> guard(ListLock());
  auto leaving = [&] {
    const auto& l = Leaving();
    return std::any_of(l.begin(), l.end(), [&](const TLeaving& e) { return e.Serves(*Device); });
  };
  if (leaving()) {
    Log(Device->LogId, "TQZ_UsbThreadList.GetThread: wait for the ending thread of the device");
    WaitCondition(guard, LeavingGone(), kLeavingWaitMs, [&] { return !leaving(); });
  }
  for (TQZ_UsbThread* t : List()) {
    if (t->Terminated() || !t->HasDevice(Device)) continue;
    if (!Device->MultiUSB) return nullptr;
    // Joined and handed over in one step: a thread that ends lets its users
    // go (ReleaseUsers) only after it has left the list.
    t->AddDevice(Device);
    Device->UsbThread = t;
    return t;
  }
  auto* t = new TQZ_UsbThread(Device, IsReconnected, CreateSuspended);
  List().push_back(t);
  Device->UsbThread = t;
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
  list.erase(std::remove(list.begin(), list.end(), Thread), list.end());
  auto& leaving = Leaving();
  const size_t before = leaving.size();
  leaving.erase(std::remove_if(leaving.begin(), leaving.end(),
                               [&](const TLeaving& e) { return e.Thread == Thread; }),
                leaving.end());
  if (leaving.size() != before) LeavingGone().notify_all();
}

int32_t TQZ_UsbThreadList::LeaveThread(TQZ_UsbThread* Thread, TQZ_UsbDevice* Device) {
  std::lock_guard<std::mutex> guard(ListLock());
  const int32_t left = Thread->RemoveDevice(Device);
  if (left > 0) return left;
  auto& list = List();
  const auto at = std::find(list.begin(), list.end(), Thread);
  if (at == list.end()) return left;
  list.erase(at);
  Leaving().push_back(TLeaving{Thread, Device->VID, Device->PID, Device->SerialNumber,
                               Device->Identity().DevicePath.Get()});
  return left;
}

int32_t TQZ_UsbThreadList::Count() {
  std::lock_guard<std::mutex> guard(ListLock());
  return static_cast<int32_t>(List().size() + Leaving().size());
}
