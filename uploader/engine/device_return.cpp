// The return of a processor after a partition switch, a switch to the factory
// partition or a reset (LAN: by pinging, USB: by the hot-plug handlers), and
// the helpers that name a processor's partner and find the device's address.
#include "clock.h"
#include "helpers.h"
#include "host_resolver.h"
#include "logger.h"
#include "ping.h"
#include "uploader.h"

namespace {

// Texts from a device or the user go into log lines on one line.
std::string OneLine(const std::string& Text) {
  return ReplaceCRLF(Text, ' ');
}

// Blanks and control characters at both ends (a short nick name is written
// with a zero byte behind it).
std::string TrimControls(const std::string& Text) {
  size_t first = 0, last = Text.size();
  while (first < last && static_cast<unsigned char>(Text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(Text[last - 1]) <= ' ') --last;
  return Text.substr(first, last - first);
}

}  // namespace

bool TQZ_Uploader::PingHost(const std::string& Host, std::string& ErrorText) {
  // Names and addresses come from devices and the user: only a plain IPv4
  // text or host name may become ping's argument.
  if (!IsValidHostArgument(Host)) {
    ErrorText = "not an IPv4 address or host name, not pinged";
    return false;
  }
  std::string output;
  const bool answered = Ping(Host, kReturnPingTimeoutMs, output);
  ErrorText = answered ? std::string() : OneLine(output);
  return answered;
}

bool TQZ_Uploader::UsbDeviceIsHRB() const {
  return (FDevices.UsbDevice() != nullptr && FDevices.UsbDevice()->FReported.IsHRB.load()) ||
         IsHRB();
}

bool TQZ_Uploader::CheckIP(const std::string& IP) {
  Log(LogId, FName + ".CheckIP " + OneLine(IP));
  if (!IsValidIP(IP)) {
    LogError(LogId, FName + ".CheckIP(" + OneLine(IP) + "): not an IPv4 address, not pinged");
    return false;
  }
  const uint64_t start = GetTicks();
  try {
    std::string error;
    if (PingHost(IP, error)) return true;
    LogError(LogId, FName + ".CheckIP(" + IP + "): Ping failed (" + error +
                        ") after ticks=" + std::to_string(TicksSince(start)));
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".CheckIP failed", e);
  }
  return false;
}

std::string TQZ_Uploader::GetIPviaHost(const std::string& Host) {
  Log(LogId, FName + ".GetIPviaHost " + OneLine(Host));
  if (!IsValidHostArgument(Host)) {
    LogError(LogId, FName + ".GetIPviaHost: not a host name, not looked up: " + OneLine(Host));
    return std::string();
  }
  std::string error;
  const std::unique_ptr<TStringList> addresses = LookupHostIPs(Host, error);
  if (!addresses) {
    LogError(LogId, FName + ".GetIPviaHost " + error);
    return std::string();
  }
  for (const std::string& address : *addresses) {
    Log(LogId, FName + ".GetIPviaHost ping IP " + address);
    std::string ping_error;
    bool answered = false;
    try {
      answered = PingHost(address, ping_error);
    } catch (const std::exception& e) {
      LogException(LogId, FName + ".GetIPviaHost ping failed", e);
    }
    if (answered) return address;
    LogError(LogId, FName + ".GetIPviaHost invalid IP " + address);
  }
  return std::string();
}

std::string TQZ_Uploader::GetPartnerName(TUp_ProcessorType upp) {
  TUp_DeviceInfo& info = FDeviceInfo[upp];
  if (!info.PartnerName.empty()) return info.PartnerName;

  if (upp == upp_LAN) {
    // The USB side, named as the USB list names it.
    std::string name;
    if (info.Flash.Valid)
      name = info.Flash.NickName.empty() ? IntToHexDigits(info.Flash.SerialNumber, 8)
                                         : info.Flash.NickName;
    Log(LogId, FName + ".GetPartnerName LAN: " + OneLine(name));
    info.PartnerName = name;
    return name;
  }

  // The LAN side, named by its address.
  info.InvalidPartnerIP.clear();
  const bool hrb = UsbDeviceIsHRB();
  std::string candidate;
  // "-": the processor reports no address.
  if (!hrb && !DeviceVersionMissing(info) && info.Version.IP != "-") candidate = info.Version.IP;
  if (!candidate.empty() && !CheckIP(candidate)) {
    info.InvalidPartnerIP = candidate;
    Log(LogId, FName + ".GetPartnerName USB: invalid version IP: " + OneLine(candidate));
    candidate.clear();
  }
  info.PartnerName = candidate;
  if (!candidate.empty()) {
    Log(LogId, FName + ".GetPartnerName USB: version IP: " + candidate);
    return candidate;
  }
  if (hrb) {
    Log(LogId, FName + ".GetPartnerName USB: HRB without partner");
    return std::string();
  }
  const TQZ_FlashVariables* flash = info.PartnerFlash.Valid ? &info.PartnerFlash
                                    : info.Flash.Valid      ? &info.Flash
                                                            : nullptr;
  if (flash != nullptr)
    candidate = HasStaticIP(*flash) ? flash->IpAddress : GetIPviaHost(flash->NickName);
  if (!candidate.empty() && !CheckIP(candidate)) {
    info.InvalidPartnerIP = candidate;
    Log(LogId, FName + ".GetPartnerName USB: invalid flash IP: " + OneLine(candidate));
    candidate.clear();
  }
  info.PartnerName = candidate;
  Log(LogId, FName + ".GetPartnerName USB: flash IP: " + candidate);
  return candidate;
}

std::unique_ptr<TStringList> TQZ_Uploader::GetConfigHostAndIP() {
  auto lines = std::make_unique<TStringList>();
  const std::shared_ptr<TUp_Run> run = LastRun();
  TUp_RunOutcome& outcome = run->Outcome;
  // What the write gave the device: an item it did not take leaves the
  // device where and as it was.
  const TQZ_FlashVariables config = outcome.ConfigTaken.Get().value_or(run->Config);
  const std::string nick = TrimControls(config.NickName);
  lines->push_back(nick);
  if (UsbDeviceIsHRB()) {
    outcome.NewIP = std::string();
  } else if (outcome.NewIP.Get().empty()) {
    if (config.ClearAll)
      outcome.NewIP = FClearedConfigIP;
    else if (HasStaticIP(config))
      outcome.NewIP = config.IpAddress;
    else if (IsValidHostArgument(nick))
      outcome.NewIP = LookupHostIP(nick);
    else
      LogError(LogId,
               FName + ".GetConfigHostAndIP: not a host name, not looked up: " + OneLine(nick));
  }
  lines->push_back(outcome.NewIP.Get());
  return lines;
}

TUp_Result TQZ_Uploader::WaitDeviceReadyNet(TUp_RunOutcome& Outcome) {
  const int row = ProgressRow(upp_LAN, st_Reset);
  const TUp_ReturnLimits limits = FReturnLimits;
  TQZ_BaseDevice* device = GetDevice(upp_LAN);
  const std::string ip = device != nullptr ? device->GetIP() : std::string();
  Log(LogId, Asterisks());
  Log(LogId, FName + ".WaitDeviceReadyNet wait for ping failure IP=" + ip);

  // Phase 1: the device goes away.
  StartProgressRow(row, limits.PingsUntilGone);
  bool answered = true;
  int32_t count = 0;
  while (!CancelRequested(upp_LAN) && answered && count < limits.PingsUntilGone) {
    AdvanceProgressRow(row, 1);
    ++count;
    std::string error;
    answered = PingHost(ip, error);
    if (answered) {
      LogError(LogId, FName + ".WaitDeviceReadyNet Ping ok count=" + std::to_string(count));
      SleepMs(limits.AnsweredPingPauseMs);
    } else {
      Log(LogId,
          FName + ".WaitDeviceReadyNet Ping failed:" + error + " count=" + std::to_string(count));
    }
  }
  TUp_Result result = up_NoReset;
  if (CancelRequested(upp_LAN)) {
    DoMessage("Canceled by user", mk_Info);
    UpdateCancelFlag();
    result = up_Canceled;
  } else if (answered) {
    LogError(LogId, FName + ".WaitDeviceReadyNet reset failed: no ping failure");
    DoMessage("LAN device reset failed", mk_Warning);
  } else {
    Log(LogId, FName + ".WaitDeviceReadyNet -> close connection");
    CloseDevice(upp_LAN, false);
    TStringList candidates;
    const std::string host = Outcome.NewHost.Get();
    if (!host.empty()) {
      if (!IsValidHostArgument(host)) {
        LogError(LogId,
                 FName + ".WaitDeviceReadyNet: not a host name, not looked up: " + OneLine(host));
      } else {
        std::string error;
        const std::unique_ptr<TStringList> found = LookupHostIPs(host, error);
        if (found) candidates = *found;
        if (!error.empty()) LogError(LogId, FName + ".WaitDeviceReadyNet " + error);
      }
    } else {
      candidates.push_back(Outcome.NewIP.Get());
    }
    for (const std::string& candidate : candidates) {
      Log(LogId, FName + ".WaitDeviceReadyNet IP=" + OneLine(candidate));
      Log(LogId, FName + ".WaitDeviceReadyNet wait for ping success IP=" + OneLine(candidate));
      // Phase 2: the device answers again.
      StartProgressRow(row, limits.PingsUntilBack);
      answered = false;
      for (count = 0; count < limits.PingsUntilBack && !CancelRequested(upp_LAN);) {
        AdvanceProgressRow(row, 1);
        ++count;
        const uint64_t start = GetTicks();
        std::string error;
        answered = PingHost(candidate, error);
        if (answered) {
          Log(LogId, FName + ".WaitDeviceReadyNet Ping ok count=" + std::to_string(count));
          break;
        }
        LogError(LogId, FName + ".WaitDeviceReadyNet Ping failed:" + error +
                            " count=" + std::to_string(count));
        // A ping that fails at once (no route, a refused text) still takes
        // its time-out, so the wait lasts as long as its pings promise.
        const uint64_t spent = TicksSince(start);
        if (spent < static_cast<uint64_t>(kReturnPingTimeoutMs))
          SleepMs(kReturnPingTimeoutMs - spent);
      }
      if (answered) {
        result = up_NoError;
        Outcome.NewIP = candidate;
        break;
      }
      if (CancelRequested(upp_LAN)) {
        DoMessage("Canceled by user", mk_Info);
        result = up_Canceled;
        UpdateCancelFlag();
        break;
      }
      LogError(LogId, FName + ".WaitDeviceReadyNet no ping success for IP=" + OneLine(candidate));
      DoMessage("No device IP " + OneLine(candidate) + "...", mk_Warning);
    }
  }
  if (result == up_NoError)
    FinishProgressRow(row);
  else
    FailProgressRow(row);
  return result;
}

bool TQZ_Uploader::RestartUnderWay(TUp_ProcessorType upp) {
  // A USB device is known to restart once it has left the bus.
  if (upp == upp_USB) {
    const TUp_WaitState state = GetWaitState();
    return state == waitDetachedAttach || state == waitAttached;
  }
  // A LAN device says "ok" to the restart command and then restarts: it
  // drops its data connection and lets every user go, before a ping may
  // show it gone. The session the command went out in has ended with it.
  return true;
}

void TQZ_Uploader::ArmUsbReturnWait() {
  const std::shared_ptr<TUp_Run> run = LastRun();
  run->UsbReturn.FWaitEvent.ResetEvent();
  run->UsbReturn.WaitState = waitDetachAttach;
  Log(LogId, FName + ".WaitDeviceReadyUsb WaitState=waitDetachAttach");
}

void TQZ_Uploader::DisarmUsbReturnWait() {
  SetWaitState(waitNotSet);
  Log(LogId, FName + ".WaitDeviceReadyUsb: restart command not sent, WaitState=waitNotSet");
}

TUp_Result TQZ_Uploader::WaitDeviceReadyUsb() {
  const TUp_ReturnLimits limits = FReturnLimits;
  // Armed before the restart command went out (WriteRestartCommand); a wait
  // that nobody armed is armed now.
  if (GetWaitState() == waitNotSet) ArmUsbReturnWait();
  Log(LogId, Asterisks());
  CloseDevice(upp_USB, false);
  // The outcome is read from the wait state that the hot-plug handlers set.
  WaitEvent(limits.UsbWaitSteps);
  const TUp_WaitState state = GetWaitState();
  // A cancel ends the wait at once, as a cancel, whatever the device did so
  // far: a restart command that reached it is not reported as failed, and
  // what the device does next is learnt by the read after the operation.
  TUp_Result result = up_NoError;
  if (CancelRequested(upp_USB)) {
    Log(LogId,
        FName + ".WaitDeviceReadyUsb canceled, state=" + std::to_string(static_cast<int>(state)));
    DoMessage("Canceled by user", mk_Info);
    UpdateCancelFlag();
    result = up_Canceled;
  } else {
    switch (state) {
      case waitDetachAttach:
        LogError(LogId, "WaitDeviceReadyUsb reset failed");
        Log(LogId, Asterisks());
        result = up_NoReset;
        break;
      case waitDetachedAttach: {
        const std::string text =
            "Device will be installed. Please confirm when installation has finished";
        Log(LogId, FName + ".WaitDeviceReadyUsb " + text);
        if (FWindow != nullptr) FWindow->Confirm(std::string(), text);
        result = up_DeviceMissing;
        break;
      }
      case waitAttached:
      case waitNotSet:
        Log(LogId, Asterisks());
        break;
    }
  }
  if (result != up_NoError) {
    Log(LogId, "WaitDeviceReadyUsb after USB reset -> wait 5s");
    SleepMs(limits.UsbFailPauseMs);
  }
  Log(LogId, "Waiting USB finished");
  return result;
}
