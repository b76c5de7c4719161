/*
 * Checks the rules that decide what the Start button does, without a window or a device. A build
 * variant, a function and a sub-function select the call, the busy state and the log texts; the
 * busy state later selects what is read again, and a set of inputs decides whether Start is
 * enabled at all. Most checks are table rows, so a changed rule shows up as one named row.
 */
#include <gtest/gtest.h>

#include "operation_state.h"

namespace {

// Codes outside the known range, such as 4 for a function or 3 for a sub-function, give an empty
// text and no error.
TEST(OperationRules, FunctionAndTransportTexts) {
  EXPECT_EQ(FunctionText(ft_firmware), "Update Firmware");
  EXPECT_EQ(FunctionText(ft_config), "Write Configration");
  EXPECT_EQ(FunctionText(ft_fpga), "Update FPGA");
  EXPECT_EQ(FunctionText(ft_factory), "Reset to factory partition");
  EXPECT_EQ(FunctionText(4), "");
  EXPECT_EQ(SubFunctionText(kSubBoth), "Both");
  EXPECT_EQ(SubFunctionText(kSubLan), "LAN");
  EXPECT_EQ(SubFunctionText(kSubUsb), "USB");
  EXPECT_EQ(SubFunctionText(3), "");
}

// One combination of build and user choice with the complete dispatch result expected for it.
struct DispatchRow {
  TBuildVariant variant;
  uint8_t function, sub;
  TOperationCall call;
  TUp_ProcessorType upp;  // checked for the one-processor calls
  uint8_t busy;
  const char* function_log;
  const char* operation_log;
};

TEST(OperationRules, DispatchTable) {
  // The first flag marks the expert build and the second the FPGA build; the customer build has
  // neither.
  const TBuildVariant customer{false, false}, expert{true, false}, fpga{false, true};
  const DispatchRow rows[] = {
      // The customer build always sends its built-in image to both processors.
      {customer, ft_firmware, kSubBoth, oc_UpdateStream, upp_USB, bsFirmware, "ft_firmware",
       "DoUpdateStream"},
      {customer, ft_firmware, kSubLan, oc_UpdateStream, upp_USB, bsFirmware, "ft_firmware",
       "DoUpdateStream"},
      {customer, ft_firmware, kSubUsb, oc_UpdateStream, upp_USB, bsFirmware, "ft_firmware",
       "DoUpdateStream"},
      {fpga, ft_firmware, kSubUsb, oc_UpdateStream, upp_USB, bsFirmware, "ft_firmware",
       "DoUpdateStream"},
      {expert, ft_firmware, kSubBoth, oc_UpdateBoth, upp_USB, bsFirmware, "ft_firmware",
       "DoUpdateBoth"},
      {expert, ft_firmware, kSubUsb, oc_Update, upp_USB, bsFirmware, "ft_firmware",
       "DoUpdate(USB)"},
      {expert, ft_firmware, kSubLan, oc_Update, upp_LAN, bsFirmware, "ft_firmware",
       "DoUpdate(Net)"},
      {customer, ft_config, kSubUsb, oc_Config, upp_USB, bsConfig, "ft_config", "DoConfig(USB)"},
      {expert, ft_config, kSubBoth, oc_Config, upp_LAN, bsConfig, "ft_config", "DoConfig(Net)"},
      {expert, ft_config, kSubLan, oc_Config, upp_LAN, bsConfig, "ft_config", "DoConfig(Net)"},
      {fpga, ft_fpga, kSubLan, oc_FpgaStream, upp_USB, bsFpga, "ft_fpga",
       "DoFpgaStream(USB, ft_MicroSemi)"},
      {expert, ft_fpga, kSubUsb, oc_Fpga, upp_USB, bsFpga, "ft_fpga", "DoFpga(USB)"},
      {expert, ft_fpga, kSubBoth, oc_Fpga, upp_LAN, bsFpga, "ft_fpga", "DoFpga(Net)"},
      {expert, ft_fpga, kSubLan, oc_Fpga, upp_LAN, bsFpga, "ft_fpga", "DoFpga(Net)"},
      {expert, ft_factory, kSubBoth, oc_FactoryBoth, upp_USB, bsFactory, "", "DoFactoryBoth"},
      {expert, ft_factory, kSubUsb, oc_FactoryPartition, upp_USB, bsFactory, "", "DoFactory(USB)"},
      {expert, ft_factory, kSubLan, oc_FactoryPartition, upp_LAN, bsFactory, "", "DoFactory(Net)"},
      {expert, 4, kSubUsb, oc_None, upp_USB, bsIdle, "", ""},
  };
  for (const DispatchRow& r : rows) {
    // Names the row in a failure, for example "1/2 DoConfig(USB)" if the codes are 1 and 2, since
    // the checks below do not print it themselves.
    SCOPED_TRACE(std::to_string(r.function) + "/" + std::to_string(r.sub) + " " + r.operation_log);
    const TOperationDispatch d = DispatchOperation(r.variant, r.function, r.sub);
    EXPECT_EQ(d.Call, r.call);
    // Stream and both-processor calls do not address a single processor, so the upp_USB in their
    // rows is only a filler and is not compared. For configuration and FPGA in the expert build,
    // "Both" ends up at the LAN processor.
    if (r.call == oc_Update || r.call == oc_Config || r.call == oc_Fpga ||
        r.call == oc_FactoryPartition) {
      EXPECT_EQ(d.Upp, r.upp);
    }
    EXPECT_EQ(d.Busy, r.busy);
    EXPECT_EQ(d.FunctionLog, r.function_log);
    EXPECT_EQ(d.OperationLog, r.operation_log);
    // The busy state counts as an operation exactly when a call was chosen. The unknown function 4
    // gives oc_None and bsIdle.
    EXPECT_EQ(IsOperationState(d.Busy), r.call != oc_None);
  }
}

// What is read again depends on what the operation may have changed. States that are not
// operations ask for nothing, so a device read does not lead to another read.
TEST(OperationRules, ReadAgainAfterAnOperation) {
  EXPECT_EQ(ReadAgainAfter(bsConfig), ra_NewConfig);
  EXPECT_EQ(ReadAgainAfter(bsFpga), ra_Devices);
  EXPECT_EQ(ReadAgainAfter(bsFirmware), ra_Versions);
  EXPECT_EQ(ReadAgainAfter(bsFactory), ra_Versions);
  EXPECT_EQ(ReadAgainAfter(bsIdle), ra_None);
  EXPECT_EQ(ReadAgainAfter(bsReadDevice), ra_None);
  EXPECT_FALSE(IsOperationState(bsReadVersion));
}

TEST(OperationRules, StartEnabled) {
  // With the default inputs a complete selection is enough; each row below starts from this
  // enabled state.
  TStartInputs ready;
  ready.SelectionComplete = true;
  EXPECT_TRUE(StartEnabled(ready));
  struct Row {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(TStartInputs&);
    bool enabled;
  };
  const Row rows[] = {
      {"busy", [](TStartInputs& i) { i.Busy = bsReadDevice; }, false},
      {"selection incomplete", [](TStartInputs& i) { i.SelectionComplete = false; }, false},
      {"expert firmware without file", [](TStartInputs& i) { i.Profi = true; }, false},
      {"expert firmware with file", [](TStartInputs& i) { i.Profi = i.FileChosen = true; }, true},
      {"expert factory without file",
       [](TStartInputs& i) {
         // Firmware needs a chosen file in the expert build, but the factory reset sends none and
         // is enabled without it.
         i.Profi = true;
         i.Function = ft_factory;
       },
       true},
      {"configuration unchanged", [](TStartInputs& i) { i.Function = ft_config; }, false},
      {"configuration changed",
       [](TStartInputs& i) {
         i.Function = ft_config;
         i.ConfigChanged = true;
       },
       true},
      {"FPGA, no action", [](TStartInputs& i) { i.Function = ft_fpga; }, false},
      {"FPGA, verify only",
       [](TStartInputs& i) {
         i.Function = ft_fpga;
         // One FPGA action suffices, and verifying alone counts as one.
         i.FpgaVerify = true;
       },
       true},
      {"expert FPGA without file",
       [](TStartInputs& i) {
         i.Profi = true;
         i.Function = ft_fpga;
         // An action is chosen here, so it is the missing file that keeps Start disabled.
         i.FpgaProgram = true;
       },
       false},
      {"device unable for the function",
       [](TStartInputs& i) {
         i.Function = ft_fpga;
         i.FpgaProgram = true;
         // Overrides the rest: the action is chosen and this build needs no file, yet Start stays
         // disabled.
         i.DeviceUnable = true;
       },
       false},
  };
  for (const Row& r : rows) {
    // Works on a fresh copy, so the changes of one row do not carry over to the next.
    TStartInputs in = ready;
    r.change(in);
    EXPECT_EQ(StartEnabled(in), r.enabled) << r.what;
  }
}

}  // namespace
