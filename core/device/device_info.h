// What is known about one physical device, kept by serial number across all
// its connection objects, and the process-wide list of those records.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clock.h"
#include "qz_types.h"

class TQZ_DeviceInfo {
 public:
  TQZ_DeviceInfo();

  void SetFirmwareVersion(int32_t N);
  void SetESPFirmwareVersion(int32_t N);
  void SetPeerType(TPeerType P);
  void SetSerialNumber(int32_t N);
  void SetIsHRB(bool Flag) { IsHRB = Flag; }

  // The MAC address of the device's network interface as far as it follows
  // from the serial number.
  std::string GetMACText() const;
  std::string ToString() const;

  std::array<std::string, 4> User;    // never filled by this program
  std::array<std::string, 4> UserY6;  // never filled by this program
  int32_t FirmwareVersion = 0;
  int32_t ESPFirmwareVersion = 0;
  std::optional<WallTime> StartUTC;  // no value: never filled by this program
  uint32_t HardFeature = 0;
  int32_t Index = 0;  // position in the list, refreshed by every look-up
  std::string IP;
  std::string Mask;
  bool IsHRB = false;
  std::string MAC;
  TPeerType PeerType = peerUnknown;
  int32_t SerialNumber = -1;
};

// A listed record with the list's lock held for as long as the view lives,
// so that the record is read and changed only under that lock. Empty (false)
// when there is no record. Keep it for a few statements: it blocks every
// other thread that looks at the list.
class TLockedDeviceInfo {
 public:
  TLockedDeviceInfo() = default;
  TLockedDeviceInfo(std::unique_lock<std::recursive_mutex> Lock, TQZ_DeviceInfo* Info)
      : FLock(std::move(Lock)), FInfo(Info) {}

  explicit operator bool() const { return FInfo != nullptr; }
  TQZ_DeviceInfo* operator->() const { return FInfo; }
  TQZ_DeviceInfo& operator*() const { return *FInfo; }
  TQZ_DeviceInfo* get() const { return FInfo; }

 private:
  std::unique_lock<std::recursive_mutex> FLock;
  TQZ_DeviceInfo* FInfo = nullptr;
};

// The list owns its records and never removes one while it lives, so a
// record's address stays valid for the list's lifetime. Device threads add
// and update records while the window reads them: the list and every field
// of a listed record are guarded by the list's lock (Lock()); CopyBySerial
// gives a consistent copy without holding it. The lock may take only a
// logger's lock inside it.
class TQZ_DeviceInfoList {
 public:
  TQZ_DeviceInfoList() = default;
  TQZ_DeviceInfoList(const TQZ_DeviceInfoList&) = delete;
  TQZ_DeviceInfoList& operator=(const TQZ_DeviceInfoList&) = delete;

  std::unique_lock<std::recursive_mutex> Lock() const {
    return std::unique_lock<std::recursive_mutex>(FLock);
  }

  // The record with that serial number (its Index refreshed), or nullptr.
  TQZ_DeviceInfo* FindBySerial(int32_t Serial);
  // -1 for no record or serial -1; the position of the record already listed
  // under Info's serial (Info stays with the caller); otherwise Info moves
  // into the list and its position is returned.
  int AddInfo(std::unique_ptr<TQZ_DeviceInfo>& Info);
  bool CopyBySerial(int32_t Serial, TQZ_DeviceInfo& Out) const;
  int Count() const;

 private:
  mutable std::recursive_mutex FLock;
  std::deque<std::unique_ptr<TQZ_DeviceInfo>> FItems;  // guarded by FLock
};
