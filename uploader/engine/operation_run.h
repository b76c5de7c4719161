// The state of one run of an operation: what its workers send and write.
// The starter builds it on the window's thread before any worker exists and
// hands it to the worker bodies, which own it from then on (the two workers
// of a run on both processors share it, each using its own processor's
// image only). No later start, file choice or read of a device reaches it.
// TUp_StartRequest is what the starter pattern then needs to start them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "flash_variables.h"
#include "fpga_codes.h"
#include "streams.h"
#include "up_thread.h"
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

// One operation's start: what the starter pattern needs besides its own checks.
struct TUp_StartRequest {
  std::string LogText;    // the operation's log line (name, processor, file)
  bool Usb = false;       // the USB processor takes part
  bool Lan = false;       // the LAN processor takes part
  std::string StartNote;  // sent with mk_Info before the workers start
  // The body, bound to its run (TUp_Run).
  TUp_ThreadMethod Method;
  bool Blowed = false;
  // The configuration that a configuration write sends, kept for the
  // window's look-up after it (Config()); nullptr: not set.
  const TQZ_FlashVariables* Config = nullptr;
};
