// The Coldfire block reader of the USB thread: each read step takes one CDC
// header and its block in 64-byte packets, picks the user the block belongs
// to (registering a new user by its first block), applies the header's flags
// to that user and delivers the payload into its receive or tools buffer.
//
// Locks: a read step runs under read_lock_, which keeps its users, and lets
// it go while it waits for the next packet of a block; the packets are read
// under transfer_lock_ only; the user tables are looked up,
// and the block is applied and delivered, under FLock, so that a user that
// another thread removes is never touched once it has gone. The block's rest
// is read between the two (FLock is never held across a transfer), and the
// target is checked again afterwards. A flash read that a tools block
// continues runs its waiting step after FLock is let go.
#include <algorithm>
#include <utility>

#include "cdc_block_read.h"
#include "helpers.h"
#include "libusb_context.h"
#include "logger.h"
#include "text_frame.h"
#include "usb_thread.h"

namespace {

constexpr uint32_t kPacket = TCDCBlockAssembly::kPacketSize;
const char* const kSilenceText = "ReadCDCBlock: nothing received, terminate Thread";
const char* const kBadFormatText = "ReadCDCBlock: CDC-Header-Block has bad format";

int32_t ThreadCode(int32_t libusb_code) {
  return UsbErrorMeansGone(libusb_code) ? TQZ_UsbDevice::kErrorDeviceGone : libusb_code;
}

// 37-byte too-many-users answers carry the device's user table behind the frame.
constexpr size_t kTooManyFrame = 21;
constexpr size_t kTooManyWithTable = 37;

bool IsTooManyUsersAnswer(const std::string& p) {
  return (p.size() == kTooManyFrame || p.size() == kTooManyWithTable) &&
         static_cast<uint8_t>(p[2]) == 0x7F && static_cast<uint8_t>(p[3]) == 0xFA &&
         p.find("Too Many") != std::string::npos;
}

}  // namespace

void TQZ_UsbThread::LogLowLevel(TQZ_UsbDevice* Target, const std::string& Text) {
  const int32_t id = LogIdNow();
  if (Owner()->Identity().LowLevelLog) Log(id, Text);
  if (Target && Target->LogId != id && Target->Identity().LowLevelLog) Log(Target->LogId, Text);
}

std::vector<std::string> TQZ_UsbThread::HeaderLines(const TCDCHeaderBlock& H, uint8_t U) {
  return {"### CDC-Header-Block: " + H.ToHex() + " ###", "### " + H.ToText() + " ###",
          "### userid=" + std::to_string(U) + " ###"};
}

TQZ_UsbThread::TPacketRead TQZ_UsbThread::ReadPacket(std::string& Packet, int32_t& Code,
                                                     std::string& Text) {
  Packet.clear();
  std::lock_guard<TTransferLock> guard(transfer_lock_);
  if (!FLibDeviceCDC) return TPacketRead::closed;
  uint8_t buffer[kPacket];
  uint32_t done = 0;
  if (FLibDeviceCDC->READ(buffer, kPacket, done)) {
    Packet.assign(reinterpret_cast<const char*>(buffer), std::min(done, kPacket));
    const bool zero_length = done == 0 && FLibDeviceCDC->LastErrorCode() == 0;
    return zero_length ? TPacketRead::ended : TPacketRead::ok;
  }
  Code = FLibDeviceCDC->GetLastError();
  Text = FLibDeviceCDC->LastErrorText();
  return TPacketRead::failed;
}

bool TQZ_UsbThread::CountSilence() {
  const int32_t id = LogIdNow();
  if (FTerminateOnTimeout) {
    LogLine(id, std::string("TQZ_UsbThread: ") + kSilenceText, !FStopExpected);
    FailThread(kErrorTimeout, kSilenceText, TEndCause::silence);
    return true;
  }
  const int32_t count = ++FTimeoutCount;
  if (count > FTimeoutCountLimit) {
    LogError(id, std::string("TQZ_UsbThread: ") + kSilenceText);
    FailThread(kErrorTimeout, kSilenceText, TEndCause::silence);
    return true;
  }
  LogWarning(id, "ReadCDCBlock: timeout count =" + std::to_string(count) + " -> ignore");
  return false;
}

void TQZ_UsbThread::ReadCDCNoReceive() {
  const int32_t id = LogIdNow();
  if (checkMissingDisconnects) {
    Log(id, "ReadCDCBlock: nothing received during CheckMissingDisconnects");
  } else if (GetCommandCount() > 0) {
    LogError(id, "ReadCDCBlock: nothing received, but pending commands");
  } else if (!FTerminateOnTimeout && Owner()->FReported.ReferenceClockError) {
    LogError(id, "ReadCDCBlock: timeout during reference clock error -> ignore");
  } else {
    CountSilence();
  }
}

void TQZ_UsbThread::SetBlockLost(const std::string& Text, const std::string& HeaderHex) {
  FErrorCode = kErrorDataLoss;
  {
    std::lock_guard<std::mutex> guard(error_lock_);
    FErrorText = Text;
  }
  LogError(LogIdNow(), "### " + Text + ", BlockData=" + HeaderHex + " ###");
}

uint32_t TQZ_UsbThread::ReadCDCBlock() {
  std::unique_lock<std::recursive_mutex> reading(read_lock_);
  try {
    return ReadCDCBlockStep(reading);
  } catch (const std::exception& e) {
    LogException(LogIdNow(), "TQZ_UsbThread.ReadCDCBlock failed", e);
    throw;
  }
}

uint32_t TQZ_UsbThread::ReadCDCBlockStep(std::unique_lock<std::recursive_mutex>& Reading) {
  const int32_t id = LogIdNow();
  std::string packet;
  int32_t code = 0;
  std::string text;
  TPacketRead first = ReadPacket(packet, code, text);
  // A zero-length packet that ends the transfer of the block before (one
  // whose bytes filled whole packets) is not silence: this block begins
  // with the next packet.
  if (first == TPacketRead::ended) first = ReadPacket(packet, code, text);
  if (first == TPacketRead::closed) {
    LogError(id, "TQZ_UsbThread.ReadCDCBlock: FLibDeviceCDC = nil");
    return 0;
  }
  if (first == TPacketRead::failed) {
    if (!UsbOpen()) {
      LogError(id, "TQZ_UsbThread.ReadCDCBlock after Read: FLibDeviceCDC = nil");
      return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(FLock);
    FOwner->SetSystemErrorText(code, "Reading from USB failed", text);
    LogError(id, "### " + FOwner->FResult.ErrorText.Get() + " ###");
    FailThread(ThreadCode(code), FOwner->FResult.ErrorText.Get(), TEndCause::readFailed);
    return 0;
  }
  if (packet.empty()) {
    ReadCDCNoReceive();
    return 0;
  }

  const uint32_t n = static_cast<uint32_t>(packet.size());
  LogLowLevel(nullptr, "ReadCDCBlock: Header-Block lesen (" + std::to_string(n) +
                           ") = " + StringToHex(packet));
  if (n != kPacket) {
    LogError(id, "ReadCDCBlock: Header-Block lesen, Soll=" + std::to_string(kPacket) +
                     ", Ist=" + std::to_string(n));
  }
  TCDCBlockAssembly block(packet, MaxCDCBlockSize.load());
  const uint32_t header_bytes = std::min<uint32_t>(n, kCDCHeaderSize);
  uint32_t result = header_bytes;
  Owner()->AddBytesReceived(header_bytes);
  const TCDCHeaderBlock& h = block.Header();
  if (block.State() == TCDCBlockAssembly::cbShort) {
    // No header fits into the packet: nothing to route, the stream goes on
    // with the next packet.
    SetBlockLost(kBadFormatText, StringToHex(packet));
    LogError(id + 1, "CDC block=" + StringToHex(packet));
    return result;
  }
  if (block.State() == TCDCBlockAssembly::cbMalformed) {
    Log(id, "### CDC-Header-Block: " + h.ToHex() + " ###");
    Log(id, "### " + h.ToText() + " ###");
    SetBlockLost(kBadFormatText, h.ToHex());
    LogError(id + 1, "CDC block=" + h.ToHex());
    return result;
  }

  bool ignored = false;
  uint8_t user = 255;
  TQZ_UsbDevice* target = ReadCDCRoute(h, user, ignored);

  // The rest of the block, until a short or zero-length packet ends the
  // device's transfer (a transfer that fills whole packets ends with one of
  // zero length). Silence while waiting for it counts as silence: a device
  // that stops in mid-block must not hold the thread for ever.
  while (block.State() == TCDCBlockAssembly::cbNeedMore) {
    // A leaving user waits for one packet read, not for the whole block: the
    // wait uses no user, and the target is looked up again under FLock.
    Reading.unlock();
    const TPacketRead r = ReadPacket(packet, code, text);
    Reading.lock();
    if (r == TPacketRead::ended || (r == TPacketRead::ok && !packet.empty())) {
      block.Append(packet);
      continue;
    }
    if (r == TPacketRead::ok) {
      if (CountSilence()) {
        LogError(id + 1, "CDC block=" + h.ToHex());
        return result;
      }
      continue;
    }
    if (r == TPacketRead::closed) {
      LogError(id, "TQZ_UsbThread.ReadCDCBlock after Read: FLibDeviceCDC = nil");
      return result;
    }
    std::lock_guard<std::recursive_mutex> guard(FLock);
    TQZ_UsbDevice* failed = HasUser(target) ? target : FOwner;
    failed->SetSystemErrorText(code, "Reading CDC-Block failed", text);
    LogError(id, "### " + failed->FResult.ErrorText.Get() + " ###");
    LogError(id, "### BytesToRead=" + std::to_string(kPacket) +
                     ", BytesRead=" + std::to_string(block.Block().size()) + " ###");
    LogError(id + 1, "CDC block=" + h.ToHex());
    FailThread(ThreadCode(code), failed->FResult.ErrorText.Get(), TEndCause::readFailed);
    return result;
  }
  result += static_cast<uint32_t>(block.Block().size());
  // Out of FLock; read_lock_ still keeps the user. Only the waiting step of
  // the flash read runs here, which writes nothing: a write under read_lock_
  // would take send_lock_ after it.
  if (TQZ_UsbDevice* flash = ReadCDCTakeBlock(target, block, user, ignored)) {
    flash->ContinueFlashRead();
  }
  return result;
}

TQZ_UsbDevice* TQZ_UsbThread::ReadCDCTakeBlock(TQZ_UsbDevice* Target,
                                               const TCDCBlockAssembly& Block, uint8_t U,
                                               bool Ignored) {
  const int32_t id = LogIdNow();
  const TCDCHeaderBlock& h = Block.Header();
  const std::string& bytes = Block.Block();
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FOwner->AddBytesReceived(bytes.size());
  if (!Ignored && !HasUser(Target)) {
    Log(id, "TQZ_UsbThread.ReadCDCBlock: target has gone");
    Ignored = true;
  }
  if (Ignored) {
    LogError(id, "ReadCDCBlock: ignore invalid data " + StringToHex(bytes));
    LogError(id + 1, "ignore " + h.ToHex() + "  " + StringToHex(bytes));
    return nullptr;
  }
  // A block that is dropped changes nothing on its user: its header's flags
  // are applied only to a block of the announced size.
  if (!Block.SizeMatches()) {
    SetBlockLost("ReadCDCBlock: not enough bytes! requested=" + std::to_string(h.Size) +
                     ", received=" + std::to_string(bytes.size()),
                 h.ToHex());
    LogError(id + 1, "too less " + h.ToHex() + "  " + StringToHex(bytes));
    return nullptr;
  }
  ReadCDCApplyHeader(Target, h, Block.HeaderBytes(), U);
  if (Target->Identity().RecordBinaryData) Target->SaveBinaryData(bytes.data(), bytes.size());
  const std::string payload = Block.Payload();
  Log(id + 1, h.ToHex() + "  " + StringToHex(payload));
  const bool flash_read = !payload.empty() && ReadCDCDeliver(Target, h, U, payload);
  FLossTarget = nullptr;
  return flash_read ? Target : nullptr;
}

TQZ_UsbDevice* TQZ_UsbThread::ReadCDCRoute(const TCDCHeaderBlock& H, uint8_t& U, bool& Ignored) {
  const int32_t id = LogIdNow();
  std::lock_guard<std::recursive_mutex> guard(FLock);
  const bool low = FOwner->Identity().LowLevelLog;
  auto header_lines = [&](bool error) {
    for (const std::string& line : HeaderLines(H, U)) LogLine(id, line, error);
  };
  TQZ_UsbDevice* target = nullptr;
  if (H.IsToolsData()) {
    Log(id, "TQZ_UsbThread.ReadCDCBlock ToolsData");
    target = FToolsDataTarget ? FToolsDataTarget : FOwner;
    U = target->FSession.CFUserID;
    FToolsDataTarget = nullptr;
    if (std::exchange(FToolsDataNobody, false)) {
      LogError(id, "TQZ_UsbThread.ReadCDCBlock ToolsData of a user that has left -> ignore");
      Ignored = true;
    }
    if (low) header_lines(false);
    return target;
  }
  U = H.GetCFUserID();
  if (checkMissingDisconnects) {
    header_lines(true);
  } else if (low) {
    header_lines(false);
  }
  if (H.WritePtr != 0 || H.ReadPtr != 0) {
    if (checkMissingDisconnects) {
      LogError(id, "TQZ_UsbThread.ReadCDCBlock orphaned userId=" + std::to_string(U));
      const std::string entry = "UserID=" + std::to_string(U);
      if (std::find(MissingDisconnects.begin(), MissingDisconnects.end(), entry) ==
          MissingDisconnects.end()) {
        MissingDisconnects.push_back(entry);
        LogError(id, "TQZ_UsbThread.ReadCDCBlock MissingDisconnect=" + entry);
      }
      Ignored = true;
      return FOwner;
    }
    const uint8_t left = static_cast<uint8_t>(1u << (U - 1));
    if (!FDevices[U] && (FLeftSlots & left) && !H.IsBufferCleared()) {
      // Late data of a user that has left: a user waiting for its seat
      // would take that user's slot and channel.
      LogError(id, "TQZ_UsbThread.ReadCDCBlock userId=" + std::to_string(U) +
                       " of a user that has left -> ignore");
      Ignored = true;
      return FOwner;
    }
    if (!FDevices[U]) {
      FLeftSlots &= static_cast<uint8_t>(~left);
      TQZ_UsbDevice* found = FindNewUser(U);
      if (found) {
        FNewDevices.erase(std::find(FNewDevices.begin(), FNewDevices.end(), found));
        FDevices[U] = found;
        Log(id, "TQZ_UsbThread.ReadCDCBlock FDevices[" + std::to_string(U) +
                    "]=" + found->GetUserText());
        // The channel is still at the user's login, unless something moved
        // it: its next command needs no switch.
        if (ChannelAtLoginOf(found)) FCurrentDevice = found;
      } else {
        LogError(id, "TQZ_UsbThread.ReadCDCBlock FDevices[" + std::to_string(U) +
                         "]=nil, aber FNewDevices NICHT gefunden");
        LogDevices();
        LogNewDevices();
        Ignored = true;
      }
    }
    return FDevices[U] ? FDevices[U] : FOwner;
  }
  if (!low) header_lines(false);
  U = 255;
  LogError(id, "TQZ_UsbThread.ReadCDCBlock CDC-Header-Block: no user -> $FF ###");
  if (checkMissingDisconnects) return FOwner;
  for (TQZ_UsbDevice* d : FNewDevices) {
    if (!d->Session()->TooManyUsers) return d;
  }
  LogError(id, "TQZ_UsbThread.ReadCDCBlock userid = $FF, aber in FNewDevices NICHT gefunden");
  LogDevices();
  LogNewDevices();
  Ignored = true;
  return FOwner;
}

TQZ_UsbDevice* TQZ_UsbThread::FindNewUser(uint8_t U) {
  for (size_t k = FNewDevices.size(); k-- > 0;) {
    TQZ_UsbDevice* d = FNewDevices[k];
    if (d->FSession.CFUserID == U || (d->FSession.CFUserID == 255 && d->Identity().UserID == U))
      return d;
  }
  for (size_t k = FNewDevices.size(); k-- > 0;) {
    if (FNewDevices[k]->Identity().UserID == 255) return FNewDevices[k];
  }
  return nullptr;
}

void TQZ_UsbThread::InsertFrame(TQZ_UsbDevice* Target, const std::string& Frame) {
  if (Target->ReceiveBuffer->InsertAnsiString(Frame)) return;
  {
    std::lock_guard<std::mutex> guard(error_lock_);
    FErrorText = "ReadCDCBlock: Receive buffer overflow, buffer cleared";
  }
  LogError(LogIdNow(), "ReadCDCBlock: Receive buffer overflow, buffer cleared");
  ResetFullBuffer(Target);
  Target->ReceiveBuffer->InsertAnsiString(Frame);
}

void TQZ_UsbThread::ReadCDCApplyHeader(TQZ_UsbDevice* Target, const TCDCHeaderBlock& H,
                                       const std::string& Raw, uint8_t U) {
  const int32_t id = LogIdNow();
  LogBoth(Target, "TQZ_UsbThread.ReadCDCBlock target " + Target->GetUserText());
  if (Target->Identity().LowLevelLog && Target->LogId != id) {
    for (const std::string& line : HeaderLines(H, U)) Log(Target->LogId, line);
  }
  if (Target->Identity().RecordBinaryData) Target->SaveBinaryData(Raw.data(), Raw.size());
  FLossTarget = nullptr;
  if (FErrorCode == kErrorDataLoss) {
    std::string frame;
    BuildUSBFramesLostReport(frame);
    Log(id, "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " + StringToHex(frame));
    FErrorCode = 0;
    {
      std::lock_guard<std::mutex> guard(error_lock_);
      FErrorText.clear();
    }
    InsertFrame(Target, frame);
    FLossTarget = Target;
    FLossReport = frame;
  }
  if (Target->FSession.CFUserID == 255) {
    // A block of no user leaves an unregistered target as it is.
    if (U != 255) {
      Target->SetCFUserID(U);
      Log(id, "### ReadCDCBlock: CF-UserID=" + std::to_string(U));
    }
  } else if (Target->FSession.CFUserID != U) {
    LogError(id, "ReadCDCBlock target.UserID stimmt nicht, soll=" + std::to_string(U) +
                     ", ist=" + std::to_string(Target->FSession.CFUserID.load()));
  }
  if ((IsReconnected || Target->Session()->IsReconnected) && H.HasRepeatAddress()) {
    const uint32_t a = H.GetRepeatAddress();
    const uint32_t expected = Target->Session()->RepeatAddress + H.ByteCount;
    if (expected != a) {
      LogError(id, "RepeatAddress failed: expected=" +
                       UIntToHexDigits(Target->Session()->RepeatAddress, 8) +
                       ", found=" + UIntToHexDigits(a, 8));
      Target->SetReconnectFailed(H.IsDeviceRestarted(), H.IsBufferCleared());
    }
  }
  const uint32_t amount = H.GetBufferAmount();
  Target->SetDeviceBufferAmount(amount);
  LogLowLevel(Target, "### ReadCDCBlock: CF-UserBuffer amount " + UInt64ToStrSep(amount, '.'));
  if (H.IsBufferCleared()) {
    Target->ReceiveBuffer->Clear();
    Log(id, "ReadCDCBlock: BufferCleared");
    if (U >= 1 && U <= kMaxUsers) {
      if (IgnoreDataUntilStreamInterrupted[U]) {
        Log(id, "ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted[" + std::to_string(U) + "]");
      }
      IgnoreDataUntilStreamInterrupted[U] = false;
      Target->ReceiveBuffer->SetReceivedDataIgnored();
    }
  }
  uint32_t channels = 0;
  if (H.HasChannelSelection(channels)) {
    std::string frame;
    BuildReport7021(frame, static_cast<int32_t>(channels));
    InsertFrame(Target, frame);
    if (!Target->Identity().RecordBinaryData) Target->SaveBinaryData(frame.data(), frame.size());
    Log(id, "### ReadCDCBlock ChannelSelectionData added: " + StringToHex(frame));
  }
  if (H.IsMultiUSB()) Target->SetMultiUSB();
  if (H.HasRepeatAddress()) Target->SetRepeatAddress(H.GetRepeatAddress());
}

bool TQZ_UsbThread::ReadCDCDeliver(TQZ_UsbDevice* Target, const TCDCHeaderBlock& H, uint8_t U,
                                   std::string Payload) {
  const int32_t id = LogIdNow();
  const std::string n = std::to_string(Payload.size());
  TQZ_UsbDevice* owner = FOwner;
  if (!H.IsToolsData() && owner->FReported.DeviceStartState == ssUnknown) {
    owner->CheckTimeStampBytes(Payload);
  }
  if (H.IsToolsData()) {
    LogLowLevel(Target, "### ReadCDCBlock ToolsData Received(" + n + "): " + StringToHex(Payload));
    Target->ToolsBuffer->WriteAnsi(Payload);
    FTimeoutCount = 0;
    if (ReadConnectedUsers && Payload.size() == 16) {
      ReadConnectedUsers = false;
      Log(id, "### ReadCDCBlock ConnectedUsers Received 0x" + StringToHex(Payload));
      std::string frame;
      BuildReportFrame(frame, "p0" + Payload);
      Deliver(Target, frame);
    }
    // A flash read waits for these data.
    return Target->FSession.FlashReadState == 1 || Target->FSession.FlashReadState == 2;
  }
  if (U >= 1 && U <= kMaxUsers && IgnoreDataUntilStreamInterrupted[U]) {
    Log(id, "### ReadCDCBlock.IgnoreDataUntilStreamInterrupted[" + std::to_string(U) + "] (" + n +
                "): " + StringToHex(Payload));
    Target->ReceiveBuffer->SetReceivedDataIgnored();
    return false;
  }
  LogLowLevel(Target, "### ReadCDCBlock (" + n + "): " + StringToHex(Payload));
  if (IsTooManyUsersAnswer(Payload)) {
    Target->SetTooManyUsers();
    LogBoth(Target, "ReadCDCBlock: Too Many Users (" + Target->GetUserText() + ")");
    if (Payload.size() == kTooManyWithTable) {
      const std::string table = Payload.substr(kTooManyFrame);
      LogBoth(Target, "ReadCDCBlock: Too Many Users connected=" + StringToHex(table));
      Target->SetUserConnected(table);
      Payload.resize(kTooManyFrame);
    }
  }
  if (!Target->ReceiveBuffer->WriteAnsi(Payload)) {
    ResetFullBuffer(Target);
    LogError(id, "ReadCDCBlock Buffer overflow -> Buffer cleared");
    Target->ReceiveBuffer->WriteAnsi(Payload);
  }
  if (!Target->Identity().RecordBinaryData) Target->SaveBinaryData(Payload.data(), Payload.size());
  FTimeoutCount = 0;
  return false;
}
