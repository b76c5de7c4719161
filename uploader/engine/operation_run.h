// The state of one run of an operation: what its workers send and write.
// The starter builds it on the window's thread before any worker exists and
// hands it to the worker bodies, which own it from then on (the two workers
// of a run on both processors share it, each using its own processor's
// image only). No later start, file choice or read of a device reaches it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "flash_variables.h"
#include "fpga_codes.h"
#include "streams.h"
#include "uploader_records.h"

struct TUp_Run {
  // Configuration write: the record to write; the worker may change its copy.
  TQZ_FlashVariables Config;
  // Firmware update: the image of each processor (nullptr: none).
  std::array<std::unique_ptr<TMemoryStream>, kProcessorCount> Image;
  // FPGA update: the actions, the device's FPGA type as the starter knew it,
  // and the image to send.
  TUp_FpgaActions FpgaActions = 0;
  uint8_t FpgaType = 0;
  std::unique_ptr<TMemoryStream> FpgaStream;
};
