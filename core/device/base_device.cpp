#include "base_device.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "helpers.h"
#include "logger.h"

namespace {

// A code-block command: the prefix, a 4-byte offset, then image bytes.
constexpr const char* kCodeBlockPrefix = "\x85&";
constexpr size_t kCodeBlockHeader = 6;

// Earliest position of `pattern` in `s`, or npos.
size_t Find(const std::string& s, const char* pattern, size_t len) {
  return s.find(std::string(pattern, len));
}

}  // namespace

TQZ_BaseDevice::TQZ_BaseDevice(TSourceType SourceType, int32_t LogId, int32_t DeviceIndex,
                               TQZ_Event* Event, bool ResetEventOnEmpty)
    : LogId(LogId),
      DeviceIndex(DeviceIndex),
      SourceType(SourceType),
      ResetEventOnEmpty(ResetEventOnEmpty),
      OwnedReceiveEvent(
          Event ? nullptr : std::make_unique<TQZ_Event>(nullptr, true, false, "BaseReceiveEvent")),
      ReceiveEvent(Event ? Event : OwnedReceiveEvent.get()),
      OwnsReceiveEvent(Event == nullptr),
      ReceiveBuffer(std::make_unique<TCircularBuffer>(
          LogId, ReceiveEvent,
          SourceType == QZ_Remote ? kRemoteReceiveBufferSize : kReceiveBufferSize, true)),
      ToolsBuffer(std::make_unique<TCircularBuffer>(LogId, nullptr, kToolsBufferSize, true)) {
  ReceiveBuffer->SetResetEventOnEmpty(ResetEventOnEmpty);
  ToolsBuffer->SetResetEventOnEmpty(ResetEventOnEmpty);
  InitStatistics();
}

TQZ_BaseDevice::~TQZ_BaseDevice() {
  StopSaveBinaryData();
}

// ---- Buffers and reading ----

bool TQZ_BaseDevice::WaitReceiveEvent() {
  return ReceiveEvent->WaitFor(static_cast<uint32_t>(FIdentity.ReadTimeoutMs.load())) ==
         TQZ_Event::kSignaled;
}

template <class Fetch>
bool TQZ_BaseDevice::ReadWithOneWait(Fetch fetch) {
  if (fetch()) return true;
  CheckThreadEnd();
  // The failed fetch cleared the event, so a write in between sets it again
  // and the wait cannot miss it.
  if (FResult.LastResult == QZ_No_Err && FIdentity.BlockingIO && WaitReceiveEvent()) return fetch();
  return false;
}

void TQZ_BaseDevice::DeviceRead(std::string& S, uint8_t N) {
  ReadWithOneWait([&] {
    ReceiveBuffer->ReadAnsiString(S, N);
    return !S.empty();
  });
}

void TQZ_BaseDevice::DevicePeek(std::string& S, int32_t N) {
  const uint32_t n = N > 0 ? static_cast<uint32_t>(N) : 0;
  ReadWithOneWait([&] {
    ReceiveBuffer->PeekAnsiString(S, n);
    return !S.empty();
  });
}

bool TQZ_BaseDevice::DevicePeekChar(uint8_t& C) {
  return ReadWithOneWait([&] { return ReceiveBuffer->PeekChar(C); });
}

bool TQZ_BaseDevice::ConfirmPeekedData(uint16_t N) {
  return ReceiveBuffer->Skip(N);
}

namespace {

// The device whose in-order read of tools data runs on this thread: the
// base read of its tools buffer then takes only data that names no item.
thread_local const TQZ_BaseDevice* DataReadOf = nullptr;

}  // namespace

class TQZ_BaseDevice::TDataReadScope {
 public:
  explicit TDataReadScope(const TQZ_BaseDevice* Device) : Outer(DataReadOf) { DataReadOf = Device; }
  ~TDataReadScope() { DataReadOf = Outer; }
  TDataReadScope(const TDataReadScope&) = delete;
  TDataReadScope& operator=(const TDataReadScope&) = delete;

 private:
  const TQZ_BaseDevice* const Outer;
};

void TQZ_BaseDevice::ToolsRead(std::string& S, uint8_t N) {
  if (DataReadOf == this)
    TakeToolsData(S, N);
  else
    ToolsBuffer->ReadAnsiString(S, N);
}

void TQZ_BaseDevice::ToolsReadIntern(std::string& S, uint8_t N) {
  ToolsBuffer->ReadAnsiString(S, N);
}

void TQZ_BaseDevice::ToolsReadData(std::string& S, uint8_t N) {
  const TDataReadScope scope(this);
  ToolsRead(S, N);
}

void TQZ_BaseDevice::ToolsReadAllData(std::string& S) {
  const TDataReadScope scope(this);
  ToolsReadAll(S);
}

void TQZ_BaseDevice::TakeToolsData(std::string& S, uint32_t N) {
  S.clear();
  // A read of nothing only lets a transport take in what came.
  if (N == 0) return;
  uint32_t dropped = 0;
  ToolsAnswers.ReadData(S, N, dropped);
  if (dropped > 0) {
    Log(LogId, "TQZ_BaseDevice.ToolsRead " + std::to_string(dropped) +
                   " bytes of NVS answers to other reads dropped");
  }
}

void TQZ_BaseDevice::ClearBuffers() {
  ReceiveBuffer->Clear();
  ReceiveBuffer->CheckBufferCleared();
  ToolsAnswers.Clear();
}

bool TQZ_BaseDevice::DeliverToolsData(const TTransmitReport& Report, const std::string& Data) {
  const bool named = Report.IsNVS() && !Report.IsNVSBlob();
  return ToolsAnswers.Deliver(
      Data, named ? TToolsAnswers::Item(static_cast<uint8_t>(Report.GetNVSKey()),
                                        static_cast<uint8_t>(Report.GetNVSIndex()))
                  : TToolsAnswers::kNoItem);
}

std::string TQZ_BaseDevice::TakeNVSAnswer(uint8_t Key, uint8_t Index, uint32_t Max, bool NamedOnly,
                                          uint32_t& Dropped) {
  std::string answer;
  Dropped = 0;
  if (SourceType == QZ_HID) {
    // A HID device's tools read reads the device itself: its answers name no item.
    ToolsRead(answer, static_cast<uint8_t>(std::min<uint32_t>(Max, kToolsReadPiece)));
    return answer;
  }
  // A read of nothing lets a transport that reads the device on demand
  // (tools mode) take in what the device sent.
  ToolsRead(answer, 0);
  ToolsAnswers.Take(TToolsAnswers::Item(Key, Index), Max, NamedOnly, answer, Dropped);
  return answer;
}

void TQZ_BaseDevice::ToolsReadAll(std::string& S) {
  S.clear();
  std::string piece;
  for (;;) {
    // Ask for what is held, at most one piece: an all-or-nothing read of a
    // full piece would leave a short last piece behind. With nothing held,
    // still ask for a full piece: a transport may read the device itself.
    const uint32_t held = DataReadOf == this ? ToolsAnswers.DataCount() : ToolsBuffer->Count();
    const uint8_t n =
        held > 0 && held < kToolsReadPiece ? static_cast<uint8_t>(held) : kToolsReadPiece;
    ToolsRead(piece, n);
    if (piece.empty()) break;
    S += piece;
  }
}

void TQZ_BaseDevice::SetBlockingIO(bool Flag) {
  if (!FSession.PortIsOpened) FIdentity.BlockingIO = Flag;
}

void TQZ_BaseDevice::SetReadTimeoutMs(uint32_t Ms) {
  Log(LogId, "TQZ_BaseDevice.SetReadTimeoutMs: " + std::to_string(Ms));
  FIdentity.ReadTimeoutMs = ClampReadTimeoutMs(Ms);
}

// ---- Commands ----

void TQZ_BaseDevice::SetCmdResponse(TCmdResponseType Value) {
  if (Value != FSession.CmdResponse)
    Log(LogId, "TQZ_BaseDevice.SetCmdResponse " + CmdResponseToStr(Value));
  FSession.CmdResponse = Value;
}

void TQZ_BaseDevice::SetLastCommand(const std::string& Cmd) {
  if (Cmd != FSession.LastCommand.Get())
    Log(LogId, "TQZ_BaseDevice.SetLastCommand " + CmdToText(Cmd));
  FSession.LastCommand = Cmd;
  FSession.LastCommandTicks = GetTicks();
  if (Cmd.size() >= 3 && Cmd.compare(0, 3,
                                     "\x85"
                                     "Eb") == 0) {
    FSession.LastNVSKey = Cmd.size() > 3 ? static_cast<uint8_t>(Cmd[3]) : 0;
  } else {
    FSession.LastNVSKey = 255;
  }
}

std::string TQZ_BaseDevice::CmdToText(const std::string& Cmd) const {
  // A code block carries image bytes: whatever the short log says, it shows
  // its command bytes and offset, and the length of its data. A queued USB
  // command has its length byte in front.
  const size_t block = Find(Cmd, kCodeBlockPrefix, 2);
  if (block <= 1 && Cmd.size() >= block + kCodeBlockHeader) {
    return StringToHex(Cmd.substr(0, block + kCodeBlockHeader)) +
           "... len=" + std::to_string(Cmd.size() - block - kCodeBlockHeader);
  }
  // The cut keeps the command bytes in front of the first data that may be
  // secret or bulky. A login, a write of the password item and anything
  // from a code-block prefix on are always cut; the other data commands
  // only in the short log.
  size_t cut = std::string::npos;
  auto consider = [&](const char* pattern, size_t len, size_t keep) {
    const size_t at = Find(Cmd, pattern, len);
    if (at != std::string::npos) cut = std::min(cut, at + keep);
  };
  consider("\x85\x12", 2, 2);
  consider("\x85%i\x01", 4, 4);
  consider(kCodeBlockPrefix, 2, 2);
  if (FIdentity.ShortCmdLog) {
    consider("\x85\x20", 2, 2);
    consider("\x85>", 2, 2);
  }
  if (cut == std::string::npos) return StringToHex(Cmd);
  return StringToHex(Cmd.substr(0, cut)) + "...";
}

bool TQZ_BaseDevice::Is7020Cmd(const std::string& Cmd) {
  if (Cmd.size() != 1) return false;
  const uint8_t c = static_cast<uint8_t>(Cmd[0]) & 0x7F;
  return c == 0x0A || (c >= 0x20 && c <= 0x5F && !(c >= 0x30 && c <= 0x3F));
}

bool TQZ_BaseDevice::IsChannelCmd(const std::string& Cmd) {
  if (Cmd.empty() || Cmd.size() > 2) return false;
  const uint8_t c = static_cast<uint8_t>(Cmd[0]) & 0x7F;
  return Cmd.size() == 1 ? (c >= 0x30 && c <= 0x3B) : c == 0x3F;
}

bool TQZ_BaseDevice::IsReadNVSCmd(const std::string& Cmd) {
  return Cmd.size() >= 2 && static_cast<uint8_t>(Cmd[0]) == 0x85 &&
         (Cmd[1] == 'E' || Cmd[1] == 'G');
}

void TQZ_BaseDevice::SetDelayNextCmdMs(int32_t Ms) {
  Log(LogId, "TQZ_BaseDevice.SetDelayNextCmdMs " + std::to_string(Ms) + " Device=" + ToString());
  if (Ms != 0) {
    FSession.DelayNextCmdStart = GetTicks();
    FSession.DelayNextCmdMs = Ms;
  } else {
    Log(LogId, "TQZ_BaseDevice.SetDelayNextCmdms delay finished Device=" + ToString());
    FSession.DelayNextCmdMs = 0;
  }
}

int32_t TQZ_BaseDevice::GetDelayNextCmdMs() {
  const int32_t delay = FSession.DelayNextCmdMs;
  if (delay == 0) return 0;
  const uint64_t elapsed = TicksSince(FSession.DelayNextCmdStart);
  if (delay > 0 && elapsed < static_cast<uint64_t>(delay)) {
    const int32_t remaining = delay - static_cast<int32_t>(elapsed);
    Log(LogId,
        "TQZ_BaseDevice.GetDelayNextCmdMs=" + std::to_string(remaining) + " Device=" + ToString());
    return remaining;
  }
  // A Coldfire device ends its delay with a report, not with time: hold on.
  if (FReported.PeerType == peerColdfire) {
    Log(LogId, "TQZ_BaseDevice.GetDelayNextCmdMs report missing 1 Device=" + ToString());
    return 1;
  }
  return 0;
}

void TQZ_BaseDevice::WaitSleep(uint32_t Ms) {
  const uint64_t start = GetTicks();
  for (uint64_t passed = 0; passed < Ms; passed = TicksSince(start)) SleepMs(Ms - passed);
  Log(LogId, "TQZ_BaseDevice.WaitSleep(" + std::to_string(Ms) + ") finished");
}

// ---- Errors ----

void TQZ_BaseDevice::ClearError() {
  FResult.Clear();
}

void TQZ_BaseDevice::SetSystemErrorText(int32_t Code, const std::string& Prefix,
                                        const std::string& Text) {
  FResult.LastResult = QZ_System_Err;
  FResult.SystemLastError = Code;
  FResult.ErrorText = Prefix + ": (" + std::to_string(Code) + ")=" + Text;
}

void TQZ_BaseDevice::SetSystemError(int32_t Code, const std::string& Prefix) {
  SetSystemErrorText(Code, Prefix, std::generic_category().message(Code));
}

// ---- Modes ----

void TQZ_BaseDevice::SetContextTool(bool Flag) {
  if (Flag == FIdentity.ContextTool) return;
  Log(LogId, std::string("TQZ_BaseDevice.ContextTool: old=") + BoolText(FIdentity.ContextTool) +
                 ", new=" + BoolText(Flag));
  const bool was_open = FSession.PortIsOpened;
  if (SourceType == QZ_Remote) FSession.ForcedClose = true;
  ClosePort();
  FIdentity.ContextTool = Flag;
  FSession.RepeatAddress = 0;
  if (was_open) {
    std::string ignored;
    OpenPort(ignored);
  }
}

void TQZ_BaseDevice::SetLowLevelLog(bool Flag) {
  if (Flag != FIdentity.LowLevelLog)
    Log(LogId, std::string("TQZ_BaseDevice.SetLowLevelLog ") + BoolText(Flag));
  FIdentity.LowLevelLog = Flag;
}

// ---- Recording ----

void TQZ_BaseDevice::SaveBinaryData(const void* Data, size_t Len) {
  if (BinaryDataStream) BinaryDataStream->WriteBuffer(Data, Len);
}

bool TQZ_BaseDevice::StopSaveBinaryData() {
  if (!BinaryDataStream) return false;
  Log(LogId, "TQZ_BaseDevice.StopSaveBinaryData");
  BinaryDataStream.reset();
  return true;
}
