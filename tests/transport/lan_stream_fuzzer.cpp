// Any bytes on a LAN device's data connection, in any cut into receives:
// both stream readers keep at most one block or report between receives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "cdc_header_block.h"
#include "network_device.h"
#include "network_device_test_peer.h"
#include "transmit_report.h"

namespace {

// One device for the whole run: its 2 MiB buffer would cost more than an input.
TQZ_NetworkDevice& Device() {
  static std::unique_ptr<TQZ_NetworkDevice> d =
      std::make_unique<TQZ_NetworkDevice>(-1, -1, nullptr, false, "127.0.0.250", "");
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  TQZ_NetworkDevice& d = Device();
  const uint8_t flags = data[0];
  const size_t piece = 1 + data[1] * 16u;
  d.ReceiveBuffer->Clear();
  d.CheckBufferCleared();
  std::string ignored;
  d.ToolsReadAll(ignored);
  TNetworkDeviceTestPeer::ClearPendingData(d);
  TNetworkDeviceTestPeer::ClearLastBlockHex(d);
  TNetworkDeviceTestPeer::SetFirstReceive(d, (flags & 0x02) != 0);
  TNetworkDeviceTestPeer::Recovery(d).Reopened = (flags & 0x04) != 0;
  TNetworkDeviceTestPeer::SetIgnoreDataUntilStreamInterrupted(d, (flags & 0x08) != 0);
  TNetworkDeviceTestPeer::SetReadConnectedUsers(d, (flags & 0x10) != 0);
  TNetworkDeviceTestPeer::SetHardFeaturePending(d, (flags & 0x20) != 0);
  d.SetUp().Opt7019 = (flags & 0x40) != 0;
  const bool coldfire = (flags & 0x01) != 0;
  const size_t bound = coldfire ? kCDCHeaderSize + kCDCMaxBlockSize : TTransmitReport::MaxSize;
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  for (size_t at = 0; at < input.size(); at += piece) {
    std::string receive = d.PendingData() + input.substr(at, piece);
    TNetworkDeviceTestPeer::ClearPendingData(d);
    if (coldfire) {
      d.ServerExecute_CDC(std::move(receive));
    } else {
      d.ServerExecute_ESP(std::move(receive));
    }
    if (d.PendingData().size() > bound) std::abort();
  }
  return 0;
}
