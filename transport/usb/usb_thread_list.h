// The running USB threads of the process (not owning them): a device finds
// the thread of its physical device here. The lock keeps the list sound and
// makes a hand-over (GetThread joining a user) and a last user's leave
// (LeaveThread) one step each: a thread is handed out only while it keeps a
// user. Taken before the thread's own locks.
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
  // Thread goes for good (its device closed); the open it kept waiting goes on.
  static void RemoveThread(TQZ_UsbThread* Thread);
  // Device leaves Thread (RemoveDevice); the users that remain. When none
  // remains the thread leaves the list in the same step, so that no opening
  // user can join a thread that is about to end: its caller ends it, closes
  // its device and lets it go (RemoveThread). An open of the same device
  // waits for that (bounded), as the device takes one handle at a time.
  static int32_t LeaveThread(TQZ_UsbThread* Thread, TQZ_UsbDevice* Device);
  // Running threads, those still ending included.
  static int32_t Count();
};
