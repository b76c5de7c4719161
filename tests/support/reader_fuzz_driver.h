// Drives a report reader over an arbitrary byte stream as a transport would
// deliver it: the first byte picks the device's state, the rest arrives in
// pieces whose sizes the input chooses, and the reader is called until it
// has nothing more each time. Used by the fuzz targets of the readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "report_device.h"
#include "test_device.h"

namespace qz_test {

struct FuzzSetup {
  TTestDevice& device;
  TQZ_ReportDevice& reader;
  uint8_t flags;  // the first input byte
};

// One device per source kind and peer for the whole run: its megabyte of
// buffer would otherwise cost more than the input. Each input gets it back
// empty, in the state a new device has where the readers look.
inline TTestDevice& FuzzDevice(TPeerType peer, TSourceType kind = QZ_CDC) {
  static std::map<std::pair<TSourceType, TPeerType>, std::unique_ptr<TTestDevice>> devices;
  std::unique_ptr<TTestDevice>& slot = devices[{kind, peer}];
  if (!slot) slot = std::make_unique<TTestDevice>(kind, peer);
  TTestDevice& d = *slot;
  d.ReceiveBuffer->Clear();
  d.CheckBufferCleared();
  d.ClearError();
  d.FReported.PeerType = peer;
  d.FReported.FlagVersion = 255;
  d.FSession.LastNVSKey = 255;
  d.FSession.DelayNextCmdMs = 0;
  d.FSession.CmdResponse = crt_none;
  d.FReported.FirmwareVersionNumber = 0;
  d.FReported.HardFeature = 0;
  d.SetUp().MissingIdCheck = false;
  d.ClearWrites();
  return d;
}

// Call(reader) runs one read and returns false when it took nothing.
template <class Setup, class Call>
void DriveReader(const uint8_t* data, size_t size, TPeerType peer, Setup setup, Call call) {
  if (size == 0) return;
  TTestDevice& device = FuzzDevice(peer);
  TQZ_ReportDevice reader(&device);
  setup(FuzzSetup{device, reader, data[0]});
  size_t pos = 1;
  while (pos < size) {
    // One size byte, then that many bytes (at least one) of the stream.
    const size_t piece = static_cast<size_t>(data[pos]) + 1;
    ++pos;
    const size_t n = piece < size - pos ? piece : size - pos;
    if (n > 0) device.FeedReceive(std::string(reinterpret_cast<const char*>(data + pos), n));
    pos += n;
    // Every call either takes bytes or returns nothing new: bounded.
    for (size_t i = 0; i < 2 * n + 8 && call(reader); ++i) {
    }
  }
  for (int i = 0; i < 64 && call(reader); ++i) {
  }
}

}  // namespace qz_test
