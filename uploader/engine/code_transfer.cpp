// Moving an image into a processor (LAN: one block transfer; USB: code-block
// commands, then the unscramble command for a scrambled image) and waiting
// for the device's programming result.
#include <algorithm>

#include "clock.h"
#include "helpers.h"
#include "logger.h"
#include "uploader.h"

namespace {

// What a pass of the programming wait may take beyond its pause and its read
// (the work between them).
constexpr uint64_t kProgramPassSlackMs = 50;

}  // namespace

bool TQZ_Uploader::DeviceGone(const TQZ_BaseDevice* Device, bool WasOpen) {
  // A LAN device closes its side when its data connection ends unasked for;
  // a USB device whose thread ended unrecovered is closed as well, and one
  // that left the bus says so. No answer can come back from either.
  if (Device == nullptr) return true;
  return (WasOpen && !Device->FSession.PortIsOpened) ||
         Device->FResult.LastResult.load() == QZ_DeviceNotConnected;
}

TUp_Result TQZ_Uploader::EndOnGoneDevice(TUp_ProcessorType upp, const std::string& Where) {
  TQZ_BaseDevice* device = GetDevice(upp);
  LogError(LogId,
           FName + "." + Where + " " + ProcessorTypeToStr(upp) + ": device gone" +
               (device != nullptr ? " (" + device->FResult.ErrorText.Get() + ")" : std::string()));
  // Whatever it still holds (bytes, a dead session) would keep the device
  // "connected": closed, the reset that follows opens it anew.
  CloseDevice(upp, false);
  return up_NoConnection;
}

bool IsScrambledImageName(const std::string& FileName) {
  // The marker counts in the file's own name only: a folder named "..._Blow"
  // would otherwise mark a plain image, which the device would then
  // "unscramble" into a corrupt programming.
  const size_t at = FileBaseName(FileName).find("_Blow");
  return at != std::string::npos && at > 0;
}

bool TQZ_Uploader::StopLanBlockTransfer(TQZ_NetworkDevice& Net, std::string& Error) {
  try {
    if (Net.BlockTransferStop()) return true;
    Error = Net.FResult.ErrorText.Get();
  } catch (const std::exception& e) {
    // The connection broke while the final answer was awaited (a device that
    // resets it after a lost piece): a failed stop like any other.
    LogException(LogId, FName + ".TransmitESPCode LAN stop failed", e);
    Error = e.what();
  }
  return false;
}

TUp_Result TQZ_Uploader::TransmitESPCode(TUp_ProcessorType upp, TStream& Stream, bool Blowed,
                                         TUp_ProcessorRun& Run) {
  const std::string proc = ProcessorTypeToStr(upp);
  const int64_t size = Stream.GetSize();
  Log(LogId, FName + ".TransmitESPCode " + proc + " file size=" + std::to_string(size) +
                 " blowed=" + BoolText(Blowed));
  TUp_Result result = up_NoError;
  Stream.SetPosition(0);
  const bool lan = upp == upp_LAN;
  const int64_t piece_size = lan ? kLanCodePiece : kUsbCodePiece;
  const int row = ProgressRow(upp, st_TransmitCode);
  StartProgressRow(row, static_cast<int32_t>(size));
  Run.BytesSent = 0;
  Log(LogId, std::string(kStepSeparatorLength, '*'));

  TQZ_BaseDevice* device = GetDevice(upp);
  TQZ_NetworkDevice* net = lan ? FDevices.NetDevice() : nullptr;
  if (device == nullptr || size > INT32_MAX) {
    // Neither happens on the road (the device was opened, images are far
    // smaller); refused rather than sent in part.
    const TUp_Result refusal = device == nullptr ? up_DeviceMissing : up_InvalidParameter;
    LogError(LogId, FName + ".TransmitESPCode " + proc + " refused: " + UpResultToStr(refusal));
    // The row says Failed while the error box is up.
    FailProgressRow(row);
    DoMessage("Transmit " + proc + " code failed: " + UpResultToStr(refusal), mk_Error);
    return refusal;
  }
  if (lan && !net->BlockTransferStart(static_cast<int32_t>(size), 0, Blowed)) {
    const std::string error = net->FResult.ErrorText.Get();
    LogError(LogId, FName + ".TransmitESPCode LAN failed, block transfer denied: " + error);
    FailProgressRow(row);
    DoMessage("Transmit LAN code failed at 0=(0x0): " + error, mk_Error);
    return up_WriteError;
  }

  const bool was_open = device->FSession.PortIsOpened;
  std::string piece;
  while (Stream.GetPosition() < size) {
    if (CancelRequested(upp)) {
      LogError(LogId, FName + ".TransmitESPCode " + proc + " Canceled by user");
      DoMessage(proc + ": Canceled by user", mk_Info);
      result = up_Canceled;
      UpdateCancelFlag();
      break;
    }
    if (DeviceGone(device, was_open)) {
      result = up_NoConnection;
      break;
    }
    const int64_t want = std::min<int64_t>(piece_size, size - Stream.GetPosition());
    piece.resize(static_cast<size_t>(want));
    piece.resize(Stream.Read(piece.data(), piece.size()));
    if (piece.empty()) {
      result = up_ReadError;
      LogError(LogId, FName + ".TransmitESPCode " + proc + " stream ended early at " +
                          std::to_string(Run.BytesSent));
      break;
    }
    const int32_t offset = Run.BytesSent;
    if (lan) {
      if (!net->BlockTransferContinue(piece)) {
        // Offset and length only: the piece may be of the built-in image.
        LogError(LogId, FName + ".TransmitESPCode Net failed offset=" + std::to_string(offset) +
                            ", length=" + std::to_string(piece.size()));
        result = up_WriteError;
        break;
      }
    } else {
      const TUp_Result sent =
          WriteDevice(device, std::string("\x85\x26", 2) + LongWordToBinStr(offset) + piece);
      if (sent != up_NoError) {
        // A cancel seen by WriteDevice was reported there.
        if (sent == up_NoConnection || DeviceGone(device, was_open)) {
          result = up_NoConnection;
          break;
        }
        if (sent != up_Canceled) {
          const std::string text =
              "Transmit " + proc + " canceled: " + device->FResult.ErrorText.Get();
          DoMessage(text, mk_Error);
          LogError(LogId, FName + "." + text);
        }
        result = sent;
        break;
      }
    }
    Run.BytesSent = offset + static_cast<int32_t>(piece.size());
    AdvanceProgressRow(row, static_cast<int32_t>(piece.size()));
  }
  // The step is done only once the device has taken all of it: over the
  // LAN when the block transfer's stop is confirmed. A failed row says so
  // before its error is shown.
  if (result != up_NoError)
    FailProgressRow(row);
  else if (!lan)
    FinishProgressRow(row);
  if (result == up_NoConnection) {
    LogError(LogId, FName + ".TransmitESPCode " + proc + " device gone at " +
                        std::to_string(Run.BytesSent));
    DoMessage("Transmit " + proc + " code failed: " + UpResultToStr(up_NoConnection), mk_Error);
  }
  Log(LogId, std::string(kStepSeparatorLength, '*'));

  if (lan && (result == up_Canceled || result == up_NoConnection)) net->BlockTransferCanceled();
  if (result == up_NoConnection) {
    EndOnGoneDevice(upp, "TransmitESPCode");
  } else if (lan) {
    if (std::string error; result != up_Canceled && !StopLanBlockTransfer(*net, error)) {
      // The device did not confirm what it took: the row says Failed, also
      // while the error box is up.
      FailProgressRow(row);
      DoMessage("Transmit LAN code failed: " + error, mk_Error);
      result = up_WriteError;
    } else if (result == up_NoError) {
      FinishProgressRow(row);
    }
  } else if (Blowed && result == up_NoError) {
    Log(LogId, FName + ".TransmitESPCode " + proc + " Unblow");
    ClearBeforeProgrammingRequest(device);
    const TUp_Result sent =
        WriteDevice(device, std::string("\x85\x27", 2) + LongWordToBinStr(Run.BytesSent));
    if (sent == up_NoConnection || (sent != up_NoError && DeviceGone(device, was_open))) {
      FailProgressRow(row);
      DoMessage("Transmit " + proc + " code failed: " + UpResultToStr(up_NoConnection), mk_Error);
      result = EndOnGoneDevice(upp, "TransmitESPCode");
    } else if (sent != up_NoError) {
      // The unscramble step is the transfer's last part.
      FailProgressRow(row);
      if (sent != up_Canceled)
        DoMessage("Transmit " + proc + " code failed: " + device->FResult.ErrorText.Get(),
                  mk_Error);
      result = sent;
    } else {
      result = WaitESPReady(device, was_open);
    }
  }
  Log(LogId, FName + ".TransmitESPCode " + proc + " code finished: 0x" +
                 IntToHexDigits(Run.BytesSent, 6) + " (" + SizeToStr(Run.BytesSent) + ")");
  return result;
}

TUp_Result TQZ_Uploader::WaitESPReady(TQZ_BaseDevice* Device, std::optional<bool> WasOpen) {
  TUp_Result result = up_ProgrammingFailed;
  const TUp_ProcessorType upp = FDevices.ProcessorOf(Device);
  TQZ_ReportDevice* reports = GetReportDevice(upp, true);
  if (Device == nullptr || reports == nullptr) {
    LogError(LogId, FName + ".WaitESPReady: no device");
    DoMessage("Programming failed: No response", mk_Error);
    return result;
  }
  // A flag left from earlier traffic was taken back before the request was
  // written (ClearBeforeProgrammingRequest); one set since is the answer of
  // a quick device and must stay.
  const TUp_ProcessorType row_upp = Device->IsUSB() ? upp_USB : upp_LAN;
  const int row = ProgressRow(row_upp, st_Program);
  const int32_t version = GetDeviceVersionNumber(FDeviceInfo[row_upp]);
  const int32_t pass_limit = std::max(FReturnLimits.ProgramPasses, 0);
  StartProgressRow(row, pass_limit);
  Log(LogId, FName + ".WaitESPReady FW-Version=" + std::to_string(version));
  // Firmware before 1.14 signals readiness by clearing its buffer, 1.14 and
  // later answer 7E FE or 7E FD. Of a version not known (-1) either answer
  // counts: the update runs for such a device, so its answer must be taken.
  const bool unknown = version < 0;
  const bool takes_cleared = unknown || version < kReadyAnswerVersion;
  const bool takes_answer = unknown || version >= kReadyAnswerVersion;

  enum class TRead { Answer, Cleared, Other, Nothing };
  std::string report;
  auto read = [&] {
    ReadProgrammingReport(*reports, *Device, report);
    if (takes_answer) {
      const std::string hex = StringToHex(report);
      if (hex == "7EFE") {
        Log(LogId, FName + ".WaitESPReady: ReadyMsg");
        result = up_NoError;
        return TRead::Answer;
      }
      if (hex == "7EFD") {
        Log(LogId, FName + ".WaitESPReady: ReadyMsg Fault");
        result = up_DownloadFailed;
        return TRead::Answer;
      }
    }
    if (Device->CheckBufferCleared()) {
      Log(LogId, FName + ".WaitESPReady: BufferCleared");
      if (takes_cleared) {
        result = up_NoError;
        return TRead::Answer;
      }
      return TRead::Cleared;
    }
    return report.empty() ? TRead::Nothing : TRead::Other;
  };

  // A pass is a read and a pause. The passes are bounded in time as well,
  // by what they take when none is lost: a pass that saw the cleared flag
  // does not count, and a device that keeps clearing its buffer must not
  // hold this wait, which refuses a cancel, for ever.
  const uint64_t pass_ms = kProgramPassMs + kProgramPassSlackMs +
                           static_cast<uint64_t>(Device->Identity().ReadTimeoutMs.load());
  const uint64_t limit_ms = static_cast<uint64_t>(pass_limit) * pass_ms;
  const uint64_t start = GetTicks();
  uint64_t mark = start;
  int32_t passes = 0;
  bool ended = false;  // by a cancel, a lost connection or a refused request
  std::string refused;
  const bool was_open = WasOpen.value_or(Device->FSession.PortIsOpened);
  while (passes < pass_limit) {
    if (TicksSince(start) >= limit_ms) {
      LogError(LogId, FName + ".WaitESPReady: no answer within " + std::to_string(limit_ms) +
                          " ms, passes=" + std::to_string(passes));
      break;
    }
    if (CancelRequested(upp)) {
      DoMessage("Canceled by user", mk_Info);
      result = up_Canceled;
      UpdateCancelFlag();
      ended = true;
      break;
    }
    if (DeviceGone(Device, was_open)) {
      result = EndOnGoneDevice(upp, "WaitESPReady");
      ended = true;
      break;
    }
    if (TakeRefusedWrite(*Device, FName + ".WaitESPReady", refused)) {
      result = up_WriteError;
      ended = true;
      break;
    }
    const TRead got = read();
    if (got == TRead::Answer) break;
    if (got == TRead::Cleared) continue;
    if (got == TRead::Nothing || TicksSince(mark) > kProgramPassMs) {
      AdvanceProgressRow(row, 1);
      SleepMs(kProgramPassMs);
      mark = GetTicks();
      ++passes;
    }
  }
  // An answer that came during the last pause is the device's answer all
  // the same: read once more before giving up.
  if (!ended && result == up_ProgrammingFailed && read() == TRead::Answer)
    Log(LogId, FName + ".WaitESPReady: answer after the last pass");
  if (result == up_ProgrammingFailed)
    DoMessage("Programming failed: No response", mk_Error);
  else if (result == up_DownloadFailed)
    DoMessage("Programming failed: Error response", mk_Error);
  else if (result == up_NoConnection)
    DoMessage("Programming failed: " + UpResultToStr(up_NoConnection), mk_Error);
  else if (result == up_WriteError)
    DoMessage("Programming failed: " + refused, mk_Error);
  if (result != up_NoError)
    FailProgressRow(row);
  else
    FinishProgressRow(row);
  return result;
}
