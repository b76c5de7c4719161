// The state of one run of an operation: what its workers send and write,
// and what one step of a worker leaves for its later steps. The starter
// builds it on the window's thread before any worker exists and hands it to
// the worker bodies, which own it from then on (the two workers of a run on
// both processors share it, each using its own processor's part only). No
// later start, file choice or read of a device reaches it, and nothing of it
// survives into the next run.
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

// One processor's part of a run; only that processor's worker touches it.
struct TUp_ProcessorRun {
  // Image bytes the transfer sent; the byte-count and unscramble commands
  // name them.
  int32_t BytesSent = 0;
  // The reset sends 0x85 'Q' instead of 'P' (after a configuration or FPGA
  // write, when the processor's firmware takes it).
  bool ResetQ = false;
};

struct TUp_Run {
  // Configuration write: the record to write; the worker may change its copy.
  TQZ_FlashVariables Config;
  // Firmware update: the image of each processor (nullptr: none), and the
  // file it came from for messages (empty: the built-in image).
  std::array<std::unique_ptr<TMemoryStream>, kProcessorCount> Image;
  std::string ImageFile;
  // FPGA update: the actions, the device's FPGA type as the starter knew it,
  // and the image to send.
  TUp_FpgaActions FpgaActions = 0;
  uint8_t FpgaType = 0;
  std::unique_ptr<TMemoryStream> FpgaStream;
  std::array<TUp_ProcessorRun, kProcessorCount> Processor;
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
