// The FPGA update: the code reads of a device's FPGA, the two starters (a
// file chosen by the user, the image built into the FPGA-only build), the
// worker that sends the design and runs the MicroSemi actions, and the small
// routines around them.
#include "logger.h"
#include "program_resources.h"
#include "qz_types.h"
#include "uploader.h"

uint8_t TQZ_Uploader::GetFPGATypeFromDeviceCode(uint32_t DeviceCode) {
  const uint8_t type = FpgaTypeOfDeviceCode(DeviceCode);
  Log(LogId, FName + ".GetFPGATypeFromDeviceCode DeviceCode=0x" + FpgaCodeHex(DeviceCode) +
                 ", FpgaType=" + FPGATypeToStr(static_cast<TFPGAType>(type)));
  return type;
}

TUp_Result TQZ_Uploader::ReadFPGA_Response(TQZ_ReportDevice& ReportDevice, int Row,
                                           std::string& ErrText, uint32_t& Value) {
  ErrText.clear();
  Value = 0;
  StartProgressRow(Row, 900);
  TQZ_BaseDevice& device = *ReportDevice.FDevice;
  const uint64_t start = GetTicks();
  std::string answer;
  while (true) {
    const uint64_t pass = GetTicks();
    // The reader waits on the device's receive event for at most its read
    // time-out; it also sends queued commands and moves arriving answers
    // into the tools buffer.
    std::string report;
    const bool got_report = ReportDevice.FGetReport(report) == QZ_No_Err && !report.empty();
    if (!got_report) device.CheckBufferCleared();
    Log(LogId, FName + ".ReadFPGA_Response report=" + StringToHex(report));
    device.ToolsReadAll(answer);
    if (!answer.empty()) break;
    if (!got_report) AdvanceProgressRow(Row, 1);
    if (TicksSince(start) > kFpgaActionTimeoutMs || FCancel.load()) break;
    // A reader that returns at once (the device gone, an error) gets a pause,
    // so the wait does not spin a core for its whole time.
    const uint64_t took = TicksSince(pass);
    if (took < kFpgaActionMinPassMs) SleepMs(kFpgaActionMinPassMs - took);
  }
  if (FCancel.load()) {
    LogError(LogId, FName + ".ReadFPGA_Response CancelUser");
    DoMessage("Canceled by user", mk_Info);
    UpdateCancelFlag();
    return up_Canceled;
  }
  Log(LogId, FName + ".ReadFPGA_Response " + StringToHex(answer) +
                 ", elapsedTicks=" + std::to_string(TicksSince(start)));
  if (answer.empty()) {
    LogError(LogId, FName + ".ReadFPGA_Response timeout");
    return up_Timeout;
  }
  if (answer.size() < kFpgaStatusAnswerSize) {
    LogError(LogId, FName + ".ReadFPGA_Response invalid response");
    return up_FpgaReadActionError;
  }
  Value = AnswerDWord(answer, 1);
  const uint8_t status = static_cast<uint8_t>(answer[0]);
  if (status == 0) return up_NoError;
  ErrText = FpgaResultText(status);
  LogError(LogId, FName + ".ReadFPGA_Response failed error=" + ErrText +
                      " response=" + StringToHex(answer));
  return up_FpgaReadActionError;
}

void TQZ_Uploader::LoadFpgaInfo() {
  // Loaded once, and apart from the firmware information: a build that
  // carries both resources must not show one in place of the other.
  if (FFpgaInfoLoaded) return;
  const auto info = LoadResourceStrings("FpgaInfo");
  const std::string line = info->empty() ? std::string() : info->front();
  FResourceFpgaUserCode = UserCodeFromText(line);
  FResourceFpgaUserCodeText = UserCodeWithPoint(line);
  FFpgaInfoLoaded = true;
}

void TQZ_Uploader::LoadFpgaResource() {
  // Only the built-in image itself is kept: a stream that a file choice left
  // is replaced.
  if (!FFpgaStream || !FFpgaFromResource) FFpgaStream = LoadResourceStream("FpgaFile");
  LoadFpgaInfo();
  FFpgaStream->SetPosition(0);
  FFpgaFromResource = true;
}

void TQZ_Uploader::GetResourceFpgaUserCode(std::string& Text) {
  if (FResourceFpgaUserCodeText.empty()) LoadFpgaResource();
  Text = FResourceFpgaUserCodeText;
}

int TQZ_Uploader::AskYesNo(const std::string& Text, const std::string& Caption) {
  Log(LogId, FName + ".AskYesNo " + ReplaceCRLF(Text, ' '));
  const bool yes = FWindow != nullptr && FWindow->AskYesNo(Caption, Text);
  return yes ? kAnswerYes : kAnswerNo;
}

TUp_Result TQZ_Uploader::AlteraPlayerInit() {
  return up_OsNotSupported;
}

TUp_Result TQZ_Uploader::AlteraExecute(TStream* /*Stream*/, int /*Row*/) {
  return up_OsNotSupported;
}

TUp_Result TQZ_Uploader::AlteraReadUserCode(TStream* /*Stream*/, uint32_t& /*UserCode*/) {
  return up_OsNotSupported;
}
