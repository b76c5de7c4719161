// The restart of a processor and the wait for its return: the restart
// command, which the partition switches and the reset send, and the reset
// that ends a configuration or FPGA write and follows every failed update.
#include <utility>

#include "logger.h"
#include "uploader.h"

namespace {

// While it exists, no cancel request stops the test points of one processor.
class TCancelHold {
 public:
  TCancelHold(TUp_CancelState& State, TUp_ProcessorType upp) : state_(State), upp_(upp) {
    state_.Hold(upp_, true);
  }
  ~TCancelHold() { state_.Hold(upp_, false); }
  TCancelHold(const TCancelHold&) = delete;
  TCancelHold& operator=(const TCancelHold&) = delete;

 private:
  TUp_CancelState& state_;
  const TUp_ProcessorType upp_;
};

}  // namespace

TUp_Result TQZ_Uploader::WriteRestartCommand(TUp_ProcessorType upp, const std::string& Cmd) {
  // A USB device may leave the bus the moment it has the command: the wait
  // for its return must already be armed then, or its detach goes unseen.
  if (upp == upp_USB) ArmUsbReturnWait();
  // The restart is judged by its own write: a failure an earlier command
  // left was that step's.
  if (TQZ_BaseDevice* device = GetDevice(upp)) {
    const std::string earlier = device->FResult.TakeQueuedWriteFailure();
    if (!earlier.empty()) Log(LogId, FName + ".WriteRestartCommand: not the restart's: " + earlier);
  }
  TUp_Result result = WriteDevice(GetDevice(upp), Cmd);
  if (result == up_NoError) result = SendQueuedCommands(upp, Cmd);
  if (result != up_NoError && upp == upp_USB) DisarmUsbReturnWait();
  return result;
}

bool TQZ_Uploader::TakesResetQ(TUp_ProcessorType upp) const {
  const TUp_DeviceInfo& info = FDeviceInfo[upp];
  return GetDeviceVersionNumber(info) >= kResetQVersion && !DeviceIsW5(info) && !DeviceIsHRB(info);
}

TUp_Result TQZ_Uploader::WaitDeviceReady(TUp_ProcessorType upp, TUp_Run& Run) {
  return upp == upp_LAN ? WaitDeviceReadyNet(Run.Outcome) : WaitDeviceReadyUsb();
}

TUp_Result TQZ_Uploader::DoReset(TUp_ProcessorType upp, TUp_Run& Run) {
  const std::string proc = ProcessorTypeToStr(upp);
  Log(LogId, Asterisks());
  // The cancel that ended the failed step must not cut the reset short, and
  // no cancel stops the reset before its command has gone out: a request
  // raised meanwhile is kept, and may end only the return wait.
  ClearCancelForReset(upp);
  TQZ_BaseDevice* device = GetDevice(upp);
  TUp_Result result = up_NoError;
  {
    TCancelHold hold(FCancelState, upp);
    // A device gone since its open is opened anew: the reset must not be
    // written into its dead session.
    if (device != nullptr && device->IsConnected() && DeviceGone(device, false))
      CloseDevice(upp, false);
    if (device == nullptr || !device->IsConnected()) {
      Log(LogId, FName + ".DoReset: OpenDevice");
      result = OpenDevice(upp, true, false);
      device = GetDevice(upp);
    }
    if (result == up_NoError) {
      Log(LogId, FName + ".DoReset: Send reset cmd");
      const bool reset_q = std::exchange(Run.Processor[upp].ResetQ, false);
      result = WriteRestartCommand(upp, std::string(reset_q ? "\x85Q" : "\x85P"));
      if (result == up_NoError) {
        Log(LogId, FName + ".DoReset wait commands send");
        // A reset that went out is awaited, whatever ended the wait for it.
        bool sent = false;
        result = WaitCmdsSend(device, &sent);
        if (sent) result = up_NoError;
        if (result != up_NoError && upp == upp_USB) DisarmUsbReturnWait();
      }
    }
  }
  if (result == up_NoError) {
    // The USB wait's event was made ready before the reset command; a cancel
    // held back until now must still reach the wait.
    if (upp == upp_USB && CancelRequested(upp_USB)) Run.UsbReturn.FWaitEvent.SetEvent();
    result = WaitDeviceReady(upp, Run);
  }
  // A reset whose open failed says so too: the device was not reset. Only
  // the return wait can end by a cancel, which it reports itself.
  if (result != up_NoError && result != up_Canceled)
    DoMessage("Reset " + proc + " failed: " + UpResultToStr(result), mk_Error);
  CloseDeviceLeftOpen(upp, false);
  return result;
}
