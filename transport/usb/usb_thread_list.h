// The running USB threads of the process (not owning them): a device finds
// the thread of its physical device here. Opening and closing happen on one
// thread at a time; the lock keeps the list itself sound.
#pragma once

#include <cstdint>

class TQZ_UsbDevice;
class TQZ_UsbThread;

class TQZ_UsbThreadList {
 public:
  // The thread serving Device: a running one of the same physical device
  // (joined when Device is MultiUSB, none otherwise), or a new one.
  static TQZ_UsbThread* GetThread(TQZ_UsbDevice* Device, bool IsReconnected, bool CreateSuspended);
  static bool CheckThread(TQZ_UsbDevice* Device);
  static void RemoveThread(TQZ_UsbThread* Thread);
  static int32_t Count();
};
