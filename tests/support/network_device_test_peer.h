// The steps of a LAN device that only tests take: marks of the data streams
// and the recovery set directly, for readers driven without a data server
// and for recovery steps taken from a given state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "network_device.h"

class TNetworkDeviceTestPeer {
 public:
  static void SetFirstReceive(TQZ_NetworkDevice& d, bool Value) { d.FFirstReceive = Value; }
  static void SetLastReceiveTime(TQZ_NetworkDevice& d, uint64_t Ticks) {
    d.FLastReceiveTime = Ticks;
  }
  static void SetUnprocessedBytes(TQZ_NetworkDevice& d, int32_t Count) {
    d.FUnprocessedBytes = Count;
  }
  // As the query's start sets it.
  static void SetHardFeaturePending(TQZ_NetworkDevice& d, bool Pending) {
    std::lock_guard<std::mutex> guard(d.stream_lock_);
    d.open_->HardFeatureAsked = d.open_->HardFeatureAsked || Pending;
    d.open_->HardFeaturePending = Pending;
  }
  static void SetIgnoreDataUntilStreamInterrupted(TQZ_NetworkDevice& d, bool Ignore) {
    d.CurrentOpen()->IgnoreData = Ignore;
  }
  static void SetReadConnectedUsers(TQZ_NetworkDevice& d, bool Value) {
    d.CurrentOpen()->ReadConnectedUsers = Value;
  }
  static void SetIgnoreFirstVersionCmd(TQZ_NetworkDevice& d, bool Ignore) {
    d.CurrentOpen()->IgnoreFirstVersionCmd = Ignore;
  }
  static void SetDeviceDisconnectNeccessary(TQZ_NetworkDevice& d, bool Value) {
    d.device_disconnect_neccessary_ = Value;
  }
  static void SetMissingDisconnect(TQZ_NetworkDevice& d, const std::string& Entry) {
    d.missing_disconnect_ = Entry;
  }
  static void ClearPendingData(TQZ_NetworkDevice& d) {
    std::lock_guard<std::mutex> guard(d.stream_lock_);
    d.FPendingData.clear();
  }
  static void ClearLastBlockHex(TQZ_NetworkDevice& d) {
    std::lock_guard<std::mutex> guard(d.stream_lock_);
    d.open_->LastBlockHex.clear();
  }
  // Every mark of the recovery, to be set.
  static TLanRecovery& Recovery(TQZ_NetworkDevice& d) { return d.recovery_; }
  // The threads of single requests (the feature query, the data connection's
  // test) that have not ended.
  static size_t RequestThreadsRunning(const TQZ_NetworkDevice& d) {
    return d.one_shot_threads_.Running();
  }
};
