// The state of one run of an operation: what its workers send and write,
// what one step of a worker leaves for its later steps, and the run's
// outcome. The starter builds it on the window's thread before any worker
// exists and hands it to the worker bodies, which own it from then on (the
// two workers of a run on both processors share it, each using its own
// processor's part only, and the outcome's guarded fields). The uploader
// keeps the last one for the window's reads after the run. No later start,
// file choice or read of a device reaches it (but for the USB return wait,
// which the USB open and the hot-plug thread keep moving until the next
// start), and nothing of it survives into the next run.
// TUp_StartRequest is what the one start path (StartOperation) then needs
// to start them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "flash_variables.h"
#include "fpga_codes.h"
#include "guarded_value.h"
#include "qz_event.h"
#include "streams.h"
#include "up_thread.h"
#include "uploader_records.h"

enum TUp_WaitState : uint8_t {
  waitNotSet = 0,          // no wait prepared (set when the USB device is opened)
  waitDetachAttach = 1,    // waiting for the USB device to go away
  waitDetachedAttach = 2,  // it went away; waiting for it to come back
  waitAttached = 3,        // it came back
};

// The USB re-attach wait of a run: the USB worker arms it before a restart
// command and waits on the event; the hot-plug thread moves the state on and
// sets the event, and so does a cancel; the USB open takes it back. It is
// the run's own, so that no state or signal of an earlier run's wait reaches
// the next. The state is atomic, the event guards itself.
struct TUp_UsbReturnWait {
  TQZ_Event FWaitEvent{TEventReset::Manual};
  std::atomic<TUp_WaitState> WaitState{waitNotSet};
};

// One processor's part of a run; only that processor's worker touches it.
struct TUp_ProcessorRun {
  // Image bytes the transfer sent; the byte-count and unscramble commands
  // name them.
  int32_t BytesSent = 0;
  // The reset sends 0x85 'Q' instead of 'P' (after a configuration or FPGA
  // write, when the processor's firmware takes it).
  bool ResetQ = false;
};

// What a run leaves for the window once it has ended: where the device is
// expected afterwards and what a configuration write gave it. The workers
// write it (both of a run on both processors), the window reads it through
// the uploader (NewHost, NewIP, UsbNameNeu, GetConfigHostAndIP) and the
// hot-plug thread logs the USB name: each field has its own leaf lock.
struct TUp_RunOutcome {
  // The LAN processor's host name and address after the run.
  TGuardedValue<std::string> NewHost;
  TGuardedValue<std::string> NewIP;
  // The name the USB device comes back under.
  TGuardedValue<std::string> UsbNameNeu;
  // What a configuration write gave the device, as far as it decides where
  // and under which name it is found; none: the configuration started with.
  TGuardedValue<std::optional<TQZ_FlashVariables>> ConfigTaken;
};

struct TUp_Run {
  // Configuration write: the record to write, as the starter gave it (the
  // start path sets it; not set for other operations). Read by the window
  // after the run; the worker writes from a copy of its own.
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
  TUp_RunOutcome Outcome;
  TUp_UsbReturnWait UsbReturn;
};

// An operation body: (processor, blowed, its run) -> result code.
using TUp_RunMethod = std::function<TUp_Result(TUp_ProcessorType, bool, TUp_Run&)>;

// One operation's start: what the start path needs besides the starter's
// own checks.
struct TUp_StartRequest {
  std::string LogText;    // the operation's log line (name, processor, file); "": none
  bool Usb = false;       // the USB processor takes part
  bool Lan = false;       // the LAN processor takes part
  std::string StartNote;  // sent with mk_Info before the workers start
  // The run the starter built (nullptr: an empty one); its workers own it.
  std::shared_ptr<TUp_Run> Run;
  // A step after the preparation, before the workers: its failure is the
  // start's answer and no worker starts (nullptr: none).
  std::function<TUp_Result(TUp_Run&)> Load;
  // The body of each worker, handed the run.
  TUp_RunMethod Method;
  bool Blowed = false;
  // The configuration that a configuration write sends, copied into the
  // run (Config()); nullptr: not set.
  const TQZ_FlashVariables* Config = nullptr;
};
