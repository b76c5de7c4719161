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

namespace {

// One MicroSemi action of the worker, with the words of its messages.
struct TFpgaActionStep {
  TUp_FpgaActions Flag;
  TFpgaAction Action;
  const char* Name;  // "Erase": log lines and failure messages
  const char* Word;  // "erase": the missing-answer message
  const char* Note;  // the progress note
};
constexpr TFpgaActionStep kFpgaActionSteps[] = {
    {kFpgaActionErase, fa_Erase, "Erase", "erase", "FPGA erasing..."},
    {kFpgaActionProgram, fa_Program, "Program", "program", "FPGA programming..."},
    {kFpgaActionVerify, fa_Verify, "Verify", "verify", "FPGA verifying..."},
};

std::string IncorrectFileText(uint8_t Needed, uint8_t Found) {
  return "Incorrect FPGA file: " + FPGATypeToStr(static_cast<TFPGAType>(Needed)) + " needed" +
         " found " + FPGATypeToStr(static_cast<TFPGAType>(Found));
}

}  // namespace

TUp_Result TQZ_Uploader::ReadFpgaCodeAnswer(TUp_ProcessorType upp, const std::string& Routine,
                                            const std::string& Cmd, std::string& Answer,
                                            uint64_t& ElapsedMs) {
  Answer.clear();
  ElapsedMs = 0;
  TQZ_BaseDevice* device = GetDevice(upp);
  // The reader below sends what WriteDevice queues on the report device.
  TQZ_ReportDevice* reports = GetReportDevice(upp, true);
  // A late answer to an earlier read must not pass for this one.
  if (device != nullptr) {
    device->ToolsBuffer->Clear();
    device->ToolsBuffer->CheckBufferCleared();
  }
  const TUp_Result written = WriteDevice(device, Cmd);
  if (written != up_NoError) return written;
  if (reports == nullptr) return up_DeviceMissing;
  const int row = ProgressRow(upp, st_ReadIDs);
  StartProgressRow(row, 100);
  const uint64_t start = GetTicks();
  while (true) {
    std::string report;
    // An error counts as no report, so a device that is gone does not make
    // the loop spin without its pause.
    const bool got_report = reports->FGetReport(report) == QZ_No_Err && !report.empty();
    device->ToolsReadAllData(Answer);
    if (!Answer.empty()) break;
    if (!got_report) {
      AdvanceProgressRow(row, 1);
      SleepMs(kFpgaCodeReadPauseMs);
    }
    if (TicksSince(start) > kFpgaCodeReadTimeoutMs || CancelRequested(upp)) break;
    if (std::string why; TakeRefusedWrite(*device, Routine, why)) return up_WriteError;
  }
  ElapsedMs = TicksSince(start);
  if (CancelRequested(upp)) return CanceledByUser(Routine);
  Log(LogId, Routine + " response=" + StringToHex(Answer) +
                 ", elapsedTicks=" + UInt64ToStrSep(ElapsedMs, '.'));
  return up_NoError;
}

TUp_Result TQZ_Uploader::ReadFPGA_CodesFromESP(TUp_ProcessorType upp, uint32_t& DeviceCode,
                                               uint32_t& UserCode) {
  const std::string routine = FName + ".ReadFPGA_CodesFromESP";
  Log(LogId, Asterisks());
  Log(LogId, routine);
  DeviceCode = 0;
  UserCode = 0;
  std::string answer;
  uint64_t ms = 0;
  TUp_Result r = ReadFpgaCodeAnswer(upp, routine, CmdReadFpgaCodes(), answer, ms);
  if (r == up_NoError) {
    if (answer.size() >= kFpgaCodesAnswerSize) {
      UserCode = AnswerDWord(answer, 0);
      DeviceCode = AnswerDWord(answer, 4) & kFpgaDeviceCodeMask;
      Log(LogId, routine + " ok after " + std::to_string(ms) + " ms");
    } else if (!answer.empty()) {
      LogError(LogId, routine + " invalid response: " + StringToHex(answer));
      DoMessage("Read FPGA-IDs failed: invalid response=" + StringToHex(answer), mk_ErrorLog);
      r = up_FpgaReadActionError;
    } else {
      LogError(LogId, routine + " timeout");
      DoMessage("Read FPGA-IDs timeout after " + std::to_string(ms) + " ms: ", mk_ErrorLog);
      r = up_FpgaReadActionError;
    }
  }
  const int row = ProgressRow(upp, st_ReadIDs);
  if (r == up_NoError)
    FinishProgressRow(row);
  else
    FailProgressRow(row);
  return r;
}

TUp_Result TQZ_Uploader::TakeStatusAnswer(const std::string& Routine, const std::string& Answer,
                                          bool TellShort, uint32_t& Code) {
  if (Answer.empty()) {
    LogError(LogId, Routine + " timeout");
    return up_FpgaReadActionError;
  }
  if (Answer.size() < kFpgaStatusAnswerSize) {
    LogError(LogId, Routine + " invalid response");
    if (TellShort)
      DoMessage("Read FPGA-IDs failed: invalid response=" + StringToHex(Answer), mk_ErrorLog);
    return up_FpgaReadActionError;
  }
  // The code is taken even from an answer whose status tells a failure.
  Code = AnswerDWord(Answer, 1);
  const uint8_t status = static_cast<uint8_t>(Answer[0]);
  if (status == 0) return up_NoError;
  LogError(LogId, Routine + " failed error=" + FpgaResultText(status) +
                      " response=" + StringToHex(Answer));
  return up_FpgaReadActionError;
}

TUp_Result TQZ_Uploader::ReadFPGA_DeviceCodeFromESP(TUp_ProcessorType upp, uint32_t& DeviceCode) {
  const std::string routine = FName + ".ReadFPGA_DeviceCodeFromESP";
  Log(LogId, Asterisks());
  Log(LogId, routine);
  DeviceCode = 0;
  std::string answer;
  uint64_t ms = 0;
  TUp_Result r = ReadFpgaCodeAnswer(upp, routine, CmdReadFpgaDeviceCode(), answer, ms);
  if (r == up_NoError) {
    r = TakeStatusAnswer(routine, answer, true, DeviceCode);
    DeviceCode &= kFpgaDeviceCodeMask;
  }
  // A successful read leaves the row running for the user-code read.
  if (r != up_NoError) FailProgressRow(ProgressRow(upp, st_ReadIDs));
  return r;
}

TUp_Result TQZ_Uploader::ReadFPGA_UserCodeFromESP(TUp_ProcessorType upp, uint32_t& UserCode) {
  const std::string routine = FName + ".ReadFPGA_UserCodeFromESP";
  const int row = ProgressRow(upp, st_ReadIDs);
  Log(LogId, Asterisks());
  Log(LogId, routine);
  UserCode = 0;
  TUp_Result r;
  const TUp_FpgaInfo& info = FImages.FpgaInfo();
  if (info.FpgaType == ft_Altera && info.FileType != ft_Altera) {
    DoMessage("Reading user code from Altera FPGA needs Altera FPGA file", mk_Error);
    r = up_InvalidParameter;
  } else if (info.FpgaType == ft_Altera) {
    Log(LogId, Asterisks());
    Log(LogId, routine + " per STAPL player");
    r = AlteraReadUserCode(FImages.FpgaStream(), UserCode);
    if (r == up_OsNotSupported) DoMessage("Altera FPGA support for WIN32 only", mk_Error);
  } else if (info.FpgaType == ft_MicroSemi) {
    Log(LogId, routine + " per command");
    std::string answer;
    uint64_t ms = 0;
    r = ReadFpgaCodeAnswer(upp, routine, CmdReadFpgaUserCode(), answer, ms);
    if (r == up_NoError) r = TakeStatusAnswer(routine, answer, false, UserCode);
  } else {
    DoMessage("Can not read user code from unknown FPGA", mk_Error);
    r = up_InvalidParameter;
  }
  // The read has ended either way: no row is left running.
  if (r == up_NoError)
    FinishProgressRow(row);
  else
    FailProgressRow(row);
  return r;
}

TUp_Result TQZ_Uploader::GetFpgaIDs(TUp_ProcessorType upp, std::string& DeviceID,
                                    std::string& UserCode, std::string& FpgaType) {
  const std::string proc = ProcessorTypeToStr(upp);
  Log(LogId, FName + ".GetFpgaIDs " + proc);
  DeviceID = UserCode = FpgaType = "unknown";
  // The codes are read into the record itself: the user-code read asks it
  // for the FPGA type that the device code gave.
  TUp_FpgaInfo& info = FImages.FpgaInfo();
  info.DeviceCode = 0;
  info.UserCode = 0;
  TUp_Result r;
  if (GetDeviceVersionNumber(FDeviceInfo[upp]) < kFpgaCodesCommandVersion) {
    r = ReadFPGA_DeviceCodeFromESP(upp, info.DeviceCode);
    if (r == up_NoError) {
      info.FpgaType = GetFPGATypeFromDeviceCode(info.DeviceCode);
      r = ReadFPGA_UserCodeFromESP(upp, info.UserCode);
    }
  } else {
    r = ReadFPGA_CodesFromESP(upp, info.DeviceCode, info.UserCode);
  }
  info.FpgaType = GetFPGATypeFromDeviceCode(info.DeviceCode);
  UpdateFpgaInfoType(info);
  if (info.DeviceCode != 0) {
    DeviceID = FpgaCodeHex(info.DeviceCode);
    FpgaType = FPGATypeToStr(static_cast<TFPGAType>(info.FpgaType));
  }
  if (info.UserCode != 0) UserCode = UserCodeText(info.UserCode);
  Log(LogId, FName + ".GetFpgaIDs " + proc + " DeviceID=" + DeviceID + ", UserCode=" + UserCode +
                 ", FpgaType=" + FpgaType);
  return r;
}

TUp_Result TQZ_Uploader::StartFpgaWorker(TUp_ProcessorType upp, TUp_FpgaActions Actions,
                                         const std::string& StartNote, bool Blowed) {
  TUp_StartRequest request;
  request.Usb = upp == upp_USB;
  request.Lan = upp == upp_LAN;
  request.StartNote = StartNote;
  request.Run = std::make_shared<TUp_Run>();
  TUp_Run& run = *request.Run;
  run.FpgaActions = Actions;
  run.FpgaType = FImages.FpgaInfo().FpgaType;
  run.FpgaStream = FImages.FpgaStreamForRun();
  request.Method = [this](TUp_ProcessorType p, bool b, TUp_Run& r) {
    return DoFpgaThread(p, b, r);
  };
  request.Blowed = Blowed;
  return StartOperation(request);
}

TUp_Result TQZ_Uploader::DoFpga(TUp_ProcessorType upp, const std::string& FileName, bool Erase,
                                bool Program, bool Verify) {
  Log(LogId, FName + ".DoFpga " + ProcessorTypeToStr(upp) + ", filename=" + FileName);
  if (RefuseStart("DoFpga")) return up_InvalidParameter;
  SetFpgaFileName(FileName);
  const TUp_FpgaInfo& info = FImages.FpgaInfo();
  if (info.FileName.empty()) {
    LogError(LogId, FName + ".DoFpga failed");
    return up_InvalidParameter;
  }
  if (info.FpgaType != info.FileType) {
    DoMessage(IncorrectFileText(info.FpgaType, info.FileType), mk_Error);
    return up_InvalidParameter;
  }
  // The board check needs the user code of the file being sent. The header
  // is read from a copy of the freshly loaded file, so the stream stays as
  // the file holds it (scrambled for a "_blow" file, which the device
  // unscrambles under the transfer's marker).
  if (info.FileUserCode.empty()) GetFpgaFileInfo(info.FileName);
  if (info.FileName.empty() || !FImages.FpgaStream()) {
    LogError(LogId, FName + ".DoFpga failed");
    return up_InvalidParameter;
  }
  int32_t board = 0;
  if (info.FileUserCode.empty()) {
    LogError(LogId, FName + ".DoFpga FileUserCode failed, file=" + info.FileName);
  } else {
    Log(LogId, FName + ".DoFpga FileUserCode=" + info.FileUserCode);
    board = FpgaTypeFromUserCode(UserCodeFromText(info.FileUserCode));
    Log(LogId, FName + ".DoFpga file VRXboard=" + std::to_string(board));
  }
  const std::string question =
      FpgaBoardQuestion(info.UserCodeFpgaType, board, FileBaseName(FileName));
  if (!question.empty() &&
      AskYesNo(question + "\r\n" + "Do you want to continue?", "FPGA update") != kAnswerYes)
    return up_InvalidParameter;
  const TUp_FpgaActions actions = FpgaActionsOf(Erase, Program, Verify);
  return StartFpgaWorker(upp, actions,
                         "Update FPGA(" + FpgaActionsText(actions) + "): " + info.FileName,
                         IsBlowedFileName(FileName));
}

TUp_Result TQZ_Uploader::DoFpgaStream(TUp_ProcessorType upp, uint8_t FpgaType, bool Erase,
                                      bool Program, bool Verify) {
  if (RefuseStart("DoFpgaStream")) return up_InvalidParameter;
  LoadFpgaResource();
  Log(LogId, FName + ".DoFpgaStream size=" + std::to_string(FImages.FpgaStream()->GetSize()));
  TUp_FpgaInfo& info = FImages.FpgaInfo();
  SetFpgaInfoFileName(info, std::string());
  info.FileType = FpgaType;
  if (info.FpgaType != info.FileType) {
    DoMessage(IncorrectFileText(info.FpgaType, info.FileType), mk_Error);
    return up_InvalidParameter;
  }
  const uint32_t built_in = FImages.ResourceFpgaUserCode();
  if (info.UserCode == built_in) {
    DoMessage("FPGA " + FpgaCodeHex(built_in) + " already loaded", mk_Warning);
    return up_InvalidParameter;
  }
  if (FpgaTypeFromUserCode(built_in) != info.UserCodeFpgaType) {
    const std::string text = "FPGA upload rejected\r\nFPGA UserCode " + FpgaCodeHex(built_in) +
                             " does not match device FPGA user code " + FpgaCodeHex(info.UserCode) +
                             "\r\nPlease contact Q+Z Meravant";
    LogError(LogId, FName + ".DoFpgaStream " + text);
    DoMessage(text, mk_Error);
    return up_InvalidParameter;
  }
  const TUp_FpgaActions actions = FpgaActionsOf(Erase, Program, Verify);
  return StartFpgaWorker(upp, actions,
                         "Update FPGA (" + FpgaActionsText(actions) + ") from resource", true);
}

TUp_Result TQZ_Uploader::DoFpgaThread(TUp_ProcessorType upp, bool Blowed, TUp_Run& Run) {
  const std::string proc = ProcessorTypeToStr(upp);
  const TUp_FpgaActions actions = Run.FpgaActions;
  TMemoryStream* stream = Run.FpgaStream.get();
  Log(LogId, FName + ".DoFpgaThread " + proc + " erase=" + BoolText(actions & kFpgaActionErase) +
                 " program=" + BoolText(actions & kFpgaActionProgram) +
                 " verify=" + BoolText(actions & kFpgaActionVerify) +
                 ", size=" + std::to_string(stream ? stream->GetSize() : 0));
  TUp_Result r = OpenDevice(upp, true, true);
  if (r == up_NoError) {
    ExpectDeviceAsItIs(Run.Outcome);
    const int row = ProgressRow(upp, st_Program);
    try {
      if (Run.FpgaType == ft_Altera) {
        r = AlteraExecute(stream, row);
        if (r == up_OsNotSupported) DoMessage("Altera FPGA support for WIN32 only", mk_Error);
        if (r == up_NoError)
          FinishProgressRow(row);
        else
          FailProgressRow(row);
      } else {
        // Open since the open above: an action's wait that finds it closed
        // meets a device that is gone, however early its loss was seen.
        const bool was_open = GetDevice(upp)->FSession.PortIsOpened;
        // No byte-count command and no programming wait follow for FPGA data.
        r = stream ? TransmitESPCode(upp, *stream, Blowed, Run.Processor[upp])
                   : up_InvalidParameter;
        if (r == up_NoError) {
          TQZ_BaseDevice* device = GetDevice(upp);
          TQZ_ReportDevice* reports = GetReportDevice(upp, true);
          for (const TFpgaActionStep& step : kFpgaActionSteps) {
            if (!(actions & step.Flag) || r != up_NoError) continue;
            const std::string name = step.Name;
            DoMessage(step.Note, mk_Info);
            Log(LogId, Asterisks());
            Log(LogId, FName + ".DoFpgaThread: CmdMicroSemiFpgaAction " + name);
            // An answer left from earlier traffic must not pass for this one.
            device->ToolsBuffer->Clear();
            device->ToolsBuffer->CheckBufferCleared();
            r = WriteDevice(device, CmdMicroSemiFpgaAction(step.Action));
            std::string error;
            uint32_t value = 0;
            if (r == up_NoError) {
              TUninterruptibleScope uninterruptible(*this);
              r = ReadFPGA_Response(*reports, row, error, value, was_open);
            }
            if (r == up_NoError) continue;
            LogError(LogId, FName + ".DoFpgaThread " + name + " failed " +
                                device->FResult.ErrorText.Get());
            if (r == up_Timeout) {
              DoMessage(name + " failed: Response to " + step.Word + " command missing",
                        mk_ErrorLog);
            } else if (r != up_Canceled) {
              // A short answer or a refused command has no status text: the
              // result says what went wrong.
              DoMessage(name + " failed: " + (error.empty() ? UpResultToStr(r) : error),
                        mk_ErrorLog);
            }
          }
          if (r == up_NoError)
            FinishProgressRow(row);
          else
            FailProgressRow(row);
        }
      }
    } catch (const std::exception& e) {
      LogException(LogId, FName + ".DoFpgaThread " + proc, e);
      if (r == up_NoError) r = up_DownloadFailed;
    }
    if (actions & (kFpgaActionErase | kFpgaActionProgram)) {
      Log(LogId, Asterisks());
      Run.Processor[upp].ResetQ = TakesResetQ(upp);
      const TUp_Result saved = r;
      r = DoReset(upp, Run);
      if (saved != up_NoError) r = saved;
    } else {
      // Verify alone changes nothing in the device: no reset.
      CloseDevice(upp, false);
    }
  }
  return r;
}

TUp_Result TQZ_Uploader::ReadFPGA_Response(TQZ_ReportDevice& ReportDevice, int Row,
                                           std::string& ErrText, uint32_t& Value,
                                           std::optional<bool> WasOpen) {
  ErrText.clear();
  Value = 0;
  StartProgressRow(Row, 900);
  TQZ_BaseDevice& device = *ReportDevice.FDevice;
  const TUp_ProcessorType upp = FDevices.ProcessorOf(&device);
  const bool was_open = WasOpen.value_or(device.FSession.PortIsOpened);
  bool lost = false;
  bool refused = false;
  std::string why;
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
    device.ToolsReadAllData(answer);
    if (!answer.empty()) break;
    if (!got_report) AdvanceProgressRow(Row, 1);
    if (TicksSince(start) > kFpgaActionTimeoutMs || CancelRequested(upp)) break;
    if (DeviceGone(&device, was_open)) {
      lost = true;
      break;
    }
    if (TakeRefusedWrite(device, FName + ".ReadFPGA_Response", why)) {
      refused = true;
      break;
    }
    // A reader that returns at once (the device gone, an error) gets a pause,
    // so the wait does not spin a core for its whole time.
    const uint64_t took = TicksSince(pass);
    if (took < kFpgaActionMinPassMs) SleepMs(kFpgaActionMinPassMs - took);
  }
  if (CancelRequested(upp)) return CanceledByUser(FName + ".ReadFPGA_Response");
  if (lost) return EndOnGoneDevice(upp, "ReadFPGA_Response");
  if (refused) {
    ErrText = why;
    return up_WriteError;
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
  if (FImages.FpgaInfoLoaded()) return;
  const auto info = LoadResourceStrings("FpgaInfo");
  const std::string line = info->empty() ? std::string() : info->front();
  const uint32_t user_code = UserCodeFromText(line);
  FImages.SetFpgaResourceInfo(user_code, UserCodeWithPoint(line));
}

void TQZ_Uploader::LoadFpgaResource() {
  // Only the built-in image itself is kept: a stream that a file choice left
  // is replaced.
  if (!FImages.HoldsBuiltInFpga()) FImages.SetFpgaStream(LoadResourceStream("FpgaFile"));
  LoadFpgaInfo();
  FImages.MarkFpgaBuiltIn();
}

void TQZ_Uploader::GetResourceFpgaUserCode(std::string& Text) {
  if (FImages.ResourceFpgaUserCodeText().empty()) LoadFpgaResource();
  Text = FImages.ResourceFpgaUserCodeText();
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
