/*
 * Marks the device of a binary recording once a timestamp has been accepted, logging only the
 * first such call.
 */
#include "file_device.h"

#include "logger.h"

void FileDevice::SetTimestampReceived(bool Value) {
  if (!Value || TimestampReceived) return;
  Log(LogId, "FileDevice.SetTimestampReceived");
  TimestampReceived = true;
}

void MarkFileTimestamp(TQZ_BaseDevice& Device) {
  if (Device.SourceType != QZ_BinFile) return;
  if (auto* file = dynamic_cast<FileDevice*>(&Device)) file->SetTimestampReceived(true);
}
