// Device state taken from reports: the operations of the device that the
// readers and transports call to store what they learnt, the flash read of a
// Coldfire device and the FHR read chain.
#include <memory>

#include "base_device.h"
#include "device_info.h"
#include "helpers.h"
#include "logger.h"
#include "report_device.h"
#include "source_slots.h"

// The log line appears on a change only, so repeated reports of one state do not fill the log.
void TQZ_BaseDevice::SetDeviceStartState(TDeviceStartState State) {
  if (State != FReported.DeviceStartState) {
    Log(LogId, "TQZ_BaseDevice.SetDeviceStartState: " + StartStateToStr(State));
  }
  FReported.DeviceStartState = State;
}

// Like all uses of FStats.Statistics here, reads included, this goes through Update with a short
// function that runs on the statistics object.
void TQZ_BaseDevice::SetDeviceBufferAmount(uint32_t Amount) {
  FStats.Statistics.Update([Amount](TQZ_Statistics& s) { s.DeviceBufferAmount.SetValue(Amount); });
}

// Asks for one slice of the FHR data. FHRReadCount is the number of the last slice received, so
// the request is for count + 1 and counts 0 to 3 ask for slices 1 to 4. Check7902Report stores the
// number of the slice that arrived and calls this again, which drives the chain. True means only
// that the command was sent, not that an answer came.
bool TQZ_BaseDevice::ReadFHRData(TQZ_ReportDevice* ReportDevice) {
  // Stored before any check because Check7902Report takes the device for the next request from
  // here. A null one lets the chain stop after the slice at hand.
  FSession.FHRReportDevice = ReportDevice;
  const int32_t count = FSession.FHRReadCount;
  Log(LogId, "TQZ_BaseDevice.ReadFHRData: FHRReadCount=" + std::to_string(count));
  if (count < 0 || count > 3) {
    LogError(LogId,
             "TQZ_BaseDevice.ReadFHRData failed: invalid FHRReadCount=" + std::to_string(count));
    // Back to the start values, so that the next call asks for slice 1. The -1 equals no valid
    // count and keeps that call from being logged as a repeat.
    FSession.FHRReadCount = 0;
    FSession.FHRLastReadCount = -1;
    return false;
  }
  const char slice = static_cast<char>(count + 1);
  // With count 0 an ESP gets 85 45 62 01 and other peers get 03 01. The literal is split because E
  // and b are hex digits and would otherwise be read as part of the \x85 escape.
  std::string cmd = FReported.PeerType == peerESP ? std::string(
                                                        "\x85"
                                                        "Eb") +
                                                        slice
                                                  : std::string("\x03") + slice;
  // The same count twice in a row means that the last request did not bring the chain forward.
  if (FSession.FHRLastReadCount == count) {
    LogError(LogId, "TQZ_BaseDevice.ReadFHRData repeat FHRReadCount=" + std::to_string(count));
    if (GetDelayNextCmdMs() == 1) SetDelayNextCmdMs(0);
  }
  if (!ReportDevice) return false;
  const QZ_Result r = ReportDevice->SendCommand(cmd);
  // Noted even when the send failed, so a retry at this count shows up as a repeat.
  FSession.FHRLastReadCount = count;
  return r == QZ_No_Err;
}

namespace {

// From this firmware on, bytes 8-11 of an ESP report header hold flags
// instead of the 100-ms counter.
constexpr int32_t kFirstFlagsFirmware = 114;
// Firmware below which a device's FPGA kind follows from its processor alone.
constexpr int32_t kColdfireAlteraFirmware = 73;
constexpr int32_t kEspMicroSemiFirmware = 124;
// Coldfire FPGA designs from before this year (two digits) are Altera ones.
constexpr int kColdfireAlteraYear = 22;
// Bit 14 of HardFeature. While it is set, Check7902Report answers a 255 with another read instead
// of taking the flash as empty.
constexpr uint16_t kHardFeatureFHR = 0x4000;

// ReadFlash asks for 76 bytes from this address. The serial number is taken from bytes 48 to 51 of
// the answer, so the amount must not fall below 52.
constexpr uint32_t kFlashAddress = 0x7F000;
constexpr uint8_t kFlashReadAmount = 76;
constexpr size_t kFlashSerialOffset = 48;
// Counted from the moment the request was written. The test is "greater than", so a wait of
// exactly 999 ms still goes on.
constexpr uint64_t kFlashWaitMs = 999;

// Reads two ASCII digits from position at: "211130" at 2 gives 11. On short text or another
// character it returns false and leaves value as it was.
bool TwoDigits(const std::string& text, size_t at, int& value) {
  if (at + 2 > text.size()) return false;
  const char a = text[at];
  const char b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  value = (a - '0') * 10 + (b - '0');
  return true;
}

}  // namespace

// The peer type has to be set before this call: FlagVersion is derived here for an ESP only, and
// SetPeerType does not derive it again. For an ESP, 113 gives 0 and 114 gives 1.
void TQZ_BaseDevice::SetFirmwareVersionNumber(int32_t N) {
  const int32_t old = FReported.FirmwareVersionNumber;
  if (N == old) return;
  Log(LogId, "TQZ_BaseDevice.SetFirmwareVersionNumber old=" + std::to_string(old) +
                 ", new=" + std::to_string(N));
  FReported.FirmwareVersionNumber = N;
  if (FReported.PeerType == peerESP) FReported.FlagVersion = N >= kFirstFlagsFirmware ? 1 : 0;
  // Called for its side effect, which copies the reported values into the shared record. The
  // result, which carries the list's lock, is a temporary and ends with this statement.
  GetDeviceInfo();
}

// Both numbers stay in FReported. GetDeviceInfo does not read them, so no refresh of the shared
// record follows.
void TQZ_BaseDevice::SetESPFirmwareVersion(int32_t Major, int32_t Minor) {
  const int32_t old_major = FReported.ESPFirmwareMajor;
  const int32_t old_minor = FReported.ESPFirmwareMinor;
  if (Major == old_major && Minor == old_minor) return;
  Log(LogId, "TQZ_BaseDevice.SetESPFirmwareVersion old=" + std::to_string(old_major) + "." +
                 std::to_string(old_minor) + " new=" + std::to_string(Major) + "." +
                 std::to_string(Minor));
  FReported.ESPFirmwareMajor = Major;
  FReported.ESPFirmwareMinor = Minor;
}

// Finds the FPGA type in two stages: first from peer and firmware number alone, then from the date
// at the start of the text. A text already stored is worked through again as long as the type is
// unknown, so a firmware number that arrives later can still settle it. Coldfire firmware 72 gives
// ft_Altera whatever the text says; with firmware 80 a text starting with 211130 gives it through
// the year 21.
void TQZ_BaseDevice::SetFFPGAVersion(const std::string& Text) {
  if (Text == FReported.FPGAVersion.Get() && FReported.FPGAType != ft_Unknown) return;
  FReported.FPGAVersion = Text;
  // Reset first, because the error exits below return without setting a type and would otherwise
  // leave that of the previous text.
  FReported.FPGAType = ft_Unknown;
  const int32_t firmware = FReported.FirmwareVersionNumber;
  const TPeerType peer = FReported.PeerType;
  // A number of 0 or less would pass both "below" tests and fix a type without any knowledge of
  // the firmware.
  if (firmware > 0) {
    if (peer == peerColdfire && firmware < kColdfireAlteraFirmware) {
      FReported.FPGAType = ft_Altera;
    } else if (peer == peerESP && firmware < kEspMicroSemiFirmware) {
      FReported.FPGAType = ft_MicroSemi;
    }
  }
  if (FReported.FPGAType != ft_Unknown) {
    Log(LogId, "TQZ_BaseDevice.SetFFPGAVersion: Peer=" + PeerTypeToStr(peer) + " Firmware=" +
                   std::to_string(firmware) + " FPGATpe=" + FPGATypeToStr(FReported.FPGAType));
    return;
  }
  if (Text.empty()) {
    LogError(LogId, "TQZ_BaseDevice.SetFFPGAVersion: empty string");
    return;
  }
  // Must come before the date check, which would report the letters as an illegal version and
  // leave the type unknown.
  if (Text == "FFFFFF.FF") {
    FReported.FPGAType = ft_Cleared;
    LogError(LogId, "TQZ_BaseDevice.SetFFPGAVersion: empty FPGA");
    return;
  }
  Log(LogId, "TQZ_BaseDevice.SetFFPGAVersion: " + Text);
  int yy = 0, mm = 0, dd = 0;
  // The first six characters are year, month and day; what follows them is not looked at.
  // "211130.02" gives 21, 11 and 30.
  if (!TwoDigits(Text, 0, yy) || !TwoDigits(Text, 2, mm) || !TwoDigits(Text, 4, dd)) {
    LogError(LogId, "TQZ_BaseDevice.SetFFPGAVersion: illegal FPGA version " + Text);
    return;
  }
  const int year = LocalNow().year;
  // A design cannot be dated after the current year, so this depends on the local clock: with the
  // clock in 2024, yy = 25 is refused and 24 passes.
  if (year < 2000 + yy) {
    LogError(LogId, "TQZ_BaseDevice.SetFFPGAVersion: illegal FPGA year " + Text +
                        ", CurrentYear=" + std::to_string(year));
    return;
  }
  if (mm < 1 || mm > 12) {
    LogError(LogId, "TQZ_BaseDevice.SetFFPGAVersion: illegal FPGA month " + Text);
    return;
  }
  if (dd < 1 || dd > 31) {
    LogError(LogId, "TQZ_BaseDevice.SetFFPGAVersion: illegal FPGA day " + Text);
    return;
  }
  // The date decides for a Coldfire before 2022 only. For later Coldfire designs, and for an ESP
  // with firmware 124 or higher, the type stays unknown.
  if (peer == peerColdfire && yy < kColdfireAlteraYear) FReported.FPGAType = ft_Altera;
  if (FReported.FPGAType != ft_Unknown) {
    Log(LogId, "TQZ_BaseDevice.SetFFPGAVersion: FPGA type=" + FPGATypeToStr(FReported.FPGAType));
  } else {
    Log(LogId, "TQZ_BaseDevice.SetFFPGAVersion: FPGA kann nicht bestimmt werden");
  }
}

void TQZ_BaseDevice::SetPeerType(TPeerType Peer) {
  // The transports set the peer themselves when they recognise the device.
  if (SourceType != QZ_BinFile && SourceType != QZ_TxtFile) return;
  Log(LogId, "TQZ_BaseDevice.SetPeerType " + PeerTypeToStr(Peer));
  FReported.PeerType = Peer;
}

void TQZ_BaseDevice::SetVRXReportHeader(uint16_t Header) {
  const uint16_t old = FReported.VRXReportHeader;
  if (Header == old) return;
  Log(LogId, "TQZ_BaseDevice.SetVRXReportHeader: old=" + UIntToHexDigits(old, 4) +
                 " new=" + UIntToHexDigits(Header, 4));
  FReported.VRXReportHeader = Header;
}

// Tells a cold start from a warm one by the first timestamp frame found in raw received data. It
// works only while the start state is unknown, so once a frame has settled the state, later blocks
// are not searched. 08 70 16 00 00 00 01 means a cold start, any other counter a warm one.
void TQZ_BaseDevice::CheckTimeStampBytes(const std::string& Data) {
  if (FReported.DeviceStartState != ssUnknown) return;
  // The length byte and id of a timestamp frame, then the 100-ms counter.
  static const std::string kTimestampFrameStart("\x08\x70\x16", 3);
  const size_t at = Data.find(kTimestampFrameStart);
  // A frame cut at the end of the block says nothing yet: a later one will.
  if (at == std::string::npos || at + 3 + 4 > Data.size()) return;
  const std::string counter = Data.substr(at + 3, 4);
  Log(LogId, "TQZ_BaseDevice.CheckTimeStampBytes Timestamp found " + StringToHex(counter));
  // The length 4 is needed: without it the string would end at the first zero byte and match no
  // counter.
  SetDeviceStartState(counter == std::string("\x00\x00\x00\x01", 4) ? ssColdStart : ssWarmStart);
}

// A serial of -1 is what GetDeviceInfo takes as "none yet". The shared record is not touched here;
// it is found or created under the new number at the next GetDeviceInfo call.
void TQZ_BaseDevice::SetSerialNumberValue(int32_t N) {
  const int32_t old = FReported.SerialNumberValue;
  if (N == old) return;
  Log(LogId,
      "TQZ_BaseDevice.SetSerialNumberValue old=" + UIntToHexDigits(static_cast<uint32_t>(old), 8) +
          ", new=" + UIntToHexDigits(static_cast<uint32_t>(N), 8));
  FReported.SerialNumberValue = N;
  FReported.SerialNumberKnown = true;
}

void TQZ_BaseDevice::SetCFUserID(uint8_t Id) {
  Log(LogId, "TQZ_BaseDevice.SetCFUserID old=" + std::to_string(FSession.CFUserID.load()) +
                 ", new=" + std::to_string(Id));
  FSession.CFUserID = Id;
}

// Turns a table of four 4-byte entries into display text. The values 0, 2, 3 and 4 stand for free,
// USB, CAN and serial, and any other entry is shown as an IP address. A table of another size
// clears the stored text, so that no outdated list stays visible.
void TQZ_BaseDevice::SetUserConnected(const std::string& Table) {
  if (Table.size() != 16) {
    LogError(LogId, "TQZ_BaseDevice.SetUserConnected invalid string " + StringToHex(Table));
    FReported.UserConnected = std::string();
    return;
  }
  std::string text = "Connected: ";
  for (size_t i = 0; i < 16; i += 4) {
    const std::string entry = Table.substr(i, 4);
    // The explicit lengths here and below keep the zero bytes; as plain C strings these literals
    // would all be empty.
    if (entry == std::string("\0\0\0\0", 4)) {
      text += "---     ";
    } else if (entry == std::string("\0\0\0\x02", 4)) {
      text += "USB     ";
    } else if (entry == std::string("\0\0\0\x03", 4)) {
      text += "CAN     ";
    } else if (entry == std::string("\0\0\0\x04", 4)) {
      text += "Serial     ";
    } else {
      text += BinStrToIP(entry) + "     ";
    }
  }
  FReported.UserConnected = text;
  Log(LogId, "TQZ_BaseDevice.SetUserConnected " + text);
}

// Has no test for an unchanged value, so each call also refreshes the shared record.
void TQZ_BaseDevice::SetIsHRB() {
  Log(LogId, "TQZ_BaseDevice.SetIsHRB");
  FReported.IsHRB = true;
  GetDeviceInfo();
}

void TQZ_BaseDevice::SetHardFeature(uint16_t Value) {
  const uint16_t old = FReported.HardFeature;
  if (Value == old) return;
  Log(LogId, "TQZ_BaseDevice.SetHardFeature old=" + UIntToHexDigits(old, 4) +
                 ", new=" + UIntToHexDigits(Value, 4));
  FReported.HardFeature = Value;
  GetDeviceInfo();
}

// The low half is also stored as HardFeature, so that 16-bit tests such as the FHR bit in
// Check7902Report work for a device that reports 32 bits: 0x00014000 gives HardFeature 0x4000.
// Both values are in place before GetDeviceInfo copies one of them.
void TQZ_BaseDevice::SetHardFeature32(uint32_t Value) {
  const uint32_t old = FReported.HardFeature32;
  if (Value == old) return;
  Log(LogId, "TQZ_BaseDevice.SetHardFeature32 old=" + UIntToHexDigits(old, 8) +
                 ", new=" + UIntToHexDigits(Value, 8));
  FReported.HardFeature32 = Value;
  const uint16_t low = static_cast<uint16_t>(Value);
  const uint16_t old16 = FReported.HardFeature;
  if (old16 != low) {
    Log(LogId, "TQZ_BaseDevice.SetHardFeature32 -> HardFeature old=" + UIntToHexDigits(old16, 4) +
                   ", new=" + UIntToHexDigits(low, 4));
    FReported.HardFeature = low;
  }
  GetDeviceInfo();
}

// Finds or creates the shared record for this serial number, overwrites it with the reported
// values and returns it together with the list's lock. The result is empty while there is no
// serial number or no list, so callers have to check it. Keep it only briefly, since others wait
// for that lock.
TLockedDeviceInfo TQZ_BaseDevice::GetDeviceInfo() {
  const int32_t serial = FReported.SerialNumberValue;
  TQZ_DeviceInfoList* list = DeviceInfoList();
  if (serial == -1 || list == nullptr) return {};
  // Look-up, creation and the copy run under the list's lock, so that two
  // connections of one device make one record and readers see whole updates.
  auto lock = list->Lock();
  TQZ_DeviceInfo* info = list->FindBySerial(serial);
  if (info == nullptr) {
    Log(LogId, "TQZ_BaseDevice.GetDeviceInfo create");
    auto created = std::make_unique<TQZ_DeviceInfo>();
    created->SetSerialNumber(serial);
    list->AddInfo(created);
    // Looked up again so that info points to the record the list holds, whatever AddInfo did with
    // created.
    info = list->FindBySerial(serial);
  }
  const TPeerType peer = FReported.PeerType;
  info->SetPeerType(peer);
  info->HardFeature =
      peer == peerColdfire ? FReported.HardFeature.load() : FReported.HardFeature32.load();
  info->SetIsHRB(FReported.IsHRB);
  // For an ESP on USB the reported number is the firmware of the ESP itself and goes into that
  // field of the record; in the other cases it is the device firmware.
  if (IsUSB() && peer == peerESP) {
    info->SetESPFirmwareVersion(FReported.FirmwareVersionNumber);
  } else {
    info->SetFirmwareVersion(FReported.FirmwareVersionNumber);
  }
  return TLockedDeviceInfo(std::move(lock), info);
}

void TQZ_BaseDevice::AddBytesReceived(uint64_t N) {
  FStats.Statistics.Update([N](TQZ_Statistics& s) { s.BytesReceived += static_cast<int64_t>(N); });
}

uint32_t TQZ_BaseDevice::GetDeviceBufferAmount() {
  return FStats.Statistics.Update([](TQZ_Statistics& s) { return s.DeviceBufferAmount.Value; });
}

// The count is taken inside the same Update as the restart, so the logged number belongs to this
// overflow even if another follows at once.
void TQZ_BaseDevice::AddTransmitBufferOverflow() {
  const int32_t count = FStats.Statistics.Update([](TQZ_Statistics& s) {
    s.DeviceBufferAmount.Restart();
    return s.DeviceBufferAmount.RestartCount;
  });
  LogError(LogId, "TQZ_BaseDevice.AddTransmitBufferOverflow, Count=" + std::to_string(count));
}

// The first value wins: -1 marks "not set", so after 5000 a later 7000 is ignored. Test and store
// share one Update, and the log is written after it.
void TQZ_BaseDevice::UpdateRunningSince(int64_t Ms) {
  const bool updated = FStats.Statistics.Update([Ms](TQZ_Statistics& s) {
    if (s.RunningSince != -1) return false;
    s.RunningSince = Ms;
    return true;
  });
  if (updated) Log(LogId, "TQZ_BaseDevice.UpdateRunningSince, ms=" + std::to_string(Ms));
}

void TQZ_BaseDevice::InitStatistics() {
  FStats.Statistics.Update([](TQZ_Statistics& s) { s.Init(); });
}

void TQZ_BaseDevice::InitDeviceBufferAmount() {
  FStats.Statistics.Update([](TQZ_Statistics& s) { s.DeviceBufferAmount.Init(); });
}

void TQZ_BaseDevice::SerialReportCountInc() {
  ++FStats.SerialReportCount;
}

// Checks source, then peer, then firmware, and logs the first one that fails. Firmware 18 is
// refused, 19 accepted.
bool TQZ_BaseDevice::FlashReadSupported() {
  if (SourceType != QZ_CDC && SourceType != QZ_Remote) {
    LogError(LogId, "TQZ_BaseDevice.ReadFlash not supported for device type " +
                        SourceTypeToStr(SourceType));
    return false;
  }
  if (FReported.PeerType != peerColdfire) {
    LogError(LogId, "TQZ_BaseDevice.ReadFlash not supported for peer type " +
                        PeerTypeToStr(FReported.PeerType));
    return false;
  }
  if (FReported.FirmwareVersionNumber <= 18) {
    LogError(LogId, "TQZ_BaseDevice.ReadFlash not supported FirmwareVersion=" +
                        std::to_string(FReported.FirmwareVersionNumber.load()));
    return false;
  }
  return true;
}

// Starts a read in state 0 and otherwise moves a running one on by one step, so a caller repeats
// it until the state is 3 (done) or back at 0 (failed). In state 3 a further call reads nothing.
void TQZ_BaseDevice::ReadFlash() {
  if (FlashReadSupported()) FlashReadStep(FSession.FlashReadState.load());
}

// Moves a running read on but, unlike ReadFlash, does not begin one: state 0 is ignored.
void TQZ_BaseDevice::ContinueFlashRead() {
  // The state is read once: another thread may end the read (1 -> 0) at any
  // moment, and a second look could then start a new one.
  const int32_t state = FSession.FlashReadState.load();
  if ((state == 1 || state == 2) && FlashReadSupported()) FlashReadStep(state);
}

// One step of the flash read. State 0 sends the request, 1 evaluates the answer, 2 waits for it.
// State comes in as an argument, so the step acts on the value its caller checked even if another
// thread changes the field meanwhile.
void TQZ_BaseDevice::FlashReadStep(int32_t State) {
  Log(LogId, "TQZ_BaseDevice.ReadFlash status=" + std::to_string(State));
  const std::string amount = std::to_string(kFlashReadAmount);
  switch (State) {
    case 0: {
      // Clearing a buffer that holds bytes marks it as cleared, and a marked buffer delivers
      // nothing. CheckBufferCleared takes the mark away again, otherwise the answer could not be
      // read.
      ToolsBuffer->Clear();
      ToolsBuffer->CheckBufferCleared();
      FReported.SerialNumberKnown = false;
      FSession.FlashData = std::string();
      FSession.FlashReadAmount = kFlashReadAmount;
      // Set before the write, because the answer may be handled on the reader's thread before
      // DeviceWrite returns; with state 0 ContinueFlashRead would ignore it. A failed write puts
      // it back to 0.
      FSession.FlashReadState = 1;
      const std::string cmd = std::string("\x85\x40", 2) + LongWordToBinStr(kFlashAddress) +
                              static_cast<char>(kFlashReadAmount);
      Log(LogId, "{" + StringToHex(cmd) + "}");
      if (DeviceWrite(cmd)) {
        FSession.FlashReadTicks = GetTicks();
      } else {
        FSession.FlashReadState = 0;
        LogError(LogId, "TQZ_BaseDevice.ReadFlash Block1 failed: ErrorCode=" +
                            ResultToStr(FResult.LastResult));
      }
      break;
    }
    case 1: {
      const uint32_t count = ToolsAnswers.DataCount();
      // No bytes at all means the answer is still on its way and leads to state 2. A part of it
      // ends the read here, whereas state 2 goes on waiting for the rest.
      if (count < kFlashReadAmount) {
        if (count == 0) {
          FSession.FlashReadState = 2;
          Log(LogId, "TQZ_BaseDevice.ReadFlash start wait Amount=0");
        } else {
          Log(LogId, "TQZ_BaseDevice.ReadFlash failed Amount=" + std::to_string(count) +
                         ", requested=" + amount);
          FSession.FlashReadState = 0;
        }
        break;
      }
      // Held bytes need not be deliverable (data declared lost), and the USB
      // reader runs this step as the answer arrives while the caller's thread
      // may run it too: stop at the first read that gives nothing.
      std::string block;
      for (std::string piece;;) {
        TakeToolsData(piece, kFlashReadAmount);
        if (piece.empty()) break;
        // Each piece replaces the one before, so the last one delivered is kept: of 152 held bytes
        // the second 76 remain.
        block.swap(piece);
      }
      if (block.empty()) {
        // Goes back to 0 only from 1. If the other thread has taken the bytes and set 3 already,
        // its success must not be overwritten.
        int32_t expected = 1;
        if (FSession.FlashReadState.compare_exchange_strong(expected, 0)) {
          Log(LogId, "TQZ_BaseDevice.ReadFlash failed Amount=" + std::to_string(count) +
                         ", requested=" + amount);
        }
        break;
      }
      FSession.FlashReadState = 3;
      Log(LogId, "TQZ_BaseDevice.ReadFlash ToolsBuffer=" + StringToHex(block));
      FSession.FlashData = block;
      uint32_t serial = 0;
      // The highest byte comes first: 00 12 D6 87 gives 0x0012D687. The cast to uint8_t stops a
      // byte such as D6 from being sign-extended over the bytes already shifted in.
      for (size_t i = 0; i < 4; ++i) {
        serial = serial << 8 | static_cast<uint8_t>(block[kFlashSerialOffset + i]);
      }
      // Stored directly because SetSerialNumberValue returns early on an equal number and would
      // leave SerialNumberKnown at the false set in state 0.
      FReported.SerialNumberValue = static_cast<int32_t>(serial);
      Log(LogId, "TQZ_BaseDevice.ReadFlash SerialNumberValue=" + UIntToHexDigits(serial, 8));
      FReported.SerialNumberKnown = true;
      break;
    }
    case 2: {
      Log(LogId, "TQZ_BaseDevice.ReadFlash wait for Amount=" + amount);
      const uint32_t count = ToolsAnswers.DataCount();
      if (count >= kFlashReadAmount) {
        FSession.FlashReadState = 1;
        // Evaluates the answer at once instead of at the next call. State 1 calls no further step,
        // so this nests one level deep.
        FlashReadStep(1);
      } else if (TicksSince(FSession.FlashReadTicks) > kFlashWaitMs) {
        LogError(LogId, "TQZ_BaseDevice.ReadFlash wait Failed Amount=" + std::to_string(count) +
                            ", requested=" + amount);
        FSession.FlashReadState = 0;
      } else {
        LogError(LogId, "TQZ_BaseDevice.ReadFlash wait again, Amount=" + std::to_string(count));
      }
      break;
    }
    default:
      break;  // 3 and above: done; a negative state does nothing either
  }
  Log(LogId,
      "TQZ_BaseDevice.ReadFlash END status=" + std::to_string(FSession.FlashReadState.load()));
}

// Ends the chain when the device has no FHR data: the settings go back to their initial values,
// slices stored so far are dropped, and Result carries the text of those values. The counters and
// the device pointer are reset so that a later read begins at slice 1.
void TQZ_BaseDevice::EndFHRRead(std::string& Result, const char* LogText) {
  Result = "7902; " + FSession.FHRSettings.Update([](TFHRSettings& s) {
    s.Init();
    s.Update();
    return s.ToString();
  });
  FSession.FHRReadCount = 0;
  FSession.FHRLastReadCount = -1;
  FSession.FHRRepeatCount = 0;
  FSession.FHRReportDevice = nullptr;
  Log(LogId, std::string("TQZ_BaseDevice.Check7902Report ") + LogText + Result);
  SetDelayNextCmdMs(0);
}

// Evaluates one answer of the FHR read by its first byte: 255 is empty flash, 1 to kSliceCount a
// slice, and anything else a FRAM answer. Result stays empty while the chain is still running or
// was given up; it is filled by the last slice, by an FRAM answer or by EndFHRRead.
void TQZ_BaseDevice::Check7902Report(std::string& Result, const std::string& Data) {
  Result.clear();
  Log(LogId, "TQZ_BaseDevice.Check7902Report " + StringToHex(Data));
  if (Data.empty()) {
    LogError(LogId, "TQZ_BaseDevice.Check7902Report without data");
    return;
  }
  const uint8_t first = static_cast<uint8_t>(Data[0]);
  if (first == 255) {
    // The flash holds no FHR data.
    if ((FReported.HardFeature & kHardFeatureFHR) == 0) {
      EndFHRRead(Result, "empty Flash Result=");
      return;
    }
    TQZ_ReportDevice* report_device = FSession.FHRReportDevice;
    if (report_device == nullptr) return;
    // A device that keeps answering 255 would otherwise be asked for ever.
    if (++FSession.FHRRepeatCount > kMaxFHRRepeatReads) {
      LogError(LogId, "TQZ_BaseDevice.Check7902Report repeat limit reached " +
                          std::to_string(FSession.FHRReadCount.load()));
      FSession.FHRReadCount = 0;
      FSession.FHRLastReadCount = -1;
      FSession.FHRRepeatCount = 0;
      FSession.FHRReportDevice = nullptr;
      SetDelayNextCmdMs(0);
      return;
    }
    LogError(LogId, "TQZ_BaseDevice.Check7902Report repeat read " +
                        std::to_string(FSession.FHRReadCount.load()));
    SetDelayNextCmdMs(0);
    // FHRReadCount is unchanged, so this asks for the same slice once more.
    ReadFHRData(report_device);
    return;
  }
  if (first >= 1 && first <= TFHRSettings::kSliceCount) {
    Log(LogId, "TQZ_BaseDevice.Check7902Report slice=" + std::to_string(first));
    SetDelayNextCmdMs(0);
    // A slice that arrives ends a run of 255 answers, so the repeat limit applies to each slice
    // and not to the whole chain.
    FSession.FHRRepeatCount = 0;
    if (first == TFHRSettings::kSliceCount) {
      Result = "7902; " + FSession.FHRSettings.Update([&Data](TFHRSettings& s) {
        s.StoreSlice(Data);
        s.Update();
        return s.ToString();
      });
      FSession.FHRReadCount = 0;
      FSession.FHRLastReadCount = -1;
      FSession.FHRReportDevice = nullptr;
      Log(LogId, "TQZ_BaseDevice.Check7902Report Result=" + Result);
      return;
    }
    FSession.FHRSettings.Update([&Data, first](TFHRSettings& s) {
      // Slice 1 begins a new set; without the Init, values of an earlier read could remain among
      // the new ones.
      if (first == 1) s.Init();
      s.StoreSlice(Data);
    });
    TQZ_ReportDevice* report_device = FSession.FHRReportDevice;
    if (report_device != nullptr) {
      // ReadFHRData adds 1 to this count: after slice 1 it is 1 and slice 2 is requested.
      FSession.FHRReadCount = first;
      Log(LogId, "TQZ_BaseDevice.Check7902Report next read " + std::to_string(first));
      ReadFHRData(report_device);
    }
    return;
  }
  // A FRAM answer.
  if (Data.find_first_not_of('\0', 1) == std::string::npos) {
    EndFHRRead(Result, "empty FRAM Result=");
    return;
  }
  Result = "7902;";
  // Prints whole 4-byte words, highest byte first: 00 00 01 2C becomes 0000012C. One to three
  // bytes left over at the end are not shown.
  for (size_t i = 0; i + 4 <= Data.size(); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) word = word << 8 | static_cast<uint8_t>(Data[i + k]);
    Result.append(" ").append(UIntToHexDigits(word, 8));
  }
  Log(LogId, "TQZ_BaseDevice.Check7902Report Result=" + Result);
  SetDelayNextCmdMs(0);
}
