// What the main window is doing and what it is asked to do: the function, the
// transport, the busy state, and which operation a Start runs. Plain C++, so
// that the choice is tested as a table without a window.
#pragma once

#include <cstdint>
#include <string>

#include "build_variant.h"
#include "flash_variables.h"
#include "uploader_records.h"

enum TUp_Function : uint8_t { ft_firmware = 0, ft_config = 1, ft_fpga = 2, ft_factory = 3 };

enum TBusyState : uint8_t {
  bsIdle = 0,
  bsReadDevice = 1,
  bsReadVersion = 2,
  bsFirmware = 3,
  bsFactory = 4,
  bsConfig = 5,
  bsFpga = 6
};

// The transport values of FSubFunction.
constexpr uint8_t kSubBoth = 0;
constexpr uint8_t kSubLan = 1;
constexpr uint8_t kSubUsb = 2;

// Start caption and log text; empty for a value outside the four functions.
std::string FunctionText(uint8_t Function);
// "Both", "LAN", "USB"; empty for any other value.
std::string SubFunctionText(uint8_t SubFunction);
// The states in which an operation's workers may run (the progress timer
// watches only these).
inline bool IsOperationState(uint8_t Busy) {
  return Busy >= bsFirmware && Busy <= bsFpga;
}

// The uploader's operation starters a Start can call.
enum TOperationCall : uint8_t {
  oc_None = 0,
  oc_UpdateStream,      // built-in firmware image, both processors
  oc_UpdateBoth,        // firmware file, both processors
  oc_Update,            // firmware file, one processor
  oc_Config,            // configuration write
  oc_FpgaStream,        // built-in FPGA image
  oc_Fpga,              // FPGA file
  oc_FactoryBoth,       // factory partition, both processors
  oc_FactoryPartition,  // factory partition, one processor
};

std::string OperationCallText(TOperationCall Call);

// One row of the dispatch table: what a Start runs for a build, function and
// transport.
struct TOperationDispatch {
  TOperationCall Call = oc_None;
  TUp_ProcessorType Upp = upp_USB;  // for the one-processor calls
  uint8_t Busy = bsIdle;
  std::string FunctionLog;   // logged first; empty for the factory switch
  std::string OperationLog;  // after "TMainForm.BtnStartClick "
};

// oc_None for a function outside the four.
TOperationDispatch DispatchOperation(const TBuildVariant& Variant, uint8_t Function,
                                     uint8_t SubFunction);

// What the window reads again once an operation has ended.
enum TReadAgain : uint8_t { ra_None = 0, ra_NewConfig, ra_Devices, ra_Versions };
TReadAgain ReadAgainAfter(uint8_t Busy);

// The inputs of the Start button's enabled state.
struct TStartInputs {
  uint8_t Busy = bsIdle;
  bool SelectionComplete = false;
  bool Profi = false;
  uint8_t Function = ft_firmware;
  bool FileChosen = false;
  bool ConfigChanged = false;  // the editor in use holds a change
  bool FpgaErase = false, FpgaProgram = false, FpgaVerify = false;
  // A device in use lacks what the function needs, as the window has said.
  bool DeviceUnable = false;
};
bool StartEnabled(const TStartInputs& In);

// What a Start hands the uploader's starter.
struct TOperationRequest {
  TOperationDispatch Dispatch;
  std::string FileName;  // the FPGA file of oc_Fpga
  bool Erase = false, Program = false, Verify = false;
  const TQZ_FlashVariables* Config = nullptr;  // the configuration of oc_Config
};

// The uploader's checks and operation starters as the window calls them.
class IOperationStarter {
 public:
  virtual ~IOperationStarter() = default;
  // 0: no other user is connected (or the user chose to go on).
  virtual int32_t CheckConnectedUser() = 0;
  // up_ThreadRunning when the workers run; any other result was reported by
  // the uploader's messages.
  virtual TUp_Result Start(const TOperationRequest& Request) = 0;
};
