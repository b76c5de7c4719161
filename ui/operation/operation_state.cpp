/*
 * Maps the raw function, transport and busy codes to texts and decisions, using nothing but the
 * arguments. DispatchOperation picks the starter call, the processor, the busy state and the log
 * texts in one row, so these cannot drift apart. That row's busy state is the kind of code
 * ReadAgainAfter turns into the follow-up read. Codes outside the enums fall to the defaults,
 * which give an empty text, oc_None or ra_None.
 */
#include "operation_state.h"

std::string FunctionText(uint8_t Function) {
  switch (Function) {
    case ft_firmware:
      return "Update Firmware";
    case ft_config:
      return "Write Configration";
    case ft_fpga:
      return "Update FPGA";
    case ft_factory:
      return "Reset to factory partition";
    default:
      return "";
  }
}

std::string SubFunctionText(uint8_t SubFunction) {
  switch (SubFunction) {
    case kSubBoth:
      return "Both";
    case kSubLan:
      return "LAN";
    case kSubUsb:
      return "USB";
    default:
      return "";
  }
}

std::string OperationCallText(TOperationCall Call) {
  switch (Call) {
    case oc_UpdateStream:
      return "DoUpdateStream";
    case oc_UpdateBoth:
      return "DoUpdateBoth";
    case oc_Update:
      return "DoUpdate";
    case oc_Config:
      return "DoConfig";
    case oc_FpgaStream:
      return "DoFpgaStream";
    case oc_Fpga:
      return "DoFpga";
    case oc_FactoryBoth:
      return "DoFactoryBoth";
    case oc_FactoryPartition:
      return "DoFactoryPartition";
    default:
      return "";
  }
}

TOperationDispatch DispatchOperation(const TBuildVariant& Variant, uint8_t Function,
                                     uint8_t SubFunction) {
  // Whatever is not kSubUsb counts as LAN here, kSubBoth included. Cases that handle both
  // processors therefore test kSubBoth before they use these values; the configuration write does
  // not, so kSubBoth gives upp_LAN and "DoConfig(Net)" there.
  const bool usb = SubFunction == kSubUsb;
  const TUp_ProcessorType one = usb ? upp_USB : upp_LAN;
  const char* side = usb ? "(USB)" : "(Net)";
  switch (Function) {
    case ft_firmware:
      // Outside the expert build the built-in image goes to both processors,
      // whatever transport is shown.
      if (!Variant.Profi)
        return {oc_UpdateStream, upp_USB, bsFirmware, "ft_firmware", "DoUpdateStream"};
      if (SubFunction == kSubBoth)
        return {oc_UpdateBoth, upp_USB, bsFirmware, "ft_firmware", "DoUpdateBoth"};
      return {oc_Update, one, bsFirmware, "ft_firmware", std::string("DoUpdate") + side};
    case ft_config:
      return {oc_Config, one, bsConfig, "ft_config", std::string("DoConfig") + side};
    case ft_fpga:
      // The FPGA build runs the built-in image over USB and ignores SubFunction.
      if (Variant.FpgaBuild) {
        return {oc_FpgaStream, upp_USB, bsFpga, "ft_fpga", "DoFpgaStream(USB, ft_MicroSemi)"};
      }
      return {oc_Fpga, one, bsFpga, "ft_fpga", std::string("DoFpga") + side};
    case ft_factory:
      if (SubFunction == kSubBoth) return {oc_FactoryBoth, upp_USB, bsFactory, "", "DoFactoryBoth"};
      return {oc_FactoryPartition, one, bsFactory, "", std::string("DoFactory") + side};
    default:
      return {};
  }
}

TReadAgain ReadAgainAfter(uint8_t Busy) {
  switch (Busy) {
    case bsConfig:
      return ra_NewConfig;
    case bsFpga:
      return ra_Devices;
    case bsFirmware:
    case bsFactory:
      return ra_Versions;
    default:
      return ra_None;
  }
}

bool StartEnabled(const TStartInputs& In) {
  if (In.Busy != bsIdle || !In.SelectionComplete || In.DeviceUnable) return false;
  // Only the expert build needs a chosen file, and only for firmware and FPGA.
  if (In.Profi && (In.Function == ft_firmware || In.Function == ft_fpga) && !In.FileChosen) {
    return false;
  }
  if (In.Function == ft_config && !In.ConfigChanged) return false;
  // An FPGA run needs at least one of its three actions.
  if (In.Function == ft_fpga && !In.FpgaErase && !In.FpgaProgram && !In.FpgaVerify) return false;
  return true;
}
