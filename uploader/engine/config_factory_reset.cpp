// The configuration write (always followed by a reset of the processor
// written) and the switch to the factory partition (never followed by one);
// the reset itself is in device_reset.cpp.
#include "helpers.h"
#include "logger.h"
#include "uploader.h"

// Builds a name such as VID_1234&PID_5678#10203040_My_Box from 0x1234, 0x5678, serial 0x10203040
// and the nick name "My Box". Blanks become underscores, and an empty nick name adds no underscore
// at all.
std::string ExpectedUsbName(uint16_t VendorId, uint16_t ProductId, int32_t SerialNumber,
                            const std::string& NickName) {
  std::string name = "VID_" + UIntToHexDigits(VendorId, 4) + "&PID_" +
                     UIntToHexDigits(ProductId, 4) + "#" + IntToHexDigits(SerialNumber, 8);
  if (!NickName.empty()) {
    std::string nick = NickName;
    for (char& c : nick)
      if (c == ' ') c = '_';
    name += "_" + nick;
  }
  return name;
}

// Only packs the request; the work happens in DoConfigThread, which StartOperation runs through
// the stored lambda. The lambda captures this, so the uploader must outlive the run.
TUp_Result TQZ_Uploader::DoConfig(TUp_ProcessorType upp, const TQZ_FlashVariables& Config) {
  TUp_StartRequest request;
  request.LogText = ".DoConfig " + ProcessorTypeToStr(upp);
  request.Usb = upp == upp_USB;
  request.Lan = upp == upp_LAN;
  request.Method = [this](TUp_ProcessorType p, bool b, TUp_Run& run) {
    return DoConfigThread(p, b, run);
  };
  // A pointer to the caller's object, which therefore has to be alive for as long as
  // StartOperation reads through it.
  request.Config = &Config;
  return StartOperation(request);
}

// Forecasts where the processor will be found, writes the configuration, corrects the forecast by
// what was really written, then resets. The returned result is that of the open or the write;
// DoReset adds nothing to it.
TUp_Result TQZ_Uploader::DoConfigThread(TUp_ProcessorType upp, bool /*Blowed*/, TUp_Run& Run) {
  const std::string proc = ProcessorTypeToStr(upp);
  Log(LogId, "DoConfigThread " + proc);
  const TQZ_FlashVariables& current = FDeviceInfo[upp].Flash;
  // The run keeps the configuration as given; the write pads the nick name.
  TQZ_FlashVariables config = Run.Config;

  // Where the processor is meant to be found after the reset. What it is
  // then expected at follows from the items it took (ExpectDeviceAsGiven).
  const std::string old_ip = FDevices.NetDevice() ? FDevices.NetDevice()->GetIP() : std::string();
  // This block only feeds the log with what the full configuration would lead to. The values that
  // count are put into Run.Outcome by ExpectDeviceAsGiven.
  if (upp == upp_LAN) {
    std::string new_host;
    std::string new_ip;
    if (config.ClearAll) {
      new_ip = FClearedConfigIP;
      Log(LogId, "DoConfigThread ESP cleared IPAddress changed: " + FClearedConfigIP);
    } else if (HasStaticIP(config)) {
      new_ip = config.IpAddress;
      Log(LogId, "DoConfigThread static IP=" + config.IpAddress);
    } else if (HasStaticIP(current)) {
      // Leaving a static address for a dynamic one makes the new address unknown beforehand, so
      // the nick name serves as host name instead.
      new_host = config.NickName;
      Log(LogId, "DoConfigThread dynamic IP, new host=" + config.NickName);
    } else {
      new_ip = old_ip;
      Log(LogId, "DoConfigThread dynamic IP, but unchanged IP=" + new_ip);
    }
    Log(LogId, "DoConfigThread NewHost=" + new_host + ", NewIP=" + new_ip);
  } else {
    Log(LogId, "DoConfigThread UsbNameNeu=" + ExpectedUsbNameAfter(config, current));
  }
  // First forecast, with nothing written yet. It is stored before the device is opened, so that
  // Run.Outcome already holds an expectation if the open fails.
  ExpectDeviceAsGiven(Run.Outcome, upp, TakenConfig(config, current, 0), current, old_ip);
  // Copied before the padding below. With the extra zero byte the nick name would differ from the
  // current one in TakenConfig's result, and the device would wrongly count as renamed.
  const TQZ_FlashVariables to_write = config;
  // A name that already fills kNvsStringLength gets no closing zero. CutNickName on the reading
  // side copes with both forms.
  if (config.NickName.size() < kNvsStringLength) config.NickName.push_back('\0');
  TUp_ProcessorRun& mine = Run.Processor[upp];
  mine.ResetQ = TakesResetQ(upp);

  TUp_Result result = OpenDevice(upp, upp == upp_LAN, true);
  // Stays 0 when the open fails, and the second forecast then equals the first.
  int32_t written = 0;
  if (result == up_NoError) {
    Log(LogId, "DoConfigThread(" + proc + ") write config");
    result = WriteFlashESP(upp, config, &written);
  }
  // Overwrites the first forecast. A write that stopped halfway may have changed the serial number
  // but not the nick name, and the mask in written tells these apart.
  ExpectDeviceAsGiven(Run.Outcome, upp, TakenConfig(to_write, current, written), current, old_ip);
  // The new configuration takes effect only with the restart, whatever the
  // write achieved.
  Log(LogId, "DoConfigThread(" + proc + ") reset device");
  DoReset(upp, Run);
  return result;
}

// Tells whether all of Items that were to be changed are in the device. With ChangeMask 5, Items 4
// and Written 1, due is 4 and the answer is no; with Items 2, due is 0 and the answer is yes,
// because nothing was asked for.
bool TQZ_Uploader::ItemsWritten(const TQZ_FlashVariables& Config, int32_t Written, int32_t Items) {
  if (Config.ClearAll) return Written == kClearWritten;
  const int32_t due = Config.ChangeMask & Items;
  // kClearWritten is a marker and not a set of item bits, so it must not be tested against due.
  return Written != kClearWritten && (Written & due) == due;
}

// Merges Config and Current into what the device holds after the write. An item outside ChangeMask
// counts as written, so its field comes from Config.
TQZ_FlashVariables TQZ_Uploader::TakenConfig(const TQZ_FlashVariables& Config,
                                             const TQZ_FlashVariables& Current, int32_t Written) {
  // Clearing is all or nothing. Once it is done, every ItemsWritten test below passes and Config
  // is returned whole, with ClearAll still set for ExpectedLanAddress to see.
  if (Config.ClearAll && Written != kClearWritten) return Current;
  // Each item on its own: an item written before a refusal, a cancel or a
  // failure is in the device, whatever came after it.
  TQZ_FlashVariables taken = Config;
  if (!ItemsWritten(Config, Written, cm_SerialNumber)) taken.SerialNumber = Current.SerialNumber;
  if (!ItemsWritten(Config, Written, cm_NickName)) taken.NickName = Current.NickName;
  // Text and number must change together: ExpectedLanAddress compares the number but returns the
  // text.
  if (!ItemsWritten(Config, Written, cm_IpAddress)) {
    taken.IpAddress = Current.IpAddress;
    taken.IpAddressValue = Current.IpAddressValue;
  }
  if (!ItemsWritten(Config, Written, cm_HardFeature)) {
    taken.HardFeature = Current.HardFeature;
    taken.HardFeature32 = Current.HardFeature32;
  }
  return taken;
}

// Returns the address to look under, or an empty string with Host set when only the name is known.
// Host is emptied first, so a value from an earlier call cannot survive.
std::string TQZ_Uploader::ExpectedLanAddress(const TQZ_FlashVariables& Taken,
                                             const TQZ_FlashVariables& Current,
                                             const std::string& OldIP, std::string& Host) const {
  Host.clear();
  if (Taken.ClearAll) return FClearedConfigIP;
  // The address mode the device holds decides: static at the address it
  // holds, dynamic under the nick name it holds once it left a static one.
  const bool static_ip = HasStaticIP(Taken);
  // Addresses are compared only in static mode. A device that stays dynamic has not moved, even
  // with a new nick name, and is expected at OldIP.
  const bool moved = static_ip != HasStaticIP(Current) ||
                     (static_ip && Taken.IpAddressValue != Current.IpAddressValue);
  if (!moved) return OldIP;
  if (static_ip) return Taken.IpAddress;
  Host = Taken.NickName;
  return std::string();
}

// Only the serial number and the nick name can alter the USB name. Without a USB device there are
// no VID and PID to build a new one from, so the known name is kept.
std::string TQZ_Uploader::ExpectedUsbNameAfter(const TQZ_FlashVariables& Taken,
                                               const TQZ_FlashVariables& Current) const {
  const bool renamed =
      Taken.SerialNumber != Current.SerialNumber || Taken.NickName != Current.NickName;
  if (!renamed || FDevices.UsbDevice() == nullptr) return FDevices.UsbName();
  return ExpectedUsbName(FDevices.UsbDevice()->VID, FDevices.UsbDevice()->PID, Taken.SerialNumber,
                         Taken.NickName);
}

// Called before and after the write, the later call replacing the earlier values. For the LAN
// processor UsbNameNeu is left as it was.
void TQZ_Uploader::ExpectDeviceAsGiven(TUp_RunOutcome& Outcome, TUp_ProcessorType upp,
                                       const TQZ_FlashVariables& Taken,
                                       const TQZ_FlashVariables& Current,
                                       const std::string& OldIP) {
  Outcome.ConfigTaken = Taken;
  if (upp == upp_LAN) {
    std::string host;
    const std::string ip = ExpectedLanAddress(Taken, Current, OldIP, host);
    Outcome.NewHost = host;
    Outcome.NewIP = ip;
    Log(LogId, "DoConfigThread expected at: NewHost=" + host + ", NewIP=" + ip);
  } else {
    // The address is looked up after the run (GetConfigHostAndIP).
    Outcome.UsbNameNeu = ExpectedUsbNameAfter(Taken, Current);
    Outcome.NewHost = std::string();
    Outcome.NewIP = std::string();
    Log(LogId, "DoConfigThread expected as: UsbNameNeu=" + Outcome.UsbNameNeu.Get());
  }
}

// For a run that changes no configuration item: the names and the address known now remain the
// expected ones.
void TQZ_Uploader::ExpectDeviceAsItIs(TUp_RunOutcome& Outcome) {
  Outcome.UsbNameNeu = FDevices.UsbName();
  Outcome.NewHost = std::string();
  // The return wait looks for the LAN processor under this address.
  Outcome.NewIP = FDevices.NetDevice() ? FDevices.NetDevice()->GetIP() : std::string();
}

// Sets both processor flags; DoFactoryThread handles one processor per call.
TUp_Result TQZ_Uploader::DoFactoryBoth() {
  TUp_StartRequest request;
  request.LogText = ".DoFactoryBoth";
  request.Usb = true;
  request.Lan = true;
  request.StartNote = "Switch back to factory partition...";
  request.Method = [this](TUp_ProcessorType p, bool b, TUp_Run& run) {
    return DoFactoryThread(p, b, run);
  };
  return StartOperation(request);
}

TUp_Result TQZ_Uploader::DoFactoryPartition(TUp_ProcessorType upp) {
  TUp_StartRequest request;
  request.LogText = ".DoFactoryPartition " + ProcessorTypeToStr(upp);
  request.Usb = upp == upp_USB;
  request.Lan = upp == upp_LAN;
  request.StartNote = ProcessorTypeToStr(upp) + ": Switch back to factory partition...";
  request.Method = [this](TUp_ProcessorType p, bool b, TUp_Run& run) {
    return DoFactoryThread(p, b, run);
  };
  return StartOperation(request);
}

// Opens the processor, sends the restart command and waits until it is ready again. A failed open
// returns at once, with no message from here and Run.Outcome untouched.
TUp_Result TQZ_Uploader::DoFactoryThread(TUp_ProcessorType upp, bool /*Blowed*/, TUp_Run& Run) {
  const std::string proc = ProcessorTypeToStr(upp);
  Log(LogId, FName + ".DoFactoryThread " + proc);
  TUp_Result result = OpenDevice(upp, true, true);
  if (result != up_NoError) return result;
  ExpectDeviceAsItIs(Run.Outcome);
  TQZ_BaseDevice* device = GetDevice(upp);
  result = WriteRestartCommand(upp, std::string("\x85\x31", 2));
  // Waits only if the command went out, so the one error branch below covers both a failed write
  // and a device that did not return.
  if (result == up_NoError) result = WaitDeviceReady(upp, Run);
  if (result != up_NoError) {
    DoMessage(proc + ": Switch back to Factory Partition failed: " + UpResultToStr(result),
              mk_Error);
    if (device->IsConnected())
      Log(LogId, FName + ".DoFactoryThread " + proc + " -> close connection");
    // Done on failure only, and whether or not the device still reports a connection; that test
    // governs just the log line.
    CloseDeviceLeftOpen(upp, true);
  }
  return result;
}
