// The device of a recorded report stream read back from a file: raw device
// bytes (QZ_BinFile) or one report per line in text form (QZ_TxtFile). How
// the file is read is up to the concrete device; it serves the bytes through
// the receive buffer, DeviceRead with the count 0 delivers the next line of
// a text file, and Rewind starts again at the file's first byte.
#pragma once

#include <atomic>

#include "base_device.h"

class FileDevice : public TQZ_BaseDevice {
 public:
  FileDevice(TSourceType SourceType, int32_t LogId, int32_t DeviceIndex)
      : TQZ_BaseDevice(SourceType, LogId, DeviceIndex, nullptr, true) {}

  // Called with true for every accepted timestamp of a binary file; the
  // field is set once and never cleared.
  void SetTimestampReceived(bool Value);

  // Written and read by the thread that drives the report device.
  std::atomic<bool> TimestampReceived{false};
};

// What the device-time bookkeeping calls for every accepted timestamp: marks
// a binary file's device; any other device is left alone.
void MarkFileTimestamp(TQZ_BaseDevice& Device);
