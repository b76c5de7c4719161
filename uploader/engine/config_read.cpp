// Configuration read: the NVS items of one processor, and of its partner
// through it, into FDeviceInfo. Runs on the window's thread and lets the
// window handle its events while it waits, so a cancel request ends the read.
#include <string>

#include "clock.h"
#include "helpers.h"
#include "logger.h"
#include "uploader.h"

namespace {

// From this version on, the items are read as a batch and NamesNVSAnswers can be true; below it
// ReadFlashESPAlt reads them one by one.
constexpr int32_t kBatchItemsVersion = 109;
// Both ends must reach this version for the partner read, except that a partner of unknown version
// is tried as well.
constexpr int32_t kPartnerReadVersion = 125;
// The last item numbers are inclusive: 15 means sixteen integer items, 0 to 15.
constexpr uint8_t kLastItem = 15;
constexpr uint8_t kLastShortItem = 9;
constexpr uint8_t kLastAltItem = 10;
constexpr int32_t kAltProgressMax = 10;
// One step for the serial number and one for the nick name.
constexpr int32_t kHRBProgressMax = 2;
// A single request's answer is taken whole, whatever its length.
constexpr uint32_t kAnyLength = TQZ_BaseDevice::kToolsBufferSize;

// The literal is split because a hex escape takes in every hex digit that follows, and E is one.
// The G of the partner prefixes is not, so those need no split. The item number is appended as a
// fourth byte.
const std::string kOwnInteger(
    "\x85"
    "Ei",
    3);
const std::string kOwnString(
    "\x85"
    "Es",
    3);
const std::string kPartnerInteger("\x85Gi", 3);
const std::string kPartnerString("\x85Gs", 3);

std::string ItemValueText(uint8_t Nr, uint32_t Value) {
  return NVSItemLogText(Nr, static_cast<int32_t>(Value));
}

// Least significant byte first: the bytes 01 02 00 00 give 0x0201, which is 513. S must hold at
// least four bytes; the callers check for exactly four. The cast keeps bytes from 0x80 up from
// being sign-extended.
uint32_t Little32(const std::string& S) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(S[static_cast<size_t>(i)]);
  return v;
}

// An address item: the value, and its text (empty for an unset -1).
void StoreAddress(int32_t& Value, std::string& Text, uint32_t V) {
  Value = static_cast<int32_t>(V);
  Text = Value == -1 ? std::string() : DWordToIP(V);
}

// The one mapping from item number to field, shared by the batch, the one-at-a-time repeat and the
// read of older firmware. Unknown numbers are ignored.
void StoreInteger(TQZ_FlashVariables& R, uint8_t Nr, uint32_t V) {
  const auto i = static_cast<int32_t>(V);
  switch (Nr) {
    case 0:
      R.SerialNumber = i;
      break;
    case 1:
      R.Password = V;
      break;
    case 2:
      StoreAddress(R.IpAddressValue, R.IpAddress, V);
      break;
    case 3:
      StoreAddress(R.SubnetmaskValue, R.Subnetmask, V);
      break;
    case 4:
      StoreAddress(R.GatewayValue, R.Gateway, V);
      break;
    case 5:
      R.HardFeature32 = V;
      // The narrow field mirrors the low half: 0x00012345 is stored here as 0x2345.
      R.HardFeature = static_cast<uint16_t>(V & 0xFFFF);
      break;
    case 6:
      R.CANTxID = V;
      break;
    case 7:
      R.CANRxID = V;
      break;
    case 8:
      R.Customer = i;
      break;
    case 9:
      R.ReservedInt9 = i;
      break;
    case 10:
      R.PPI = i;
      break;
    case 11:
      R.FPGA = i;
      break;
    case 12:
      R.i12 = i;
      break;
    case 13:
      R.i13 = i;
      break;
    case 14:
      R.i14 = i;
      break;
    case 15:
      R.i15 = i;
      break;
    default:
      break;
  }
}

// A log line may not carry the zero bytes of a string item.
std::string Printable(const std::string& S) {
  std::string p = S;
  for (char& c : p) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // replaced as well.
    if (static_cast<uint8_t>(c) < 0x20) c = '.';
  }
  return p;
}

}  // namespace

// Through USB the password is read in any case, through LAN only when FProfi is set.
bool TQZ_Uploader::ReadsPassword(TUp_ProcessorType upp) const {
  return FProfi || upp == upp_USB;
}

// Keeps the text before the first zero byte: "Box" followed by zeros gives "Box", a leading zero
// gives an empty name, and text without a zero is returned whole.
std::string TQZ_Uploader::CutNickName(const std::string& Where, const std::string& Text) {
  const size_t zero = Text.find('\0');
  if (zero == 0) {
    Log(LogId, FName + Where + " Reading nick name -> empty string");
    return std::string();
  }
  if (zero == std::string::npos) return Text;
  const std::string name = Text.substr(0, zero);
  Log(LogId, FName + Where + " Reading nick name 0 bytes deleted -> " + name);
  return name;
}

// Must run before the first request of a group and not between its requests, or it would throw
// away answers that are still wanted.
void TQZ_Uploader::BeginToolsRequests(TQZ_BaseDevice& Device, const std::string& Where) {
  const uint32_t dropped = Device.ToolsAnswers.Clear();
  if (dropped > 0) {
    LogError(LogId, FName + Where + " " + std::to_string(dropped) +
                        " bytes of earlier answers dropped before the requests");
  }
}

// True only for an ESP peer that is no HRB and whose version is high enough. The version is found
// by matching the device pointer with the USB and LAN devices; a device that is neither gives
// false.
bool TQZ_Uploader::NamesNVSAnswers(const TQZ_BaseDevice& Device) const {
  if (Device.FReported.PeerType.load() != peerESP || Device.FReported.IsHRB.load()) return false;
  for (const TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
    if (GetDevice(upp) == &Device)
      return GetDeviceVersionNumber(FDeviceInfo[upp]) >= kBatchItemsVersion;
  }
  return false;
}

// One poll without waiting; an empty result means that no answer is there yet. The batch passes 4
// as Max because further answers may follow directly, while single requests pass kAnyLength.
std::string TQZ_Uploader::TakeNVSAnswer(TQZ_BaseDevice& Device, const std::string& Where, char Key,
                                        uint8_t Nr, uint32_t Max) {
  uint32_t dropped = 0;
  std::string answer =
      Device.TakeNVSAnswer(static_cast<uint8_t>(Key), Nr, Max, NamesNVSAnswers(Device), dropped);
  if (dropped > 0) {
    LogError(LogId, FName + Where + " " + std::to_string(dropped) +
                        " bytes of answers to other items dropped");
  }
  return answer;
}

// Reports the cancel to the user and updates the flag, so callers ask once, after their wait loop.
// They ask before looking at the answer: a cancel wins over an answer that came in at the same
// moment.
bool TQZ_Uploader::NVSWaitCanceled(const std::string& Where) {
  if (!GetCancel()) return false;
  Log(LogId, FName + Where + " CancelUser");
  DoMessage("Canceled by user", mk_Info);
  UpdateCancelFlag();
  return true;
}

// Decides after each empty poll whether to poll again. Seen goes in with the caller's error and
// comes out with the one found here, for NVSAnswerFailure to translate.
bool TQZ_Uploader::NVSWaitGoesOn(TQZ_BaseDevice& Device, const std::string& Where, uint64_t Start,
                                 QZ_Result& Seen) {
  // The report device takes a device error over into its own result; either
  // way the fault counts.
  if (Seen == QZ_No_Err) Seen = Device.FResult.LastResult.load();
  if (Seen != QZ_No_Err) {
    Log(LogId, FName + Where + " errorCode=" + ResultToStr(Seen));
    // Only a hardware fault ends the wait at once. Other errors are logged and the answer may
    // still come before the timeout.
    if (Seen == QZ_HardwareFault) return false;
  }
  // A refused write also ends the wait. The QZ_WriteError set here reaches the caller as
  // up_ReadError.
  if (std::string why; TakeRefusedWrite(Device, FName + Where, why)) {
    Seen = QZ_WriteError;
    return false;
  }
  // Handling events here is what lets the user's cancel arrive, hence GetCancel is asked after it
  // and not before.
  ProcessWindowEvents();
  SleepMs(kNvsAnswerPauseMs);
  return TicksSince(Start) <= kNvsAnswerTimeoutMs && !GetCancel();
}

TUp_Result TQZ_Uploader::NVSAnswerFailure(QZ_Result Seen) {
  return Seen == QZ_HardwareFault ? up_HardwareFault : up_ReadError;
}

// Waits for one answer of the batch. Value is written only on success, and an answer of any length
// but four bytes counts as a failed read.
TUp_Result TQZ_Uploader::WaitNVSAnswer(TQZ_ReportDevice& Reports, const std::string& Where,
                                       uint8_t Nr, uint32_t& Value) {
  TQZ_BaseDevice& device = *Reports.FDevice;
  const std::string item = Where + " NVSReadInteger[" + std::to_string(Nr) + "]";
  const uint64_t start = GetTicks();
  std::string answer;
  QZ_Result seen = QZ_No_Err;
  for (;;) {
    // Lets the report device take in what arrived and send its next command.
    std::string report;
    // Must be called on each pass, since the queued requests go out through it; without it the
    // later items would never be asked for.
    seen = Reports.FGetReport(report);
    answer = TakeNVSAnswer(device, Where, 'i', Nr, 4);
    if (!answer.empty() || !NVSWaitGoesOn(device, item, start, seen)) break;
  }
  if (NVSWaitCanceled(Where)) return up_Canceled;
  Log(LogId, FName + item + " Len=" + std::to_string(answer.size()) +
                 ", elapsedTicks=" + UInt64ToStrSep(TicksSince(start), '.'));
  if (answer.size() != 4) return NVSAnswerFailure(seen);
  Value = Little32(answer);
  return up_NoError;
}

// Queues a request for every integer item, collects the answers in the same order, then reads the
// two strings singly. Each step runs only while result is up_NoError, so any failure falls through
// to the common clean-up at the end.
TUp_Result TQZ_Uploader::ReadFlashBatch(TUp_ProcessorType upp, bool Partner,
                                        bool PartnerVersionUnknown) {
  const std::string where = Partner ? ".ReadFlashESPPartner" : ".ReadFlashESP";
  TUp_DeviceInfo& info = FDeviceInfo[upp];
  TQZ_FlashVariables& flash = Partner ? info.PartnerFlash : info.Flash;
  Log(LogId, FName + where + " " + ProcessorTypeToStr(upp));
  flash.PasswordAccess = ReadsPassword(upp);
  const bool password = flash.PasswordAccess;
  // A partner is asked for all items, as it is read only from version 125 on or when its version
  // is unknown. The own processor gets items 10 to 15 only from kFlashExtendedItemsVersion.
  const uint8_t last = Partner || GetDeviceVersionNumber(info) >= kFlashExtendedItemsVersion
                           ? kLastItem
                           : kLastShortItem;
  // Progress is shown in the row of the processor whose configuration is read, although the
  // requests go through upp.
  const TUp_ProcessorType rowOf = Partner ? GetPartnerProcessor(upp) : upp;
  const int row = ProgressRow(rowOf, st_ReadConfig);
  StartProgressRow(row, password ? last + 1 : last);
  Log(LogId, Asterisks());
  Log(LogId, ProcessorTypeToStr(upp) +
                 (Partner ? ": Reading partner configuration..." : ": Reading configuration..."));
  std::string error =
      Partner ? "Reading partner configuration failed" : "Reading configuration failed";

  TQZ_BaseDevice* device = GetDevice(upp);
  TQZ_ReportDevice* reports = GetReportDevice(upp, true);
  TUp_Result result = device == nullptr || reports == nullptr ? up_DeviceMissing : up_NoError;
  const std::string& intPrefix = Partner ? kPartnerInteger : kOwnInteger;
  const std::string& strPrefix = Partner ? kPartnerString : kOwnString;
  // All requests first: the report device releases them one by one as the
  // answers come in.
  if (device != nullptr) BeginToolsRequests(*device, where);
  // Remembered so that a repeat during the batch can be noticed once all answers are in.
  const uint32_t repeats = reports != nullptr ? reports->NVSRepeatCount() : 0;
  for (uint8_t n = 0; result == up_NoError && n <= last; ++n) {
    if (n == kPasswordItem && !password) continue;
    result = WriteDevice(device, intPrefix + static_cast<char>(n));
  }
  for (uint8_t n = 0; result == up_NoError && n <= last; ++n) {
    // Has to skip exactly what the sending loop skipped, or it would wait for an answer nobody
    // requested. All bits set marks a password that was not read.
    if (n == kPasswordItem && !password) {
      flash.Password = 0xFFFFFFFF;
      continue;
    }
    uint32_t value = 0;
    result = WaitNVSAnswer(*reports, where, n, value);
    if (result != up_NoError) break;
    StoreInteger(flash, n, value);
    Log(LogId,
        FName + where + " NVSReadInteger[" + std::to_string(n) + "]=" + ItemValueText(n, value));
    AdvanceProgressRow(row, 1);
  }
  // The values stored so far may sit in the wrong fields after a repeat; the second read
  // overwrites them.
  if (result == up_NoError && reports->NVSRepeatCount() != repeats) {
    result = ReadItemsInTurn(*device, *reports, where, intPrefix, last, password, flash);
  }
  std::string text;
  if (result == up_NoError) {
    // The strings must wait until the integers are complete, because NVSReadString first discards
    // every answer still lying there.
    result = NVSReadString(device, strPrefix, 0, text);
    if (result != up_NoError) {
      if (!Partner) error = "Reading nick name failed";
    } else {
      flash.NickName = CutNickName(where, text);
      AdvanceProgressRow(row, 1);
    }
  }
  if (result == up_NoError) {
    result = NVSReadString(device, strPrefix, 1, text);
    if (result != up_NoError) {
      if (!Partner) error = "Reading ReservedString1 failed";
    } else {
      flash.ReservedString1 = text;
      flash.Valid = true;
      Log(LogId, Partner ? " Reading partner successful" : " Reading successful");
      FinishProgressRow(row);
      return up_NoError;
    }
  }
  Log(LogId, FName + where + " failed");
  if (Partner && PartnerVersionUnknown) {
    // A partner whose version was never read may simply not be there.
    Log(LogId, error);
    // Blanks the row instead of marking it failed, so an absent partner does not look like an
    // error.
    SetProgressRow(row, TUp_Progress{});
  } else {
    FailProgressRow(row);
    // For the own configuration a cancel gets no second message, as NVSWaitCanceled has already
    // shown one.
    if (Partner || result != up_Canceled) DoMessage(error, mk_Error);
  }
  // Nothing still queued may reach the device after the read gave up, nor
  // the unanswered request be repeated: a device that does not answer it
  // would otherwise hold back every later command.
  if (reports != nullptr) reports->DeleteCommands();
  // Gives up only an awaited NVS answer; any other kind of awaited response is left alone.
  if (device != nullptr && device->FSession.CmdResponse.load() == crt_readNVS)
    device->SetCmdResponse(crt_none);
  return result;
}

void TQZ_Uploader::DropStrayNVSAnswers(TQZ_BaseDevice& Device, const std::string& Where) {
  // The answer to the last request may still be on its way: wait until no
  // answer is awaited and nothing came for a repeat's time, bounded by one
  // answer wait.
  const uint64_t start = GetTicks();
  // Restarted by every arrival. The drain ends when a full kNVSRepeatMs passes after the last byte
  // with no answer awaited, while start keeps the upper limit fixed.
  uint64_t quiet = start;
  size_t dropped = 0;
  for (;;) {
    std::string stray;
    Device.ToolsReadAll(stray);
    if (!stray.empty()) {
      dropped += stray.size();
      quiet = GetTicks();
    }
    const bool awaited = Device.FSession.CmdResponse.load() == crt_readNVS;
    if ((!awaited && TicksSince(quiet) >= TQZ_ReportDevice::kNVSRepeatMs) ||
        TicksSince(start) > kNvsAnswerTimeoutMs || GetCancel()) {
      break;
    }
    ProcessWindowEvents();
    SleepMs(kNvsAnswerPauseMs);
  }
  // Answers already sorted into ToolsAnswers are a second store and have to be emptied as well.
  dropped += Device.ToolsAnswers.Clear();
  Log(LogId, FName + Where + " " + std::to_string(dropped) + " bytes of late answers dropped");
}

TUp_Result TQZ_Uploader::ReadItemsInTurn(TQZ_BaseDevice& Device, TQZ_ReportDevice& Reports,
                                         const std::string& Where, const std::string& Prefix,
                                         uint8_t Last, bool Password, TQZ_FlashVariables& Flash) {
  // A repeated request whose first answer was only late is answered twice,
  // and every later answer of the batch belongs to the item before: read
  // each item again with its own request and answer, which never repeats.
  LogError(LogId, FName + Where +
                      " NVS request repeated -> answers may be out of order, reading the items "
                      "one at a time");
  // The queue goes first: a request still in it could be sent during the drain and produce a fresh
  // stray answer.
  Reports.DeleteCommands();
  DropStrayNVSAnswers(Device, Where);
  // The drain also stops on a cancel without reporting it, so that is done here.
  if (NVSWaitCanceled(Where)) return up_Canceled;
  for (uint8_t n = 0; n <= Last; ++n) {
    if (n == kPasswordItem && !Password) continue;
    int32_t value = -1;
    const TUp_Result result = NVSReadIntegerOf(&Device, Prefix, n, value, false);
    if (result != up_NoError) return result;
    StoreInteger(Flash, n, static_cast<uint32_t>(value));
  }
  // An answer no request took: the items above may be shifted after all.
  if (Device.ToolsBuffer->Count() > 0) {
    LogError(LogId, FName + Where + " unexpected NVS answer after reading the items");
    return up_ReadError;
  }
  return up_NoError;
}

TUp_Result TQZ_Uploader::ReadFlashESP(TUp_ProcessorType upp) {
  return ReadFlashBatch(upp, false, false);
}

TUp_Result TQZ_Uploader::ReadFlashESPPartner(TUp_ProcessorType upp, bool PartnerVersionUnknown) {
  return ReadFlashBatch(upp, true, PartnerVersionUnknown);
}

// For firmware below the batch version: each of the items 0 to 10 is requested and answered before
// the next one. The first failure ends the read, except at the password.
TUp_Result TQZ_Uploader::ReadFlashESPAlt(TUp_ProcessorType upp) {
  const std::string where = ".ReadFlashESPAlt";
  TQZ_FlashVariables& flash = FDeviceInfo[upp].Flash;
  Log(LogId, FName + where + " " + ProcessorTypeToStr(upp));
  flash.PasswordAccess = ReadsPassword(upp);
  const int row = ProgressRow(upp, st_ReadConfig);
  StartProgressRow(row, flash.PasswordAccess ? kAltProgressMax : kAltProgressMax - 1);
  Log(LogId, ProcessorTypeToStr(upp) + ": Reading configuration...");
  TQZ_BaseDevice* device = GetDevice(upp);
  TUp_Result result = up_NoError;
  std::string error;
  for (uint8_t n = 0; n <= kLastAltItem; ++n) {
    if (n == kPasswordItem && !flash.PasswordAccess) {
      flash.Password = 0xFFFFFFFF;
      continue;
    }
    int32_t value = -1;
    result = NVSReadInteger(device, n, value);
    if (result == up_NoError) {
      StoreInteger(flash, n, static_cast<uint32_t>(value));
    } else if (n == kPasswordItem && result != up_Canceled) {
      // A device that keeps its password to itself: not an error.
      flash.Password = 0xFFFFFFFF;
      // Lets the loop go on to the next item. A cancel at the password does not come this way and
      // still ends the read.
      result = up_NoError;
    } else {
      // Indexed by item number, so it needs one text for each of the items 0 to 10. Raising
      // kLastAltItem without adding a text would read past its end.
      static const char* const kTexts[] = {"Reading SerialNumber failed",
                                           "Reading SerialNumber failed",
                                           "Reading IP configuration failed",
                                           "Reading IP configuration failed",
                                           "Reading IP configuration failed",
                                           "Reading hardware features failed",
                                           "Reading CAN IDs failed",
                                           "Reading CAN IDs failed",
                                           "Reading Customer ID failed",
                                           "Reading ReservedInt9 failed",
                                           "Reading PPI failed"};
      error = kTexts[n];
      break;
    }
    AdvanceProgressRow(row, 1);
  }
  std::string text;
  if (result == up_NoError) {
    result = NVSReadString(device, kOwnString, 0, text);
    if (result != up_NoError) {
      error = "Reading nick name failed";
    } else {
      flash.NickName = CutNickName(where, text);
      AdvanceProgressRow(row, 1);
      // Asked for only after the nick name was read, so error names the first item that failed.
      result = NVSReadString(device, kOwnString, 1, text);
      if (result != up_NoError)
        error = "Reading ReservedString1 failed";
      else
        flash.ReservedString1 = text;
    }
  }
  return EndSingleRead(upp, result, error);
}

// Reads just the serial number and the nick name; the other items stay as GetDeviceFlash cleared
// them.
TUp_Result TQZ_Uploader::ReadFlashHRB(TUp_ProcessorType upp) {
  TQZ_FlashVariables& flash = FDeviceInfo[upp].Flash;
  Log(LogId, FName + ".ReadFlashHRB " + ProcessorTypeToStr(upp));
  flash.PasswordAccess = false;
  const int row = ProgressRow(upp, st_ReadConfig);
  StartProgressRow(row, kHRBProgressMax);
  TQZ_BaseDevice* device = GetDevice(upp);
  std::string error;
  int32_t serial = -1;
  TUp_Result result = NVSReadInteger(device, 0, serial);
  if (result != up_NoError) {
    error = "Reading SerialNumber failed";
  } else {
    flash.SerialNumber = serial;
    AdvanceProgressRow(row, 1);
    std::string text;
    result = NVSReadString(device, kOwnString, 0, text);
    if (result != up_NoError) {
      error = "Reading nick name failed";
    } else {
      flash.NickName = CutNickName(".ReadFlashHRB", text);
      AdvanceProgressRow(row, 1);
    }
  }
  return EndSingleRead(upp, result, error);
}

// Common end of the two reads that go item by item: sets Valid and finishes the row, or fails the
// row and shows Error. A cancel has already been announced by the wait itself.
TUp_Result TQZ_Uploader::EndSingleRead(TUp_ProcessorType upp, TUp_Result Result,
                                       const std::string& Error) {
  const int Row = ProgressRow(upp, st_ReadConfig);
  if (Result == up_NoError) {
    FDeviceInfo[upp].Flash.Valid = true;
    Log(LogId, " Reading successful");
    FinishProgressRow(Row);
    return up_NoError;
  }
  FailProgressRow(Row);
  if (Result != up_Canceled) DoMessage(Error, mk_Error);
  return Result;
}

TUp_Result TQZ_Uploader::NVSReadInteger(TQZ_BaseDevice* Device, uint8_t Nr, int32_t& Value) {
  return NVSReadIntegerOf(Device, kOwnInteger, Nr, Value, true);
}

// Sends one request directly, past the report device's queue, and waits for its answer. Value is
// -1 after any failure, but -1 can also be a real value, so the result has to be checked.
TUp_Result TQZ_Uploader::NVSReadIntegerOf(TQZ_BaseDevice* Device, const std::string& Prefix,
                                          uint8_t Nr, int32_t& Value, bool ReadsStream) {
  Log(LogId, FName + ".NVSReadInteger nr=" + std::to_string(Nr));
  Value = -1;
  if (Device != nullptr) BeginToolsRequests(*Device, ".NVSReadInteger");
  if (Device == nullptr || !Device->DeviceWrite(Prefix + static_cast<char>(Nr))) {
    Log(LogId, FName + ".NVSReadInteger write cmd failed");
    return up_WriteError;
  }
  const uint64_t start = GetTicks();
  std::string answer;
  QZ_Result seen = QZ_No_Err;
  for (;;) {
    // The older firmware's reader takes a byte of the stream each pass.
    if (ReadsStream) {
      std::string unused;
      Device->DeviceRead(unused, 1);
    }
    // The third prefix byte is also the key of the answer. Taking it at any length lets an answer
    // of the wrong size fail the check below instead of being cut to four bytes.
    answer = TakeNVSAnswer(*Device, ".NVSReadInteger", Prefix[2], Nr, kAnyLength);
    // Cleared on each pass, so only what NVSWaitGoesOn finds in the last one decides the kind of
    // failure.
    seen = QZ_No_Err;
    if (!answer.empty() || !NVSWaitGoesOn(*Device, ".NVSReadInteger", start, seen)) break;
  }
  if (NVSWaitCanceled(".NVSReadInteger")) return up_Canceled;
  if (answer.size() != 4) return NVSAnswerFailure(seen);
  Value = static_cast<int32_t>(Little32(answer));
  Log(LogId, FName + ".NVSReadInteger=" + ItemValueText(Nr, static_cast<uint32_t>(Value)));
  return up_NoError;
}

// No answer is a failure, whereas an answer that begins with a zero byte is a success with an
// empty Text. Otherwise Text may still contain zero bytes, which the nick name readers remove with
// CutNickName.
TUp_Result TQZ_Uploader::NVSReadString(TQZ_BaseDevice* Device, const std::string& Prefix,
                                       uint8_t Nr, std::string& Text) {
  Log(LogId, FName + ".NVSReadString nr=" + std::to_string(Nr));
  Text.clear();
  if (Device != nullptr) BeginToolsRequests(*Device, ".NVSReadString");
  if (Device == nullptr || !Device->DeviceWrite(Prefix + static_cast<char>(Nr))) {
    Log(LogId, FName + ".NVSReadString write cmd failed");
    return up_WriteError;
  }
  const uint64_t start = GetTicks();
  std::string answer;
  QZ_Result seen = QZ_No_Err;
  for (;;) {
    answer = TakeNVSAnswer(*Device, ".NVSReadString", 's', Nr, kAnyLength);
    seen = QZ_No_Err;
    if (!answer.empty() || !NVSWaitGoesOn(*Device, ".NVSReadString", start, seen)) break;
  }
  if (NVSWaitCanceled(".NVSReadString")) return up_Canceled;
  Log(LogId, FName + ".NVSReadString(" + std::to_string(answer.size()) + ")=" + Printable(answer) +
                 ", elapsedTicks=" + std::to_string(TicksSince(start)));
  if (answer.empty()) {
    Log(LogId, FName + ".NVSReadString failed");
    return NVSAnswerFailure(seen);
  }
  if (answer[0] == '\0') {
    Log(LogId, FName + ".NVSReadString empty string");
    return up_NoError;
  }
  Text = answer;
  return up_NoError;
}

// Clears the old values, picks the reader that fits the device, then reads the partner through it
// where both versions allow.
TUp_Result TQZ_Uploader::GetDeviceFlash(TUp_ProcessorType upp) {
  TQZ_BaseDevice* device = GetDevice(upp);
  Log(LogId, Asterisks());
  Log(LogId,
      FName + ".GetDeviceFlash " + ProcessorTypeToStr(upp) + " Device=" + GetDeviceName(device));
  TUp_DeviceInfo& info = FDeviceInfo[upp];
  ClearDeviceFlash(info);
  if (device == nullptr) {
    LogError(LogId, FName + ".GetDeviceFlash device missing");
    return up_DeviceMissing;
  }
  GetReportDevice(upp, true);
  const int32_t version = GetDeviceVersionNumber(info);
  const bool hrb = device->FReported.IsHRB.load();
  // HRB is tested first, whatever its version; only other devices are told apart by version
  // number.
  TUp_Result result = hrb                             ? ReadFlashHRB(upp)
                      : version >= kBatchItemsVersion ? ReadFlashESP(upp)
                                                      : ReadFlashESPAlt(upp);
  info.Flash.Valid = result == up_NoError;
  if (result == up_NoError && !hrb && version >= kPartnerReadVersion) {
    const int32_t partner = GetDeviceVersionNumber(FDeviceInfo[GetPartnerProcessor(upp)]);
    // The version -1 means unknown. With the own version at 130, a partner at 120 is skipped,
    // while one at -1 is tried.
    if (partner >= kPartnerReadVersion || partner == -1) {
      if (OnPartner) OnPartner(upp == upp_LAN ? this : nullptr);
      const TUp_Result e = ReadFlashESPPartner(upp, partner == -1);
      info.PartnerFlash.Valid = e == up_NoError;
      // A partner of unknown version may fail without spoiling the result, except by a cancel. The
      // own configuration stays valid in either case, since its flag was set above.
      if (partner != -1 || e == up_Canceled) result = e;
    }
  }
  return result;
}
