// The firmware update: the image into the processor, its programming result,
// the switch to the new partition and the wait for the device's return; a
// reset instead when any step after the open fails.
#include <exception>

#include "helpers.h"
#include "logger.h"
#include "uploader.h"

namespace {

// An image's first bytes are its header (the crypt information writes its
// bytes 8 to 15); an image no longer than that carries no code.
constexpr int64_t kFirmwareHeaderLength = 16;

}  // namespace

TUp_Result TQZ_Uploader::DoUpdate(TUp_ProcessorType upp) {
  const std::string proc = ProcessorTypeToStr(upp);
  if (RefuseStart("DoUpdate")) return up_InvalidParameter;
  const std::string& file = FImages.FileName();
  if (file.empty()) {
    LogError(LogId, FName + ".DoUpdate: no filename");
    return up_FileNotFound;
  }
  TUp_StartRequest request;
  request.LogText = ".DoUpdate " + proc + ", filename=" + file;
  request.Usb = upp == upp_USB;
  request.Lan = upp == upp_LAN;
  request.StartNote = "Update " + proc + ": " + file;
  request.Run = std::make_shared<TUp_Run>();
  request.Run->ImageFile = file;
  request.Load = [this, upp](TUp_Run& run) {
    try {
      FImages.LoadedStream(upp);
    } catch (const std::exception& e) {
      const std::string& name = FImages.FileName();
      LogException(LogId, FName + ".DoUpdate failed Error on opening file: " + name, e);
      DoMessage("Error on opening file: " + name + " " + e.what(), mk_Error);
      return up_FileNotFound;
    }
    // The run sends a copy: the loaded image stays for the next update.
    run.Image[upp] = FImages.CopyStream(upp);
    return up_NoError;
  };
  request.Method = [this](TUp_ProcessorType p, bool b, TUp_Run& run) {
    return DoUpdateThread(p, b, run);
  };
  request.Blowed = IsScrambledImageName(file);
  return StartOperation(request);
}

TUp_Result TQZ_Uploader::DoUpdateBoth() {
  if (RefuseStart("DoUpdateBoth")) return up_InvalidParameter;
  const std::string& file = FImages.FileName();
  if (file.empty()) {
    LogError(LogId, FName + ".DoUpdateBoth: no filename");
    return up_FileNotFound;
  }
  if (!FImages.Stream(upp_LAN) || !FImages.Stream(upp_USB)) {
    LogError(LogId, FName + ".DoUpdateBoth: missing stream(s)");
    return up_FileNotFound;
  }
  TUp_StartRequest request;
  request.LogText = ".DoUpdateBoth, filename=" + file;
  request.Usb = true;
  request.Lan = true;
  request.StartNote = "Update USB, LAN: " + file;
  request.Run = std::make_shared<TUp_Run>();
  request.Run->Image[upp_USB] = FImages.CopyStream(upp_USB);
  request.Run->Image[upp_LAN] = FImages.CopyStream(upp_LAN);
  request.Run->ImageFile = file;
  request.Method = [this](TUp_ProcessorType p, bool b, TUp_Run& run) {
    return DoUpdateThread(p, b, run);
  };
  request.Blowed = IsScrambledImageName(file);
  return StartOperation(request);
}

TUp_Result TQZ_Uploader::DoUpdateStream() {
  if (RefuseStart("DoUpdateStream")) return up_InvalidParameter;
  Log(LogId, FName + ".DoUpdateStream");
  FImages.ClearFirmwareFile();
  bool split = false;
  try {
    // The built-in image belongs to this step only; its halves stay.
    const std::unique_ptr<TMemoryStream> image = GetFirmwareResource();
    split = CheckMixedStream(*image) == up_NoError && DoUnMixStream(*image) == up_NoError;
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".DoUpdateStream", e);
  }
  if (!split) {
    FImages.FreeHalves();
    DoMessage("Not an W6_Y6 binary stream", mk_Warning);
    return up_InvalidParameter;
  }
  // An unknown version (-1) never equals the built-in one's.
  const int32_t usb_version = GetDeviceVersionNumber(FDeviceInfo[upp_USB]);
  const int32_t lan_version = GetDeviceVersionNumber(FDeviceInfo[upp_LAN]);
  const bool usb_same = usb_version != -1 && usb_version == FImages.ResourceUsbVersion();
  const bool lan_same = lan_version != -1 && lan_version == FImages.ResourceLanVersion();
  if (usb_same && lan_same) {
    DoMessage("Fimrware already updated", mk_Warning);
    return up_NoError;
  }
  if (usb_same) DoMessage("Y6-Fimrware already updated", mk_Hint);
  if (lan_same) DoMessage("W6-Fimrware already updated", mk_Hint);
  try {
    ExtractCryptInfo();
    for (const TUp_ProcessorType upp : {upp_LAN, upp_USB})
      FImages.SetStream(upp, Decrypt(*FImages.Stream(upp), FImages.CryptInfo(upp)));
  } catch (const std::exception& e) {
    // Nothing half-decrypted may be sent.
    LogException(LogId, FName + ".DoUpdateStream decrypt", e);
    FImages.FreeHalves();
    DoMessage("Not an W6_Y6 binary stream", mk_Warning);
    return up_InvalidParameter;
  }
  TUp_StartRequest request;
  request.Usb = !usb_same;
  request.Lan = !lan_same;
  request.StartNote = "Update Firmware from resource";
  // The decrypted halves belong to the run alone.
  request.Run = std::make_shared<TUp_Run>();
  request.Run->Image[upp_USB] = FImages.TakeStream(upp_USB);
  request.Run->Image[upp_LAN] = FImages.TakeStream(upp_LAN);
  request.Method = [this](TUp_ProcessorType p, bool b, TUp_Run& run) {
    return DoUpdateThread(p, b, run);
  };
  // The decrypted halves are sent with the scrambled marker; the device
  // unscrambles them.
  request.Blowed = true;
  // The password goes to a selected LAN device also when its processor is
  // current and takes no part.
  if (!request.Lan) HandPasswordToLanDevice();
  return StartOperation(request);
}

TUp_Result TQZ_Uploader::DoUpdateThread(TUp_ProcessorType upp, bool Blowed, TUp_Run& Run) {
  const std::string proc = ProcessorTypeToStr(upp);
  TMemoryStream* stream = Run.Image[upp].get();
  if (stream == nullptr) {
    LogError(LogId, FName + ".DoUpdateThread " + proc + ": no image");
    return up_FileNotFound;
  }
  stream->SetPosition(0);
  Log(LogId, FName + ".DoUpdateThread " + proc + ", size=" + std::to_string(stream->GetSize()));
  if (stream->GetSize() <= kFirmwareHeaderLength) {
    // Programmed, it would leave the device a partition that cannot start,
    // and the switch would boot it. Refused before the device is opened.
    const std::string name = Run.ImageFile.empty() ? "built-in image" : Run.ImageFile;
    const std::string text = "Not a firmware file: " + name + " (" + proc + " image of " +
                             std::to_string(stream->GetSize()) + " bytes)";
    LogError(LogId, FName + ".DoUpdateThread " + text);
    DoMessage(text, mk_Error);
    return up_NotFirmwareFile;
  }
  TUp_Result result = OpenDevice(upp, true, true);
  if (result != up_NoError) return result;

  // From here on every failure ends with a reset.
  bool reset_due = true;
  ExpectDeviceAsItIs(Run.Outcome);
  TQZ_BaseDevice* device = GetDevice(upp);
  // Open since the open above: a wait that finds it closed meets a device
  // that is gone, however early its loss was seen.
  const bool was_open = device->FSession.PortIsOpened;
  TUp_ProcessorRun& mine = Run.Processor[upp];
  result = TransmitESPCode(upp, *stream, Blowed, mine);
  if (result == up_NoError) {
    Log(LogId, std::string(kStepSeparatorLength, '*'));
    ClearBeforeProgrammingRequest(device);
    result = WriteDevice(device, std::string("\x85\x30", 2) + LongWordToBinStr(mine.BytesSent));
    if (result != up_NoError) {
      if (result != up_Canceled)
        DoMessage("Programming " + proc + "  canceled: " + UpResultToStr(result), mk_Error);
    } else {
      {
        // The device programs its flash now: a cancel would leave it half done.
        TUninterruptibleScope uninterruptible(*this);
        result = WaitESPReady(device, was_open);
      }
      if (result == up_NoError) {
        Log(LogId, FName + ".DoUpdateThread: switch partition");
        result = WriteRestartCommand(upp, std::string("\x85\x32", 2));
        if (result != up_NoError) {
          if (result != up_Canceled) DoMessage(proc + ": Switch Partition failed", mk_Error);
        } else {
          result = WaitDeviceReady(upp, Run);
          if (result != up_NoError)
            DoMessage("Programming " + proc + " failed: " + UpResultToStr(result), mk_Error);
          // A device whose restart is under way when the cancel comes took
          // the switch and restarts into its new firmware: a reset now would
          // go into the session its restart ended, or meet it on its way
          // back, and report a failure for a device that is fine.
          if (result == up_NoError || (result == up_Canceled && RestartUnderWay(upp)))
            reset_due = false;
        }
      }
    }
  }
  Log(LogId, std::string(kStepSeparatorLength, '*'));
  if (reset_due) {
    // The operation's result stays the failure's; the reset's is logged.
    const TUp_Result reset = DoReset(upp, Run);
    Log(LogId, FName + ".DoUpdateThread " + proc + " reset Result=" + UpResultToStr(reset));
  } else if (device->IsConnected()) {
    // A wait cancelled before it saw the device go leaves it open.
    CloseDevice(upp, false);
  }
  ClearDeviceVersion(FDeviceInfo[upp]);
  return result;
}
