// The records that gather a base device's state by owner: each says once
// who writes it and who reads it. The device hands out those that a
// transport must not write only as const references.
#pragma once

#include <atomic>
#include <cstdint>

#include "guarded_value.h"
#include "report_struct.h"

// The device's counters. Written only through the device's counting
// operations (AddBytesReceived, SetDeviceBufferAmount,
// AddTransmitBufferOverflow, UpdateRunningSince, SerialReportCountInc), which
// the transport threads and the readers call; read by anyone, as copies.
struct TQZ_DeviceStats {
  TGuardedValue<TQZ_Statistics> Statistics;
  std::atomic<int32_t> SerialReportCount{0};
};
