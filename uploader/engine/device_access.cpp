// Device access: which USB and LAN device are selected, the LAN login, the
// open and close of one processor, its report device, the version read and
// the check that the two selected devices are one measurement device.
#include <algorithm>

#include "clock.h"
#include "helpers.h"
#include "logger.h"
#include "uploader.h"

namespace {

const std::string kLoginFailedText = "Login failed: invalid password";
const std::string kHardwareFaultText =
    "Device does not send measurement data: Please check measurement hardware!";

bool StartsWith(const std::string& s, uint8_t a, uint8_t b) {
  return s.size() >= 2 && static_cast<uint8_t>(s[0]) == a && static_cast<uint8_t>(s[1]) == b;
}

// Only the unknown (not yet seen) and the ESP-based processors are VRX2 ones.
bool IsVrx2Peer(const TQZ_BaseDevice& Device) {
  const TPeerType peer = Device.FReported.PeerType.load();
  return peer == peerUnknown || peer == peerESP;
}

}  // namespace

std::string GetDeviceName(TQZ_BaseDevice* Device) {
  if (Device == nullptr) return std::string();
  if (Device->SourceType == QZ_Remote) {
    const std::string host = Device->GetHostName();
    return host.empty() ? Device->GetIP() : host;
  }
  if (auto* usb = dynamic_cast<TQZ_UsbDevice*>(Device)) return usb->GetDisplayName();
  return Device->ToString();
}

int32_t TQZ_Uploader::EnumUsbDevices(bool ShowErrors) {
  Log(LogId, FName + ".EnumUsbDevices LibUsbHasHotplug=" + BoolText(LibUsbHasHotplug()));
  // The old list frees its devices: a selection into it must not outlive it.
  if (FDevices.UsbDevice() != nullptr) {
    LogError(LogId, FName + ".EnumUsbDevices: the selected USB device is deselected first");
    SetUsbDevice(nullptr);
  }
  FDevices.SetUsbDeviceList(nullptr);
  std::string errors;
  try {
    FDevices.SetUsbDeviceList(QZ_EnumEspDevices(LogId, errors));
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".EnumUsbDevices QZ_EnumEspDevices failed", e);
    throw;
  }
  if (ShowErrors) DoMessage(errors, mk_ErrorLog);
  return FDevices.UsbDeviceCount();
}

TQZ_UsbDevice* TQZ_Uploader::GetUsbDevice(int32_t Index) const {
  return FDevices.UsbDeviceAt(Index);
}

void TQZ_Uploader::SetUsbDevice(TQZ_UsbDevice* Device) {
  if (Device == FDevices.UsbDevice()) return;
  Log(LogId, FName + ".SetUsbDevice: " + (Device ? Device->ToString() : std::string("nil")));
  // A report device reads the device it was made over: it goes with it.
  if (FDevices.ReportDevice(upp_USB)) CloseDevice(upp_USB, false);
  FDevices.SelectUsbDevice(Device);
  if (Device) Device->SetLowLevelLog(true);
  if (FDeviceInfo[upp_USB].PartnerFlash.Valid) ClearLanProgress();
  ClearDeviceInfo(FDeviceInfo[upp_USB]);
  ClearUsbProgress();
}

void TQZ_Uploader::SetNetDevice(std::unique_ptr<TQZ_NetworkDevice> Device) {
  if (Device.get() == FDevices.NetDevice()) {
    // The selected one again: it is owned already, so the second owner lets go.
    (void)Device.release();
    return;
  }
  Log(LogId, FName + ".SetNetDevice: " + (Device ? Device->ToString() : std::string("nil")));
  if (FDevices.ReportDevice(upp_LAN)) CloseDevice(upp_LAN, false);
  FDevices.SelectNetDevice(std::move(Device));  // frees the one selected before
  if (TQZ_NetworkDevice* net = FDevices.NetDevice()) net->SetLowLevelLog(true);
  if (FDeviceInfo[upp_LAN].PartnerFlash.Valid) ClearUsbProgress();
  ClearDeviceInfo(FDeviceInfo[upp_LAN]);
  ClearLanProgress();
}

bool TQZ_Uploader::LoginNeeded() const {
  return FDevices.NetDevice() != nullptr && GetDeviceVersionNumber(FDeviceInfo[upp_LAN]) > 100;
}

void TQZ_Uploader::HandPasswordToLanDevice() {
  if (TQZ_NetworkDevice* net = FDevices.NetDevice()) FDevices.HandPasswordTo(*net);
}

void TQZ_Uploader::ShowSplash(const std::string& Text) {
  if (FWindow != nullptr && FWindow->IsMainThread()) FWindow->ShowSplash(Text);
}

void TQZ_Uploader::HideSplash() {
  ShowSplash(std::string());
}

bool TQZ_Uploader::OnMainThread() const {
  return FWindow != nullptr && FWindow->IsMainThread();
}

void TQZ_Uploader::ProcessWindowEvents() {
  if (OnMainThread()) FWindow->ProcessEvents();
}

TUp_Result TQZ_Uploader::OpenDevice(TUp_ProcessorType upp, bool ToolsMode, bool ShowErrors) {
  const std::string proc = ProcessorTypeToStr(upp);
  Log(LogId, FName + ".OpenDevice " + proc + " ToolsMode=" + BoolText(ToolsMode));
  Log(LogId, Asterisks());
  TQZ_BaseDevice* device = GetDevice(upp);
  TUp_Result result = up_NoError;
  auto report = [&](const std::string& text) {
    if (ShowErrors)
      DoMessage(text, mk_Error);
    else
      LogError(LogId, FName + ".OpenDevice " + proc + ": " + text);
  };
  if (device == nullptr) {
    SetLastError(UpResultToStr(up_DeviceMissing));
    report(LastError());
    result = up_DeviceMissing;
  } else {
    device->SetLowLevelLog(true);
    device->SetContextTool(ToolsMode);  // a change closes an open port and opens it again
    device->SetUp().Opt7019 = true;
    if (upp == upp_LAN) {
      FDevices.NetDevice()->SetServerPort(FDevices.ServerPort());
      ShowSplash("Connecting to " + FDevices.NetDevice()->GetIP() + ":" +
                 std::to_string(TQZ_NetworkDevice::kDevicePort) + ". Please wait...");
    }
    // A failed write of an earlier session is no failure of this one, nor
    // are its bytes or its report reader's state (a version already taken
    // would drop this session's) this one's.
    device->FResult.TakeQueuedWriteFailure();
    if (!device->FSession.PortIsOpened) {
      device->ClearBuffers();
      FDevices.FreeReportDevice(upp);
    }
    std::string error;
    const bool opened = device->OpenPort(error);
    if (opened) {
      SetLastError(std::string());
      Log(LogId, "Connected to " + GetDeviceName(device));
      if (upp == upp_LAN) {
        FDevices.SetServerPort(FDevices.NetDevice()->ServerPort());
      } else {
        FDevices.UsbDevice()->SetReadTries(1);
        std::string serial = FDevices.UsbDevice()->SerialNumber;
        std::replace(serial.begin(), serial.end(), ' ', '_');
        const std::string name = "VID_" + UIntToHexDigits(FDevices.UsbDevice()->VID, 4) + "&PID_" +
                                 UIntToHexDigits(FDevices.UsbDevice()->PID, 4) + "#" + serial;
        const std::string path = FDevices.UsbDevice()->Identity().DevicePath.Get();
        FDevices.SetUsbNames(name, path);
        Log(LogId, FName + ".OpenDevice.UsbName=" + name + ", DeviceName=" + path);
        SetWaitState(waitNotSet);
        Log(LogId, FName + ".OpenDevice.WaitState=waitNotSet");
      }
    } else {
      // A failed open always says why, so the user never sees a silent failure.
      if (error.empty()) error = UpResultToStr(up_OpenError);
      SetLastError(error);
      report(error);
      if (error == kLoginFailedText) {
        // The next login check asks the user again.
        SetPassword(std::string());
        Log(LogId, FName + ".OpenDevice " + proc + " reset password");
      }
      if (upp == upp_USB) {
        FDevices.SetUsbNames(std::string(), std::string());
      }
      // The device is left as closed as it was before: what it sent before
      // the failing step (its cleared buffer, its version) would keep it
      // counting as connected, and a worker that ends here leaves nothing
      // for the next open.
      ReleaseDevice(upp);
      result = up_OpenError;
    }
    HideSplash();
  }
  FDevices.SetLastResult(result);
  Log(LogId, Asterisks());
  return result;
}

void TQZ_Uploader::CloseDevice(TUp_ProcessorType upp, bool ShowSplashNote) {
  TQZ_BaseDevice* device = GetDevice(upp);
  if (device == nullptr) return;
  const std::string proc = ProcessorTypeToStr(upp);
  const std::string name = GetDeviceName(device);
  Log(LogId, Asterisks());
  Log(LogId, FName + ".CloseDevice " + proc + " " + name);
  if (upp == upp_LAN && ShowSplashNote)
    ShowSplash("Disconnecting from remote device. Please wait...");
  ReleaseDevice(upp);
  HideSplash();
  Log(LogId, FName + ".CloseDevice Disconnected from " + name);
}

void TQZ_Uploader::CloseDeviceLeftOpen(TUp_ProcessorType upp, bool ShowSplashNote) {
  TQZ_BaseDevice* device = GetDevice(upp);
  if (device == nullptr) return;
  if (device->IsConnected() || FDevices.ReportDevice(upp) != nullptr)
    CloseDevice(upp, ShowSplashNote);
}

void TQZ_Uploader::ReleaseDevice(TUp_ProcessorType upp) {
  TQZ_BaseDevice* device = GetDevice(upp);
  if (device == nullptr) return;
  device->ClosePort();
  ClearDeviceOpen(upp);
  FDevices.FreeReportDevice(upp);
}

void TQZ_Uploader::ClearDeviceOpen(TUp_ProcessorType upp) {
  TQZ_BaseDevice* device = GetDevice(upp);
  if (device == nullptr) return;
  if (device->IsConnected()) Log(LogId, FName + ".ClearDeviceOpen -> clear buffer");
  // The tools buffer too, and whatever the port's state: a closed port
  // with bytes held still counts as connected.
  device->ClearBuffers();
}

TQZ_ReportDevice* TQZ_Uploader::GetReportDevice(TUp_ProcessorType upp, bool Create) {
  return Create ? FDevices.MakeReportDevice(upp) : FDevices.ReportDevice(upp);
}

TUp_Result TQZ_Uploader::GetDeviceFirmwareVersion(TUp_ProcessorType upp) {
  TQZ_BaseDevice* device = GetDevice(upp);
  const std::string proc = ProcessorTypeToStr(upp);
  if (device == nullptr) {
    LogError(LogId, FName + ".GetDeviceFirmwareVersion " + proc + ": no device");
    return up_DeviceMissing;
  }
  const std::string name = GetDeviceName(device);
  Log(LogId, Asterisks());
  Log(LogId, FName + ".GetDeviceFirmwareVersion Device=" + name);
  ClearDeviceVersion(FDeviceInfo[upp]);
  ClearOperationProgress();
  TQZ_ReportDevice* reports = GetReportDevice(upp, true);
  if (!IsVrx2Peer(*device)) {
    DoMessage(name + " is not an VRX2 device", mk_Warning);
    return up_InvalidParameter;
  }
  const int row = ProgressRow(upp, st_ReadVersion);
  StartProgressRow(row, kReadVersionSteps);
  Log(LogId, proc + ": Reading firmware version...");
  TUp_Result result = up_Timeout;
  std::string message;
  bool stopped = false;
  const uint64_t start = GetTicks();
  while (!stopped && TicksSince(start) < kFirmwareVersionTimeoutMs && !CancelRequested(upp)) {
    std::string report;
    const QZ_Result r = reports->FGetReport(report);
    if (!IsVrx2Peer(*device)) {
      DoMessage("This is not an VRX2 device", mk_Warning);
      result = up_InvalidParameter;
      stopped = true;
      break;
    }
    if (r == QZ_HardwareFault) {
      LogError(LogId, FName + ".GetDeviceFirmwareVersion Hardware fault");
      result = up_HardwareFault;
      message = kHardwareFaultText;
      // What came back is the error text, not a report: the pass pauses like
      // one without a report instead of asking the silent device again at once.
      report.clear();
    } else if (r == QZ_WriteError) {
      result = up_WriteError;
      DoMessage(report, mk_Error);
      stopped = true;
      break;
    } else if (r != QZ_No_Err) {
      result = up_ReadError;
      DoMessage(report, mk_Error);
      stopped = true;
      break;
    }
    if (report.empty()) {
      AdvanceProgressRow(row, 1);
      if (device->CheckBufferCleared()) Log(LogId, "GetDeviceFirmwareVersion BufferCleared");
      SleepMs(kFirmwareVersionPauseMs);
    } else if (StartsWith(report, 0x7F, 0xFA)) {  // the device refuses a further user
      result = up_TooManyUser;
      stopped = true;
    } else if (StartsWith(report, 0x7F, 0xF9)) {  // reference clock error, then go on reading
      result = up_ReferenceClockError;
      message = report.substr(2);
      LogError(LogId, message);
      device->SetReferenceClockError(true);
    } else if (StartsWith(report, 0x70, 0x01)) {
      TUp_VersionInfo& v = FDeviceInfo[upp].Version;
      v.Major = reports->FMajor;
      v.Minor = reports->FMinor;
      v.Date = reports->FDate;
      v.FwString = reports->FFwString;
      v.Fpga = reports->FFPGAVersion;
      v.HardFeature = device->FReported.HardFeature.load();
      v.HardFeatureString = reports->FHardFeatureString;
      v.IP = reports->FIP.empty() ? std::string("-") : reports->FIP;
      v.SerialNumber = reports->FSerialNumber;
      // The id bytes and "VERSION " come before the text.
      v.VersionText = report.size() > 10 ? report.substr(10) : std::string();
      result = up_NoError;
      DoMessage("Firmware version: " + v.VersionText, upp == upp_LAN ? mk_LanStatus : mk_UsbStatus);
      stopped = true;
    }
  }
  if (!stopped && CancelRequested(upp)) {
    DoMessage("Canceled by user", mk_Info);
    UpdateCancelFlag();
    result = up_Canceled;
  }
  // The row has its state before the error box waits for the user.
  if (result == up_NoError)
    FinishProgressRow(row);
  else
    FailProgressRow(row);
  if (result == up_ReferenceClockError || result == up_HardwareFault)
    DoMessage(message, mk_Error);
  else if (result == up_Timeout)
    DoMessage(proc + ": Reading firmware failed: Timeout", mk_Error);
  return result;
}

bool TQZ_Uploader::CheckSameDevice() {
  bool same = true;
  if (FDevices.UsbDevice() == nullptr || FDevices.NetDevice() == nullptr) {
    Log(LogId, FName + ".CheckSameDevice one device missing");
  } else if (!FDeviceInfo[upp_USB].PartnerName.empty()) {
    const std::string& partner = FDeviceInfo[upp_USB].PartnerName;
    const std::string ip = FDevices.NetDevice()->GetIP();
    Log(LogId, FName + ".CheckSameDevice USB Partnername=" + partner + " IP=" + ip);
    same = partner == ip;
  } else if (!FDeviceInfo[upp_LAN].PartnerName.empty()) {
    const std::string& partner = FDeviceInfo[upp_LAN].PartnerName;
    const std::string usb = FDevices.UsbDevice()->GetDisplayName();
    Log(LogId, FName + ".CheckSameDevice LAN Partnername=" + partner + " usb=" + usb);
    same = partner == usb;
  } else {
    const int32_t usb = FDevices.UsbDevice()->GetSerialNumberValue();
    const int32_t net = FDevices.NetDevice()->GetSerialNumberValue();
    if (usb != 0 && net != 0 && net != -1) {
      Log(LogId, FName + ".CheckSameDevice serial number: usb=" + IntToHexDigits(usb, 8) +
                     ", net=" + IntToHexDigits(net, 8));
      same = usb == net;
    } else if (FDeviceInfo[upp_USB].Flash.Valid && FDeviceInfo[upp_LAN].Flash.Valid) {
      Log(LogId, FName + ".CheckSameDevice flash variables");
      same = FlashVariablesEqual(FDeviceInfo[upp_USB].Flash, FDeviceInfo[upp_LAN].Flash);
    } else {
      Log(LogId, FName + ".CheckSameDevice is unknown");
    }
  }
  Log(LogId, FName + ".CheckSameDevice=" + BoolText(same));
  return same;
}

bool TQZ_Uploader::IsConfigAlreadyRead(TUp_ProcessorType upp) {
  if (!CheckSameDevice() || !FDeviceInfo[GetPartnerProcessor(upp)].PartnerFlash.Valid) return false;
  const int saved = upp == upp_USB ? kSavedUsbConfigRow : kSavedLanConfigRow;
  SetProgressRow(ProgressRow(upp, st_ReadConfig), GetProgressRow(saved));
  SetProgressRow(saved, TUp_Progress());
  return true;
}
