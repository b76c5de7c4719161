#include "usb_thread_list.h"

#include <mutex>
#include <vector>

#include "logger.h"
#include "usb_thread.h"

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
